// The offline upgrade check (`--check-upgrade`): before a new helper program and sing-box replace
// the installed ones, this (new) helper proves it can take over the installed state: the package
// is not older than the installed runtime, the given sing-box is the version this build expects,
// and both cached signed bootstraps of the state directory still verify, render and pass that
// sing-box's own check. The state directory is only read; rendered files live in a private work
// directory that is removed before the check returns. One thread; runs in its own short process or
// inside the deployment preflight.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>

#include "kv/error.hpp"

namespace kv::helper {

// Prints "cached policy migration and candidate core checks passed" and a line feed to `out` on
// success. The work directory is made inside `temporary_directory`, by default the system's
// (TMPDIR, else /tmp).
Result<void> check_upgrade(const std::filesystem::path& public_key, const std::filesystem::path& sing_box,
                           const std::filesystem::path& state_directory, std::ostream& out,
                           const std::optional<std::filesystem::path>& temporary_directory = std::nullopt);

}  // namespace kv::helper
