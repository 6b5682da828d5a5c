#pragma once
// A regular expression compiled once (PCRE2, JIT when the machine offers it) and matched under
// fixed match and depth limits: a text that drives the matcher past them counts as no match and
// is logged, never a stall or a crash. Not for use by two threads at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class cZKPattern {
public:
    static constexpr uint32_t kMatchLimit = 100000;
    static constexpr uint32_t kDepthLimit = 2000;

    // A part of the searched text: bytes [mBegin, mEnd); an unset capture group has both at npos.
    struct tSpan {
        size_t mBegin = std::string_view::npos;
        size_t mEnd = std::string_view::npos;
        bool IsSet() const { return mBegin != std::string_view::npos; }
    };

    // `owner` names the user in the log lines (a pattern that does not compile, a limit hit).
    cZKPattern(std::string_view pattern, std::string owner);
    ~cZKPattern();
    cZKPattern(const cZKPattern&) = delete;
    cZKPattern& operator=(const cZKPattern&) = delete;

    // False when the pattern did not compile (logged once); such a pattern matches nothing.
    bool IsValid() const { return mCode != nullptr; }
    // The first match in `text`: groups[0] the whole match, groups[n] capture group n. False
    // without a match, or when the limits stopped the matcher (logged).
    bool Search(std::string_view text, std::vector<tSpan>& groups);
    // The text of capture group `group` of the first match; "" without a match or when the
    // group took no part in it.
    std::string Capture(std::string_view text, size_t group);

private:
    struct tState;
    tState* mCode = nullptr;
    std::string mOwner;
};
