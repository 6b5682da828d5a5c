// The music plugin's chat-command tokens: song requests, the player controls and the like/hate
// lists.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <json/value.h>
#include <pcre2.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "config.h"
#include "qxmusic.h"
#include "qxmusic_internal.h"
#include "qxmusic_model_song.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "zkservice.h"

using namespace qxmusic;

namespace {

const char* const kTokenNames[] = {"qxmusic_cue",  "qxmusic_play", "qxmusic_pause", "qxmusic_mute",    "qxmusic_volume",
                                   "qxmusic_prev", "qxmusic_like", "qxmusic_hate",  "qxmusic_songinfo"};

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
    auto add = [&](const char* name, const char* desc, tAutoRefCount<cIConfig> params, cToken::tHandler handler,
                   const char* returns = "---", const char* usage = "") {
        cTokenHelp help;
        help.mDesc = desc;
        help.mReturns = returns;
        help.mUsage = usage;
        script->GetTokens()[cAssetKey::FromText(name)] = cToken(help, params, std::move(handler));
    };
    tAutoRefCount<cIConfig> cue(cConfig::Create());
    if (cue.Get() != nullptr) {
        cue->SetUint32(kKey_argc, 2);
        cue->SetString(kKey_arg0, "videoid");
        cue->SetString(kKey_arg1, "offset");
        cue->SetString(cAssetKey::FromText("videoid"), "");
        cue->SetUint32(cAssetKey::FromText("offset"), 0);
    }
    add(
        "qxmusic_cue", "load and play a youtube video by video id", cue,
        [self](const cZKString&, cIConfig* vars) { return self->CueRequest(vars); }, "$(nick) requested $(video_id)",
        "$(qxmusic_cue, \"video id\")");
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
    tAutoRefCount<cIConfig> info(cConfig::Create());
    if (info.Get() != nullptr) {
        info->SetUint32(kKey_argc, 1);
        info->SetString(kKey_arg0, "cursor");
        info->SetString(cAssetKey::FromText("cursor"), "current");
    }
    add("qxmusic_songinfo", "qxmusic: info about currently playing song", info,
        [self](const cZKString&, cIConfig* vars) { return self->SongInfo(vars); });
}

// "current", "previous" or "next" (any non-empty prefix, ASCII case ignored): artist, title,
// album and year, and the short link of a video.
cZKString cQXMusic::SongInfo(cIConfig* vars) {
    if (vars == nullptr) return cZKString();
    const std::string cursor = vars->GetString(cAssetKey::FromText("cursor")).GetString();
    auto picks = [&cursor](const char* keyword) {
        return !cursor.empty() && cursor.size() <= std::strlen(keyword) &&
               strncasecmp(cursor.c_str(), keyword, cursor.size()) == 0;
    };
    uint32 id = 0;
    if (picks("current"))
        id = mCurrentSong;
    else if (picks("previous"))
        id = mPreviousSong;
    else if (picks("next"))
        id = mCuePosition < mCueList.size() ? mCueList[mCuePosition] : 0;
    cQXMusic_Song song;
    if (id == 0 || !song.SelectById(id)) return cZKString();
    std::string out = std::string(song.mArtist.c_str()) + ": " + song.mTitle.c_str() + " - " + song.mAlbum.c_str() +
                      "(" + song.mYear.c_str() + ")";
    if (song.mYTUrl.Get().Length() > 0) out += std::string(" : https://youtu.be/") + song.mYTUrl.c_str();
    return cZKString(out.c_str());
}

void cQXMusic::RemoveTokens() {
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (script.Get() == nullptr) return;
    for (const char* name : kTokenNames) script->GetTokens().erase(cAssetKey::FromText(name));
}

namespace {

// The link expression, compiled once; PCRE2 with match limits so that no chat text can make it
// run long.
class cLinkPattern {
public:
    cLinkPattern() {
        static const char kPattern[] =
            R"((?:youtube(?:-nocookie)?\.com/(?:[^/]+/.+/|(?:v|e(?:mbed)?)/|.*[?&]v=)|youtu\.be/)([^"&?/\s]{11}))";
        int error = 0;
        PCRE2_SIZE offset = 0;
        mCode =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
        if (mCode == nullptr) return;
        pcre2_jit_compile(mCode, PCRE2_JIT_COMPLETE);
        mContext = pcre2_match_context_create(nullptr);
        if (mContext != nullptr) {
            pcre2_set_match_limit(mContext, 100000);
            pcre2_set_depth_limit(mContext, 1000);
        }
    }
    ~cLinkPattern() {
        if (mContext != nullptr) pcre2_match_context_free(mContext);
        if (mCode != nullptr) pcre2_code_free(mCode);
    }
    std::string Find(std::string_view text) const {
        if (mCode == nullptr) return std::string();
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(mCode, nullptr);
        if (data == nullptr) return std::string();
        std::string id;
        if (pcre2_match(mCode, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, mContext) > 1) {
            const PCRE2_SIZE* at = pcre2_get_ovector_pointer(data);
            id.assign(text.data() + at[2], at[3] - at[2]);
        }
        pcre2_match_data_free(data);
        return id;
    }

private:
    pcre2_code* mCode = nullptr;
    pcre2_match_context* mContext = nullptr;
};

constexpr size_t kLinkSearchBytes = 2048;

}  // namespace

std::string qxmusic::FindVideoId(std::string_view text) {
    static const cLinkPattern pattern;
    const std::string id = pattern.Find(text.substr(0, kLinkSearchBytes));
    return IsVideoId(id) ? id : std::string();
}

cZKString cQXMusic::CueRequest(cIConfig* vars) {
    if (vars == nullptr) return cZKString();
    const cZKString text = vars->GetString(cAssetKey::FromText("videoid"));
    if (text.Length() == 0) return cZKString();
    cQXViewer viewer;
    if (!viewer.SelectById(vars->GetUint32(cAssetKey::FromText("viewerid"), 0))) return cZKString();
    cZKString refusal;
    refusal.Format("unable to fullfill your song request @%s", viewer.GetNick().GetString());

    cQXMusic_Song song;
    const std::string id = FindVideoId(text.GetString());
    if (!id.empty()) {
        if (song.SelectByYTUrl(cZKString(id.c_str()))) {
            ZKDebugLog("known song");
        } else {
            song.mYTUrl.Set(id.c_str());
            song.mAddedBy.Set(viewer.mQXViewerId.Get());
            if (!song.Save()) return refusal;
        }
    } else {
        if (!mConfig->GetBool(kKeyTitleRequests, false)) return refusal;
        if (!song.SelectByTitle(text)) {
            // The column keeps what fits, cut between characters; the look-up above cuts alike.
            song.mTitle.SetCut(text);
            song.mAddedBy.Set(viewer.mQXViewerId.Get());
            if (!song.Save()) return refusal;
        }
    }
    mPendingRequests.emplace_back(song.mId.Get(), viewer.mQXViewerId.Get());
    return cZKString();
}
