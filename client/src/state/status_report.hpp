// The device status report: the state in which the enrolled device is used (network, Git, proxy
// and its node), sent best effort to the access service at the end of a status snapshot. An
// unchanged state is not sent again within 60 s of its last successful report; nothing of the
// report ever reaches the snapshot, the user or the log.
// Thread-safe: AppState's last report is read to compare and stored after a send, never held while
// the request is outstanding, so overlapping snapshots may both send.
#pragma once

#include <cstdint>
#include <string>

#include "base/runtime.hpp"
#include "state/access_status.hpp"
#include "state/state.hpp"

namespace kv::client::status_report {

// An equal fingerprint is not sent again while at most this many whole seconds have passed.
inline constexpr std::int64_t repeat_after_seconds = 59;

// "{network}:{git}:{proxy}:{node}", the node empty when there is none.
std::string fingerprint(const AccessStatus& status);
// The compact report: seven members in name order.
std::string body(const AccessStatus& status);

// Sends the report unless the same one succeeded within the last 60 s; never fails.
runtime::Task<void> report_status(AppState& state, const AccessStatus& status);

}  // namespace kv::client::status_report
