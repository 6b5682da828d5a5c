// The Smashcast plugin's routes, its setup and its dashboard widgets.
#include <cstring>

#include "config.h"
#include "pluginconfig.h"
#include "qxsmashcast.h"
#include "qxweb.h"
#include "vqhttptransaction.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

bool StartsWith(const cZKString& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.Length() >= n && std::memcmp(text.GetString(), prefix, n) == 0;
}

}  // namespace

// --- Routes -------------------------------------------------------------------------------------

uint32 cQXSmashcast::OnHttpGet(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    cIConfig* c = mConfig.Get();
    if (c == nullptr) return 0;
    if (StartsWith(path, kUrlDataTest)) {
        return static_cast<uint32>(transaction->SetHtml(cZKString("<h2>cQXSmashcast::kUrlDataTest</h2>")));
    }
    if (StartsWith(path, kUrlDataPlugin)) {
        Json::Value answer(Json::objectValue);
        for (const char* key : {"pluginEnabled", "enableWidget_status", "enableWidget_viewers", "enableChatBridge"})
            answer[key] = c->GetBool(Key(key), false);
        return qxweb::Answer(transaction, answer);
    }
    if (StartsWith(path, kUrlDataAuth)) {
        Json::Value answer(Json::objectValue);
        answer["token"] = qxweb::SignInIcon(HasAccessToken());
        answer["name"] = Setting("name").GetString();
        answer["client_id"] = Setting("client_id").GetString();
        qxweb::ShowSecret(answer, *c, "client_secret");
        answer["authorize_url"] = qxweb::LocalAddress(kUrlAuth).GetString();
        answer["auth_status"] = GetAuthStatus().GetString();
        answer["api_url"] = Setting("api_url").GetString();
        return qxweb::Answer(transaction, answer);
    }
    if (StartsWith(path, kUrlAuth)) return static_cast<uint32>(transaction->SetRedirect(BuildAuthorizeUrl()));
    if (StartsWith(path, kUrlToken))
        return qxoauth::AnswerCodeRoute(transaction, mOAuthStates, Now(), "cQXSmashcast::OnHttpGet()",
                                        [this](const cZKString& code) { return OAuthExchange(code); });
    return 0;
}

uint32 cQXSmashcast::OnHttpPost(cHttpTransaction* transaction) {
    if (mConfig.Get() == nullptr) return 0;
    const cZKString& path = transaction->mRequest.mUrl;
    if (StartsWith(path, kUrlConfigPlugin)) return AnswerConfig(transaction, &cQXSmashcast::UpdatePluginSetup);
    if (StartsWith(path, kUrlConfigAuth)) return AnswerConfig(transaction, &cQXSmashcast::UpdateAuthSetup);
    return 0;
}

uint32 cQXSmashcast::AnswerConfig(cHttpTransaction* transaction, bool (cQXSmashcast::*apply)(cIConfig&)) {
    tAutoRefCount<cIConfig> form = qxweb::ReadObjectBody(transaction, "cQXSmashcast::OnHttpPost");
    const bool ok = form.Get() != nullptr && (this->*apply)(*form.Get());
    return qxweb::Answer(transaction, qxweb::Result("Update Plugin Setup", ok));
}

// --- Setup --------------------------------------------------------------------------------------

bool cQXSmashcast::UpdatePluginSetup(cIConfig& posted) {
    cIConfig* c = mConfig.Get();
    const bool on = posted.GetBool(Key("pluginEnabled"), false);
    const bool wasOn = c->GetBool(Key("pluginEnabled"), false);
    uint8 status = cIConfig::kChangeUnchanged, viewers = cIConfig::kChangeUnchanged;
    c->SetBool(Key("pluginEnabled"), on);
    c->SetBool(Key("enableWidget_status"), posted.GetBool(Key("enableWidget_status"), false), &status);
    c->SetBool(Key("enableWidget_viewers"), posted.GetBool(Key("enableWidget_viewers"), false), &viewers);
    c->SetBool(Key("enableChatBridge"), posted.GetBool(Key("enableChatBridge"), false));
    SaveConfig();
    if (on && !wasOn) {
        SetNextEvent(kEventEnable);
    } else if (!on && wasOn) {
        // Switched off: the chat is left at once; switching on again starts afresh.
        CloseGateway();
        mServers.clear();
        mRetryAt = 0;
        mRetryDelay = kRetryFirst;
        ChangeState(kStateDisabled);
        SetNextEvent(kEventDisable);
    }
    if (status == cIConfig::kChangeOff)
        mStatusWidget.Remove();
    else if (status == cIConfig::kChangeOn)
        mStatusWidget.Add();
    mViewersWidget.OnSwitch(viewers);
    return true;
}

bool cQXSmashcast::UpdateAuthSetup(cIConfig& posted) {
    cIConfig* c = mConfig.Get();
    const cZKString name(posted.GetString(Key("name")));
    c->SetString(Key("name"), name);
    // The channel joined is the login: the name in lower case.
    c->SetString(Key("channel"), name.ToLower());
    c->SetString(Key("client_id"), cZKString(posted.GetString(Key("client_id"))));
    // The page never holds the stored secret: an empty one keeps it.
    const cZKString secret(posted.GetString(Key("client_secret")));
    if (secret.Length() > 0) c->SetString(Key("client_secret"), secret);
    SaveConfig();
    return true;
}

// --- Widgets ------------------------------------------------------------------------------------

uint32 cQXSmashcast::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    mStatusWidget.OnConnection(event);
    mViewersWidget.OnConnection(event);
    return 0;
}

void cQXSmashcast::SendStatusWidget() {
    if (!mStatusWidget.IsShown()) return;
    mStatusWidget.Send(mStatusWidget.StatusMessage(IsEnabled(), mState == kStateReady, mState == kStateReady));
}

void cQXSmashcast::SendViewersData() {
    if (!mViewersWidget.IsShown()) return;
    Json::Value m = mViewersWidget.ContentsMessage("plotdata");
    Json::Value point(Json::objectValue);
    point["x"] = 0;
    point["y"] = 0;
    m["items"].append(point);
    mViewersWidget.Send(m);
}
