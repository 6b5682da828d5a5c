#include "qxoauth_state.h"

#include <openssl/crypto.h>

#include "zktime.h"

cZKString cQXOAuthStates::Issue(uint64 now) {
    const cZKString state = ZKRandom::SecureHex(16);
    std::erase_if(mStates, [now](const cState& s) { return s.mExpires <= now; });
    if (mStates.size() >= kKept) mStates.erase(mStates.begin());
    if (state.Length() > 0) mStates.push_back(cState{state, now + kLifetimeMs});
    return state;
}

bool cQXOAuthStates::Take(const cZKString& state, uint64 now) {
    bool found = false;
    for (auto it = mStates.begin(); it != mStates.end(); ++it) {
        if (it->mExpires <= now || it->mValue.Length() != state.Length() || state.Length() == 0) continue;
        if (CRYPTO_memcmp(it->mValue.GetString(), state.GetString(), state.Length()) != 0) continue;
        mStates.erase(it);
        found = true;
        break;
    }
    std::erase_if(mStates, [now](const cState& s) { return s.mExpires <= now; });
    return found;
}
