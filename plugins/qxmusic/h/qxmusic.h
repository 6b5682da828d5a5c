#pragma once
// The music plugin ("qxmusic"): a jukebox that rotates the streamer's playlists and lets viewers'
// requests cut in, playing YouTube videos in the dashboard's player widget ("qxmusic_player")
// and local files through the audio service's music system (system 1). Songs, playlists and
// their entries live in three tables (qxmusic_model_*.h).
//
// This class holds the life cycle, the settings with their two setup pages, the per-tick gate
// and the status objects. The player protocol, the playback queue and the request intake hook
// in through the handler table and the protected operations below.
#include <json/value.h>

#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

#include "qxmusic_import.h"
#include "vqhttptransaction.h"
#include "zkaudioservice.h"
#include "zkeventhandler.h"
#include "zkloglimit.h"
#include "zknetevents.h"
#include "zkplugin.h"

class cIVQWebSocketD;
class cQXMusic_Playlist;
class cQXMusic_Song;
class cDataQuery;
class CallbackBase;
class cZKSound;

namespace qxmusic {
// The video id of the first YouTube link in the text (its first 2 KB), else "".
std::string FindVideoId(std::string_view text);

// A viewer's song request on its way through the intake: the song, the viewer, the chat it came
// from (its replies go back there), and the look-ups it asked already (each at most once).
struct cSongRequest {
    uint32 mSongId = 0;
    uint32 mViewerId = 0;
    cZKString mService;
    uint32 mChannelId = 0;
    cZKString mChannel;
    bool mAskedMetadata = false;
    bool mAskedVideo = false;
    // The viewer id a parked look-up was asked with (its answer names it; a merge may have
    // changed mViewerId since).
    uint32 mAskedAs = 0;
};
// Requests waiting for a look-up's answer are kept up to this number; the oldest goes first.
constexpr size_t kMaxLookups = 200;

constexpr const char* kPluginId = "qxmusic";
// The player widget's name: its feed, and the "widget" of its messages.
constexpr const char* kPlayerWidget = "qxmusic_player";
// The widget's page, offered by the definition.
constexpr const char* kPlayerPage = "/plugin/qxmusic/player.html";
// The names of the request, liked and hated playlists, the first-run playlist and the overlay
// alert fired for each song.
constexpr const char* kRequestsPlaylist = "requests";
constexpr const char* kLikedPlaylist = "liked";
constexpr const char* kHatedPlaylist = "hated";
constexpr const char* kSeedPlaylist = "jukebox";
constexpr const char* kNowPlayingAlert = "nowPlaying";
// The audio system that plays music, and the driver value that leaves it alone.
constexpr uint32 kMusicSystem = kAudioSystemMusic;
constexpr uint32 kNoDriver = 0xFFFFFFFFu;
// The player indexes of the widget's messages.
constexpr uint32 kLocalPlayerId = 0;
constexpr uint32 kYouTubePlayerId = 1;
// Milliseconds after the first tick before the queue may act; the program setting
// musicStartDelayMs shortens it for tests.
constexpr uint64 kStartDelayMs = 10000;
extern const cAssetKey kKeyStartDelayMs;
// A playlist cued this many seconds ago is not cued again; with nothing playable the queue tries
// a new cue at most this often.
constexpr uint64 kRecueSeconds = 10;
// A dragged or resized widget is stored at most once per this many milliseconds.
constexpr uint64 kGeometrySaveMs = 1000;
// The page's YouTube IFrame API script.
constexpr const char* kDefaultYtApiUrl = "https://www.youtube.com/iframe_api";
extern const cAssetKey kKeyYtApiUrl;

// Settings keys of the plugin's configuration.
extern const cAssetKey kKeyEnableOverlay;
extern const cAssetKey kKeyEnableWidget;
extern const cAssetKey kKeyWidgetW;
extern const cAssetKey kKeyWidgetH;
extern const cAssetKey kKeyWidgetPosX;
extern const cAssetKey kKeyWidgetPosY;
extern const cAssetKey kKeyNoUIAutoPause;
extern const cAssetKey kKeyShuffle;
extern const cAssetKey kKeyLooping;
extern const cAssetKey kKeyCrossfade;
extern const cAssetKey kKeyRequestRatio;
extern const cAssetKey kKeyPlayedCount;
extern const cAssetKey kKeyTitleRequests;
extern const cAssetKey kKeyRequestPlaylist;
extern const cAssetKey kKeyLikeList;
extern const cAssetKey kKeyHateList;
extern const cAssetKey kKeyAudioDevice;
extern const cAssetKey kKeyVolume;
extern const cAssetKey kKeyCurrentPlaylist;
extern const cAssetKey kKeyCurrentPlaylistSequence;
extern const cAssetKey kKeyStatsRequests;
extern const cAssetKey kKeyCurrencyId;
extern const cAssetKey kKeyCurrencyCost;
extern const cAssetKey kKeyLastImportPath;
extern const cAssetKey kKeyImportPlaylist;

}  // namespace qxmusic

class cQXMusic : public cZKPlugin {
public:
    // A handler of one control the player page reports; the message's whole JSON object.
    typedef std::function<bool(const Json::Value&)> tPlayerHandler;
    // A (song id, viewer id) pair of the request queues.
    typedef std::pair<uint32, uint32> tRequest;
    typedef std::function<uint64()> tClock;

    cQXMusic();
    ~cQXMusic() override;

    // Needs the websocket server, the database, the audio service and the event handler (false
    // without one of them, nothing set up). Creates the tables, loads the settings (a first run
    // stores the first-run values and the sample playlist "jukebox"), applies the music output,
    // registers the setup routes (when there is a web server) and the player widget's feed.
    bool Init(uint32 number) override;
    // Removes every route, the feed and the websocket callbacks; safe to call twice.
    bool Shutdown() override;
    // Sets "enabled" and "settings" of the "qxmusic_player" entry, keeps a copy, and makes the
    // page report ready again.
    int32 GetWidgetStatus(Json::Value& widgets) override;
    // While switched on: takes one waiting request; then, past the start delay, with a ready
    // player and a dashboard client, lets the queue choose the next song.
    int32 Update(uint32 tick, float elapsed) override;
    // "enabled", "playlists" and "songs" (row counts), "songsrequested", "songsplayed".
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(qxmusic::kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Routes. GET data/plugin and data/requestq; POST set/config, config/plugin, config/requestq
    // and test. Each answers 0 for a request that is not its own.
    uint32 OnHttpGetPlugin(cHttpTransaction* transaction);
    uint32 OnHttpPostPlugin(cHttpTransaction* transaction);
    uint32 OnHttpGetRequestQ(cHttpTransaction* transaction);
    uint32 OnHttpPostRequestQ(cHttpTransaction* transaction);
    uint32 OnHttpTest(cHttpTransaction* transaction);
    // The library's reading routes (GET: playlist choices, the playlist and song grids, one
    // playlist or song, the title completion, the import choices, a new folder scan and its
    // results), its deletes and the metadata refresh of a song (POST); 0 for another request.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    // The library's saving routes (POST config/playlist, config/addtoplaylist, config/song) and
    // the import of chosen files (POST import/local); 0 for another request.
    uint32 OnHttpPost(cHttpTransaction* transaction);
    // The UTC seconds a new "Imported ..." playlist is named after and a cue is stamped and
    // measured with (tests give their own).
    void SetUtcClock(std::function<int64()> clock) { mUtcNow = std::move(clock); }
    // The wall clock (seconds since 1970, UTC) of new playlist names, the playlist export and
    // the playlists' cue times.
    int64 UtcNow() const { return mUtcNow ? mUtcNow() : static_cast<int64>(time(nullptr)); }

    // Dashboard clients of "ChirpadooWS" arriving and leaving; a leave makes the page report
    // ready again.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    // A message of the player page: its "control" (any letter case) picks the handler.
    void OnWSMsg(Json::Value& message);

    // A control for the player page, sent only while a dashboard client is there, the widget is
    // on and the page reported ready; true when sent.
    bool SendPlayerControl(const cZKString& control, uint32 value, const cZKString& message);
    // Offers the player widget to the dashboards, or takes it away.
    void SendPlayerWidget();
    void RemovePlayerWidget();

    // The framework milliseconds the start delay is measured on (tests give their own).
    void SetClock(tClock clock) { mClock = std::move(clock); }
    // The shuffle's random engine starts from this seed (by default one from the kernel).
    void SetShuffleSeed(uint64 seed) { mRandom.seed(seed); }

    // The page's reports, by control; each takes the whole message. A member of the wrong type
    // raises the JSON library's exception, which OnWSMsg catches.
    // "status": the page's ready flags, offset and play state; becoming ready re-sends the song.
    bool OnPlayerStatus(const Json::Value& report);
    bool OnPlayerError(const Json::Value& report);
    // Toggles play and pause while the page is ready.
    bool OnPlayerPlayPause(const Json::Value& report);
    // "value" non-zero: playing; "message"."duration" (seconds) is stored with the song.
    bool OnPlayerPlaying(const Json::Value& report);
    // The current song ended ("value" the player, "message"."videoid" the video that ended).
    bool OnPlayerStopped(const Json::Value& report);
    bool OnPlayerNext(const Json::Value& report);
    bool OnPlayerPrev(const Json::Value& report);
    // "message" "set" (0 to 100) or "change" (a signed step); the result is kept within 0..100.
    bool OnPlayerVolume(const Json::Value& report);
    // Adds the current song to "liked" / "hated"; true only when it was added.
    bool OnPlayerLike(const Json::Value& report);
    bool OnPlayerHate(const Json::Value& report);
    // The widget moved or was resized on the dashboard: stored within bounds, saved at most
    // once a second (the tick saves the last value later).
    bool OnWidgetPosition(const Json::Value& report);
    bool OnWidgetSize(const Json::Value& report);
    // Applies mPlayerPlaying to the local sound or the page.
    void ProcessPlayerPlayPause();

    enum eCueMode : uint32 { kCueRestore = 0, kCuePrevious = 1, kCueNext = 2 };
    // Restore: the stored playlist and position; previous / next: another enabled playlist.
    void CuePlaylist(eCueMode mode);
    // One step of the queue (on every active tick): a waiting request or the next cue entry,
    // once the current song has ended.
    virtual void NextSong();
    // Makes the song current: a local file through the music output, a video through the page.
    void LoadSong(cQXMusic_Song& song);
    // False for a song that only has a video while the page has no YouTube player.
    bool CanPlay(const cQXMusic_Song& song) const;
    // The now-playing alert of the current song, with its fields as script values.
    void ShowNowPlaying();
    // Loads the playlist of that name, or stores a new (disabled) one; true when it has an id.
    static bool FindOrCreatePlaylist(const cZKString& name, cQXMusic_Playlist& playlist);
    // "%02d:%02d" under an hour, "%d:%02d:%02d" from an hour on.
    static std::string FormatDuration(uint64 seconds);

    // The player state, for the tests and the request intake.
    uint32 GetCurrentSong() const { return mCurrentSong; }
    uint32 GetCurrentPlaylist() const { return mCurrentPlaylist; }
    uint32 GetCuePosition() const { return mCuePosition; }
    const std::vector<uint32>& GetCueList() const { return mCueList; }
    bool IsPlayerReady() const { return mPlayerReady; }
    bool IsPlaying() const { return mPlayerPlaying; }
    bool IsLocalPlayback() const { return mLocalPlayback; }
    // In a merge of viewer `from` into `to` (inside its transaction): the songs `from` added and the
    // requests `from` made, waiting or queued, are `to`'s. False when the rows could not be moved.
    bool MergeViewer(uint32 from, uint32 to);
    // Queues an accepted request (song id, viewer id); it is looked at by the next tick even while
    // the queue rests from a pass that found only videos the page cannot play.
    void QueueRequest(uint32 songId, uint32 viewerId) {
        mRequestQueue.emplace_back(songId, viewerId);
        mVideoRestUntilMs = 0;
    }

    // The request intake. AddRequest: completes the song through the metadata and YouTube
    // plugins (a look-up parks the request until its answer), then checks the blacklist, charges
    // the viewer and queues the song; true when queued. The refusals and the place in the queue
    // are answered in the chat the request came from.
    bool AddRequest(cQXMusic_Song& song, qxmusic::cSongRequest request);
    // True when no metadata look-up is needed (no enabled "qxgracenote", a song with a gnid or
    // without a title, or one asked already); false when a question was posted.
    bool LookupMetadata(cQXMusic_Song& song, qxmusic::cSongRequest& request);
    // Answers of the metadata and YouTube plugins (data queries addressed to "qxmusic"): fill the
    // song and continue the request that asked. Always 1.
    uint32 OnDataQuery(cDataQuery* query);
    // Requests waiting for the intake, and those waiting for an answer.
    size_t PendingRequestCount() const { return mPendingRequests.size(); }
    size_t LookupCount() const { return mLookups.size(); }

protected:
    // The per-tick intake of one waiting request (while switched on, player page or not).
    virtual void ProcessPendingRequests();
    // A bot line to the chat of `request` ("qx", no template bit: the text is final).
    void SayToRequester(const qxmusic::cSongRequest& request, const cZKString& text);
    // The request could not be completed with a playable video: "sorry <nick>. ...".
    void Apologize(const qxmusic::cSongRequest& request);
    // Posts a question to `target` for the request and parks the request until the answer.
    bool Ask(const char* target, const char* action, cConfig& parameters, qxmusic::cSongRequest& request);
    // Asks the metadata plugin about the song again for the streamer; its answer fills the stored
    // song later. Nothing is asked while no metadata plugin is on.
    virtual void RefreshMetadata(cQXMusic_Song& song);
    // The import routes within OnHttpGet and OnHttpPost.
    uint32 OnImportGet(cHttpTransaction* transaction);
    uint32 OnImportPost(cHttpTransaction* transaction);
    // Stops every folder scan and waits for it.
    void StopImports();

public:
    // The chat-command tokens (requests, player, like/hate, song info, playlist); added by Init and
    // taken away by Shutdown.
    void RegisterTokens();
    void RemoveTokens();
    // A viewer's song request: a video link or (when title requests are on) a title becomes a
    // song row and a pending request; "" or the refusal addressed to the viewer.
    cZKString CueRequest(cIConfig* vars);
    cZKString SongInfo(cIConfig* vars);
    cZKString PublishPlaylist(cIConfig* vars);
    std::string PlaylistText();

protected:
    // The dashboard clients of "ChirpadooWS".
    uint32 ClientCount();
    // Puts output system 1 on the driver of `device` (0: the first driver, another value: the
    // driver of that id, kNoDriver: nothing).
    // Puts the music output on the driver of that id (0: the first driver; 4294967295, no output:
    // nothing). False when no driver has the id; the output then stays as it was.
    bool ActivateDriver(uint32 device);
    // The volume of the settings on system 1 and the player page (unless audioDevice says no
    // output).
    void ApplyVolume();
    // The first-run playlist "jukebox" with one song; false when it could not be stored.
    bool SeedPlaylist();
    bool IsWidgetOn();
    // Saves the widget's geometry when a change waits and the last save is a second old.
    void SaveGeometry();
    // A handler of the table, as a member of this plugin.
    void AddHandler(const char* control, bool (cQXMusic::*handler)(const Json::Value&));
    // The sound of the current local song: stops it and forgets its reports.
    void StopLocalSound();
    // Ends the current song (it becomes the previous one).
    void EndCurrentSong();
    // "next" or "prev": stops a local sound, ends the song and tells the page; false while a
    // skip is still pending.
    bool Skip(const char* control);
    // Sends "load" for the current song (the page's text for a local file, the video otherwise);
    // false when there is no song to send.
    bool SendLoad(cQXMusic_Song& song, uint32 offset);
    bool AddToList(const char* playlistName, const cAssetKey& enableKey);

    tClock mClock;
    std::function<int64()> mUtcNow;
    uint64 mStartDelayMs = qxmusic::kStartDelayMs;
    uint64 mStartTime = 0;
    bool mStarted = false;

    Json::Value mWidgetDef;
    bool mPlayerReady = false;
    bool mPlayerPlaying = false;
    bool mSkipPending = false;
    bool mLocalPlayback = false;
    // The page reported that its YouTube player cannot load (no address, no network, a blocked
    // address): videos are stepped over, local songs play. A page that loads again clears it.
    bool mNoVideoPlayer = false;
    // After a pass that stepped over videos and found nothing to play: when the queue looks again.
    uint64 mVideoRestUntilMs = 0;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIZKAudio> mAudio;
    uint32 mCurrentPlaylist = 0;
    uint32 mLastCuedPlaylist = 0;
    uint32 mCuePosition = 0;
    uint32 mCurrentSong = 0;
    uint32 mPlayerOffset = 0;
    uint32 mPreviousSong = 0;
    std::deque<qxmusic::cSongRequest> mPendingRequests;
    std::deque<qxmusic::cSongRequest> mLookups;
    tAutoRefCount<CallbackBase> mOnDataQuery;
    std::deque<tRequest> mRequestQueue;
    std::vector<uint32> mCueList;
    // Handlers by lower-case control name.
    std::map<std::string, tPlayerHandler> mPlayerHandlers;
    bool mActive = false;

    // The sound of the current local song, and the number its reports must carry (a sound that
    // is no longer current reports nothing).
    tAutoRefCount<cZKSound> mSound;
    uint32 mSoundSerial = 0;
    std::mt19937_64 mRandom;
    // With nothing playable: when the next cue may be tried, and the last failure logged.
    uint64 mNextCueMs = 0;
    uint32 mFailedCueLogged = 0xFFFFFFFFu;
    bool mGeometryPending = false;
    // Geometry reports without numbers: one line a minute.
    cZKLogLimit mDroppedGeometry;
    uint64 mNextGeometrySaveMs = 0;
    // The folder scans of the import page by request id, and the last id given (ids are never
    // used twice while the plugin lives).
    std::map<uint32, std::unique_ptr<qxmusic::cImportScan>> mImports;
    uint32 mImportCounter = 0;
};
