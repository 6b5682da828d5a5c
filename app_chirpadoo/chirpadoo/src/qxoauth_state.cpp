/*
 * Hands out random sign-in states and accepts each of them back once, within its lifetime. Issue
 * stores a state with its expiry, and Take erases it on a match; both drop expired entries from
 * the shared list.
 */
#include "qxoauth_state.h"

#include <openssl/crypto.h>

#include "zktime.h"

namespace qxoauth {

void cStateKeeper::DropExpired(uint64 now) {
    std::erase_if(mStates, [now](const cState& s) { return s.mExpires <= now; });
}

cZKString cStateKeeper::Issue(uint64 now) {
    const cZKString state = ZKRandom::SecureHex(16);
    DropExpired(now);
    if (state.Length() == 0) return state;
    // Entries are in order of issue, so the one that gives way at kKept is the oldest.
    if (mStates.size() >= kKept) mStates.erase(mStates.begin());
    mStates.push_back(cState{state, now + kLifetimeMs});
    return state;
}

bool cStateKeeper::Take(const cZKString& state, uint64 now) {
    bool found = false;
    if (state.Length() > 0) {
        for (auto it = mStates.begin(); it != mStates.end(); ++it) {
            if (it->mExpires <= now || it->mValue.Length() != state.Length()) continue;
            if (CRYPTO_memcmp(it->mValue.GetString(), state.GetString(), state.Length()) != 0) continue;
            mStates.erase(it);
            found = true;
            break;
        }
    }
    DropExpired(now);
    return found;
}

}  // namespace qxoauth
