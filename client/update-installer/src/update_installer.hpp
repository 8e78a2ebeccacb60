// The privileged side of the signed application update. Run as root through pkexec with a package
// path and the path of its minisign signature, it takes a private copy and installs the package
// only when it is signed with the built-in update key for this product and this version, is this
// product, built for this system, newer than the installed version, and its own helper accepts the
// installed state. Nothing the caller gives is run as code. One installation per process, which
// holds dpkg's frontend lock from the version check to the end of the installation; a signal
// flag is the only process-wide state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kv/settings.hpp"

namespace kv::update_installer {

// The Debian package this program installs and compares against.
inline constexpr std::string_view product_package = "kestrelvane-access";
// Where the package installs this program (the path its polkit action names).
inline constexpr std::string_view installed_path = "/usr/libexec/kestrelvane/update-installer";
// The largest package either side of the update accepts.
inline constexpr std::size_t package_limit = std::size_t(512) << 20;
inline constexpr std::size_t signature_limit = 4096;

// What the upgrade check runs, relative to the package's root.
inline constexpr std::string_view payload_helper = "usr/libexec/kestrelvane/cn.kestrelvane.proxy-helper";
inline constexpr std::string_view payload_signing_key = "usr/share/kestrelvane/proxy-signing-public.pem";
inline constexpr std::string_view payload_sing_box = "usr/libexec/kestrelvane/sing-box";
// Below the system root: the helper's installed state, and where private copies are staged.
inline constexpr std::string_view state_directory = "var/lib/kestrelvane/State";
inline constexpr std::string_view staging_parent = "var/lib/kestrelvane";
// Below the system root: the lock every dpkg frontend takes before it changes the package database.
inline constexpr std::string_view dpkg_frontend_lock = "var/lib/dpkg/lock-frontend";

// The value of one `name:value` field of a signature's trusted comment, whose fields are separated
// by spaces or tabs ("product:kestrelvane-access version:0.3.1-build0034"); none when the field is
// missing or given more than once.
std::optional<std::string_view> trusted_field(std::string_view comment, std::string_view name);
// Whether the version a trusted comment names is the package's version: the same text, or, for a
// package version without a Debian revision, that version followed by "-" and a build label (a
// release "0.3.1-build0034" is the package "0.3.1").
bool names_version(std::string_view signed_version, std::string_view package_version);

struct Settings {
  std::string public_key = std::string(kv::settings::update_public_key);  // Base64 of a ".pub" file
  // The system whose package database is compared and changed: "/" but for tests.
  std::filesystem::path root = "/";
  std::string dpkg = "/usr/bin/dpkg";
  std::string dpkg_deb = "/usr/bin/dpkg-deb";
  std::string dpkg_query = "/usr/bin/dpkg-query";
#if KV_TEST_SEAMS
  // Test builds only: called between the check of the caller's file and its copy.
  std::function<void()> before_copying;
#endif
};

// Why nothing was installed: the line for standard error (empty when a child already wrote its
// own) and the exit status.
struct Failure {
  std::string message;
  int status = 1;
};

// Checks, stages and installs; the upgrade check and dpkg write to this process's own streams.
std::expected<void, Failure> install(const Settings& settings, const std::string& package,
                                     const std::string& signature);

// The program: arguments after the program name; usage errors end with status 2. SIGINT, SIGTERM
// and SIGHUP stop it before its next step (a running child is waited for): what it staged is
// removed and it then ends by that signal.
int run(const Settings& settings, std::span<const std::string> arguments);

}  // namespace kv::update_installer
