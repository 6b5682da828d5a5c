#pragma once
// How many times longer a test waits for its peers and for the program under test: a sanitizer
// build runs the instrumented code several times slower (set by the build for test programs only).
// A wait is a bound on a step that ends as soon as it is done, so a longer bound only matters when
// the step is slow; the checks stay the same.
#include <chrono>

#ifndef CHIRPADOO_TEST_SLOWDOWN
#define CHIRPADOO_TEST_SLOWDOWN 1
#endif

namespace zktest {

inline constexpr unsigned kSlowdown = CHIRPADOO_TEST_SLOWDOWN;

// `wait` as long as this build needs it.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> wait) {
    return wait * kSlowdown;
}

}  // namespace zktest
