// In-memory dynamic store for tests: sessions share one map of keys, temporary values vanish with
// their session, and tests can write as another program would, inject failure codes and count
// writes. Thread-safe (one mutex over the shared state).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dynamic_store.hpp"

namespace kv::helper::platform::dynamic_store {

class FakeStore final : public Store {
 public:
  // Failure codes the next calls of a kind return, until cleared (nullopt).
  struct Faults {
    std::optional<int> add;
    std::optional<int> set;
    std::optional<int> copy;
    std::optional<int> copy_multiple;
    std::optional<std::string> create_session;  // sessions are refused with this text
    std::optional<Value> multiple_result;       // copy_multiple answers this instead
  };

  FakeStore();
  kv::Result<std::unique_ptr<Session>> create_session(std::string_view name) override;

  // What another program does: a persistent value, or the key removed whoever owns it.
  void put(std::string_view key, Value value);
  void erase(std::string_view key);

  std::optional<Value> get(std::string_view key) const;
  bool is_temporary(std::string_view key) const;
  std::size_t writes() const;                      // successful add and set calls
  std::vector<std::string> open_sessions() const;  // names, in creation order
  void set_faults(Faults faults);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::helper::platform::dynamic_store
