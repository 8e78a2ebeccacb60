// Keeps the stand-in library non-empty while it has no sources of its own.
namespace kv::testing {
int anchor() { return 0; }
}  // namespace kv::testing
