// The signed deployment record, its verification and the status records (declared in
// deployments/deployment.hpp).
#include "deployments/deployment.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/launcher_environment.hpp"
#include "kv/files.hpp"
#include "kv/saturating.hpp"
#include "kv/settings.hpp"
#include "kv/time.hpp"
#include "kv/uuid.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signing/bootstrap.hpp"
#include "signing/envelope.hpp"

namespace kv::helper::deployments {
namespace {

// Every failed test in fields_hold ends in this one message, so a caller cannot tell which field
// was refused; identity_holds is reported the same way through the next constant.
constexpr std::string_view invalid_deployment = "invalid signed deployment";
constexpr std::string_view identity_mismatch = "deployment configuration identity mismatch";
// Tolerance for a local clock that runs behind the issuer's: at local time 1000 an issuedAt of
// 1060 passes and 1061 is refused.
constexpr std::uint64_t issue_skew_seconds = 60;
// Upper bound on the validity a record may claim for itself: issued at 1000, it may expire at 4600
// at the latest.
constexpr std::uint64_t max_lifetime_seconds = 3600;
constexpr std::size_t max_probe_url_bytes = 2048;

using kv::saturating_add;

// An empty std::function tests false, which selects the system clock. Callers invoke this once per
// comparison, so two tests within one verification can see different seconds.
std::uint64_t now_of(const Clock& now) { return now ? now() : kv::unix_time(); }

bool probe_url_acceptable(std::string_view url) {
  return url.size() >= 8 && url.starts_with("https://") && url.size() <= max_probe_url_bytes &&
         url.find_first_of("\r\n@#") == std::string_view::npos;
}

// The field checks of a deployment, in their fixed order.
bool fields_hold(const Deployment& d, const Clock& now) {
  if (d.schemaVersion != 1) return false;
  if (!kv::is_hex64(d.deploymentId) || !kv::is_hex64(d.revision)) return false;
  if (d.platform != kv::settings::runtime_platform) return false;
  if (!valid_device_id(d.deviceId)) return false;
  // A plain unsigned sum would wrap near the 64-bit maximum and produce a tiny limit, hence the
  // saturating form here and on the next line.
  if (d.issuedAt > saturating_add(now_of(now), issue_skew_seconds)) return false;
  if (d.expiresAt > saturating_add(d.issuedAt, max_lifetime_seconds)) return false;
  // The expiry second itself is already too late: with expiresAt 4600, the record holds at 4599
  // and fails at 4600.
  if (now_of(now) >= d.expiresAt) return false;
  // Both numbers come from the record; the running version plays no part here. That runtimeVersion
  // is the manifest's version is established later, in verify_with_release_key.
  if (d.runtimeVersion < d.minimumRuntimeVersion) return false;
  // Only "required" depends on requiredAfter, and only on its presence, not its value. The other
  // two kinds are accepted with or without it.
  const bool activation_known = (d.activation == activation_required && d.requiredAfter) ||
                                d.activation == activation_next_start || d.activation == activation_automatic;
  if (!activation_known) return false;
  return probe_url_acceptable(d.probeUrl);
}

// The text between the first and the second "." of a grant token (or to its end).
std::optional<std::string_view> grant_segment(const Json& bootstrap) {
  auto grant = bootstrap.find("grant");
  if (grant == bootstrap.end() || !grant->is_string()) return std::nullopt;
  // A view into the string held by `bootstrap`, so the returned segment must not outlive that
  // value.
  std::string_view token = grant->get_ref<const std::string&>();
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  token.remove_prefix(first + 1);
  // Without a second dot, find gives npos and substr takes the rest: "a.b.c" and "a.b" both yield
  // "b", and "a." yields an empty segment.
  return token.substr(0, token.find('.'));
}

// Ties three sources together: the deployment record, the claims of the grant and the bootstrap
// value must agree on device, node and policy before the session is accepted.
bool identity_holds(const Deployment& d, const GrantClaims& claims, const Json& bootstrap, const Clock& now) {
  if (claims.did != d.deviceId) return false;
  // A record without nodeId is compared as an empty string, so the grant must then carry an empty
  // nid.
  if (claims.nid != d.nodeId.value_or("")) return false;
  if (now_of(now) >= claims.exp) return false;
  // The grant must cover the whole life of the deployment: for expiresAt 4600, a grant ending at
  // 4600 passes and one ending at 4599 fails.
  if (claims.exp < d.expiresAt) return false;
  if (!d.policySha256 || !kv::is_hex64(*d.policySha256)) return false;
  if (!d.configurationSha256 || !kv::is_hex64(*d.configurationSha256)) return false;
  auto policy = bootstrap.find("policySha256");
  if (policy == bootstrap.end() || !policy->is_string() || policy->get_ref<const std::string&>().size() != 64 ||
      policy->get_ref<const std::string&>() != *d.policySha256) {
    return false;
  }
  // Stays null when "node" is absent or no object, or when its "id" is no string. Each of these
  // counts as a session without a node, and the record must then name none either.
  const Json* node_id = nullptr;
  if (auto node = bootstrap.find("node"); node != bootstrap.end() && node->is_object()) {
    if (auto id = node->find("id"); id != node->end() && id->is_string()) node_id = &*id;
  }
  if (node_id) return d.nodeId && *d.nodeId == node_id->get_ref<const std::string&>();
  return !d.nodeId;
}

// The session rules: no session and no session metadata, or a session for this device.
Result<void> check_session(const EnvelopeVerifier& verifier, const Deployment& d, const Clock& now) {
  // canProxy is not consulted on this path: a record without a session passes whatever its value,
  // provided that none of the three metadata fields is set.
  if (!d.bootstrap) {
    if (d.configurationSha256 || d.policySha256 || d.nodeId) return fail("deployment session metadata is incomplete");
    return {};
  }
  if (!d.canProxy) return fail("disabled deployment contains a proxy session");
  // The session is an envelope of its own inside the deployment, so it is verified separately and
  // under its own kind.
  auto bootstrap = verifier.verify_value(*d.bootstrap, kind_bootstrap);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  auto segment = bootstrap->is_object() ? grant_segment(*bootstrap) : std::nullopt;
  if (!segment) return fail("deployment grant missing");
  auto claims = decode_url_json<GrantClaims>(*segment);
  if (!claims) return std::unexpected(claims.error());
  if (!identity_holds(d, *claims, *bootstrap, now)) return fail(std::string(identity_mismatch));
  return {};
}

// Keeps the key in the report with an explicit null instead of dropping it.
Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The verified applied deployment's identity, or nothing: a stale applied deployment still counts.
std::optional<Deployment> applied_deployment(const Config& config) {
  // Goes through signature and decoding only, leaving out fields_hold and check_session, because
  // their time limits would hide an applied deployment once it expired. Every failure on the way
  // becomes nullopt.
  auto envelope = read_envelope(fs::path(config.stateDirectory) / applied_deployment_file);
  if (!envelope || !*envelope) return std::nullopt;
  auto verifier = EnvelopeVerifier::from_pem(config.signingPublicKeyFile);
  if (!verifier) return std::nullopt;
  auto value = verifier->verify_value(**envelope, kind_deployment);
  if (!value) return std::nullopt;
  auto deployment = kv::json::from_value<Deployment>(*value);
  if (!deployment) return std::nullopt;
  return std::move(*deployment);
}

// A member that is a string equal to the live value, or a missing or non-string member where
// there is no live value.
bool identity_matches(const Json& status, std::string_view member, const std::optional<std::string>& live) {
  // `status` writes null for an absent id; null is not a string, so it falls through to the last
  // return and matches only when there is no live value.
  auto it = status.find(member);
  if (it != status.end() && it->is_string()) return live && *live == it->get_ref<const std::string&>();
  return !live;
}

bool string_member_equals(const Json& object, std::string_view member, std::string_view expected) {
  auto it = object.find(member);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

bool coordinator_enabled() {
  // getenv returns null for an unset variable, and a string_view must not be built from null, so
  // the pointer is tested first.
  const char* value = std::getenv(coordinator_version_variable);
  return value && std::string_view(value) == "1";
}

bool valid_device_id(std::string_view text) { return kv::is_hyphenated_uuid(text); }

Result<Deployment> verify_with_release_key(const Config& config, const Json& envelope, std::string_view release_key,
                                           const Clock& now) {
  // The order matters: the signature is checked before the value is decoded, and the fields before
  // the manifest and session that rely on them. The first failure ends the verification.
  auto verifier = EnvelopeVerifier::from_pem(config.signingPublicKeyFile);
  if (!verifier) return std::unexpected(verifier.error());
  auto value = verifier->verify_value(envelope, kind_deployment);
  if (!value) return std::unexpected(value.error());
  auto deployment = kv::json::from_value<Deployment>(*value);
  if (!deployment) return std::unexpected(deployment.error());
  if (!fields_hold(*deployment, now)) return fail(std::string(invalid_deployment));

  // The manifest is embedded as a JSON value but verified as text, so it is serialized again. It
  // is checked against the release key, not the configuration's signing key used for the envelope.
  auto manifest =
      runtime_update::verify(kv::json::dump_compact(deployment->runtimeManifest), release_key, 0, now_of(now));
  if (!manifest) return std::unexpected(manifest.error());
  // Without this comparison a record naming version 12 could carry a valid manifest for version
  // 11.
  if (manifest->version != deployment->runtimeVersion)
    return fail("deployment runtime does not match release manifest");

  if (auto session = check_session(*verifier, *deployment, now); !session) return std::unexpected(session.error());
  return deployment;
}

Result<Deployment> verify(const Config& config, const Json& envelope) {
  auto key = runtime_update::public_key();
  if (!key) return std::unexpected(key.error());
  return verify_with_release_key(config, envelope, *key);
}

fs::path runtime_update_directory(const Config& config) { return runtime_update::directory_of(config.stateDirectory); }

Result<void> record(const Config& config, const Deployment& deployment, std::string_view phase,
                    std::optional<std::string_view> error) {
  // Without an error code the member is written as null, so an earlier failure does not linger in
  // the replaced file. updatedAt is always system time, since no Clock is passed in.
  const Json value{{"activation", deployment.activation},
                   {"deploymentId", deployment.deploymentId},
                   {"error", error ? Json(std::string(*error)) : Json(nullptr)},
                   {"expiresAt", deployment.expiresAt},
                   {"phase", std::string(phase)},
                   {"revision", deployment.revision},
                   {"targetRuntimeVersion", deployment.runtimeVersion},
                   {"updatedAt", kv::unix_time()}};
  return kv::files::persist_private_json((runtime_update_directory(config) / status_file).string(), value);
}

Json status(const Config& config) {
  // This default survives when the file is missing, unreadable, too long or not a JSON object.
  // Otherwise the parsed object replaces it entirely rather than being merged into it.
  Json out{{"phase", std::string(phase_pending)}};
  // Its members come from a deployment envelope, so no record that `record` wrote is larger.
  if (auto text = kv::files::read_regular_file((runtime_update_directory(config) / status_file).string(),
                                               max_envelope_file_bytes)) {
    if (auto parsed = kv::json::parse(*text); parsed && parsed->is_object()) out = std::move(*parsed);
  }
  // Set after the file's content is taken over, so these live values win over members of the same
  // name in the file.
  out["coordinatorVersion"] = coordinator_enabled() ? std::uint64_t{1} : std::uint64_t{0};
  out["runtimeVersion"] = runtime_update::seed_version();
  if (auto applied = applied_deployment(config)) {
    out["appliedDeploymentId"] = applied->deploymentId;
    out["configurationSha256"] = nullable(applied->configurationSha256);
    out["policySha256"] = nullable(applied->policySha256);
    out["nodeId"] = nullable(applied->nodeId);
  }
  return out;
}

// Adjusts the phase in the passed value only; no status file is written.
void project_connection_state(Json& runtime_update, bool active, bool recovering,
                              const std::optional<std::string>& node_id,
                              const std::optional<std::string>& policy_sha256) {
  if (!runtime_update.is_object()) return;
  auto deployment = runtime_update.find("deployment");
  if (deployment == runtime_update.end() || !deployment->is_object()) return;
  Json& d = *deployment;
  // The recorded phase belongs to deploymentId, which may be a newer deployment than the applied
  // one. The live engine says nothing about that one, so its phase is left alone.
  auto applied = d.find("appliedDeploymentId");
  if (applied == d.end() || !applied->is_string() ||
      !string_member_equals(d, "deploymentId", applied->get_ref<const std::string&>())) {
    return;
  }
  // The two directions differ: an inactive engine alone turns "current" into "ready", while the
  // way back also needs no recovery in progress and matching node and policy. Other phases stay
  // untouched.
  if (string_member_equals(d, "phase", phase_current) && !active) {
    d["phase"] = std::string(phase_ready);
  } else if (string_member_equals(d, "phase", phase_ready) && active && !recovering &&
             identity_matches(d, "nodeId", node_id) && identity_matches(d, "policySha256", policy_sha256)) {
    d["phase"] = std::string(phase_current);
  }
}

Result<std::optional<Json>> read_envelope(const fs::path& path) {
  // The error code overload does not throw; a failed lookup yields a status that is no regular
  // file, and so nullopt.
  std::error_code looked;
  if (!fs::is_regular_file(fs::symlink_status(path, looked))) return std::nullopt;
  // The path can change between the type test and this read, so links are refused here as well.
  auto bytes = kv::files::read_regular_file(path.string(), max_envelope_file_bytes, kv::files::Links::Refuse);
  if (!bytes) return std::unexpected(bytes.error());
  auto envelope = kv::json::parse(*bytes);
  if (!envelope) return std::unexpected(envelope.error());
  return std::make_optional(std::move(*envelope));
}

Result<std::optional<std::pair<Deployment, Json>>> desired(const Config& config) {
  auto envelope = read_envelope(runtime_update_directory(config) / desired_file);
  if (!envelope) return std::unexpected(envelope.error());
  if (!*envelope) return std::nullopt;
  // Applies the full checks at the current time, so a stored deployment that has since expired
  // comes back as an error, not as nullopt.
  auto deployment = verify(config, **envelope);
  if (!deployment) return std::unexpected(deployment.error());
  // The envelope is moved out only now, because verify still had to read it.
  return std::make_optional(std::make_pair(std::move(*deployment), std::move(**envelope)));
}

}  // namespace kv::helper::deployments
