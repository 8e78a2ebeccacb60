/*
 * Checks how the helper's configuration file is read and validated. The fixture holds a complete
 * valid document; a test edits it, writes it to a temporary directory and loads it through
 * Config::load, expecting either the values or a particular error. A parameterised table covers
 * the single rules and the order in which they are applied, since the first failed check decides
 * the message. Further tests deal with what an edited document cannot express, such as duplicate
 * keys, file kinds and size limits. The comparison of a path with its parent directory is also
 * tested by itself.
 */
#include "base/config.hpp"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "kv/json.hpp"
#include "test_support.hpp"

namespace kv::helper {
namespace {

using kv::json::Json;
using kv::testing::TempDir;
using kv::testing::write_file;

// SetUp rebuilds the document for each test, so edits do not carry over from one case to the next.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    key = dir / "signing.pem";
    // The key has to exist as a file, or the configuration is refused. Its content is no real key,
    // and loading still succeeds, so the loader does not parse it.
    write_file(key, "key");
    // The optional keys maxLogBytes, maxLogFiles and blockOtherVpns are left out so that their
    // defaults can be seen. The socket lies directly in the runtime directory, which the loader
    // demands.
    document = {{"socketPath", "/var/run/x/proxy-helper.sock"},
                {"allowedUid", 501},
                {"singBoxPath", "/opt/kv/sing-box"},
                {"signingPublicKeyFile", key},
                {"runtimeDirectory", "/var/run/x"},
                {"stateDirectory", "/var/lib/kv/state"},
                {"metricsListenAddress", "127.0.0.1:9090"},
                {"logFile", "/var/log/kv/helper.log"}};
  }
  // Takes raw text because a Json object cannot hold a key twice or carry text behind its end.
  kv::Result<Config> load_text(const std::string& text) {
    write_file(dir / "helper.json", text);
    return Config::load(dir / "helper.json");
  }
  kv::Result<Config> load() { return load_text(kv::json::dump_compact(document)); }

  TempDir dir;
  std::string key;
  Json document;
};

TEST_F(ConfigFile, ValidFileTakesDefaultsForAbsentOptionalKeys) {
  auto config = load();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->socketPath, "/var/run/x/proxy-helper.sock");
  EXPECT_EQ(config->allowedUid, 501u);
  EXPECT_EQ(config->maxLogBytes, 10'485'760u);
  EXPECT_EQ(config->maxLogFiles, 3u);
  EXPECT_FALSE(config->blockOtherVpns);
  // Changing a copy must leave the loaded configuration as it was.
  Config copy = *config;
  copy.allowedUid = 7;
  EXPECT_EQ(config->allowedUid, 501u);
}

// One row of the table: the edit is applied to the valid document, so whatever it changes is the
// sole reason for a refusal.
struct Case {
  const char* name;
  std::function<void(Json&, const std::string& dir)> edit;
  const char* error;  // "" when the file is accepted; else a prefix of the error text
};

// gtest finds this overload by argument type and prints the row's name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ConfigCases : public ConfigFile, public ::testing::WithParamInterface<Case> {};

TEST_P(ConfigCases, LoadsOrRefusesWithTheFirstFailedCheck) {
  // The edit gets the directory as well, because some rows need paths in it that do not exist yet
  // when the table is built.
  GetParam().edit(document, dir.path());
  auto config = load();
  std::string expected = GetParam().error;
  if (expected.empty()) {
    EXPECT_TRUE(config) << config.error().message;
  } else {
    ASSERT_FALSE(config);
    // Only the beginning is compared, as reader messages go on with further detail, such as the
    // rest of the list of known fields. A message shorter than the expected text simply compares
    // unequal.
    EXPECT_EQ(config.error().message.substr(0, expected.size()), expected) << config.error().message;
  }
}

// The edit runs long after the table is built, so the value is captured by copy. The key is
// captured as a pointer, which is fine for the string literals used here.
auto set(const char* key, Json value) {
  return [key, value](Json& j, const std::string&) { j[key] = value; };
}
// For rows where two settings must change together, or where two rules are broken at once to show
// which is checked first.
auto set2(const char* k1, Json v1, const char* k2, Json v2) {
  return [=](Json& j, const std::string&) {
    j[k1] = v1;
    j[k2] = v2;
  };
}

// One message covers several rules: absolute paths, the log limits and the signing key file. These
// are checked before the metrics address.
constexpr const char* bad_config = "invalid helper configuration";
// Also the answer to port 0 and to an IPv4 loopback address mapped into IPv6, both of which are
// well formed but not accepted.
constexpr const char* not_loopback = "metrics controller must use a loopback address";
// Addresses must be numeric. A host name is a syntax error and is not looked up, even for
// localhost.
constexpr const char* bad_syntax = "invalid socket address syntax";
// Given if the socket is not an absolute path directly inside the runtime directory; this is
// checked before the uid.
constexpr const char* bad_socket = "invalid helper socket configuration";

// Limits are tested on both sides. For maxLogFiles, 256 does not fit a u8 and fails in the reader
// with a type message, while 11 fits and fails the later range check of 1 to 10. Likewise
// 4294967296 is the first number beyond a u32. For the socket, "/var/run/x/" and "/var//run/./x"
// count as the same directory, but ".." is compared as written and does not match.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigCases,
    ::testing::Values(
        Case{"ExtraKey", set("debug", true), "unknown field `debug`, expected one of `socketPath`"},
        Case{"MissingRequired", [](Json& j, const std::string&) { j.erase("logFile"); }, "missing field `logFile`"},
        Case{"NegativeUid", set("allowedUid", -1), "invalid value: integer `-1`, expected u32"},
        Case{"UidTooLarge", set("allowedUid", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
        Case{"MaxLogFilesAboveU8", set("maxLogFiles", 256), "invalid value: integer `256`, expected u8"},
        Case{"WrongType", set("blockOtherVpns", "yes"), "invalid type: string \"yes\", expected a boolean"},
        Case{"MaxLogBytesLowest", set("maxLogBytes", 1'048'576), ""},
        Case{"MaxLogBytesHighest", set("maxLogBytes", 104'857'600), ""},
        Case{"MaxLogBytesTooSmall", set("maxLogBytes", 1'048'575), bad_config},
        Case{"MaxLogBytesTooLarge", set("maxLogBytes", 104'857'601), bad_config},
        Case{"MaxLogFilesRange", set2("maxLogFiles", 1, "blockOtherVpns", true), ""},
        Case{"MaxLogFilesTen", set("maxLogFiles", 10), ""}, Case{"MaxLogFilesZero", set("maxLogFiles", 0), bad_config},
        Case{"MaxLogFilesEleven", set("maxLogFiles", 11), bad_config},
        Case{"RelativeSingBox", set("singBoxPath", "sing-box"), bad_config},
        Case{"RelativeLogFile", set("logFile", "helper.log"), bad_config},
        Case{"RelativeStateDirectory", set("stateDirectory", ""), bad_config},
        Case{"SigningKeyMissing", [](Json& j, const std::string& d) { j["signingPublicKeyFile"] = d + "/none.pem"; },
             bad_config},
        Case{"SigningKeyDirectory", [](Json& j, const std::string& d) { j["signingPublicKeyFile"] = d; }, bad_config},
        Case{"SigningKeyThroughLink",
             [](Json& j, const std::string& d) {
               // The signing key may be reached through a link, unlike the configuration file
               // itself. The link is made when the case runs, in that test's own directory.
               std::filesystem::create_symlink(d + "/signing.pem", d + "/link.pem");
               j["signingPublicKeyFile"] = d + "/link.pem";
             },
             ""},
        Case{"CombinedCheckBeforeAddress", set2("maxLogFiles", 0, "metricsListenAddress", "localhost:1"), bad_config},
        Case{"PortZero", set("metricsListenAddress", "127.0.0.1:0"), not_loopback},
        Case{"AnyLoopbackV4", set("metricsListenAddress", "127.8.9.10:9090"), ""},
        Case{"LoopbackV6", set("metricsListenAddress", "[::1]:9090"), ""},
        Case{"NotLoopback", set("metricsListenAddress", "10.0.0.1:9090"), not_loopback},
        Case{"MappedV4", set("metricsListenAddress", "[::ffff:127.0.0.1]:9090"), not_loopback},
        Case{"V6PortZero", set("metricsListenAddress", "[::1]:0"), not_loopback},
        Case{"HostName", set("metricsListenAddress", "localhost:9090"), bad_syntax},
        Case{"NoPort", set("metricsListenAddress", "127.0.0.1"), bad_syntax},
        Case{"PortTooLarge", set("metricsListenAddress", "127.0.0.1:65536"), bad_syntax},
        Case{"SignedPort", set("metricsListenAddress", "127.0.0.1:+80"), bad_syntax},
        Case{"BareV6", set("metricsListenAddress", "::1:9090"), bad_syntax},
        Case{"V6WithoutPort", set("metricsListenAddress", "[::1]"), bad_syntax},
        Case{"LeadingZeroOctet", set("metricsListenAddress", "127.0.0.01:9090"), bad_syntax},
        Case{"ScopedV6", set("metricsListenAddress", "[::1%lo]:9090"), bad_syntax},
        Case{"TrailingSeparator", set("runtimeDirectory", "/var/run/x/"), ""},
        Case{"RepeatedSeparatorsAndDot", set("socketPath", "/var//run/./x//proxy-helper.sock"), ""},
        Case{"SocketTooDeep", set("runtimeDirectory", "/var/run"), bad_socket},
        Case{"RelativeSocket", set("socketPath", "proxy-helper.sock"), bad_socket},
        Case{"DotDotComparedAsWritten", set("socketPath", "/var/run/y/../x/proxy-helper.sock"), bad_socket},
        Case{"SocketIsRoot", set2("socketPath", "/", "runtimeDirectory", "/"), bad_socket},
        Case{"UidZero", set("allowedUid", 0), "invalid helper allowed uid"},
        Case{"SocketCheckBeforeUid", set2("allowedUid", 0, "runtimeDirectory", "/var/run"), bad_socket}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, ReaderRefusesDuplicateKeysAndTrailingText) {
  std::string text = kv::json::dump_compact(document);
  // Dropping the opening brace of the valid text and putting a new beginning in front gives an
  // object in which allowedUid appears twice.
  auto duplicated = load_text("{\"allowedUid\":1," + text.substr(1));
  ASSERT_FALSE(duplicated);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(duplicated.error().message.rfind("duplicate field `allowedUid`", 0), 0u) << duplicated.error().message;
  EXPECT_FALSE(load_text(text + " x"));
  // White space around the document is accepted, unlike the stray letter above.
  EXPECT_TRUE(load_text(" \n" + text + "\n\t "));
}

TEST_F(ConfigFile, PathMustBeARegularFileItself) {
  write_file(dir / "helper.json", kv::json::dump_compact(document));
  std::filesystem::create_symlink(dir / "helper.json", dir / "link.json");
  const std::string regular = "helper configuration must be a regular file";
  EXPECT_EQ(Config::load(dir / "link.json").error().message, regular);
  EXPECT_EQ(Config::load(dir.path()).error().message, regular);
  // A missing file brings the system's error with the path, not the message about the file kind.
  EXPECT_EQ(Config::load(dir / "missing.json").error().message,
            (dir / "missing.json").string() + ": No such file or directory (os error 2)");
}

// The combined check keeps its one message; the line beside it names the file, the key and what
// is wrong with it.
TEST_F(ConfigFile, RefusedCombinedCheckNamesTheKeyAndTheFile) {
  const std::string missing_key = dir / "none.pem";
  // The value goes under the key, and why is the text expected after the file name in the detail
  // line.
  struct Row {
    const char* key;
    Json value;
    std::string why;
  };
  const Row rows[] = {
      {"singBoxPath", "sing-box", "singBoxPath \"sing-box\" is not an absolute path"},
      {"logFile", "", "logFile \"\" is not an absolute path"},
      {"signingPublicKeyFile", missing_key,
       "signingPublicKeyFile " + missing_key + ": No such file or directory (os error 2)"},
      {"signingPublicKeyFile", dir.path().string(),
       "signingPublicKeyFile " + dir.path().string() + ": not a regular file"},
      {"maxLogBytes", 1'048'575, "maxLogBytes 1048575 is not from 1048576 to 104857600"},
      {"maxLogFiles", 11, "maxLogFiles 11 is not from 1 to 10"},
  };
  const std::string path = dir / "helper.json";
  for (const Row& row : rows) {
    // Each row edits a fresh copy, so one broken setting does not hide the next.
    Json edited = document;
    edited[row.key] = row.value;
    write_file(path, kv::json::dump_compact(edited));
    // A new string for each row, so a text left from the row before cannot pass as this one's.
    std::string why;
    auto config = Config::load(path, &why);
    ASSERT_FALSE(config) << row.why;
    EXPECT_EQ(config.error().message, "invalid helper configuration");
    EXPECT_EQ(why, "helper configuration " + path + ": " + row.why);
  }
  std::string why;
  write_file(path, kv::json::dump_compact(document));
  // Success must leave the detail string untouched, here empty.
  EXPECT_TRUE(Config::load(path, &why));
  EXPECT_EQ(why, "");
}

TEST_F(ConfigFile, OversizedFileIsRefusedWithoutBeingReadWhole) {
  // A sparse file of 3 GB: reading it whole would take the memory of the machine.
  const std::string huge = dir / "huge.json";
  write_file(huge, kv::json::dump_compact(document));
  // The file starts with a valid document and continues as a hole that reads as zero bytes. The LL
  // suffix is needed because 3 shifted by 30 does not fit a 32-bit int.
  ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
  EXPECT_EQ(Config::load(huge).error().message, "invalid helper configuration");
  std::string padded = kv::json::dump_compact(document);
  // Pads with spaces to 1048576 bytes, which keeps the JSON valid and puts the file right at the
  // limit.
  padded.append((1 << 20) - padded.size(), ' ');
  EXPECT_TRUE(load_text(padded)) << "a file of exactly the limit is read";
}

TEST(ParentIs, ComparesComponents) {
  // The rows down to the first false one differ in spelling alone: repeated or trailing separators
  // and "." do not count as components.
  EXPECT_TRUE(parent_is("/a/b/s", "/a/b"));
  EXPECT_TRUE(parent_is("/a/b/s", "/a/b/"));
  EXPECT_TRUE(parent_is("/a/./b//s", "/a/b"));
  EXPECT_TRUE(parent_is("/s", "/"));
  EXPECT_TRUE(parent_is("/a/b/s/", "/a/b"));
  EXPECT_FALSE(parent_is("/a/b/s", "/a"));
  // Resolving ".." would make "/a" the parent, but components are taken as written, so the parent
  // here is "/a/b/..".
  EXPECT_FALSE(parent_is("/a/b/../s", "/a"));
  // The root has no parent, not even itself.
  EXPECT_FALSE(parent_is("/", "/"));
  // Relative paths are refused although the components would match.
  EXPECT_FALSE(parent_is("a/s", "a"));
}

}  // namespace
}  // namespace kv::helper
