// The Discord plugin's setup pages: the connection (client id, bot token, chat channel name and
// the link that adds the bot to a server), the guild's channels and the plugin's switches.
#include "config.h"
#include "qxdiscord.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttptransaction.h"
#include "zkframework.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// The setup pages' longest texts (their definition.json shows the same).
constexpr int64 kIdBytes = 20;
constexpr int64 kChannelNameBytes = 64;
constexpr int64 kTokenBytes = 256;

// A token goes into a header line and a login: any space or control byte in it is a paste gone
// wrong, never part of a Discord token.
bool IsTokenText(const cZKString& token) {
    for (size_t i = 0; i < token.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(token.At(i));
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// A query parameter as an unsigned number: digits only; 0 when missing or anything else.
uint32 QueryNumber(cIConfig& query, const char* name) {
    const cZKString& text = query.GetString(cAssetKey::FromText(name));
    if (text.Length() == 0 || text.Length() > 9) return 0;
    for (size_t i = 0; i < text.Length(); ++i)
        if (text.At(i) < '0' || text.At(i) > '9') return 0;
    return text.ToUint32(10);
}

}  // namespace

uint32 cQXDiscord::OnHttp(cHttpTransaction* transaction) {
    if (transaction == nullptr || mConfig.Get() == nullptr) return 0;
    const cZKString& path = transaction->mRequest.mUrl;
    auto is = [&path](const char* route) { return path.StartsWith(cZKString(route)); };
    cIConfig& c = *mConfig.Get();
    if (transaction->mRequest.mMethod == cZKHttpRequest::kMethodGet) {
        Json::Value answer(Json::objectValue);
        if (is(kRouteDataDiscord)) {
            const bool stored = Setting("token").Length() > 0;
            answer["access_token"] = qxweb::SignInIcon(stored);
            answer["api_url"] = Setting("api_url").GetString();
            answer["client_id"] = Setting("client_id").GetString();
            // The token never leaves the plugin: the page learns only whether one is stored.
            answer["token"] = "";
            answer["token_set"] = stored;
            answer["channel"] = Setting("channel").GetString();
            answer["authorize_url"] = AuthorizeUrl().GetString();
            answer["redirect_url"] = ReturnAddress().GetString();
            answer["gateway_status"] = GatewayStatusText().GetString();
        } else if (is(kRouteDataChannels)) {
            answer["chat_channel"] = Setting("chat_channel").GetString();
            answer["voice_channel"] = Setting("voice_channel").GetString();
            answer["voice_status"] = VoiceStatusText().GetString();
        } else if (is(kRouteDataPlugin)) {
            for (const char* key : {"pluginEnabled", "enableWidget_status", "enableChatBridge"})
                answer[key] = c.GetBool(Key(key), false);
        } else if (is(kRouteOptionsChannels)) {
            return AnswerChannelOptions(transaction);
        } else {
            return 0;
        }
        return static_cast<uint32>(transaction->SetJson(answer));
    }
    if (transaction->mRequest.mMethod == cZKHttpRequest::kMethodPost) {
        // Each page's fields and what they take, as the pages show them; Discord's ids are 64-bit
        // numbers, at most 20 digits.
        if (is(kRouteConfigDiscord))
            return HandleConfigPost(transaction, "Update Discord Connection Setup", &cQXDiscord::UpdateConnectionSetup,
                                    {qxweb::TextField("client_id", kIdBytes), qxweb::TextField("channel", kChannelNameBytes),
                                     qxweb::TextField("token", kTokenBytes)});
        if (is(kRouteConfigPlugin))
            return HandleConfigPost(transaction, "Update Discord Plugin Setup", &cQXDiscord::UpdatePluginSetup,
                                    {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_status"),
                                     qxweb::FlagField("enableChatBridge")});
        if (is(kRouteConfigChannels))
            return HandleConfigPost(transaction, "Update Discord Plugin Setup", &cQXDiscord::UpdateChannelSetup,
                                    {qxweb::TextField("chat_channel", kIdBytes), qxweb::TextField("voice_channel", kIdBytes)});
    }
    return 0;
}

uint32 cQXDiscord::HandleConfigPost(cHttpTransaction* transaction, const char* title,
                                    bool (cQXDiscord::*apply)(cIConfig&),
                                    std::initializer_list<qxweb::cFieldRule> rules) {
    // What the post leaves out keeps its stored value.
    Json::Value refusal;
    tAutoRefCount<cIConfig> form = qxweb::ReadSettings(transaction, title, rules, mConfig.Get(), refusal);
    if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
    // A channel is named by its Discord id, digits only (or none); a stored one stays as it is.
    for (const qxweb::cFieldRule& rule : rules) {
        const std::string name = rule.mName;
        if (name != "chat_channel" && name != "voice_channel") continue;
        const cZKString value(form->GetString(Key(rule.mName)));
        const std::string text = value.GetString() != nullptr ? value.GetString() : "";
        if (value == Setting(rule.mName) || text.find_first_not_of("0123456789") == std::string::npos) continue;
        ZKLog(4, kLogMAIN, "cQXDiscord - %s is no Discord channel id; nothing changed", rule.mName);
        return qxweb::Refuse(transaction, title, name + " must be a Discord channel id (digits only)");
    }
    if (form->IsSwitchPresent(Key("token"))) {
        cZKString token(form->GetString(Key("token")));
        token.Trim();
        if (!IsTokenText(token)) {
            ZKLog(3, kLogMAIN, "cQXDiscord - the posted bot token holds spaces or control characters; nothing stored");
            return qxweb::Refuse(transaction, title, "token must hold no spaces; nothing stored");
        }
    }
    // A save the store refused leaves the settings as they were.
    if (!(this->*apply)(*form.Get())) return qxweb::NotStored(transaction, title);
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}

uint32 cQXDiscord::AnswerChannelOptions(cHttpTransaction* transaction) {
    const uint32 type = QueryNumber(transaction->mRequest.mQuery, "type");
    Json::Value list(Json::arrayValue);
    Json::Value none(Json::objectValue);
    none["text"] = "None";
    none["value"] = "";
    list.append(none);
    for (const cDiscordChannel* channel : ChannelsByName()) {
        if (channel->mType != type) continue;
        Json::Value entry(Json::objectValue);
        entry["text"] = channel->mName.GetString();
        entry["value"] = channel->mChannelId.GetString();
        list.append(entry);
    }
    return static_cast<uint32>(transaction->SetJson(list));
}

cZKString cQXDiscord::ReturnAddress() const {
    cZKString home;
    if (cIFramework* fw = ZKProcessFramework())
        if (cIConfig* config = fw->GetConfig()) home = config->GetString(kKey_HTTPD);
    home += kAuthorizeReturnPage;
    return home;
}

cZKString cQXDiscord::AuthorizeUrl() {
    const cZKString home = ReturnAddress();
    cZKString url = Setting("web_url");
    if (url.Length() == 0) url = "https://discord.com";
    while (url.EndsWithChar('/')) url.Truncate(url.Length() - 1);
    url += "/oauth2/authorize?&client_id=";
    url += Setting("client_id").UriEncode();
    url.AppendFormat("&scope=bot+connections+identify+guilds&permissions=%u&response_type=code&redirect_uri=",
                     static_cast<unsigned>(kBotPermissions));
    url += home.UriEncode();
    return url;
}

bool cQXDiscord::UpdateConnectionSetup(cIConfig& posted) {
    cZKString token(posted.GetString(Key("token")));
    token.Trim();
    qxweb::cSettingsChange held(*mConfig.Get());
    mConfig->SetString(Key("client_id"), cZKString(posted.GetString(Key("client_id"))));
    mConfig->SetString(Key("channel"), cZKString(posted.GetString(Key("channel"))));
    // The page never holds the stored token: an empty one keeps it.
    const bool changed = token.Length() > 0 && token != Setting("token");
    if (changed) mConfig->SetString(Key("token"), token);
    if (!held.Save()) return false;
    // A save after refused intents says they were switched on in the portal: try again.
    const bool retry = mIntentsRefused || mLoginRefusal != 0;
    mIntentsRefused = false;
    mLoginRefusal = 0;
    if (changed) {
        ZKLog(6, kLogNETW, "cQXDiscord - a new bot token was stored");
        // A new token is a fresh start: a refused one blocks nothing any more.
        mTokenRefused = false;
        mNoTokenLogged = false;
    }
    if (changed || retry) {
        mRetryDelay = kRetryFirstMs;
        if (mGatewayState == kGatewayOffline) mNextRetry = std::min(mNextRetry, Now() + kRetryFirstMs);
    }
    return true;
}

bool cQXDiscord::UpdatePluginSetup(cIConfig& posted) {
    const bool wasOn = mConfig->GetBool(kKey_pluginEnabled, false);
    const bool on = posted.GetBool(kKey_pluginEnabled, false);
    const bool widgetWasOn = mConfig->GetBool(Key("enableWidget_status"), false);
    const bool widgetOn = posted.GetBool(Key("enableWidget_status"), false);
    qxweb::cSettingsChange held(*mConfig.Get());
    mConfig->SetBool(kKey_pluginEnabled, on);
    mConfig->SetBool(Key("enableWidget_status"), widgetOn);
    mConfig->SetBool(Key("enableChatBridge"), posted.GetBool(Key("enableChatBridge"), false));
    if (!held.Save()) return false;
    if (on != wasOn) {
        // A switch is a fresh start: what Discord refused is tried again.
        mTokenRefused = false;
        mIntentsRefused = false;
        mLoginRefusal = 0;
        mVoiceRefusal = 0;
    }
    if (on && !wasOn) {
        SetGatewayEvent(kEventEnable);
        // A voice channel chosen while the plugin was off is joined now.
        SetVoiceEvent(kVoiceEventJoin);
    } else if (!on && wasOn) {
        SetGatewayEvent(kEventDisable);
    }
    if (widgetOn != widgetWasOn) SendStatusWidgetControl(widgetOn ? "add" : "remove");
    return true;
}

bool cQXDiscord::UpdateChannelSetup(cIConfig& posted) {
    const cZKString stored = Setting("voice_channel");
    const cZKString voice(posted.GetString(Key("voice_channel")));
    // Decided before anything changes: a first voice channel joins, none leaves.
    // A changed channel after a refused voice connection is a new attempt.
    const bool retry = mVoiceRefusal != 0 && voice != stored;
    const bool join = (stored.Length() == 0 || retry) && voice.Length() > 0;
    const bool leave = voice.Length() == 0;
    qxweb::cSettingsChange held(*mConfig.Get());
    mConfig->SetString(Key("chat_channel"), cZKString(posted.GetString(Key("chat_channel"))));
    mConfig->SetString(Key("old_voice_channel"), stored);
    mConfig->SetString(Key("voice_channel"), voice);
    // The voice connection follows only a stored choice.
    if (!held.Save()) return false;
    if (retry) mVoiceRefusal = 0;
    // No voice channel, nothing tried: the failures of the last one are no one's business now.
    if (leave) {
        mVoiceFailures = 0;
        mVoiceLastClose = 0;
    }
    if (join)
        SetVoiceEvent(kVoiceEventJoin);
    else if (leave)
        SetVoiceEvent(kVoiceEventLeave);
    return true;
}
