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
// "run -c FILE" serves the loopback controller named by experimental.clash_api in FILE
// (external_controller, secret): GET /connections answers FAKE_SING_BOX_CONNECTIONS (default
// {"connections":[]}), DELETE /connections answers 204, GET /dns/query?... an IPv4 answer,
// GET /proxies/{tag}/delay?... {"delay":42}, a wrong bearer secret 401.
//   FAKE_SING_BOX_CUES            a file read at every request; each line "PREFIX ACTION [ARG]"
//                                 applies to requests whose request line starts with PREFIX
//                                 (written without its spaces: "GET/connections" matches
//                                 "GET /connections HTTP/1.1"). ACTION: "refuse" (close unanswered),
//                                 "slow MS" (wait first), "status TEXT" (status line "HTTP/1.1 TEXT"),
//                                 "body TEXT" (the reply body), "pad N" (N spaces after the body),
//                                 "chunked N" (the body in chunks of N bytes)
//   FAKE_SING_BOX_RUN             "serve" (default), "exit" (print, then exit at once) or
//                                 "never-ready" (print, then run without a controller)
//   FAKE_SING_BOX_RUN_MATCH       FAKE_SING_BOX_RUN applies only to files containing this text;
//                                 other files are served
//   FAKE_SING_BOX_RUN_EXIT        exit status when it exits (default 1)
//   FAKE_SING_BOX_RUN_STDOUT      bytes written to standard output at start (any bytes)
//   FAKE_SING_BOX_RUN_STDERR      bytes written to standard error at start
//   FAKE_SING_BOX_RUN_EXIT_FILE   while serving, exit once this file exists
//   FAKE_SING_BOX_REQUEST_LOG     each controller request line is appended here
//
// Each sub-command is one function in the table at the bottom; unknown ones exit with status 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kv/json.hpp"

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

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int listen_on(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the cue file asks for this request.
struct Cue {
  bool refuse = false;
  int slow_ms = 0;
  std::optional<std::string> status;
  std::optional<std::string> body;
  std::size_t pad = 0;
  std::size_t chunk = 0;
};

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

Cue cue_for(const std::string& request_line) {
  Cue cue;
  auto file = env("FAKE_SING_BOX_CUES");
  if (!file) return cue;
  std::ifstream in(*file);
  const std::string line_key = without_spaces(request_line);
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find(' ');
    if (first == std::string::npos || !line_key.starts_with(line.substr(0, first))) continue;
    auto second = line.find(' ', first + 1);
    const std::string action = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const std::string argument = second == std::string::npos ? "" : line.substr(second + 1);
    if (action == "refuse") cue.refuse = true;
    else if (action == "slow") cue.slow_ms = std::atoi(argument.c_str());
    else if (action == "status") cue.status = argument;
    else if (action == "body") cue.body = argument;
    else if (action == "pad") cue.pad = static_cast<std::size_t>(std::atoll(argument.c_str()));
    else if (action == "chunked") cue.chunk = static_cast<std::size_t>(std::max(1, std::atoi(argument.c_str())));
  }
  return cue;
}

std::string reply_with(const Cue& cue, std::string status, std::string body) {
  if (cue.status) status = *cue.status;
  if (cue.body) body = *cue.body;
  body.append(cue.pad, ' ');
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  if (cue.chunk == 0) return reply + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  reply += "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += cue.chunk) {
    const std::string piece = body.substr(at, cue.chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    reply += size + piece + "\r\n";
  }
  return reply + "0\r\n\r\n";
}

void answer(int fd, const std::string& secret) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = request.substr(0, request.find("\r\n"));
  if (auto log = env("FAKE_SING_BOX_REQUEST_LOG")) {
    std::ofstream out(*log, std::ios::app);
    out << line << "\n";
  }
  const Cue cue = cue_for(line);
  if (cue.refuse) return;
  if (cue.slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cue.slow_ms));
  std::string reply;
  if (request.find("\r\nAuthorization: Bearer " + secret + "\r\n") == std::string::npos) {
    reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else if (line.starts_with("GET /connections ")) {
    reply = reply_with(cue, "200 OK", env_or("FAKE_SING_BOX_CONNECTIONS", R"({"connections":[]})"));
  } else if (line.starts_with("DELETE /connections ")) {
    reply = "HTTP/1.1 " + cue.status.value_or("204 No Content") + "\r\nConnection: close\r\n\r\n";
  } else if (line.starts_with("GET /dns/query?")) {
    reply = reply_with(cue, "200 OK", R"({"Status":0,"Answer":[{"name":"probe.","type":1,"data":"203.0.113.7"}]})");
  } else if (line.starts_with("GET /proxies/") && line.find("/delay?") != std::string::npos) {
    reply = reply_with(cue, "200 OK", R"({"delay":42})");
  } else {
    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  write_fd(fd, reply);
}

int run_command(const std::vector<std::string>& args) {
  auto path = config_argument(args, "run");
  if (!path) return 2;
  auto content = read_whole(*path);
  if (!content) {
    std::cerr << "FATAL[0000] read config at " << *path << ": no such file\n";
    return 1;
  }
  auto document = kv::json::parse(*content);
  if (!document || !document->is_object()) {
    std::cerr << "FATAL[0000] decode config: not a JSON object\n";
    return 1;
  }
  std::string mode = env_or("FAKE_SING_BOX_RUN", "serve");
  if (auto match = env("FAKE_SING_BOX_RUN_MATCH"); match && content->find(*match) == std::string::npos) mode = "serve";
  write_fd(1, env_or("FAKE_SING_BOX_RUN_STDOUT", ""));
  write_fd(2, env_or("FAKE_SING_BOX_RUN_STDERR", ""));
  const int exit_status = env_int("FAKE_SING_BOX_RUN_EXIT", 1);
  if (mode == "exit") return exit_status;
  if (mode == "never-ready") hang();

  const kv::json::Json clash = document->value("experimental", kv::json::Json::object()).value("clash_api", kv::json::Json::object());
  if (!clash.is_object()) return 1;
  const std::string address = clash.value("external_controller", "");
  const std::string secret = clash.value("secret", "");
  int listener = listen_on(address);
  if (listener < 0) {
    std::cerr << "FATAL[0000] start service: listen " << address << " failed\n";
    return 1;
  }
  const auto exit_file = env("FAKE_SING_BOX_RUN_EXIT_FILE");
  for (;;) {
    if (exit_file && exists(*exit_file)) return exit_status;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection, secret);
    ::close(connection);
  }
}

struct Command {
  std::string_view name;
  int (*run)(const std::vector<std::string>&);
};

constexpr Command commands[] = {
    {"version", version_command},
    {"check", check_command},
    {"run", run_command},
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
