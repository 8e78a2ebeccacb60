// Running outside programs: an argument vector and never a shell; every descriptor close-on-exec;
// SIGPIPE and the signal mask back to defaults in the child. Blocking form for the helper and
// the building blocks (spawn / wait / kill) for long-running children and the client's async runner.
// A Spec and a Child belong to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/error.hpp"

namespace kv::process {

enum class Stream { Null, Pipe, Inherit };

struct Spec {
  std::string program;            // path of the program to execute (no search path lookup)
  std::vector<std::string> args;  // arguments after argv[0]
  Stream in = Stream::Null;
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;
  std::string input;                                 // written to standard input when `in` is Pipe, then closed
  std::size_t output_limit = 16 * 1024 * 1024;       // bytes kept per piped stream; the rest is drained
  std::optional<std::chrono::milliseconds> timeout;  // run(): ended after this long
  // How a child past its time-out is ended: without a grace it is killed (SIGKILL) at once; with
  // one it is first asked to end (SIGTERM), so it can undo what it holds (a lock file), and killed
  // only if it still runs when the grace has passed. Both signals go to its whole group when it
  // leads one.
  std::optional<std::chrono::milliseconds> terminate_grace;
  bool own_process_group = false;  // child becomes leader of a new process group
  bool clear_environment = false;
  // Environment edits applied in order: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::optional<std::string> working_directory;
  std::optional<mode_t> umask;  // applied in the child before exec
  // The child is killed (SIGKILL) when this process ends, however it ends. Off for children meant
  // to outlive their starter (an installer, a program opened for the user).
  bool die_with_parent = false;
  // The signal sent then: a child that must end in order (a supervised worker) asks for SIGTERM.
  int parent_death_signal = 9;  // SIGKILL
};

struct Outcome {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  bool core_dumped = false;      // the system reported a core dump of that signal
  bool timed_out = false;
  std::string out;
  std::string err;
  bool out_exceeded = false;  // more than output_limit bytes arrived (the rest was dropped)
  bool err_exceeded = false;
  bool success() const { return exit_code && *exit_code == 0; }
};

// How the child ended, as the helper's messages write it: "exit status: N" or "signal: N", with
// " (core dumped)" added when the system reports one.
std::string exit_text(const Outcome& outcome);

// Runs to completion. An error only when the child could not be started (the system's text);
// everything the child did is in the Outcome.
Result<Outcome> run(const Spec& spec);

// A started child. Piped streams are exposed as descriptors owned by the Child.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes descriptors; does not kill or wait (callers decide)

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }  // readable when the child has ended
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  int release_stdout();  // caller takes ownership
  int release_stderr();

  // Signals the child (or its whole group when it leads one).
  Result<void> kill(int signal_number, bool whole_group = false);
  // Waits for the end; fills exit_code or signal. Reaps the child.
  Result<Outcome> wait();
  // Non-blocking: nullopt while it runs.
  Result<std::optional<Outcome>> try_wait();

 private:
  friend Result<Child> spawn(const Spec& spec);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// Starts the child; `input` is not written and `timeout` is not applied (see run).
Result<Child> spawn(const Spec& spec);

}  // namespace kv::process
