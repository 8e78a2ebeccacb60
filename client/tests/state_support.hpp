// A real AppState for the tests: a temporary HOME with the real git (GitHome), the stand-in access
// service (public and mutual-TLS endpoints, trusted through its test CA), an office probe that
// finds no office, an injected monotonic clock, a recording status report and, where a test asks,
// the real helper worker or a scripted helper socket. Enrolment runs through the state's own
// commands against the stand-in service. Test builds only (the public calls trust the stand-in's
// CA through the test seam).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access_service.hpp"
#include "base/runtime.hpp"
#include "context_support.hpp"
#include "git_service.hpp"
#include "git_support.hpp"
#include "helper_worker.hpp"
#include "kv/json.hpp"
#include "kv/settings.hpp"
#include "kv/time.hpp"
#include "platform/fake_platform_identity.hpp"
#include "platform/platform_identity.hpp"
#include "scoped_log.hpp"
#include "signer.hpp"
#include "socket_stand_in.hpp"
#include "state/access_status.hpp"
#include "state/state.hpp"
#include "updates/update_policy.hpp"

namespace kv::testing {

using namespace kv::client;  // the client's test support is written in the client's names

// A monotonic clock that moves only when the test moves it.
class TestClock {
 public:
  state::Instant now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  state::Instant base_ = state::Clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// A loopback TCP port nobody listens on.
inline std::uint16_t closed_port() {
  auto port = free_loopback_port();
  EXPECT_TRUE(port);
  return static_cast<std::uint16_t>(port.value_or(9));
}

// A helper reply as the helper writes it.
inline const std::string idle_helper_reply =
    R"({"runtimeUpdate":null,"ok":true,"active":false,"recovering":false,"uploadBytesPerSecond":0,"downloadBytesPerSecond":0})";

class StateHarness : public GitHome {
 protected:
  void SetUp() override {
#if !KV_TEST_SEAMS
    GTEST_SKIP() << "needs a build with the test seams";
#endif
    // Started before GitHome narrows the search path: the stand-in signs with the openssl it finds.
    service_root_ = std::make_unique<TempDir>();
    auto started = service_.start((service_root_->path() / "service").string());
    ASSERT_TRUE(started) << started.error().message;
    GitHome::SetUp();
    log_.emplace(paths_.log_dir);
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE")) saved_bundle_ = bundle;
    ::setenv("CURL_CA_BUNDLE", service_.root_ca().c_str(), 1);
    // The runtime's threads start only after the environment is settled.
    rt_ = std::make_unique<runtime::Runtime>();
  }

  void TearDown() override {
    state_.reset();
    rt_.reset();
    log_.reset();
    if (saved_bundle_)
      ::setenv("CURL_CA_BUNDLE", saved_bundle_->c_str(), 1);
    else
      ::unsetenv("CURL_CA_BUNDLE");
    GitHome::TearDown();
  }

  // The environment of a state under test; tests change it before make().
  Environment environment() {
    Environment env;
    env.helper.socket = dir_ / "helper-missing.sock";
    env.device_api.public_base = service_.public_base();
    env.device_api.mtls_base = service_.mtls_base();
    env.enrollment.public_base = service_.public_base();
    env.enrollment.mtls_base = service_.mtls_base();
#if KV_TEST_SEAMS
    env.enrollment.http.test_ca_file = service_.root_ca();
#endif
    env.enrollment.identity = &identity_;
    env.office_probe.address = "127.0.0.1";
    env.office_probe.port = closed_port();
    env.monotonic = [this] { return clock_.now(); };
    env.steps.report_status = [this](AppState&, const AccessStatus& status) -> runtime::Task<void> {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(status.to_json());
      co_return;
    };
    return env;
  }

  AppResult<std::shared_ptr<AppState>> create(Environment env) {
    return AppState::create(rt_->blocking_pool(), std::move(env));
  }
  AppState& make(Environment env) {
    auto created = create(std::move(env));
    if (!created) throw std::runtime_error(created.error().display());
    state_ = std::move(*created);
    return *state_;
  }
  AppState& make() { return make(environment()); }

  // The helper of the state: the real worker (callers skip unless root, KV_SKIP_UNLESS_ROOT) or a
  // scripted socket.
  void use_real_worker(Environment& env) {
    ASSERT_EQ(::geteuid(), 0u) << "the worker secures root-owned directories";
    auto started = worker_.start(dir_ / "worker", signer_);
    ASSERT_TRUE(started) << started.error().message;
    env.helper = worker_.endpoint();
  }
  SocketStandIn& use_helper_stand_in(Environment& env, std::vector<SocketStandIn::Answer> script) {
    env.helper.socket = dir_ / "helper-stand-in.sock";
    helper_stand_in_ = std::make_unique<SocketStandIn>(env.helper.socket, std::move(script));
    EXPECT_TRUE(helper_stand_in_->listening());
    return *helper_stand_in_;
  }

  template <class T>
  T run(runtime::Task<T> task) {
    auto r = rt_->block_on(std::move(task));
    if (!r) throw std::runtime_error("the task ended without a result");
    return std::move(*r);
  }

  // Enrols through the state's commands: begin, the administrator's approval, complete.
  void enrol(AppState& state) {
    auto begun = run(state.identity.begin_enrollment());
    ASSERT_TRUE(begun) << begun.error().display();
    auto pending = enrollment::load(state.paths);
    ASSERT_TRUE(pending && *pending);
    ASSERT_TRUE(service_.decide((*pending)->request_id, "approve"));
    auto completed = run(state.identity.complete_enrollment());
    ASSERT_TRUE(completed) << completed.error().display();
    ASSERT_TRUE(state.paths.is_enrolled());
  }

  // The access service's log entries for one method and path.
  std::size_t requests_to(const std::string& method, const std::string& path) {
    auto all = service_.log();
    std::size_t n = 0;
    if (all)
      for (const auto& e : *all)
        if (e["method"] == method && e["path"] == path) ++n;
    return n;
  }
  // Every answer of GET "/api/v1/me" from now on.
  void script_permissions(const kv::json::Json& reply, int status = 200, int delay_ms = 0) {
    kv::json::Json script = {{"endpoint", "mtls"},
                             {"method", "GET"},
                             {"path", "/api/v1/me"},
                             {"status", status},
                             {"body", kv::json::dump_compact(reply)},
                             {"headers", {{"Content-Type", "application/json"}}}};
    if (delay_ms > 0) script["delayMs"] = delay_ms;
    ASSERT_TRUE(service_.script(script));
  }

  // A saved application-update policy whose minimum version is above this build's, with no grace
  // period: a state made after this has a mandatory update pending from its start.
  void save_mandatory_update_policy() {
    update_policy::Policy policy;
    policy.schema_version = 1;
    policy.platform = std::string(kv::settings::os_name);
    policy.revision = std::string(64, 'a');
    policy.latest_version = KV_NEXT_VERSION "-build0001";
    policy.minimum_version = KV_NEXT_VERSION "-build0001";
    policy.server_time = 1'700'000'000;
    policy.update_url = std::string(kv::settings::download_base) + "/access";
    write_all(paths_.app_dir / "app-update-policy.json", update_policy::SavedPolicy{policy, kv::unix_time()}.encode());
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(reports_mutex_);
    return reports_;
  }
  std::string log_text() const { return read_all(paths_.log_dir / "access.log"); }

  // The host name as the record writes it.
  static std::string quoted_device_name() { return kv::json::dump_compact(kv::json::Json(enrollment::display_name())); }

  // The state's log, for this test alone; it ends after everything that may write to it.
  std::optional<ScopedLog> log_;
  std::unique_ptr<TempDir> service_root_;
  AccessService service_;
  std::optional<std::string> saved_bundle_;
  TestClock clock_;
  platform::FakePlatformIdentity identity_{platform::registry_text("6F2B7A10-3C44-4D55-8E66-97A8B9C0D1E2")};
  Signer signer_ = Signer::generate();
  HelperWorker worker_;
  std::unique_ptr<SocketStandIn> helper_stand_in_;
  std::mutex reports_mutex_;
  std::vector<std::string> reports_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<AppState> state_;
};

}  // namespace kv::testing
