// The chat connection as the streamer sees it, what happens when Twitch refuses the access token
// (at the chat login or when it is validated), and the watch for a chat server gone silent.
#include <memory>
#include <string>

#include "qxtwitch.h"
#include "zkkeyname.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zknetman.h"

using zkkeyname::Key;

uint64 cQXTwitch::SettingMs(const char* key, uint64 fallback) const {
    if (mConfig.Get() == nullptr) return fallback;
    const uint64 value = mConfig->GetUint64(cAssetKey::FromText(key), 0);
    return value > 0 ? value : fallback;
}

const char* cQXTwitch::ConnectionState() {
    if (mConfig.Get() == nullptr) return "off";
    // Signing in comes first: without it switching chat on does nothing.
    if (mSignInNeeded) return "signin";
    // Never signed in, or the sign-in was refused: nothing to connect with.
    if (!HasAccessToken() && Setting("refresh_token").Length() == 0 && !mTokenRequest.mInFlight) return "signin";
    if (!IsEnabled() || !mConfig->GetBool(Key("chatEnabled"), true)) return "off";
    // Without a room there is no chat to read, whatever the connection does.
    if (ChannelLogin().Length() == 0) return "nochannel";
    if (mIRC.mCurrent == kIRCReady && mChannelJoined)
        return mModerationScopeMissing ? "noscope" : IsRefusedAsModerator() ? "notmoderator" : "connected";
    if (mIRC.mCurrent == kIRCReady && mJoinRefusal.Length() > 0) return "joinrefused";
    if (mIRC.mCurrent == kIRCDisabled) return "off";
    return mReconnectAttempt > 0 ? "reconnecting" : "connecting";
}

cZKString cQXTwitch::ConnectionStatus() {
    const std::string state = ConnectionState();
    if (state == "connected") return cZKString("Connected");
    if (state == "noscope") return cZKString("The bot's sign-in lacks the moderation permission: sign in again");
    if (state == "notmoderator") return cZKString("The bot is not a moderator of the channel: timeouts are refused");
    if (state == "connecting") return cZKString("Connecting");
    if (state == "nochannel") return cZKString("No channel set");
    if (state == "joinrefused") return mJoinRefusal;
    if (state == "signin") return cZKString("Signed out or token refused: sign in again");
    if (state == "reconnecting") {
        const uint64 now = NowMs();
        uint64 seconds = 0;
        if (mIRC.mCurrent == kIRCOffline && mOfflineDeadline > now) seconds = (mOfflineDeadline - now + 999) / 1000;
        return cZKString::Formatted("Reconnecting (attempt %u, next try in %llu s)", mReconnectAttempt,
                                    static_cast<unsigned long long>(seconds));
    }
    return cZKString("Off");
}

void cQXTwitch::OnTokenRefused(const char* where) {
    ZKLog(5, kLogNETW, "cQXTwitch: Twitch refused the access token (%s)", where);
    IRCDisconnect(cZKString("token refused"));
    ++mReconnectAttempt;
    // Chat connects again once there is a token: the machine steps only while authorized.
    if (mIRC.mCurrent != kIRCDisabled) SetIRCState(kIRCOffline);
    if (mAuth.mCurrent == kStateAuthRefreshToken) return;  // a refresh is on its way already
    if (Setting("refresh_token").Length() > 0 && !mRefreshedForRefusal) {
        ZKLog(5, kLogNETW, "cQXTwitch: refreshing the access token, then chat connects again");
        mRefreshedForRefusal = true;
        StartRefresh(kStateReady, false);
        return;
    }
    // No refresh token, or the refreshed one is refused too: only a new sign-in helps.
    ZKLog(5, kLogNETW, "cQXTwitch: the token cannot be renewed; the streamer has to sign in to Twitch again");
    mSignInNeeded = true;
    if (mConfig.Get() != nullptr) {
        mConfig->SetString(Key("access_token"), "");
        mConfig->Save();
    }
    SetAuthState(kStateDisabled);
}

void cQXTwitch::ValidateToken(uint64 now) {
    if (mValidateInFlight || now < mValidateDue || !HasAccessToken() || mNetMan.Get() == nullptr) return;
    const cZKString token = Setting("access_token");
    cZKString url = Setting("id_url");
    url += "/oauth2/validate";
    mValidateDue = now + kValidatePeriodMs;
    mValidateInFlight = true;
    std::weak_ptr<int> alive = mAlive;
    cQXTwitch* self = this;
    const bool sent = mNetMan->SendHTTP(
        [token](uint32, cIConfig& headers, const cZKString&, const cZKString&, const cZKString&) {
            cZKString value("OAuth ");
            value += token;
            headers.SetString(Key("Authorization"), value);
            headers.SetString(Key("Accept"), "application/json");
            return true;
        },
        cZKHttpRequest::kMethodGet, url, cZKString(""), cZKString(""), cZKString(""),
        [alive, self, token](cZKEvent_OnPacket* e) {
            if (alive.expired()) return 1;
            self->OnValidateAnswer(token, e != nullptr ? e->GetStatusCode() : 0);
            return 1;
        },
        {}, false);
    if (!sent) mValidateInFlight = false;
}

void cQXTwitch::OnValidateAnswer(const cZKString& token, int32 status) {
    mValidateInFlight = false;
    // An answer about a token replaced since says nothing about the one in use.
    if (mConfig.Get() == nullptr || token != Setting("access_token")) return;
    if (status == 200) {
        ZKLog(6, kLogNETW, "cQXTwitch: the access token is valid");
        mRefreshedForRefusal = false;
        return;
    }
    if (status == 401) {
        if (mAuth.mCurrent == kStateReady) OnTokenRefused("token validation");
        return;
    }
    ZKLog(5, kLogNETW, "cQXTwitch: the token validation answered %d; checked again in an hour", static_cast<int>(status));
}

void cQXTwitch::WatchSilence(uint64 now) {
    if (!mPingPending) {
        if (now < mLastChatLineAt + SettingMs("chatSilenceMs", kChatSilenceMs)) return;
        mPingPending = true;
        mPingSentAt = now;
        ZKLog(6, kLogNETW, "twitch chat: nothing heard for a while; sending a PING");
        mChat.SendRaw(cZKString("PING :tmi.twitch.tv"));
        return;
    }
    if (now < mPingSentAt + SettingMs("chatPongWaitMs", kPongWaitMs)) return;
    ZKLog(5, kLogNETW, "twitch chat: the server went silent (no answer to PING); reconnecting");
    mPingPending = false;
    SetIRCState(kIRCDisconnect);
}
