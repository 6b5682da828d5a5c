// The authorization machine of the Twitch plugin: the OAuth authorization-code flow through the
// local web server, the code exchange and the refresh at the identity service, and the five
// states that gate chat and the Helix polls.
#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "qxtwitch.h"
#include "vqhttptransaction.h"
#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zknetman.h"
#include "zkframework.h"
#include "zkprocess.h"
#include "zksecret.h"
#include "zktime.h"

using zkkeyname::Key;

namespace {

constexpr uint32 kMethodPost = 2;
constexpr const char* kFormType = "application/x-www-form-urlencoded";
// Answer members that hold secrets: shown as "(hidden)" when an answer is logged.
constexpr const char* kSecretMembers[] = {"access_token", "refresh_token", "id_token"};

// Only what the built features use (the README names the feature of each): chat in and out,
// whispers in and out, timeouts and bans, the chat modes, clearing chat, and the chatters,
// followers, subscribers and moderators polls.
const char* const kScopes[] = {
    "chat:read",
    "chat:edit",
    "whispers:read",
    "user:manage:whispers",
    "moderator:manage:banned_users",
    "moderator:manage:chat_settings",
    "moderator:manage:chat_messages",
    "moderator:read:chatters",
    "moderator:read:followers",
    "channel:read:subscriptions",
    "moderation:read",
};

const char* SetOrEmpty(const cZKString& value) { return value.Length() > 0 ? "set" : "empty"; }

}  // namespace

bool cQXTwitch::ParseJsonObject(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &out, &errors)) return false;
    return out.isObject();
}

void cQXTwitch::AppendScopes(cZKString& out) {
    bool first = true;
    for (const char* scope : kScopes) {
        if (!first) out.AppendChar('+');
        out += scope;
        first = false;
    }
}

cZKString cQXTwitch::RedirectAddress() const {
    cZKString address;
    if (cIFramework* fw = ZKProcessFramework())
        if (cIConfig* config = fw->GetConfig()) address = config->GetString(kKey_HTTPD);
    address += "/plugin/qxtwitch/authenticate.html";
    return address;
}

cZKString cQXTwitch::GetAuthStatus() {
    if (mAuthStatus.Length() > 0) return mAuthStatus;
    return cZKString(HasAccessToken() ? "signed in" : "");
}

// --- The machine --------------------------------------------------------------------------------

void cQXTwitch::BuildAuthMachine() {
    SetAuthState(IsEnabled() ? kStateAuth : kStateDisabled);

    cState& auth = mAuth.State(kStateAuth);
    auth.AddHandler(kMsgEnter, [this] {
        ZKDebugLog("Twitch:AUTH");
        if (HasAccessToken()) {
            SetAuthState(kStateInit);
            return 0;
        }
        if (Setting("refresh_token").Length() > 0) {
            StartRefresh(kStateAuth, false);
            return 0;
        }
        ZKDebugLog("Twitch::kStateAuth - no access, no refresh. disabling service");
        mConfig->SetString(Key("access_token"), "");
        mConfig->SetString(Key("refresh_token"), "");
        mConfig->Save();
        if (!API_GetUserAccessToken()) SetAuthState(kStateDisabled);
        return 0;
    });
    auth.AddHandler(kAuthAck, [this] {
        SetAuthState(kStateInit);
        return 0;
    });
    auth.AddHandler(kAuthNak, [this] {
        SetAuthState(kStateDisabled);
        return 0;
    });
    auth.AddHandler(kIdle, [this] {
        RetryTokenRequest(NowMs());
        return 0;
    });

    cState& refresh = mAuth.State(kStateAuthRefreshToken);
    refresh.AddHandler(kMsgEnter, [this] {
        ZKDebugLog("Twitch:kStateAuthRefreshToken");
        mConfig->SetString(Key("access_token"), "");
        if (Setting("refresh_token").Length() > 0) {
            // When it cannot be sent the machine waits here until a setup post moves it.
            API_RefreshUserAccessToken();
        } else {
            mConfig->SetString(Key("refresh_token"), "");
            mConfig->Save();
            if (!API_GetUserAccessToken()) SetAuthState(kStateDisabled);
        }
        return 0;
    });
    refresh.AddHandler(kAuthAck, [this] {
        SetAuthState(mAuth.mReturn);
        return 0;
    });
    refresh.AddHandler(kAuthNak, [this] {
        // Twitch refused the refresh token: only a new sign-in brings chat back.
        ZKLog(5, kLogNETW, "cQXTwitch: Twitch refused the refresh token; the streamer has to sign in again");
        mSignInNeeded = true;
        SetAuthState(kStateDisabled);
        return 0;
    });
    refresh.AddHandler(kIdle, [this] {
        RetryTokenRequest(NowMs());
        return 0;
    });

    // The stored switch is the truth (it is never written here): off, chat stops and the machine
    // waits in kStateDisabled; on, nothing to do.
    auto switchChanged = [this] {
        if (IsEnabled()) return 0;
        StopChatForSwitch();
        SetAuthState(kStateDisabled);
        return 0;
    };
    // Switched off while a token is renewed: chat stops as well; the answer, when it comes,
    // finds the plugin off and waits in kStateDisabled.
    auth.AddHandler(kMsgSwitchChanged, switchChanged);
    refresh.AddHandler(kMsgSwitchChanged, switchChanged);

    cState& init = mAuth.State(kStateInit);
    init.AddHandler(kMsgEnter, [this] {
        ZKDebugLog("Twitch:Init");
        mSubsDue = 0;
        mModsDue = 0;
        mConfig->SetBool(Key("enableFetchFollows"), false);
        mIRCReadyAt = 0;
        // The token is validated at start, then every hour.
        mValidateDue = 0;
        SetAuthState(kStateReady);
        return 0;
    });
    init.AddHandler(kMsgSwitchChanged, switchChanged);

    cState& ready = mAuth.State(kStateReady);
    ready.AddHandler(kMsgEnter, [this] {
        ZKDebugLog("Twitch:Ready");
        if (!HasAccessToken()) ZKDebugLog("Twitch::kStateReady but without an access token? impossible!!");
        return 0;
    });
    ready.AddHandler(kIdle, [this] {
        AuthReadyIdle();
        return 0;
    });
    ready.AddHandler(kAuthNak, [this] {
        const bool fromApi = mApiNakPending;
        mApiNakPending = false;
        // A rejected access token is renewed once; a 401 with the token that renewal brought
        // means the account may not read that endpoint, and the token stays.
        if (fromApi && !mTokenFromRetryRefresh && Setting("refresh_token").Length() > 0) {
            ZKDebugLog("Twitch::kStateReady - kAuthNak, refreshing the access token");
            StartRefresh(kStateReady, true);
            return 0;
        }
        ZKDebugLog("Twitch::kStateReady - kAuthNak");
        mRefreshDeadline = NowMs() + kRefreshBackoffMs;
        return 0;
    });
    ready.AddHandler(kMsgSwitchChanged, switchChanged);

    cState& disabled = mAuth.State(kStateDisabled);
    disabled.AddHandler(kMsgEnter, [this] {
        // Secrets never reach the log: only whether they are there.
        ZKDebugLog("Twitch Disabled!!!");
        ZKDebugLog("code : [%s]", SetOrEmpty(Setting("irc_access_code")));
        ZKDebugLog("token : [%s]", SetOrEmpty(Setting("access_token")));
        ZKDebugLog("refresh : [%s]", SetOrEmpty(Setting("refresh_token")));
        return 0;
    });
    disabled.AddHandler(kMsgSwitchChanged, [this] {
        if (IsEnabled()) {
            SetAuthState(kStateInit);
        } else {
            ZKDebugLog("Twitch continues to be Disabled!!!");
            StopChatForSwitch();
        }
        return 0;
    });
    disabled.AddHandler(kAuthAck, [this] {
        // A sign-in while stopped for want of a token: chat resumes when the plugin is on.
        if (IsEnabled()) SetAuthState(kStateInit);
        return 0;
    });
    disabled.AddHandler(kIdle, [this] {
        // A code exchanged through the callback while disabled may still be waiting for a retry.
        RetryTokenRequest(NowMs());
        return 0;
    });

    RestartIRC();
}

void cQXTwitch::StartRefresh(uint32 returnState, bool afterUnauthorised) {
    mAuth.mReturn = returnState;
    mRefreshAfterUnauthorised = afterUnauthorised;
    SetAuthState(kStateAuthRefreshToken);
}

void cQXTwitch::AuthReadyIdle() {
    const uint64 now = NowMs();
    RetryTokenRequest(now);
    // A token request on its way (the sign-in's code exchange, say) brings the token: no refresh
    // is started beside it.
    if (!HasAccessToken() && mTokenRequest.mInFlight) return;
    if (!HasAccessToken() && now > mRefreshDeadline) {
        ZKDebugLog("Twitch::kStateReady:kIdle - refresh access token");
        StartRefresh(kStateReady, false);
        return;
    }
    // Renewed ahead of its end, so that the calls never run into an expired token.
    if (HasAccessToken() && mTokenRenewAt != 0 && now >= mTokenRenewAt && Setting("refresh_token").Length() > 0 &&
        !mTokenRequest.mInFlight) {
        ZKLog(6, kLogNETW, "cQXTwitch: the access token runs out soon; refreshing it");
        mTokenRenewAt = 0;
        StartRefresh(kStateReady, false);
        return;
    }
    ValidateToken(now);
    PollHelix(now);
    PollHelixActions(now);
    StepIRC(now);
    PollHelixLookups(now);
    PollFollows(now);
}

bool cQXTwitch::OnApiUnauthorised(const cZKString& endpoint) {
    // A late answer to a request of an earlier token: the machine is renewing or stopped already,
    // and a kAuthNak there would disable the plugin.
    if (mAuth.mCurrent != kStateReady) return false;
    if (mUnauthorised.count(endpoint) != 0) return false;
    if (mTokenFromRetryRefresh) {
        ZKLog(5, kLogNETW, "cQXTwitch: %s refused the renewed access token (401); the bot account may not read it",
              LogText(endpoint).c_str());
        mUnauthorised.insert(endpoint);
        return false;
    }
    mApiNakPending = true;
    PostAuthMessage(kAuthNak);
    return true;
}

// --- Token requests -----------------------------------------------------------------------------

bool cQXTwitch::API_GetUserAccessToken() {
    const cZKString id = Setting("client_id"), secret = Setting("client_secret"), code = Setting("irc_access_code");
    if (id.Length() == 0 || secret.Length() == 0 || code.Length() == 0) {
        ZKLog(6, kLogNETW, "API_GetUserAccessToken failed due to missing data");
        return false;
    }
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetUserAccessToken");
    cZKString body("client_id=");
    body += id.UrlEncode();
    body += "&client_secret=";
    body += secret.UrlEncode();
    body += "&code=";
    body += code.UrlEncode();
    body += "&grant_type=authorization_code&redirect_uri=";
    body += RedirectAddress().UrlEncode();
    return SendTokenRequest(kTokenExchange, code, body);
}

bool cQXTwitch::API_RefreshUserAccessToken() {
    const cZKString id = Setting("client_id"), secret = Setting("client_secret"), token = Setting("refresh_token");
    if (id.Length() == 0 || secret.Length() == 0 || token.Length() == 0) {
        ZKLog(6, kLogNETW, "twitch:API_RefreshUserAccessToken - missing data");
        return false;
    }
    ZKLog(6, kLogNETW, "cQXTwitch::API_RefreshUserAccessToken");
    cZKString body("client_id=");
    body += id.UrlEncode();
    body += "&client_secret=";
    body += secret.UrlEncode();
    body += "&grant_type=refresh_token&refresh_token=";
    body += token.UrlEncode();
    return SendTokenRequest(kTokenRefresh, token, body);
}

bool cQXTwitch::SendTokenRequest(uint32 kind, const cZKString& input, const cZKString& body) {
    cTokenRequest& r = mTokenRequest;
    // The same request is sent once; its answer is awaited.
    if (r.mInFlight && r.mKind == kind && r.mInput == input) return true;
    if (mNetMan.Get() == nullptr) return false;
    ++r.mSerial;
    r.mKind = kind;
    r.mInput = input;
    r.mRetryKind = kTokenNone;
    r.mInFlight = true;
    cZKString url = Setting("id_url");
    url += "/oauth2/token";
    std::weak_ptr<int> alive = mAlive;
    cQXTwitch* self = this;
    const uint32 serial = r.mSerial;
    const bool sent = mNetMan->SendHTTP(
        // The identity service answers JSON: that is all the request accepts.
        [](uint32, cIConfig& headers, const cZKString&, const cZKString&, const cZKString&) {
            headers.SetString(Key("Accept"), "application/json");
            return true;
        },
        kMethodPost, url, cZKString(""), body, cZKString(kFormType),
        [alive, self, kind, serial](cZKEvent_OnPacket* e) {
            if (alive.expired()) return 1;
            std::string text;
            int32 status = 0;
            if (e != nullptr) {
                status = e->GetStatusCode();
                if (const uint8* p = e->GetPayload()) text.assign(reinterpret_cast<const char*>(p), e->GetPayloadSize());
            }
            self->OnTokenAnswer(kind, serial, status, text);
            return 1;
        },
        {}, false);
    if (!sent) r.mInFlight = false;
    return sent;
}

void cQXTwitch::ForgetTokenRequest() {
    ++mTokenRequest.mSerial;
    mTokenRequest.mInFlight = false;
    mTokenRequest.mRetryKind = kTokenNone;
}

void cQXTwitch::RetryTokenRequest(uint64 now) {
    cTokenRequest& r = mTokenRequest;
    if (r.mRetryKind == kTokenNone || r.mInFlight || now < r.mRetryAt) return;
    const uint32 kind = r.mRetryKind;
    r.mRetryKind = kTokenNone;
    if (kind == kTokenExchange)
        API_GetUserAccessToken();
    else
        API_RefreshUserAccessToken();
}

bool cQXTwitch::StoreTokens(const std::string& body, bool logBody) {
    Json::Value answer;
    if (!ParseJsonObject(body, answer)) return false;
    if (logBody) {
        Json::Value shown = answer;
        for (const char* member : kSecretMembers)
            if (shown.isMember(member)) shown[member] = kZKHiddenValue;
        Json::StreamWriterBuilder writer;
        ZKLog(6, kLogNETW, "API_GetUserAccessToken\n%s", Json::writeString(writer, shown).c_str());
    }
    for (const char* member : {"access_token", "refresh_token"}) {
        const Json::Value& v = answer[member];
        if (v.isString()) mConfig->SetString(Key(member), v.asString().c_str());
    }
    mTokenRenewAt = 0;
    const Json::Value& expires = answer["expires_in"];
    if (expires.isUInt64()) {
        const uint64 seconds = expires.asUInt64();
        mConfig->SetUint64(Key("token_expiry"), seconds);
        if (logBody)
            ZKLog(6, kLogNETW, "API_GetUserAccessToken: expires in %llu seconds", static_cast<unsigned long long>(seconds));
        const uint64 lifetime = seconds * 1000ull;
        const uint64 lead = lifetime / 2 < kRefreshAheadMs ? lifetime / 2 : kRefreshAheadMs;
        if (seconds > 0) mTokenRenewAt = NowMs() + lifetime - lead;
    }
    return true;
}

void cQXTwitch::OnTokenAnswer(uint32 kind, uint32 serial, int32 status, const std::string& body) {
    cTokenRequest& r = mTokenRequest;
    if (serial != r.mSerial || !r.mInFlight) {
        ZKLog(6, kLogNETW, "cQXTwitch: a stale token answer (%d) ignored", static_cast<int>(status));
        return;
    }
    r.mInFlight = false;
    const bool exchange = kind == kTokenExchange;
    const char* name = exchange ? "cQXTwitch::API_GetUserAccessToken" : "cQXTwitch::API_RefreshUserAccessToken";
    if (status == 200) {
        if (StoreTokens(body, exchange)) {
            if (exchange) mAuthStatus = "signed in";
            mSignInNeeded = false;
            if (exchange) {
                mRefreshedForRefusal = false;
                mTokenFromRetryRefresh = false;
                mUnauthorised.clear();
                // A new sign-in grants the scopes asked for now.
                mModerationScopeMissing = false;
                // A new sign-in may be another account: its own id is asked for again.
                mConfig->SetString(Key("botUserId"), "");
                mBotUserDue = 0;
            } else {
                mTokenFromRetryRefresh = mRefreshAfterUnauthorised;
            }
            mRefreshAfterUnauthorised = false;
            mConfig->Save();
            PostAuthMessage(kAuthAck);
            return;
        }
        ZKLog(6, kLogNETW, "%s - Json::Exception the answer is not a JSON object", name);
        if (exchange) {
            mAuthStatus = "failed: Twitch's answer held no tokens";
            PostAuthMessage(kAuthNak);
            return;
        }
        // The refresh token is still good: asked again after the wait instead of hanging here.
        r.mRetryKind = kind;
        r.mRetryAt = NowMs() + kRefreshBackoffMs;
        return;
    }
    if (status == 0 || status >= 500) {
        // The service did not answer or failed: the same request goes again after the wait;
        // chat is not stopped for it.
        ZKLog(5, kLogNETW, "%s (%d) %s - tried again in %llu ms", name, static_cast<int>(status),
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString(),
              static_cast<unsigned long long>(kRefreshBackoffMs));
        r.mRetryKind = kind;
        r.mRetryAt = NowMs() + kRefreshBackoffMs;
        return;
    }
    ZKLog(5, kLogNETW, "%s (%d) %s", name, static_cast<int>(status),
          ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
    if (exchange)
        mAuthStatus = cZKString::Formatted("failed: Twitch refused the code (%d %s)", static_cast<int>(status),
                                           ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
    PostAuthMessage(kAuthNak);
}

// --- The browser flow ---------------------------------------------------------------------------

cZKString cQXTwitch::NewOAuthState() {
    mOAuthState = ZKRandom::SecureHex(16);
    mOAuthStateExpiry = NowMs() + kOAuthStateLifetimeMs;
    return mOAuthState;
}

bool cQXTwitch::TakeOAuthState(const cZKString& given) {
    if (mOAuthState.Length() == 0 || given.Length() == 0) return false;
    if (NowMs() > mOAuthStateExpiry) {
        mOAuthState = "";
        return false;
    }
    if (given.Length() != mOAuthState.Length() ||
        CRYPTO_memcmp(given.GetString(), mOAuthState.GetString(), given.Length()) != 0)
        return false;
    // Single use.
    mOAuthState = "";
    return true;
}

uint32 cQXTwitch::OnHttpAuthorize(cHttpTransaction* transaction) {
    if (transaction == nullptr) return 0;
    ZKLog(6, kLogNETW, "Twitch::OnHttpAuthorize ");
    cConfig& query = transaction->mRequest.mQuery;
    const cZKString code(query.GetString(Key("code")));
    const cZKString error(query.GetString(Key("error")));
    const cZKString description(query.GetString(Key("error_description")));
    const cZKString state(query.GetString(Key("state")));
    // The browser goes on to the sign-in page, which tells the streamer how it ended: "failed"
    // (an unknown request), "denied" (Twitch's error), or "pending" while the code is exchanged.
    const char* outcome = "failed";
    if (mConfig.Get() == nullptr || !TakeOAuthState(state)) {
        ZKLog(5, kLogNETW, "nonce did not match - invalid call to twitch authorize");
    } else if (error.Length() > 0) {
        // A cancelled sign-in changes nothing: a token still valid keeps chat running.
        ZKLog(5, kLogNETW, "Twitch Auth failed: %s - %s", LogText(error).c_str(), LogText(description).c_str());
        mAuthStatus = cZKString::Formatted("denied: %s", LogText(error).c_str());
        outcome = "denied";
    } else if (code.Length() > 0) {
        ZKLog(5, kLogNETW, "twitch token obtained");
        mConfig->SetString(Key("irc_access_code"), code);
        mConfig->Save();
        // The chat connection of the earlier sign-in is left and closed; chat connects again
        // with the new token once the code is exchanged.
        IRCDisconnect(cZKString("a new sign-in"));
        SetIRCState(kIRCOffline);
        // A new code replaces whatever an earlier request may still answer.
        ForgetTokenRequest();
        if (API_GetUserAccessToken()) {
            mAuthStatus = "pending";
            outcome = "pending";
        } else {
            mAuthStatus = "failed: the code could not be exchanged (the client id and secret are needed)";
        }
    }
    cZKString page("/plugin/qxtwitch/authenticate.html?signin=");
    page += outcome;
    return static_cast<uint32>(transaction->SetRedirect(page));
}
