/*
 * Runs an external program as an awaited child process and turns its end into either its standard
 * output or an error text for the user. The run and its judgement happen in run_checked_output;
 * run_checked drops the output, and openssl and create_csr only build an argument list and go
 * through run_checked. Parameters are taken by value so that each coroutine owns its strings while
 * it is suspended.
 */
#include "service/security_tools.hpp"

#include "kv/utf8.hpp"

namespace kv::client::security_tools {

namespace {

constexpr std::size_t error_text_limit = 600;

// The failure text of a run that ended other than with status 0.
std::string failure_text(const std::string& program, std::string_view standard_error) {
  const std::string decoded = kv::utf8::decode_lossy(standard_error);
  // The cut comes before the trim, so the result can be shorter than the limit, and output that
  // begins with 600 blanks counts as empty.
  const std::string_view detail = kv::utf8::trim(kv::utf8::cut(decoded, error_text_limit));
  if (detail.empty()) return "安全组件 " + program + " 执行失败";
  return "安全组件执行失败: " + std::string(detail);
}

}  // namespace

runtime::Task<AppResult<std::string>> run_checked_output(std::string program, std::vector<std::string> args,
                                                         Environment environment) {
  kv::process::Spec spec;
  // Copied rather than moved, because the failure texts below still need the name.
  spec.program = program;
  spec.args = std::move(args);
  spec.in = kv::process::Stream::Null;
  spec.umask = 077;
  spec.own_process_group = true;
  for (auto& [name, value] : environment) spec.environment.emplace_back(std::move(name), std::move(value));

  auto ran = co_await runtime::run_process(std::move(spec));
  if (!ran) co_return error::fail("无法启动安全组件 " + program + ": " + ran.error().message);
  // Standard error of a successful run is dropped, warnings included.
  if (ran->success()) co_return std::move(ran->out);
  co_return error::fail(failure_text(program, ran->err));
}

runtime::Task<AppResult<void>> run_checked(std::string program, std::vector<std::string> args,
                                           Environment environment) {
  auto output_task = run_checked_output(std::move(program), std::move(args), std::move(environment));
  auto output = co_await std::move(output_task);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return AppResult<void>{};
}

runtime::Task<AppResult<void>> openssl(std::vector<std::string> args, std::optional<std::string> path,
                                       Environment environment) {
  // The path can complete a trailing option: {"x509", "-in"} with "/a" runs as x509 -in /a.
  if (path) args.push_back(std::move(*path));
  auto ran_task = run_checked(openssl_path, std::move(args), std::move(environment));
  co_return co_await std::move(ran_task);
}

runtime::Task<AppResult<void>> create_csr(std::string key_file, std::string request_file, std::string common_name) {
  // The key file must exist beforehand, since -key reads a key and does not create one.
  std::vector<std::string> args{"req",
                                "-new",
                                "-sha256",
                                "-key",
                                std::move(key_file),
                                "-subj",
                                "/CN=" + common_name,
                                "-out",
                                std::move(request_file)};
  auto ran_task = run_checked(openssl_path, std::move(args), {});
  co_return co_await std::move(ran_task);
}

}  // namespace kv::client::security_tools
