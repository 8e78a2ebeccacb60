// What every sub-command of the key tool works with: the key store and the user's home
// directory. Passed in, so tests can use a temporary home and an in-memory store.
#pragma once

#include <string>

#include "platform/key_store.hpp"

namespace kv::enclave {

struct Tool {
  platform::KeyStore& store;
  std::string home;  // absolute
};

}  // namespace kv::enclave
