// The Twitch plugin's script tokens: the bot's name, the channel's page, the stream's state, the
// title and game, and what the bot knows of a viewer.
#include <string>

#include "config.h"
#include "qxtwitch.h"
#include "vqscript.h"
#include "zkframework.h"
#include "zkkeyname.h"
#include "zktime.h"

using zkkeyname::Key;

namespace {

// "argc", "arg0".. and each argument's default.
tAutoRefCount<cIConfig> Arguments(std::initializer_list<std::pair<const char*, const char*>> args) {
    tAutoRefCount<cIConfig> params(cConfig::Create());
    if (params.Get() == nullptr) return params;
    uint32 i = 0;
    for (const auto& [name, value] : args) {
        params->SetString(cAssetKey("arg%u", i), name);
        params->SetString(Key(name), value);
        ++i;
    }
    params->SetUint32(Key("argc"), i);
    return params;
}

// Seconds since 1970 of a stored UTC date; 0 for an empty one.
int64 UnixTime(const cZKSystemTime& utc) {
    const uint64 fileTime = ZKTime::SystemTimeToFileTime(utc);
    return fileTime == 0 ? 0 : ZKTime::FileTimeToUnixTime(fileTime);
}

}  // namespace

void cQXTwitch::StoreValueTokens() {
    if (mScript.Get() == nullptr) return;
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();
    tokens[Key("botname")] = cToken(Setting("botname"));
    cZKString page(kTwitchSite);
    page += ChannelLogin();
    tokens[Key("qxtwitch_channel")] = cToken(page);
}

void cQXTwitch::RegisterTokens() {
    if (mScript.Get() == nullptr) return;
    StoreValueTokens();
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();

    cTokenHelp status;
    status.mDesc = "display some status info about twitch service";
    status.mReturns = "some status stuff";
    tokens[Key("qxtwitch_status")] =
        cToken(status, [this](const cZKString& n, cIConfig* p) { return Token_Status(n, p); });

    cTokenHelp title;
    title.mDesc = "set stream title";
    title.mUsage = "\"$(qxtwitch_title, $title)\"";
    tokens[Key("qxtwitch_title")] = cToken(title, Arguments({{"title", ""}, {"permit", "false"}}),
                                           [this](const cZKString& n, cIConfig* p) { return Token_Title(n, p); });

    cTokenHelp playing;
    playing.mDesc = "set playing";
    playing.mUsage = "\"$(qxtwitch_playing, $playing)\"";
    tokens[Key("qxtwitch_playing")] = cToken(playing, Arguments({{"playing", ""}, {"permit", "false"}}),
                                             [this](const cZKString& n, cIConfig* p) { return Token_Playing(n, p); });

    cTokenHelp followage;
    followage.mDesc = "get time since viewer first followed ";
    tokens[Key("qxtwitch_followage")] = cToken(followage, Arguments({{"nick", ""}}),
                                               [this](const cZKString& n, cIConfig* p) { return Token_FollowAge(n, p); });

    cTokenHelp info;
    info.mDesc = "lookup viewer";
    tokens[Key("qxtwitch_viewer_info")] = cToken(info, Arguments({{"nick", ""}}),
                                                 [this](const cZKString& n, cIConfig* p) { return Token_ViewerInfo(n, p); });

    mTokenKeys.clear();
    for (const char* name : {"botname", "qxtwitch_channel", "qxtwitch_status", "qxtwitch_title", "qxtwitch_playing",
                             "qxtwitch_followage", "qxtwitch_viewer_info"})
        mTokenKeys.push_back(Key(name));
}

cZKString cQXTwitch::Token_Status(const cZKString&, cIConfig*) {
    return cZKString(mStreamStart != 0 ? "twitch: live" : "twitch: offline");
}

// Changing the title or game on Twitch needs the broadcaster's own token, which the bot does not
// hold: a permitted call says so instead of reporting a change that never happens.
static cZKString ReadOrRefuse(cIConfig* params, const cZKString& current, const char* label, const char* what) {
    if (params != nullptr && params->GetBool(Key("permit"), false))
        return cZKString::Formatted("changing the twitch %s is not supported.", what);
    cZKString out(label);
    out += current;
    return out;
}

cZKString cQXTwitch::Token_Title(const cZKString&, cIConfig* params) {
    return ReadOrRefuse(params, Setting("title"), "Title: ", "title");
}

cZKString cQXTwitch::Token_Playing(const cZKString&, cIConfig* params) {
    return ReadOrRefuse(params, Setting("playing"), "Playing: ", "game");
}

bool cQXTwitch::FindViewerForToken(cIConfig& params, twitch::viewer& out) {
    const cZKString nick(params.GetString(Key("nick")));
    if (nick.Length() > 0 && out.SelectByNick(nick)) return true;
    const uint32 id = params.GetUint32(Key("viewerid"), 0);
    return id != 0 && out.SelectByQXViewerId(id);
}

cZKString cQXTwitch::Token_FollowAge(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString();
    twitch::viewer viewer;
    if (!FindViewerForToken(*params, viewer) || !IsFollower(viewer.GetRoles())) return cZKString("ZERO time");
    return ZKTime::FormatDurationSince(UnixTime(viewer.mLastFollowed.Get()));
}

cZKString cQXTwitch::Token_ViewerInfo(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString();
    twitch::viewer viewer;
    if (!FindViewerForToken(*params, viewer)) return cZKString("Who?");
    API_QueryViewerFollows(viewer);
    // Dates are stored as UTC and shown in local time.
    cZKString out(viewer.GetNick());
    out += " last visited ";
    out += ZKTime::FormatLocal(UnixTime(viewer.mLastVisited.Get()));
    if (IsModerator(viewer.GetRoles())) out += ", is a moderator";
    if (IsFollower(viewer.GetRoles())) {
        const int64 followed = UnixTime(viewer.mLastFollowed.Get());
        out += ", followed ";
        out += ZKTime::FormatLocal(followed);
        out += " (";
        out += ZKTime::FormatDurationSince(followed);
        out += ")";
    }
    return out;
}
