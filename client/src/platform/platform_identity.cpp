/*
 * Produces a registry-style text holding one machine UUID, taken from the first of two files that
 * gives a usable value. The product UUID is tried first and the machine id is the fallback; both
 * end up upper-cased and go through the same formatter. A process-wide instance is built on first
 * use with the default paths.
 */
#include "platform/platform_identity.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "kv/files.hpp"
#include "kv/utf8.hpp"
#include "kv/uuid.hpp"

namespace kv::client::platform {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: toupper is undefined for negative char values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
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

  // An unreadable, misshapen or placeholder product UUID is not an error here; it falls through to
  // the machine id.
  kv::Result<std::string> expert_device_properties() const override {
    if (auto product = kv::files::read_file(sources_.product_uuid)) {
      std::string_view uuid = kv::utf8::trim_ascii(*product);
      if (kv::is_hyphenated_uuid(uuid) && !placeholder(uuid)) return registry_text(upper(uuid));
    }
    auto machine = kv::files::read_file(sources_.machine_id);
    if (!machine) return kv::fail("无法读取 macOS 设备标识");
    std::string_view id = kv::utf8::trim_ascii(*machine);
    if (id.size() != 32 || !kv::all_hex(id)) return kv::fail("无法读取 macOS 设备标识");
    std::string uuid = upper(id);
    // Each position counts the hyphens already inserted, so the ascending order matters: 8, then
    // 12+1, 16+2 and 20+3.
    for (std::size_t at : {8u, 13u, 18u, 23u}) uuid.insert(at, 1, '-');
    return registry_text(uuid);
  }

 private:
  LinuxIdentitySources sources_;
};

}  // namespace

std::string registry_text(const std::string& uuid) { return "{\n  \"IOPlatformUUID\" = \"" + uuid + "\"\n}\n"; }

std::unique_ptr<PlatformIdentity> linux_platform_identity(LinuxIdentitySources sources) {
  return std::make_unique<LinuxPlatformIdentity>(std::move(sources));
}

const PlatformIdentity& system_platform_identity() {
  static const auto identity = linux_platform_identity();
  return *identity;
}

}  // namespace kv::client::platform
