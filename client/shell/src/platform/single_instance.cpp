/*
 * Probes for a session bus, and takes an exclusive file lock that lasts while the returned
 * descriptor stays open.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gio/gio.h>

namespace kv::client::platform {

bool session_bus_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

std::optional<kv::UniqueFd> hold_instance_lock(const std::filesystem::path& lock_file) {
  kv::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::nullopt;
  // Without LOCK_NB a second start would wait here until the first one exits.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

}  // namespace kv::client::platform
