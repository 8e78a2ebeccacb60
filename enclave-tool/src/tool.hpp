// What every sub-command of the key tool works with: the key store and the folder of the sealed
// administrator key files. Passed in, so tests can use a temporary folder and an in-memory store.
#pragma once

#include <string>

#include "platform/key_store.hpp"

namespace kv::enclave {

struct Tool {
  platform::KeyStore& store;
  std::string admin_key_dir;  // absolute; "admin-keys" of the device directory in the program
};

}  // namespace kv::enclave
