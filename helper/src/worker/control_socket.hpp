// The worker's control socket: one JSON request and one compact JSON reply per connection, served
// only to root and the configured user. `handle_connection` runs on its own thread per connection;
// it takes the engine lock for the action and short separate holds for the reply's live values,
// never two locks at once, and no lock while reading the request or writing the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/error.hpp"
#include "kv/helper_protocol.hpp"
#include "kv/json.hpp"
#include "kv/unique_fd.hpp"

namespace kv::helper {

class SharedEngine;
class SharedLiveTraffic;
class WorkerHooks;

inline constexpr std::size_t max_reply_error_characters = 500;
inline constexpr std::size_t max_reason_bytes = 64;
inline constexpr std::string_view unspecified_reason = "unspecified";

// The reason handed to the engine: the given text when it is 1 to 64 ASCII letters, digits, "_"
// or "-", else "unspecified".
std::string normalize_reason(const std::optional<std::string>& reason);

// The request bytes up to end of input, reading at most one byte past the limit, from a
// non-blocking socket. Too many bytes give the flag `too_large`; a failed read is the system's
// text, and so is the whole request not having arrived by `deadline` (the time-out's text,
// "Resource temporarily unavailable"), however the client spaces its bytes.
struct RequestBytes {
  std::string bytes;
  bool too_large = false;
};
kv::Result<RequestBytes> read_request(int fd, std::chrono::steady_clock::time_point deadline,
                                      std::size_t limit = kv::helper_protocol::request_limit);

// The peer check of every control socket, before a byte is read: only root and `allowed_uid` are
// served; anyone else gets `refusal`, and an unreadable peer the system's text.
kv::Result<void> check_peer(int fd, std::uint32_t allowed_uid, std::string_view refusal);

// Writes the whole reply within `timeout`; a peer that went away or stalls is ignored.
void write_reply_text(int fd, std::string_view text, std::chrono::milliseconds timeout);

// Ends a connection whose client may still be sending, once its reply is written: the writing
// side is shut down, so the client reads the reply and a clean end at once, and what the client
// still sends is read and dropped (up to its end, `limit` bytes or `linger`). A connection closed
// with unread bytes is reset, and the client could lose its reply; the short linger keeps a slow
// or hostile client from holding the connection much past its answer.
void finish_reply(int fd, std::chrono::milliseconds linger, std::size_t limit);

// The reply to a connection refused before its request was read: only the error varies.
HelperResponse early_reply(std::string error);

// `text` cut to its first `max_reply_error_characters` characters.
std::string reply_error_text(std::string_view text);

struct ConnectionSettings {
  // The whole request must arrive within this time, and the whole reply leave within it again.
  std::chrono::milliseconds io_timeout{15'000};
  // How long a client that has not ended its request is still read from after its answer.
  std::chrono::milliseconds linger{1'000};
};

// Serves one accepted connection to its end and closes it: the caller check before a byte is
// read, the request, the action under the engine lock, the reply with the live values.
void handle_connection(kv::UniqueFd connection, SharedEngine& engine, SharedLiveTraffic& traffic, WorkerHooks& hooks,
                       const ConnectionSettings& settings = {});

}  // namespace kv::helper
