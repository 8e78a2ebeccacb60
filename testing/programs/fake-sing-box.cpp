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
//                                 "chunked N" (the body in chunks of N bytes), "trickle MS" (the
//                                 reply one byte every MS milliseconds)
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
// A "mixed" inbound of FILE ({"type":"mixed","listen":"127.0.0.1","listen_port":P}) is served as a
// SOCKS5 proxy (no authentication, CONNECT only) that reaches the requested host itself, standing
// in for the managed node; a file with such an inbound needs no controller.
//   FAKE_SING_BOX_SOCKS           "relay" (default) or "silent": take the connection, never answer,
//                                 as a node that does not answer
//
// Each sub-command is one function in the table at the bottom; unknown ones exit with status 2.
#include <arpa/inet.h>
#include <netdb.h>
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
  int trickle_ms = 0;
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
    const std::string action =
        line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const std::string argument = second == std::string::npos ? "" : line.substr(second + 1);
    if (action == "refuse")
      cue.refuse = true;
    else if (action == "slow")
      cue.slow_ms = std::atoi(argument.c_str());
    else if (action == "status")
      cue.status = argument;
    else if (action == "body")
      cue.body = argument;
    else if (action == "pad")
      cue.pad = static_cast<std::size_t>(std::atoll(argument.c_str()));
    else if (action == "chunked")
      cue.chunk = static_cast<std::size_t>(std::max(1, std::atoi(argument.c_str())));
    else if (action == "trickle")
      cue.trickle_ms = std::atoi(argument.c_str());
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
  if (cue.trickle_ms <= 0) {
    write_fd(fd, reply);
    return;
  }
  for (char byte : reply) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(cue.trickle_ms));
  }
}

bool read_exact(int fd, unsigned char* buffer, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::read(fd, buffer, length);
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_to(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buffer[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) return;
    for (int k = 0; k < 2; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[k].fd, buffer, sizeof buffer);
      if (n <= 0) return;
      write_fd(k == 0 ? b : a, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
}

// One SOCKS5 client: greeting, CONNECT, then the relay.
void serve_socks(int client) {
  unsigned char head[2];
  if (!read_exact(client, head, 2) || head[0] != 5) return void(::close(client));
  unsigned char methods[255];
  if (!read_exact(client, methods, head[1])) return void(::close(client));
  if (env_or("FAKE_SING_BOX_SOCKS", "relay") == "silent") {
    while (::read(client, methods, sizeof methods) > 0) {
    }
    return void(::close(client));
  }
  write_fd(client, std::string_view("\x05\x00", 2));
  unsigned char request[4];
  if (!read_exact(client, request, 4) || request[1] != 1) return void(::close(client));
  std::string host;
  if (request[3] == 1) {
    unsigned char ip[4];
    if (!read_exact(client, ip, 4)) return void(::close(client));
    char text[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, ip, text, sizeof text);
  } else if (request[3] == 3) {
    unsigned char length = 0;
    if (!read_exact(client, &length, 1)) return void(::close(client));
    host.resize(length);
    if (!read_exact(client, reinterpret_cast<unsigned char*>(host.data()), length)) return void(::close(client));
  } else if (request[3] == 4) {
    unsigned char ip[16];
    if (!read_exact(client, ip, 16)) return void(::close(client));
    char text[INET6_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET6, ip, text, sizeof text);
  } else {
    return void(::close(client));
  }
  unsigned char port_bytes[2];
  if (!read_exact(client, port_bytes, 2)) return void(::close(client));
  const int upstream = connect_to(host, static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]));
  const char refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  const char granted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  write_fd(client, std::string_view(upstream < 0 ? refused : granted, sizeof granted));
  if (upstream >= 0) {
    relay(client, upstream);
    ::close(upstream);
  }
  ::close(client);
}

// The "listen:port" of the first "mixed" inbound of the configuration, when it has one.
std::optional<std::string> mixed_inbound(const kv::json::Json& document) {
  auto inbounds = document.find("inbounds");
  if (inbounds == document.end() || !inbounds->is_array()) return std::nullopt;
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object() || inbound.value("type", "") != "mixed") continue;
    return inbound.value("listen", "127.0.0.1") + ":" + std::to_string(inbound.value("listen_port", 0));
  }
  return std::nullopt;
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

  const kv::json::Json clash =
      document->value("experimental", kv::json::Json::object()).value("clash_api", kv::json::Json::object());
  if (!clash.is_object()) return 1;
  const std::string address = clash.value("external_controller", "");
  const std::string secret = clash.value("secret", "");
  const auto socks_address = mixed_inbound(*document);
  int listener = -1;
  if (!socks_address || !address.empty()) {
    listener = listen_on(address);
    if (listener < 0) {
      std::cerr << "FATAL[0000] start service: listen " << address << " failed\n";
      return 1;
    }
  }
  int socks = -1;
  if (socks_address) {
    socks = listen_on(*socks_address);
    if (socks < 0) {
      std::cerr << "FATAL[0000] start inbound/mixed: listen " << *socks_address << " failed\n";
      return 1;
    }
  }
  const auto exit_file = env("FAKE_SING_BOX_RUN_EXIT_FILE");
  for (;;) {
    if (exit_file && exists(*exit_file)) return exit_status;
    pollfd p[2] = {{listener, POLLIN, 0}, {socks, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[0].revents & POLLIN) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        answer(connection, secret);
        ::close(connection);
      }
    }
    if (p[1].revents & POLLIN) {
      int connection = ::accept4(socks, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) std::thread(serve_socks, connection).detach();
    }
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
