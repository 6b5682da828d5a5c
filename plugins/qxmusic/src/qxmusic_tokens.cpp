// The music plugin's chat-command tokens that drive the player and the like/hate lists.
#include <json/value.h>

#include "config.h"
#include "qxmusic.h"
#include "qxmusic_model_song.h"
#include "vqscript.h"
#include "zkservice.h"

using namespace qxmusic;

namespace {

const char* const kTokenNames[] = {"qxmusic_play", "qxmusic_pause", "qxmusic_mute", "qxmusic_volume",
                                   "qxmusic_prev", "qxmusic_like",  "qxmusic_hate"};

Json::Value PlayerReport(uint32 value, const char* message) {
    Json::Value report(Json::objectValue);
    report["value"] = value;
    report["message"] = message;
    return report;
}

}  // namespace

void cQXMusic::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (script.Get() == nullptr) return;
    cQXMusic* self = this;
    auto add = [&](const char* name, const char* desc, tAutoRefCount<cIConfig> params, cToken::tHandler handler) {
        cTokenHelp help;
        help.mDesc = desc;
        script->GetTokens()[cAssetKey::FromText(name)] = cToken(help, params, std::move(handler));
    };
    // Tokens without arguments get no parameter set from the expander, so none of them needs one.
    add("qxmusic_play", "yt widget: resume playback", nullptr, [self](const cZKString&, cIConfig*) {
        self->OnPlayerPlayPause(PlayerReport(1, ""));
        return cZKString();
    });
    add("qxmusic_pause", "yt widget: pause playback", nullptr, [self](const cZKString&, cIConfig*) {
        self->OnPlayerPlayPause(PlayerReport(0, ""));
        return cZKString();
    });
    add("qxmusic_mute", "yt widget: mute", nullptr, [self](const cZKString&, cIConfig*) {
        self->OnPlayerVolume(PlayerReport(0, "set"));
        return cZKString();
    });
    tAutoRefCount<cIConfig> volume(cConfig::Create());
    if (volume.Get() != nullptr) {
        volume->SetUint32(kKey_argc, 1);
        volume->SetString(kKey_arg0, "volume");
        volume->SetUint32(cAssetKey::FromText("volume"), 100);
    }
    add("qxmusic_volume", "qxmusic: set volume", volume, [self](const cZKString&, cIConfig* vars) {
        if (vars == nullptr) return cZKString();
        self->OnPlayerVolume(PlayerReport(vars->GetUint32(cAssetKey::FromText("volume"), 100), "set"));
        return cZKString();
    });
    add("qxmusic_prev", "qxmusic: previous song", nullptr, [self](const cZKString&, cIConfig*) {
        self->OnPlayerPrev(Json::Value());
        return cZKString("queuing previous song");
    });
    add("qxmusic_like", "qxmusic: like currently playing song", nullptr, [self](const cZKString&, cIConfig*) {
        cZKString out;
        cQXMusic_Song song;
        if (self->OnPlayerLike(Json::Value()) && song.SelectById(self->mCurrentSong))
            out.Format("\"%s\" has been added to the \"liked\" playlist", song.mTitle.c_str());
        return out;
    });
    add("qxmusic_hate", "qxmusic: hate currently playing song (and skip to the next one)", nullptr,
        [self](const cZKString&, cIConfig*) {
            return cZKString(self->OnPlayerHate(Json::Value()) ? "song Hated" : "unable to hate the current song");
        });
}

void cQXMusic::RemoveTokens() {
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (script.Get() == nullptr) return;
    for (const char* name : kTokenNames) script->GetTokens().erase(cAssetKey::FromText(name));
}
