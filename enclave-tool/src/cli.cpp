/*
 * Turns an argument list into one Outcome. run first lets refusal check the list, then dispatch
 * calls the key, certificate or administrator function behind the sub-command, and an error from
 * either becomes status 1 with an "Error: " line. dispatch indexes args without looking at the
 * size, so it relies on refusal having matched the count against sub_commands.
 */
#include "cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "admin_key.hpp"
#include "csr.hpp"
#include "device_keys.hpp"
#include "kv/files.hpp"
#include "kv/utf8.hpp"
#include "kv/uuid.hpp"

namespace kv::enclave {

const std::string_view usage_text =
    "Usage:\n"
    "  KestrelvaneSecureEnclave csr <device-id> <machine|browser> <output.csr>\n"
    "  KestrelvaneSecureEnclave install <device-id> <machine|browser> <device|browser|git> <certificate.pem>\n"
    "  KestrelvaneSecureEnclave info <device-id> <machine|browser|admin>\n"
    "  KestrelvaneSecureEnclave admin-public-key <device-id>\n"
    "  KestrelvaneSecureEnclave admin-sign <device-id> <challenge-file>";

namespace {

struct SubCommand {
  std::string_view name;
  std::size_t argument_count;  // including the program path
};

// Counts are exact: csr has 5 because the program path, "csr", the device id, the purpose and the
// output path are all counted. A new row also needs its own branch in dispatch, whose last return
// handles whatever is left as info.
constexpr std::array<SubCommand, 5> sub_commands{{
    {"csr", 5},
    {"install", 6},
    {"info", 4},
    {"admin-public-key", 3},
    {"admin-sign", 4},
}};

// Writes the request beside nothing else: the directory must exist already (a missing one is the
// system's "No such file or directory"), then a complete new file replaces any old one. Only a
// regular file is ever replaced: a device, a FIFO, a link or a directory at the path is refused.
Result<void> write_request_file(const std::string& path, std::string_view text) {
  std::error_code error;
  // A bare name such as "out.csr" has an empty parent path, which stat would reject; made
  // absolute, its parent is the current directory.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return kv::fail(path + ": " + kv::files::os_error_text(error));
  const std::string parent = absolute.parent_path().string();
  struct stat info {};
  // stat follows links, so a linked directory is accepted as the parent, while the lstat below
  // looks at the output path itself and sees a link there as a link.
  if (stat(parent.c_str(), &info) != 0) return kv::fail(path + ": " + kv::files::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return kv::fail(path + ": " + kv::files::os_error_text(ENOTDIR));
  if (lstat(absolute.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return kv::fail(path + ": not a regular file");
  return kv::files::write_private_atomic(absolute.string(), text);
}

Result<std::string> csr_command(const Tool& tool, std::string_view device_id, std::string_view purpose,
                                const std::string& output_path) {
  // The key stays in the store even if a later step fails; running the sub-command again finds it
  // and builds the request for the same key.
  auto key = create_or_find_key(tool, device_id, purpose);
  if (!key) return std::unexpected(key.error());
  auto request = create_csr(tool.store, *key, device_id);
  if (!request) return std::unexpected(request.error());
  if (auto written = write_request_file(output_path, pem(*request, "CERTIFICATE REQUEST")); !written) {
    return std::unexpected(written.error());
  }
  return print_key_info(tool, device_id, purpose);
}

Outcome failed(const kv::Error& error) { return Outcome{1, "", "Error: " + error.message + "\n"}; }

// Runs a sub-command whose arguments passed `refusal`.
Result<std::string> dispatch(std::string_view command, std::span<const std::string> args, const Tool& tool) {
  // Validated again because refusal discards the result, and the lower-cased text is needed here:
  // "123E4567-..." and "123e4567-..." must lead to the same tag, label and file name.
  auto device_id = validate_device_id(args[2]);
  if (!device_id) return std::unexpected(device_id.error());
  if (command == "admin-public-key") return print_admin_public_key(tool, *device_id);
  if (command == "admin-sign") return sign_admin_challenge(tool, *device_id, args[3]);
  // The two admin sub-commands have returned by now: one has no args[3], and for the other it is a
  // file path, not a purpose.
  auto purpose = validate_purpose(args[3]);
  if (!purpose) return std::unexpected(purpose.error());
  if (command == "csr") return csr_command(tool, *device_id, *purpose, args[4]);
  if (command == "install") return install_certificate(tool, *device_id, *purpose, args[4], args[5]);
  return print_key_info(tool, *device_id, *purpose);
}

}  // namespace

Result<std::string> validate_device_id(std::string_view text) {
  if (!kv::is_hyphenated_uuid(text)) return kv::fail("invalid device id");
  return kv::utf8::ascii_lowercase(text);
}

Result<std::string> validate_purpose(std::string_view text) {
  if (text != "machine" && text != "browser" && text != "admin") {
    return kv::fail("purpose must be machine, browser or admin");
  }
  return std::string(text);
}

std::optional<Outcome> refusal(std::span<const std::string> args) {
  const Outcome usage{2, "", std::string(usage_text)};
  if (args.size() < 2) return usage;
  const auto* command = std::find_if(sub_commands.begin(), sub_commands.end(),
                                     [&](const SubCommand& candidate) { return candidate.name == args[1]; });
  if (command == sub_commands.end() || args.size() != command->argument_count) return usage;
  Result<std::string> checked = validate_device_id(args[2]);
  // A bad install role is not caught here but in install_certificate, which also ends in status 1.
  if (checked && (args[1] == "csr" || args[1] == "install" || args[1] == "info")) checked = validate_purpose(args[3]);
  if (!checked) return failed(checked.error());
  return std::nullopt;
}

Outcome run(std::span<const std::string> args, const Tool& tool) {
  if (auto refused = refusal(args)) return *refused;
  auto output = dispatch(args[1], args, tool);
  if (!output) return failed(output.error());
  return Outcome{0, std::move(*output), ""};
}

}  // namespace kv::enclave
