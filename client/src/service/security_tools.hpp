// Runs of the security component ("/usr/bin/openssl", "/usr/sbin/ioreg"): the program directly with
// its arguments, standard input closed, both output streams captured, and the failure texts the
// user reads. Each run is one child awaited on the runtime; nothing is shared between runs. Every
// run has umask 077, so a key file is never readable by others, not even before its caller
// tightens its mode. A run whose awaiting operation is dropped kills its child.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace kv::client::security_tools {

using Environment = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* openssl_path = "/usr/bin/openssl";

// The program's standard output, or "无法启动安全组件 {}: {}", "安全组件执行失败: {}" (its standard
// error: invalid UTF-8 replaced, first 600 characters, ends trimmed) or "安全组件 {} 执行失败".
runtime::Task<AppResult<std::string>> run_checked_output(std::string program, std::vector<std::string> args,
                                                         Environment environment);
runtime::Task<AppResult<void>> run_checked(std::string program, std::vector<std::string> args, Environment environment);

// "/usr/bin/openssl" with the arguments and, when given, the path as the last argument.
runtime::Task<AppResult<void>> openssl(std::vector<std::string> args, std::optional<std::string> path,
                                       Environment environment);

// "openssl req -new -sha256 -key <key> -subj /CN=<common name> -out <request>".
runtime::Task<AppResult<void>> create_csr(std::string key_file, std::string request_file, std::string common_name);

}  // namespace kv::client::security_tools
