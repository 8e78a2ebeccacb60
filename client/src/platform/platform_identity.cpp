#include "platform/platform_identity.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "kv/files.hpp"

namespace kv::client::platform {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? text[k] != '-' : !is_hex(text[k])) return false;
  }
  return true;
}

// A DMI UUID of all zeros or all ones is a firmware placeholder, not an identity.
bool placeholder(std::string_view uuid) {
  bool zeros = std::ranges::all_of(uuid, [](char c) { return c == '0' || c == '-'; });
  bool ones = std::ranges::all_of(uuid, [](char c) { return c == 'F' || c == 'f' || c == '-'; });
  return zeros || ones;
}

class LinuxPlatformIdentity final : public PlatformIdentity {
 public:
  explicit LinuxPlatformIdentity(LinuxIdentitySources sources) : sources_(std::move(sources)) {}

  kv::Result<std::string> expert_device_properties() const override {
    if (auto product = kv::files::read_file(sources_.product_uuid)) {
      std::string_view uuid = trim(*product);
      if (hyphenated_uuid(uuid) && !placeholder(uuid)) return registry_text(upper(uuid));
    }
    auto machine = kv::files::read_file(sources_.machine_id);
    if (!machine) return kv::fail("无法读取 macOS 设备标识");
    std::string_view id = trim(*machine);
    if (id.size() != 32 || !std::ranges::all_of(id, is_hex)) return kv::fail("无法读取 macOS 设备标识");
    std::string uuid = upper(id);
    for (std::size_t at : {8u, 13u, 18u, 23u}) uuid.insert(at, 1, '-');
    return registry_text(uuid);
  }

 private:
  LinuxIdentitySources sources_;
};

}  // namespace

std::string registry_text(const std::string& uuid) {
  return "{\n  \"IOPlatformUUID\" = \"" + uuid + "\"\n}\n";
}

std::unique_ptr<PlatformIdentity> linux_platform_identity(LinuxIdentitySources sources) {
  return std::make_unique<LinuxPlatformIdentity>(std::move(sources));
}

const PlatformIdentity& system_platform_identity() {
  static const auto identity = linux_platform_identity();
  return *identity;
}

}  // namespace kv::client::platform
