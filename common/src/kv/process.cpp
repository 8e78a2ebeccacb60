#include "kv/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

extern char** environ;

namespace kv::process {
namespace {

std::unexpected<Error> os_failure(int error_number) { return fail(files::os_error_text(error_number)); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_failure(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the child needs, built before fork: after fork only async-signal-safe calls run.
struct Plan {
  std::vector<std::string> strings;  // argv then environment texts
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Plan make_plan(const Spec& spec) {
  Plan plan;
  plan.strings.push_back(spec.program);
  plan.strings.insert(plan.strings.end(), spec.args.begin(), spec.args.end());
  const std::size_t argc = plan.strings.size();

  std::vector<std::string> environment;
  if (!spec.clear_environment)
    for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
  for (const auto& [name, value] : spec.environment) {
    std::erase_if(environment, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) environment.push_back(name + "=" + *value);
  }
  plan.strings.insert(plan.strings.end(), environment.begin(), environment.end());

  for (std::size_t k = 0; k < plan.strings.size(); ++k)
    (k < argc ? plan.argv : plan.envp).push_back(plan.strings[k].data());
  plan.argv.push_back(nullptr);
  plan.envp.push_back(nullptr);
  return plan;
}

// Runs in the child between fork and exec. `sources` are the descriptors that become 0, 1 and 2
// (-1 keeps the inherited one). Returns only on failure, with errno set.
void exec_child(const Spec& spec, const Plan& plan, std::array<int, 3> sources, pid_t parent) {
  if (spec.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, spec.parent_death_signal) != 0) return;
    // The parent may have ended before the request took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  if (::sigaction(SIGPIPE, &default_action, nullptr) != 0) return;
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return;

  if (spec.own_process_group && ::setpgid(0, 0) != 0) return;

  // Move every source above 2 first, so placing one cannot overwrite another.
  for (int& fd : sources) {
    if (fd < 0) continue;
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) return;
  }
  // Descriptors some library opened without close-on-exec still must not reach the child.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);

  if (spec.umask) ::umask(*spec.umask);
  if (spec.working_directory && ::chdir(spec.working_directory->c_str()) != 0) return;
  ::execve(spec.program.c_str(), plan.argv.data(), plan.envp.data());
}

// The parent-death signal fires when the *thread* that forked ends, not the process: a child
// forked from a short-lived thread (a connection's, a pool's) would die with that thread. Such
// children are therefore forked from one thread that lives as long as the process.
class LastingForker {
 public:
  static LastingForker& instance() {
    static LastingForker* forker = new LastingForker();  // never destroyed: its thread never ends
    return *forker;
  }

  // Runs `fork_and_report` on the lasting thread and returns what it returned.
  pid_t run(const std::function<pid_t()>& fork_and_report, int& error_number) {
    Job job{&fork_and_report};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
    error_number = job.error_number;
    return job.pid;
  }

 private:
  struct Job {
    const std::function<pid_t()>* work;
    pid_t pid = -1;
    int error_number = 0;
    bool finished = false;
  };

  LastingForker() {
    std::thread([this] {
      // Signals are for the threads that expect them; this one only forks.
      sigset_t all;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        Job* job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        job->pid = (*job->work)();
        job->error_number = errno;
        lock.lock();
        job->finished = true;
        done_.notify_all();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
};

// A child forked from this process: its setup runs in exec_child. For children that need what
// posix_spawn cannot give (a parent-death signal, a umask).
Result<pid_t> fork_and_exec(const Spec& spec, const Plan& plan, std::array<int, 3> sources) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const pid_t parent = ::getpid();
  const std::function<pid_t()> fork_child = [&]() -> pid_t {
    const pid_t forked = ::fork();
    if (forked == 0) {
      exec_child(spec, plan, sources, parent);
      int error_number = errno;
      ssize_t ignored = ::write(report->write.get(), &error_number, sizeof error_number);
      (void)ignored;
      ::_exit(127);
    }
    return forked;
  };
  int fork_error = 0;
  pid_t pid = -1;
  if (spec.die_with_parent) {
    pid = LastingForker::instance().run(fork_child, fork_error);
  } else {
    pid = fork_child();
    fork_error = errno;
  }
  if (pid < 0) return os_failure(fork_error);

  if (spec.own_process_group) ::setpgid(pid, pid);  // also from this side, so kill() never races it
  report->write.reset();

  int error_number = 0;
  ssize_t got;
  while ((got = ::read(report->read.get(), &error_number, sizeof error_number)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_failure(error_number);
  }
  return pid;
}

// fork copies every page table of this process and write-protects its memory: in a large
// program that costs milliseconds, and every other thread then stalls on the address-space lock
// and takes a copy-on-write fault for each page it writes. posix_spawn's child shares this
// process's memory until it executes the program, so only the starting thread waits, and only
// for the exec. It does the same setup as exec_child except the two things it cannot do.
bool shares_memory_until_exec(const Spec& spec) { return !spec.die_with_parent && !spec.umask; }

Result<pid_t> spawn_sharing_memory(const Spec& spec, const Plan& plan, std::array<int, 3> sources) {
  // A source numbered below 3 could be overwritten by an earlier placement: lift it above first.
  std::array<UniqueFd, 3> lifted;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (sources[k] < 0 || sources[k] > 2) continue;
    lifted[k].reset(::fcntl(sources[k], F_DUPFD_CLOEXEC, 3));
    if (!lifted[k]) return os_failure(errno);
    sources[k] = lifted[k].get();
  }

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return os_failure(rc);
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return os_failure(rc);
  }
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target)
    if (sources[target] >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions, sources[target], target);
  // Descriptors some library opened without close-on-exec still must not reach the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && spec.working_directory)
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, spec.working_directory->c_str());

  sigset_t none, pipe_only;
  ::sigemptyset(&none);
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &pipe_only);
  if (rc == 0 && spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  if (rc == 0)
    rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, plan.argv.data(), plan.envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return os_failure(rc);
  return pid;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

void fill_status(Outcome& outcome, int status) {
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
    outcome.core_dumped = WCOREDUMP(status);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  close_fd(pidfd_);
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::exchange(other.pidfd_, -1);
  in_ = std::exchange(other.in_, -1);
  out_ = std::exchange(other.out_, -1);
  err_ = std::exchange(other.err_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  return *this;
}

Child::~Child() {
  close_fd(pidfd_);
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }
int Child::release_stdout() { return std::exchange(out_, -1); }
int Child::release_stderr() { return std::exchange(err_, -1); }

Result<void> Child::kill(int signal_number, bool whole_group) {
  if (pid_ <= 0 || reaped_) return fail("the process has already been waited for");
  // An unreaped child keeps its id (and its group's), so neither can name another process.
  if (::kill(whole_group ? -pid_ : pid_, signal_number) != 0) return os_failure(errno);
  return {};
}

Result<Outcome> Child::wait() {
  if (pid_ <= 0 || reaped_) return fail("the process has already been waited for");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  reaped_ = true;
  Outcome outcome;
  fill_status(outcome, status);
  return outcome;
}

Result<std::optional<Outcome>> Child::try_wait() {
  if (pid_ <= 0 || reaped_) return fail("the process has already been waited for");
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  if (got == 0) return std::optional<Outcome>();
  reaped_ = true;
  Outcome outcome;
  fill_status(outcome, status);
  return std::optional<Outcome>(outcome);
}

Result<Child> spawn(const Spec& spec) {
  const Plan plan = make_plan(spec);

  UniqueFd null_device;
  if (spec.in == Stream::Null || spec.out == Stream::Null || spec.err == Stream::Null) {
    null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) return os_failure(errno);
  }
  Pipe in, out, err;
  for (auto [stream, pipe] : {std::pair{spec.in, &in}, std::pair{spec.out, &out}, std::pair{spec.err, &err}}) {
    if (stream != Stream::Pipe) continue;
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    *pipe = std::move(*made);
  }
  auto source = [&](Stream stream, const UniqueFd& child_end) {
    if (stream == Stream::Null) return null_device.get();
    if (stream == Stream::Pipe) return child_end.get();
    return -1;
  };
  const std::array<int, 3> sources{source(spec.in, in.read), source(spec.out, out.write), source(spec.err, err.write)};

  auto started =
      shares_memory_until_exec(spec) ? spawn_sharing_memory(spec, plan, sources) : fork_and_exec(spec, plan, sources);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  in.read.reset();
  out.write.reset();
  err.write.reset();

  Child child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  child.in_ = in.write.release();
  child.out_ = out.read.release();
  child.err_ = err.read.release();
  return child;
}

// ---------------------------------------------------------------------------------------------
// The blocking runner.
namespace {

using Clock = std::chrono::steady_clock;

// write() to a pipe whose reader is gone raises SIGPIPE, which would end this process unless it
// ignores the signal; block it around the write and swallow the one this write raised.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous, pending;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::sigpending(&pending);
  const bool already_pending = ::sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t put = ::write(fd, data, size);
  const int error_number = errno;
  if (put < 0 && error_number == EPIPE && !already_pending) {
    const struct timespec zero {};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error_number;
  return put;
}

struct Collector {
  int fd = -1;
  std::string* text = nullptr;
  bool* exceeded = nullptr;
  std::size_t limit = 0;

  // Reads what is there; false once the stream is finished (end or error).
  bool read_available() {
    char buffer[16 * 1024];
    while (true) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) return false;
      std::size_t room = limit - std::min(limit, text->size());
      std::size_t keep = std::min(room, static_cast<std::size_t>(got));
      text->append(buffer, keep);
      if (keep < static_cast<std::size_t>(got)) *exceeded = true;
    }
  }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool has_exited(const Child& child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace

Result<Outcome> run(const Spec& spec) {
  auto started = spawn(spec);
  if (!started) return std::unexpected(started.error());
  Child child = std::move(*started);
  Outcome outcome;

  std::string_view input = spec.in == Stream::Pipe ? std::string_view(spec.input) : std::string_view();
  if (child.stdin_fd() >= 0 && input.empty()) child.close_stdin();
  if (child.stdin_fd() >= 0) set_nonblocking(child.stdin_fd());
  std::vector<Collector> collectors;
  if (child.stdout_fd() >= 0)
    collectors.push_back({child.stdout_fd(), &outcome.out, &outcome.out_exceeded, spec.output_limit});
  if (child.stderr_fd() >= 0)
    collectors.push_back({child.stderr_fd(), &outcome.err, &outcome.err_exceeded, spec.output_limit});
  for (const auto& c : collectors) set_nonblocking(c.fd);

  auto deadline = spec.timeout ? std::optional(Clock::now() + *spec.timeout) : std::nullopt;
  bool asked_to_end = false;
  // Without a pidfd the end of the child is noticed by looking at it between short waits.
  const int tick_ms = child.pidfd() >= 0 ? -1 : 20;
  bool exited = false;
  while (!exited) {
    std::vector<pollfd> watched;
    if (child.stdin_fd() >= 0) watched.push_back({child.stdin_fd(), POLLOUT, 0});
    for (const auto& c : collectors)
      if (c.fd >= 0) watched.push_back({c.fd, POLLIN, 0});
    if (child.pidfd() >= 0) watched.push_back({child.pidfd(), POLLIN, 0});

    int wait_ms = tick_ms;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        outcome.timed_out = true;
        if (spec.terminate_grace && !asked_to_end) {
          // Its output and its end are still collected during the grace.
          asked_to_end = true;
          (void)child.kill(SIGTERM, spec.own_process_group);
          deadline = Clock::now() + *spec.terminate_grace;
          continue;
        }
        child.kill(SIGKILL, spec.own_process_group);
        break;
      }
      const int capped = static_cast<int>(std::min<long long>(left, 60'000));
      wait_ms = wait_ms < 0 ? capped : std::min(wait_ms, capped);
    }
    int ready = ::poll(watched.data(), watched.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      child.kill(SIGKILL, spec.own_process_group);
      break;
    }
    for (const auto& w : watched) {
      if (w.revents == 0) continue;
      if (w.fd == child.pidfd()) {
        exited = true;
      } else if (w.fd == child.stdin_fd()) {
        ssize_t put = write_without_sigpipe(w.fd, input.data(), input.size());
        if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
        // A reader that went away simply takes no more input.
        if (input.empty() || (put < 0 && errno != EAGAIN && errno != EINTR)) child.close_stdin();
      } else {
        for (auto& c : collectors)
          if (c.fd == w.fd && !c.read_available()) c.fd = -1;
      }
    }
    if (tick_ms >= 0 && !exited) exited = has_exited(child);
  }

  auto ended = child.wait();
  if (!ended) return std::unexpected(ended.error());
  // What the child wrote before it ended is already in the pipes; a descendant that still holds
  // them open does not keep the caller waiting.
  for (auto& c : collectors)
    if (c.fd >= 0) c.read_available();
  outcome.exit_code = ended->exit_code;
  outcome.signal = ended->signal;
  return outcome;
}

std::string exit_text(const Outcome& outcome) {
  if (outcome.exit_code) return "exit status: " + std::to_string(*outcome.exit_code);
  if (outcome.signal)
    return "signal: " + std::to_string(*outcome.signal) + (outcome.core_dumped ? " (core dumped)" : "");
  return "unknown";
}

}  // namespace kv::process
