// A platform identity source for tests and test drivers.
#pragma once

#include <string>

#include "platform/platform_identity.hpp"

namespace kv::client::platform {

// Answers the text it was given, or the error when one was given.
class FakePlatformIdentity final : public PlatformIdentity {
 public:
  explicit FakePlatformIdentity(kv::Result<std::string> answer) : answer_(std::move(answer)) {}
  kv::Result<std::string> expert_device_properties() const override { return answer_; }

 private:
  kv::Result<std::string> answer_;
};

}  // namespace kv::client::platform
