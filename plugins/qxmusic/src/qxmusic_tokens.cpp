// The music plugin's chat-command tokens: song requests, the player controls and the like/hate
// lists.
#include <json/value.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "config.h"
#include "qxdatabase.h"
#include "qxdataquery.h"
#include "qxmusic.h"
#include "qxmusic_internal.h"
#include "qxmusic_model_song.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "zkapplication.h"
#include "zkassert.h"
#include "zkframework.h"
#include "zkpattern.h"
#include "zkprocess.h"
#include "zkservice.h"

using namespace qxmusic;

namespace {

// The names RemoveTokens erases. A token added in RegisterTokens must be listed here too, or its
// handler stays in the script's table with a pointer to a plugin that may be gone.
const char* const kTokenNames[] = {"qxmusic_cue",      "qxmusic_play",    "qxmusic_pause", "qxmusic_mute",
                                   "qxmusic_volume",   "qxmusic_prev",    "qxmusic_like",  "qxmusic_hate",
                                   "qxmusic_songinfo", "qxmusic_playlist"};

// Packs a chat command into the value and message object that OnPlayerPlayPause and OnPlayerVolume
// take: play is value 1, pause is value 0, and mute is a volume of 0 with the message "set".
Json::Value PlayerReport(uint32 value, const char* message) {
    Json::Value report(Json::objectValue);
    report["value"] = value;
    report["message"] = message;
    return report;
}

}  // namespace

// Does nothing when the script service is absent. The handlers capture the plugin as a bare
// pointer and take no reference, so RemoveTokens has to run before the plugin is destroyed.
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
        // Assigning by key replaces an entry of the same name, so registering twice leaves one
        // token with the newer handler.
        script->GetTokens()[cAssetKey::FromText(name)] = cToken(help, params, std::move(handler));
    };
    // argc counts the arguments, arg0 and arg1 name them, and the entry under each name holds its
    // default. CueRequest reads its text under "videoid", so that name must stay the same in all
    // three places.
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
    // Mute is just volume 0. The former level is not kept here, so sound returns only when a new
    // volume is set.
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
        // The order matters: the song is loaded for its title only after the like has succeeded.
        // If either step fails, the reply stays empty.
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
    // An empty set is registered on purpose. PublishPlaylist returns an empty text when vars is
    // null, which is what a token registered without a set would hand it.
    tAutoRefCount<cIConfig> list(cConfig::Create());
    if (list.Get() != nullptr) list->SetUint32(kKey_argc, 0);
    add(
        "qxmusic_playlist",
        "sends a data query event to pastebin (if available) with list songs in the current playlist. (highlighted "
        "songs have been played)",
        list, [self](const cZKString&, cIConfig* vars) { return self->PublishPlaylist(vars); }, "---",
        "$(qxmusic_playlist)");
}

namespace {

// Fills up to a least width and never cuts: "Abc" at width 48 gains 45 spaces, while a longer text
// pushes the rest of its row to the right. The width counts bytes, not characters.
void Pad(std::string& out, const std::string& text, size_t width) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

cIFramework* Framework() { return ZKProcessFramework(); }

}  // namespace

// The cued playlist as plain text: played songs marked "*", the playing one "->".
std::string cQXMusic::PlaylistText() {
    // TITLE starts after 13 characters. A row reaches the same column when its duration has five,
    // as in "03:45": 3 for the marker, 1 for the bracket, 5 for the time and 4 for the closing
    // bracket and spaces.
    std::string out = "Current Playlist \n   DURATION  ";
    Pad(out, "TITLE", 48);
    Pad(out, "ARTIST", 24);
    out += "ALBUM(YEAR)\n";
    for (size_t i = 0; i < mCueList.size(); ++i) {
        cQXMusic_Song song;
        // A song whose row cannot be loaded still gets a line, with empty fields, so the lines
        // keep matching the positions in mCueList.
        const bool found = song.SelectById(mCueList[i]);
        auto field = [found](const auto& column) { return found ? std::string(column.c_str()) : std::string(); };
        // mCuePosition counts from one, and 0 means that no song is playing. At 3, indexes 0 and 1
        // are marked played, index 2 is playing and index 3 onwards is still to come.
        if (mCuePosition > 0 && i + 1 < mCuePosition)
            out += "*  ";
        else if (mCuePosition > 0 && i + 1 == mCuePosition)
            out += "-> ";
        else
            out += "   ";
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string inlined.
        out += '[';
        out += field(song.mDuration);
        out += "]   ";
        Pad(out, field(song.mTitle), 48);
        Pad(out, field(song.mArtist), 24);
        out += field(song.mAlbum) + "(" + field(song.mYear) + ")\n";
    }
    const std::time_t now = static_cast<std::time_t>(UtcNow());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[64];
    // std::tm counts years from 1900 and months from 0, hence the two additions. The time is UTC,
    // not the streamer's local time.
    std::snprintf(stamp, sizeof stamp, "generated [%02d-%02d-%02d %02d:%02d:%02d]", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return out + stamp;
}

// The published address once the pastebin plugin stored it; until then each call asks it to
// publish the list.
cZKString cQXMusic::PublishPlaylist(cIConfig* vars) {
    if (vars == nullptr) return cZKString();
    cIFramework* fw = Framework();
    cIConfig* program = fw != nullptr ? fw->GetConfig() : nullptr;
    if (program != nullptr) {
        // This key must equal the "id" sent in the query below, as the address is expected under
        // that name. While it is filled, no new list is compiled.
        const cZKString& address = program->GetString(cAssetKey::FromText("pastebin_qxmusic_playlist"));
        if (address.Length() != 0) {
            cZKString out("Current Playlist:  ");
            out.AppendString(address);
            return out;
        }
    }
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    if (app != nullptr && mEvents.Get() != nullptr && app->GetPlugin(cZKString("qxpastebin"), nullptr)) {
        tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, cDataQuery::kName) cDataQuery());
        if (q.Get() != nullptr) {
            q->mSource = kPluginId;
            q->mTarget = "qxpastebin";
            q->mAction = "create";
            cZKString title;
            title.Format("Current Playlist: %s",
                         program != nullptr ? program->GetString(cAssetKey::FromText("streamer")).GetString() : "");
            q->mParameters.SetString(cAssetKey::FromText("id"), cZKString("pastebin_qxmusic_playlist"));
            q->mParameters.SetString(cAssetKey::FromText("title"), title);
            q->mParameters.SetUint32(cAssetKey::FromText("expiry"), 1);
            // The text is a snapshot: changes to the cue after this point do not reach the posted
            // query.
            q->mText = cZKString(PlaylistText().c_str());
            mEvents->PostEvent(q.Get());
        }
    }
    return cZKString("Compiling playlist...");
}

// "current", "previous" or "next" (any non-empty prefix, ASCII case ignored): artist, title,
// album and year, and the short link of a video.
cZKString cQXMusic::SongInfo(cIConfig* vars) {
    if (vars == nullptr) return cZKString();
    const std::string cursor = vars->GetString(cAssetKey::FromText("cursor")).GetString();
    // "c" and "CUR" both pick "current", but "currently" is longer than the keyword and picks
    // nothing. The three keywords start with different letters, so a prefix can fit only one of
    // them.
    auto picks = [&cursor](const char* keyword) {
        return !cursor.empty() && cursor.size() <= std::strlen(keyword) &&
               strncasecmp(cursor.c_str(), keyword, cursor.size()) == 0;
    };
    // 0 stands for no song and gives an empty reply. That covers an unknown cursor and "next" at
    // the end of the cue: with three songs and mCuePosition 3, index 3 is past the list.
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
    // mYTUrl holds the bare video id, as CueRequest and OnDataQuery store it, so the link is
    // completed here.
    if (song.mYTUrl.Get().Length() > 0) out += std::string(" : https://youtu.be/") + song.mYTUrl.c_str();
    return cZKString(out.c_str());
}

void cQXMusic::RemoveTokens() {
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (script.Get() == nullptr) return;
    for (const char* name : kTokenNames) script->GetTokens().erase(cAssetKey::FromText(name));
}

namespace {

// Links are looked for in the first 2 KB of the text only.
constexpr size_t kLinkSearchBytes = 2048;

}  // namespace

// Returns the id from the first link that fits, or an empty string. The pattern needs a host name,
// so an id typed on its own is not found and CueRequest treats it as a title. The pattern is
// static, so it is built once, on the first call.
std::string qxmusic::FindVideoId(std::string_view text) {
    static cZKPattern pattern(
        R"((?:youtube(?:-nocookie)?\.com/(?:[^/]+/.+/|(?:v|e(?:mbed)?)/|.*[?&]v=)|youtu\.be/)([^"&?/\s]{11}))",
        "cQXMusic::FindVideoId()");
    const std::string id = pattern.Capture(text.substr(0, kLinkSearchBytes), 1);
    // The pattern only demands eleven characters outside a short list of separators, so "#" would
    // pass. IsVideoId has the last word, and a refusal counts as no link.
    return IsVideoId(id) ? id : std::string();
}

// Finds or creates the song and parks the request; look-ups, blacklist and charge follow later,
// when ProcessPendingRequests hands it to AddRequest. A missing text or unknown viewer ends
// without a reply, since the refusal needs a nick.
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
            // A new row starts with only the id and who added it. Having no title, it passes
            // LookupMetadata unasked, and AddRequest has the video plugin confirm the id; that
            // answer can fill in the title.
            song.mYTUrl.Set(id.c_str());
            song.mAddedBy.Set(viewer.mQXViewerId.Get());
            // The request is kept only with its song's row stored (committed now): a request
            // naming a row a failed batch took back would play nothing.
            if (!song.Save() || !qxdb::CommittedNow()) return refusal;
        }
    } else {
        // Text without a link counts as a title, which is refused unless the setting allows it; it
        // is off by default.
        if (!mConfig->GetBool(kKeyTitleRequests, false)) return refusal;
        if (!song.SelectByTitle(text)) {
            // The column keeps what fits, cut between characters; the look-up above cuts alike.
            song.mTitle.SetCut(text);
            // Set for new rows only: a song found by title or video id keeps the viewer who first
            // added it.
            song.mAddedBy.Set(viewer.mQXViewerId.Get());
            if (!song.Save() || !qxdb::CommittedNow()) return refusal;
        }
    }
    // The replies go back to the chat the command came from.
    cSongRequest request;
    // Each path to this point has either loaded the song or saved it, so the id names a stored
    // row.
    request.mSongId = song.mId.Get();
    request.mViewerId = viewer.mQXViewerId.Get();
    // When the service is empty, SayToRequester sends its message without a target chat or the
    // reply flag.
    request.mService = vars->GetString(cAssetKey::FromText("service"));
    request.mChannelId = vars->GetUint32(cAssetKey::FromText("channelid"), 0);
    request.mChannel = vars->GetString(cAssetKey::FromText("channelname"));
    // Joins at the back while ProcessPendingRequests takes one from the front per call, so
    // requests are started in order of arrival.
    mPendingRequests.push_back(request);
    return cZKString();
}
