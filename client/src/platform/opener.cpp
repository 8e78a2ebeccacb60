/*
 * Hands a target to an external opener program as its single argument. Both entry points build the
 * same process description first, so a program that cannot be found is reported before anything is
 * started. One then awaits the outcome in a coroutine; the other spawns the child and leaves the
 * waiting to a detached thread.
 */
#include "platform/opener.hpp"

#include <thread>

#include "kv/search_path.hpp"

namespace kv::client::platform {
namespace {

kv::Result<kv::process::Spec> spec_for(const std::string& target, const Opener& opener, kv::process::Stream output) {
  auto program = kv::process::find_program(opener.program);
  if (!program) return std::unexpected(program.error());
  kv::process::Spec spec;
  spec.program = *program;
  spec.args = {target};
  spec.in = kv::process::Stream::Null;
  spec.out = output;
  spec.err = output;
  return spec;
}

}  // namespace

// Both parameters are taken by value, so the coroutine frame owns them.
runtime::Task<kv::Result<kv::process::Outcome>> open_and_wait(std::string target, Opener opener) {
  auto spec = spec_for(target, opener, kv::process::Stream::Null);
  if (!spec) co_return std::unexpected(spec.error());
  co_return co_await runtime::run_process(std::move(*spec));
}

kv::Result<void> open_detached(const std::string& target, const Opener& opener) {
  auto spec = spec_for(target, opener, kv::process::Stream::Null);
  if (!spec) return std::unexpected(spec.error());
  auto child = kv::process::spawn(*spec);
  if (!child) return std::unexpected(child.error());
  // Not waited for by the caller; a detached reaper keeps it from lingering as a zombie.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

}  // namespace kv::client::platform
