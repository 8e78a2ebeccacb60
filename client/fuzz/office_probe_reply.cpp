// Fuzzes the office network probe's reply: whatever the server answers within the size limit,
// the header test decides without failing, and it decides for the office only when the header
// block names the host (in any letter case).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gitlab/network.hpp"
#include "kv/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view host = "gitlab.example.invalid";
  if (!kv::client::network::is_office_gitlab_response(reply, host)) return 0;
  const std::string block = kv::utf8::ascii_lowercase(reply.substr(0, reply.find("\r\n\r\n")));
  if (block.find(host) == std::string::npos) std::abort();
  return 0;
}
