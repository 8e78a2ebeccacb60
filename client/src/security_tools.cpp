/*
 * Runs external programs such as openssl to completion and turns their exit into a result or a
 * readable error. Everything ends up in run_checked_output, which sets up the process, captures
 * its output and, on failure, makes a message from its standard error. run_checked drops the
 * output, and openssl and create_csr add the program path and arguments on top. The wrappers pass
 * errors on unchanged, so the wording is decided in one place.
 */
#include "security_tools.hpp"

#include "kv/utf8.hpp"

namespace kv::client::enrollment {

namespace {

// Applied before trimming, so white space at the ends counts towards the limit and the final text
// can be shorter.
constexpr std::size_t error_text_limit = 600;

// White space as Unicode defines it (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), as UTF-8 byte sequences.
constexpr std::string_view unicode_spaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
    "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
    "\u202F", "\u205F", "\u3000"};

// Returns the length in bytes of one leading space character, for example 1 for a tab, 2 for
// U+0085 and 3 for U+3000. Zero means none and ends the loop in trim.
std::size_t space_prefix(std::string_view text) {
  for (auto space : unicode_spaces)
    if (text.starts_with(space)) return space.size();
  return 0;
}

// Comparing whole byte sequences is enough at the end too: in valid UTF-8 a match cannot start in
// the middle of a character.
std::size_t space_suffix(std::string_view text) {
  for (auto space : unicode_spaces)
    if (text.ends_with(space)) return space.size();
  return 0;
}

// Takes off one character per turn, so U+3000 followed by a blank and "a" loses 3 bytes, then 1.
// The result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view text) {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

// The failure text of a run that ended other than with status 0.
std::string failure_text(const std::string& program, std::string_view standard_error) {
  // The decoded text is kept in a local because detail is a view that is still read in the last
  // return.
  const std::string decoded = kv::utf8::decode_lossy(standard_error);
  const std::string_view detail = trim(kv::utf8::cut(decoded, error_text_limit));
  if (detail.empty()) return "安全组件 " + program + " 执行失败";
  return "安全组件执行失败: " + std::string(detail);
}

}  // namespace

runtime::Task<AppResult<std::string>> run_checked_output(std::string program, std::vector<std::string> args,
                                                         Environment environment) {
  kv::process::Spec spec;
  // Copied rather than moved, since both failure texts below still need the name.
  spec.program = program;
  spec.args = std::move(args);
  spec.in = kv::process::Stream::Null;
  // Octal mask: a file the program creates with mode 0666 ends up as 0600, which keeps new key
  // files private to the user.
  spec.umask = 077;
  spec.own_process_group = true;
  for (auto& [name, value] : environment) spec.environment.emplace_back(std::move(name), std::move(value));

  auto ran = co_await runtime::run_process(std::move(spec));
  // Covers a program that could not be run at all; one that ran and failed is described by
  // failure_text.
  if (!ran) co_return error::fail("无法启动安全组件 " + program + ": " + ran.error().message);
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
  // The optional path becomes the last argument; without it the arguments are passed as given.
  if (path) args.push_back(std::move(*path));
  auto ran_task = run_checked(openssl_path, std::move(args), std::move(environment));
  co_return co_await std::move(ran_task);
}

runtime::Task<AppResult<void>> create_csr(std::string key_file, std::string request_file, std::string common_name) {
  // The key is named by its file, so its content never shows up in the argument list. With -key,
  // openssl signs the request with that existing key instead of generating one.
  std::vector<std::string> args{"req", "-new", "-sha256", "-key", std::move(key_file), "-subj",
                                "/CN=" + common_name, "-out", std::move(request_file)};
  auto ran_task = run_checked(openssl_path, std::move(args), {});
  co_return co_await std::move(ran_task);
}

}  // namespace kv::client::enrollment
