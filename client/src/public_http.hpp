// HTTPS client of the access service's public join-request endpoints (libcurl): HTTPS only, also
// for redirect targets; at most 10 redirects; 8 s to connect and 15 s for the whole exchange;
// standard server verification; no client certificate and no headers beyond the caller's.
// A Client belongs to one thread at a time; its calls block (run them on a blocking pool).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "kv/error.hpp"

namespace kv::client::public_http {

struct Options {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{15000};
  long max_redirects = 10;
  bool follow_redirects = true;   // false: a 3xx answer is the answer
  std::size_t body_limit = 0;     // bytes of body kept at most; 0: no limit
#if KV_TEST_SEAMS
  // Test builds only: trust this CA file instead of the system's (verification stays on).
  std::string test_ca_file;
#endif
};

struct Response {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// How far one GET got: not sent (no answer at all), an answer whose body failed or grew beyond
// Options::body_limit, or a whole answer.
struct Exchange {
  enum class Stage { NotSent, BodyFailed, BodyTooLarge, Complete };
  Stage stage = Stage::NotSent;
  Response response;  // status set from BodyFailed on; body whole only when Complete
  std::string error;  // the library's text for NotSent and BodyFailed
};

// "404 Not Found": the code followed by its standard reason phrase.
std::string status_text(long status);

class Client {
 public:
  // A new client, or "无法初始化安全网络客户端: {}" with the library's error text.
  static AppResult<Client> create(const Options& options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // One exchange. `bearer` adds "Authorization: Bearer …"; `json_body` is sent with
  // "Content-Type: application/json". The error is the library's text when the exchange could
  // not be completed (connection, TLS, time-out, refused scheme or redirect).
  kv::Result<Response> send(std::string_view method, const std::string& url,
                            const std::optional<std::string>& bearer,
                            const std::optional<std::string>& json_body);
  // A GET without credential or body that tells where it stopped.
  Exchange get(const std::string& url);

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  Exchange perform(std::string_view method, const std::string& url, const std::optional<std::string>& bearer,
                   const std::optional<std::string>& json_body);
  std::unique_ptr<State> state_;
};

}  // namespace kv::client::public_http
