// The music plugin's playback queue: which playlist is cued, which song comes next (a waiting
// request or the next cue entry), how a song is loaded (a local file through the music output,
// a video through the player page) and the now-playing alert.
#include <algorithm>
#include <ctime>

#include "qxmusic.h"
#include "qxmusic_internal.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "qxoverlay_iface.h"
#include "vqscript.h"
#include "config.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zksound.h"

using namespace qxmusic;

namespace {

// Seconds since 1970 of a time stored as UTC; 0 for a row never stamped.
uint64 UtcSeconds(const cZKSystemTime& t) {
    if (t.mYear < 1970) return 0;
    struct tm fields = {};
    fields.tm_year = t.mYear - 1900;
    fields.tm_mon = t.mMonth - 1;
    fields.tm_mday = t.mDay;
    fields.tm_hour = t.mHour;
    fields.tm_min = t.mMinute;
    fields.tm_sec = t.mSecond;
    const time_t seconds = timegm(&fields);
    return seconds > 0 ? static_cast<uint64>(seconds) : 0;
}

}  // namespace

bool cQXMusic::FindOrCreatePlaylist(const cZKString& name, cQXMusic_Playlist& playlist) {
    if (!playlist.SelectByName(name)) {
        // A new list stays out of the rotation until the streamer turns it on.
        playlist = cQXMusic_Playlist();
        playlist.mName.Set(name);
        if (!playlist.Save()) ZKLog(3, kLogDB, "cQXMusic - the playlist \"%s\" could not be stored", name.GetString());
    }
    return !playlist.mId.IsNull() && playlist.mId.Get() != 0;
}

void cQXMusic::CuePlaylist(eCueMode mode) {
    if (mConfig.Get() == nullptr) return;
    if (mode == kCueRestore) {
        mCurrentPlaylist = mConfig->GetUint32(kKeyCurrentPlaylist, 0);
        mCuePosition = mConfig->GetUint32(kKeyCurrentPlaylistSequence, 0);
    } else if (mode == kCuePrevious) {
        // The most recently played other list, from its last entry.
        cQXMusic_Playlist row;
        cDBPredicate predicate(cZKString("lastplayedts"), cZKString("desc"), 0, 10);
        uint32 chosen = 0;
        row.SelectAll(predicate, [&]() {
            if (!row.mIsEnabled.Get() || row.mId.Get() == mLastCuedPlaylist) return true;
            chosen = row.mId.Get();
            return false;
        });
        if (chosen == 0) return;
        mCurrentPlaylist = chosen;
        const uint32 entries = cQXMusic_PlaylistSong::CountByPlaylist(chosen);
        mCuePosition = entries > 0 ? entries - 1 : 0;
    } else {
        // The enabled list that waited longest (never cued first), so that every list comes up.
        const uint32 remembered = mCurrentPlaylist;
        mCurrentPlaylist = 0;
        cQXMusic_Playlist row;
        cDBPredicate predicate(cZKString("lastplayedts"), cZKString("asc"), 0, 10);
        predicate.mWhere.Format("id != %u AND isenabled!=0", remembered);
        row.SelectAll(predicate, [&]() {
            if (!row.mIsEnabled.Get()) return true;
            mCurrentPlaylist = row.mId.Get();
            return false;
        });
        if (mCurrentPlaylist == 0) mCurrentPlaylist = remembered;
        mCuePosition = 0;
    }
    cQXMusic_Playlist playlist;
    if (!playlist.SelectById(mCurrentPlaylist)) {
        mCurrentPlaylist = 0;
        return;
    }
    // A list cued within the last seconds is not cued again; a restart soon after a cue still
    // takes up the stored list where it was. The cue time is stamped from the same wall clock it
    // is compared with: the database's clock and time() may disagree by a second or more.
    const int64 now = UtcNow();
    if (mode != kCueRestore && !playlist.mLastPlayedTs.IsNull() &&
        static_cast<int64>(UtcSeconds(playlist.mLastPlayedTs.GetTime())) + static_cast<int64>(kRecueSeconds) >= now)
        return;
    if (!playlist.mIsEnabled.Get()) {
        mCurrentPlaylist = 0;
        return;
    }
    mCueList.clear();
    cQXMusic_PlaylistSong entry;
    entry.SelectAllByPlaylist(playlist.mId.Get(), [&]() {
        mCueList.push_back(entry.mSongId.Get());
        return true;
    });
    playlist.UpdatePlay(now);
    if (mCueList.empty()) {
        // Logged once until the outcome changes; the queue tries again every few seconds.
        if (mFailedCueLogged != playlist.mId.Get())
            ZKLog(6, kLogAUDI, "Jukebox - CuePlaylist(failed): [%u] %s : %d tracks", playlist.mId.Get(),
                  playlist.mName.c_str(), 0);
        mFailedCueLogged = playlist.mId.Get();
        mCurrentPlaylist = 0;
        return;
    }
    mFailedCueLogged = 0xFFFFFFFFu;
    ZKLog(6, kLogAUDI, "Jukebox - Cue Playlist[%u] %s : %u tracks", playlist.mId.Get(), playlist.mName.c_str(),
          static_cast<unsigned>(mCueList.size()));
    mLastCuedPlaylist = mCurrentPlaylist;
    mConfig->SetUint32(kKeyCurrentPlaylist, mCurrentPlaylist);
    mConfig->SetUint32(kKeyCurrentPlaylistSequence, mCuePosition);
    mConfig->Save();
    if (mConfig->GetBool(kKeyShuffle, false)) std::shuffle(mCueList.begin(), mCueList.end(), mRandom);
}

bool cQXMusic::CanPlay(const cQXMusic_Song& song) const {
    return song.mLocalPath.Get().Length() > 0 || !mNoVideoPlayer;
}

void cQXMusic::NextSong() {
    if (mConfig.Get() == nullptr) return;
    // An accepted request plays on an idle player too: it does not wait for a playlist song or
    // for the streamer to press play.
    const bool playable =
        !mRequestQueue.empty() || !mPendingRequests.empty() || (mCurrentPlaylist != 0 && !mCueList.empty());
    if (!playable) {
        // With nothing to play, a new cue is tried now and then, not on every tick.
        const uint64 now = mClock();
        if (now < mNextCueMs) return;
        mNextCueMs = now + kRecueSeconds * 1000;
        CuePlaylist(kCueNext);
        return;
    }
    if (mCurrentSong != 0) return;
    if (mNoVideoPlayer && mClock() < mVideoRestUntilMs) return;
    bool stepped = false;
    // The first request the page can play; a video waits in its place for a page that can. True
    // when this tick did its step (a song loaded, or a request whose song is gone dropped).
    auto takeRequest = [&]() {
        for (auto it = mRequestQueue.begin(); it != mRequestQueue.end(); ++it) {
            const uint32 songId = it->first;
            cQXMusic_Song song;
            if (!song.SelectById(songId)) {
                mRequestQueue.erase(it);
                return true;
            }
            if (!CanPlay(song)) {
                stepped = true;
                continue;
            }
            mRequestQueue.erase(it);
            cQXMusic_Playlist requests;
            if (mConfig->GetBool(kKeyRequestPlaylist, false) &&
                FindOrCreatePlaylist(cZKString(kRequestsPlaylist), requests)) {
                cQXMusic_PlaylistSong entry;
                entry.mPlaylistId.Set(requests.mId.Get());
                entry.mSongId.Set(songId);
                entry.mSequence.Set(cQXMusic_PlaylistSong::CountByPlaylist(requests.mId.Get()));
                if (!entry.Insert()) ZKLog(3, kLogDB, "cQXMusic - request %u could not be added to \"requests\"", songId);
            }
            // The request joins the cue list before the next entry and is stepped over, so that it
            // plays once.
            const uint32 at = std::min<uint32>(mCuePosition, static_cast<uint32>(mCueList.size()));
            mCueList.insert(mCueList.begin() + at, songId);
            mCuePosition = at + 1;
            LoadSong(song);
            return true;
        }
        return false;
    };
    // The next cue entry the page can play, stepping over videos it cannot. True when this tick
    // did its step (a song loaded, or an entry whose song is gone passed).
    auto takeCueEntry = [&]() {
        bool done = false;
        while (!done && mCuePosition < mCueList.size()) {
            const uint32 songId = mCueList[mCuePosition];
            ++mCuePosition;
            mConfig->SetUint32(kKeyCurrentPlaylistSequence, mCuePosition);
            cQXMusic_Song song;
            done = true;
            if (!song.SelectById(songId)) break;
            if (!CanPlay(song)) {
                stepped = true;
                done = false;
                continue;
            }
            mConfig->GetAutoUint32(kKeyPlayedCount);
            LoadSong(song);
        }
        mConfig->Save();
        return done;
    };
    // The ratio shares the turns between a cued playlist and the requests; with no playlist
    // cued, a request has the turn.
    const uint32 ratio = mConfig->GetUint32(kKeyRequestRatio, 0);
    const bool cued = mCurrentPlaylist != 0 && !mCueList.empty();
    const bool requestFirst =
        !mRequestQueue.empty() && (!cued || mConfig->GetBool(kKeyCrossfade, false) || ratio == 0 ||
                                   mConfig->GetUint32(kKeyPlayedCount, 0) % (ratio + 1u) != 0);
    if (requestFirst && takeRequest()) return;
    if (mCuePosition < mCueList.size()) {
        if (takeCueEntry()) return;
        // Nothing but videos the page cannot play up to the list's end: a request plays instead.
        if (!requestFirst && takeRequest()) return;
    } else if (mConfig->GetBool(kKeyLooping, false)) {
        mCuePosition = 0;
    } else {
        CuePlaylist(kCueNext);
    }
    // Only videos the page cannot play, and no fresh list to walk: the queue rests as after a
    // failed cue.
    if (stepped && !(mCurrentPlaylist != 0 && mCuePosition < mCueList.size()))
        mVideoRestUntilMs = mClock() + kRecueSeconds * 1000;
}

void cQXMusic::LoadSong(cQXMusic_Song& song) {
    mLocalPlayback = false;
    song.UpdateLastPlayed();
    const uint32 songId = song.mId.Get();
    if (song.mLocalPath.Get().Length() > 0) {
        cZKSound* raw = nullptr;
        if (mAudio.Get() == nullptr || !mAudio->AcquireSound(&raw) || raw == nullptr) {
            ZKLog(5, kLogAUDI, "cQXMusic - no sound for song %u; skipped", songId);
            return;
        }
        StopLocalSound();
        mSound = raw;
        raw->Release();
        const uint32 serial = ++mSoundSerial;
        mCurrentSong = songId;
        mSound->mUserValue = songId;
        mSound->mName = cAssetKey::FromText(song.mLocalPath.c_str(), cAssetKey::kNameSize);
        // The sound's reports reach the handlers while it is still the current one.
        cQXMusic* self = this;
        mSound->SetOnLoaded([self, serial, songId](uint32, int32 result) {
            if (serial != self->mSoundSerial) return;
            if (result == 0) {
                self->mCurrentSong = songId;
            } else {
                self->mCurrentSong = 0;
                self->mPlayerPlaying = false;
            }
        });
        mSound->SetOnStarted([self, serial](uint32) {
            if (serial != self->mSoundSerial) return;
            Json::Value report(Json::objectValue);
            report["value"] = 1;
            self->OnPlayerPlaying(report);
        });
        mSound->SetOnPaused([self, serial](uint32, bool paused) {
            if (serial != self->mSoundSerial) return;
            Json::Value report(Json::objectValue);
            report["value"] = paused ? 0 : 1;
            self->OnPlayerPlaying(report);
        });
        mSound->SetOnFinished([self, serial](uint32) {
            if (serial != self->mSoundSerial) return;
            Json::Value report(Json::objectValue);
            report["value"] = kLocalPlayerId;
            self->OnPlayerStopped(report);
        });
        mLocalPlayback = true;
        tAutoRefCount<cConfig> tags;
        if (song.mGnId.Get().Length() == 0) tags = cConfig::Create();
        mAudio->PlaySound(kMusicSystem, mSound.Get(), tags.Get());
        if (mCurrentSong != songId) {
            // Missing, unreadable or outside the music folders: the next tick goes on.
            ZKLog(5, kLogAUDI, "cQXMusic - the file of song %u could not be played; skipped", songId);
            mLocalPlayback = false;
            StopLocalSound();
            return;
        }
        if (tags.Get() != nullptr) {
            ApplyTags(song, *tags);
            if (!song.Save()) ZKLog(3, kLogDB, "cQXMusic - the tags of song %u could not be stored", songId);
        }
        SendLoad(song, 0);
    } else if (IsVideoId(song.mYTUrl.c_str())) {
        mCurrentSong = songId;
        SendLoad(song, 0);
    } else {
        // Neither a file nor a video the page can play: the next tick goes on.
        ZKLog(5, kLogAUDI, "cQXMusic - song %u has neither a local file nor a playable video id; skipped", songId);
        return;
    }
    ShowNowPlaying();
}

void cQXMusic::ShowNowPlaying() {
    if (mConfig.Get() == nullptr || !mConfig->GetBool(kKeyEnableOverlay, false)) return;
    tAutoRefCount<cIQXOverlay> overlay = FindQXOverlay();
    uint32 alert = 0;
    if (overlay.Get() == nullptr || !overlay->FindOrCreateAlert(alert, cZKString(kNowPlayingAlert),
                                                                 cZKString(kPluginId), cZKString("main"), true))
        return;
    cQXMusic_Song song;
    if (!song.SelectById(mCurrentSong)) return;
    // The song's fields are values, never templates: a title with "$(...)" stays as it is.
    if (tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script)) {
        cIVQScript::tTokenMap& tokens = script->GetTokens();
        tokens[cAssetKey::FromText("title")] = cToken(song.mTitle.Get());
        tokens[cAssetKey::FromText("artist")] = cToken(song.mArtist.Get());
        tokens[cAssetKey::FromText("album")] = cToken(song.mAlbum.Get());
        tokens[cAssetKey::FromText("year")] = cToken(song.mYear.Get());
        tokens[cAssetKey::FromText("albumart")] = cToken(song.mAlbumArt.Get());
    }
    overlay->TriggerAlert(cZKString(kNowPlayingAlert), GetFrameworkTime(kTimeMilliseconds), cZKString(kPluginId),
                          cZKString(""), 0, cZKString(""));
}
