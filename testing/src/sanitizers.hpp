// Build facts tests consult when a sanitizer runtime changes what a test can do.
#pragma once

namespace kv::testing {

// True in the AddressSanitizer build (which also carries UndefinedBehaviorSanitizer). Those
// runtimes open descriptors of their own while the program runs (UBSan's vptr check probes
// memory through a pipe, reports are symbolized through another process), so a test that
// leaves the process no free descriptor cannot run there.
#if defined(__SANITIZE_ADDRESS__)  // g++'s spelling
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)  // clang's spelling
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

}  // namespace kv::testing
