// The text of OpenSSL's per-thread error queue, for messages that pass it on. Thread-safe (the
// queue belongs to the calling thread).
#pragma once

#include <string>

namespace kv {

// Every queued error in OpenSSL's own form ("error:0A000086:SSL routines::certificate verify
// failed"), oldest first, joined by ", "; the queue is emptied. "unknown error" when it is empty.
std::string openssl_error_stack();

}  // namespace kv
