// Fuzzes the records the access service's mutual-TLS answers are read into. The first byte picks
// the record; the rest is the reply text. A device record's Git endpoints are validated as the
// forwarder's callers do, and the traffic usage the program writes back must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kv/json_record.hpp"
#include "service/device_api_types.hpp"

namespace {

namespace api = kv::client::device_api;

void require(bool holds) {
  if (!holds) std::abort();
}

void endpoints_of(const api::PermissionDevice& device) {
  for (const auto& endpoint : {device.git_endpoint, device.git_lan_endpoint})
    if (endpoint) (void)endpoint->validated();
  // What the program writes of it reads back as it was.
  const std::string usage = kv::json::to_compact(device.proxy_usage);
  auto again = kv::json::read_text<api::ProxyUsage>(usage);
  require(again && *again == device.proxy_usage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      if (auto me = kv::json::read_text<api::DevicePermissions>(reply)) endpoints_of(me->device);
      break;
    case 1:
      (void)kv::json::read_text<api::ProxySessionResponse>(reply);
      break;
    case 2:
      (void)kv::json::read_text<api::IdentityCertificateResponse>(reply);
      break;
    case 3:
      (void)kv::json::read_text<api::ProxyUpdateStatus>(reply);
      break;
    case 4:
      (void)kv::json::read_text<api::ClientUpdateNotice>(reply);
      break;
    case 5:
      (void)kv::json::read_text<api::ClientDeployment>(reply);
      break;
    default:
      if (auto endpoint = kv::json::read_text<api::GitEndpoint>(reply)) (void)endpoint->validated();
      break;
  }
  return 0;
}
