#include "service/device_api_types.hpp"

namespace kv::client::device_api {

namespace {

// 1 to 253 bytes, each an ASCII letter, digit, "." or "-". Labels are not checked further.
bool usable_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

AppResult<GitEndpoint> GitEndpoint::validated() const {
  if (port == 0 || !usable_name(host) || !usable_name(server_name))
    return error::fail("权威鉴权服务下发的 Git 节点地址无效");
  return *this;
}

}  // namespace kv::client::device_api
