// The Smashcast plugin's routes, its setup and its dashboard widgets.
#include <cstring>

#include "config.h"
#include "pluginconfig.h"
#include "qxsettings_change.h"
#include "qxsmashcast.h"
#include "qxweb.h"
#include "vqhttptransaction.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// The length test comes first so that memcmp does not read past a short path. Paths that go on
// after the prefix match too, so where one route's address begins another's, the longer one has to
// be tested first.
bool StartsWith(const cZKString& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.Length() >= n && std::memcmp(text.GetString(), prefix, n) == 0;
}

}  // namespace

// --- Routes -------------------------------------------------------------------------------------

uint32 cQXSmashcast::OnHttpGet(cHttpTransaction* transaction) {
    // Routes are tried in order and the first match answers. The result 0 means that no route
    // matched or that the plugin has no settings yet.
    const cZKString& path = transaction->mRequest.mUrl;
    cIConfig* c = mConfig.Get();
    if (c == nullptr) return 0;
    if (StartsWith(path, kUrlDataTest)) {
        return static_cast<uint32>(transaction->SetHtml(cZKString("<h2>cQXSmashcast::kUrlDataTest</h2>")));
    }
    if (StartsWith(path, kUrlDataPlugin)) {
        Json::Value answer(Json::objectValue);
        // The names in the answer are the settings keys themselves, the same ones the plugin page
        // posts back. A switch that was not stored reads as off.
        for (const char* key : {"pluginEnabled", "enableWidget_status", "enableWidget_viewers", "enableChatBridge"})
            answer[key] = c->GetBool(Key(key), false);
        return qxweb::Answer(transaction, answer);
    }
    if (StartsWith(path, kUrlDataAuth)) {
        Json::Value answer(Json::objectValue);
        // The page gets the address of an icon that shows whether a token is held, not the access
        // token.
        answer["token"] = qxweb::SignInIcon(HasAccessToken());
        answer["name"] = Setting("name").GetString();
        answer["client_id"] = Setting("client_id").GetString();
        // The stored secret does not go out: the page gets an empty client_secret and a
        // client_secret_set flag.
        qxweb::ShowSecret(answer, *c, "client_secret");
        answer["authorize_url"] = qxweb::LocalAddress(kUrlAuth).GetString();
        answer["auth_status"] = GetAuthStatus().GetString();
        answer["api_url"] = Setting("api_url").GetString();
        return qxweb::Answer(transaction, answer);
    }
    // The address carries a state value of 32 hex digits. The token route below takes a code only
    // with a state that was issued, and answers 400 to a foreign one.
    if (StartsWith(path, kUrlAuth)) return static_cast<uint32>(transaction->SetRedirect(BuildAuthorizeUrl()));
    if (StartsWith(path, kUrlToken))
        return qxoauth::AnswerCodeRoute(transaction, mOAuthStates, Now(), "cQXSmashcast::OnHttpGet()",
                                        [this](const cZKString& code) { return OAuthExchange(code); });
    return 0;
}

// Picks the field rules and the method that stores them; reading, checking and answering are
// shared in AnswerConfig.
uint32 cQXSmashcast::OnHttpPost(cHttpTransaction* transaction) {
    if (mConfig.Get() == nullptr) return 0;
    const cZKString& path = transaction->mRequest.mUrl;
    // Each page's fields and what each takes, as its definition shows them.
    if (StartsWith(path, kUrlConfigPlugin))
        return AnswerConfig(transaction,
                            {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_status"),
                             qxweb::FlagField("enableWidget_viewers"), qxweb::FlagField("enableChatBridge")},
                            &cQXSmashcast::UpdatePluginSetup);
    if (StartsWith(path, kUrlConfigAuth))
        return AnswerConfig(transaction,
                            {qxweb::TextField("name", kNameBytes), qxweb::TextField("client_id", kClientIdBytes),
                             qxweb::TextField("client_secret", kClientSecretBytes)},
                            &cQXSmashcast::UpdateAuthSetup);
    return 0;
}

// Runs in a fixed order: read the body, check the fields against the rules, then call apply. The
// apply methods rely on this, as they use the posted values without testing their types again.
uint32 cQXSmashcast::AnswerConfig(cHttpTransaction* transaction, std::initializer_list<qxweb::cFieldRule> rules,
                                  bool (cQXSmashcast::*apply)(const Json::Value&)) {
    const char* const title = "Update Plugin Setup";
    Json::Value posted;
    if (!qxweb::ReadJsonObject(transaction, "cQXSmashcast::OnHttpPost", posted))
        return qxweb::Refuse(transaction, title, transaction->mBodyRefusal);
    std::string refused;
    if (!qxweb::CheckFields(posted, rules, refused)) {
        ZKLog(3, kLogMAIN, "cQXSmashcast::OnHttpPost - %s; nothing changed", refused.c_str());
        return qxweb::Refuse(transaction, title, refused);
    }
    // A false result from apply means that the settings could not be saved, which is answered
    // differently from a refused field.
    if (!(this->*apply)(posted)) return qxweb::NotStored(transaction, title);
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}

// --- Setup --------------------------------------------------------------------------------------

bool cQXSmashcast::UpdatePluginSetup(const Json::Value& posted) {
    cIConfig* c = mConfig.Get();
    // Has to be read before the save, which overwrites it; the comparison below needs both values.
    const bool wasOn = c->GetBool(Key("pluginEnabled"), false);
    // These receive what the save did to the two widget switches. The other two switches pass
    // nullptr because no change report is needed for them.
    uint8 status = cIConfig::kChangeUnchanged, viewers = cIConfig::kChangeUnchanged;
    const bool saved = qxweb::SavePostedSwitches(*c, posted,
                                                 {{"pluginEnabled", nullptr},
                                                  {"enableWidget_status", &status},
                                                  {"enableWidget_viewers", &viewers},
                                                  {"enableChatBridge", nullptr}});
    // Returning before any of the steps below keeps the running plugin in line with its stored
    // settings when a save is refused.
    if (!saved) {
        ZKLog(3, kLogMAIN, "cQXSmashcast - the plugin setup could not be saved; nothing changed");
        return false;
    }
    const bool on = c->GetBool(Key("pluginEnabled"), false);
    // Acts on a change of the switch, so posting pluginEnabled true twice posts kEventEnable once
    // and does not restart a running chat.
    if (on && !wasOn) {
        SetNextEvent(kEventEnable);
    } else if (!on && wasOn) {
        // Switched off: the chat is left at once; switching on again starts afresh.
        CloseGateway();
        mServers.clear();
        mRetryAt = 0;
        mRetryDelay = kRetryFirst;
        // Set directly because the state machine does not step while the plugin is off; an event
        // alone would leave the old state standing.
        ChangeState(kStateDisabled);
        SetNextEvent(kEventDisable);
    }
    // An unchanged switch does neither, so saving the page again does not send the widget to the
    // dashboard once more.
    if (status == cIConfig::kChangeOff)
        mStatusWidget.Remove();
    else if (status == cIConfig::kChangeOn)
        mStatusWidget.Add();
    mViewersWidget.OnSwitch(viewers);
    return true;
}

// Stores the posted login fields in one save, so a refused save leaves the name, the channel, the
// id and the secret as they were.
bool cQXSmashcast::UpdateAuthSetup(const Json::Value& posted) {
    cIConfig* c = mConfig.Get();
    // What the post names; the rest keeps its stored value. The page never holds the stored
    // secret: an empty one keeps it.
    const bool secret = posted.isMember("client_secret") && posted["client_secret"].asString().size() > 0;
    const bool saved = qxweb::SaveChange(*c, [&] {
        if (posted.isMember("name")) {
            // The name and the channel change in the same save, so they cannot drift apart: Foo is
            // stored as the name and foo as the channel.
            const cZKString name(posted["name"].asCString());
            c->SetString(Key("name"), name);
            // The channel joined is the login: the name in lower case.
            c->SetString(Key("channel"), name.ToLower());
        }
        if (posted.isMember("client_id")) c->SetString(Key("client_id"), posted["client_id"].asCString());
        if (secret) c->SetString(Key("client_secret"), posted["client_secret"].asCString());
    });
    if (!saved) ZKLog(3, kLogMAIN, "cQXSmashcast - the login setup could not be saved; nothing changed");
    return saved;
}

// --- Widgets ------------------------------------------------------------------------------------

uint32 cQXSmashcast::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    // Both widgets see the connection event, so a newly subscribed dashboard gets those that are
    // switched on.
    mStatusWidget.OnConnection(event);
    mViewersWidget.OnConnection(event);
    return 0;
}

void cQXSmashcast::SendStatusWidget() {
    if (!mStatusWidget.IsShown()) return;
    // Readiness of the chat fills both of the last two values. An enabled plugin that has not
    // logged in shows plugin Ready and comms Disabled.
    mStatusWidget.Send(mStatusWidget.StatusMessage(IsEnabled(), mState == kStateReady, mState == kStateReady));
}

void cQXSmashcast::SendViewersData() {
    // Nothing is sent while the widget is not shown. Otherwise the message holds one fixed point,
    // x 0 and y 0, whatever the chat is doing.
    if (!mViewersWidget.IsShown()) return;
    Json::Value m = mViewersWidget.ContentsMessage("plotdata");
    Json::Value point(Json::objectValue);
    point["x"] = 0;
    point["y"] = 0;
    m["items"].append(point);
    mViewersWidget.Send(m);
}
