// Test driver: activates the git configuration guard for the recovery file given, prints "active",
// then waits until its standard input closes; tests kill it there to stand for a crash of the
// application while a Git session runs. Never installed.
//
//   access-git-guard RECOVERY-FILE
// Status 0 after a clean end (the guard restored), 1 with the error's text when activation failed,
// 2 for a usage error.
#include <unistd.h>

#include <cstdio>

#include "gitlab/git_config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: access-git-guard RECOVERY-FILE\n");
    return 2;
  }
  auto guard = kv::client::git_config::GitConfigGuard::activate(argv[1]);
  if (!guard) {
    std::printf("%s\n", guard.error().display().c_str());
    return 1;
  }
  std::printf("active\n");
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
