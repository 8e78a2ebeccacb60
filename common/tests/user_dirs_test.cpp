/*
 * Checks how places derives the program's folders and files from a home directory and three XDG
 * base directories, and how those bases are read from the environment. The table passes the
 * variables in directly; the last test sets real ones and lets places read them itself.
 */
#include "kv/user_dirs.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace kv::user_dirs {
namespace {

struct PlacesCase {
  std::string name;
  XdgVariables variables;
  std::string data, state, config;  // the bases the places must be below
  friend void PrintTo(const PlacesCase& c, std::ostream* os) { *os << c.name; }
};

class PlacesBelowTheBases : public ::testing::TestWithParam<PlacesCase> {};

TEST_P(PlacesBelowTheBases, KeepTheFolderAndFileNames) {
  const auto& c = GetParam();
  const Places found = places("/home/ada", c.variables);
  EXPECT_EQ(found.app_dir, c.data + "/Kestrelvane/AccessApp");
  EXPECT_EQ(found.device_dir, c.data + "/Kestrelvane/VezIzuror");
  EXPECT_EQ(found.key_store_dir, c.data + "/Kestrelvane/key-store");
  EXPECT_EQ(found.log_dir, c.state + "/Kestrelvane/AccessApp/logs");
  EXPECT_EQ(found.autostart_entry, c.config + "/autostart/kestrelvane-access.desktop");
}

const std::string share = "/home/ada/.local/share", state = "/home/ada/.local/state", config = "/home/ada/.config";

// "~/conf" counts as relative because only a shell expands the tilde. A trailing slash on a base
// must not show up as a double slash in the results.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacesBelowTheBases,
    ::testing::Values(PlacesCase{"Unset", {}, share, state, config},
                      PlacesCase{"AllSet", {"/data", "/state", "/conf"}, "/data", "/state", "/conf"},
                      PlacesCase{
                          "OnlyState", {std::nullopt, "/var/tmp/st", std::nullopt}, share, "/var/tmp/st", config},
                      // Empty and relative values are ignored: the working directory must not decide where
                      // the device keys go.
                      PlacesCase{"Empty", {"", "", ""}, share, state, config},
                      PlacesCase{"Relative", {"data", "./state", "~/conf"}, share, state, config},
                      PlacesCase{"TrailingSlash", {"/data/", "/state/", "/conf/"}, "/data", "/state", "/conf"}),
    [](const auto& info) { return info.param.name; });

TEST(XdgVariables, AreReadFromTheEnvironment) {
  // Covers the three states a variable can have: set, empty and missing. The old values return
  // when the test ends.
  kv::testing::ScopedEnv data("XDG_DATA_HOME", "/d"), state("XDG_STATE_HOME", ""), config("XDG_CONFIG_HOME", nullptr);
  const auto read = XdgVariables::from_environment();
  EXPECT_EQ(read.data_home, "/d");
  // Reading keeps an empty value apart from a missing one; it is places that then treats both as
  // unset, as the /h paths below show.
  EXPECT_EQ(read.state_home, "");
  EXPECT_EQ(read.config_home, std::nullopt);
  const auto found = places("/h");
  EXPECT_EQ(found.app_dir, "/d/Kestrelvane/AccessApp");
  EXPECT_EQ(found.log_dir, "/h/.local/state/Kestrelvane/AccessApp/logs");
  EXPECT_EQ(found.autostart_entry, "/h/.config/autostart/kestrelvane-access.desktop");
}

}  // namespace
}  // namespace kv::user_dirs
