/*
 * Tests the client's update policy, from reading a version text up to the background loop that
 * keeps the policy fresh. The plain tests cover version order, the rules of a policy and its JSON
 * form; the monitor tests save a policy file, build a monitor over it and ask for its status.
 * Fixture gives them a temporary home and two clocks that stand still until a test moves them, so
 * deadlines arrive without waiting. Refresh adds a local HTTPS service whose answers are scripted
 * before the monitor asks, then compares the returned status, the saved file and the service's
 * request log.
 */
#include "updates/update_policy.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "access_service.hpp"
#include "access_support.hpp"
#include "scoped_log.hpp"
#include "updates/app_installer.hpp"

namespace {

namespace au = kv::client::update_policy;
using kv::testing::paths_under;
using kv::testing::put;
using kv::testing::slurp;
using kv::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The top-level domain .invalid is reserved and does not resolve, so a test that went to the
// network with this base by mistake would fail instead of reaching a real host.
constexpr const char* kBase = "https://download.test.invalid";
const std::string kRevision(64, 'a');

TEST(VersionTexts, ParseOnlyTheGrammar) {
  struct Case {
    const char* text;
    std::optional<au::VersionParts> parts;
  };
  // The three leading numbers take no leading zero and end at 999999. The build number is the
  // opposite: exactly four digits, leading zeros included, so build0034 gives 34 while 001 and
  // 00001 are refused. "build+001" has the right length, but a number parser that accepts a sign
  // would wrongly let it through.
  const Case cases[] = {
      {"0.3.0-dudiz0033", au::VersionParts{0, 3, 0, 33}},
      {"0.0.0-build0000", au::VersionParts{0, 0, 0, 0}},
      {"999999.0.0-build9999", au::VersionParts{999999, 0, 0, 9999}},
      {"0.3.1-build0034", au::VersionParts{0, 3, 1, 34}},
      {"10.20.30-build0102", au::VersionParts{10, 20, 30, 102}},
      {"1.2-build0001", std::nullopt},
      {"1.2.3-build001", std::nullopt},
      {"1.2.3-build00001", std::nullopt},
      {"01.2.3-build0001", std::nullopt},
      {"1.2.3.4-build0001", std::nullopt},
      {"1.2.3-rc-build0001", std::nullopt},
      {"1.2.3-build0001-x", std::nullopt},
      {"1.2.1000000-build0001", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3-build+001", std::nullopt},
      {"-1.2.3-build0001", std::nullopt},
      {"1..3-build0001", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(au::version_parts(c.text), c.parts) << c.text;
}

// A false answer from version_below therefore has two meanings, "not below" and "cannot be
// compared"; the last two lines swap the same pair to show that neither direction holds.
TEST(VersionTexts, UnparsableTextsNeverCompare) {
  // The word before the build number has no part in the order: 33 is below 34 here although the
  // words differ. In the next line the patch decides first, so build 9999 of 0.3.0 is still below
  // build 0 of 0.3.1.
  EXPECT_TRUE(au::version_below("0.3.0-dudiz0033", "0.3.0-build0034"));
  EXPECT_TRUE(au::version_below("0.3.0-build9999", "0.3.1-build0000"));
  EXPECT_FALSE(au::version_below("0.3.0-build0034", "0.3.0-build0034"));
  EXPECT_FALSE(au::version_below("1.2.3", "9.9.9-build9999"));
  EXPECT_FALSE(au::version_below("9.9.9-build9999", "1.2.3"));
}

TEST(VersionTexts, RemoteBuildIsNewerAboveThePatchThreshold) {
  struct Case {
    const char* remote;
    bool newer;
  };
  // The next version needs a build above 33: 0034 is newer, 0033 is not. Later versions count even
  // with a low build such as 0001 or 0000, while the installed version does not count even with
  // build 9999. Texts that do not parse are never newer, however high their numbers look.
  const Case cases[] = {
      {KV_NEXT_VERSION "-build0034", true},
      {KV_AFTER_NEXT_VERSION "-build0001", true},
      {KV_NEXT_MINOR_VERSION "-build0000", true},
      {KV_AFTER_NEXT_VERSION "-dudiz0001", true},
      {KV_NEXT_VERSION "-dudiz0033", false},
      {KV_NEXT_VERSION "-build0033", false},
      {KV_PROJECT_VERSION "-build9999", false},
      {KV_PROJECT_VERSION "-build0034", false},
      {"0.3.5", false},
      {"0.3.5-build034", false},
      {"1.0.0", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv::client::app_installer::remote_build_is_newer(c.remote), c.newer) << c.remote;
}

// A policy that passes validation with the optional minimum version and deadline left unset. Tests
// change single fields of it, so a refusal can be put down to that one change.
au::Policy valid_policy() {
  au::Policy p;
  p.schema_version = 1;
  p.platform = "linux";
  p.revision = kRevision;
  p.latest_version = KV_NEXT_VERSION "-build0034";
  p.server_time = 1'700'000'000;
  p.remind = false;
  p.message = "请升级";
  p.update_url = std::string(kBase) + "/access";
  return p;
}

TEST(PolicyValidation, RefusesEveryBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(au::Policy&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"valid as is", [](au::Policy&) {}, true},
      {"schema 2", [](au::Policy& p) { p.schema_version = 2; }, false},
      {"other platform", [](au::Policy& p) { p.platform = "macos"; }, false},
      {"revision 63", [](au::Policy& p) { p.revision = std::string(63, 'a'); }, false},
      {"revision 65", [](au::Policy& p) { p.revision = std::string(65, 'a'); }, false},
      {"revision with g", [](au::Policy& p) { p.revision[10] = 'g'; }, false},
      {"revision upper case", [](au::Policy& p) { p.revision = std::string(32, 'A') + std::string(32, 'F'); }, true},
      {"latest unparsable", [](au::Policy& p) { p.latest_version = KV_NEXT_VERSION; }, false},
      {"message 1000 chinese",
       [](au::Policy& p) {
         // Each of these characters takes three bytes in UTF-8, so the message is 3,000 bytes long
         // and still valid: the limit of 1,000 counts characters, not bytes.
         p.message.clear();
         for (int k = 0; k < 1000; ++k) p.message += "升";
       },
       true},
      {"message 1001", [](au::Policy& p) { p.message = std::string(1001, 'x'); }, false},
      {"url other", [](au::Policy& p) { p.update_url = std::string(kBase) + "/access/"; }, false},
      {"server time 0", [](au::Policy& p) { p.server_time = 0; }, false},
      {"required after 0",
       [](au::Policy& p) {
         // The minimum is set as well, because a deadline without a minimum is refused by itself
         // (the next row); this way the zero is the one thing wrong.
         p.minimum_version = KV_NEXT_VERSION "-build0001";
         p.required_after = 0;
       },
       false},
      {"required after without minimum", [](au::Policy& p) { p.required_after = 5; }, false},
      {"minimum above latest", [](au::Policy& p) { p.minimum_version = KV_NEXT_VERSION "-build0035"; }, false},
      {"minimum equal to latest", [](au::Policy& p) { p.minimum_version = KV_NEXT_VERSION "-build0034"; }, true},
      {"minimum unparsable", [](au::Policy& p) { p.minimum_version = "0.3"; }, false},
  };
  for (const auto& c : cases) {
    au::Policy p = valid_policy();
    c.change(p);
    // Platform and download base come from the caller, not from the policy: the policy must name
    // the same platform, and its URL must be exactly the base followed by "/access", without a
    // trailing slash.
    auto r = p.validate("linux", kBase);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().display(), "App 升级策略无效") << c.name;
    }
  }
}

TEST(PolicyReading, AnyOrderUnknownKeysIgnoredAndTypesStrict) {
  // Leaves out remind, so that each line below can add it in its own way, and also the two
  // optional fields. A server time of 5 and the URL "u" are enough here, since reading checks keys
  // and types while validate() judges the values.
  const std::string base = R"("schemaVersion":1,"platform":"linux","revision":")" + kRevision +
                           R"(","latestVersion":")" KV_NEXT_VERSION
                           R"(-build0034","serverTime":5,"message":"m","updateUrl":"u")";
  // Passes without minimumVersion and requiredAfter: an optional field may be absent or null,
  // whereas remind, which is required, may be neither.
  EXPECT_TRUE(kv::json::read_text<au::Policy>("{\"remind\":true,\"extra\":[1]," + base + "}"));
  EXPECT_TRUE(kv::json::read_text<au::Policy>("{" + base + ",\"remind\":false,\"minimumVersion\":null}"));
  EXPECT_FALSE(kv::json::read_text<au::Policy>("{" + base + "}"));                  // remind missing
  EXPECT_FALSE(kv::json::read_text<au::Policy>("{" + base + ",\"remind\":null}"));  // remind null
  EXPECT_FALSE(kv::json::read_text<au::Policy>("{" + base + ",\"remind\":1}"));
  // Every value here is fine; the text is refused because platform appears twice, even with the
  // same value both times.
  EXPECT_FALSE(kv::json::read_text<au::Policy>("{" + base + ",\"remind\":true,\"platform\":\"linux\"}"));
  auto top = kv::json::read_text<au::Policy>("[]");
  ASSERT_FALSE(top.has_value());
  auto not_object = kv::json::read_text<au::Policy>("\"x\"");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_NE(not_object.error().message.find("struct Policy"), std::string::npos) << not_object.error().message;
}

// A monitor over a home of the test's own, with clocks the test moves.
struct Fixture {
  // Must stay declared before paths, which is initialised from it.
  TempDir home;
  kv::client::app_paths::AppPaths paths = paths_under(home.path());
  Clock::time_point mono = Clock::time_point(std::chrono::hours(1000));
  std::uint64_t wall = 1'800'000'000;

  // The clock functions keep a pointer to this fixture and read its members at each call. Moving
  // mono or wall thus takes effect in a monitor that already exists, and the fixture must outlive
  // that monitor.
  au::Environment env(std::string base = kBase) {
    au::Environment e;
    e.download_base = std::move(base);
    e.platform = "linux";
    e.monotonic = [this] { return mono; };
    e.wall_seconds = [this] { return wall; };
    return e;
  }
  // Writes the file as an earlier run would have left it, with a receipt time of the test's
  // choosing. Tests call it before they create the monitor that is to find the policy.
  void save(const au::Policy& p, std::uint64_t received_at) {
    put(paths.app_dir / "app-update-policy.json", au::SavedPolicy{p, received_at}.encode());
  }
};

TEST(MonitorStatus, NoSavedFileMeansNoPolicy) {
  Fixture f;
  au::Monitor monitor(f.paths, f.env());
  // Even without a policy the status carries the built-in version and a download address made from
  // the base, and a missing file is not reported as an error.
  EXPECT_EQ(monitor.status().to_json(),
            R"({"revision":null,"available":false,"mandatory":false,"remind":false,)"
            R"("currentVersion":")" KV_PROJECT_VERSION R"(-dudiz0033","latestVersion":null,"minimumVersion":null,)"
            R"("requiredAfter":null,"message":"","updateUrl":"https://download.test.invalid/access","error":null})");
}

TEST(MonitorStatus, SavedFileSizeLimitAndValidity) {
  Fixture f;
  au::Policy p = valid_policy();
  const std::string encoded = au::SavedPolicy{p, f.wall}.encode();
  // Pad with trailing white space to exactly the limit, then one byte more.
  put(f.paths.app_dir / "app-update-policy.json", encoded + std::string(32768 - encoded.size(), ' '));
  // White space after the JSON is harmless to the parser, so the length alone separates this file
  // of 32,768 bytes from the refused one of 32,769.
  EXPECT_TRUE(au::Monitor(f.paths, f.env()).status().revision.has_value());
  put(f.paths.app_dir / "app-update-policy.json", encoded + std::string(32769 - encoded.size(), ' '));
  EXPECT_FALSE(au::Monitor(f.paths, f.env()).status().revision.has_value());

  // A saved policy has to pass the same rules as a fetched one; a file that parses but breaks a
  // rule counts as no policy.
  p.server_time = 0;  // valid JSON, broken rule
  f.save(p, f.wall);
  EXPECT_FALSE(au::Monitor(f.paths, f.env()).status().revision.has_value());
  put(f.paths.app_dir / "app-update-policy.json", "{");
  EXPECT_FALSE(au::Monitor(f.paths, f.env()).status().revision.has_value());
}

// The wall clock serves to find how old the saved policy is; from then on the estimate follows the
// monotonic clock. The test moves only mono, so an estimate tied to wall would stay at 1040 and
// never reach the deadline.
TEST(MonitorStatus, MandatoryFollowsTheServerTimeEstimate) {
  Fixture f;
  au::Policy p = valid_policy();
  p.minimum_version = KV_NEXT_VERSION "-build0001";
  p.server_time = 1000;
  p.required_after = 1100;
  f.save(p, f.wall - 40);  // saved 40 s ago: the estimate starts at 1040
  au::Monitor monitor(f.paths, f.env());
  auto s = monitor.status();
  EXPECT_FALSE(s.mandatory);
  // The policy's own remind flag is false: a minimum above the built-in version is enough to
  // remind the user while the deadline is still ahead.
  EXPECT_TRUE(s.remind);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.required_after, 1100u);
  f.mono += std::chrono::seconds(59);  // 1099
  EXPECT_FALSE(monitor.status().mandatory);
  f.mono += std::chrono::seconds(1);  // 1100: equal counts
  EXPECT_TRUE(monitor.status().mandatory);
}

TEST(MonitorStatus, MinimumAndLatestAgainstTheBuiltInVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> minimum;
    std::string latest;
    bool remind_flag;
    bool available, mandatory, remind;
  };
  // The minimum is measured against the built-in version, and equal is good enough. Without a
  // deadline a minimum above it is mandatory at once, and that also turns remind on. When the
  // minimum is met, remind follows the policy's flag.
  const Case cases[] = {
      {"minimum above, no deadline", KV_NEXT_VERSION "-build0001", KV_NEXT_VERSION "-build0034", false, true, true,
       true},
      {"minimum equal", KV_PROJECT_VERSION "-build0033", KV_NEXT_VERSION "-build0034", false, true, false, false},
      {"minimum equal, remind", KV_PROJECT_VERSION "-build0033", KV_NEXT_VERSION "-build0034", true, true, false, true},
      {"latest equal", std::nullopt, KV_PROJECT_VERSION "-build0033", false, false, false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    au::Policy p = valid_policy();
    p.minimum_version = c.minimum;
    p.latest_version = c.latest;
    p.remind = c.remind_flag;
    f.save(p, f.wall);
    auto s = au::Monitor(f.paths, f.env()).status();
    EXPECT_EQ(s.available, c.available) << c.name;
    EXPECT_EQ(s.mandatory, c.mandatory) << c.name;
    EXPECT_EQ(s.remind, c.remind) << c.name;
  }
}

TEST(MonitorStatus, ClockSetBackGivesAgeZero) {
  Fixture f;
  au::Policy p = valid_policy();
  p.minimum_version = KV_NEXT_VERSION "-build0001";
  p.server_time = 1000;
  p.required_after = 1001;
  // The age would be minus 5000 s. Wrapped around as an unsigned number it would pass the deadline
  // at once; taken as negative it would put the estimate far before 1000. With age 0 the estimate
  // starts at 1000, and one second more reaches the deadline of 1001.
  f.save(p, f.wall + 5000);  // received "in the future"
  au::Monitor monitor(f.paths, f.env());
  EXPECT_FALSE(monitor.status().mandatory);
  f.mono += std::chrono::seconds(1);
  EXPECT_TRUE(monitor.status().mandatory);
}

// ---- refresh against the local HTTPS stand-in ---------------------------------------------------

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = service_.start((f_.home.path() / "service").string());
    ASSERT_TRUE(started) << started.error().message;
  }
  // Points the monitor at the local service and adds the service's own root certificate, without
  // which its HTTPS certificate would not verify.
  au::Environment env() {
    au::Environment e = f_.env(service_.public_base());
    e.http.test_ca_file = service_.root_ca();
    return e;
  }
  std::string path() const { return "/public/client-app-update/linux?version=" KV_PROJECT_VERSION "-dudiz0033"; }
  // With once set the answer is meant for a single request, which lets a test line up a different
  // one for each refresh. A failed ASSERT in here leaves this helper only; the calling test runs
  // on.
  void answer(int status, const std::string& body, bool once = false) {
    ASSERT_TRUE(service_.script({{"endpoint", "public"},
                                 {"method", "GET"},
                                 {"path", path()},
                                 {"status", status},
                                 {"body", body},
                                 {"once", once}}));
  }
  // Repeats the first character 64 times, so it must be a hexadecimal digit for the policy to be
  // valid. Different letters let a test tell which answer was taken. The URL is made from the
  // service's base, as validation compares it with the base in env().
  std::string policy_text(const std::string& revision_char = "b") {
    au::Policy p = valid_policy();
    p.revision = std::string(64, revision_char[0]);
    p.update_url = service_.public_base() + "/access";
    return kv::json::to_compact(p);
  }
  std::filesystem::path file() const { return f_.paths.app_dir / "app-update-policy.json"; }

  // Declared before service_, and so destroyed after it: the service's files lie in this fixture's
  // home, which must exist until the service has ended.
  Fixture f_;
  kv::testing::AccessService service_;
};

TEST_F(Refresh, StoresTheAcceptedPolicyByteForByte) {
  answer(200, policy_text());
  au::Monitor monitor(f_.paths, env());
  auto s = monitor.refresh(true);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->revision, std::string(64, 'b'));
  EXPECT_EQ(s->error, std::nullopt);
  // The file wraps the policy and adds receivedAt, which is the fixture's wall clock. Unset
  // optional fields are written as null, and the order of the keys is fixed.
  EXPECT_EQ(slurp(file()), R"({"policy":{"schemaVersion":1,"platform":"linux","revision":")" + std::string(64, 'b') +
                               R"(","latestVersion":")" KV_NEXT_VERSION
                               R"(-build0034","minimumVersion":null,"requiredAfter":null,)"
                               R"("serverTime":1700000000,"remind":false,"message":"请升级","updateUrl":")" +
                               service_.public_base() + R"(/access"},"receivedAt":1800000000})");
  EXPECT_EQ(kv::testing::mode_of(file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(f_.paths.app_dir / "app-update-policy.json.tmp"));
  // The request carried the version text and nothing else of ours.
  auto log = service_.log();
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  EXPECT_EQ(log->back()["path"], path());
  // A restarted monitor takes the saved copy up.
  EXPECT_EQ(au::Monitor(f_.paths, env()).status().revision, std::string(64, 'b'));
}

TEST_F(Refresh, EachFailureHasItsTextAndKeepsThePolicy) {
  // An accepted policy has to be in place first; without one the checks below could not show that
  // a failure keeps it.
  answer(200, policy_text("c"), true);
  au::Monitor monitor(f_.paths, env());
  ASSERT_TRUE(monitor.refresh(true));
  const std::string saved = slurp(file());

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  au::Policy wrong_url = valid_policy();
  // The status is judged before the body: the 404 carries a valid policy and is still refused. A
  // 302 is neither followed nor taken as unavailable, so its body goes to the JSON parser, which
  // stops at the first character. An empty error text means that only the kind of error is
  // compared.
  const Case cases[] = {
      {"server error", 503, "{}", "App 升级策略暂不可用"},
      {"not found", 404, policy_text("d"), "App 升级策略暂不可用"},
      {"redirect not followed", 302, "moved", "配置数据无效: expected value at line 1 column 1"},
      {"too large", 200, std::string(32769, ' '), "App 升级策略过大"},
      {"not json", 200, "{", ""},
      {"wrong url", 200, kv::json::to_compact(wrong_url), "App 升级策略无效"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, true);
    // Forced, because the test clock stands still here and an unforced refresh within the same
    // minute would be skipped.
    auto r = monitor.refresh(true);
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    } else {
      EXPECT_EQ(r.error().kind(), kv::client::AppError::Kind::Json) << c.name;
    }
    // The caller gets the precise error, while the status shows one general text for all of these
    // failures next to the policy kept from before.
    auto s = monitor.status();
    EXPECT_EQ(s.revision, std::string(64, 'c')) << c.name;
    EXPECT_EQ(s.error, "暂时无法检查 App 升级，保留已接收的策略并后台重试") << c.name;
    EXPECT_EQ(slurp(file()), saved) << c.name;
  }
  // An answer whose body breaks off.
  ASSERT_TRUE(service_.script({{"endpoint", "public"},
                               {"method", "GET"},
                               {"path", path()},
                               {"status", 200},
                               {"body", policy_text("f")},
                               {"cutBodyAt", 10},
                               {"once", true}}));
  auto cut = monitor.refresh(true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "读取 App 升级策略失败");
  EXPECT_EQ(monitor.status().revision, std::string(64, 'c'));

  // A body of exactly the limit is read (and then judged as JSON).
  std::string exact = policy_text("e");
  exact += std::string(32768 - exact.size(), ' ');
  answer(200, exact, true);
  auto ok = monitor.refresh(true);
  ASSERT_TRUE(ok) << ok.error().display();
  // A successful refresh also clears the error text that the failures above left in the status.
  EXPECT_EQ(ok->error, std::nullopt);
  EXPECT_EQ(ok->revision, std::string(64, 'e'));
}

TEST_F(Refresh, UnreachableServer) {
  au::Environment e = env();
  e.download_base = "https://127.0.0.1:1";
  au::Monitor monitor(f_.paths, e);
  auto r = monitor.refresh(true);
  ASSERT_FALSE(r);
  // A failed connection has a text of its own, which differs from the one for an error status in
  // its last character.
  EXPECT_EQ(r.error().display(), "App 升级策略暂不可达");
}

TEST_F(Refresh, AtMostOnceAMinuteUnlessForced) {
  answer(200, policy_text());
  au::Monitor monitor(f_.paths, env());
  auto count = [&] {
    auto log = service_.log();
    return log ? log->size() : 0u;
  };
  const auto before = count();
  ASSERT_TRUE(monitor.refresh(false));  // start-up pass fetches
  f_.mono += std::chrono::seconds(10);
  ASSERT_TRUE(monitor.refresh(true));  // user refresh 10 s later fetches
  // This is 60 s after the first fetch but 50 s after the forced one. It is skipped because a
  // forced refresh starts the minute anew.
  f_.mono += std::chrono::seconds(50);
  ASSERT_TRUE(monitor.refresh(false));  // 50 s after the forced one: skipped
  EXPECT_EQ(count(), before + 2);
  f_.mono += std::chrono::seconds(10);
  ASSERT_TRUE(monitor.refresh(false));  // 60 s: fetches
  EXPECT_EQ(count(), before + 3);
}

TEST_F(Refresh, ASecondRefreshDuringAFetchAnswersAtOnce) {
  ASSERT_TRUE(service_.script({{"endpoint", "public"},
                               {"method", "GET"},
                               {"path", path()},
                               {"status", 200},
                               {"body", policy_text()},
                               {"delayMs", 1500}}));
  au::Monitor monitor(f_.paths, env());
  std::thread slow([&] { EXPECT_TRUE(monitor.refresh(true)); });
  // Wait (bounded) until the slow fetch has reached the server, then refresh again.
  for (int k = 0; k < 200; ++k) {
    auto log = service_.log();
    if (log && !log->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto started = Clock::now();
  auto second = monitor.refresh(true);
  // Waiting for the slow fetch would take most of its 1,500 ms; the bound of 1,000 ms tells an
  // immediate answer from one that queued behind it.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, std::nullopt);  // still the status from before the fetch
  slow.join();
  EXPECT_EQ(monitor.status().revision, std::string(64, 'b'));
}

// The new policy takes effect even when it cannot be saved: refresh reports the write error, yet
// the status already has the new revision.
TEST_F(Refresh, UnwritableDirectoryKeepsTheNewPolicyInMemory) {
  answer(200, policy_text());
  au::Monitor monitor(f_.paths, env());
  // A directory where the temporary file must go makes the write fail.
  std::filesystem::create_directory(f_.paths.app_dir / "app-update-policy.json.tmp");
  auto r = monitor.refresh(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kv::client::AppError::Kind::Io);
  EXPECT_EQ(monitor.status().revision, std::string(64, 'b'));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Refresh, BackgroundLoopFetchesEveryMinuteAndLogsFailures) {
  answer(503, "{}");
  kv::testing::ScopedLog process_log(f_.paths.log_dir);  // ends after the runtime whose tasks write to it
  au::Monitor monitor(f_.paths, env());
  kv::client::runtime::Runtime runtime(2);
  std::vector<kv::client::runtime::Duration> pauses;
  auto second_pause = std::make_shared<std::promise<void>>();
  // Stands in for the loop's pause. Moving the clock by 60 s makes the next unforced refresh due
  // without real waiting. The second pause signals the test and then sleeps for an hour, so no
  // third pass adds a fetch or changes pauses while the test reads them.
  au::Sleeper sleeper = [&](kv::client::runtime::Duration d) -> kv::client::runtime::Task<void> {
    pauses.push_back(d);
    f_.mono += std::chrono::seconds(60);
    if (pauses.size() == 2) second_pause->set_value();
    if (pauses.size() >= 2) co_await kv::client::runtime::sleep_for(std::chrono::hours(1));
  };
  runtime.spawn(au::refresh_loop(monitor, runtime.blocking_pool(), sleeper));
  // Waiting on the promise also orders the threads: what the loop wrote to pauses before the
  // signal is visible to the checks below.
  ASSERT_EQ(second_pause->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0], std::chrono::seconds(60));
  auto log = service_.log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), 2u);  // one fetch per pass
  const std::string lines = slurp(f_.paths.log_dir / "access.log");
  EXPECT_NE(lines.find(" component=app-update policy refresh deferred: App 升级策略暂不可用\n"), std::string::npos)
      << lines;
  EXPECT_EQ(monitor.status().error, "暂时无法检查 App 升级，保留已接收的策略并后台重试");
}

}  // namespace

namespace {

TEST(OpenDownload, StartsTheOpenerWithTheDownloadPage) {
  TempDir dir;
  const auto opener = dir.path() / "opener";
  const auto record = dir.path() / "opened";
  // The script writes to a temporary name and then renames it, so the record appears complete or
  // not at all. "$*" joins all arguments, so an extra one would show up in the comparison.
  put(opener, "#!/bin/sh\nprintf '%s' \"$*\" > " + record.string() + ".tmp && mv " + record.string() + ".tmp " +
                  record.string() + "\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ASSERT_TRUE(au::open_download(opener.string(), kBase));
  // open_download may return before the opener has done its work, so the test polls for the
  // record, with about 3 s of pauses at most.
  for (int k = 0; k < 300 && !std::filesystem::exists(record); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slurp(record), "https://download.test.invalid/access");

  // An opener that does not exist is reported to the caller as an error and does not pass
  // unnoticed.
  auto missing = au::open_download((dir.path() / "none").string(), kBase);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "无法打开官方下载页");
}

}  // namespace
