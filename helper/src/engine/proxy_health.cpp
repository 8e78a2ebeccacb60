/*
 * Checks whether the core carries traffic by asking its controller for a DNS lookup and for an
 * HTTPS delay through the managed outbound. A probe is created from validated parameters, then
 * walks a short list of targets, sending each request on a new connection. Small check functions
 * turn each JSON reply into an error or nothing. A test that has passed is not repeated, so DNS
 * and HTTPS may succeed on different targets, and every attempt adds an entry to the detail text.
 */
#include "engine/proxy_health.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "engine/metrics.hpp"
#include "kv/files.hpp"
#include "kv/settings.hpp"
#include "kv/stream_socket.hpp"
#include "kv/utf8.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view invalid_probe = "invalid local health controller or managed outbound";
constexpr ReplyFaults health_faults{"invalid local health HTTP response",
                                    "local health controller rejected or failed the probe"};

// The unsigned case comes first so that a very large value is not read as a negative signed one.
// Zero, fractions and non-numbers are refused.
bool positive_integer(const kv::json::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

// Needs an integer Status of 0 and at least one answer of type 1, an A record. All records are
// scanned, so a CNAME ahead of the address does no harm.
std::optional<kv::Error> check_dns(const kv::json::Json& reply) {
  // Falling back to end() for a reply that is not an object lets the tests below treat it like a
  // missing member.
  const auto status = reply.is_object() ? reply.find("Status") : reply.end();
  const bool status_ok = status != reply.end() && status->is_number_integer() && status->get<std::int64_t>() == 0;
  bool ipv4 = false;
  if (status_ok) {
    auto answer = reply.find("Answer");
    if (answer != reply.end() && answer->is_array()) {
      for (const auto& record : *answer) {
        auto type = record.is_object() ? record.find("type") : record.end();
        if (type != record.end() && type->is_number_integer() && type->get<std::int64_t>() == 1) ipv4 = true;
      }
    }
  }
  if (!ipv4) return kv::Error("DNS response has no successful IPv4 answer");
  return std::nullopt;
}

std::optional<kv::Error> check_delay(const kv::json::Json& reply) {
  const auto delay = reply.is_object() ? reply.find("delay") : reply.end();
  if (delay == reply.end() || !positive_integer(*delay)) return kv::Error("HTTPS probe did not return a valid delay");
  return std::nullopt;
}

}  // namespace

namespace proxy_health {

// Encodes byte by byte, so a slash in a tag stays within its path segment: "a/b" becomes "a%2Fb".
std::string encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
    // into hex instead of 'C' and '3'.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string result_text(const std::optional<kv::Error>& error) { return error ? error->message : "ok"; }

}  // namespace proxy_health

Result<Probe> Probe::create(std::uint64_t instance, const SocketAddress& controller, std::string secret,
                            std::string managed_tag) {
  // The secret goes into a header line and the tag into the request path, so both must be
  // non-empty and free of control characters. The loopback test keeps the bearer secret on this
  // machine. The limit of 128 counts bytes, not characters.
  if (!controller.is_loopback() || controller.port == 0 || secret.empty() || kv::utf8::has_control_character(secret) ||
      managed_tag.empty() || managed_tag.size() > 128 || kv::utf8::has_control_character(managed_tag))
    return kv::fail(std::string(invalid_probe));
  return Probe(std::move(secret), std::move(managed_tag), controller, instance);
}

Result<kv::json::Json> Probe::request(std::string_view path) const {
  // Taken before connecting, so time spent on the connection and the send reduces what is left for
  // reading.
  const auto deadline = Clock::now() + 5s;
  auto fd = connect_controller(controller_, 500ms, 500ms);
  if (!fd) return std::unexpected(fd.error());
  if (auto sent =
          kv::stream_socket::send_all(fd->get(), controller_request("GET", path, controller_, controller_secret_));
      !sent)
    return kv::files::os_failure(sent.error());
  std::string reply;
  char buffer[4096];
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return kv::fail("local health request timed out");
    // The read time-out shrinks with each pass, so a reply that trickles in cannot stretch the
    // total. Rounding up keeps a remainder below 1 ms from becoming 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (auto r = set_read_timeout(fd->get(), left); !r) return std::unexpected(r.error());
    ssize_t n = ::recv(fd->get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      // Goes back to the top of the loop, so the deadline is tested again after an interrupted
      // call.
      if (errno == EINTR) continue;
      return kv::files::os_failure(errno);
    }
    if (n == 0) break;
    // Tested before appending, so the collected reply, head included, stays within the limit.
    if (reply.size() + static_cast<std::size_t>(n) > proxy_health::reply_limit)
      return kv::fail("local health response is too large");
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return controller_reply_json(reply, health_faults);
}

std::vector<ProbeTarget> probe_targets() {
  std::vector<ProbeTarget> targets;
  std::string_view hosts = kv::settings::probe_hosts;
  // Empty entries take no slot: "a, ,b" yields the two hosts a and b.
  while (!hosts.empty() && targets.size() < 2) {
    auto comma = hosts.find(',');
    std::string host(kv::utf8::trim_ascii(hosts.substr(0, comma)));
    if (!host.empty()) targets.push_back({host, "https://" + host + "/generate_204"});
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return targets;
}

ProbeResult Probe::check() const { return check(probe_targets()); }

ProbeResult Probe::check(const std::vector<ProbeTarget>& targets) const {
  const auto started = Clock::now();
  ProbeResult result;
  std::vector<std::string> entries;
  // If target 0 answers DNS but fails HTTPS, target 1 is asked for HTTPS only, and the detail
  // reads "dns[0]=ok https[0]=... https[1]=ok". An empty list leaves both flags false.
  for (std::size_t index = 0; index < targets.size() && !(result.dns && result.https); ++index) {
    const ProbeTarget& target = targets[index];
    if (!result.dns) {
      auto reply = request("/dns/query?name=" + target.host + "&type=A");
      std::optional<kv::Error> error = reply ? check_dns(*reply) : std::optional(reply.error());
      entries.push_back("dns[" + std::to_string(index) + "]=" + proxy_health::result_text(error));
      result.dns = !error;
    }
    if (!result.https) {
      // The controller's own limit of 4000 ms is shorter than the 5 s of request, which leaves it
      // time to report a failed test itself.
      auto reply = request("/proxies/" + proxy_health::encode(managed_tag_) +
                           "/delay?url=" + proxy_health::encode(target.url) + "&timeout=4000");
      std::optional<kv::Error> error = reply ? check_delay(*reply) : std::optional(reply.error());
      entries.push_back("https[" + std::to_string(index) + "]=" + proxy_health::result_text(error));
      result.https = !error;
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) result.detail += ' ';
    result.detail += entries[i];
  }
  result.elapsed = Clock::now() - started;
  return result;
}

}  // namespace kv::helper
