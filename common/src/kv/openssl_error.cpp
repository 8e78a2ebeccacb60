/*
 * Takes the calling thread's OpenSSL errors one by one until the queue answers 0, limiting each to
 * 255 characters.
 */
#include "kv/openssl_error.hpp"

#include <openssl/err.h>

namespace kv {

std::string openssl_error_stack() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += ", ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace kv
