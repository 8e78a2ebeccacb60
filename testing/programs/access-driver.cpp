// Test driver over the desktop application's library: runs one enrolment or device-API operation
// whole, in the HOME it was started with, and prints its result. Never installed.
//
//   access-driver [options] begin | status | complete | cancel | enrolled
//   access-driver [options] request METHOD PATH [BODY] | proxy-session [RUNTIME-UPDATE-JSON]
//                           | activate | deactivate
// Options: --public-base URL, --mtls-base URL, --curl PROGRAM, --registry-file FILE (platform
// registry text instead of the machine's), --http-timeout-ms N, --ca-file FILE (test builds only:
// the CA the public calls trust).
// Success: the result on standard output, status 0. Failure: the error's display text on standard
// output, status 1. Usage errors: status 2.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_paths.hpp"
#include "base/runtime.hpp"
#include "kv/files.hpp"
#include "kv/json.hpp"
#include "platform/fake_platform_identity.hpp"
#include "service/device_api.hpp"
#include "service/enrollment.hpp"

namespace {

using namespace kv::client;

// One parsed command line. A repeated option keeps its last value; words keeps the remaining
// arguments in order, with the operation first.
struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> words;
};

// Options and words may be mixed in any order, and each option takes the next argument as its
// value, whatever that looks like. For example, "--curl X request GET /a" gives values {"--curl":
// "X"} and words {"request", "GET", "/a"}.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    if (a.starts_with("--")) {
      if (k + 1 >= argc) return std::nullopt;
      o.values[a] = argv[++k];
    } else {
      o.words.push_back(a);
    }
  }
  // run reads words[0] unchecked and relies on this test.
  if (o.words.empty()) return std::nullopt;
  return o;
}

int report(const AppResult<std::string>& result) {
  if (result) {
    std::cout << *result << std::flush;
    return 0;
  }
  std::cout << result.error().display() << std::flush;
  return 1;
}

// Drops the value of a successful call and keeps only the fact of success; an error passes through
// unchanged.
template <class T>
AppResult<std::string> as_text(AppResult<T> r, std::string success) {
  if (!r) return std::unexpected(std::move(r.error()));
  return success;
}

// The options, paths and service are held by reference across suspensions, so the caller must keep
// them alive until the task ends; main does so by blocking on it. The transport is copied into the
// coroutine.
runtime::Task<AppResult<std::string>> run(const Options& o, const app_paths::AppPaths& paths,
                                          enrollment::Service& service, device_api::Transport transport) {
  const std::string& op = o.words[0];
  if (op == "begin") {
    auto r = co_await enrollment::begin(paths, service);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Success without a value means there was nothing to begin.
    co_return r->value_or("already enrolled");
  }
  if (op == "status") {
    auto state = enrollment::load(paths);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Two layers: the outer one failed above if loading went wrong, while an empty inner one means
    // loading worked but no request is stored.
    if (!*state) co_return error::fail("no pending join request");
    auto status = co_await enrollment::remote_status(**state, service);
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The parentheses matter, since + binds tighter than ?:. A cancellable status "x" prints as "x
    // cancellable".
    co_return status->status + (status->cancellable ? " cancellable" : "");
  }
  if (op == "complete") co_return co_await enrollment::complete(paths, service);
  if (op == "cancel") co_return co_await enrollment::cancel(paths, service);
  if (op == "enrolled") co_return std::string(paths.is_enrolled() ? "true" : "false");
  if (op == "request" && (o.words.size() == 3 || o.words.size() == 4)) {
    std::optional<std::string> body;
    // An empty fourth word still counts as a body, distinct from giving none.
    if (o.words.size() == 4) body = o.words[3];
    auto r = co_await device_api::request<kv::json::Json>(paths, o.words[1], o.words[2], body, transport);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return kv::json::dump_compact(*r);
  }
  if (op == "proxy-session") {
    std::optional<kv::json::Json> update;
    if (o.words.size() > 1) {
      auto parsed = kv::json::parse(o.words[1]);
      // Text that does not parse leaves the update empty, just as when no argument is given.
      if (parsed) update = *parsed;
    }
    // The captured update lives in the closure, not in the coroutine it starts, so the closure
    // must outlive that task. Being a local of run, query lasts past the co_await below.
    device_api::RuntimeUpdateQuery query = [update]() -> runtime::Task<std::optional<kv::json::Json>> {
      co_return update;
    };
    auto r = co_await device_api::proxy_session(paths, query, transport);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return kv::json::dump_compact(r->bootstrap);
  }
  if (op == "activate") co_return as_text(co_await device_api::activate_gitlab_access(paths, transport), "ok");
  if (op == "deactivate") co_return as_text(co_await device_api::deactivate_gitlab_access(paths, transport), "ok");
  co_return error::fail("unknown operation " + op);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: access-driver [options] OPERATION [ARGS]\n";
    return 2;
  }
  auto paths = app_paths::AppPaths::discover();
  if (!paths) return report(std::unexpected(paths.error()));

  // Declared before service, which keeps a pointer to this runtime's blocking pool, so the pool is
  // destroyed last.
  runtime::Runtime rt;
  enrollment::Service service;
  device_api::Transport transport;
  service.blocking = &rt.blocking_pool();
  auto& v = options->values;
  // Enrolment and device calls get the same base; without the option both keep their defaults.
  if (v.contains("--public-base")) transport.public_base = service.public_base = v["--public-base"];
  if (v.contains("--mtls-base")) transport.mtls_base = service.mtls_base = v["--mtls-base"];
  if (v.contains("--curl")) transport.curl = v["--curl"];
  if (v.contains("--http-timeout-ms"))
    service.http.total_timeout = std::chrono::milliseconds(std::atol(v["--http-timeout-ms"].c_str()));
  if (v.contains("--ca-file")) {
#if KV_TEST_SEAMS
    service.http.test_ca_file = v["--ca-file"];
#else
    // Refuses the option instead of running on without the requested CA.
    std::cerr << "--ca-file needs a build with the test seams\n";
    return 2;
#endif
  }
  // Declared outside the if because service keeps only a raw pointer, which must stay valid while
  // block_on runs.
  std::unique_ptr<platform::PlatformIdentity> identity;
  if (v.contains("--registry-file")) {
    auto text = kv::files::read_file(v["--registry-file"]);
    if (!text) {
      std::cerr << text.error().message << "\n";
      return 2;
    }
    identity = std::make_unique<platform::FakePlatformIdentity>(*text);
    service.identity = identity.get();
  }
  // The outer layer tells whether the task produced anything at all, the inner one whether the
  // operation succeeded; report handles only the inner one.
  auto result = rt.block_on(run(*options, *paths, service, transport));
  if (!result) {
    std::cout << "operation ended without a result" << std::flush;
    return 1;
  }
  return report(*result);
}
