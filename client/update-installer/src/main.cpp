// update-installer <package.deb> <package.deb.minisig>: run as root through pkexec by the desktop
// program's update; installs the package only when it is a signed, newer release of this product.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "update_installer.hpp"

int main(int argc, char** argv) {
  // A caller that goes away must not end the installation half-way through a write to it.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  kv::update_installer::Settings settings;
#if KV_TEST_SEAMS
  // Test builds only: the package database, helper state and staging live below a temporary root.
  if (const char* root = std::getenv("KV_TEST_INSTALL_ROOT"); root != nullptr && *root != '\0') settings.root = root;
#endif
  return kv::update_installer::run(settings, arguments);
}
