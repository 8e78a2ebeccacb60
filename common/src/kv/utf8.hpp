// UTF-8 helpers: validation, lossy decoding and cutting by characters. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences become U+FFFD (one per maximal invalid subpart, as the Unicode standard advises).
std::string decode_lossy(std::string_view bytes);
// Number of characters (code points) of valid UTF-8 text.
std::size_t length(std::string_view text);
// The first `count` characters of valid UTF-8 text.
std::string_view cut(std::string_view text, std::size_t count);

}  // namespace kv::utf8
