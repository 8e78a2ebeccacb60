/*
 * Tries out a deployment envelope in a scratch directory: checks the core's version, verifies the
 * signatures, renders the policy, lets the core check it and, on request, runs the core and
 * fetches a URL through it. `preflight` sets the order and stops at the first failure. The live
 * probe uses a second configuration, cut down to one local inbound and the managed outbound. The
 * scratch directory belongs to a ConfigForVerification, which must outlive each step that uses its
 * path. An envelope without a bootstrap takes a shorter way, through `check_upgrade` or straight
 * to success.
 */
#include "deployments/check_deployment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <utility>

#include "base/socket_address.hpp"
#include "deployments/deployment.hpp"
#include "engine/core_process.hpp"
#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "kv/process.hpp"
#include "kv/unique_fd.hpp"
#include "kv/utf8.hpp"
#include "rendering/core_config.hpp"
#include "runtime_update/check_upgrade.hpp"
#include "runtime_update/runtime_update.hpp"
#include "signing/bootstrap.hpp"
#include "signing/envelope.hpp"

namespace kv::helper::deployments {
namespace {

constexpr std::string_view scratch_prefix = "access-deployment-";
constexpr std::string_view candidate_controller = "127.0.0.1:17446";
constexpr std::string_view candidate_secret = "candidate-probe-only";
constexpr std::string_view probe_inbound_tag = "access-update-probe";
constexpr std::size_t curl_error_characters = 1024;
constexpr auto readiness_connect_timeout_ms = 100;
constexpr auto readiness_pause = std::chrono::milliseconds(50);

// Bind-and-release: the system picks a free loopback port for the probe inbound.
Result<std::uint16_t> free_loopback_port() {
  kv::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return kv::files::os_failure(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose; getsockname then tells which port it was.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return kv::files::os_failure(errno);
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return kv::files::os_failure(errno);
  // The listener closes on return, as it must: the core binds the same port itself later.
  return ntohs(address.sin_port);
}

bool is_ip_address(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // Large enough for either family; the parsed bytes are not used, only whether parsing worked.
  in6_addr buffer{};
  return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

// The DNS section answers through the first plain server addressed by IP, when there is one.
void redirect_dns(Json& dns) {
  // Without rules, queries fall to the server named in "final", so the probe does not depend on
  // the candidate's rule sets, which are removed as well.
  dns["rules"] = Json::array();
  auto servers = dns.find("servers");
  if (servers == dns.end() || !servers->is_array()) return;
  for (const Json& server : *servers) {
    if (!server.is_object()) continue;
    auto type = server.find("type");
    // A fakeip server hands out placeholder addresses instead of real answers. A server without a
    // type stays eligible.
    if (type != server.end() && type->is_string() && type->get_ref<const std::string&>() == "fakeip") continue;
    // A detour would send the queries through another outbound, making the result depend on more
    // than the one being probed.
    if (server.contains("detour")) continue;
    auto address = server.find("server");
    // A server given by host name would itself have to be resolved first. With a fakeip server,
    // one with a detour and one at a plain IP tagged "local", "final" becomes "local".
    if (address == server.end() || !is_ip_address(*address)) continue;
    // The first suitable server ends the search even when it has no tag; "final" then keeps its
    // value.
    if (auto tag = server.find("tag"); tag != server.end() && tag->is_string()) dns["final"] = *tag;
    return;
  }
}

Result<std::string> probe_configuration(std::string_view candidate, std::string_view managed_outbound_tag,
                                        std::uint16_t port) {
  auto parsed = kv::json::parse(candidate);
  if (!parsed) return std::unexpected(parsed.error());
  Json document = std::move(*parsed);
  if (!document.is_object()) return fail("candidate configuration is not a JSON object");
  // Replaces all of the candidate's inbounds, so the probe core opens just this loopback port. A
  // mixed inbound speaks both HTTP and SOCKS; curl uses SOCKS here.
  document["inbounds"] = Json::array({Json{
      {"listen", "127.0.0.1"}, {"listen_port", port}, {"tag", std::string(probe_inbound_tag)}, {"type", "mixed"}}});
  // Indexing adds a null "route" when there is none, which the next line turns into an object
  // along with any other wrong type.
  Json& route = document["route"];
  if (!route.is_object()) route = Json::object();
  route["rules"] = Json::array();
  // With the rules gone, traffic falls through to the managed outbound, so a successful fetch says
  // something about that outbound and not about a direct route.
  route["final"] = std::string(managed_outbound_tag);
  // No route or DNS rule refers to the rule sets any more, and keeping them could make the core
  // load them at start.
  route.erase("rule_set");
  if (auto dns = document.find("dns"); dns != document.end() && dns->is_object()) redirect_dns(*dns);
  if (auto experimental = document.find("experimental"); experimental != document.end() && experimental->is_object()) {
    // The probe core then neither opens the cache file nor listens on the controller address.
    experimental->erase("cache_file");
    experimental->erase("clash_api");
  }
  return kv::json::dump_compact(document);
}

// Waits until the probe core accepts connections on its inbound. `collected` is set when the core
// was found ended (and so already waited for).
Result<void> await_readiness(kv::process::Child& core, std::uint16_t port, std::chrono::milliseconds limit,
                             bool& collected) {
  SocketAddress inbound;
  inbound.ip = {127, 0, 0, 1};
  inbound.port = port;
  // The steady clock is immune to changes of the system time. The deadline is tested only between
  // rounds, so a round begun just before it can run over by about 150 ms: 100 for the connection
  // and 50 for the pause.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked before each connection attempt, so a core that rejects its configuration and exits is
    // reported at once instead of after the full limit.
    auto ended = core.try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      collected = true;
      return fail("candidate probe core exited");
    }
    // Only the fact of the connection matters; it closes again when this statement ends.
    if (auto connection = connect_with_timeout(inbound, readiness_connect_timeout_ms)) return {};
    std::this_thread::sleep_for(readiness_pause);
  }
  return fail("candidate probe core readiness timed out");
}

Result<void> fetch_through(std::uint16_t port, std::string_view probe_url, const ProbeSettings& settings) {
  kv::process::Spec spec = runtime_update::curl();
  // curl honours `--disable` only as its first argument; it then ignores the user's curl
  // configuration file. `socks5h` passes the host name to the core instead of resolving it here.
  // The body goes to /dev/null, so standard output holds just the status code.
  spec.args = {"--disable",
               "--silent",
               "--show-error",
               "--head",
               "--noproxy",
               "",
               "--proxy",
               "socks5h://127.0.0.1:" + std::to_string(port),
               "--connect-timeout",
               std::to_string(settings.curl_connect_timeout.count()),
               "--max-time",
               std::to_string(settings.curl_max_time.count()),
               "--max-filesize",
               "65536",
               "--output",
               "/dev/null",
               "--write-out",
               "%{http_code}",
               std::string(probe_url)};
  spec.in = kv::process::Stream::Null;
  auto outcome = kv::process::run(spec);
  if (!outcome) return std::unexpected(outcome.error());
  // curl exits with success for an HTTP error too, as `--fail` is not given, so the first digit
  // decides: "204" and "301" pass, "404" fails, and so does "000", which curl prints when no
  // response came.
  const bool answered =
      outcome->success() && !outcome->out.empty() && (outcome->out.front() == '2' || outcome->out.front() == '3');
  if (answered) return {};
  const std::string error_text = kv::utf8::decode_lossy(outcome->err);
  return fail("candidate managed-node handshake or HTTPS probe failed: " + kv::process::exit_text(*outcome) + "; " +
              std::string(kv::utf8::trim(kv::utf8::cut(error_text, curl_error_characters))));
}

Result<Json> read_envelope_file(const fs::path& path) {
  auto envelope = read_envelope(path);
  if (!envelope) return std::unexpected(envelope.error());
  // `read_envelope` can succeed without an envelope; a preflight has nothing to check then, so
  // that becomes an error here.
  if (!*envelope) return fail("deployment envelope is not a regular file");
  return std::move(**envelope);
}

}  // namespace

Result<ConfigForVerification> ConfigForVerification::create(const fs::path& public_key, const fs::path& sing_box,
                                                            const std::optional<fs::path>& temporary_directory) {
  // Verification takes a whole Config, so one is made up with its runtime, state, socket and log
  // paths inside a fresh scratch directory.
  auto scratch = runtime_update::scratch_directory(scratch_prefix, temporary_directory);
  if (!scratch) return std::unexpected(scratch.error());
  Config config;
  config.socketPath = (*scratch / "helper.sock").string();
  config.allowedUid = 501;
  config.singBoxPath = sing_box.string();
  config.signingPublicKeyFile = public_key.string();
  config.runtimeDirectory = scratch->string();
  config.stateDirectory = scratch->string();
  config.metricsListenAddress = std::string(candidate_controller);
  config.logFile = (*scratch / "checker.log").string();
  config.maxLogBytes = 10'485'760;
  config.maxLogFiles = 3;
  config.blockOtherVpns = false;
  // The paths above are built first, because this move hands the directory's path, and with it the
  // duty to delete it, to the new object.
  return ConfigForVerification(std::move(config), std::move(*scratch));
}

// The source's scratch path is emptied so that only one of the two objects deletes the directory.
ConfigForVerification::ConfigForVerification(ConfigForVerification&& other) noexcept
    : config_(std::move(other.config_)), scratch_(std::exchange(other.scratch_, fs::path())) {}

ConfigForVerification::~ConfigForVerification() {
  if (scratch_.empty()) return;
  // A destructor cannot report a failure, so a directory that cannot be removed is left behind
  // silently.
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

Result<void> probe_candidate(const fs::path& sing_box, std::string_view candidate,
                             std::string_view managed_outbound_tag, std::string_view probe_url, const fs::path& scratch,
                             const ProbeSettings& settings) {
  // Chosen first because the configuration, the readiness check and curl must all use the same
  // port.
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  auto configuration = probe_configuration(candidate, managed_outbound_tag, *port);
  if (!configuration) return std::unexpected(configuration.error());
  const fs::path probe_file = scratch / "probe.json";
  if (auto written = kv::files::create_private_file(probe_file.string(), *configuration); !written) return written;

  kv::process::Spec spec;
  spec.program = sing_box.string();
  spec.args = {"run", "-c", probe_file.string()};
  spec.in = kv::process::Stream::Null;
  spec.out = kv::process::Stream::Null;
  // The core's output is discarded, so a failed start shows only as an early exit or a timeout.
  spec.err = kv::process::Stream::Null;
  auto core = kv::process::spawn(spec);
  if (!core) return std::unexpected(core.error());

  bool collected = false;
  // From here on results are kept in `probed` rather than returned, so that a running core is
  // stopped on success and failure alike.
  Result<void> probed = await_readiness(*core, *port, settings.readiness_timeout, collected);
  if (probed) probed = fetch_through(*port, probe_url, settings);
  // A core found ended has already been waited for, so its process id may belong to another
  // process by now and must not be signalled. If asking for its state failed, `collected` is still
  // false and the core is stopped.
  if (!collected) runtime_update::stop(*core);
  return probed;
}

Result<void> preflight(const fs::path& public_key, const fs::path& sing_box, const fs::path& envelope,
                       const std::optional<fs::path>& state_directory, bool probe, const ProbeSettings& settings) {
  // Comes before anything is created, so an unsuitable core costs no scratch directory.
  if (auto version = verify_core_version(sing_box.string()); !version) return version;
  auto verification = ConfigForVerification::create(public_key, sing_box, settings.temporary_directory);
  if (!verification) return std::unexpected(verification.error());
  // A reference into `verification`, whose destructor deletes the directory when this function
  // returns.
  const fs::path& scratch = verification->scratch();

  auto value = read_envelope_file(envelope);
  if (!value) return std::unexpected(value.error());
  auto release_key = runtime_update::public_key();
  if (!release_key) return std::unexpected(release_key.error());
  auto deployment = verify_with_release_key(verification->config(), *value, *release_key);
  if (!deployment) return std::unexpected(deployment.error());
  // Equal versions pass; only a seed runtime older than the deployment requires is refused.
  if (runtime_update::seed_version() < deployment->runtimeVersion)
    return fail("candidate runtime below required floor");

  if (!deployment->bootstrap) {
    // Without a bootstrap there is no policy to render or probe, so `probe` has no effect here. A
    // verified envelope is enough unless a state directory is given; then the upgrade check
    // decides, and what it prints is dropped.
    if (!state_directory) return {};
    std::ostringstream ignored;
    return check_upgrade(public_key, sing_box, *state_directory, ignored, settings.temporary_directory);
  }

  auto verifier = EnvelopeVerifier::from_pem(public_key.string());
  if (!verifier) return std::unexpected(verifier.error());
  // The bootstrap is an envelope of its own inside the deployment and is verified separately, with
  // an expired grant refused.
  auto bootstrap = verifier->verify_with_expiry(*deployment->bootstrap, GrantExpiry::enforce);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  auto rendered = render_sing_box(*bootstrap, (scratch / "cache.db").string(), candidate_controller, candidate_secret);
  if (!rendered) return std::unexpected(rendered.error());
  const fs::path candidate = scratch / "candidate.json";
  if (auto written = kv::files::create_private_file(candidate.string(), *rendered); !written) return written;
  // The core checks the full configuration here, whereas the probe runs a reduced one, so a
  // passing probe could not stand in for this step.
  if (auto checked = check_configuration(sing_box.string(), candidate.string(), settings.core_check_timeout); !checked)
    return checked;
  if (!probe) return {};
  return probe_candidate(sing_box, *rendered, bootstrap->managedOutboundTag, deployment->probeUrl, scratch, settings);
}

}  // namespace kv::helper::deployments
