// Fuzzes the control socket's request reader and what the reply makes of its outcome: the parsed
// request's reason normalisation, and the error text cut and written into a reply, which must
// always read back as JSON with the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kv/json.hpp"
#include "kv/utf8.hpp"
#include "worker/control_socket.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_reply_round_trip(const kv::HelperResponse& reply) {
  auto text = kv::json::to_compact(reply);
  auto back = kv::json::read_text<kv::HelperResponse>(text);
  check(back.has_value());
  check(back->error == reply.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = kv::helper_protocol::parse_request(bytes);
  if (!request) {
    kv::HelperResponse reply;
    reply.error = kv::helper::reply_error_text(request.error().message);
    check(kv::utf8::length(*reply.error) <= kv::helper::max_reply_error_characters);
    check_reply_round_trip(reply);
    return 0;
  }
  auto reason = kv::helper::normalize_reason(request->reason);
  check(reason == kv::helper::unspecified_reason || reason == *request->reason);
  check(!reason.empty() && reason.size() <= kv::helper::max_reason_bytes);
  check_reply_round_trip(kv::helper::early_reply(request->action));
  return 0;
}
