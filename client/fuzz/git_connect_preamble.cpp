// Fuzzes the forwarder's CONNECT preamble as it arrives: the input is cut into reads (each first
// byte gives the next read's length), and after each read the check must say more is needed,
// refuse, or accept a header that really ends in the blank line, as the one allowed request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gitlab/tunnel.hpp"

namespace {

constexpr std::string_view target = "gitlab.example.invalid:443";

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kv::client::tunnel::check_git_connect;
  using kv::client::tunnel::PreambleCheck;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string received;
  while (!input.empty()) {
    const std::size_t read = 1 + static_cast<unsigned char>(input.front()) * 8;
    input.remove_prefix(1);
    received.append(input.substr(0, read));
    input.remove_prefix(std::min(read, input.size()));
    const auto check = check_git_connect(received, target);
    if (check.kind == PreambleCheck::NeedMore) {
      require(received.size() < kv::client::tunnel::header_limit);
      continue;
    }
    if (check.kind == PreambleCheck::Accepted) {
      require(check.header_end >= 4 && check.header_end <= received.size());
      require(std::string_view(received).substr(check.header_end - 4, 4) == "\r\n\r\n");
      const auto first = received.find_first_not_of(" \t\n\f\r");
      require(first != std::string::npos && received.compare(first, 7, "CONNECT") == 0);
    }
    break;
  }
  return 0;
}
