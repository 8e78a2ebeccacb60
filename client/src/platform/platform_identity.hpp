// Stands in for the platform-registry query of the enrolment (the Mac's "ioreg -rd1 -c
// IOPlatformExpertDevice"): it yields the platform expert's properties as registry text, with the
// machine's stable UUID on a line of the form `  "IOPlatformUUID" = "XXXXXXXX-XXXX-...-XXXXXXXXXXXX"`,
// which the join flow parses. Implementations are immutable after construction and thread-safe.
#pragma once

#include <memory>
#include <string>

#include "kv/error.hpp"

namespace kv::client::platform {

class PlatformIdentity {
 public:
  virtual ~PlatformIdentity() = default;
  // The registry text of the platform expert device; an error text when it cannot be read.
  virtual kv::Result<std::string> expert_device_properties() const = 0;
};

// Linux: the DMI product UUID (upper-cased, as the registry shows it) when readable and shaped
// as a UUID; else the 32 hexadecimal digits of the machine id, hyphenated 8-4-4-4-12 and
// upper-cased. Paths are parameters so tests can point them at files of their own.
struct LinuxIdentitySources {
  std::string product_uuid = "/sys/class/dmi/id/product_uuid";
  std::string machine_id = "/etc/machine-id";
};
std::unique_ptr<PlatformIdentity> linux_platform_identity(LinuxIdentitySources sources = {});

// The registry text holding one UUID, as the platform prints it.
std::string registry_text(const std::string& uuid);

// The machine's identity source for the running program.
const PlatformIdentity& system_platform_identity();

}  // namespace kv::client::platform
