/*
 * Supplies the computed parts of a status record: the version text and the traffic figures, whose
 * rates are doubled for display. It also gives callers a short way to get a plain record by
 * handing empty arguments to the full status call.
 */
#include "state/access_status.hpp"

#include <limits>

#include "kv/saturating.hpp"
#include "kv/settings.hpp"

namespace kv::client {

using kv::saturating_add;

std::string app_version_display() {
  std::string text(kv::settings::client_version_text);
  // The first hyphen alone is replaced, so "1.2-rc-1" becomes "1.2 rc-1".
  if (auto hyphen = text.find('-'); hyphen != std::string::npos) text[hyphen] = ' ';
  return text;
}

device_api::ProxyUsage displayed_usage(const std::optional<device_api::ProxyUsage>& permitted, bool proxy_active,
                                       std::uint64_t upload_bytes_per_second, std::uint64_t download_bytes_per_second) {
  device_api::ProxyUsage usage;
  // The byte totals are copied even while the proxy is inactive.
  if (permitted) {
    usage.month_bytes = permitted->month_bytes;
    usage.today_bytes = permitted->today_bytes;
    usage.sampled_at = permitted->sampled_at;
  }
  if (proxy_active) {
    usage.upload_bytes_per_second = saturating_add(upload_bytes_per_second, upload_bytes_per_second);
    usage.download_bytes_per_second = saturating_add(download_bytes_per_second, download_bytes_per_second);
    // Upload 3 and download 4 give 6, 8 and a total of 14.
    const std::uint64_t sum = saturating_add(upload_bytes_per_second, download_bytes_per_second);
    usage.bytes_per_second = saturating_add(sum, sum);
  }
  return usage;
}

runtime::Task<AccessStatus> StatusSource::status() {
  auto status_task = status_with_message(std::nullopt, std::nullopt, {});
  co_return co_await std::move(status_task);
}

}  // namespace kv::client
