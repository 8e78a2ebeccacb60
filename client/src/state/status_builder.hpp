// The status record's builder: reads what the record shows from this machine, the access service
// and the helper, ends access the administrator withdrew, and composes the record (its message by
// rank) and the device status report. It reads every owner of the state through their operations
// and changes only what the withdrawal ends, through GitLab access's own (end_withdrawn_access,
// stop_session).
//
// Locks: it holds none of its own across a wait. network_mode_ is a private plain lock held only to
// copy or replace the last detected network. The helper read takes the proxy supervision's operation lock
// for the exchange alone, so a caller must not hold that lock while it builds a record.
#pragma once

#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "gitlab/network.hpp"
#include "kv/directory_watch.hpp"
#include "kv/poisoning_lock.hpp"
#include "proxy/proxy.hpp"
#include "service/enrollment.hpp"
#include "state/access_status.hpp"
#include "state/app_context.hpp"
#include "state/device_identity.hpp"
#include "state/gitlab_access.hpp"
#include "state/intents_updates.hpp"
#include "state/proxy_supervision.hpp"

namespace kv::client {

// What a status record reads of this machine, none of which a step of the record or of the
// maintenance before it changes: taken while the network and the helper answer.
struct LocalReads {
  std::optional<enrollment::JoinState> join;
  bool enrolled = false;
  bool launch_at_login = false;
  bool proxy_auto_connect = false;
  std::string device_name;
  update_policy::AppUpdateStatus app_update;
};

// What a status record reads that none of its earlier steps changes, taken ahead of its turn and
// side by side: the network detection (already done, or under way; the record stores the mode at
// its own step), the helper's status read under the operation lock (under way; judged and logged
// by the record at its own step) and the local reads.
struct RecordReads {
  std::optional<network::NetworkMode> network_mode;
  std::optional<runtime::Started<network::NetworkMode>> detection;
  std::optional<runtime::Started<AppResult<proxy::ProxyStatus>>> helper_status;
  std::optional<LocalReads> local;
};

class StatusBuilder {
 public:
  // `app` is handed to the report step as it is.
  StatusBuilder(const AppContext& context, AppState& app, const IntentsAndUpdates& updates, DeviceIdentity& identity,
                GitlabAccess& gitlab, ProxySupervision& proxy_supervision);
  StatusBuilder(const StatusBuilder&) = delete;
  StatusBuilder& operator=(const StatusBuilder&) = delete;

  // The record (see StatusSource::status_with_message).
  runtime::Task<AccessStatus> record(std::optional<proxy::ProxyStatus> proxy_status, std::optional<std::string> message,
                                     StatusOptions options);
  // The same with what `early` already holds (or has under way) not read again.
  runtime::Task<AccessStatus> record_with_reads(RecordReads early, std::optional<proxy::ProxyStatus> proxy_status,
                                                std::optional<std::string> message, StatusOptions options);

  LocalReads local_reads() const;

 private:
  friend struct kv::testing::StateProbe;

  // What the record has read before the withdrawal step.
  struct Observed {
    LocalReads local;
    bool startup = false;
    bool git_active = false;
    bool gitlab_on = false;
    network::NetworkMode network_mode = network::NetworkMode::External;
    // Fresh only when read from the access service during this call.
    std::optional<device_api::DevicePermissions> permissions;
    bool fresh = false;
    std::optional<std::string> permission_message;
  };
  // Step 1: the local reads, the Git session and GitLab access as they are, the network mode (stored
  // unless cached only) and the permissions.
  runtime::Task<Observed> observe(RecordReads& early, StatusOptions options);
  // Step 2: with fresh permissions, the Git session and GitLab access they no longer allow end.
  runtime::Task<void> end_withdrawn_access(Observed& observed);
  // Step 3: the helper's status, the join request's approval, the record with its message by rank,
  // and the report when the permissions were fresh.
  runtime::Task<AccessStatus> compose(Observed observed, RecordReads& early,
                                      std::optional<proxy::ProxyStatus> proxy_status,
                                      std::optional<std::string> message, bool cached_only);
  runtime::Task<void> report(const AccessStatus& record);

  const AppContext& context_;
  AppState& app_;
  const IntentsAndUpdates& updates_;
  DeviceIdentity& identity_;
  GitlabAccess& gitlab_;
  ProxySupervision& proxy_supervision_;
  // The join request, the enrolment's three files and the two preferences of the last local reads,
  // kept while the application and device directories are unchanged: every record asks for them.
  mutable kv::files::WatchedValue<LocalReads> stored_files_;
  // The network mode the last record detected; a cached-only record shows it.
  PoisoningLock<network::NetworkMode> network_mode_{network::NetworkMode::External};
};

}  // namespace kv::client
