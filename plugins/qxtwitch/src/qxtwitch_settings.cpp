// What saving one of the Twitch plugin's three setup forms changes: the stored settings, the
// authorization, the bot's viewer record, the channel id, the machines' switches and the widgets.
#include "qxtwitch.h"
#include "qxsettings_change.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "zkassert.h"
#include "zkkeyname.h"
#include "zklog.h"

using zkkeyname::Key;

namespace {

constexpr uint8 kSwitchedOff = 0;
constexpr uint8 kChanged = 1;

}  // namespace

bool cQXTwitch::ApplyChannelInfoSettings(tAutoRefCount<cIConfig> posted) {
    if (mConfig.Get() == nullptr || posted.Get() == nullptr) return false;
    return qxweb::SaveChange(*mConfig, [&] {
        mConfig->SetBool(Key("enableChatBridge"), posted->GetBool(Key("enableChatBridge"), false));
        mConfig->SetString(Key("default_playing"), posted->GetString(Key("default_playing")));
    });
}

bool cQXTwitch::ApplyConnectionSettings(tAutoRefCount<cIConfig> posted) {
    if (mConfig.Get() == nullptr || posted.Get() == nullptr) return false;
    cIConfig& config = *mConfig.Get();
    const cZKString id(posted->GetString(Key("client_id")));
    const cZKString secret(posted->GetString(Key("client_secret")));
    const cZKString bot(posted->GetString(Key("botname")));
    const cZKString channel(posted->GetString(Key("channel")));
    // The names go into chat commands and viewer records: only Twitch names are taken.
    for (const cZKString* name : {&bot, &channel}) {
        if (name->Length() > 0 && !cTwitchChatText::IsValidName(*name)) {
            ZKLog(4, kLogNETW, "cQXTwitch: the connection setup names no valid Twitch account; nothing changed");
            return false;
        }
    }
    // Names compare in Twitch's login form: "ChirpBot" is the account chirpbot, "#Chan" the room
    // #chan. The typed form is stored as it is.
    const bool botChanged = cTwitchChatText::Login(bot) != BotLogin();
    const cZKString oldChannel = ChannelLogin();
    const bool channelChanged = cTwitchChatText::Login(channel) != oldChannel;
    uint8 idChange = 2, secretChange = 2;
    qxweb::cSettingsChange held(config);
    config.SetString(Key("client_id"), id, &idChange);
    // The page never sees the stored secret: an empty field keeps it.
    if (secret.Length() > 0) config.SetString(Key("client_secret"), secret, &secretChange);
    config.SetString(Key("botname"), bot);
    config.SetString(Key("channel"), channel);
    // A save the store refused puts the settings back: nothing follows from a change that is not
    // stored.
    if (!held.Save()) return false;
    const bool saved = true;

    if (idChange == kChanged || secretChange == kChanged) {
        ForgetTokenRequest();
        SetAuthState(kStateAuth);
    }
    if (botChanged) {
        // The bot's own viewer (role bot), which its Twitch login maps to.
        BotViewerId(cTwitchChatText::Login(bot));
        // Another account: its tokens must come from a new authorization.
        for (const char* secretKey : {"irc_access_code", "access_token", "refresh_token", "botUserId"})
            config.Remove(Key(secretKey));
        ForgetTokenRequest();
        mTokenRenewAt = 0;
        config.Save();
    }
    if (channelChanged) {
        config.SetString(Key("channelId"), "");
        twitch::viewer owner;
        owner.mNick.Set(channel);
        API_GetViewerInfo_ByName(owner);
        ResolveChannelId(channel, Setting("channelId"), Setting("follows_cursor"));
        config.Save();
    }
    StoreValueTokens();
    // A stored change of room is followed on the open chat connection: the old room is left and
    // the new one joined, so replies never go to a chat where nobody asked.
    if (channelChanged && saved) RejoinChannel(oldChannel);
    return saved;
}

bool cQXTwitch::ApplyPluginSettings(tAutoRefCount<cIConfig> posted) {
    if (mConfig.Get() == nullptr || posted.Get() == nullptr) return false;
    cIConfig& config = *mConfig.Get();
    const char* const keys[] = {"pluginEnabled", "chatEnabled", "enableWidget_status", "enableWidget_viewers",
                                "enableFetchFollows"};
    uint8 changes[5] = {2, 2, 2, 2, 2};
    // A save the store refused puts the switches back: nothing follows from it.
    if (!qxweb::SaveChange(config, [&] {
            for (size_t i = 0; i < 5; ++i)
                config.SetBool(Key(keys[i]), posted->GetBool(Key(keys[i]), false), &changes[i]);
        }))
        return false;
    const bool saved = true;

    // Posted on every save: each machine reads the stored switches when it comes to it, so a
    // quicker save after this one is what counts.
    PostAuthMessage(kMsgSwitchChanged);
    PostIRCMessage(kMsgSwitchChanged);

    if (changes[2] == kChanged)
        SendStatusWidget();
    else if (changes[2] == kSwitchedOff)
        RemoveStatusWidget();
    if (changes[3] == kChanged)
        SendViewersWidget();
    else if (changes[3] == kSwitchedOff)
        RemoveViewersWidget();
    return saved;
}
