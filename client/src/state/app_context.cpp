/*
 * Implements the context shared by the owners of the state, along with the small text, preference
 * and logging helpers they use. Time comes from the injected clock and pauses go through the
 * injected sleeper when one is set, so elapsed seconds and waits can both be controlled from
 * outside; the progress log lines read the steady clock directly instead.
 */
#include "state/app_context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/diagnostics.hpp"
#include "kv/files.hpp"
#include "kv/utf8.hpp"

namespace kv::client {
namespace state {

std::optional<std::string> join_messages(std::optional<std::string> first, const std::vector<std::string>& rest) {
  std::vector<std::string> parts;
  if (first) parts.push_back(std::move(*first));
  parts.insert(parts.end(), rest.begin(), rest.end());
  if (parts.empty()) return std::nullopt;
  std::string joined = parts.front();
  for (std::size_t k = 1; k < parts.size(); ++k) joined += " " + parts[k];
  return joined;
}

std::string proxy_action_text(std::string_view action, std::uint64_t generation, std::string_view phase,
                              std::chrono::nanoseconds elapsed) {
  // The cast truncates, so 1999 microseconds are logged as 1; a negative span is logged as 0.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return "action=" + std::string(action) + " generation=" + std::to_string(generation) +
         " phase=" + std::string(phase) + " elapsed_ms=" + std::to_string(millis < 0 ? 0 : millis);
}

void log_proxy_action(std::string_view action, std::uint64_t generation, std::string_view phase, Instant started) {
  diagnostics::event("proxy-action", proxy_action_text(action, generation, phase, Clock::now() - started));
}

bool stored_preference(const std::filesystem::path& path, bool default_value) {
  // This open is a probe: its errno tells a missing file, which takes the default, from one that
  // exists but can't be opened, which counts as off. The content is read separately by path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? default_value : false;
  ::close(fd);
  auto text = kv::files::read_file(path.string());
  if (!text) return false;
  // The comparison is exact after trimming: "enabled" with a trailing newline is true, "Enabled"
  // is false.
  return kv::utf8::trim(*text) == "enabled";
}

std::string maintenance_warning(std::string_view label, std::string_view error_text) {
  // Both label and error must match; the same error under another label keeps its raw text.
  if (label == "流量代理" && error_text.find("no healthy traffic proxy node is available") != std::string_view::npos)
    return "流量代理暂不可用：当前没有健康的流量节点，请联系管理员检查节点状态。";
  return std::string(label) + "暂不可用：" + std::string(error_text);
}

bool is_transient_startup_error(std::string_view text) {
  // Matching is by case-sensitive substring, so an error that wraps one of these texts in more
  // detail still counts.
  static constexpr std::array<std::string_view, 10> patterns = {
      "Could not resolve host",    "Temporary failure in name resolution",
      "Name or service not known", "Network is unreachable",
      "Could not connect",         "Failed to connect",
      "connection refused",        "连接 TLS 服务超时",
      "权威鉴权服务响应超时",      "系统流量代理组件尚未安装或未运行"};
  for (std::string_view pattern : patterns)
    if (text.find(pattern) != std::string_view::npos) return true;
  return false;
}

}  // namespace state

// Members initialise in declaration order, so `environment` is filled before `helper` reads its
// endpoint from it; `env` has been moved from by then. The pool is held by reference and must
// outlive this object.
AppContext::AppContext(app_paths::AppPaths discovered, bool git_restored, asio::thread_pool& pool, Environment env)
    : paths(std::move(discovered)),
      environment(std::move(env)),
      blocking(pool),
      helper{&pool, environment.helper},
      git_restored_at_startup(git_restored) {}

std::int64_t AppContext::seconds_since_start() const {
  // Truncation keeps the start-up window open at 119.9 s, which counts as 119, and closes it at
  // 120 s.
  return std::chrono::duration_cast<std::chrono::seconds>(now() - started_at_).count();
}

runtime::Task<void> AppContext::sleep(runtime::Duration duration) const {
  if (environment.sleep) {
    auto pause = environment.sleep(duration);
    co_await std::move(pause);
  } else {
    co_await runtime::sleep_for(duration);
  }
}

}  // namespace kv::client
