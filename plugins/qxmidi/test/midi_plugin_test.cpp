// The MIDI plugin on a fake MIDI system (two inputs, two outputs): settings and routes, notes run
// as commands, songs played, and the token beside the real loyalty plugin.
#include <json/json.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../common/vqweb/test/httpd_test_support.h"
#include "../../qxloyalty/test/loyalty_plugin_test_support.h"
#include "qxcmds_model.h"
#include "qxkeys.h"
#include "qxmidi.h"
#include "qxmidi_model.h"

namespace {

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;

ZKMidi::cMessage Bytes(uint8 a, uint8 b = 0, uint8 c = 0) {
    ZKMidi::cMessage m;
    m.mBytes[0] = a;
    m.mBytes[1] = b;
    m.mBytes[2] = c;
    return m;
}

std::string Hex(const ZKMidi::cMessage& m) {
    char text[16];
    snprintf(text, sizeof text, "%02X %02X %02X", m.mBytes[0], m.mBytes[1], m.mBytes[2]);
    return text;
}

// Records each wait of a song; with mHold set a wait lasts until the song is stopped.
class cTestClock : public cQXMidiSongClock {
public:
    bool Wait(uint32 ms) override {
        std::unique_lock<std::mutex> hold(mLock);
        mWaits.push_back(ms);
        if (mHold) mWake.wait(hold, [this] { return mStopped; });
        return !mStopped;
    }
    std::vector<uint32> Waits() {
        std::lock_guard<std::mutex> hold(mLock);
        return mWaits;
    }
    bool mHold = false;

private:
    std::vector<uint32> mWaits;
};

class MidiPlugin : public loyaltytest::ChargingPluginTest {
protected:
    void BeforeInit() override {
        ChargingPluginTest::BeforeInit();
        if (HasFatalFailure()) return;
        qxtest::StartEvents(mFw, mEvents);
    }
    void SetUp() override {
        ChargingPluginTest::SetUp();
        if (HasFatalFailure()) return;
        ZKSetLogSink(&webtest::CaptureLog, nullptr);
        webtest::ClearLog();
        mFake = std::make_shared<ZKMidi::cFakeSystem>(std::vector<std::string>{"Keys A", "Keys B"},
                                                      std::vector<std::string>{"Synth A", "Synth B"}, false);
        mFake->SetOnSend([this](const ZKMidi::cFakeSystem::cSent&) {
            std::lock_guard<std::mutex> hold(mSentLock);
            ++mSentCount;
            mSentWake.notify_all();
        });
        mClock = std::make_shared<cTestClock>();
        StartMidi();
        mChat = new ZK_NEW(kMemMisc, "cChatRecorder") qxtest::cChatRecorder();
        mChat->Subscribe(mEvents.Get());
    }
    void TearDown() override {
        StopMidi();
        if (mChat.Get() != nullptr) mChat->Unsubscribe();
        if (mEvents.Get() != nullptr) mEvents->Shutdown();
        ZKSetLogSink(nullptr, nullptr);
        ChargingPluginTest::TearDown();
    }
    void StartMidi() {
        mMidi = new ZK_NEW(kMemMisc, "cQXMidi") cQXMidi();
        mMidi->SetMidiSystem(mFake);
        mMidi->SetSongClock(mClock);
        ASSERT_TRUE(mMidi->Init(7));
    }
    void StopMidi() {
        if (mMidi.Get() != nullptr) mMidi->Shutdown();
        mMidi = nullptr;
    }

    Json::Value Get(const std::string& route, const std::map<std::string, std::string>& query = {}) {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mMidi->OnHttpGet(t); }, kGet,
                                 "/plugin/qxmidi/" + route, "", query)
            .json;
    }
    Json::Value Post(const std::string& route, const std::string& body) {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mMidi->OnHttpPost(t); }, kPost,
                                 "/plugin/qxmidi/" + route, body)
            .json;
    }
    std::string Settings(bool on, int in, int out, int velocity = 10) {
        return "{\"pluginEnabled\":" + std::string(on ? "true" : "false") + ",\"MidiInDevice\":" + std::to_string(in) +
               ",\"MidiOutDevice\":" + std::to_string(out) + ",\"noteVelocity\":" + std::to_string(velocity) + "}";
    }
    std::string SetPlugin(bool on, int in, int out, int velocity = 10) {
        return Post("config/plugin", Settings(on, in, out, velocity))["result"].asString();
    }
    // A stored custom command, which a mapping may run; its id.
    uint32 AddCommand(const char* name) {
        EXPECT_TRUE(cQXCmds_Cmd::CreateTable(mC.Get()));
        cQXCmds_Cmd cmd;
        cmd.mCategory.Set("c");
        cmd.mCmd.Set(name);
        cmd.mScript.Set("x");
        EXPECT_TRUE(cmd.Save());
        return cmd.mId.Get();
    }
    uint32 AddRow(uint32 note, uint32 event, uint32 cmd, bool enabled = true) {
        cQXMidi_Channel row;
        row.mEnabled.Set(enabled);
        row.mProgramId.Set(0u);
        row.mChannelId.Set(note);
        row.mEvent.Set(event);
        row.mCmdId.Set(cmd);
        EXPECT_TRUE(row.Save());
        return row.mId.Get();
    }
    // Sends the bytes from the input's thread and delivers what they posted on this thread.
    void Play(const ZKMidi::cMessage& m) {
        ASSERT_TRUE(mFake->Inject(m, 1234));
        mFake->Drain();
        qxtest::DeliverPosted(*mEvents, mTick);
    }
    void WaitSent(size_t count) {
        std::unique_lock<std::mutex> hold(mSentLock);
        ASSERT_TRUE(mSentWake.wait_for(hold, std::chrono::seconds(10), [&] { return mSentCount >= count; }))
            << mSentCount << " of " << count;
    }
    // Waits for the song thread to let go (it clears the flag last).
    void WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (mMidi->IsPlaying() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(mMidi->IsPlaying());
    }
    std::vector<std::string> SentHex() {
        std::vector<std::string> out;
        for (const auto& s : mFake->Sent()) out.push_back(Hex(s.mMessage));
        return out;
    }
    // Expands `text` as a chat command of `viewer` would; its variable "$tune" holds `tune` (scores
    // hold commas, which separate a token's arguments).
    std::string Token(const std::string& text, uint32 viewer = 0, const std::string& tune = "") {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetString(cAssetKey::FromText("$tune"), tune.c_str());
        const char* nick = "ann";
        vars->SetUint32(cAssetKey::FromText("viewerid"), viewer);
        vars->SetString(cAssetKey::FromText("viewername"), nick);
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), vars.Get());
        return out.GetString();
    }

    tAutoRefCount<cZKEventHandler> mEvents;
    tAutoRefCount<cQXMidi> mMidi;
    tAutoRefCount<qxtest::cChatRecorder> mChat;
    std::shared_ptr<ZKMidi::cFakeSystem> mFake;
    std::shared_ptr<cTestClock> mClock;
    uint32 mTick = 0;
    std::mutex mSentLock;
    std::condition_variable mSentWake;
    size_t mSentCount = 0;
};

TEST_F(MidiPlugin, AFirstStartStoresTheDefaultsAndTheRoutesAnswerThem) {
    EXPECT_EQ(Json::FastWriter().write(Get("data/plugin")),
              "{\"MidiInDevice\":-1,\"MidiOutDevice\":-1,\"noteVelocity\":10,\"pluginEnabled\":false}\n");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmidi_channel"), "0");
    const Json::Value outputs = Get("options/devices");
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(Json::FastWriter().write(outputs[0]), "{\"text\":\"none\",\"value\":-1}\n");
    EXPECT_EQ(outputs[1]["text"].asString(), "Synth A");
    EXPECT_EQ(outputs[2]["value"].asInt(), 1);
    const Json::Value inputs = Get("options/devices", {{"io", "1"}});
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[2]["text"].asString(), "Keys B");
    EXPECT_EQ(Get("options/devices", {{"io", "2"}})[1]["text"].asString(), "Synth A");
    mFake->SetDevices({}, {});
    EXPECT_EQ(Get("options/devices").size(), 1u);

    const std::string defaults = "{\"channelid\":60,\"commandid\":0,\"event\":2,\"id\":-1,\"programid\":0}\n";
    EXPECT_EQ(Json::FastWriter().write(Get("data/channel", {{"id", "0"}})), defaults);
    EXPECT_EQ(Json::FastWriter().write(Get("data/channel")), defaults);
    EXPECT_EQ(Json::FastWriter().write(Get("data/channel", {{"id", "99"}})), defaults);
    Json::Value status(Json::objectValue);
    mMidi->GetStatus(status);
    EXPECT_FALSE(status["enabled"].asBool());
}

TEST_F(MidiPlugin, MappingsAreAddedUpdatedListedAndDeletedByPostOnly) {
    const std::string first = std::to_string(AddCommand("!first")), second = std::to_string(AddCommand("!second"));
    Json::Value added = Post("config/channel", "{\"id\":-1,\"enabled\":true,\"name\":\"middle c\",\"channelid\":60,"
                                               "\"event\":2,\"commandid\":" + first + "}");
    EXPECT_EQ(added["title"].asString(), "Add Midi Channel");
    EXPECT_EQ(added["result"].asString(), "Succeeded");
    const std::string id = Select("SELECT id AS v FROM qxmidi_channel");
    Json::Value same = Post("config/channel", "{\"id\":-1,\"enabled\":true,\"name\":\"again\",\"channelid\":60,\"event\":2}");
    EXPECT_EQ(same["result"].asString(), "Failed") << "one row per note and event";
    Json::Value updated = Post("config/channel", "{\"id\":" + id + ",\"enabled\":false,\"name\":\"c\",\"channelid\":60,"
                                                                   "\"event\":1,\"commandid\":" + second + "}");
    EXPECT_EQ(updated["title"].asString(), "Update Midi Channel");
    EXPECT_EQ(updated["result"].asString(), "Succeeded");
    EXPECT_EQ(Get("data/channel", {{"id", id}})["event"].asUInt(), 1u);
    for (const char* bad : {"not json", "[1,2]", "7"}) {
        EXPECT_EQ(Post("config/channel", bad)["result"].asString(), "Failed") << bad;
        EXPECT_EQ(Post("config/plugin", bad)["result"].asString(), "Failed") << bad;
    }
    // Notes are 7-bit; an update of a row that does not exist adds none.
    const struct {
        std::string body;
        const char* message;
    } refused[] = {
        {R"({"id":-1,"name":"hi","channelid":200,"event":2})", "channelid must be between 0 and 127"},
        {R"({"id":-1,"name":"lo","channelid":-1,"event":2})", "channelid must be between 0 and 127"},
        {R"({"id":-1,"name":"ev","channelid":61,"event":7})", "event must be between 1 and 2"},
        {R"({"id":-1,"name":")" + std::string(33, 'n') + R"(","channelid":62,"event":2})",
         "name must be at most 32 bytes long"},
        {R"({"id":9999,"name":"none","channelid":63,"event":2})", "id 9999 does not exist"},
        {R"({"noteVelocity":300})", "noteVelocity must be between 0 and 127"},
    };
    for (const auto& r : refused) {
        const bool plugin = r.body.find("noteVelocity") != std::string::npos;
        const qxtest::cRouteReply reply =
            qxtest::CallRoute([this](cHttpTransaction* t) { return mMidi->OnHttpPost(t); }, kPost,
                              plugin ? "/plugin/qxmidi/config/plugin" : "/plugin/qxmidi/config/channel", r.body);
        EXPECT_EQ(reply.status, 400) << r.body;
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << r.body;
        EXPECT_EQ(reply.json["message"].asString(), r.message) << r.body;
    }
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmidi_channel"), "1");
    EXPECT_FALSE(mMidi->IsEnabled());

    Post("config/channel", "{\"id\":-1,\"enabled\":true,\"name\":\"d\",\"channelid\":50,\"event\":2}");
    const Json::Value grid = Get("data/channels", {{"page", "1"}, {"rows", "10"}, {"sidx", "name"}, {"sord", "desc"}});
    EXPECT_EQ(grid["records"].asUInt(), 2u);
    ASSERT_EQ(grid["rows"].size(), 2u);
    EXPECT_EQ(grid["rows"][0]["cell"][1].asUInt(), 50u) << "by note, whatever the request sorts by";
    EXPECT_EQ(grid["rows"][1]["cell"][2].asString(), "Note Off");

    // Deleting takes POST: the GET handler does not know the route.
    const auto byGet = qxtest::CallRoute([this](cHttpTransaction* t) { return mMidi->OnHttpGet(t); }, kGet,
                                         "/plugin/qxmidi/delete/channel", "", {{"id", id}});
    EXPECT_FALSE(byGet.answered);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmidi_channel"), "2");
    const Json::Value deleted = Post("delete/channel", "{\"id\":" + id + "}");
    EXPECT_EQ(deleted["title"].asString(), "Delete Midi Channel");
    EXPECT_EQ(deleted["result"].asString(), "Successful");
    EXPECT_EQ(Post("delete/channel", "{}")["result"].asString(), "Failed") << "no id";
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmidi_channel"), "1");
}

TEST_F(MidiPlugin, SettingsSwitchAndReopenTheDevices) {
    EXPECT_EQ(SetPlugin(true, 1, 0), "Plugin Enabled");
    EXPECT_TRUE(mMidi->IsInputOpen());
    EXPECT_TRUE(mMidi->IsOutputOpen());
    EXPECT_EQ(mFake->Calls(), (std::vector<std::string>{"open in 1", "start in", "open out 0"}));
    ASSERT_EQ(SentHex().size(), 1u);
    EXPECT_EQ(SentHex()[0], "C0 00 00") << "program 0 first";
    EXPECT_TRUE(webtest::Logged("OpenMidiIn(1) Manufacture ID: Keys B"));
    EXPECT_TRUE(webtest::Logged("OpenMidiOut(0) Driver Version: 0"));
    Json::Value status(Json::objectValue);
    mMidi->GetStatus(status);
    EXPECT_EQ(status["MidiInDeviceName"].asString(), "Keys B");
    EXPECT_EQ(status["MidiOutDeviceName"].asString(), "Synth A");

    EXPECT_EQ(SetPlugin(true, 1, 0, 99), "No Change") << "only the velocity changed";
    EXPECT_EQ(Get("data/plugin")["noteVelocity"].asUInt(), 99u);
    EXPECT_EQ(SetPlugin(true, 1, 1, 99), "Updated MIDI device(s)");
    EXPECT_EQ(mFake->Calls().back(), "open out 1");
    EXPECT_EQ(SetPlugin(false, 1, 1), "Plugin Disabled");
    EXPECT_FALSE(mMidi->IsInputOpen());
    EXPECT_FALSE(mMidi->IsOutputOpen());

    // An index beyond the devices is none of them: refused, nothing changed.
    const auto beyond = qxtest::CallRoute([this](cHttpTransaction* t) { return mMidi->OnHttpPost(t); }, kPost,
                                          "/plugin/qxmidi/config/plugin", Settings(true, -1, 2));
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.json["message"].asString(), "MidiOutDevice must be -1 (none) or the number of a connected output device");
    EXPECT_EQ(Get("data/plugin")["MidiOutDevice"].asInt(), 1);
    // Without an output the token says it cannot play.
    EXPECT_EQ(SetPlugin(true, -1, -1), "Plugin Enabled");
    EXPECT_FALSE(mMidi->IsOutputOpen());
    EXPECT_FALSE(mMidi->IsInputOpen());
    EXPECT_EQ(Get("data/plugin")["MidiInDevice"].asInt(), -1);
    EXPECT_EQ(Token("$(qxmidi_midi, justPlay, , , violin, c44)"), "Unable to play MIDI compositions at this time");

    // A failing open: the log says so and the answer too; the switch stays on.
    SetPlugin(false, -1, -1);
    mFake->FailNextOpen(false, ZKMidi::kErrAllocated);
    EXPECT_EQ(SetPlugin(true, -1, 0), "Plugin Disabled");
    EXPECT_TRUE(mMidi->IsEnabled());
    EXPECT_TRUE(webtest::Logged("midiOutOpen failed."));
    EXPECT_TRUE(webtest::Logged("The specified resource is already allocated."));
    EXPECT_TRUE(webtest::Logged("cQXMidi::InitMidi() failed"));
}

TEST_F(MidiPlugin, WithoutDevicesBothIndexesBecomeNoneAndAreSaved) {
    EXPECT_EQ(SetPlugin(true, 1, 1), "Plugin Enabled");
    SetPlugin(false, 1, 1);
    mFake->SetDevices({}, {});
    EXPECT_EQ(Post("config/plugin", "{\"pluginEnabled\":true}")["result"].asString(), "Plugin Enabled")
        << "nothing to open is no failure";
    EXPECT_EQ(Get("data/plugin")["MidiInDevice"].asInt(), -1);
    EXPECT_EQ(Get("data/plugin")["MidiOutDevice"].asInt(), -1);
    // Stored: a new start reads them back.
    StopMidi();
    StartMidi();
    EXPECT_EQ(Get("data/plugin")["MidiOutDevice"].asInt(), -1);
}

TEST_F(MidiPlugin, DeviceCountsAreWatchedEvery300Ticks) {
    SetPlugin(true, -1, -1);
    mMidi->Update(1, 0.0f);
    EXPECT_TRUE(webtest::Logged("TODO: number of connected midiIN devices has changed from 0 to 2"));
    EXPECT_TRUE(webtest::Logged("TODO: number of connected midiOut devices has changed from 0 to 2"));
    mFake->SetDevices({"Keys A"}, {"Synth A", "Synth B"});
    mMidi->Update(300, 0.0f);
    EXPECT_FALSE(webtest::Logged("from 2 to 1"));
    mMidi->Update(302, 0.0f);
    EXPECT_EQ(webtest::LoggedCount("midiIN devices has changed from 2 to 1"), 1u);
    EXPECT_EQ(webtest::LoggedCount("midiOut devices has changed"), 1u);
    EXPECT_TRUE(mFake->Calls().empty()) << "nothing is reopened";
}

TEST_F(MidiPlugin, NotesFromTheInputRunTheirMappedCommandsOnTheMainThread) {
    AddRow(60, kQXMidiNoteOn, 7);
    AddRow(60, kQXMidiNoteOff, 8);
    AddRow(61, kQXMidiNoteOn, 9, false);
    ASSERT_EQ(SetPlugin(true, 0, -1), "Plugin Enabled");
    const struct {
        ZKMidi::cMessage bytes;
        const char* command;  // "" for none
    } cases[] = {
        {Bytes(0x90, 0x3C, 0x64), "7"}, {Bytes(0x90, 0x3C, 0x00), "8"}, {Bytes(0x80, 0x3C, 0x40), "8"},
        {Bytes(0x80, 0x3C, 0x00), ""},  {Bytes(0x99, 0x3C, 0x64), "7"}, {Bytes(0xC0, 0x05), ""},
        {Bytes(0x90, 0x3C, 0x64), "7"}, {Bytes(0x90, 0x3D, 0x64), ""},  {Bytes(0x3C, 0x00, 0x00), ""},
        {Bytes(0xF8), ""},              {Bytes(0xFE), ""},              {Bytes(0xB0, 0x07, 0x64), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.bytes));
        mChat->mMsgs.clear();
        Play(c.bytes);
        if (*c.command == '\0') {
            EXPECT_TRUE(mChat->mMsgs.empty());
            continue;
        }
        ASSERT_EQ(mChat->mMsgs.size(), 1u);
        const auto line = mChat->Lines()[0];
        EXPECT_EQ(line.mText, c.command);
        EXPECT_EQ(line.mService, "qx");
        EXPECT_EQ(line.mChannel, "#default");
        EXPECT_EQ(line.mNick, "QXMidi");
        EXPECT_EQ(line.mFlags, 5u);
    }
    EXPECT_TRUE(webtest::Logged("MIM_DATA: note ON  : key 61")) << "a disabled row still logs";
    EXPECT_TRUE(webtest::Logged("MidiIn.MIM_DATA: program  : preset 5"));
    EXPECT_TRUE(webtest::Logged("MidiIn.MIM_DATA: unknown 48"));
    EXPECT_TRUE(webtest::Logged("MidiIn.MIM_DATA: control  : value 100"));

    // Switched off (by the generic switch: the input stays open): nothing is posted or logged.
    mMidi->GetConfig()->SetBool(kKey_pluginEnabled, false);
    webtest::ClearLog();
    mChat->mMsgs.clear();
    Play(Bytes(0x90, 0x3C, 0x64));
    EXPECT_TRUE(mChat->mMsgs.empty());
    EXPECT_FALSE(webtest::Logged("note ON"));
}

TEST_F(MidiPlugin, SongsPlayInOrderWithTheirWaits) {
    ASSERT_EQ(SetPlugin(true, -1, 1), "Plugin Enabled");
    mFake->ClearSent();
    mSentCount = 0;
    EXPECT_EQ(Token("$(qxmidi_midi, justPlay, , , violin, $tune)", 0, "c44,r2,d#58+"), "");
    EXPECT_EQ(Token("$(qxmidi_midi, justPlay, , , 300, b29-)"), "");
    EXPECT_EQ(Token("$(qxmidi_midi, justPlay, , , violin, )"), "") << "an empty score queues nothing";
    EXPECT_EQ(mMidi->QueuedSongs(), 2u);
    mMidi->Update(1, 0.0f);
    WaitSent(5);
    WaitIdle();
    mMidi->Update(2, 0.0f);
    WaitSent(8);
    WaitIdle();
    EXPECT_EQ(SentHex(), (std::vector<std::string>{"C0 28 00", "90 48 20", "80 48 00", "90 57 40", "80 57 00",
                                                   "C0 00 00", "90 3B 10", "80 3B 00"}));
    EXPECT_EQ(mClock->Waits(), (std::vector<uint32>{250, 500, 125, 111}));
    for (const auto& s : mFake->Sent()) EXPECT_EQ(s.mOutput, 1u);
}

TEST_F(MidiPlugin, ASongWaitsForTheOutputAndStopsWhenSwitchedOff) {
    ASSERT_EQ(SetPlugin(true, -1, -1), "Plugin Enabled");
    EXPECT_EQ(Token("$(qxmidi_midi, justPlay, , , 0, c44)"), "Unable to play MIDI compositions at this time");
    // Queued while the output is open, then the output goes: the song waits for it.
    ASSERT_EQ(SetPlugin(true, -1, 0), "Updated MIDI device(s)");
    EXPECT_EQ(Token("$(qxmidi_midi, justPlay, , , 0, $tune)", 0, "c44,d44,e44"), "");
    ASSERT_EQ(SetPlugin(true, -1, -1), "Updated MIDI device(s)");
    mMidi->Update(1, 0.0f);
    EXPECT_FALSE(mMidi->IsPlaying());
    EXPECT_EQ(mMidi->QueuedSongs(), 1u);
    mFake->ClearSent();
    mSentCount = 0;
    mClock->mHold = true;
    ASSERT_EQ(SetPlugin(true, -1, 1), "Updated MIDI device(s)");
    mMidi->Update(2, 0.0f);
    WaitSent(3);  // program 0 of the open, the song's program, its first note
    EXPECT_TRUE(mMidi->IsPlaying());
    EXPECT_EQ(SetPlugin(false, -1, 1), "Plugin Disabled");
    EXPECT_FALSE(mMidi->IsPlaying()) << "the song thread has ended";
    const std::vector<std::string> calls = mFake->Calls();
    EXPECT_EQ(calls[calls.size() - 2], "reset out");
    EXPECT_EQ(calls.back(), "close out");
    EXPECT_EQ(SentHex(), (std::vector<std::string>{"C0 00 00", "C0 00 00", "90 48 20", "80 48 00"}))
        << "the sounding note let go, nothing after the close";
}

TEST_F(MidiPlugin, TooLongScoresAndTooManySongsAreRefused) {
    ASSERT_EQ(SetPlugin(true, -1, 0), "Plugin Enabled");
    std::string score256, score257;
    for (int i = 0; i < 256; ++i) score256 += (i ? ",c4" : "c4");
    score257 = score256 + ",c4";
    Token("$(qxmidi_midi, justPlay, , , 0, $tune)", 0, score257);
    EXPECT_EQ(mMidi->QueuedSongs(), 0u);
    Token("$(qxmidi_midi, justPlay, , , 0, $tune)", 0, score256);
    EXPECT_EQ(mMidi->QueuedSongs(), 1u);
    for (int i = 0; i < 25; ++i) Token("$(qxmidi_midi, justPlay, , , 0, c4)");
    EXPECT_EQ(mMidi->QueuedSongs(), 20u);
}

TEST_F(MidiPlugin, SavedScoresAreChargedStoredAndPlayedBack) {
    const uint32 ann = AddViewer("ann", 0);
    SetBalance(ann, mPoints, 10);
    ASSERT_TRUE(Exec("UPDATE qxviewer SET xtradata='{\"tz\":2}' WHERE qxviewerid=" + std::to_string(ann)));
    ASSERT_EQ(SetPlugin(true, -1, 0), "Plugin Enabled");
    mMidi->GetConfig()->SetUint32(kKey_currencyCost, 5);
    mMidi->GetConfig()->SetUint32(kKey_currencyId, mPoints);

    EXPECT_EQ(Token("$(qxmidi_midi, loadAndPlay)", ann), "") << "nothing saved yet";
    EXPECT_EQ(Token("$(qxmidi_midi, save, , Ode, Violin, $tune)", ann, "e34,e34,f34"),
              "ann saved their score entitled \"Ode\"");
    EXPECT_EQ(Balance(ann, mPoints), "5");
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(ann));
    ASSERT_TRUE(v.SelectData());
    Json::Value data;
    ASSERT_TRUE(Json::Reader().parse(v.mXtraData.c_str(), data));
    EXPECT_EQ(data["tz"].asInt(), 2) << "the other keys stay";
    EXPECT_EQ(data["qxmidi_song"]["title"].asString(), "Ode");
    EXPECT_EQ(data["qxmidi_song"]["instrument"].asInt(), 40);
    EXPECT_EQ(data["qxmidi_song"]["score"].asString(), "e34,e34,f34");

    EXPECT_EQ(Token("$(qxmidi_midi, loadAndPlay)", ann), "ann plays their score entitled \"Ode\"");
    EXPECT_EQ(mMidi->QueuedSongs(), 1u);

    // Too dear: nothing is charged or stored.
    mMidi->GetConfig()->SetUint32(kKey_currencyCost, 20);
    EXPECT_EQ(Token("$(qxmidi_midi, save, , Other, 0, c4)", ann), "");
    EXPECT_EQ(Balance(ann, mPoints), "5");
    ASSERT_TRUE(v.SelectData());
    EXPECT_NE(std::string(v.mXtraData.c_str()).find("Ode"), std::string::npos);

    // A score too long to play is neither charged nor stored.
    mMidi->GetConfig()->SetUint32(kKey_currencyCost, 1);
    std::string tooLong = "c4";
    for (int i = 0; i < 256; ++i) tooLong += ",c4";
    EXPECT_EQ(Token("$(qxmidi_midi, save, , Long, 0, $tune)", ann, tooLong), "");
    EXPECT_EQ(Balance(ann, mPoints), "5");
    ASSERT_TRUE(v.SelectData());
    EXPECT_EQ(std::string(v.mXtraData.c_str()).find("Long"), std::string::npos);

    // A write that fails gives the price back.
    mMidi->GetConfig()->SetUint32(kKey_currencyCost, 3);
    ASSERT_TRUE(Exec("CREATE TRIGGER no_data BEFORE UPDATE ON qxviewer BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_EQ(Token("$(qxmidi_midi, save, , Other, 0, c4)", ann), "");
    EXPECT_EQ(Balance(ann, mPoints), "5");
    ASSERT_TRUE(Exec("DROP TRIGGER no_data"));

    // Extra data that is no object is kept beside the song.
    ASSERT_TRUE(Exec("UPDATE qxviewer SET xtradata='plain words' WHERE qxviewerid=" + std::to_string(ann)));
    mMidi->GetConfig()->SetUint32(kKey_currencyCost, 0);
    EXPECT_EQ(Token("$(qxmidi_midi, save, , Two, 0, c4)", ann), "ann saved their score entitled \"Two\"");
    ASSERT_TRUE(v.SelectData());
    ASSERT_TRUE(Json::Reader().parse(v.mXtraData.c_str(), data));
    EXPECT_EQ(data["qxmidi_previous"].asString(), "plain words");
    EXPECT_EQ(data["qxmidi_song"]["title"].asString(), "Two");
    EXPECT_EQ(Token("$(qxmidi_midi, dance)", ann), "");
}

TEST_F(MidiPlugin, ShutdownTakesTheTokenRoutesAndDevicesAway) {
    ASSERT_EQ(SetPlugin(true, 0, 0), "Plugin Enabled");
    EXPECT_NE(qxtest::TokenValue(*mScript, "qxmidi_midi"), "<none>");
    StopMidi();
    EXPECT_EQ(qxtest::TokenValue(*mScript, "qxmidi_midi"), "<none>");
    const std::vector<std::string> calls = mFake->Calls();
    EXPECT_EQ(calls.back(), "close out");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "close in"), calls.end());
}

// --- The settings and mapping forms against their page ---------------------------------------------

class MidiForms : public MidiPlugin {
protected:
    qxtest::cFormRoute Route(const std::string& route, const char* title) {
        qxtest::cFormRoute r;
        r.handler = [this](cHttpTransaction* t) { return mMidi->OnHttpPost(t); };
        r.path = "/plugin/qxmidi/" + route;
        r.title = title;
        // The plugin stopped and started again on what it stored.
        r.restart = [this] {
            StopMidi();
            StartMidi();
        };
        return r;
    }
    // A mapping as the form's own "Add" makes it; its id.
    uint32 Add(const std::string& body) {
        const Json::Value answer = Post("config/channel", body);
        EXPECT_EQ(answer["title"].asString(), "Add Midi Channel");
        EXPECT_EQ(answer["result"].asString(), "Succeeded") << answer;
        return static_cast<uint32>(std::stoul(Select("SELECT max(id) AS v FROM qxmidi_channel")));
    }
    Json::Value Mapping(uint32 id) { return Get("data/channel", {{"id", std::to_string(id)}}); }
};

TEST_F(MidiForms, EveryFieldOfTheMappingFormIsRefusedNamingItOrStoredAsPosted) {
    const uint32 command = AddCommand("!probe");
    const uint32 id = Add(R"({"id":-1,"enabled":true,"name":"probe","channelid":60,"event":2})");
    qxtest::cFormRoute route = Route("config/channel", "Update Midi Channel");
    route.ok = "Succeeded";
    route.with["id"] = id;
    route.shown = [this, id] { return Mapping(id); };
    // The command a key runs: none (0) or a stored one.
    route.extra["commandid"] = {[](const Json::Value& v) { return v.asInt64() == 0; },
                                {{"a stored command", std::to_string(command), true, Json::Value(command)},
                                 {"no stored command", std::to_string(command + 1), false, Json::Value()}}};
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxmidi"), "mapping"), route);
    qxtest::ProbeBodies(route);
}

// What a single field cannot say: ids that name no mapping, a note and event another mapping
// has, and a new mapping's defaults for what its post leaves out.
TEST_F(MidiForms, AMappingIsChangedOnlyByWhatThePostNames) {
    const uint32 command = AddCommand("!keep");
    const uint32 kept = Add(R"({"id":-1,"enabled":true,"name":"keep","channelid":60,"event":2,"commandid":)" +
                            std::to_string(command) + "}");
    const uint32 other = Add(R"({"id":-1,"name":"other","channelid":61,"event":1})");
    const Json::Value otherShown = Mapping(other);
    const std::string taken = "channelid 61 already has a Note Off mapping (id " + std::to_string(other) + ")";
    const struct {
        std::string body;
        const char* title;
        std::string message;  // "" for a success
    } cases[] = {
        {R"({"id":%u,"name":"kept"})", "Update Midi Channel", ""},
        {R"({"id":"%u","channelid":62})", "Update Midi Channel", ""},
        {R"({"id":%u,"channelid":61,"event":1})", "Update Midi Channel", taken},
        {R"({"id":999,"name":"x"})", "Update Midi Channel", "id 999 does not exist"},
        {R"({"id":0,"name":"x"})", "Update Midi Channel", "id 0 does not exist"},
        {R"({"id":4294967295,"name":"x"})", "Update Midi Channel", "id 4294967295 does not exist"},
        {R"({"id":-2,"name":"x"})", "Update Midi Channel", "id must be between -1 and 4294967295"},
        {R"({"id":1.5,"name":"x"})", "Update Midi Channel", "id must be a whole number"},
        {R"({"name":"x"})", "Update Midi Channel", "id must be -1 (a new mapping) or name a stored one"},
        {R"({"id":-1,"channelid":61,"event":1})", "Add Midi Channel", taken},
        {R"({"id":-1,"commandid":4294967295})", "Add Midi Channel", "commandid must be 0 (none) or name a stored command"},
        {R"({"id":-1,"name":"new"})", "Add Midi Channel", ""},
    };
    for (const auto& c : cases) {
        std::string body = c.body;
        const size_t at = body.find("%u");
        if (at != std::string::npos) body.replace(at, 2, std::to_string(kept));
        SCOPED_TRACE(body);
        const auto reply = qxtest::CallRoute([this](cHttpTransaction* t) { return mMidi->OnHttpPost(t); }, kPost,
                                             "/plugin/qxmidi/config/channel", body);
        EXPECT_EQ(reply.json["title"].asString(), c.title);
        if (c.message.empty()) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.json["result"].asString(), "Succeeded") << reply.body;
            continue;
        }
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["result"].asString(), "Failed");
        EXPECT_EQ(reply.json["message"].asString(), c.message);
    }
    EXPECT_EQ(Json::FastWriter().write(Mapping(kept)),
              "{\"channelid\":62,\"commandid\":" + std::to_string(command) +
                  ",\"enabled\":true,\"event\":2,\"id\":" + std::to_string(kept) + ",\"name\":\"kept\",\"programid\":0}\n");
    EXPECT_EQ(Mapping(other), otherShown);
    // The new mapping: its name, and a new mapping's note, event and command.
    const uint32 added = static_cast<uint32>(std::stoul(Select("SELECT max(id) AS v FROM qxmidi_channel")));
    EXPECT_EQ(Json::FastWriter().write(Mapping(added)),
              "{\"channelid\":60,\"commandid\":0,\"enabled\":false,\"event\":2,\"id\":" + std::to_string(added) +
                  ",\"name\":\"new\",\"programid\":0}\n");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmidi_channel"), "3");
}

// The settings form's answers name what changed ("Plugin Enabled", "Plugin Disabled", "Updated
// MIDI device(s)", "No Change"); a value it takes is stored as posted, any other is refused.
TEST_F(MidiForms, EveryFieldOfTheSettingsFormIsRefusedNamingItOrStoredAsPosted) {
    qxtest::cFormRoute route = Route("config/plugin", "Update Midi Plugin");
    route.ok = "No Change";
    route.shown = [this] { return Get("data/plugin"); };
    // The fake system has two inputs and two outputs: none (-1), 0 and 1.
    const qxtest::cFieldExtra device = {[](const Json::Value& v) { return v.asInt64() < 2; },
                                        {{"the second device", "1", true, Json::Value(1)},
                                         {"a third device", "2", false, Json::Value()},
                                         {"987654", "987654", false, Json::Value()}}};
    const std::set<std::string> answers = {"No Change", "Plugin Enabled", "Plugin Disabled", "Updated MIDI device(s)"};
    for (const Json::Value& field : qxtest::FormFields(qxtest::PageDefinition("qxmidi"), "plugin")) {
        const std::string key = field["key"].asString();
        std::vector<qxtest::cProbe> probes = qxtest::FieldProbes(field);
        if (key == "MidiInDevice" || key == "MidiOutDevice") {
            for (qxtest::cProbe& p : probes)
                if (p.taken) p.taken = device.takes(p.shown);
            probes.insert(probes.end(), device.more.begin(), device.more.end());
        }
        for (const qxtest::cProbe& p : probes) {
            SCOPED_TRACE(key + " " + p.what + ": " + p.raw.substr(0, 60));
            const Json::Value before = route.shown();
            const qxtest::cRouteReply reply = qxtest::PostToForm(route, "{\"" + key + "\":" + p.raw + "}");
            if (!p.taken) {
                qxtest::ExpectRefused(route, reply, key, before);
                continue;
            }
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(answers.count(reply.json["result"].asString()), 1u) << reply.body;
            Json::Value expected = before;
            expected[key] = p.shown;
            EXPECT_EQ(Json::FastWriter().write(route.shown()), Json::FastWriter().write(expected));
        }
    }
    const Json::Value stored = route.shown();
    route.restart();
    EXPECT_EQ(route.shown(), stored) << "a restart read back something else";
    qxtest::ProbeBodies(route);
}

TEST_F(MidiForms, ASettingsSaveTheStoreRefusesChangesNothing) {
    ASSERT_EQ(SetPlugin(false, 1, 0, 20), "Updated MIDI device(s)");
    const Json::Value stored = Get("data/plugin");
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE UPDATE ON qxconfig BEGIN SELECT RAISE(ABORT, 'no'); END"));
    const Json::Value answer = Post("config/plugin", Settings(true, 0, 1, 30));
    EXPECT_EQ(answer["title"].asString(), "Update Midi Plugin");
    EXPECT_EQ(answer["result"].asString(), "Failed");
    EXPECT_EQ(Get("data/plugin"), stored);
    EXPECT_FALSE(mMidi->IsInputOpen()) << "nothing opened for settings not stored";
    ASSERT_TRUE(Exec("DROP TRIGGER refuse"));
    StopMidi();
    StartMidi();
    EXPECT_EQ(Get("data/plugin"), stored);
}

}  // namespace
