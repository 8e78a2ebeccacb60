// What a test may change of its process and must put back. Every test program made by kv_tests
// compares, after each test, the environment, the working directory, the umask, the signal
// dispositions and mask and the descriptor limit with what they were before it: a test that left
// one changed fails, and the state is put back, so a test never passes or fails because of one
// that ran before it in the same process (CTest runs each test alone; a test program run whole
// runs them all in one). A test program adds what else of its process its tests share.
#pragma once

#include <functional>
#include <string>

namespace kv::testing {

// Adds `what` to the state compared after each test; `read` describes it (equal text: unchanged).
// Called before the tests start (from a static initialiser); returns true.
bool watch_process_state(std::string what, std::function<std::string()> read);

}  // namespace kv::testing
