// The default window icon, compiled into the program: 32 x 32 pixels of 8-bit RGBA (not
// premultiplied), rows from the top, rendered at build time from the same drawing as the icons
// installed into the icon theme. Immutable data: safe to read from any thread.
#pragma once

#include <cstddef>
#include <span>

namespace kv::ui {

inline constexpr int window_icon_size = 32;
inline constexpr std::size_t window_icon_bytes = window_icon_size * window_icon_size * 4;

std::span<const unsigned char, window_icon_bytes> window_icon_rgba();

}  // namespace kv::ui
