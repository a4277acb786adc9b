#pragma once

#include "core/ConsoleState.h"

namespace kelcon {

// The tests' one way past the flags' owners: a remote mode with no node behind it, a lamp already
// lit, a setting the running system has not applied. The program has no such door.
struct ConsoleStateForTests {
    static auto& fields(ConsoleState& state) { return state.f_; }
};

} // namespace kelcon

// Every flag of the state, writable, for a test that sets up what the owners would have done.
inline auto& stateForTest(kelcon::ConsoleState& state) {
    return kelcon::ConsoleStateForTests::fields(state);
}
// The same of a running console's state.
template <class Console> auto& stateForTest(Console& console) {
    return stateForTest(console.stateForOwners());
}
