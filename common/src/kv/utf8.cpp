#include "kv/utf8.hpp"

namespace kv::utf8 {
namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool is_valid(std::string_view bytes) {
  const auto* p = bytes_of(bytes);
  for (std::size_t k = 0; k < bytes.size();) {
    Step s = step(p + k, bytes.size() - k);
    if (!s.valid) return false;
    k += s.length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  const auto* p = bytes_of(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the valid bytes not yet copied
  for (std::size_t k = 0; k < bytes.size();) {
    Step s = step(p + k, bytes.size() - k);
    if (!s.valid) {
      out.append(bytes.data() + run, k - run);
      out += "\xEF\xBF\xBD";
      run = k + s.length;
    }
    k += s.length;
  }
  out.append(bytes.data() + run, bytes.size() - run);
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view cut(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, k);
    ++seen;
  }
  return text;
}

}  // namespace kv::utf8
