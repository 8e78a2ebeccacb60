// Operations for tests and fuzz targets of the command surface: every operation of the list,
// answering and recording each call as "<operation>(<arguments>)".
#pragma once

#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/ipc_dispatch.hpp"

namespace kv::client::ipc {

// Each call answers the JSON string of its record "<operation>(<arguments>)": its arguments
// comma separated, booleans as true/false.
class FakeOperations : public Operations {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool fail = false;    // each operation answers the error "failed: <record>"
  bool throws = false;  // each operation ends by an exception instead of a result

#define KV_RECORDING_SHOWN(type, name, key) shown(name)
#define KV_RECORDING_TASK(name, result, ...)                                           \
  runtime::Task<result> name(KV_PAGE_MAP(KV_PAGE_PARAMETER, __VA_ARGS__)) override {   \
    co_return as<result>(note(#name, {KV_PAGE_MAP(KV_RECORDING_SHOWN, __VA_ARGS__)})); \
  }
#define KV_RECORDING_SYNC(name, ...)                                    \
  Body name(KV_PAGE_MAP(KV_PAGE_PARAMETER, __VA_ARGS__)) override {     \
    return note(#name, {KV_PAGE_MAP(KV_RECORDING_SHOWN, __VA_ARGS__)}); \
  }
  KV_PAGE_COMMANDS(KV_RECORDING_TASK, KV_RECORDING_SYNC, KV_PAGE_NO_OPERATION)
#undef KV_RECORDING_TASK
#undef KV_RECORDING_SYNC
#undef KV_RECORDING_SHOWN

 private:
  static std::string shown(bool value) { return value ? "true" : "false"; }
  static std::string shown(std::string value) { return value; }

  template <class Result>
  static Result as(Body body) {
    if constexpr (std::same_as<Result, Body>) {
      return body;
    } else {
      if (!body) return std::unexpected(std::move(body.error()));
      return std::optional<std::string>(std::move(*body));
    }
  }

  Body note(std::string name, std::initializer_list<std::string> arguments) {
    std::string call = std::move(name) + "(";
    for (const auto& argument : arguments) call += (&argument == arguments.begin() ? "" : ",") + argument;
    call += ")";
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (throws) throw std::runtime_error("thrown by " + call);
    if (fail) return std::unexpected(error::message("failed: " + call));
    return kv::json::Json(call).dump();
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace kv::client::ipc
