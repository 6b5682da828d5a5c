// Google sign-in, the setup pages and the dashboard widgets of the YouTube plugin.

#include <cstring>
#include <memory>

#include "config.h"
#include "pluginconfig.h"
#include "qxkeys.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "qxyoutube.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkassert.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// BuildAuthorizeUrl joins these with an encoded space ("%20"), since OAuth takes its scopes as one
// list separated by spaces. A token carries the scopes agreed to when it was granted, so a scope
// added here takes effect at the next sign-in and not for a token already stored.
constexpr const char* kScopes[] = {"https://www.googleapis.com/auth/youtube", "https://www.googleapis.com/auth/calendar",
                                   "https://www.googleapis.com/auth/calendar.readonly"};

// The setup fields' longest texts in bytes, as the pages show them. A stream title is 100
// characters at YouTube, counted as the page counts them (below); in UTF-8 that is at most 400
// bytes.
constexpr int64 kChannelBytes = 128;
constexpr int64 kClientIdBytes = 128;
constexpr int64 kSecretBytes = 1024;
constexpr int64 kTitleBytes = 400;
constexpr size_t kTitleCharacters = 100;
constexpr int64 kCalendarBytes = 128;

// A text's length as the page's maxlength counts it: in UTF-16 units, so a character beyond the
// basic plane counts twice. The text is UTF-8 (the field's rule checked it).
size_t PageLength(const std::string& text) {
    // Each UTF-8 sequence is counted at its lead byte. For "a", "é" and an emoji the bytes are 61,
    // C3 A9 and F0 9F 98 80: seven bytes, counted as 1 + 1 + 2 = 4 units. Lead bytes from F0 up
    // start the four-byte sequences, which are the characters that need a surrogate pair in
    // UTF-16.
    size_t units = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The length is tested first so that memcmp never reads past the end of a short text. As a route
// test this accepts anything that follows the prefix, so if one route were the beginning of
// another, the one tested first would win.
bool StartsWith(const cZKString& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.Length() >= n && std::memcmp(text.GetString(), prefix, n) == 0;
}

// A JSON object from text; false for anything else.
bool ParseObject(const char* data, size_t length, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    out = Json::Value();
    // The parser can leave a partly filled value behind when it fails, and text such as "[1]"
    // parses without being an object. Both cases reset out to null, so a caller never sees half an
    // answer.
    if (data == nullptr || !reader->parse(data, data + length, &out, &errors) || !out.isObject()) {
        out = Json::Value();
        return false;
    }
    return true;
}

// The object must be a JSON object, as ParseObject ensures. Looking up a missing name through the
// const reference yields null instead of adding a member, so missing and wrongly typed values both
// return false and leave out as it was.
bool ReadText(const Json::Value& object, const char* name, std::string& out) {
    const Json::Value& v = object[name];
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

// A whole number that fits 64 unsigned bits.
bool ReadCount(const Json::Value& object, const char* name, uint64& out) {
    // A number such as 3600.0 counts as whole, while 3600.5, the text "3600" and a missing member
    // are refused. The uintValue test also caps the number at 4294967295, so the callers can
    // multiply seconds by 1000 in 64 bits without overflow.
    const Json::Value& v = object[name];
    if (!v.isIntegral() || !v.isConvertibleTo(Json::uintValue) || v.asLargestInt() < 0) return false;
    out = v.asUInt64();
    return true;
}

cZKString Encode(const cZKString& text) { return text.UriEncode(); }

}  // namespace

// --- Addresses ----------------------------------------------------------------------------------

cZKString cQXYoutube::LocalAddress(const char* path) { return qxweb::LocalAddress(path); }

cZKString cQXYoutube::BuildAuthorizeUrl() {
    const cZKString state = mOAuthStates.Issue(Now());

    cZKString url(Setting("oauth_auth_url"));
    url += "?client_id=";
    url += Encode(Setting("client_id"));
    url += "&scope=";
    for (size_t i = 0; i < std::size(kScopes); ++i) {
        if (i > 0) url += "%20";
        url += Encode(cZKString(kScopes[i]));
    }
    url += "&response_type=code";
    // Offline access (and the consent page, which Google needs to hand out a refresh token again
    // for an account that agreed before): the plugin renews the token on its own.
    url += "&access_type=offline&prompt=consent";
    url += "&state=";
    url += state;
    url += "&redirect_uri=";
    // This must be the same address that kAquireAppAuth puts into the code exchange: OAuth refuses
    // a code whose redirect_uri differs from the one it was requested with. Both read the same
    // setting, so changing it between the two steps makes the sign-in fail.
    url += Encode(Setting("redirect_uri"));
    return url;
}

bool cQXYoutube::TakeOAuthState(const cZKString& state) { return mOAuthStates.Take(state, Now()); }

// --- Token requests -----------------------------------------------------------------------------

bool cQXYoutube::SendTokenRequest(const cZKString& body,
                                  void (cQXYoutube::*done)(int32 status, const std::string& body)) {
    if (!mLife) return false;
    // The callback holds this shared handle and not the plugin itself. The handle outlives the
    // plugin if need be, so its mPlugin pointer can still be tested when a late answer arrives.
    std::shared_ptr<cLife> life = mLife;
    return qxoauth::SendTokenRequest(mNetMan.Get(), Setting("oauth_token_url"), body,
                                     [life, done](int32 status, const std::string& text) {
                                         // The plugin may have been shut down while the request was out.
                                         // Status 0: no answer came (the endpoint was not reached).
                                         if (life->mPlugin != nullptr) (life->mPlugin->*done)(status, text);
                                     });
}

// The outcome of a sign-in attempt takes precedence. While none has been recorded in mAuthStatus,
// a stored token is enough to report "signed in", and without a token the status is empty.
cZKString cQXYoutube::GetAuthStatus() {
    if (mAuthStatus.Length() > 0) return mAuthStatus;
    return cZKString(Setting("token").Length() > 0 ? "signed in" : "");
}

// Returning true means no more than that the request is on its way. OnCodeExchangeAnswer stores
// the tokens later and replaces the status, which the sign-in page reads through GetAuthStatus.
bool cQXYoutube::kAquireAppAuth(const cZKString& code) {
    const cZKString body =
        qxoauth::CodeExchangeForm(code, Setting("redirect_uri"), Setting("client_id"), Setting("client_secret"));
    if (!SendTokenRequest(body, &cQXYoutube::OnCodeExchangeAnswer)) {
        ZKLog(3, kLogNETW, "cQXYoutube::kAquireAppAuth() - the token request could not be sent");
        mAuthStatus = "failed: the code could not be sent to Google";
        return false;
    }
    // Set after the send, so this relies on the answer arriving later and not from within
    // SendTokenRequest; otherwise "pending" would overwrite the final status.
    mAuthStatus = "pending";
    return true;
}

void cQXYoutube::OAuthGetRefreshToken() {
    // Cleared ahead of the early return below, so a due time that has been reached does not stay
    // set when there is nothing to refresh with or a refresh is already out.
    mTokenRefreshDue = kNever;
    const cZKString refresh = Setting("refresh_token");
    // One refresh at a time; none for a sign-in Google refused.
    if (refresh.Length() == 0 || mRefreshInFlight || mSignInNeeded) return;
    mRefreshRetryAt = kNever;
    const cZKString body = qxoauth::RefreshForm(refresh, Setting("client_id"), Setting("client_secret"));
    // All of this is set before sending, because OnRefreshAnswer drops any answer that finds no
    // refresh in flight. The remembered generation lets it notice a token that was replaced in the
    // meantime, and the deadline bounds the wait for an answer.
    mRefreshInFlight = true;
    mRefreshGeneration = mTokenGeneration;
    mOAuthDeadline = Now() + mOAuthWait;
    if (!SendTokenRequest(body, &cQXYoutube::OnRefreshAnswer)) {
        ZKLog(3, kLogNETW, "cQXYoutube::OAuthGetRefreshToken() - the token request could not be sent");
        RefreshFailed("not sent");
    }
}

// Every failure returns before the settings are touched, so a sign-in that goes wrong changes the
// status text and leaves the tokens stored earlier in place. Only a complete answer replaces them,
// is saved and lets polling resume.
void cQXYoutube::OnCodeExchangeAnswer(int32 status, const std::string& body) {
    if (status == 0) {
        ZKLog(5, kLogNETW, "cQXYoutube::kAquireAppAuth() - Google's token endpoint did not answer");
        mAuthStatus = "failed: Google's token endpoint did not answer";
        return;
    }
    if (status != 200) {
        ZKDebugLog("status code %d:  %s", status, body.c_str());
        ZKLog(5, kLogNETW, "cQXYoutube::kAquireAppAuth(%d) %s", status, ZKNet::GetHttpStatusText(status).GetString());
        mAuthStatus = cZKString::Formatted("failed: Google refused the code (%d %s)", static_cast<int>(status),
                                           ZKNet::GetHttpStatusText(status).GetString());
        return;
    }
    // The whole answer is checked before anything is taken from it. Google leaves the refresh
    // token out when it grants no offline access: the access token is still good until it ends.
    Json::Value answer;
    std::string token, refresh;
    uint64 expires = 0;
    // A missing refresh_token is accepted and leaves refresh empty, but one that is present
    // without being a text fails the whole answer.
    if (!ParseObject(body.data(), body.size(), answer) || !ReadText(answer, "access_token", token) ||
        !ReadCount(answer, "expires_in", expires) ||
        (answer.isMember("refresh_token") && !ReadText(answer, "refresh_token", refresh))) {
        ZKLog(6, kLogNETW, "cQXYoutube::kAquireAppAuth() - Json::Exception() %s",
              "the answer is not an object with access_token and expires_in");
        mAuthStatus = "failed: Google's answer held no access token";
        return;
    }
    mConfig->SetString(Key("token"), token.c_str());
    // A refresh token stored before belongs to an earlier sign-in, maybe of another account.
    mConfig->SetString(Key("refresh_token"), refresh.c_str());
    mConfig->SetUint64(Key("token_expiry"), expires);
    ZKLog(6, kLogNETW, "cQXYoutube: token expires in %llu seconds", static_cast<unsigned long long>(expires));
    // Refreshed after three quarters of its lifetime; without a refresh token the streamer is
    // asked to sign in again when it ends.
    const uint64 due = Now() + (refresh.empty() ? expires * 1000 : expires * 750);
    // The three times differ in unit and clock. For expires_in = 3600, token_expiry holds 3600
    // seconds, token_expiryts holds Now() + 2700000 milliseconds (or Now() + 3600000 without a
    // refresh token), and token_endts holds the wall clock in seconds + 3600. They cannot be
    // compared with each other directly.
    mConfig->SetUint64(Key("token_expiryts"), due);
    mConfig->SetUint64(Key("token_endts"), mWallClock() + expires);
    SaveConfig();
    mTokenRefreshDue = due;
    if (refresh.empty())
        ZKLog(5, kLogNETW, "cQXYoutube: Google gave no refresh token: sign in again once the access token ends in %llu s",
              static_cast<unsigned long long>(expires));
    mAuthStatus = "signed in";
    // A new token: the sign-in starts afresh and polling goes on in whatever state it stopped.
    ++mTokenGeneration;
    // The counters and flags describe how the previous token fared. They are cleared before
    // ResumeWithToken so that polling does not start again under the old token's failures.
    mTokenRefusals = 0;
    mApiAnswered = false;
    mPollFailures = 0;
    mQuotaUsedUp = false;
    ResumeWithToken();
}

void cQXYoutube::OnRefreshAnswer(int32 status, const std::string& body) {
    // A sign-in made while the refresh was out brought a newer token: this answer is stale.
    if (!mRefreshInFlight || mRefreshGeneration != mTokenGeneration) return;
    // Cleared before the status is looked at, so that each outcome below starts with no refresh in
    // flight and no deadline running.
    mRefreshInFlight = false;
    mOAuthDeadline = kNever;
    // These statuses say nothing about the refresh token itself: no answer, 429 (too many
    // requests) and server errors such as 503 go to RefreshFailed. Any other status except 200,
    // for example 400, counts as a refusal and goes to NeedSignIn, because repeating the same
    // request would not help.
    if (status == 0 || status >= 500 || status == 429) {
        ZKLog(5, kLogNETW, "cQXYoutube::OAuthGetRefreshToken(%d) %s", status,
              status == 0 ? "no answer" : ZKNet::GetHttpStatusText(status).GetString());
        RefreshFailed(status == 0 ? "no answer" : "Google's token endpoint failed");
        return;
    }
    if (status != 200) {
        // invalid_grant and its kin: the refresh token is revoked or expired.
        ZKLog(5, kLogNETW, "cQXYoutube::OAuthGetRefreshToken(%d) %s", status,
              ZKNet::GetHttpStatusText(status).GetString());
        NeedSignIn("Google refused the token refresh");
        return;
    }
    Json::Value answer;
    std::string type, token;
    uint64 expires = 0;
    // Stricter than the code exchange in one point: token_type is required here. A refresh token
    // in the answer is not read, so the stored one stays in use.
    if (!ParseObject(body.data(), body.size(), answer) || !ReadText(answer, "token_type", type) ||
        !ReadText(answer, "access_token", token) || !ReadCount(answer, "expires_in", expires)) {
        ZKLog(6, kLogNETW, "cQXYoutube::OAuthGetRefreshToken() - Json::Exception() %s",
              "the answer is not an object with token_type, access_token and expires_in");
        RefreshFailed("an answer without a token");
        return;
    }
    mConfig->SetString(Key("token_type"), type.c_str());
    mConfig->SetString(Key("token"), token.c_str());
    mConfig->SetUint64(Key("token_expiry"), expires);
    ZKLog(6, kLogNETW, "cQXYoutube::OAuthGetRefreshToken: token expires in %llu seconds",
          static_cast<unsigned long long>(expires));
    // The next refresh is due after three quarters of the lifetime: 3600 seconds give 3600 * 750 =
    // 2700000 milliseconds, which is 45 minutes and leaves 15 minutes to get a new token while the
    // old one still works.
    mConfig->SetUint64(Key("token_expiryts"), Now() + expires * 750);
    SaveConfig();
    mTokenRefreshDue = mConfig->GetUint64(Key("token_expiryts"), kNever);
    // The new generation marks the token as replaced. Unlike a sign-in, this method does not reset
    // the refusal and failure counters or the quota flag, since a renewed token of the same
    // account does not by itself settle what caused them.
    ++mTokenGeneration;
    ResumeWithToken();
}

bool cQXYoutube::AddBearerHeader(uint32, cIConfig& headers, const cZKString&, const cZKString&, const cZKString&) {
    // Read from the settings on each call, so requests built after a refresh carry the new token
    // without further steps. Without a token the headers stay untouched and false is returned.
    const cZKString token = Setting("token");
    if (token.Length() == 0) return false;
    cZKString value;
    value.Format("Bearer %s", token.GetString());
    headers.SetString(Key("Authorization"), value);
    return true;
}

// --- Routes -------------------------------------------------------------------------------------

uint32 cQXYoutube::OnHttpGet(cHttpTransaction* transaction) {
    // The routes are compared in order and the first match answers. A return of 0 means that no
    // route of this plugin matched, or that there are no settings to answer from.
    const cZKString& path = transaction->mRequest.mUrl;
    cIConfig* c = mConfig.Get();
    if (c == nullptr) return 0;
    if (StartsWith(path, kRouteDataPlugin)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = c->GetBool(Key("pluginEnabled"), false);
        answer["enableWidget_status"] = c->GetBool(Key("enableWidget_status"), false);
        answer["enableWidget_viewers"] = c->GetBool(Key("enableWidget_viewers"), false);
        answer["connectionState"] = GetConnectionState().GetString();
        answer["connectionStatus"] = GetConnectionStatus().GetString();
        return static_cast<uint32>(transaction->SetJson(answer));
    }
    if (StartsWith(path, kRouteDataAuth)) {
        Json::Value answer(Json::objectValue);
        // On the page's own address (127.0.0.1, the HTTPS port): from another it would arrive
        // cross-site and be refused.
        answer["authorize_url"] = kRouteAuth;
        // How the last sign-in ended: the sign-in page follows it while it is "pending".
        answer["auth_status"] = GetAuthStatus().GetString();
        // The address Google sends the browser back to: the streamer registers it with the client.
        answer["redirect_url"] = Setting("redirect_uri").GetString();
        answer["channel"] = Setting("channel").GetString();
        answer["api_url"] = Setting("api_url").GetString();
        answer["client_id"] = Setting("client_id").GetString();
        // The secret never leaves the plugin: the page only learns whether one is stored.
        answer["client_secret"] = "";
        answer["client_secret_set"] = Setting("client_secret").Length() > 0;
        // Lit while a token is stored that Google has not refused and the connection is not
        // failing for it (a plugin switched off keeps its sign-in lit).
        const cZKString state = GetConnectionState();
        answer["access_token"] =
            qxweb::SignInIcon(Setting("token").Length() > 0 && !mSignInNeeded &&
                              (state == "connected" || state == "nobroadcast" || state == "connecting" ||
                               state == "reconnecting" || state == "off"));
        answer["connectionState"] = state.GetString();
        answer["connectionStatus"] = GetConnectionStatus().GetString();
        return static_cast<uint32>(transaction->SetJson(answer));
    }
    // A state is issued here, when the browser actually sets off for Google. The connection data
    // above hands out this route instead of the finished address, so a page that reads auth_status
    // again and again does not issue a new state each time.
    if (StartsWith(path, kRouteAuth)) return static_cast<uint32>(transaction->SetRedirect(BuildAuthorizeUrl()));
    if (StartsWith(path, kRouteToken)) return AnswerToken(transaction);
    if (StartsWith(path, kRouteDataStream)) {
        Json::Value answer(Json::objectValue);
        answer["enableChatBridge"] = c->GetBool(Key("enableChatBridge"), false);
        answer["title"] = Setting("title").GetString();
        answer["calendar"] = Setting("calendar").GetString();
        return static_cast<uint32>(transaction->SetJson(answer));
    }
    return 0;
}

uint32 cQXYoutube::AnswerToken(cHttpTransaction* transaction) {
    cConfig& query = transaction->mRequest.mQuery;
    const cZKString state = query.IsSwitchPresent(Key("state")) ? cZKString(query.GetString(Key("state"))) : cZKString();
    // Checked before the code is even read: whatever account the code belongs to becomes the
    // plugin's account, so the callback has to match a sign-in that BuildAuthorizeUrl started. A
    // missing state arrives here as an empty text and goes through the same check.
    if (!TakeOAuthState(state)) {
        // Nothing is sent for a code that did not come back from our own sign-in request.
        ZKLog(4, kLogNETW, "cQXYoutube::OnHttpGet() - token request with an unknown or used state refused");
        transaction->mResponse.SetStatusCode(400);
        return static_cast<uint32>(transaction->SetHtml(cZKString("unknown or expired sign-in request")));
    }
    const cZKString code = query.IsSwitchPresent(Key("code")) ? cZKString(query.GetString(Key("code"))) : cZKString();
    // The exchange answers later: the page follows "auth_status" of the connection data.
    const bool sent = kAquireAppAuth(code);
    return static_cast<uint32>(transaction->SetContent(
        kVQContentJson, cZKString(sent ? "{\"result\":\"pending\"}" : "{\"result\":\"failed\"}")));
}

uint32 cQXYoutube::OnHttpPost(cHttpTransaction* transaction) {
    // Settings change by POST only; a GET of a config route is left to the server.
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodPost || mConfig.Get() == nullptr) return 0;
    const cZKString& path = transaction->mRequest.mUrl;
    // Each branch pairs the fields a page may post with the apply method that takes them over. A
    // new setting needs a rule here as well as a line in its apply method, and usually one in the
    // matching GET answer so that the page can show it.
    if (StartsWith(path, kRouteConfigPlugin))
        return AnswerConfig(transaction, "Update Youtube Plugin Setup",
                            {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_status"),
                             qxweb::FlagField("enableWidget_viewers")},
                            &cQXYoutube::ApplyPluginSetup);
    if (StartsWith(path, kRouteConfigAuth))
        return AnswerConfig(transaction, "Update Youtube Connection Setup",
                            {qxweb::TextField("channel", kChannelBytes), qxweb::TextField("client_id", kClientIdBytes),
                             qxweb::TextField("client_secret", kSecretBytes)},
                            &cQXYoutube::ApplyConnectionSetup);
    if (StartsWith(path, kRouteConfigStream))
        return AnswerConfig(transaction, "Update Youtube Channel Setup",
                            {qxweb::FlagField("enableChatBridge"), qxweb::TextField("title", kTitleBytes),
                             qxweb::TextField("calendar", kCalendarBytes)},
                            &cQXYoutube::ApplyChannelSetup, [](const Json::Value& body) {
                                // Runs after the field rules have passed, so a title that is
                                // present is known to be a text. Both limits are needed: 60 emoji
                                // take 240 bytes, which is within kTitleBytes, but count as 120
                                // units and are refused here. A post without a title passes.
                                if (!body.isMember("title") || PageLength(body["title"].asString()) <= kTitleCharacters)
                                    return std::string();
                                return "title must be at most " + std::to_string(kTitleCharacters) + " characters long";
                            });
    return 0;
}

uint32 cQXYoutube::AnswerConfig(cHttpTransaction* transaction, const char* title,
                                std::initializer_list<qxweb::cFieldRule> rules, bool (cQXYoutube::*apply)(cIConfig&),
                                const std::function<std::string(const Json::Value&)>& check) {
    // The order is what protects the settings: the body is read and checked in full, then merged
    // into a separate form, and only then does the apply method write to mConfig. A refusal up to
    // that point has nothing to undo.
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, title, body)) return qxweb::Refuse(transaction, title, transaction->mBodyRefusal);
    std::string message;
    // The check is optional, so it is tested before it is called. Its result is assigned to
    // message inside the condition, and an empty text means that it agrees.
    if (!qxweb::CheckFields(body, rules, message) || (check && !(message = check(body)).empty())) {
        ZKLog(3, kLogMAIN, "%s - %s; nothing changed", title, message.c_str());
        return qxweb::Refuse(transaction, title, message);
    }
    // Texts are kept byte for byte; what a post leaves out keeps its stored value.
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
    qxweb::FillForm(*form, mConfig.Get(), body);
    // A save the store refused leaves the settings as they were (each apply saves, then acts).
    qxweb::cSettingsChange held(*mConfig.Get());
    // False from an apply method has to mean that the save failed and nothing else has happened
    // yet. PutBack restores settings but cannot take back a widget message or a call to YouTube,
    // so such actions belong after SaveConfig in each apply method.
    if (!(this->*apply)(*form.Get())) {
        held.PutBack();
        return qxweb::NotStored(transaction, title);
    }
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}

// --- Setup pages --------------------------------------------------------------------------------

bool cQXYoutube::ApplyPluginSetup(cIConfig& posted) {
    cIConfig* c = mConfig.Get();
    // SetBool reports through these whether a switch really flipped. They start as unchanged, so a
    // switch that is not posted, or is posted with the value it already has, triggers nothing
    // below.
    uint8 changes[3] = {cIConfig::kChangeUnchanged, cIConfig::kChangeUnchanged, cIConfig::kChangeUnchanged};
    const char* keys[3] = {"pluginEnabled", "enableWidget_status", "enableWidget_viewers"};
    // A switch the post does not name keeps its value.
    for (int i = 0; i < 3; ++i)
        if (posted.IsSwitchPresent(Key(keys[i]))) c->SetBool(Key(keys[i]), posted.GetBool(Key(keys[i]), false), &changes[i]);
    if (!SaveConfig()) return false;
    if (changes[0] == cIConfig::kChangeOff)
        SetMessage(kMsgDisable);
    else if (changes[0] == cIConfig::kChangeOn)
        SetMessage(kMsgEnable);
    // The widget methods run after the new switch values are in place. AddStatusWidget and
    // AddViewersWidget test their switch and would send nothing if they were called before it was
    // set.
    if (changes[1] == cIConfig::kChangeOff)
        RemoveStatusWidget();
    else if (changes[1] == cIConfig::kChangeOn)
        AddStatusWidget();
    if (changes[2] == cIConfig::kChangeOff)
        RemoveViewersWidget();
    else if (changes[2] == cIConfig::kChangeOn)
        AddViewersWidget();
    return true;
}

bool cQXYoutube::ApplyConnectionSetup(cIConfig& posted) {
    cIConfig* c = mConfig.Get();
    const cZKString channel(posted.GetString(Key("channel")));
    c->SetString(Key("channel"), channel);
    c->SetString(Key("client_id"), cZKString(posted.GetString(Key("client_id"))));
    // The page never holds the stored secret: an empty one keeps it.
    const cZKString secret(posted.GetString(Key("client_secret")));
    if (secret.Length() > 0) c->SetString(Key("client_secret"), secret);
    if (!SaveConfig()) return false;

    // The streamer's own YouTube row follows the channel.
    uint32 streamer = 0;
    cIFramework* fw = ZKProcessFramework();
    // The streamer's viewer id is found in steps: the framework's settings name the application,
    // and the application's own settings hold the id. If any step comes up empty, streamer stays
    // 0.
    cIConfig* fwConfig = fw != nullptr ? fw->GetConfig() : nullptr;
    if (fwConfig != nullptr) {
        tAutoRefCount<cPluginConfig> app(cPluginConfig::Create());
        const cZKString appName(fwConfig->GetString(kKey_AppName));
        if (app.Get() != nullptr && appName.Length() > 0 && app->Load(cAssetKey("%s", appName.GetString())))
            streamer = app->GetUint32(kKey_streamer_viewerid, 0);
    }
    cYoutubeViewer own;
    if (own.SelectByQXViewerId(streamer)) {
        own.mServiceId.Set(channel);
        // A failure here is logged but does not make the method return false. The connection
        // settings are already saved at this point, and false would make AnswerConfig put the old
        // ones back.
        if (!own.Save()) ZKLog(3, kLogDB, "cQXYoutube::ApplyConnectionSetup() - the streamer's row was not saved");
    }
    if (mScript.Get() != nullptr) RegisterChannelToken();
    return true;
}

bool cQXYoutube::ApplyChannelSetup(cIConfig& posted) {
    cIConfig* c = mConfig.Get();
    const cZKString title(posted.GetString(Key("title")));
    const cZKString calendar(posted.GetString(Key("calendar")));
    // Compared before the new values are written. Setting() reads the same store, so after the
    // SetString calls below both comparisons would find no change, and neither the title nor the
    // calendar would be acted on.
    const bool titleChanged = !(Setting("title") == title);
    const bool calendarChanged = !(Setting("calendar") == calendar);
    c->SetBool(Key("enableChatBridge"), posted.GetBool(Key("enableChatBridge"), false));
    c->SetString(Key("title"), title);
    c->SetString(Key("calendar"), calendar);
    if (!SaveConfig()) return false;
    // Calls YouTube only for a title that differs, so saving the page to flip the chat bridge does
    // not send the stream title again.
    if (titleChanged) API_SetStreamInfo();
    if (calendarChanged) SelectCalendar();
    return true;
}

// Translates the calendar name the streamer typed into the id kept as calendarId, using the list
// in mCalendars. An empty name clears the id.
bool cQXYoutube::SelectCalendar() {
    const cZKString calendar = Setting("calendar");
    if (calendar.Length() == 0) {
        mConfig->SetString(Key("calendarId"), "");
        return true;
    }
    // Without a list there is nothing to look the name up in. The id stays as it is, and this does
    // not count as a failure.
    if (!mCalendars.isArray()) return true;
    // Entries without a text name and id are skipped. The loop does not stop at a match, so if two
    // calendars share a name the later one wins; if no name matches, calendarId keeps its value.
    for (const Json::Value& entry : mCalendars) {
        if (!entry.isObject() || !entry["name"].isString() || !entry["id"].isString()) continue;
        if (entry["name"].asString() == calendar.GetString())
            mConfig->SetString(Key("calendarId"), entry["id"].asString().c_str());
    }
    return true;
}

// --- Widgets ------------------------------------------------------------------------------------

uint32 cQXYoutube::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    if (event == nullptr) return 0;
    cZKString name = ProtocolName();
    // For this event mRetryCount carries the hash of the protocol's name. Connections of other
    // protocols are passed over here, so they do not disturb the client count.
    if (static_cast<uint32>(event->mRetryCount) != name.GetHash()) return 0;
    if (event->mResult == 0) {
        // Counted before the widgets are announced, because both methods return early while
        // HasWidgetClients() is false. Their messages are addressed to the protocol and not to
        // this one connection.
        ++mWidgetClients;
        AddStatusWidget();
        AddViewersWidget();
    } else if (event->mResult == 3) {
        // The guard keeps the count from dropping below zero when an end is reported without a
        // counted start.
        if (mWidgetClients > 0) --mWidgetClients;
    }
    return 0;
}

void cQXYoutube::OnWidgetControl(const Json::Value& message) {
    if (!message.isObject() || !message["control"].isString()) {
        ZKLog(4, kLogNETW, "cQXYoutube::OnWidgetControl() - a widget message without a control text; ignored");
        return;
    }
    const std::string control = message["control"].asString();
    // From here on two controls remain: true stands for "widgetPosition" and false for
    // "widgetSize". The flag selects both how the numbers are read and which pair of settings
    // receives them.
    const bool position = control == "widgetPosition";
    if (!position && control != "widgetSize") {
        ZKDebugLog("unknown control: %s", control.c_str());
        ZKLog(4, kLogNETW, "cQXYoutube::OnWidgetControl() - unknown control; ignored");
        return;
    }
    int32 a = 0, b = 0;
    // The pair is stored together or not at all, so a bad message cannot combine a new first value
    // with an old second one.
    if (!qxweb::ReadWidgetGeometry(message["message"], position, a, b, kPlotWidgetName, mDroppedGeometry)) return;
    mConfig->SetSint32(Key(position ? "widgetPosX" : "widgetW"), a);
    mConfig->SetSint32(Key(position ? "widgetPosY" : "widgetH"), b);
    SaveConfig();
}

void cQXYoutube::AddStatusWidget() {
    // All conditions must hold: a dashboard is listening, the switch is on, the widget's
    // description is there and so is the socket server. Callers can therefore call this freely,
    // without checking first.
    if (!HasWidgetClients() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableWidget_status"), false) ||
        mStatusWidget.isNull() || mWebSocketD.Get() == nullptr)
        return;
    Json::Value m(Json::objectValue);
    m["service"] = "qxyoutube";
    m["feed"] = "dashboard";
    m["widget"] = mStatusWidget["name"];
    m["control"] = "add";
    m["data"]["src"] = mStatusWidget["src"];
    mWebSocketD->SendJson(ProtocolName(), m);
}

void cQXYoutube::RemoveStatusWidget() {
    // The switch is not tested here, unlike in AddStatusWidget: ApplyPluginSetup has already
    // turned it off by the time it calls this, and a test would hold back the message that takes
    // the widget off the page.
    if (!HasWidgetClients() || mStatusWidget.isNull() || mWebSocketD.Get() == nullptr) return;
    Json::Value m(Json::objectValue);
    m["service"] = "qxyoutube";
    m["feed"] = "dashboard";
    m["widget"] = mStatusWidget["name"];
    m["control"] = "remove";
    mWebSocketD->SendJson(ProtocolName(), m);
}

void cQXYoutube::UpdateStatusWidget(uint64 now) {
    // Limits how often the status goes out. If a message is sent at now = 10000 with an interval
    // of 5000, the next time is 15000; a call at exactly 15000 still returns and one at 15001
    // sends.
    if (!HasWidgetClients() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableWidget_status"), false) ||
        mNextStatusWidget >= now || mStatusWidget.isNull() || mWebSocketD.Get() == nullptr)
        return;
    mNextStatusWidget = now + mStatusWidgetInterval;
    Json::Value m(Json::objectValue);
    m["service"] = "qxyoutube";
    // Updates go to the feed named after the widget, whereas adding and removing it goes to the
    // "dashboard" feed.
    m["feed"] = mStatusWidget["name"];
    m["widget"] = mStatusWidget["name"];
    m["plugin"] = IsEnabled() ? "Ready" : "Disabled";
    m["comms"] = mChatActive ? "Ready" : "Disabled";
    m["stream"] = mBroadcastState == 8 ? "Ready" : "Disabled";
    m["connectionState"] = GetConnectionState().GetString();
    m["connectionStatus"] = GetConnectionStatus().GetString();
    mWebSocketD->SendJson(ProtocolName(), m);
}

void cQXYoutube::AddViewersWidget() {
    if (!HasWidgetClients() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableWidget_viewers"), false) ||
        mViewersWidget.isNull() || mWebSocketD.Get() == nullptr)
        return;
    cIConfig* c = mConfig.Get();
    Json::Value m(Json::objectValue);
    m["service"] = "qxyoutube";
    m["feed"] = "dashboard";
    m["widget"] = mViewersWidget["name"];
    m["control"] = "add";
    m["data"] = Json::Value(Json::objectValue);
    m["data"]["src"] = mViewersWidget["src"];
    // The order of the messages matters: the page has to have the widget before it can be moved,
    // sized or given data.
    mWebSocketD->SendJson(ProtocolName(), m);
    m["control"] = "widgetPosition";
    // The same message object is used three times, so data is replaced by a fresh object each
    // time. Otherwise the position would still carry src, and the size would carry src, top and
    // left.
    m["data"] = Json::Value(Json::objectValue);
    // widgetPosX goes out as top and widgetPosY as left. OnWidgetControl stores the first number
    // it reads under widgetPosX, so a change to this pairing has to be made in both places.
    m["data"]["top"] = qxweb::StoredWidgetGeometry(c, Key("widgetPosX"), true);
    m["data"]["left"] = qxweb::StoredWidgetGeometry(c, Key("widgetPosY"), true);
    mWebSocketD->SendJson(ProtocolName(), m);
    m["control"] = "widgetSize";
    m["data"] = Json::Value(Json::objectValue);
    m["data"]["width"] = qxweb::StoredWidgetGeometry(c, Key("widgetW"), false);
    m["data"]["height"] = qxweb::StoredWidgetGeometry(c, Key("widgetH"), false);
    mWebSocketD->SendJson(ProtocolName(), m);
    // Sends the current point again, so a chart that has just been added shows a value without
    // waiting for the next one.
    SendPlotData(mPlotX, mConcurrentViewers);
}

void cQXYoutube::RemoveViewersWidget() {
    if (!HasWidgetClients() || mViewersWidget.isNull() || mWebSocketD.Get() == nullptr) return;
    Json::Value m(Json::objectValue);
    m["service"] = "qxyoutube";
    m["feed"] = "dashboard";
    m["widget"] = mViewersWidget["name"];
    m["control"] = "remove";
    mWebSocketD->SendJson(ProtocolName(), m);
}

void cQXYoutube::SendPlotData(int32 x, int32 y) {
    if (!HasWidgetClients() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableWidget_viewers"), false) ||
        mWebSocketD.Get() == nullptr)
        return;
    Json::Value m(Json::objectValue);
    m["service"] = "qxyoutube";
    // Uses the fixed name and not mViewersWidget, so a point can be sent without the widget's
    // description having been loaded.
    m["feed"] = kPlotWidgetName;
    m["widget"] = kPlotWidgetName;
    m["control"] = "plotdata";
    Json::Value point(Json::objectValue);
    point["x"] = x;
    point["y"] = y;
    // The items member does not exist yet; append turns it into an array, here with a single
    // point.
    m["items"].append(point);
    mWebSocketD->SendJson(ProtocolName(), m);
}
