/*
 * Publishes a DNS service entry in the dynamic store and checks that routes agree with it. A lease
 * owns the session it wrote through, together with the key and the exact settings it expects to
 * find there. Installing and updating both end by reading the value back, and destruction or
 * replacement by assignment removes it. The route check is independent of any lease: it compares
 * the interfaces chosen for the gateway and for public resolvers.
 */
#include "network/dns_lease.hpp"

#include <arpa/inet.h>

#include <array>

#include "platform/network_interfaces.hpp"

namespace kv::helper::dns_lease {
namespace {

namespace store = kv::helper::platform::dynamic_store;

constexpr std::string_view cannot_allocate = "cannot allocate macOS DNS settings";
constexpr std::string_view replaced = "Vevavu DNS service was replaced; network capture is incomplete";
constexpr std::string_view bypassed = "configured default traffic bypasses the Vevavu TUN";
constexpr std::string_view public_resolver_ipv4 = "1.1.1.1";
constexpr std::string_view public_resolver_ipv6 = "2606:4700:4700::1111";

}  // namespace

std::string dotted(in_addr address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &address, text.data(), text.size());
  return text.data();
}

std::string lease_key() { return "State:/Network/Service/" + std::string(service_id) + "/DNS"; }

// Equal arguments give equal dictionaries, which verify and update rely on when they compare whole
// values.
store::Value DnsLease::settings(in_addr gateway, std::string_view match_domain) {
  return store::Value{
      {"ServerAddresses", store::Value::array({dotted(gateway)})},
      {"SupplementalMatchDomains", store::Value::array({std::string(match_domain)})},
      {"SupplementalMatchOrders", store::Value::array({0})},
      {"SupplementalMatchDomainsNoSearch", 1},
      {"SearchOrder", 1},
  };
}

kv::Result<DnsLease> DnsLease::install(store::Store& dynamic_store, in_addr gateway) {
  auto session = dynamic_store.create_session(session_name);
  if (!session) return kv::fail(std::string(cannot_allocate));
  DnsLease lease;
  lease.key_ = lease_key();
  lease.settings_ = settings(gateway, lease.supplemental_match_domain_);
  if (auto added = (*session)->add_temporary_value(lease.key_, lease.settings_); !added) {
    return kv::fail("cannot install temporary macOS DNS service (SCError " + std::to_string(added.error().code) + ")");
  }
  // The session is handed over only after the add succeeded. Before this, the lease's destructor
  // removes nothing, so a failed add cannot delete a value that was already under the key; after
  // it, a failed verify removes the new value.
  lease.store_ = std::move(*session);
  if (auto verified = lease.verify(); !verified) return std::unexpected(verified.error());
  return lease;
}

kv::Result<void> DnsLease::verify() const {
  if (!store_) return kv::fail(std::string(cannot_allocate));
  auto stored = store_->copy_value(key_);
  // A missing value also ends here, as a failed read; the "replaced" error is kept for a value
  // that is present but different.
  if (!stored) return kv::fail(std::string(cannot_allocate));
  if (*stored != settings_) return kv::fail(std::string(replaced));
  return {};
}

kv::Result<void> DnsLease::update(in_addr gateway) {
  // Verifying first keeps the lease from overwriting a value that someone else has put under the
  // key.
  if (auto verified = verify(); !verified) return verified;
  auto next = settings(gateway, supplemental_match_domain_);
  if (next == settings_) return {};
  if (auto stored = store_->set_value(key_, next); !stored) {
    return kv::fail("cannot update temporary macOS DNS service (SCError " + std::to_string(stored.error().code) + ")");
  }
  // Changed only after a successful write, so a failed one leaves the lease expecting the old
  // settings.
  settings_ = std::move(next);
  return verify();
}

void DnsLease::drop() noexcept {
  // An empty store_ marks a lease that was moved from or not installed, which has nothing to
  // remove.
  if (!store_) return;
  store_->remove_value(key_);
  store_.reset();
}

DnsLease& DnsLease::operator=(DnsLease&& other) noexcept {
  if (this != &other) {
    // Must run before the members are replaced, because removal needs the old session and key.
    drop();
    supplemental_match_domain_ = std::move(other.supplemental_match_domain_);
    store_ = std::move(other.store_);
    key_ = std::move(other.key_);
    settings_ = std::move(other.settings_);
  }
  return *this;
}

DnsLease::~DnsLease() { drop(); }

kv::Result<void> verify_routes(platform::route_lookup::RouteLookup& routes, in_addr gateway,
                               const kv::Result<bool>& captures_ipv6) {
  if (!captures_ipv6) return std::unexpected(captures_ipv6.error());
  // The gateway's interface is the reference for the later lookups: if it is utun4 and a resolver
  // goes out through en0, the check fails.
  auto tun = routes.interface(dotted(gateway), false);
  if (!tun) return std::unexpected(tun.error());
  if (!platform::network_interfaces::is_tun_interface(*tun)) return kv::fail(std::string(bypassed));
  auto resolver = routes.interface(public_resolver_ipv4, false);
  if (!resolver) return std::unexpected(resolver.error());
  if (*resolver != *tun) return kv::fail(std::string(bypassed));
  if (*captures_ipv6) {
    auto resolver6 = routes.interface(public_resolver_ipv6, true);
    if (!resolver6) return std::unexpected(resolver6.error());
    if (*resolver6 != *tun) return kv::fail(std::string(bypassed));
  }
  return {};
}

}  // namespace kv::helper::dns_lease
