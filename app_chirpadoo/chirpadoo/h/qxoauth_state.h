#pragma once
// The "state" values of a plugin's sign-in requests: each sign-in the streamer starts gets a
// fresh 128-bit value from the kernel's source, good for one return within its lifetime, so a
// code that did not come back from the plugin's own request is never exchanged.
#include <vector>

#include "zkstring.h"

class cQXOAuthStates {
public:
    static constexpr uint64 kLifetimeMs = 600000;
    // Only the latest few sign-ins can finish; a page opened many times does not pile them up.
    static constexpr size_t kKept = 16;

    // A new state (32 hex digits), kept until `now + kLifetimeMs` (milliseconds of any clock the
    // caller keeps using); empty when the random source failed.
    cZKString Issue(uint64 now);
    // True, once, for a kept state that has not expired; compared in constant time.
    bool Take(const cZKString& state, uint64 now);
    void Clear() { mStates.clear(); }
    size_t Count() const { return mStates.size(); }

private:
    struct cState {
        cZKString mValue;
        uint64 mExpires;
    };
    std::vector<cState> mStates;
};
