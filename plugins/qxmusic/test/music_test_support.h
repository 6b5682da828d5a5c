#pragma once
// The music plugin on real services: a database file offered as the database service, the real
// event handler and web server (started only by the tests that send requests), a websocket
// stand-in that records what is sent, an audio service that records what it is asked, and an
// application whose plugin lookup can answer an overlay plugin.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxaccount_fake.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_fake.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../common/zksound/test/recording_audio.h"
#include "audio_test_util.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "qxdataquery.h"
#include "qxmusic.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "qxviewer_model.h"
#include "vqtest_websocketd.h"
#include "zkapplication.h"
#include "zkaudio_fmod.h"
#include "zktest_plugin.h"

namespace musictest {

using soundtest::cRecordingAudio;

// The plugin with its per-tick steps recorded (or, with mRecordSteps off, the real queue) and its
// player state within reach.
class cMusic : public cQXMusic {
public:
    using cQXMusic::mCueList;
    using cQXMusic::mCuePosition;
    using cQXMusic::mCurrentPlaylist;
    using cQXMusic::mCurrentSong;
    using cQXMusic::mImportCounter;
    using cQXMusic::mImports;
    using cQXMusic::mLastCuedPlaylist;
    using cQXMusic::mLocalPlayback;
    using cQXMusic::mPendingRequests;
    using cQXMusic::mPlayerOffset;
    using cQXMusic::mPlayerPlaying;
    using cQXMusic::mPlayerReady;
    using cQXMusic::mPreviousSong;
    using cQXMusic::mRequestQueue;
    using cQXMusic::mSkipPending;
    using cQXMusic::mWidgetDef;
    std::vector<std::string> mSteps;
    bool mRecordSteps = true;
    // The metadata look-ups asked for, as "song id, its gnid then, viewer id".
    std::vector<std::string> mRefreshes;

    void NextSong() override {
        if (mRecordSteps)
            mSteps.push_back("next");
        else
            cQXMusic::NextSong();
    }

protected:
    void ProcessPendingRequests() override {
        if (mRecordSteps)
            mSteps.push_back("requests");
        else
            cQXMusic::ProcessPendingRequests();
    }
    void RefreshMetadata(cQXMusic_Song& song) override {
        mRefreshes.push_back(std::to_string(song.mId.Get()) + "," + song.mGnId.c_str());
    }
};

// The program's plugin look-ups: the overlay, the account interface while one is set, and the
// plugins a test runs beside the music plugin (by id).
class cMusicApp : public qxtest::cOverlayApp {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXAccount::kIID) return mAccount.Get() != nullptr && mAccount->QueryInterface(iid, out);
        return cOverlayApp::QueryPluginInterface(iid, out);
    }
    bool GetPlugin(const cZKString& id, cIPlugin** out) override {
        for (auto& plugin : mPlugins) {
            if (plugin->GetId() != id) continue;
            if (out != nullptr) {
                plugin->AddRef();
                *out = plugin.Get();
            }
            return true;
        }
        return false;
    }
    // A plugin of that id, started (switched on when `enabled`).
    cZKTestPlugin& Add(const char* id, bool enabled = true) {
        mPlugins.emplace_back(new ZK_NEW(kMemMisc, "cZKTestPlugin") cZKTestPlugin(id));
        mPlugins.back()->Init(1);
        mPlugins.back()->GetConfig()->SetBool(kKey_pluginEnabled, enabled);
        return *mPlugins.back();
    }
    tAutoRefCount<qxtest::cFakeAccount> mAccount;
    std::vector<tAutoRefCount<cZKTestPlugin>> mPlugins;
};

// The questions the music plugin asks other plugins; the test answers them.
class cResponder : public tUnknown<cIObject> {
public:
    uint32 OnQuery(cDataQuery* q) {
        if (!q->IsAnswer() && q->mSource == "qxmusic") mAsked.emplace_back(q);
        return 0;
    }
    // "target action name=value..." of each question, parameters in a fixed order.
    std::vector<std::string> Asked() const {
        std::vector<std::string> out;
        for (const auto& q : mAsked) {
            std::string line = q->mTarget.GetString() + std::string(" ") + q->mAction.GetString();
            for (const char* name : {"id", "title", "artist", "album"}) {
                const cZKString& v = q->mParameters.GetString(cAssetKey::FromText(name));
                if (v.Length() > 0) line += std::string(" ") + name + "=" + v.GetString();
            }
            line += " " + std::to_string(q->mContext1) + "/" + std::to_string(q->mContext2);
            out.push_back(line);
        }
        return out;
    }
    std::vector<tAutoRefCount<cDataQuery>> mAsked;
};

// The import tree's node of an absolute path (its components below "/"), or null.
inline const Json::Value* TreeNode(const Json::Value& tree, const std::string& path) {
    if (!tree.isObject() || !tree.isMember("/")) return nullptr;
    const Json::Value* node = &tree["/"];
    size_t start = 1;
    while (node->isObject() && start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        if (!node->isMember(name)) return nullptr;
        node = &(*node)[name];
        start = slash + 1;
    }
    return node->isObject() ? node : nullptr;
}

class MusicTest : public qxtest::cPluginWebFixture {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        // A test of the real audio service offers its own.
        mAudio = new ZK_NEW(kMemSystem, "cRecordingAudio") cRecordingAudio();
        if (!mRealAudio) {
            ASSERT_TRUE(mFw->AddService(kSID_Audio, static_cast<cIZKAudio*>(mAudio.Get()), true));
        }
        mApp = new ZK_NEW(kMemSystem, "cMusicApp") cMusicApp();
        mFw->SetApplication(mApp.Get());
    }
    void TearDown() override {
        StopPlugin();
        if (mFw != nullptr) mFw->SetApplication(nullptr);
        mApp = nullptr;
        cPluginWebFixture::TearDown();
    }

    // A new plugin object on the test's clock, started; Init's answer.
    bool StartPlugin() {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cMusic") cMusic();
        mPlugin->SetClock([this] { return mNowMs; });
        return mPlugin->Init(7);
    }
    void StopPlugin() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    cIConfig& Settings() { return *mPlugin->GetConfig(); }
    // The stored settings row of the plugin, as a fresh store reads it.
    tAutoRefCount<cPluginConfig> Stored() {
        tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
        stored->Load(cAssetKey::FromText("qxmusic"));
        return stored;
    }
    // Changes made to the database file since the connection opened: the rows written.
    int Changes() { return sqlite3_total_changes(mDb->GetHandle()); }

    static Json::Value Parse(const std::string& text) {
        Json::Value v;
        try {
            cZKString(text.c_str()).ToJson(v);
        } catch (const std::exception&) {
            v = Json::Value();
        }
        return v;
    }
    // A message of the player page, as the websocket server hands it over.
    void Page(const std::string& text) {
        Json::Value message = Parse(text);
        mWs->mFeeds["qxmusic_player"](message);
    }
    // The dashboard's widget list handed to the plugin, one client there and the page ready;
    // what was sent so far is forgotten.
    void ReadyPlayer(bool playing = false) {
        Json::Value widgets = Parse(R"([{"name":"qxmusic_player","src":"/plugin/qxmusic/player.html"}])");
        mPlugin->GetWidgetStatus(widgets);
        mWs->mClients = 1;
        Page(std::string(R"({"feed":"qxmusic_player","control":"status","value":{"ytready":true,"offset":0,)") +
             R"("isplaying":)" + (playing ? "true" : "false") + "}}");
        mWs->mSent.clear();
    }
    // The plugin switched on with the real queue, past its start delay, a ready page.
    void Activate() {
        mPlugin->mRecordSteps = false;
        Settings().SetBool(cAssetKey::FromText("pluginEnabled"), true);
        ReadyPlayer();
        mPlugin->Update(0, 0.0f);
        mNowMs += qxmusic::kStartDelayMs + 1;
    }
    // One active tick; the clock moves on a little.
    void Tick() {
        mNowMs += 50;
        mPlugin->Update(0, 0.0f);
    }
    // The current song's title; "" while none.
    std::string Current() {
        if (mPlugin->mCurrentSong == 0) return "";
        return Select("SELECT title AS v FROM qxmusic_song WHERE id=" + std::to_string(mPlugin->mCurrentSong));
    }
    // The messages sent on the websocket, parsed.
    std::vector<Json::Value> Sent() {
        std::vector<Json::Value> out;
        for (const std::string& line : mWs->mSent) out.push_back(Parse(line.substr(line.find(' ') + 1)));
        return out;
    }
    // The player controls sent, as "control value message" (a load's JSON text compacted).
    std::vector<std::string> Controls() {
        std::vector<std::string> out;
        for (const Json::Value& m : Sent()) {
            if (m["feed"].asString() != "qxmusic_player") continue;
            std::string message = m["message"].asString();
            const Json::Value inner = message.starts_with("{") ? Parse(message) : Json::Value();
            if (inner.isObject()) {
                Json::StreamWriterBuilder b;
                b["indentation"] = "";
                message = Json::writeString(b, inner);
            }
            out.push_back(m["control"].asString() + " " + std::to_string(m["value"].asUInt()) + " " + message);
        }
        return out;
    }
    // A Twitch viewer (the viewer table made on first use); its id.
    uint32 AddViewer(const char* nick) {
        EXPECT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        cQXViewer v;
        v.mNick.Set(nick);
        v.mRoles.Set(0);
        v.mToken.Set("");
        v.mService.Set("qxtwitch");
        EXPECT_TRUE(v.Save());
        return v.GetId();
    }
    // A song with a video id (or a local file); its id.
    static uint32 AddSong(const char* title, const char* video, const char* file = "") {
        cQXMusic_Song song;
        song.mTitle.Set(title);
        song.mArtist.Set("Artist");
        song.mYTUrl.Set(video);
        song.mYTIsValid.Set(true);
        song.mLocalPath.Set(file);
        EXPECT_TRUE(song.Save());
        return song.mId.Get();
    }
    // A playlist with these songs in this order; its id.
    static uint32 AddPlaylist(const char* name, bool enabled, std::initializer_list<uint32> songs) {
        cQXMusic_Playlist playlist;
        playlist.mName.Set(name);
        playlist.mIsEnabled.Set(enabled);
        EXPECT_TRUE(playlist.Save());
        uint32 sequence = 0;
        for (uint32 song : songs) {
            cQXMusic_PlaylistSong entry;
            entry.mPlaylistId.Set(playlist.mId.Get());
            entry.mSongId.Set(song);
            entry.mSequence.Set(sequence++);
            EXPECT_TRUE(entry.Insert());
        }
        return playlist.mId.Get();
    }

    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cRecordingAudio> mAudio;
    tAutoRefCount<cMusicApp> mApp;
    tAutoRefCount<cMusic> mPlugin;
    uint64 mNowMs = 1000000;
    bool mRealAudio = false;
};

// The plugin on the real audio service (its layer headless, a wav output on the test's clock) with
// the music folder "music"; each test starts the plugin itself.
class RealAudioMusicTest : public MusicTest {
protected:
    RealAudioMusicTest() { mRealAudio = true; }
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        mFolder = mRoot + "/music";
        std::filesystem::create_directories(mFolder);
        SetText("audioMusicFolders", mFolder);
        mReal = new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD();
        mReal->SetLayerSettings([this](uint32) { return ZKAudioTest::HeadlessSettings(mClock, mRoot + "/out.wav"); });
        ASSERT_TRUE(mFw->AddService(kSID_Audio, static_cast<cIZKService*>(mReal.Get()), true));
        ASSERT_TRUE(mReal->Init());
        ASSERT_TRUE(mReal->WaitForPass(kWait));
    }
    void TearDown() override {
        StopPlugin();
        if (mReal.Get() != nullptr) mReal->Shutdown();
        MusicTest::TearDown();
    }

    static constexpr uint32 kWait = 20000;
    std::string mFolder;
    std::shared_ptr<ZKAudio::cManualClock> mClock = std::make_shared<ZKAudio::cManualClock>();
    tAutoRefCount<cZKAudio_FMOD> mReal;
};

}  // namespace musictest
