// The running program's inbox for deep links when no session bus arbitrates single instance: a
// second start finds the instance lock held and hands its links over through a Unix socket beside
// the lock file, in the private application directory. Only connections of this process's own
// user are read. A hand-over is the links, one per line, and then the end of the sending side;
// none at all asks the running program to come forward, as a second start on the bus does.
// The inbox runs on the asynchronous runtime's event thread; hand_over_links blocks its caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/error.hpp"

namespace kv::client::platform {

inline constexpr std::string_view hand_over_socket_name = "instance.sock";
// The most a hand-over may hold, and how long the inbox waits for it.
inline constexpr std::size_t hand_over_limit = 64 * 1024;
inline constexpr std::chrono::seconds hand_over_time_limit{2};

// Called on the runtime's event thread with each hand-over's links, in their order.
using DeliverLinks = std::function<void(std::vector<std::string>)>;

// A listening inbox; closing it (or dropping it) stops the listener and removes the socket.
class LinkInbox {
 public:
  struct State;
  explicit LinkInbox(std::shared_ptr<State> state) : state_(std::move(state)) {}
  LinkInbox(LinkInbox&&) noexcept = default;
  LinkInbox& operator=(LinkInbox&&) noexcept = default;
  ~LinkInbox();

 private:
  std::shared_ptr<State> state_;
};

// Listens at `socket_path`, replacing a socket left there by an earlier run (the caller holds the
// instance lock, so no other program uses it).
AppResult<LinkInbox> open_link_inbox(asio::any_io_executor executor, const std::filesystem::path& socket_path,
                                     DeliverLinks deliver);

// Hands the links to the inbox at `socket_path`; true once the running program has read them.
bool hand_over_links(const std::filesystem::path& socket_path, const std::vector<std::string>& links);

}  // namespace kv::client::platform
