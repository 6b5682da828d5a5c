#pragma once
// Steam as the end-to-end tests set it up: the web-services stand-in answering Valve's profile
// calls for one public profile, and the Steam plugin's settings saved through its route.
#include <string>

#include "chat_e2e_support.h"
#include "webservices_standin.h"

namespace e2e {

inline constexpr const char* kSteamId = "76561197960287930";

// The profile name resolves to kSteamId, whose public summary (persona "Ann", online) shows
// `game` played. True once the stand-in has taken both answers.
inline bool SteamPlays(cWebServicesStandIn& services, const std::string& game) {
    Json::Value resolved(Json::objectValue);
    resolved["response"]["steamid"] = kSteamId;
    resolved["response"]["success"] = 1;
    Json::Value player(Json::objectValue);
    player["steamid"] = kSteamId;
    player["communityvisibilitystate"] = 3;
    player["personaname"] = "Ann";
    player["personastate"] = 1;
    player["timecreated"] = 1100000000;
    player["avatar"] = "s";
    player["avatarmedium"] = "m";
    player["avatarfull"] = "l";
    player["gameid"] = "620";
    player["gameextrainfo"] = game;
    Json::Value summaries(Json::objectValue);
    summaries["response"]["players"].append(player);
    const auto text = [](const Json::Value& v) { return Json::FastWriter().write(v); };
    return services.Answer("/ISteamUser/ResolveVanityURL/v0001/", 200, text(resolved)) &&
           services.Answer("/ISteamUser/GetPlayerSummaries/v0002/", 200, text(summaries));
}

// Switches Steam on through its settings route: the Web API key, the profile name "streamer",
// the stream's game following Steam's, and the API at the stand-in.
inline void SwitchSteamOn(cChatInstall& install, const cWebServicesStandIn& services, const std::string& key) {
    Json::Value steam(Json::objectValue);
    steam["pluginEnabled"] = true;
    steam["api_key"] = key;
    steam["steamurl"] = "streamer";
    steam["enableAutoSetPlaying"] = true;
    steam["api_url"] = services.Url();
    install.PostOk("/plugin/qxsteam/config/plugin", steam, "Successful");
}

// Waits until Twitch's stream data shows `game` as the game played.
inline bool TwitchPlays(cChatInstall& install, const std::string& game, std::chrono::seconds deadline) {
    return WaitFor(
        [&] { return ParseJson(Curl(install.Url("/plugin/qxtwitch/data/stream")).body)["playing"].asString() == game; },
        deadline);
}

}  // namespace e2e
