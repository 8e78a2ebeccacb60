// The system configuration store the helper reads network state from and writes its temporary
// DNS service into: keys ("State:/Network/...") mapped to dictionary values, reached through named
// sessions. A temporary value belongs to the session that added it and disappears when that
// session ends, also when its process dies. A Store may be shared between threads; a Session
// belongs to one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "kv/json.hpp"

namespace kv::helper::platform::dynamic_store {

// Dictionaries are JSON objects; their members are arrays, strings, integers or dictionaries.
using Value = kv::json::Json;

// Failure codes of store operations, shown to users as decimal numbers.
namespace status {
inline constexpr int failed = 1001;  // the store could not do it (I/O, corrupt data)
inline constexpr int invalid_argument = 1002;
inline constexpr int access_error = 1003;  // the key belongs to the system
inline constexpr int no_key = 1004;        // nothing is stored under the key
inline constexpr int key_exists = 1005;    // a temporary value is already there
}  // namespace status

struct StoreError {
  int code = status::failed;
  std::string text;
  bool operator==(const StoreError&) const = default;
};

template <class T = void>
using StoreResult = std::expected<T, StoreError>;

class Session {
 public:
  virtual ~Session() = default;  // ends the session: its temporary values are removed

  // Adds a value owned by this session; key_exists when a live value is already stored there.
  virtual StoreResult<void> add_temporary_value(std::string_view key, const Value& value) = 0;
  // Stores a value; a temporary value keeps its owner, any other value becomes persistent.
  virtual StoreResult<void> set_value(std::string_view key, const Value& value) = 0;
  // The value under the key; no_key when there is none.
  virtual StoreResult<Value> copy_value(std::string_view key) = 0;
  // Removes whatever is stored under the key; removing nothing is no failure.
  virtual void remove_value(std::string_view key) = 0;
  // A dictionary from every key that matches the whole extended regular expression to its value.
  virtual StoreResult<Value> copy_multiple(std::string_view pattern) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // A new session; the error carries the reason in plain words.
  virtual kv::Result<std::unique_ptr<Session>> create_session(std::string_view name) = 0;
};

// A whole-key extended regular expression, as copy_multiple takes it.
class KeyPattern {
 public:
  static StoreResult<KeyPattern> compile(std::string_view pattern);
  bool matches(std::string_view key) const;

 private:
  std::regex regex_;
};

// The store of this machine. Values live as JSON files below `root`, which must be a directory
// owned by the helper's user and writable by nobody else; a session holds an exclusive lock on its
// own file there for as long as it lives, and a value whose owning session's lock is free counts
// as gone (so a killed helper leaves no temporary value behind). The network state keys
// ("State:/Network/Global/IPv4|IPv6", "State:/Network/Service/<id>/IPv4|IPv6") are read-only and
// answered from the caller's `system_state` (network_interfaces::read_state on this machine);
// without one they read as a failure.
inline constexpr std::string_view default_root = "/run/kestrelvane-access/dynamic-store";

struct LinuxOptions {
  std::string root{default_root};
  std::function<kv::Result<Value>()> system_state;  // a dictionary of state keys
};

std::unique_ptr<Store> linux_store(LinuxOptions options = {});

// Whether a key names network state that the system owns (writes to it are refused).
bool is_system_state_key(std::string_view key);

}  // namespace kv::helper::platform::dynamic_store
