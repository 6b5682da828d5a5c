// The DLive plugin's sign-in, setup routes and dashboard widgets.
#include <algorithm>
#include <cstring>
#include <memory>

#include "config.h"
#include "pluginconfig.h"
#include "qxdlive.h"
#include "qxkeys.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkprofileman.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// The scopes are already joined with "+", which stands for a space in a query. BuildAuthorizeUrl
// therefore adds them as they are: encoding them again would turn each "+" into "%2B" and the list
// into one unknown scope.
constexpr const char* kScopes =
    "chat:whisper+chat:timeout+chat:remove_message+chat:purge+chat:edit_options+chat:chat+chat:change_ban+"
    "chat:connect+channel:update:self+user:details:self";

// A longer path that begins with the prefix matches too. Where one route begins like another, the
// longer one has to be tested first. The length test keeps memcmp inside the text.
bool StartsWith(const cZKString& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.Length() >= n && std::memcmp(text.GetString(), prefix, n) == 0;
}

// A JSON object from text; false for anything else.
bool ParseObject(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    out = Json::Value();
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors) || !out.isObject()) {
        // A failed parse can leave a partly filled value, and a valid array or number is no use to
        // the callers; both are replaced by null.
        out = Json::Value();
        return false;
    }
    return true;
}

// A whole number of seconds that fits 64 unsigned bits.
bool ReadSeconds(const Json::Value& v, uint64& out) {
    // 3600 and 3600.0 are taken. The text "3600", 1.5, -1 and a missing value are refused, and out
    // then keeps what it had.
    if (!v.isIntegral() || !v.isConvertibleTo(Json::uintValue) || v.asLargestInt() < 0) return false;
    out = v.asUInt64();
    return true;
}

cZKString Encode(const cZKString& text) { return text.UriEncode(); }

}  // namespace

// --- Sign-in ------------------------------------------------------------------------------------

cZKString cQXDLive::BuildAuthorizeUrl() {
    // Each call issues a new state, which ties the returning code to a sign-in begun here. The
    // token route is given the same mOAuthStates. Call this only when the browser is really being
    // sent to DLive.
    const cZKString state = mOAuthStates.Issue(Now());
    cZKString url(Setting("oauth_url"));
    url += "/oauth/authorize";
    url += "?client_id=";
    url += Encode(Setting("client_id"));
    url += "&state=";
    url += state;
    url += "&response_type=code";
    url += "&redirect_uri=";
    url += Encode(Setting("redirect_uri"));
    url += "&scope=";
    url += kScopes;
    return url;
}

// Used for both the code exchange and the refresh. The callback receives the plugin as an argument
// instead of capturing it, so it cannot hold a pointer to a plugin that is gone. False means that
// no request is out and the caller has to deal with it.
bool cQXDLive::SendTokenRequest(const cZKString& body, tTokenAnswer done) {
    if (!mLife) return false;
    std::shared_ptr<cLife> life = mLife;
    return qxoauth::SendTokenRequest(mNetMan.Get(), Setting("oauth_token_url"), body,
                                     [life, done](int32 status, const std::string& text) {
                                         // The plugin may have been shut down while the request was out.
                                         if (life->mPlugin != nullptr) done(*life->mPlugin, status, text);
                                     });
}

cZKString cQXDLive::GetAuthStatus() {
    // The outcome of the latest sign-in or refused refresh comes first. While there is none, the
    // stored token decides what is shown.
    if (mAuthStatus.Length() > 0) return mAuthStatus;
    return cZKString(Setting("token").Length() > 0 ? "signed in" : "");
}

// True means only that the request is on its way. The result arrives later in
// OnCodeExchangeAnswer, and the page learns of it through GetAuthStatus.
bool cQXDLive::OAuthExchangeCode(const cZKString& code) {
    // OAuth wants the same redirect_uri here as in the authorize request, so both read it from the
    // same setting.
    const cZKString body =
        qxoauth::CodeExchangeForm(code, Setting("redirect_uri"), Setting("client_id"), Setting("client_secret"));
    if (!SendTokenRequest(body, [](cQXDLive& self, int32 status, const std::string& text) {
            self.OnCodeExchangeAnswer(status, text);
        })) {
        ZKLog(3, kLogNETW, "cQXDLive::OAuthExchangeCode - the token request could not be sent");
        mAuthStatus = "failed: the code could not be sent to DLive";
        return false;
    }
    mAuthStatus = "pending";
    return true;
}

void cQXDLive::OnCodeExchangeAnswer(int32 status, const std::string& body) {
    // A refusal stores nothing, so a token from an earlier sign-in stays in place.
    if (status != 200) {
        ZKLog(5, kLogNETW, "cQXDLive::OAuthGetBearerToken(%d) %s", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
        mAuthStatus = cZKString::Formatted("failed: DLive refused the code (%d)", static_cast<int>(status));
        return;
    }
    // The whole answer is checked before anything is taken from it.
    Json::Value answer;
    uint64 expires = 0;
    if (!ParseObject(body, answer) || !answer["access_token"].isString() || !answer["refresh_token"].isString() ||
        !ReadSeconds(answer["expires_in"], expires)) {
        ZKLog(6, kLogNETW, "cQXDLive::OAuthGetBearerToken() - the answer is not an object with access_token, "
                           "refresh_token and expires_in; nothing stored");
        mAuthStatus = "failed: DLive's answer held no token";
        return;
    }
    mConfig->SetString(Key("token"), answer["access_token"].asCString());
    // token_expiry keeps the lifetime in seconds as it was sent. token_expiryts, set below, is the
    // wall-clock second at which a renewal becomes due, and it is the one GetRefreshDueAt reads.
    mConfig->SetUint64(Key("token_expiry"), expires);
    mConfig->SetString(Key("refresh_token"), answer["refresh_token"].asCString());
    // Renewed once 85 % of the lifetime has passed.
    mConfig->SetUint64(Key("token_expiryts"), mWallClock() + expires * 85 / 100);
    SaveConfig();
    ZKLog(6, kLogNETW, "cQXDLive::OAuthGetBearerToken: token expires in %llu seconds",
          static_cast<unsigned long long>(expires));
    mAuthStatus = "signed in";
    // A new sign-in starts the refresh anew.
    mRefreshOut = false;
    // A refresh begun under the old sign-in may still be answered. Clearing the flag alone would
    // not be enough, since the next refresh sets it again; with the number moved on, the old
    // answer no longer matches and cannot overwrite the new tokens.
    ++mRefreshNumber;
    mRefreshRetryAt = 0;
    mRefreshRetryDelay = kRefreshRetryFirst;
}

namespace {
// Made at the first call and then kept, because the refresh test that uses these keys runs every
// tick.
const cAssetKey& ExpiryKey() {
    static const cAssetKey key = cAssetKey::FromText("token_expiryts");
    return key;
}
const cAssetKey& RefreshKey() {
    static const cAssetKey key = cAssetKey::FromText("refresh_token");
    return key;
}
}  // namespace

// Gives the wall-clock second from which a refresh is due. Without a configuration or a refresh
// token it is kNever, so OAuthRefreshIfDue returns before it touches mConfig.
uint64 cQXDLive::GetRefreshDueAt() {
    if (mConfig.Get() == nullptr) return kNever;
    const uint64 stamp = mConfig->GetChangeStamp();
    // The settings are read again only when the change stamp differs from the one seen last;
    // otherwise the kept time is returned. An expiry that was not stored reads as 0, which makes
    // the refresh due at once.
    if (stamp != mRefreshDueStamp) {
        mRefreshDueStamp = stamp;
        mRefreshDueAt = mConfig->GetString(RefreshKey()).Length() == 0 ? kNever : mConfig->GetUint64(ExpiryKey(), 0);
    }
    return mRefreshDueAt;
}

void cQXDLive::OAuthRefreshIfDue() {
    // Runs every tick: the cheap tests first; a refresh not due reads the wall clock only.
    if (mRefreshOut) {
        // No answer in time: given up on; its answer, should it still come, is ignored.
        if (Now() - mRefreshSentAt < kRefreshAnswerWait) return;
        mRefreshOut = false;
        // The number moves on so that a late answer to the abandoned request fails the test in its
        // lambda, even after a new refresh has set mRefreshOut again.
        ++mRefreshNumber;
        ZKLog(5, kLogNETW, "cQXDLive::OAuthRefreshToken - no answer in %llu s; tried again later",
              static_cast<unsigned long long>(kRefreshAnswerWait / 1000));
        // Counted from the sending, so the time spent waiting for the answer is part of the delay.
        // Sent at 100000 with a delay of 60000, the next attempt may start at 160000. If that
        // moment has already passed, it starts in this same call.
        mRefreshRetryAt = mRefreshSentAt + mRefreshRetryDelay;
        mRefreshRetryDelay = std::min(mRefreshRetryDelay * 2, kRefreshRetryLast);
    }
    // Two clocks are in use. The stored due time is in wall-clock seconds, so it still holds after
    // a restart; the waits between attempts run on Now(), in milliseconds.
    if (mWallClock() < GetRefreshDueAt()) return;
    const uint64 now = Now();
    if (now < mRefreshRetryAt) return;
    ZK_PROFILE(cQXDLive_OAuthRefreshToken);
    const cZKString& refresh = mConfig->GetString(RefreshKey());
    if (refresh.Length() == 0) return;
    const cZKString body = qxoauth::RefreshForm(refresh, Setting("client_id"), Setting("client_secret"));
    // The number, the time and the flag are set before the request goes out, because the lambda
    // compares the first and the last with the plugin's state when the answer comes.
    const uint64 number = ++mRefreshNumber;
    mRefreshSentAt = now;
    mRefreshOut = true;
    // Only the answer of the refresh out now counts.
    const bool sent = SendTokenRequest(body, [number](cQXDLive& self, int32 status, const std::string& text) {
        if (self.mRefreshOut && self.mRefreshNumber == number) self.OnRefreshAnswer(status, text);
    });
    if (!sent) {
        // Nothing is out, so the flag must not stay set: later ticks would wait the whole
        // kRefreshAnswerWait for an answer that cannot come.
        mRefreshOut = false;
        RefreshFailed("the request could not be sent");
    }
}

// Puts off the next attempt and leaves the stored tokens alone, so the present access token can
// serve for what remains of its lifetime. A delay of 60000 is logged as 60 s and used now; the
// failure after it waits 120000, or kRefreshRetryLast if that is less.
void cQXDLive::RefreshFailed(const char* why) {
    ZKLog(5, kLogNETW, "cQXDLive::OAuthRefreshToken - %s; tried again in %llu s", why,
          static_cast<unsigned long long>(mRefreshRetryDelay / 1000));
    mRefreshRetryAt = Now() + mRefreshRetryDelay;
    mRefreshRetryDelay = std::min(mRefreshRetryDelay * 2, kRefreshRetryLast);
}

void cQXDLive::OnRefreshAnswer(int32 status, const std::string& body) {
    // Cleared before the answer is looked at, so that every way out of this method leaves room for
    // another refresh.
    mRefreshOut = false;
    if (status == 400) {
        // DLive no longer takes the refresh token: the streamer signs in again.
        mConfig->SetString(Key("token"), "");
        // With this text empty GetRefreshDueAt gives kNever, which stops further attempts until a
        // new sign-in stores a refresh token.
        mConfig->SetString(Key("refresh_token"), "");
        SaveConfig();
        mAuthStatus = "signed out: DLive refused the refresh token; sign in again on the connection page";
        ZKLog(4, kLogNETW, "cQXDLive::OAuthRefreshToken(400) - DLive refused the refresh token; sign in again");
        mRefreshRetryAt = 0;
        mRefreshRetryDelay = kRefreshRetryFirst;
        return;
    }
    if (status != 200) {
        // Status 0 stands for a request that got no answer. The formatted text is a temporary that
        // lasts until RefreshFailed returns, which is long enough because the reason is only
        // logged there.
        RefreshFailed(status == 0 ? "no answer"
                                  : cZKString::Formatted("answer %d %s", static_cast<int>(status),
                                                         ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString())
                                        .GetString());
        return;
    }
    Json::Value answer;
    uint64 expires = 0;
    const Json::Value* refresh = nullptr;
    // Reading a missing member of this non-const value adds it as null, so an absent refresh token
    // passes the isNull test below. The pointer stays null only if the body is no JSON object.
    if (ParseObject(body, answer)) refresh = &answer["refresh_token"];
    // The access token and the lifetime are required. token_type and refresh_token may be missing,
    // but must be text if they are there. All of this is tested before the first setting is
    // written, so a bad answer changes nothing.
    if (refresh == nullptr || !answer["access_token"].isString() || !ReadSeconds(answer["expires_in"], expires) ||
        !(answer["token_type"].isNull() || answer["token_type"].isString()) ||
        !(refresh->isNull() || refresh->isString())) {
        RefreshFailed("the answer is not an object with access_token and expires_in");
        return;
    }
    if (answer["token_type"].isString()) mConfig->SetString(Key("token_type"), answer["token_type"].asCString());
    mConfig->SetString(Key("token"), answer["access_token"].asCString());
    mConfig->SetUint64(Key("token_expiry"), expires);
    // A server that does not rotate its refresh tokens sends the same one, or none: it is kept.
    if (refresh->isString() && refresh->asString().size() > 0) {
        mConfig->SetString(Key("refresh_token"), refresh->asCString());
        mConfig->SetString(Key("refresh_token_backup"), refresh->asCString());
    }
    // With a lifetime of 3600 this is 3600 * 85 / 100 = 3060, so the next refresh is due 3060
    // seconds from now. The multiplication has to come first: 85 / 100 in whole numbers is 0.
    mConfig->SetUint64(Key("token_expiryts"), mWallClock() + expires * 85 / 100);
    SaveConfig();
    ZKLog(6, kLogNETW, "cQXDLive::OAuthRefreshToken: token expires in %llu seconds",
          static_cast<unsigned long long>(expires));
    // A success ends the series of growing delays, so the next failure starts again from the
    // shortest one.
    mRefreshRetryAt = 0;
    mRefreshRetryDelay = kRefreshRetryFirst;
}

// --- Routes -------------------------------------------------------------------------------------

uint32 cQXDLive::OnHttpGet(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    cIConfig* c = mConfig.Get();
    // 0 is also what comes back at the end for a path that is none of this plugin's routes.
    if (c == nullptr) return 0;
    if (StartsWith(path, kRouteDataAuth)) {
        Json::Value answer(Json::objectValue);
        answer["api_url"] = Setting("api_url").GetString();
        answer["channel"] = Setting("channel").GetString();
        answer["client_id"] = Setting("client_id").GetString();
        answer["gametype"] = Setting("gametype").GetString();
        answer["audience"] = Setting("audience").GetString();
        // The secret never leaves the plugin: the page only learns whether one is stored.
        answer["client_secret"] = "";
        answer["client_secret_set"] = Setting("client_secret").Length() > 0;
        // The page gets the plugin's own route, not DLive's address. A state is then issued when
        // the streamer follows the link and not each time the page loads its data.
        answer["authorize_url"] = qxweb::LocalAddress(kRouteAuth).GetString();
        answer["token"] = qxweb::SignInIcon(Setting("token").Length() > 0);
        answer["auth_status"] = GetAuthStatus().GetString();
        return qxweb::Answer(transaction, answer);
    }
    if (StartsWith(path, kRouteAuth)) return static_cast<uint32>(transaction->SetRedirect(BuildAuthorizeUrl()));
    if (StartsWith(path, kRouteToken))
        return qxoauth::AnswerCodeRoute(transaction, mOAuthStates, Now(), "cQXDLive::OnHttpGet()",
                                        [this](const cZKString& code) { return OAuthExchangeCode(code); });
    if (StartsWith(path, kRouteDataPlugin)) {
        Json::Value answer(Json::objectValue);
        // A switch that was not stored is shown as off.
        for (const char* key : {"pluginEnabled", "enableWidget_status", "enableWidget_viewers", "enableChatBridge"})
            answer[key] = c->GetBool(Key(key), false);
        return qxweb::Answer(transaction, answer);
    }
    return 0;
}

uint32 cQXDLive::OnHttpPost(cHttpTransaction* transaction) {
    // The routes below differ in their fields and in the method that applies them; AnswerConfig
    // does the reading, checking and answering for both.
    if (mConfig.Get() == nullptr) return 0;
    const cZKString& path = transaction->mRequest.mUrl;
    // The connection page's fields and what each takes, as its definition shows them.
    if (StartsWith(path, kRouteConfigAuth))
        return AnswerConfig(transaction, "Update DLive Connection Setup",
                            {qxweb::TextField("channel", kChannelBytes), qxweb::TextField("client_id", kClientIdBytes),
                             qxweb::TextField("client_secret", kClientSecretBytes),
                             qxweb::TextField("gametype", kOptionBytes), qxweb::TextField("audience", kOptionBytes),
                             qxweb::TextField("token", qxweb::kMaxSettingText)},
                            &cQXDLive::UpdateConnectionSetup);
    if (StartsWith(path, kRouteConfigPlugin))
        return AnswerConfig(transaction, "Update DLive Plugin Setup",
                            {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_status"),
                             qxweb::FlagField("enableWidget_viewers"), qxweb::FlagField("enableChatBridge")},
                            &cQXDLive::UpdatePluginSetup);
    return 0;
}

// Reads the body, checks it against the rules and only then calls apply. The order matters: the
// apply methods take the posted values without testing their types again.
uint32 cQXDLive::AnswerConfig(cHttpTransaction* transaction, const char* title,
                              std::initializer_list<qxweb::cFieldRule> rules,
                              bool (cQXDLive::*apply)(const Json::Value&)) {
    Json::Value posted;
    if (!qxweb::ReadJsonObject(transaction, title, posted))
        return qxweb::Refuse(transaction, title, transaction->mBodyRefusal);
    std::string refused;
    if (!qxweb::CheckFields(posted, rules, refused)) {
        ZKLog(3, kLogMAIN, "%s - %s; nothing changed", title, refused.c_str());
        return qxweb::Refuse(transaction, title, refused);
    }
    // False from apply means that the settings could not be saved, and the page is told so instead
    // of getting a success.
    if (!(this->*apply)(posted)) return qxweb::NotStored(transaction, title);
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}

uint32 cQXDLive::OnHttpOptions(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (StartsWith(path, kRouteGameType)) {
        Json::Value answer(Json::arrayValue);
        for (const char* name : {"apples", "bananas", "cherries"}) answer.append(name);
        return qxweb::Answer(transaction, answer);
    }
    if (StartsWith(path, kRouteAudience)) {
        Json::Value answer(Json::arrayValue);
        // Each pair holds the label first and the value second.
        const char* const options[][2] = {{"Family Friendly", "family"}, {"Teen", "teen"}, {"Adult Content +18", "+18"}};
        for (const auto& o : options) {
            Json::Value entry(Json::objectValue);
            entry["text"] = o[0];
            entry["value"] = o[1];
            answer.append(entry);
        }
        return qxweb::Answer(transaction, answer);
    }
    return 0;
}

// --- Setup --------------------------------------------------------------------------------------

bool cQXDLive::UpdateConnectionSetup(const Json::Value& posted) {
    cIConfig* c = mConfig.Get();
    // What the post names; the rest keeps its stored value.
    auto given = [&posted](const char* key) { return posted.isMember(key); };
    // asCString needs a text value, so this relies on the field check in AnswerConfig and is
    // called only for keys that were posted.
    auto text = [&posted](const char* key) { return cZKString(posted[key].asCString()); };
    // The comparisons are made before anything is written. Made after the save, the stored and
    // posted values would be equal and no change would be seen. A post that repeats the stored
    // channel counts as no change.
    const bool channelChanged = given("channel") && !(Setting("channel") == text("channel"));
    const bool idChanged = given("client_id") && !(Setting("client_id") == text("client_id"));
    // The page never holds the stored secret: an empty one keeps it.
    const bool secretChanged = given("client_secret") && posted["client_secret"].asString().size() > 0 &&
                               !(Setting("client_secret") == text("client_secret"));
    // The changes are made inside the function handed to SaveChange, and the plugin's own state
    // below follows only once they are saved.
    const bool saved = qxweb::SaveChange(*c, [&] {
        if (channelChanged) c->SetString(Key("channel"), text("channel"));
        // The stream's category and audience as the page picked them.
        for (const char* key : {"gametype", "audience"})
            if (given(key)) c->SetString(Key(key), text(key));
        if (idChanged) c->SetString(Key("client_id"), text("client_id"));
        if (secretChanged) c->SetString(Key("client_secret"), text("client_secret"));
        // Other credentials end the old authorization.
        if (idChanged || secretChanged) c->SetString(Key("token"), given("token") ? text("token") : cZKString());
    });
    if (!saved) {
        ZKLog(3, kLogMAIN, "cQXDLive - the connection setup could not be saved; nothing changed");
        return false;
    }
    // The old message spoke of the former credentials. Emptied, it lets GetAuthStatus go by the
    // stored token again.
    if (idChanged || secretChanged) mAuthStatus = cZKString();
    // The chat needs no call here: UpdateChat compares the channel setting with the connected one
    // when it next runs, and reconnects by itself.
    if (channelChanged && mScript.Get() != nullptr) RegisterChannelToken();
    return true;
}

bool cQXDLive::UpdatePluginSetup(const Json::Value& posted) {
    cIConfig* c = mConfig.Get();
    // Both start as unchanged, so a widget whose switch was not posted is left as it is. The chat
    // bridge needs no such report, because OnChannelMsg reads its setting for each message.
    uint8 status = cIConfig::kChangeUnchanged, viewers = cIConfig::kChangeUnchanged;
    const bool saved = qxweb::SavePostedSwitches(*c, posted,
                                                 {{"pluginEnabled", nullptr},
                                                  {"enableWidget_status", &status},
                                                  {"enableWidget_viewers", &viewers},
                                                  {"enableChatBridge", nullptr}});
    if (!saved) {
        ZKLog(3, kLogMAIN, "cQXDLive - the plugin setup could not be saved; nothing changed");
        return false;
    }
    // The widgets are touched after the save has succeeded, so the dashboard does not show a
    // change that was not stored. An unchanged switch neither adds nor removes the status widget.
    if (status == cIConfig::kChangeOff)
        mStatusWidget.Remove();
    else if (status == cIConfig::kChangeOn)
        mStatusWidget.Add();
    mViewersWidget.OnSwitch(viewers);
    return true;
}

// --- Widgets ------------------------------------------------------------------------------------

uint32 cQXDLive::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    // Both widgets are told of each connection event, whichever of them is shown.
    mStatusWidget.OnConnection(event);
    mViewersWidget.OnConnection(event);
    return 0;
}

void cQXDLive::OnWSMsg(const Json::Value& message) { mViewersWidget.OnFeed(message); }

void cQXDLive::UpdateStatusWidget(uint64 now) {
    // The time test comes first because it is the cheaper one. While the widget is hidden the next
    // time is not moved on, so an update can go out as soon as it is shown again.
    if (now <= mNextStatusWidget || !mStatusWidget.IsShown()) return;
    ZK_PROFILE(cQXDLive_UpdateStatusWidget);
    mNextStatusWidget = now + kStatusWidgetInterval;
    Json::Value m = mStatusWidget.ContentsMessage("update");
    m.removeMember("control");
    m["plugin"] = IsEnabled() ? "Ready" : "Disabled";
    // The plugin has no chat connection and no source for the stream's state.
    m["comms"] = "Disabled";
    m["stream"] = "Disabled";
    mStatusWidget.Send(m);
}

// Sends one new point of the plot, not the whole series, and does nothing while the widget is
// hidden.
void cQXDLive::SendViewersData(int32 x, int32 y) {
    if (!mViewersWidget.IsShown()) return;
    Json::Value m = mViewersWidget.ContentsMessage("plotdata");
    Json::Value point(Json::objectValue);
    point["x"] = x;
    point["y"] = y;
    m["items"].append(point);
    mViewersWidget.Send(m);
}
