// Stand-in for the outside proxy program sing-box, honouring the command lines the helper relies on.
// Tests steer it through environment variables (inherited through the helper):
//
//   FAKE_SING_BOX_VERSION_STDOUT  whole standard output of "version"
//                                 (default "sing-box version 1.14.4\n\nEnvironment: stand-in\n")
//   FAKE_SING_BOX_VERSION_STDERR  standard error of "version" (default empty)
//   FAKE_SING_BOX_VERSION_EXIT    exit status of "version" (default 0)
//   FAKE_SING_BOX_CHECK           outcome of "check -c FILE": "accept" (default), "refuse" (prints
//                                 FAKE_SING_BOX_CHECK_STDERR on standard error), "refuse-echo"
//                                 (prints the checked file on standard error) or "hang"
//   FAKE_SING_BOX_CHECK_EXIT      exit status of a refusal (default 1)
//   FAKE_SING_BOX_CHECK_DELAY_MS  wait this long before the outcome (default 0)
//   FAKE_SING_BOX_CHECK_COPY      copy the checked file here, and its path to "<this>.path"
//   FAKE_SING_BOX_PID_FILE        every run writes its process id here first
//
// Each sub-command is one function in the table at the bottom; unknown ones exit with status 2.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string env_or(const char* name, std::string fallback) { return env(name).value_or(std::move(fallback)); }

int env_int(const char* name, int fallback) {
  auto value = env(name);
  return value ? std::atoi(value->c_str()) : fallback;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_whole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

[[noreturn]] void hang() {
  for (;;) pause();
}

// The FILE of "<command> -c FILE", or nullopt with a usage line on standard error.
std::optional<std::string> config_argument(const std::vector<std::string>& args, std::string_view command) {
  if (args.size() == 2 && args[0] == "-c") return args[1];
  std::cerr << "usage: sing-box " << command << " -c FILE\n";
  return std::nullopt;
}

int version_command(const std::vector<std::string>&) {
  std::cout << env_or("FAKE_SING_BOX_VERSION_STDOUT", "sing-box version 1.14.4\n\nEnvironment: stand-in\n");
  std::cerr << env_or("FAKE_SING_BOX_VERSION_STDERR", "");
  return env_int("FAKE_SING_BOX_VERSION_EXIT", 0);
}

int check_command(const std::vector<std::string>& args) {
  auto path = config_argument(args, "check");
  if (!path) return 2;
  auto content = read_whole(*path);
  if (auto copy = env("FAKE_SING_BOX_CHECK_COPY")) {
    write_whole(*copy, content.value_or(""));
    write_whole(*copy + ".path", *path);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(env_int("FAKE_SING_BOX_CHECK_DELAY_MS", 0)));
  const std::string outcome = env_or("FAKE_SING_BOX_CHECK", "accept");
  if (outcome == "hang") hang();
  if (!content) {
    std::cerr << "FATAL[0000] read config at " << *path << ": no such file\n";
    return 1;
  }
  if (outcome == "refuse") {
    std::cerr << env_or("FAKE_SING_BOX_CHECK_STDERR", "FATAL[0000] decode config: refused by stand-in\n");
    return env_int("FAKE_SING_BOX_CHECK_EXIT", 1);
  }
  if (outcome == "refuse-echo") {
    std::cerr << "FATAL[0000] decode config " << *content << "\n";
    return env_int("FAKE_SING_BOX_CHECK_EXIT", 1);
  }
  return 0;
}

struct Command {
  std::string_view name;
  int (*run)(const std::vector<std::string>&);
};

constexpr Command commands[] = {
    {"version", version_command},
    {"check", check_command},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: sing-box <command> [arguments]\n";
    return 2;
  }
  if (auto pid_file = env("FAKE_SING_BOX_PID_FILE")) write_whole(*pid_file, std::to_string(getpid()));
  const std::string_view name = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& command : commands) {
    if (command.name == name) {
      const int status = command.run(args);
      std::cout.flush();
      std::cerr.flush();
      return status;
    }
  }
  std::cerr << "unknown command: " << name << "\n";
  return 2;
}
