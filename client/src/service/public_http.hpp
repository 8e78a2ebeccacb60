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

#include "base/error.hpp"
#include "kv/error.hpp"

namespace kv::client::public_http {

struct Options {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{15000};
  long max_redirects = 10;
  bool follow_redirects = true;  // false: a 3xx answer is the answer
  std::size_t body_limit = 0;    // bytes of body kept at most; 0: no limit
  // A CA file trusted instead of the system's (verification stays on). Only a test build honours
  // it; the field is there in every build so every target sees the same layout.
  std::string test_ca_file;
};

// What an exchange does with the body of a final reply whose status is outside 200 to 299.
enum class ErrorBody {
  read,  // the caller wants it (an error text inside)
  skip,  // judged on the status alone: the exchange ends when the reply's head is complete
};

struct Response {
  long status = 0;
  std::string body;  // empty when skipped or unreadable
  // Set when the reply's status arrived but its body could not be read to its end (the library's
  // text), so callers can tell an unreadable reply from a request that failed.
  std::optional<std::string> body_error;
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
  // not be completed before a final reply's head arrived (connection, TLS, time-out, refused
  // scheme or redirect); a failure after it is the Response's body_error.
  kv::Result<Response> send(std::string_view method, const std::string& url, const std::optional<std::string>& bearer,
                            const std::optional<std::string>& json_body, ErrorBody error_body = ErrorBody::read);
  // A GET without credential or body that tells where it stopped.
  Exchange get(const std::string& url);

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  Exchange perform(std::string_view method, const std::string& url, const std::optional<std::string>& bearer,
                   const std::optional<std::string>& json_body, ErrorBody error_body);
  std::unique_ptr<State> state_;
};

}  // namespace kv::client::public_http
