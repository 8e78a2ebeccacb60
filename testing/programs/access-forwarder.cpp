// Test driver: runs the local Git forwarder in office mode as the desktop program does (on the
// program's asynchronous runtime, failure lines on standard error), prints "port N" once it
// listens, then serves until its standard input closes. Never installed.
//
//   access-forwarder UPSTREAM-PORT [DESCRIPTORS]
// UPSTREAM-PORT: the office entrance on 127.0.0.1; port 0 for the forwarder lets the system pick.
// DESCRIPTORS: the process's descriptor limit, as a desktop session's usual 1,024.
// Status 0 after a clean end, 1 when the forwarder cannot start, 2 for a usage error.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/runtime.hpp"
#include "gitlab/tunnel.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: access-forwarder UPSTREAM-PORT [DESCRIPTORS]\n");
    return 2;
  }
  const auto upstream = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  if (argc == 3) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::strtoul(argv[2], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  }
  using namespace kv::client;
  runtime::Runtime rt;
  auto handle = tunnel::start_office_on_port(rt.executor(), tunnel::GitEndpoint{"127.0.0.1", upstream, ""}, 0);
  if (!handle) {
    std::printf("%s\n", handle.error().display().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(handle->port()));
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
