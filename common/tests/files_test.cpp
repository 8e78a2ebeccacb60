/*
 * Runs the file helpers against the real file system, mostly inside a temporary directory made for
 * the test. Private writes are checked for content, mode and leftovers, and inotify or a recorder
 * shows the steps they took on the way. Error texts are compared with the Linux wording and errno
 * numbers. Tests that change the umask or the current directory restore it before the first ASSERT
 * that follows, because a failing ASSERT returns at once and would leave the change to later
 * tests.
 */
#include "kv/files.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "durable_steps.hpp"
#include "kv/crypto.hpp"
#include "temp_dir.hpp"

namespace kv::files {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted. Names starting with a dot are
// included, so a leftover temporary file would show.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using testing::mode_of;

TEST(PrivateAtomicWrite, CreatesMissingParentsAndLeavesOnlyTheTarget) {
  testing::TempDir dir;
  const std::string target = dir / "a/b/state.json";
  ASSERT_TRUE(persist_private_json(target, json::Json::parse(R"({"b":1,"a":[true]})")));
  // The output is compact with its keys sorted, although "b" came first in the input.
  EXPECT_EQ(read_file(target).value_or(""), R"({"a":[true],"b":1})");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path() / "a/b"), std::vector<std::string>{"state.json"});
}

TEST(PrivateAtomicWrite, ReplacesAnExistingFileWithAPrivateOne) {
  testing::TempDir dir;
  const std::string target = dir / "f";
  // The old text is longer than the new, so a write in place without truncation would leave a
  // visible tail. The unnamed stream closes the file at the end of the statement, before the mode
  // is changed.
  std::ofstream(target) << "old content that is longer";
  ::chmod(target.c_str(), 0644);
  // A restrictive umask must not leave the file unreadable to its owner.
  mode_t old_mask = ::umask(0277);
  // Under this umask a file created with mode 0600 gets only 0600 & ~0277 = 0400, so the 0600
  // expected below cannot come from the creation mode alone.
  auto written = write_private_atomic(target, "new");
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(target).value_or(""), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

TEST(PrivateAtomicWrite, FailedRenameReturnsTheErrorAndRemovesTheTemporary) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "target");
  // A file cannot be renamed onto a directory: the call fails with EISDIR, which is 21. Only the
  // directory may remain afterwards.
  auto written = write_private_atomic(dir / "target", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
}

TEST(PrivateAtomicWrite, ParentThatIsAFileIsAnError) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto written = write_private_atomic(dir / "file/sub/target", "x");
  ASSERT_FALSE(written);
  // Only the form of a system error is required here, not a particular number.
  EXPECT_NE(written.error().message.find("(os error "), std::string::npos) << written.error().message;
}

TEST(PrivateAtomicWrite, PathsWithoutParent) {
  // Neither path names a file inside a directory, so the refusal is the helper's own text, without
  // an errno.
  for (const char* path : {"", "/"}) {
    auto written = write_private_atomic(path, "x");
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().message, "cache file has no parent");
  }
}

// A bare name has an empty parent path too, but it must be taken as the current directory and not
// refused.
TEST(PrivateAtomicWrite, BareNameLandsInTheCurrentDirectory) {
  testing::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto written = write_private_atomic("bare.json", "{}");
  fs::current_path(before);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(dir / "bare.json").value_or(""), "{}");
}

TEST(PrivateAtomicWrite, TemporaryBesideTheTargetCarriesPidAndSecret) {
  testing::TempDir dir;
  // The temporary files are gone when the writes return, but their events stay queued in the
  // kernel. IN_NONBLOCK makes the read below fail instead of hanging if there are none.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);
  ASSERT_TRUE(write_private_atomic(dir / "state.json", "{}"));
  ASSERT_TRUE(write_private_atomic(dir / "state.json", "{}"));
  // Event records are read in place from this buffer, so it needs their alignment.
  alignas(inotify_event) char buffer[4096];
  ssize_t got = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  ASSERT_GT(got, 0);
  std::vector<std::string> created;
  for (char* p = buffer; p < buffer + got;) {
    auto* event = reinterpret_cast<inotify_event*>(p);
    if (event->mask & IN_CREATE) created.emplace_back(event->name);
    // Records vary in size: a fixed header, then `len` bytes holding the name and its zero
    // padding.
    p += sizeof(inotify_event) + event->len;
  }
  ASSERT_EQ(created.size(), 2u);
  const std::string prefix = ".signed-bootstrap-" + std::to_string(::getpid()) + "-";
  for (const auto& name : created) {
    // 64 digits of the secret and the 4 characters of ".tmp".
    ASSERT_EQ(name.size(), prefix.size() + 64 + 4) << name;
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    EXPECT_EQ(name.substr(prefix.size(), 64).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
  // Two writes to the same target must not share a temporary name.
  EXPECT_NE(created[0], created[1]);
}

TEST(PrivateAtomicWrite, OpensTheDirectoryAfterTheRenameToSyncIt) {
  testing::TempDir dir;
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO | IN_OPEN), 0);
  ASSERT_TRUE(write_private_atomic(dir / "state.json", "{}"));
  alignas(inotify_event) char buffer[4096];
  ssize_t got = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  ASSERT_GT(got, 0);
  std::vector<std::string> seen;  // "moved:<name>", "open:<name>", "open-dir" in order
  for (char* p = buffer; p < buffer + got;) {
    auto* event = reinterpret_cast<inotify_event*>(p);
    const std::string name = event->len ? event->name : "";
    if (event->mask & IN_MOVED_TO) seen.push_back("moved:" + name);
    // An event about the watched directory itself has no name. Opening the temporary file also
    // raises IN_OPEN, but with a name, and is left out.
    if ((event->mask & IN_OPEN) && (event->mask & IN_ISDIR) && name.empty()) seen.push_back("open-dir");
    p += sizeof(inotify_event) + event->len;
  }
  // The order is the point: a directory flushed before the rename would not make the new name
  // durable. An earlier opening of the directory would also break this comparison.
  EXPECT_EQ(seen, (std::vector<std::string>{"moved:state.json", "open-dir"}));
}

TEST(CreatePrivateFile, NewFileOnlyAndPrivate) {
  testing::TempDir dir;
  const std::string path = dir / "marker";
  // Without a umask the mode comes from the helper alone, so wider permissions would show.
  mode_t old_mask = ::umask(0);
  auto created = create_private_file(path, "enabled\n");
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(read_file(path).value_or(""), "enabled\n");
  EXPECT_EQ(mode_of(path), 0600u);

  // An existing file, or a link to one, is never written through.
  std::ofstream(dir / "other") << "keep";
  fs::create_symlink(dir / "other", dir / "link");
  struct Case {
    std::string path;
    std::string error;
  };
  // The link is refused although the file it points to could be written, and a missing parent is
  // an error rather than created.
  for (const Case& c : {Case{path, "File exists (os error 17)"}, Case{dir / "link", "File exists (os error 17)"},
                        Case{dir / "none/x", "No such file or directory (os error 2)"}}) {
    auto again = create_private_file(c.path, "new");
    ASSERT_FALSE(again) << c.path;
    EXPECT_EQ(again.error().message, c.error) << c.path;
  }
  // The refused attempts must have left both files as they were.
  EXPECT_EQ(read_file(path).value_or(""), "enabled\n");
  EXPECT_EQ(read_file(dir / "other").value_or(""), "keep");
}

TEST(WriteAll, DeliversEveryByteThroughAPipeAndReportsTheErrno) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // More than a pipe holds, so the writer is held back until the reader drains it.
  const std::string bytes(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    // read() returns 0 once the write end is closed and the pipe is empty, which ends the loop.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  auto written = write_all(ends[1], bytes);
  ::close(ends[1]);
  // The write end has to be closed before this: the reader would otherwise wait for more bytes and
  // the join would never return. Only after the join may `received` be read here.
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), bytes.size());

  auto failed = write_all(-1, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EBADF);
  // Empty text succeeds even on an invalid descriptor, since there is nothing to write.
  EXPECT_TRUE(write_all(-1, ""));
}

TEST(OsFailure, TextWithAndWithoutTheStep) {
  EXPECT_EQ(os_error(2).message, "No such file or directory (os error 2)");
  EXPECT_EQ(os_failure(13).error().message, "Permission denied (os error 13)");
  EXPECT_EQ(os_failure("cannot open the store lock", 2).error().message,
            "cannot open the store lock: No such file or directory (os error 2)");
}

TEST(ReadFile, ContentOrTheSystemText) {
  testing::TempDir dir;
  // The explicit length keeps the zero byte. 0xFF never occurs in UTF-8, so the content has to
  // come back as raw bytes.
  std::string bytes("a\0b\xFF", 4);
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  EXPECT_EQ(read_file(dir / "f").value_or(""), bytes);
  EXPECT_EQ(read_file(dir / "none").error().message, "No such file or directory (os error 2)");
  // Linux lets a directory be opened for reading and fails only at the read, so checking the open
  // alone would miss this.
  EXPECT_EQ(read_file(dir.path().string()).error().message, "Is a directory (os error 21)");
}

TEST(Sha256FileHex, StreamsTheWholeFileOrGivesTheSystemText) {
  testing::TempDir dir;
  // Larger than one read so the streaming joins pieces correctly.
  std::string content(200 * 1024 + 7, 'x');
  // Varied bytes make the digest depend on the order of the pieces; with 'x' throughout, two
  // swapped pieces of equal size would go unnoticed.
  for (std::size_t k = 0; k < content.size(); k += 97) content[k] = static_cast<char>(k);
  std::ofstream(dir / "f", std::ios::binary) << content;
  EXPECT_EQ(sha256_file_hex(dir / "f").value_or(""), sha256_hex(content));
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(ReadBounded, ReadsOnlyRegularFilesUpToTheLimit) {
  testing::TempDir dir;
  std::ofstream(dir / "four") << "abcd";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  fs::create_symlink(dir / "four", dir / "link");
  struct Case {
    std::string path;
    Links links;
    std::optional<Refusal> refused;
    std::string bytes;
  };
  // A refusal is not an error: the call succeeds with `refused` set and no bytes. The error side
  // is left for system failures, such as the missing file below.
  const Case cases[] = {
      {dir / "four", Links::Follow, std::nullopt, "abcd"},
      {dir / "link", Links::Follow, std::nullopt, "abcd"},
      {dir / "link", Links::Refuse, Refusal::NotRegularFile, ""},
      {dir / "fifo", Links::Follow, Refusal::NotRegularFile, ""},
      {dir.path().string(), Links::Follow, Refusal::NotRegularFile, ""},
      {"/dev/zero", Links::Follow, Refusal::NotRegularFile, ""},
  };
  for (const auto& c : cases) {
    auto read = read_bounded(c.path, 4, c.links);
    ASSERT_TRUE(read) << c.path << ": " << read.error().message;
    EXPECT_EQ(read->refused, c.refused) << c.path;
    EXPECT_EQ(read->bytes, c.bytes) << c.path;
  }
  // The limit is inclusive: the same four bytes were accepted with a limit of 4.
  EXPECT_EQ(read_bounded(dir / "four", 3)->refused, Refusal::TooLarge);
  EXPECT_EQ(read_bounded(dir / "none", 3).error().message, "No such file or directory (os error 2)");
  // read_regular_file turns each refusal into an error that starts with the path.
  EXPECT_EQ(read_regular_file(dir / "four", 3).error().message, (dir / "four").string() + ": file is too large");
  EXPECT_EQ(read_regular_file(dir / "fifo", 3).error().message, (dir / "fifo").string() + ": not a regular file");
}

TEST(ReadBounded, AFileThatReportsNoSizeIsStillCutAtTheLimit) {
  // Files of /proc report size 0 but have content: the bound applies to what is read.
  auto read = read_bounded("/proc/self/status", 10);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->refused, Refusal::TooLarge);
  // The same file passes under a limit of 1 MiB, so its reported size alone does not cause the
  // refusal.
  EXPECT_FALSE(read_bounded("/proc/self/status", 1 << 20)->refused.has_value());
}

TEST(CreatePrivateExclusive, CreatesOnceAndNeverReplaces) {
  testing::TempDir dir;
  const std::string target = dir / "key";
  auto first = create_private_exclusive(target, "first");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(mode_of(target), 0600u);
  // The outer result tells of system errors, the inner bool whether this call created the file.
  // Finding one already there gives false, not an error.
  auto second = create_private_exclusive(target, "second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(target).value_or(""), "first");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key"});
  // Unlike write_private_atomic, this does not create a missing parent.
  EXPECT_FALSE(create_private_exclusive(dir / "missing/key", "x"));
}

// The steps that make each crash-safe write durable, in order: the new bytes flushed in full to a
// temporary file beside the target, that file moved (or linked) into place, then the directory
// flushed so the new name survives a crash too.
TEST(DurableWrites, FlushTheWholeTemporaryThenMoveItThenFlushTheDirectory) {
  // The two writers differ only in how the file gets its name: rename replaces an existing target,
  // while link fails if there is one, which is what makes the create exclusive.
  const struct {
    const char* name;
    const char* move;
    std::function<bool(const std::string&)> write;
  } writers[] = {
      {"private atomic write", "rename",
       [](const std::string& target) { return write_private_atomic(target, "12345").has_value(); }},
      {"exclusive create", "link",
       [](const std::string& target) { return create_private_exclusive(target, "12345").value_or(false); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    testing::TempDir dir;
    std::vector<std::string> steps;
    {
      // The recorder lives only in this block, so its steps are copied out before it is destroyed.
      kv::testing::DurableSteps recorded(dir.path());
      ASSERT_TRUE(w.write(dir / "target"));
      steps = recorded.steps();
    }
    // The checks below index into the steps, so a wrong count has to end the test here.
    ASSERT_EQ(steps.size(), 3u) << ::testing::PrintToString(steps);
    const std::string prefix = std::string(w.move) + " ";
    ASSERT_TRUE(steps[1].starts_with(prefix)) << steps[1];
    // The middle step reads "rename <temporary> target". The name in it is random, so it is cut
    // out between the prefix and the last space and used to build the expected steps.
    const std::string temporary = steps[1].substr(prefix.size(), steps[1].rfind(' ') - prefix.size());
    EXPECT_EQ(temporary.find('/'), std::string::npos) << "beside the target";
    // The 5 is the length of "12345": a flush made before all the bytes were written would show a
    // smaller number.
    EXPECT_EQ(steps,
              (std::vector<std::string>{"fsync " + temporary + " 5", prefix + temporary + " target", "fsync ./"}));
  }
}

TEST(SyncDirectory, SucceedsOnADirectoryAndReportsAMissingOne) {
  testing::TempDir dir;
  EXPECT_TRUE(sync_directory(dir.path().string()));
  EXPECT_EQ(sync_directory(dir / "none").error().message, "No such file or directory (os error 2)");
}

TEST(OsErrorText, EnglishTextAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  // A number unknown to the system still gives a text that names it.
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace kv::files
