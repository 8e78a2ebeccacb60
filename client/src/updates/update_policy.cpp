/*
 * Fetches the published update policy, checks it, keeps the accepted copy in memory and on disk,
 * and works out from it whether an update is available, advised or mandatory. The Monitor starts
 * from the saved copy, so a policy accepted in an earlier run applies before the first request. A
 * refresh passes the try-only flag and the once-a-minute limit, then fetch() parses and validates
 * the body, replaces the held policy and writes the file. status() computes its answer afresh from
 * the held policy and the clock, so a deadline can take effect between fetches.
 */
#include "updates/update_policy.hpp"

#include <sys/stat.h>

#include <charconv>
#include <limits>

#include "base/diagnostics.hpp"
#include "kv/files.hpp"
#include "kv/process.hpp"
#include "kv/saturating.hpp"
#include "kv/utf8.hpp"
#include "service/enrollment.hpp"

namespace kv::client::update_policy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// At most six digits, so the value stays within 999999 and from_chars cannot overflow. A leading
// zero is refused, so "0" is accepted but "07" is not.
std::optional<std::uint32_t> number_part(std::string_view text) {
  if (text.empty() || text.size() > 6 || !all_digits(text)) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Where the build marker starts and how long it is: the published "-build", or "-dudiz" of this
// build's own version text; the first marker in the text counts.
std::optional<std::pair<std::size_t, std::size_t>> find_marker(std::string_view text) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (std::string_view marker : {std::string_view("-build"), std::string_view("-dudiz")}) {
    std::size_t at = text.find(marker);
    // The earlier position wins: in "1.2.3-dudiz-build0001" the marker is "-dudiz" at 5, and the
    // text is later refused because "-build0001" is not four digits.
    if (at != std::string_view::npos && (!found || at < found->first)) found = std::pair(at, marker.size());
  }
  return found;
}

using kv::saturating_add;

std::uint64_t whole_seconds(Clock::duration d) {
  // A negative duration must stop here, since the cast to unsigned would turn it into a huge
  // number of seconds.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string update_url_of(std::string_view base) { return std::string(base) + "/access"; }

// Releases the try-only fetch lock when the refresh ends, however it ends.
struct FetchLockRelease {
  std::atomic<bool>& flag;
  ~FetchLockRelease() { flag.store(false); }
};

}  // namespace

// For "1.4.12-build0035" the marker starts at 6, the build text is "0035" and the head is
// "1.4.12", which gives 1, 4, 12 and 35. Unlike the other parts, the build must have exactly four
// digits and may start with zeros.
std::optional<VersionParts> version_parts(std::string_view text) {
  auto marker = find_marker(text);
  if (!marker) return std::nullopt;
  std::string_view build = text.substr(marker->first + marker->second);
  if (build.size() != 4 || !all_digits(build)) return std::nullopt;
  std::string_view head = text.substr(0, marker->first);
  std::uint32_t numbers[3] = {};
  for (int k = 0; k < 3; ++k) {
    std::size_t dot = head.find('.');
    if ((k < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto part = number_part(head.substr(0, dot));
    if (!part) return std::nullopt;
    numbers[k] = *part;
    head = k < 2 ? head.substr(dot + 1) : std::string_view();
  }
  std::uint32_t build_number = 0;
  std::from_chars(build.data(), build.data() + build.size(), build_number);
  return VersionParts{numbers[0], numbers[1], numbers[2], build_number};
}

bool version_below(std::string_view a, std::string_view b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  return pa && pb && *pa < *pb;
}

AppResult<void> Policy::validate(std::string_view platform_name, std::string_view download_base) const {
  auto refuse = [] { return error::fail(invalid_policy_text); };
  if (schema_version != 1) return refuse();
  if (platform != platform_name) return refuse();
  if (revision.size() != 64) return refuse();
  for (char c : revision)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return refuse();
  if (!version_parts(latest_version)) return refuse();
  if (!kv::utf8::is_valid(message) || kv::utf8::length(message) > 1000) return refuse();
  if (update_url != update_url_of(download_base)) return refuse();
  if (server_time == 0) return refuse();
  // A deadline has meaning only together with a minimum version, because status() applies it only
  // to a build below that minimum.
  if (required_after && (*required_after == 0 || !minimum_version)) return refuse();
  if (minimum_version) {
    auto minimum = version_parts(*minimum_version);
    // The dereference of the latest version relies on the earlier check that it parses. A minimum
    // above the latest is refused, as no published release could satisfy it.
    if (!minimum || *version_parts(latest_version) < *minimum) return refuse();
  }
  return {};
}

public_http::Options Environment::policy_http_options() {
  public_http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(20);
  options.follow_redirects = false;
  options.max_redirects = 0;
  options.body_limit = policy_size_limit;
  return options;
}

Monitor::Monitor(const app_paths::AppPaths& paths, Environment environment)
    : env_(std::move(environment)), app_dir_(paths.app_dir), policy_path_(paths.app_dir / policy_file_name) {
  observed_ = load();
}

std::optional<ObservedPolicy> Monitor::load() const {
  struct stat st {};
  if (::stat(policy_path_.c_str(), &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > policy_size_limit) return std::nullopt;
  auto bytes = kv::files::read_file(policy_path_.string());
  // The size is checked again on the bytes read, because the file may have changed since stat.
  if (!bytes || bytes->size() > policy_size_limit) return std::nullopt;
  auto saved = kv::json::read_text<SavedPolicy>(*bytes);
  if (!saved || !saved->policy.validate(env_.platform, env_.download_base)) return std::nullopt;
  const std::uint64_t now = env_.wall_seconds();
  // Wall time is the only clock that spans restarts: received at 400 and loaded at 1000 gives an
  // age of 600. If the clock was set back, the age is 0 instead of wrapping around.
  const std::uint64_t age = now > saved->received_at ? now - saved->received_at : 0;
  return ObservedPolicy{std::move(*saved), env_.monotonic(), age};
}

AppUpdateStatus Monitor::status() const {
  AppUpdateStatus s;
  {
    kv::MutexLock lock(last_error_lock_);
    s.error = last_error_;
  }
  s.current_version = std::string(current_version);
  s.update_url = update_url_of(env_.download_base);
  kv::MutexLock lock(observed_lock_);
  if (!observed_) return s;
  const Policy& p = observed_->saved.policy;
  // Estimates the server's present time without trusting the local date: server time 1000, age 600
  // and 30 s on the monotonic clock since then give 1630. The sums saturate, so a huge server time
  // cannot wrap to a small one.
  const std::uint64_t estimate = saturating_add(saturating_add(p.server_time, observed_->age),
                                                whole_seconds(env_.monotonic() - observed_->observed_at));
  s.revision = p.revision;
  s.available = version_below(current_version, p.latest_version);
  const bool below_minimum = p.minimum_version && version_below(current_version, *p.minimum_version);
  // Without a deadline, a build below the minimum must update at once; with one, only when the
  // estimate reaches it, so a deadline of 1630 applies at 1630. If the current version does not
  // parse, version_below is false and nothing becomes mandatory.
  s.mandatory = below_minimum && (!p.required_after || estimate >= *p.required_after);
  s.remind = below_minimum || p.remind;
  s.latest_version = p.latest_version;
  s.minimum_version = p.minimum_version;
  s.required_after = p.required_after;
  s.message = p.message;
  return s;
}

std::string Monitor::policy_url() const {
  return env_.download_base + "/public/client-app-update/" + env_.platform + "?version=" + std::string(current_version);
}

AppResult<AppUpdateStatus> Monitor::refresh(bool force) {
  if (fetch_lock_.exchange(true)) return status();
  // Must come after the exchange succeeded: a caller that found the flag set would otherwise clear
  // it for the refresh still running.
  FetchLockRelease release{fetch_lock_};
  const auto now = env_.monotonic();
  {
    kv::MutexLock lock(last_fetch_lock_);
    // Seconds are rounded down, so 59.9 s still counts as 59 and is skipped, while 60 s fetches.
    if (!force && last_fetch_ && whole_seconds(now - *last_fetch_) <= 59) return status();
    // Recorded before the request, so a failed or forced attempt also starts the minute.
    last_fetch_ = now;
  }
  auto fetched = fetch();
  {
    kv::MutexLock lock(last_error_lock_);
    if (fetched)
      last_error_.reset();
    else
      last_error_ = std::string(last_error_text);
  }
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return status();
}

runtime::Task<AppResult<AppUpdateStatus>> Monitor::refresh_async(bool force, asio::thread_pool& pool) {
  // The job holds a plain pointer to this Monitor, which must outlive it.
  auto job = [this, force] { return refresh(force); };
  auto outcome = co_await runtime::spawn_blocking(pool, std::move(job));
  if (!outcome) co_return error::fail("无法初始化 App 升级检查");
  co_return std::move(*outcome);
}

AppResult<void> Monitor::fetch() {
  auto client = public_http::Client::create(env_.http);
  if (!client) return error::fail("无法初始化 App 升级检查");
  public_http::Exchange exchange = client->get(policy_url());
  using Stage = public_http::Exchange::Stage;
  if (exchange.stage == Stage::NotSent) return error::fail("App 升级策略暂不可达");
  const long status = exchange.response.status;
  // Tested before the body stages, so an error status is reported as such even when its body was
  // cut short or too large.
  if (status >= 400 && status <= 599) return error::fail("App 升级策略暂不可用");
  if (exchange.stage == Stage::BodyFailed) return error::fail("读取 App 升级策略失败");
  if (exchange.stage == Stage::BodyTooLarge) return error::fail("App 升级策略过大");

  auto policy = kv::json::read_text<Policy>(exchange.response.body);
  if (!policy) return std::unexpected(error::json(policy.error()));
  if (auto valid = policy->validate(env_.platform, env_.download_base); !valid) return valid;

  SavedPolicy saved{std::move(*policy), env_.wall_seconds()};
  // Encoded before the policy is moved into observed_, which leaves the local copy unusable.
  const std::string encoded = saved.encode();
  {
    kv::MutexLock lock(observed_lock_);
    observed_ = ObservedPolicy{std::move(saved), env_.monotonic(), 0};
  }
  // Written after the lock is released, so status() does not wait for the disk. If writing fails,
  // the new policy stays in force in memory, though the refresh reports an error.
  return enrollment::write_private(policy_path_, app_dir_ / policy_temp_name, encoded);
}

runtime::Task<void> refresh_loop(Monitor& monitor, asio::thread_pool& pool, Sleeper sleep) {
  // Calling an empty std::function would throw, so the default pause is filled in here.
  if (!sleep) sleep = [](runtime::Duration d) { return runtime::sleep_for(d); };
  for (;;) {
    auto outcome = co_await monitor.refresh_async(false, pool);
    if (!outcome) diagnostics::event("app-update", "policy refresh deferred: " + outcome.error().display());
    co_await sleep(std::chrono::seconds(60));
  }
}

// Only a failure to start the opener is reported; its exit status is discarded.
AppResult<void> open_download(std::string_view opener, std::string_view download_base) {
  kv::process::Spec spec;
  spec.program = std::string(opener);
  spec.args = {update_url_of(download_base)};
  spec.in = kv::process::Stream::Inherit;
  spec.out = kv::process::Stream::Inherit;
  spec.err = kv::process::Stream::Inherit;
  auto child = kv::process::spawn(spec);
  if (!child) return error::fail("无法打开官方下载页");
  // Not waited for: reap it in the background so it leaves no zombie.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

}  // namespace kv::client::update_policy
