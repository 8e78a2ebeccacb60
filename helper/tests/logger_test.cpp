/*
 * Drives a rotating file logger against a real temporary directory and compares the files it
 * leaves with exact expected text. A fixture supplies the log path and a settable wall clock;
 * tests that need a starting state write files first, then log an event and read everything back.
 * Rotation and age pruning are therefore seen only through their effect on disk. The journal tests
 * swap the real sink for a callback that collects lines, on a second clock the test moves by hand.
 * The last tests cover how a journal stream is recognised and how priority prefixes are written
 * and detected.
 */
#include "base/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kv/unique_fd.hpp"
#include "test_support.hpp"

namespace kv::helper {
namespace {

using namespace std::chrono_literals;
using kv::testing::exists_no_follow;
using kv::testing::read_file;
using kv::testing::TempDir;
using kv::testing::write_file;
using Clock = std::chrono::system_clock;

// Expected lines spell this number out as their timestamp and archive ages are computed from it,
// so changing it here breaks literal strings further down that the compiler can't check.
constexpr std::int64_t now_seconds = 1'700'000'000;

class Logger : public ::testing::Test {
 protected:
  // The clock callback captures the fixture and reads now on each call, so a test may move the
  // time after the logger is built. The logger must not outlive the fixture.
  RotatingLogger make(std::uint64_t max_bytes, std::uint8_t max_files) {
    return RotatingLogger(log, max_bytes, max_files, [this] { return now; });
  }
  // Sets access and modification time to whole seconds, which keeps checks at a one-second edge
  // exact. A failed assertion here returns from this helper only; the calling test carries on.
  void set_mtime(const std::string& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Must stay declared before log, whose initializer uses it, since members are initialized in
  // declaration order. The logs subdirectory isn't created here: tests that plant files create it,
  // the others leave that to the logger.
  TempDir dir;
  std::string log = dir / "logs/helper.log";
  Clock::time_point now = Clock::time_point(std::chrono::seconds(now_seconds));
};

TEST_F(Logger, NeverWritesThroughALinkOrIntoAnythingButARegularFile) {
  auto logger = make(1 << 20, 3);
  std::filesystem::create_directories(dir / "logs");
  write_file(dir / "root-only", "secret\n");
  std::filesystem::create_symlink(dir / "root-only", log);
  logger.event("request", "helper request failed: planted");
  EXPECT_EQ(read_file(dir / "root-only"), "secret\n");
  // Removes the link itself, not the file it points to, and so frees the path for the pipe.
  std::filesystem::remove(log);

  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // A non-blocking open for reading succeeds on a pipe that has no writer yet. With this reader in
  // place a writer could open the pipe as well, so an empty read means the logger refused the file
  // type, not that it lacked a reader.
  kv::UniqueFd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  logger.event("request", "not into a pipe");  // returns at once, writes nothing
  char byte = 0;
  // Zero means no writer is attached, and -1 means one is attached but sent nothing; both count as
  // nothing written.
  EXPECT_LE(::read(reader.get(), &byte, 1), 0);  // nothing was written into it
}

// The carriage return and the newline each become one space, hence the two spaces in "a  b".
// Without that, a message could start a line of its own and pass for another event.
TEST_F(Logger, WritesOneCleanedLinePerEvent) {
  auto logger = make(1 << 20, 3);
  logger.event("helper", "a\r\nb");
  logger.event("monitor", std::string("second"));
  EXPECT_EQ(read_file(log), "1700000000 component=helper a  b\n1700000000 component=monitor second\n");
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(kv::testing::lstat_of(log).st_mode & 07777, 0600u);
}

// The limit counts characters, not bytes: of 5000 two-byte characters 4096 stay, which is 8192
// bytes, and none is split. The timestamp and component in front don't use up the allowance.
TEST_F(Logger, CutsTheMessageAt4096Characters) {
  std::string message;
  for (int k = 0; k < 5000; ++k) message += "\xC3\xA9";  // é, two bytes
  make(1 << 20, 3).event("helper", message);
  std::string prefix = "1700000000 component=helper ";
  EXPECT_EQ(read_file(log), prefix + message.substr(0, 8192) + "\n");
}

// Five seconds before the epoch would give a negative timestamp; it is written as 0 instead.
TEST_F(Logger, ClockBefore1970WritesZero) {
  now = Clock::time_point(-5s);
  make(1 << 20, 3).event("helper", "x");
  EXPECT_EQ(read_file(log), "0 component=helper x\n");
}

TEST_F(Logger, RotatesOnlyOnceTheLimitIsReached) {
  std::filesystem::create_directories(dir / "logs");
  write_file(log, std::string(99, 'x'));
  auto logger = make(100, 1);
  logger.event("helper", "below");
  EXPECT_FALSE(exists_no_follow(log + ".1"));  // 99 bytes: under the limit, no rotation
  logger.event("helper", "at");                // the file is now over the limit
  // Only the first 99 characters are compared, because the archive also ends with the "below"
  // line.
  EXPECT_EQ(read_file(log + ".1").substr(0, 99), std::string(99, 'x'));
  EXPECT_EQ(read_file(log), "1700000000 component=helper at\n");
}

// A log of exactly 100 bytes already counts as full. With one archive allowed, the old .1 is
// overwritten and not pushed on to .2.
TEST_F(Logger, SingleArchiveIsReplacedByTheFullLog) {
  std::filesystem::create_directories(dir / "logs");
  write_file(log, std::string(100, 'n'));
  write_file(log + ".1", "old archive");
  make(100, 1).event("helper", "fresh");
  EXPECT_EQ(read_file(log + ".1"), std::string(100, 'n'));
  EXPECT_EQ(read_file(log), "1700000000 component=helper fresh\n");
  EXPECT_FALSE(exists_no_follow(log + ".2"));
}

// With three archives allowed, "three" is dropped from the last place even though .2 was free,
// "one" moves from .1 to .2, and the full log becomes .1. Nothing moves into .3, because there was
// no .2 to shift.
TEST_F(Logger, ArchivesShiftAroundAGap) {
  std::filesystem::create_directories(dir / "logs");
  write_file(log, std::string(100, 'n'));
  write_file(log + ".1", "one");
  write_file(log + ".3", "three");
  make(100, 3).event("helper", "fresh");
  EXPECT_EQ(read_file(log + ".1"), std::string(100, 'n'));
  EXPECT_EQ(read_file(log + ".2"), "one");
  EXPECT_FALSE(exists_no_follow(log + ".3"));
  EXPECT_EQ(read_file(log), "1700000000 component=helper fresh\n");
}

TEST_F(Logger, PrunesArchivesFourteenDaysOldToTheSecond) {
  std::filesystem::create_directories(dir / "logs");
  // Comes to 1,209,600 seconds. An archive of exactly that age is removed, and one a second
  // younger stays.
  const std::int64_t lifetime = 14 * 24 * 3600;
  struct Archive {
    int number;
    std::int64_t mtime;
    bool kept;
  } archives[] = {{1, now_seconds - lifetime, false},
                  {2, now_seconds - lifetime + 1, true},
                  {3, now_seconds + 3600, true},  // in the future: skipped
                  {4, now_seconds - 10 * lifetime, false}};
  for (const auto& a : archives) {
    write_file(log + "." + std::to_string(a.number), "archive");
    set_mtime(log + "." + std::to_string(a.number), a.mtime);
  }
  write_file(log, "live\n");
  set_mtime(log, now_seconds - 10 * lifetime);  // the live file is never pruned by age
  // The live file is far below this limit, so nothing rotates and the archive numbers stay put for
  // the checks below. It also shows that pruning doesn't wait for a rotation.
  make(1 << 20, 4).event("helper", "x");
  for (const auto& a : archives)
    EXPECT_EQ(exists_no_follow(log + "." + std::to_string(a.number)), a.kept) << "archive " << a.number;
  EXPECT_EQ(read_file(log), "live\n1700000000 component=helper x\n");
}

// The same logger is used on both sides of the deletion, so it can't rely on a directory or file
// it found earlier. The first line is lost with the directory.
TEST_F(Logger, RecreatesADeletedLogDirectory) {
  auto logger = make(1 << 20, 3);
  logger.event("helper", "one");
  std::filesystem::remove_all(dir / "logs");
  logger.event("helper", "two");
  EXPECT_EQ(read_file(log), "1700000000 component=helper two\n");
}

TEST_F(Logger, EventsToADirectoryPathAreDroppedQuietly) {
  std::filesystem::create_directories(log);
  // A directory may report a size above 100 bytes, so the low limit also checks that it isn't
  // renamed to .1 like a full log.
  auto logger = make(100, 2);
  logger.event("helper", "lost");
  EXPECT_TRUE(std::filesystem::is_directory(log));
  EXPECT_FALSE(exists_no_follow(log + ".1"));
}

// Copies share one lock: with rotations happening while many threads log, no line is torn and
// none is lost while the archives hold them all.
TEST_F(Logger, CopiesSerialiseLinesAndRotations) {
  // Ten archives and the live file hold far more than the lines written here, so a missing line
  // can't be blamed on the oldest archive being dropped.
  auto logger = make(4096, 10);
  constexpr int threads = 6, events = 100;  // about 28 KB: seven files of 4 KB
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([copy = logger.clone(), t] {
      for (int k = 0; k < events; ++k)
        copy.event("helper", "thread " + std::to_string(t) + " event " + std::to_string(k));
    });
  for (auto& thread : pool) thread.join();

  const std::regex line("1700000000 component=helper thread \\d event \\d+");
  int lines = 0;
  for (int k = 0; k <= 10; ++k) {
    std::string path = k == 0 ? log : log + "." + std::to_string(k);
    std::istringstream in(read_file(path));
    std::string text;
    while (std::getline(in, text)) {
      // The expression has to match the whole line, so two lines run together or one cut short
      // both fail.
      EXPECT_TRUE(std::regex_match(text, line)) << text;
      ++lines;
    }
    if (k > 0 && exists_no_follow(path)) {
      // A log becomes an archive only after reaching the limit. A smaller one would mean that two
      // copies rotated for the same full file.
      EXPECT_GE(std::filesystem::file_size(path), 4096u) << path;
    }
  }
  EXPECT_EQ(lines, threads * events);
}

// ---------------------------------------------------------------------------------------------
// The journal beside the file.

// A journal whose lines are collected, on a clock the test moves.
struct CollectedJournal {
  std::vector<std::string> lines;
  // Separate from the fixture's clock: moving it affects how long repeats are held back, while
  // file timestamps stay the same.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // Both callbacks capture this object, so it must stay where it was built. The journal of a copy
  // would still write to the first object's lines and read its clock.
  std::shared_ptr<Journal> journal =
      std::make_shared<Journal>([this](std::string_view bytes) { lines.emplace_back(bytes); }, [this] { return now; });
};

TEST_F(Logger, NoticesWarningsAndErrorsAlsoGoToTheJournalAndTheFileIsUnchanged) {
  CollectedJournal journal;
  auto logger = make(1 << 20, 3).with_journal(journal.journal);
  logger.event("helper", "ordinary");
  logger.event(Priority::Info, "helper", "informative");
  logger.event(Priority::Notice, "helper", "proxy helper stopped on SIGTERM");
  logger.event(Priority::Warning, "runtime-helper", "proxy helper failed: a\r\nb");
  logger.clone().event(Priority::Error, "engine", "from a copy");
  EXPECT_EQ(read_file(log),
            "1700000000 component=helper ordinary\n"
            "1700000000 component=helper informative\n"
            "1700000000 component=helper proxy helper stopped on SIGTERM\n"
            "1700000000 component=runtime-helper proxy helper failed: a  b\n"
            "1700000000 component=engine from a copy\n");
  // Events without a priority and those at Info stay out of the journal. The rest carry <5>, <4>
  // or <3> and no timestamp, and a clone keeps the journal of the logger it came from.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"<5>component=helper proxy helper stopped on SIGTERM\n",
                                                     "<4>component=runtime-helper proxy helper failed: a  b\n",
                                                     "<3>component=engine from a copy\n"}));
  // Without a journal the same events reach the file alone.
  make(1 << 20, 3).event(Priority::Error, "engine", "file only");
  EXPECT_EQ(journal.lines.size(), 3u);
}

// A failure that repeats (a worker restarted again and again) shows in the journal once within
// ten minutes; the file keeps every line.
TEST_F(Logger, RepeatedLineReachesTheJournalOnceWithinTenMinutes) {
  CollectedJournal journal;
  auto logger = make(1 << 20, 3).with_journal(journal.journal);
  const std::string failed = "<4>component=runtime-helper proxy helper failed: /x/sing-box: gone\n";
  const std::string exited = "<4>component=runtime-helper helper exited: exit status: 1\n";
  // Three rounds give six lines in the file but one of each text in the journal, as the clock
  // moves only six seconds.
  for (int k = 0; k < 3; ++k) {
    logger.event(Priority::Warning, "runtime-helper", "proxy helper failed: /x/sing-box: gone");
    logger.event(Priority::Warning, "runtime-helper", "helper exited: exit status: 1");
    journal.now += 2s;
  }
  logger.event(Priority::Error, "runtime-helper", "helper exited: exit status: 1");  // another priority
  EXPECT_EQ(journal.lines,
            (std::vector<std::string>{failed, exited, "<3>component=runtime-helper helper exited: exit status: 1\n"}));
  // Puts the clock past the window whether it is counted from the first sending or from the last
  // repeat.
  journal.now += Journal::repeat_window;
  logger.event(Priority::Warning, "runtime-helper", "helper exited: exit status: 1");
  ASSERT_EQ(journal.lines.size(), 4u);
  EXPECT_EQ(journal.lines.back(), exited);
  std::istringstream file(read_file(log));
  int lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  // Six lines from the loop, one at Error priority and one after the window.
  EXPECT_EQ(lines, 8);
  // A line passed on from a worker is sent as it is, and once within the window too.
  journal.journal->pass_on("<4>component=monitor cached startup deferred for automatic recovery: x");
  journal.journal->pass_on("<4>component=monitor cached startup deferred for automatic recovery: x");
  ASSERT_EQ(journal.lines.size(), 5u);
  EXPECT_EQ(journal.lines.back(), "<4>component=monitor cached startup deferred for automatic recovery: x\n");
}

// Only as many lines as it remembers are held back: an older one goes out again.
TEST_F(Logger, JournalRemembersABoundedNumberOfLines) {
  CollectedJournal journal;
  for (std::size_t k = 0; k <= Journal::remembered_lines; ++k)
    journal.journal->send(Priority::Warning, "helper", "line " + std::to_string(k));
  journal.journal->send(Priority::Warning, "helper", "line 0");
  journal.journal->send(Priority::Warning, "helper", "line " + std::to_string(Journal::remembered_lines));
  ASSERT_EQ(journal.lines.size(), Journal::remembered_lines + 2);
  EXPECT_EQ(journal.lines.back(), "<4>component=helper line 0\n");
}

// Standard error is the journal only when JOURNAL_STREAM names the very stream it is.
TEST(JournalStream, MatchesTheDeviceAndInodeOfTheDescriptor) {
  TempDir dir;
  write_file(dir / "stream", "");
  write_file(dir / "other", "");
  kv::UniqueFd fd(::open((dir / "stream").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto st = kv::testing::lstat_of(dir / "stream");
  const auto other = kv::testing::lstat_of(dir / "other");
  const std::string device = std::to_string(st.st_dev);
  const std::string inode = std::to_string(st.st_ino);
  // The value has to be device, colon and inode with nothing before or after. Two files that exist
  // side by side supply a valid inode number that belongs to the wrong stream.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {device + ":" + inode, true},
      {device + ":" + std::to_string(other.st_ino), false},  // the stream systemd gave is gone
      {std::to_string(st.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + "x", false},
      {device + inode, false},
      {":" + inode, false},
      {"", false},
      {std::nullopt, false},
  };
  // An absent value is passed as a null pointer, which is what getenv returns for an unset
  // variable.
  for (const auto& [value, matches] : cases)
    EXPECT_EQ(journal::is_journal_stream(value ? value->c_str() : nullptr, fd.get()), matches)
        << value.value_or("unset");
  EXPECT_FALSE(journal::is_journal_stream((device + ":" + inode).c_str(), -1));
}

TEST(JournalStream, PriorityPrefixesOfLines) {
  EXPECT_EQ(journal::line_for(Priority::Error, "proxy helper failed: x", true), "<3>proxy helper failed: x\n");
  EXPECT_EQ(journal::line_for(Priority::Error, "proxy helper failed: x", false), "proxy helper failed: x\n");
  // A prefix is "<", one digit from 0 to 7 and ">", and nothing has to follow it. The short inputs
  // "<" and "" check that the test copes with a line that ends early.
  const std::pair<const char*, bool> lines[] = {{"<4>component=engine x", true},
                                                {"<0>", true},
                                                {"<7>x", true},
                                                {"<8>x", false},
                                                {"<4 x", false},
                                                {"4>x", false},
                                                {"<>x", false},
                                                {"<", false},
                                                {"", false}};
  for (const auto& [line, prefixed] : lines) EXPECT_EQ(journal::has_priority_prefix(line), prefixed) << line;
}

}  // namespace
}  // namespace kv::helper
