/*
 * Implements the store on plain files, using file locks to tell which sessions still live. Each
 * value is a JSON record in the values directory, and each session is a locked file in the
 * sessions directory whose name is the owner recorded in its temporary values. Changes run under
 * one store-wide lock, while reads go without it and judge each record by its owner's lock.
 * Creating a session also sweeps away what ended sessions left behind. Keys of the system's
 * network state bypass the files: reads go to the caller's callback and writes are refused.
 */
#include "platform/dynamic_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "kv/crypto.hpp"
#include "kv/files.hpp"
#include "kv/unique_fd.hpp"

namespace kv::helper::platform::dynamic_store {

// The regex constructor throws on a malformed pattern; catching it here turns a caller's bad
// pattern into an ordinary `invalid_argument` result.
StoreResult<KeyPattern> KeyPattern::compile(std::string_view pattern) {
  KeyPattern compiled;
  try {
    compiled.regex_ = std::regex(pattern.begin(), pattern.end(), std::regex::extended);
  } catch (const std::exception&) {
    return std::unexpected(StoreError{status::invalid_argument, "invalid key pattern " + std::string(pattern)});
  }
  return compiled;
}

bool KeyPattern::matches(std::string_view key) const { return std::regex_match(key.begin(), key.end(), regex_); }

bool is_system_state_key(std::string_view key) {
  // Compiled once, on first use. `[^/]+` spans a single path component, so
  // "State:/Network/Service/eth0/IPv4" matches but "State:/Network/Service/eth0/x/IPv4" does not.
  static const auto pattern = KeyPattern::compile("State:/Network/(Global|Service/[^/]+)/IPv[46]").value();
  return pattern.matches(key);
}

namespace {

constexpr std::size_t session_id_bytes = 16;
constexpr std::string_view values_directory = "values";
constexpr std::string_view sessions_directory = "sessions";

using Descriptor = kv::UniqueFd;

StoreError os_failure(std::string_view what, int error_number) {
  return StoreError{status::failed, kv::files::os_failure(what, error_number).error().message};
}

// A directory of the store: created when missing, refused unless it is a real directory of this
// user that nobody else may write.
kv::Result<void> secure_directory(const std::string& path, mode_t mode) {
  // Missing parents (the runtime directory, before the helper made it) are made world-readable.
  for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  // An existing entry is accepted here whatever it is, because the checks below decide whether it
  // can be used. Failures to make the parents also surface here, since this call then fails too.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return kv::files::os_failure("cannot create dynamic store directory " + path, errno);
  }
  struct stat info {};
  // `lstat` does not follow a final symbolic link, so a link in place of the directory fails the
  // `S_ISDIR` test even when it points to a proper directory.
  if (::lstat(path.c_str(), &info) != 0) {
    return kv::files::os_failure("cannot inspect dynamic store directory " + path, errno);
  }
  // 022 selects the write bits of group and others: 0755 leaves 0 and passes, 0775 leaves 020 and
  // is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    return kv::fail("dynamic store directory " + path + " must be a directory of this user that others cannot write");
  }
  return {};
}

// Holds the store-wide lock that serialises every change.
class StoreLock {
 public:
  // The lock belongs to this one opening of the file, so it also excludes other threads of the
  // same process. For the same reason a caller that already holds it must not take it again: the
  // second `flock` would wait for the first forever.
  static StoreResult<StoreLock> take(const std::string& root) {
    const std::string path = root + "/.lock";
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(os_failure("cannot open the store lock", errno));
    // `flock` blocks until the holder lets go, and a signal can interrupt the wait; only that case
    // is retried.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(os_failure("cannot lock the store", errno));
    }
    StoreLock lock;
    lock.fd_ = std::move(fd);
    return lock;
  }

 private:
  Descriptor fd_;  // closing it releases the lock
};

struct StoredValue {
  std::string key;
  std::optional<std::string> owner;  // the session id of a temporary value
  Value value;
};

// Two lowercase hex digits per byte make 32 characters. An owner read from a record must pass this
// before it becomes part of a path, so text with a slash or a dot cannot lead out of the sessions
// directory.
bool is_session_id(std::string_view text) {
  return text.size() == 2 * session_id_bytes && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class LinuxStore;

class LinuxSession final : public Session {
 public:
  LinuxSession(std::shared_ptr<const LinuxStore> store, std::string id, Descriptor lock)
      : store_(std::move(store)), id_(std::move(id)), lock_(std::move(lock)) {}
  ~LinuxSession() override;

  StoreResult<void> add_temporary_value(std::string_view key, const Value& value) override;
  StoreResult<void> set_value(std::string_view key, const Value& value) override;
  StoreResult<Value> copy_value(std::string_view key) override;
  void remove_value(std::string_view key) override;
  StoreResult<Value> copy_multiple(std::string_view pattern) override;

 private:
  std::shared_ptr<const LinuxStore> store_;
  std::string id_;
  Descriptor lock_;  // held exclusively while the session lives
};

// Must be owned by a `shared_ptr`, because `create_session` hands each session a share through
// `shared_from_this`.
class LinuxStore final : public Store, public std::enable_shared_from_this<LinuxStore> {
 public:
  explicit LinuxStore(LinuxOptions options) : options_(std::move(options)) {}

  kv::Result<std::unique_ptr<Session>> create_session(std::string_view name) override;

  std::string values_dir() const { return options_.root + "/" + std::string(values_directory); }
  std::string sessions_dir() const { return options_.root + "/" + std::string(sessions_directory); }
  // Hashing gives a key with slashes and of any length a flat name of fixed length. The hash
  // cannot be turned back, which is why the record carries the key as well.
  std::string value_path(std::string_view key) const { return values_dir() + "/" + kv::sha256_hex(key) + ".json"; }
  std::string session_path(std::string_view id) const { return sessions_dir() + "/" + std::string(id); }

  StoreResult<StoreLock> lock() const { return StoreLock::take(options_.root); }

  StoreResult<Value> system_state() const {
    // Calling an empty `std::function` would throw, so a store without the callback answers with a
    // failure instead.
    if (!options_.system_state) return std::unexpected(StoreError{status::failed, "network state is not available"});
    auto state = options_.system_state();
    if (!state) return std::unexpected(StoreError{status::failed, state.error().message});
    return std::move(*state);
  }

  // Whether the session owning a temporary value still lives: its lock file exists and is locked.
  bool session_alive(std::string_view id, std::string_view self) const {
    if (id == self) return true;
    if (!is_session_id(id)) return false;
    Descriptor fd(::open(session_path(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Only a missing file proves that the session ended. Any other error, such as running out of
    // descriptors, counts as alive, so that a passing fault does not get a live session's values
    // deleted.
    if (fd.get() < 0) return errno != ENOENT;
    // A shared lock is granted only when no session holds the exclusive one. Being shared, it does
    // not make two such checks disturb each other, and it goes when `fd` closes on return.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // nobody holds it
    return true;
  }

  bool live(const StoredValue& stored, std::string_view self) const {
    return !stored.owner || session_alive(*stored.owner, self);
  }

  // The stored record under a file name; nullopt when the file is gone.
  StoreResult<std::optional<StoredValue>> read(const std::string& path) const {
    auto bytes = kv::files::read_file(path);
    if (!bytes) {
      struct stat info {};
      // Readers hold no store lock, so a file can vanish between being listed and being read; that
      // counts as no record, not as a failure.
      if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
      return std::unexpected(StoreError{status::failed, bytes.error().message});
    }
    auto record = kv::json::parse(*bytes);
    const StoreError corrupt{status::failed, "corrupt dynamic store value " + path};
    if (!record || !record->is_object()) return std::unexpected(corrupt);
    const auto key = record->find("key");
    const auto owner = record->find("owner");
    const auto value = record->find("value");
    // The owner member must be present even for a persistent value, where it is null; a record
    // without it is corrupt.
    if (key == record->end() || !key->is_string() || owner == record->end() ||
        !(owner->is_null() || owner->is_string()) || value == record->end()) {
      return std::unexpected(corrupt);
    }
    StoredValue stored{key->get<std::string>(), std::nullopt, *value};
    if (owner->is_string()) stored.owner = owner->get<std::string>();
    return stored;
  }

  // The live record stored under a key.
  StoreResult<std::optional<StoredValue>> find(std::string_view key, std::string_view self) const {
    auto stored = read(value_path(key));
    if (!stored || !*stored) return stored;
    // A record left by an ended session reads as absent although its file is still there, so a new
    // value may simply take its place.
    if ((*stored)->key != key || !live(**stored, self)) return std::nullopt;
    return stored;
  }

  // Callers hold the store lock from their `find` up to this call, so no other session can change
  // the key between the check and the write.
  StoreResult<void> write(std::string_view key, const std::optional<std::string>& owner, const Value& value) const {
    Value record = {{"key", key}, {"owner", nullptr}, {"value", value}};
    if (owner) record["owner"] = *owner;
    if (auto written = kv::files::persist_private_json(value_path(key), record); !written) {
      return std::unexpected(StoreError{status::failed, written.error().message});
    }
    return {};
  }

  // Names of the regular entries of a store directory (temporary files left out).
  std::vector<std::string> entries(const std::string& directory) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be opened yields an empty list, the same as one without entries.
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
  }

  // Removes the values of sessions that ended without cleaning up, and their lock files.
  // Runs with the store lock held.
  void sweep(std::string_view self) const {
    for (const auto& name : entries(values_dir())) {
      const std::string path = values_dir() + "/" + name;
      auto stored = read(path);
      // An unreadable or corrupt record stays in place, since its owner is not known.
      if (stored && *stored && !live(**stored, self)) ::unlink(path.c_str());
    }
    for (const auto& name : entries(sessions_dir())) {
      if (name == self || !is_session_id(name)) continue;
      Descriptor fd(::open(session_path(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      // The exclusive lock is granted only if the session is gone, and it is held while the file
      // is unlinked.
      if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        ::unlink(session_path(name).c_str());
      }
    }
  }

  // Removes every value a session owns (at its end).
  void remove_owned(std::string_view id) const {
    for (const auto& name : entries(values_dir())) {
      const std::string path = values_dir() + "/" + name;
      auto stored = read(path);
      // A persistent value has no owner, and an empty optional equals no id, so such values stay.
      if (stored && *stored && (*stored)->owner == id) ::unlink(path.c_str());
    }
  }

 private:
  LinuxOptions options_;
};

kv::Result<std::unique_ptr<Session>> LinuxStore::create_session(std::string_view name) {
  // The root comes first because the other two lie inside it. It is created readable by everyone,
  // the two below it only by this user.
  for (const auto& directory : {options_.root, values_dir(), sessions_dir()}) {
    if (auto secured = secure_directory(directory, directory == options_.root ? 0755 : 0700); !secured) {
      return std::unexpected(secured.error());
    }
  }
  auto random = kv::random_bytes(session_id_bytes);
  if (!random) return std::unexpected(random.error());
  const std::string id = kv::lower_hex(*random);
  // Taken before the session file exists. Otherwise another session's `sweep` could find the file
  // between its creation and its `flock`, see it unlocked and delete it.
  auto lock = this->lock();
  if (!lock) return kv::fail(lock.error().text);
  const std::string path = session_path(id);
  // `O_EXCL` makes a clash of ids fail instead of sharing a session. `O_CLOEXEC` keeps a program
  // started from this process from inheriting the descriptor, which would hold the lock and keep
  // the session alive after the process died.
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return kv::files::os_failure("cannot create dynamic store session", errno);
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first because `unlink` may overwrite `errno`.
    const int error = errno;
    ::unlink(path.c_str());
    return kv::files::os_failure("cannot lock dynamic store session", error);
  }
  // The session's name and process, for whoever inspects the directory.
  const std::string label = std::string(name) + "\n" + std::to_string(::getpid()) + "\n";
  if (::write(fd.get(), label.data(), label.size()) < 0) {
    // A missing label changes nothing about the session.
  }
  sweep(id);
  // Moving the descriptor keeps the same open file, so the lock passes to the session without a
  // gap.
  return std::make_unique<LinuxSession>(shared_from_this(), id, std::move(fd));
}

// The body runs before the members are destroyed, so `lock_` is still held while the owned values
// and the session file are removed.
LinuxSession::~LinuxSession() {
  // Without the store lock the values stay on disk, but they die with this session's lock.
  if (auto lock = store_->lock()) store_->remove_owned(id_);
  ::unlink(store_->session_path(id_).c_str());
}

// A live value blocks the add even when this same session owns it; one left by an ended session
// does not and is overwritten.
StoreResult<void> LinuxSession::add_temporary_value(std::string_view key, const Value& value) {
  if (is_system_state_key(key)) return std::unexpected(StoreError{status::access_error, "system key"});
  auto lock = store_->lock();
  if (!lock) return std::unexpected(lock.error());
  auto existing = store_->find(key, id_);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(StoreError{status::key_exists, "key exists"});
  return store_->write(key, id_, value);
}

StoreResult<void> LinuxSession::set_value(std::string_view key, const Value& value) {
  if (is_system_state_key(key)) return std::unexpected(StoreError{status::access_error, "system key"});
  auto lock = store_->lock();
  if (!lock) return std::unexpected(lock.error());
  auto existing = store_->find(key, id_);
  if (!existing) return std::unexpected(existing.error());
  // Changing another live session's temporary value leaves it with that session, so it still
  // disappears when that one ends. With no live value under the key, the new one has no owner and
  // persists.
  return store_->write(key, *existing ? (*existing)->owner : std::nullopt, value);
}

StoreResult<Value> LinuxSession::copy_value(std::string_view key) {
  const StoreError absent{status::no_key, "no such key"};
  if (is_system_state_key(key)) {
    auto state = store_->system_state();
    if (!state) return std::unexpected(state.error());
    const auto found = state->find(std::string(key));
    if (found == state->end()) return std::unexpected(absent);
    return *found;
  }
  auto stored = store_->find(key, id_);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(absent);
  return std::move((*stored)->value);
}

// Ownership is not checked, so this also removes a value that another session added.
void LinuxSession::remove_value(std::string_view key) {
  if (is_system_state_key(key)) return;
  if (auto lock = store_->lock()) ::unlink(store_->value_path(key).c_str());
}

StoreResult<Value> LinuxSession::copy_multiple(std::string_view pattern) {
  auto compiled = KeyPattern::compile(pattern);
  if (!compiled) return std::unexpected(compiled.error());
  Value result = Value::object();
  for (const auto& name : store_->entries(store_->values_dir())) {
    auto stored = store_->read(store_->values_dir() + "/" + name);
    // One corrupt record fails the whole query, even if its key would not have matched the
    // pattern.
    if (!stored) return std::unexpected(stored.error());
    // A stored record under a system key is left out, so that such keys are answered by the
    // callback alone, as in `copy_value`.
    if (*stored && store_->live(**stored, id_) && !is_system_state_key((*stored)->key) &&
        compiled->matches((*stored)->key)) {
      result[(*stored)->key] = std::move((*stored)->value);
    }
  }
  auto state = store_->system_state();
  if (!state) return std::unexpected(state.error());
  for (auto& [key, value] : state->items()) {
    if (compiled->matches(key)) result[key] = value;
  }
  return result;
}

}  // namespace

std::unique_ptr<Store> linux_store(LinuxOptions options) {
  // Sessions keep the store alive through shared ownership; the caller's handle is one more owner.
  struct Handle final : Store {
    std::shared_ptr<LinuxStore> store;
    kv::Result<std::unique_ptr<Session>> create_session(std::string_view name) override {
      return store->create_session(name);
    }
  };
  auto handle = std::make_unique<Handle>();
  // The interface hands out a `unique_ptr`, but `shared_from_this` throws unless a `shared_ptr`
  // owns the object; the handle bridges the two.
  handle->store = std::make_shared<LinuxStore>(std::move(options));
  return handle;
}

}  // namespace kv::helper::platform::dynamic_store
