/*
 * Keeps everything in one State that the FakeStore and its sessions hold by shared pointer, so a
 * session stays usable after the store object is gone. Session calls and the test-side calls work
 * on the same map under one mutex. That mutex is not recursive, so no method may call another
 * locking one while it holds the lock. An injected fault is checked before the map is touched,
 * which leaves the entries and the write count unchanged.
 */
#include "platform/fake_dynamic_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace kv::helper::platform::dynamic_store {

struct FakeStore::State {
  struct Entry {
    Value value;
    // Id of the session whose add_temporary_value made the entry; empty for a persistent value.
    std::optional<std::uint64_t> owner;
  };
  mutable std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
  std::vector<std::pair<std::uint64_t, std::string>> sessions;
  // Ids are not reused, so a value cannot pass to a later session, even one of the same name.
  std::uint64_t next_session = 1;
  std::size_t writes = 0;
  Faults faults;
};

namespace {

std::unexpected<StoreError> failure(int code) {
  return std::unexpected(StoreError{code, "fake store failure " + std::to_string(code)});
}

class FakeSession final : public Session {
 public:
  FakeSession(std::shared_ptr<FakeStore::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  ~FakeSession() override {
    std::lock_guard lock(state_->mutex);
    // An empty owner never equals an id, so persistent values survive the session.
    std::erase_if(state_->entries, [&](const auto& entry) { return entry.second.owner == id_; });
    std::erase_if(state_->sessions, [&](const auto& session) { return session.first == id_; });
  }

  StoreResult<void> add_temporary_value(std::string_view key, const Value& value) override {
    std::lock_guard lock(state_->mutex);
    if (state_->faults.add) return failure(*state_->faults.add);
    // An existing key is refused whoever owns it, this session included.
    if (state_->entries.contains(key)) return failure(status::key_exists);
    state_->entries[std::string(key)] = {value, id_};
    ++state_->writes;
    return {};
  }

  StoreResult<void> set_value(std::string_view key, const Value& value) override {
    std::lock_guard lock(state_->mutex);
    if (state_->faults.set) return failure(*state_->faults.set);
    // A missing key is created without an owner and so is persistent. An existing one keeps its
    // owner: a temporary value changed by another session still vanishes with the session that
    // added it.
    auto& entry = state_->entries[std::string(key)];
    entry.value = value;
    ++state_->writes;
    return {};
  }

  StoreResult<Value> copy_value(std::string_view key) override {
    std::lock_guard lock(state_->mutex);
    if (state_->faults.copy) return failure(*state_->faults.copy);
    const auto found = state_->entries.find(key);
    if (found == state_->entries.end()) return failure(status::no_key);
    return found->second.value;
  }

  void remove_value(std::string_view key) override {
    std::lock_guard lock(state_->mutex);
    // Ownership is not checked, an absent key is ignored, and a removal does not count as a write.
    if (const auto found = state_->entries.find(key); found != state_->entries.end()) {
      state_->entries.erase(found);
    }
  }

  StoreResult<Value> copy_multiple(std::string_view pattern) override {
    // Compiled first, so a bad pattern is reported even while a fault is set.
    auto compiled = KeyPattern::compile(pattern);
    if (!compiled) return std::unexpected(compiled.error());
    std::lock_guard lock(state_->mutex);
    if (state_->faults.copy_multiple) return failure(*state_->faults.copy_multiple);
    // A failure code wins over this prepared answer, which is returned without matching any key.
    if (state_->faults.multiple_result) return *state_->faults.multiple_result;
    // When nothing matches, the result is an empty object, not a no_key failure.
    Value result = Value::object();
    for (const auto& [key, entry] : state_->entries) {
      if (compiled->matches(key)) result[key] = entry.value;
    }
    return result;
  }

 private:
  std::shared_ptr<FakeStore::State> state_;
  std::uint64_t id_;
};

}  // namespace

FakeStore::FakeStore() : state_(std::make_shared<State>()) {}

kv::Result<std::unique_ptr<Session>> FakeStore::create_session(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  if (state_->faults.create_session) return kv::fail(*state_->faults.create_session);
  const std::uint64_t id = state_->next_session++;
  state_->sessions.emplace_back(id, std::string(name));
  return std::make_unique<FakeSession>(state_, id);
}

void FakeStore::put(std::string_view key, Value value) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole entry, owner included: a temporary value becomes persistent and outlives
  // its session. The write count stays as it was.
  state_->entries[std::string(key)] = {std::move(value), std::nullopt};
}

void FakeStore::erase(std::string_view key) {
  std::lock_guard lock(state_->mutex);
  if (const auto found = state_->entries.find(key); found != state_->entries.end()) {
    state_->entries.erase(found);
  }
}

std::optional<Value> FakeStore::get(std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->entries.find(key);
  if (found == state_->entries.end()) return std::nullopt;
  return found->second.value;
}

bool FakeStore::is_temporary(std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->entries.find(key);
  return found != state_->entries.end() && found->second.owner.has_value();
}

std::size_t FakeStore::writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

std::vector<std::string> FakeStore::open_sessions() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& session : state_->sessions) names.push_back(session.second);
  return names;
}

void FakeStore::set_faults(Faults faults) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole set, so a fault left out of the new one is cleared.
  state_->faults = std::move(faults);
}

}  // namespace kv::helper::platform::dynamic_store
