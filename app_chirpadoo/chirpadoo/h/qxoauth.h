#pragma once
// What the connectors' OAuth sign-ins share: the state values (each authorization address
// carries a fresh 128-bit value from the kernel's random source; the callback route accepts a
// code only with a value handed out here, unexpired and not used before, compared in constant
// time), the token endpoint's two forms and their request.
#include <functional>
#include <string>
#include <vector>

#include "zknetman.h"
#include "zkstring.h"

class cHttpTransaction;

namespace qxoauth {

class cStateKeeper {
public:
    // How long a value is accepted (milliseconds of the caller's clock).
    static constexpr uint64 kLifetimeMs = 600000;
    // How many unused values are remembered at most: a page opened many times does not pile them up.
    static constexpr size_t kKept = 16;

    // A fresh value (32 hexadecimal digits), remembered until now + kLifetimeMs; empty (and
    // nothing remembered) when the random source gave nothing.
    cZKString Issue(uint64 now);
    // True once for a remembered, unexpired value; the value is then forgotten.
    bool Take(const cZKString& state, uint64 now);
    void Clear() { mStates.clear(); }
    size_t Count() const { return mStates.size(); }

private:
    struct cState {
        cZKString mValue;
        uint64 mExpires;
    };
    void DropExpired(uint64 now);
    std::vector<cState> mStates;
};

// The forms of the authorization-code exchange and of the refresh (RFC 6749 4.1.3 and 6), every
// value percent-encoded.
cZKString CodeExchangeForm(const cZKString& code, const cZKString& redirectUri, const cZKString& clientId,
                           const cZKString& clientSecret);
cZKString RefreshForm(const cZKString& refreshToken, const cZKString& clientId, const cZKString& clientSecret);

// The token endpoint's answer: its status (0 when none came) and body, on the main thread.
typedef std::function<void(int32 status, const std::string& body)> tTokenAnswer;
// Posts a form to the token endpoint; false when nothing was sent.
bool SendTokenRequest(cIZKNetMan* net, const cZKString& url, const cZKString& form, tTokenAnswer answer);

// The sign-in's callback route as the browser reaches it: the query's "state" must be one
// `keeper` handed out (else 400 with a "Failed" answer and a log line naming `where`, nothing
// sent); the query's "code" then goes to `exchange`, whose result the answer (200, {"title":
// "Get OAuth Token", "result"}) reports. The route's handler's "answered".
uint32 AnswerCodeRoute(cHttpTransaction* transaction, cStateKeeper& keeper, uint64 now, const char* where,
                       const std::function<bool(const cZKString& code)>& exchange);

}  // namespace qxoauth
