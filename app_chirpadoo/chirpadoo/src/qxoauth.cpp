/*
 * Carries the server side of an OAuth sign-in. A state issued by cStateKeeper goes out with the
 * sign-in request and must come back on the code route; AnswerCodeRoute uses it up before it hands
 * the code to the caller's exchange function. The form builders make the bodies for a code
 * exchange or a refresh, and SendTokenRequest posts such a body and passes status and text to a
 * callback.
 */
#include "qxoauth.h"

#include <openssl/crypto.h>

#include "config.h"
#include "qxweb.h"
#include "vqhttptransaction.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zktime.h"

namespace qxoauth {

void cStateKeeper::DropExpired(uint64 now) {
    std::erase_if(mStates, [now](const cState& s) { return s.mExpires <= now; });
}

cZKString cStateKeeper::Issue(uint64 now) {
    const cZKString state = ZKRandom::SecureHex(16);
    DropExpired(now);
    // An empty state means that no random value was produced; it is returned but not stored, and
    // Take refuses empty text.
    if (state.Length() == 0) return state;
    // New states are appended, so the first one is the oldest and makes room when kKept are
    // already held.
    if (mStates.size() >= kKept) mStates.erase(mStates.begin());
    mStates.push_back(cState{state, now + kLifetimeMs});
    return state;
}

// A state works once: a match is erased, so a second Take with the same value returns false. One
// whose expiry equals now has already expired.
bool cStateKeeper::Take(const cZKString& state, uint64 now) {
    bool found = false;
    if (state.Length() > 0) {
        for (auto it = mStates.begin(); it != mStates.end(); ++it) {
            if (it->mExpires <= now || it->mValue.Length() != state.Length()) continue;
            // The lengths were found equal above, so the comparison stays inside both texts; its
            // duration does not depend on where they differ.
            if (CRYPTO_memcmp(it->mValue.GetString(), state.GetString(), state.Length()) != 0) continue;
            mStates.erase(it);
            found = true;
            break;
        }
    }
    DropExpired(now);
    return found;
}

// Each value is URI-encoded, since a "&" or "=" inside it would otherwise split the form.
cZKString CodeExchangeForm(const cZKString& code, const cZKString& redirectUri, const cZKString& clientId,
                           const cZKString& clientSecret) {
    cZKString form("code=");
    form += code.UriEncode();
    form += "&grant_type=authorization_code";
    form += "&redirect_uri=";
    form += redirectUri.UriEncode();
    form += "&client_id=";
    form += clientId.UriEncode();
    form += "&client_secret=";
    form += clientSecret.UriEncode();
    return form;
}

cZKString RefreshForm(const cZKString& refreshToken, const cZKString& clientId, const cZKString& clientSecret) {
    cZKString form("refresh_token=");
    form += refreshToken.UriEncode();
    form += "&grant_type=refresh_token";
    form += "&client_id=";
    form += clientId.UriEncode();
    form += "&client_secret=";
    form += clientSecret.UriEncode();
    return form;
}

// Without a net manager the result is false and answer is not called.
bool SendTokenRequest(cIZKNetMan* net, const cZKString& url, const cZKString& form, tTokenAnswer answer) {
    if (net == nullptr) return false;
    auto completion = [answer = std::move(answer)](cZKEvent_OnPacket* e) -> int {
        std::string text;
        if (e != nullptr && e->GetPayload() != nullptr)
            text.assign(reinterpret_cast<const char*>(e->GetPayload()), e->GetPayloadSize());
        // A completion without an event is reported as status 0 with empty text, so the callback
        // must handle that as a failure.
        answer(e != nullptr ? e->GetStatusCode() : 0, text);
        return 1;
    };
    return net->SendHTTP({}, cZKHttpRequest::kMethodPost, url, cZKString(), form,
                         cZKString("application/x-www-form-urlencoded;charset=UTF-8"), completion,
                         tAutoRefCount<cIObject>(), false);
}

uint32 AnswerCodeRoute(cHttpTransaction* transaction, cStateKeeper& keeper, uint64 now, const char* where,
                       const std::function<bool(const cZKString& code)>& exchange) {
    cConfig& query = transaction->mRequest.mQuery;
    const cAssetKey stateKey = cAssetKey::FromText("state"), codeKey = cAssetKey::FromText("code");
    const cZKString state = query.IsSwitchPresent(stateKey) ? cZKString(query.GetString(stateKey)) : cZKString();
    // A missing state arrives here as empty text and is refused like an unknown one.
    if (!keeper.Take(state, now)) {
        // Nothing is sent for a code that did not come back from our own sign-in request.
        ZKLog(4, kLogNETW, "%s - token request with a missing, unknown or used state refused", where);
        transaction->mResponse.SetStatusCode(400);
        return qxweb::Answer(transaction, qxweb::Result("Get OAuth Token", false));
    }
    const cZKString code = query.IsSwitchPresent(codeKey) ? cZKString(query.GetString(codeKey)) : cZKString();
    // "Successful" says the code was sent; the sign-in page follows the outcome elsewhere.
    const bool sent = exchange(code);
    // The status is 200 even when exchange returned false; only the result in the body tells the
    // two apart.
    transaction->mResponse.SetStatusCode(200);
    return qxweb::Answer(transaction, qxweb::Result("Get OAuth Token", sent));
}

}  // namespace qxoauth
