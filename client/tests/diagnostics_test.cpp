/*
 * Drives the diagnostics logger through its public calls and judges it by what ends up on disk. A
 * fixture gives each LoggerTest case its own temporary directory and a clock the test sets by
 * hand, so time windows and archive ages are exact to the second. A write is followed by reading
 * the log back, or by looking at the numbered archives, file modes or file types where these
 * matter. The last test works on the process-wide logger instead, through initialize, event and
 * exchange_logger, and must hand back the state it found.
 */
#include "base/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "kv/unique_fd.hpp"
#include "process_state.hpp"
#include "scoped_log.hpp"
#include "test_support.hpp"

namespace kv::client::diagnostics {
namespace {

using kv::testing::read_all;
using kv::testing::TempDir;
using kv::testing::write_all;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::int64_t start = 1'700'000'000;

class LoggerTest : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return dir_ / "logs/access.log"; }
  std::filesystem::path archive(int n) const { return log().string() + "." + std::to_string(n); }
  void at(std::int64_t unix_seconds) { now_ = system_clock::time_point(seconds(unix_seconds)); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_all(log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void set_mtime(const std::filesystem::path& path, std::int64_t unix_seconds) {
    timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dir_;
  // Members are built in this order: logger_ takes its path from dir_ and its clock reads now_, so
  // both must stay declared above it. They are also destroyed after it.
  system_clock::time_point now_ = system_clock::time_point(seconds(start));
  Logger logger_{log(), [this] { return now_; }};
};

struct CleanCase {
  std::string name;
  std::string component;
  std::string text;
  std::string line;  // without the time
  friend void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
};

class LoggerCleaning : public LoggerTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(LoggerCleaning, WritesTheCleanedComponentAndText) {
  logger_.write(GetParam().component, GetParam().text);
  // The ASSERT guards the index on the next line. getline strips the newline, so the end of the
  // line is checked on the raw file.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], std::to_string(start) + " " + GetParam().line);
  EXPECT_EQ(read_all(log()).back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerCleaning,
    ::testing::Values(
        CleanCase{"Plain", "app", "Kestrelvane Vevavu started", "component=app Kestrelvane Vevavu started"},
        CleanCase{"DisallowedCharactersDropped", "app update/λ", "x", "component=appupdate x"},
        CleanCase{"ComponentCutTo32", std::string(40, 'c'), "x", "component=" + std::string(32, 'c') + " x"},
        CleanCase{"CutCountsOnlyKeptCharacters", "a/" + std::string(35, 'b'), "x",
                  "component=a" + std::string(31, 'b') + " x"},
        CleanCase{"EmptyComponent", "//", "x", "component= x"},
        CleanCase{"LineBreaksBecomeSpaces", "proxy", "a\r\nb\nc", "component=proxy a  b c"},
        CleanCase{"TextCutTo4096", "app", std::string(5000, 't'), "component=app " + std::string(4096, 't')},
        CleanCase{"TextCutCountsCharacters", "app",
                  [] {
                    // Each é takes two bytes in UTF-8: 5000 of them are 10000 bytes and the kept
                    // 4096 are 8192. A cut counted in bytes would leave 2048 characters and fail.
                    std::string s;
                    for (int i = 0; i < 5000; ++i) s += "é";
                    return s;
                  }(),
                  "component=app " +
                      [] {
                        std::string s;
                        for (int i = 0; i < 4096; ++i) s += "é";
                        return s;
                      }()}),
    [](const auto& info) { return info.param.name; });

struct WindowCase {
  std::string name;
  std::vector<std::int64_t> offsets;  // seconds after start at which the same line is written
  std::size_t lines;
  friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class LoggerDuplicates : public LoggerTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(LoggerDuplicates, DropsALineWrittenLessThan300SecondsBefore) {
  for (auto offset : GetParam().offsets) {
    at(start + offset);
    logger_.write("proxy", "maintenance failed: x");
  }
  EXPECT_EQ(lines().size(), GetParam().lines);
}

// The window is measured from the last line written, not the last one tried. With 0, 299, 300 the
// first is written, 299 is dropped, and 300 - 0 = 300 is no longer under the limit, so two lines
// remain. With 300, 0, 100 the clock falls behind the stored time and the line still counts as a
// duplicate, which leaves one.
INSTANTIATE_TEST_SUITE_P(Cases, LoggerDuplicates,
                         ::testing::Values(WindowCase{"Within299", {0, 299}, 1}, WindowCase{"At300", {0, 299, 300}, 2},
                                           // a dropped line does not renew its stored time
                                           WindowCase{"RepeatedWithoutPause", {0, 100, 200, 299, 300, 301}, 2},
                                           WindowCase{"ClockGoesBack", {300, 0, 100}, 1}),
                         [](const auto& info) { return info.param.name; });

// Duplicates are compared after cleaning. The second write becomes app-update with "a b", the same
// as the first, and is dropped; the third keeps its trailing space, so it differs and makes two
// lines.
TEST_F(LoggerTest, LinesThatDifferOnlyInCleanedCharactersAreDuplicates) {
  logger_.write("app-update", "a\nb");
  logger_.write("app-update/!", "a\rb");
  logger_.write("app-update", "a b ");
  EXPECT_EQ(lines().size(), 2u);
}

// The line at 200 falls between copies of another. The copy at 299 is still dropped and the one at
// 300 written, so times are remembered per line, not just for the latest one.
TEST_F(LoggerTest, OtherLinesDoNotResetTheWindow) {
  logger_.write("app", "one");
  at(start + 200);
  logger_.write("app", "two");
  at(start + 299);
  logger_.write("app", "one");
  at(start + 300);
  logger_.write("app", "one");
  EXPECT_EQ(lines(), (std::vector<std::string>{std::to_string(start) + " component=app one",
                                               std::to_string(start + 200) + " component=app two",
                                               std::to_string(start + 300) + " component=app one"}));
}

TEST_F(LoggerTest, CreatesTheLogPrivately) {
  logger_.write("app", "x");
  EXPECT_EQ(kv::testing::mode_of(log()), 0600u);
  EXPECT_EQ(kv::testing::mode_of(log().parent_path()), 0700u);
}

struct RotationCase {
  std::string name;
  std::uintmax_t size;
  bool rotates;
  friend void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }
};

class LoggerRotation : public LoggerTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LoggerRotation, RotatesOnceTheLogHasReached5MiB) {
  // The empty file is stretched to the wanted length, so the boundary is met exactly: 5 * 1024 *
  // 1024 = 5242880 rotates, one byte less does not.
  write_all(log(), "");
  std::filesystem::resize_file(log(), GetParam().size);
  logger_.write("app", "next");
  if (GetParam().rotates) {
    EXPECT_EQ(std::filesystem::file_size(archive(1)), GetParam().size);
    EXPECT_EQ(lines().size(), 1u);
  } else {
    EXPECT_FALSE(std::filesystem::exists(archive(1)));
    EXPECT_GT(std::filesystem::file_size(log()), GetParam().size);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggerRotation,
                         ::testing::Values(RotationCase{"Exactly5MiB", 5'242'880, true},
                                           RotationCase{"OneByteLess", 5'242'879, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LoggerTest, RotationShiftsArchivesAndKeepsThree) {
  // Both passes run at the same clock time, so the text differs between them; the same text would
  // be dropped as a duplicate. In each pass the full log becomes .1, "one" moves to .2 and "two"
  // to .3, where it replaces "three" if that exists.
  for (bool with_third : {false, true}) {
    SCOPED_TRACE(with_third ? "with .3" : "without .3");
    write_all(archive(1), "one");
    write_all(archive(2), "two");
    if (with_third) write_all(archive(3), "three");
    write_all(log(), std::string(5'242'880, 'L'));
    logger_.write("app", with_third ? "second" : "first");
    EXPECT_EQ(read_all(archive(2)), "one");
    EXPECT_EQ(read_all(archive(3)), "two");
    EXPECT_EQ(std::filesystem::file_size(archive(1)), 5'242'880u);
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(log().string() + ".4"));
  }
}

TEST_F(LoggerTest, DeletesArchivesFourteenDaysOldOrOlder) {
  write_all(archive(1), "young");
  write_all(archive(2), "old");
  write_all(archive(3), "future");
  // Fourteen days are 14 * 86400 = 1209600 seconds, so .1 is one second too young and .2 just old
  // enough. A time in the future counts as young. There is no log yet, so nothing rotates and the
  // archives keep their numbers.
  set_mtime(archive(1), start - 1'209'599);
  set_mtime(archive(2), start - 1'209'600);
  set_mtime(archive(3), start + 10'000'000);
  logger_.write("app", "x");
  EXPECT_TRUE(std::filesystem::exists(archive(1)));
  EXPECT_FALSE(std::filesystem::exists(archive(2)));
  EXPECT_TRUE(std::filesystem::exists(archive(3)));
}

TEST_F(LoggerTest, AnUnwritableLogDirectoryLosesLinesSilently) {
  write_all(dir_ / "logs", "a file where the directory belongs");
  logger_.write("app", "lost");
  at(start + 1);
  logger_.write("app", "also lost");
  EXPECT_EQ(read_all(dir_ / "logs"), "a file where the directory belongs");
}

TEST_F(LoggerTest, WritesOnlyARegularFileAtTheLogPath) {
  std::filesystem::create_directories(dir_ / "logs");
  write_all(dir_ / "elsewhere", "kept");
  std::filesystem::create_symlink(dir_ / "elsewhere", log());
  logger_.write("app", "not through a link");
  EXPECT_EQ(read_all(dir_ / "elsewhere"), "kept");
  std::filesystem::remove(log());
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  // A reader must be open, or a non-blocking open for writing would fail by itself and the test
  // would prove little. O_NONBLOCK lets this side open without a writer and makes the read below
  // return 0 or -1 instead of waiting.
  kv::UniqueFd reader(::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  at(start + 1);
  logger_.write("app", "not into a pipe");  // returns instead of writing into the FIFO
  char byte = 0;
  EXPECT_LE(::read(reader.get(), &byte, 1), 0);  // nothing was written into it
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
  std::vector<std::thread> writers;
  // Four threads with 50 lines give 200, and the component and the number make the lines distinct,
  // so none is lost as a duplicate.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i)
        logger_.write("w" + std::to_string(t), std::string(200, 'a' + t) + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  auto all = lines();
  ASSERT_EQ(all.size(), 200u);
  for (const auto& line : all) {
    // The text has no space, so it starts after the last one. Its first 200 characters must be one
    // repeated letter; a piece of another thread's line would break the run.
    auto text = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(std::string(200, text[0]), text.substr(0, 200)) << line;
  }
}

// Every test of this program leaves the process-wide logger as it found it (ScopedLog): a test
// that logs does not write into the folder, nor meet the remembered lines, of one before it.
[[maybe_unused]] const bool process_log_watched = kv::testing::watch_process_state("the process-wide logger", [] {
  const Logger* current = logger();
  return current == nullptr ? std::string("none") : current->log_path().string();
});

// The program's logger, from a process without one: events before initialize are dropped, and a
// second initialize keeps the first logger.
TEST(DiagnosticsGlobal, DropsEventsBeforeInitializeAndKeepsTheFirstLogger) {
  TempDir first_home, second_home;
  auto first = app_paths::AppPaths::discover(first_home.path().string(), {});
  auto second = app_paths::AppPaths::discover(second_home.path().string(), {});
  ASSERT_TRUE(first && second);
  kv::testing::ScopedLog none;

  event("app", "before");
  EXPECT_FALSE(std::filesystem::exists(first->log_dir));

  initialize(*first);
  const Logger* made = logger();
  ASSERT_NE(made, nullptr);
  initialize(*second);
  EXPECT_EQ(logger(), made);
  event("app", "Kestrelvane Vevavu started");
  EXPECT_NE(read_all(first->log_dir / "access.log").find(" component=app Kestrelvane Vevavu started\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(second->log_dir));
  // The program keeps its logger to the end; the test frees the one initialize made.
  std::unique_ptr<Logger>(exchange_logger(nullptr)).reset();
}

}  // namespace
}  // namespace kv::client::diagnostics
