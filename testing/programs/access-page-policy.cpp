// Test driver: prints the content-security policy the desktop program serves its page under (the
// policy of the document as the program's own asset provider answers it), one line. The page's
// tests load the page under exactly this policy. Never installed.
#include <cstdio>

#include "desktop/app_config.hpp"

int main() {
  const auto served = kv::client::app_config::AssetProvider::embedded().serve("/");
  if (!served || !served->policy) {
    std::fputs("the embedded page has no document with a policy\n", stderr);
    return 1;
  }
  std::printf("%s\n", served->policy->c_str());
  return 0;
}
