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

namespace kv::enclave {

const std::string_view usageText =
    "Usage:\n"
    "  KestrelvaneSecureEnclave csr <device-id> <machine|browser> <output.csr>\n"
    "  KestrelvaneSecureEnclave install <device-id> <machine|browser> <device|browser|git> <certificate.pem>\n"
    "  KestrelvaneSecureEnclave info <device-id> <machine|browser|admin>\n"
    "  KestrelvaneSecureEnclave admin-public-key <device-id>\n"
    "  KestrelvaneSecureEnclave admin-sign <device-id> <challenge-file>";

namespace {

struct SubCommand {
  std::string_view name;
  std::size_t argumentCount;  // including the program path
};

constexpr std::array<SubCommand, 5> subCommands{{
    {"csr", 5},
    {"install", 6},
    {"info", 4},
    {"admin-public-key", 3},
    {"admin-sign", 4},
}};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Writes the request beside nothing else: the directory must exist already (a missing one is the
// system's "No such file or directory"), then a complete new file replaces any old one. Only a
// regular file is ever replaced: a device, a FIFO, a link or a directory at the path is refused.
Result<void> writeRequestFile(const std::string& path, std::string_view text) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return kv::fail(path + ": " + error.message());
  const std::string parent = absolute.parent_path().string();
  struct stat info {};
  if (stat(parent.c_str(), &info) != 0) return kv::fail(path + ": " + kv::files::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return kv::fail(path + ": " + kv::files::os_error_text(ENOTDIR));
  if (lstat(absolute.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return kv::fail(path + ": not a regular file");
  return kv::files::write_private_atomic(absolute.string(), text);
}

Result<std::string> csrCommand(const Tool& tool, std::string_view deviceId, std::string_view purpose,
                               const std::string& outputPath) {
  auto key = createOrFindKey(tool, deviceId, purpose);
  if (!key) return std::unexpected(key.error());
  auto request = createCsr(tool.store, *key, deviceId);
  if (!request) return std::unexpected(request.error());
  if (auto written = writeRequestFile(outputPath, pem(*request, "CERTIFICATE REQUEST")); !written) {
    return std::unexpected(written.error());
  }
  return printKeyInfo(tool, deviceId, purpose);
}

Outcome failed(const kv::Error& error) { return Outcome{1, "", "Error: " + error.message + "\n"}; }

// Runs a sub-command whose arguments passed `refusal`.
Result<std::string> dispatch(std::string_view command, std::span<const std::string> args, const Tool& tool) {
  auto deviceId = validateDeviceId(args[2]);
  if (!deviceId) return std::unexpected(deviceId.error());
  if (command == "admin-public-key") return printAdminPublicKey(tool, *deviceId);
  if (command == "admin-sign") return signAdminChallenge(tool, *deviceId, args[3]);
  auto purpose = validatePurpose(args[3]);
  if (!purpose) return std::unexpected(purpose.error());
  if (command == "csr") return csrCommand(tool, *deviceId, *purpose, args[4]);
  if (command == "install") return installCertificate(tool, *deviceId, *purpose, args[4], args[5]);
  return printKeyInfo(tool, *deviceId, *purpose);
}

}  // namespace

Result<std::string> validateDeviceId(std::string_view text) {
  static constexpr std::array<std::size_t, 4> hyphens{8, 13, 18, 23};
  if (text.size() != 36) return kv::fail("invalid device id");
  std::string lowered(text);
  for (std::size_t at = 0; at < lowered.size(); ++at) {
    const bool wantHyphen = std::find(hyphens.begin(), hyphens.end(), at) != hyphens.end();
    char& c = lowered[at];
    if (wantHyphen ? c != '-' : !isHexDigit(c)) return kv::fail("invalid device id");
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

Result<std::string> validatePurpose(std::string_view text) {
  if (text != "machine" && text != "browser" && text != "admin") {
    return kv::fail("purpose must be machine, browser or admin");
  }
  return std::string(text);
}

std::optional<Outcome> refusal(std::span<const std::string> args) {
  const Outcome usage{2, "", std::string(usageText)};
  if (args.size() < 2) return usage;
  const auto* command = std::find_if(subCommands.begin(), subCommands.end(),
                                     [&](const SubCommand& candidate) { return candidate.name == args[1]; });
  if (command == subCommands.end() || args.size() != command->argumentCount) return usage;
  Result<std::string> checked = validateDeviceId(args[2]);
  if (checked && (args[1] == "csr" || args[1] == "install" || args[1] == "info")) checked = validatePurpose(args[3]);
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
