// Finding a program through the search path (PATH), for the few outside programs the system runs
// by name rather than by a fixed path. Reads the environment; safe to call from any thread as long
// as nobody changes PATH meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kv/error.hpp"

namespace kv::process {

// The first executable regular file called `name` in the directories of PATH. A name holding "/"
// is returned as it is. PATH unset means "/usr/bin:/bin". Empty and relative entries are skipped:
// they would make the working directory decide which program runs. The error is the system's
// text for "not found" (or "permission denied" when only non-executable files were found), as a
// failed exec would report it.
Result<std::string> find_program(std::string_view name);
Result<std::string> find_program(std::string_view name, std::optional<std::string_view> path_value);

}  // namespace kv::process
