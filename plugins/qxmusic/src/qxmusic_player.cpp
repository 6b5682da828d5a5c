// The music plugin's side of the player page: the widget offered to the dashboards, the page's
// reports and what the plugin does on them, and the controls it sends back.
#include <algorithm>

#include <json/value.h>

#include "config_model.h"
#include "qxkeys.h"
#include "qxmusic.h"
#include "qxsettings_change.h"
#include "qxmusic_internal.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "qxweb.h"
#include "vqwebsocketd.h"
#include "zklog.h"
#include "zksound.h"

using namespace qxmusic;

namespace {

constexpr int64 kVolumeCeiling = 100;

Json::Value DashboardMessage(const Json::Value& widget, const char* control) {
    Json::Value message(Json::objectValue);
    message["service"] = kPluginId;
    message["feed"] = GetDashboardString()->GetString();
    message["widget"] = widget["name"];
    message["control"] = control;
    return message;
}

}  // namespace

// --- The widget on the dashboard --------------------------------------------------------------------

void cQXMusic::SendPlayerWidget() {
    // A switched-off jukebox shows no player (whose page would reach out for the video player).
    if (ClientCount() == 0 || !IsEnabled() || !IsWidgetOn() || mWidgetDef.isNull() || mConfig.Get() == nullptr)
        return;
    const int32 width = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyWidgetW, false);
    const int32 height = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyWidgetH, false);
    Json::Value add = DashboardMessage(mWidgetDef, "add");
    add["data"]["src"] = mWidgetDef["src"];
    add["data"]["settings"]["width"] = width;
    add["data"]["settings"]["height"] = height;
    mWebSocketD->SendJson(Protocol(), add);
    // The vertical place is kept under widgetPosX, the horizontal one under widgetPosY.
    Json::Value position = DashboardMessage(mWidgetDef, "widgetPosition");
    position["data"]["top"] = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyWidgetPosX, true);
    position["data"]["left"] = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyWidgetPosY, true);
    mWebSocketD->SendJson(Protocol(), position);
    Json::Value size = DashboardMessage(mWidgetDef, "widgetSize");
    size["data"]["width"] = width;
    size["data"]["height"] = height;
    mWebSocketD->SendJson(Protocol(), size);
    SendPlayerControl(cZKString("volume"), mConfig->GetUint32(kKeyVolume, 0), cZKString("set"));
}

void cQXMusic::RemovePlayerWidget() {
    if (ClientCount() == 0 || mWidgetDef.isNull()) return;
    mWebSocketD->SendJson(Protocol(), DashboardMessage(mWidgetDef, "remove"));
}

bool cQXMusic::OnWidgetPosition(const Json::Value& report) {
    int32 top = 0, left = 0;
    if (!qxweb::ReadWidgetGeometry(report["message"], true, top, left, kPlayerWidget, mDroppedGeometry)) return false;
    mConfig->SetSint32(kKeyWidgetPosX, top);
    mConfig->SetSint32(kKeyWidgetPosY, left);
    mGeometryPending = true;
    SaveGeometry();
    return true;
}

bool cQXMusic::OnWidgetSize(const Json::Value& report) {
    int32 width = 0, height = 0;
    if (!qxweb::ReadWidgetGeometry(report["message"], false, width, height, kPlayerWidget, mDroppedGeometry))
        return false;
    mConfig->SetSint32(kKeyWidgetW, width);
    mConfig->SetSint32(kKeyWidgetH, height);
    mGeometryPending = true;
    SaveGeometry();
    return true;
}

void cQXMusic::SaveGeometry() {
    if (!mGeometryPending || mConfig.Get() == nullptr) return;
    // A drag reports many places: the tick saves the last one when the second is over.
    const uint64 now = mClock();
    if (now < mNextGeometrySaveMs) return;
    mGeometryPending = false;
    mNextGeometrySaveMs = now + kGeometrySaveMs;
    mConfig->Save();
}

// --- The page's reports ------------------------------------------------------------------------------

bool cQXMusic::OnPlayerStatus(const Json::Value& report) {
    const bool wasReady = mPlayerReady;
    const Json::Value& value = report["value"];
    mPlayerReady = value["ytready"].asBool() || value["locready"].asBool();
    const bool noVideoPlayer = value["ytfailed"].asBool();
    if (noVideoPlayer && !mNoVideoPlayer)
        ZKLog(6, kLogAUDI, "Jukebox - the player page has no YouTube player; YouTube songs are skipped, local songs play");
    mNoVideoPlayer = noVideoPlayer;
    const uint32 offset = value["offset"].asUInt();
    const bool isPlaying = value["isplaying"].asBool();
    if (!wasReady && mPlayerReady) {
        // A page that (re)loaded gets the current song again, or the play state.
        cQXMusic_Song song;
        if (mLocalPlayback) {
            ShowNowPlaying();
            if (song.SelectById(mCurrentSong)) SendLoad(song, 0);
        } else if (mPlayerPlaying) {
            ShowNowPlaying();
            if (song.SelectById(mCurrentSong)) SendLoad(song, mPlayerOffset);
            mPlayerPlaying = true;
        } else if (isPlaying) {
            SendPlayerControl(cZKString("play"), mPlayerOffset, cZKString(""));
            mPlayerPlaying = true;
        } else {
            mPlayerPlaying = false;
            SendPlayerControl(cZKString("paused"), 0, cZKString(""));
        }
    }
    mPlayerOffset = offset;
    return true;
}

bool cQXMusic::OnPlayerError(const Json::Value& report) {
    ZKLog(6, kLogAUDI, "QXMusic::Player Error: %s", report["msg"].asString().c_str());
    return true;
}

bool cQXMusic::OnPlayerPlayPause(const Json::Value&) {
    if (!mPlayerReady) return true;
    ZKDebugLog("OnPlayerPlayPause ");
    mPlayerPlaying = !mPlayerPlaying;
    mSkipPending = false;
    ProcessPlayerPlayPause();
    return true;
}

void cQXMusic::ProcessPlayerPlayPause() {
    ZKDebugLog("ProcessPlayerPlayPause =  %s", mPlayerPlaying ? "play" : "pause");
    if (mCurrentSong == 0) return;
    if (mLocalPlayback) {
        if (mSound.Get() != nullptr && mAudio.Get() != nullptr) mAudio->PauseSound(mSound->mName, !mPlayerPlaying);
        return;
    }
    SendPlayerControl(cZKString(mPlayerPlaying ? "play" : "paused"), 0, cZKString(""));
}

std::string cQXMusic::FormatDuration(uint64 seconds) {
    char text[32];
    // An hour or more keeps its hours (the column holds 8 characters).
    if (seconds >= 3600)
        snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(std::min<uint64>(seconds / 3600, 99)),
                 static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    else
        snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
    return text;
}

bool cQXMusic::OnPlayerPlaying(const Json::Value& report) {
    mSkipPending = false;
    mPlayerPlaying = report["value"].asUInt() != 0;
    const Json::Value& message = report["message"];
    if (!mPlayerPlaying || message.isNull()) return true;
    const std::string duration = FormatDuration(message["duration"].asUInt64());
    cQXMusic_Song song;
    if (song.SelectById(mCurrentSong) && duration != song.mDuration.c_str()) {
        song.mDuration.Set(duration.c_str());
        if (!song.Save()) ZKLog(3, kLogDB, "cQXMusic - the duration of song %u could not be stored", mCurrentSong);
    }
    return true;
}

bool cQXMusic::OnPlayerStopped(const Json::Value& report) {
    mSkipPending = false;
    mPlayerPlaying = false;
    if (mCurrentSong == 0) return true;
    const uint32 player = report["value"].asUInt();
    if (player == kLocalPlayerId) {
        // Only a local song ends by the local player.
        if (!mLocalPlayback) return true;
        StopLocalSound();
        EndCurrentSong();
    } else if (player == kYouTubePlayerId && !mLocalPlayback) {
        // A late report of a video that is no longer current changes nothing.
        const Json::Value& message = report["message"];
        const Json::Value& video = message.isNull() ? Json::Value::nullSingleton() : message["videoid"];
        if (!video.isNull()) {
            cQXMusic_Song song;
            if (!song.SelectById(mCurrentSong) || video.asString() != song.mYTUrl.c_str()) return true;
        }
        EndCurrentSong();
    }
    return true;
}

void cQXMusic::EndCurrentSong() {
    mLocalPlayback = false;
    mPreviousSong = mCurrentSong;
    mCurrentSong = 0;
}

void cQXMusic::StopLocalSound() {
    if (mSound.Get() == nullptr) return;
    // Its reports still on their way belong to a song that is over.
    ++mSoundSerial;
    mSound->ClearCallbacks();
    if (mSound->IsPlaying() && mAudio.Get() != nullptr) mAudio->StopSound(mSound->mName);
    mSound = nullptr;
}

bool cQXMusic::Skip(const char* control) {
    // One skip until the page reports back.
    if (mSkipPending) return false;
    mSkipPending = true;
    if (mCurrentSong != 0 && mLocalPlayback) {
        mLocalPlayback = false;
        StopLocalSound();
    }
    EndCurrentSong();
    SendPlayerControl(cZKString(control), 0, cZKString(""));
    return true;
}

bool cQXMusic::OnPlayerNext(const Json::Value&) {
    Skip("next");
    return true;
}

bool cQXMusic::OnPlayerPrev(const Json::Value&) {
    if (!Skip("prev")) return true;
    // Back over the song that played to the one before it.
    const uint32 back = mCuePosition - 2;
    if (back < mCueList.size())
        mCuePosition = back;
    else if (mConfig->GetBool(kKeyLooping, false))
        mCuePosition = mCueList.empty() ? 0 : static_cast<uint32>(mCueList.size() - 1);
    else
        CuePlaylist(kCuePrevious);
    return true;
}

bool cQXMusic::OnPlayerVolume(const Json::Value& report) {
    const std::string how = report["message"].asString();
    int64 volume = mConfig->GetUint32(kKeyVolume, 0);
    // A viewer's token can send any number: the volume stays a percentage. A message without a
    // number changes nothing; a change reads at most the whole range each way, so the sum never
    // overflows and saturates at the bounds.
    int32 value = 0;
    if ((how == "set" || how == "change") &&
        !qxweb::ReadClamped(report, "value", how == "set" ? 0 : -kVolumeCeiling, kVolumeCeiling, value)) {
        ZKLog(4, kLogAUDI, "cQXMusic - a volume %s without a number; unchanged", how.c_str());
        return false;
    }
    if (how == "set")
        volume = value;
    else if (how == "change")
        volume += value;
    volume = std::clamp<int64>(volume, 0, kVolumeCeiling);
    // The player and the device follow only a volume that was stored.
    if ((how == "set" || how == "change") &&
        !qxweb::SaveChange(*mConfig.Get(), [&] { mConfig->SetUint32(kKeyVolume, static_cast<uint32>(volume)); })) {
        ZKLog(4, kLogAUDI, "cQXMusic - the volume %d could not be stored; unchanged", static_cast<int>(volume));
        return false;
    }
    if (mAudio.Get() != nullptr && mConfig->GetUint32(kKeyAudioDevice, 0) != kNoDriver)
        mAudio->SetVolume(kMusicSystem, static_cast<float>(volume) / 100.0f);
    SendPlayerControl(cZKString("volume"), static_cast<uint32>(volume), cZKString("set"));
    return true;
}

bool cQXMusic::AddToList(const char* playlistName, const cAssetKey& enableKey) {
    if (!mConfig->GetBool(enableKey, false) || mCurrentSong == 0) return false;
    cQXMusic_Song song;
    if (!song.SelectById(mCurrentSong)) return false;
    cQXMusic_Playlist playlist;
    if (!FindOrCreatePlaylist(cZKString(playlistName), playlist)) return false;
    cQXMusic_PlaylistSong entry;
    if (entry.SelectByIds(playlist.mId.Get(), song.mId.Get())) return false;
    entry.mPlaylistId.Set(playlist.mId.Get());
    entry.mSongId.Set(song.mId.Get());
    entry.mSequence.Set(cQXMusic_PlaylistSong::CountByPlaylist(playlist.mId.Get()));
    return entry.Insert();
}

bool cQXMusic::OnPlayerLike(const Json::Value&) { return AddToList(kLikedPlaylist, kKeyLikeList); }

// A hated song keeps playing; it only goes on the list requests are checked against.
bool cQXMusic::OnPlayerHate(const Json::Value&) { return AddToList(kHatedPlaylist, kKeyHateList); }

bool cQXMusic::SendLoad(cQXMusic_Song& song, uint32 offset) {
    if (song.mLocalPath.Get().Length() > 0) {
        cZKString text;
        text.Format("%s - %s [%s(%s)]", song.mTitle.c_str(), song.mArtist.c_str(), song.mAlbum.c_str(),
                    song.mYear.c_str());
        return SendPlayerControl(cZKString("load"), kLocalPlayerId, text);
    }
    // Only a video id goes to the page: it becomes part of a player address there.
    if (!IsVideoId(song.mYTUrl.c_str())) {
        ZKLog(5, kLogAUDI, "cQXMusic - song %u has no playable video id; not sent", song.mId.Get());
        return false;
    }
    Json::Value load(Json::objectValue);
    load["videoid"] = song.mYTUrl.c_str();
    load["offset"] = offset;
    return SendPlayerControl(cZKString("load"), kYouTubePlayerId, cZKString(load.toStyledString().c_str()));
}
