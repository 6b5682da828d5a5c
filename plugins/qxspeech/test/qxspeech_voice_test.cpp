// Voice commands with the fake recognizer: what is heard becomes command-id and dictation
// messages, and the phrase pages keep the table and the recognizer's phrase list in step.
#include "qxspeech_grammar.h"
#include "qxspeech_test_support.h"

namespace {

using speechtest::SpeechTest;
using ZKSpeech::cRecognition;

class cMsgRecorder : public tUnknown<cIObject> {
public:
    struct cMsg {
        uint32 flags;
        std::string service, channel, nick, text, icon;
        bool operator==(const cMsg&) const = default;
    };
    uint32 OnMsg(cChannelMsg* m) {
        mMsgs.push_back({m->mFlags, m->mService.GetString(), m->mChannel.GetString(), m->mNick.GetString(),
                         m->mText.GetString(), m->mIcon.GetString()});
        return 0;
    }
    std::vector<cMsg> mMsgs;
};

std::ostream& operator<<(std::ostream& out, const cMsgRecorder::cMsg& m) {
    return out << "{" << m.flags << "," << m.service << "," << m.channel << "," << m.nick << "," << m.text << ","
               << m.icon << "}";
}

const cMsgRecorder::cMsg kDoorCommand{5, "qx", "", "qxspeech", "7", ""};
cMsgRecorder::cMsg Dictation(const std::string& text) {
    return {11, "qx", "#qxspeech_dictation", "qxdictation", text, "/images/icons/dictation-64.png"};
}

class VoiceCommands : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        mRec = new ZK_NEW(kMemMisc, "cMsgRecorder") cMsgRecorder();
        mMsgCb = NewCallback<cMsgRecorder, cChannelMsg>(mRec.Get(), &cMsgRecorder::OnMsg, {}, "cMsgRecorder::OnMsg");
        mEvents->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mMsgCb.Get());
    }
    void TearDown() override {
        mEvents->RemoveHandler(cChannelMsg::kIID, mMsgCb.Get());
        SpeechTest::TearDown();
    }
    // The engine up with voice input, and dictation as asked.
    void StartVoice(bool dictation) {
        Json::Value form = Form(true, false);
        form["voice[enableVoice]"] = true;
        form["voice[enableDictation]"] = dictation;
        ASSERT_EQ(PostSetup(form)["result"].asString(), "Successful");
        ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
    }
    Json::Value PostPhrase(int64 id, const std::string& data, uint32 cmd = 7, bool enabled = true) {
        Json::Value form(Json::objectValue);
        if (id != 0) form["id"] = static_cast<Json::Int64>(id);
        form["enabled"] = enabled;
        form["data"] = data;
        form["commandid"] = cmd;
        return Call(&cQXSpeech::OnHttpPost, cZKHttpRequest::kMethodPost, "/plugin/qxspeech/config/grammar",
                    Json::FastWriter().write(form));
    }
    Json::Value Get(const std::string& url) { return Call(&cQXSpeech::OnHttpGet, cZKHttpRequest::kMethodGet, url); }
    // The table's rows: "id,enabled,data,cmdid,pronounceable", joined by '|'.
    static std::string Rows() {
        std::string out;
        cQXSpeech_Grammar g;
        g.SelectAll(cDBPredicate(), [&] {
            out += (out.empty() ? "" : "|") + std::to_string(g.mId.Get()) + "," + std::to_string(g.mEnabled.Get()) +
                   "," + g.mData.c_str() + "," + std::to_string(g.mCmdId.Get()) + "," +
                   std::to_string(g.mPronounceable.Get());
            return true;
        });
        return out;
    }
    static cRecognition Spotted(uint32 rule) {
        cRecognition r;
        r.mGrammar = cRecognition::kGrammarCommand;
        r.mRule = rule;
        r.mConfidence = cRecognition::kConfidenceHigh;
        return r;
    }
    static cRecognition Dictated(const std::string& text) {
        cRecognition r;
        r.mText = text;
        return r;
    }
    // The messages one utterance gave: it is followed by the sentinel phrase (command 99), whose
    // message marks the end.
    std::vector<cMsgRecorder::cMsg> Heard(const cRecognition& heard) {
        mRec->mMsgs.clear();
        mFake->Hear({heard});
        mFake->Hear({Spotted(mSentinel)});
        EXPECT_TRUE(PumpUntil([&] { return !mRec->mMsgs.empty() && mRec->mMsgs.back().text == "99"; }));
        std::vector<cMsgRecorder::cMsg> msgs = mRec->mMsgs;
        if (!msgs.empty()) msgs.pop_back();
        return msgs;
    }
    std::vector<std::vector<ZKSpeech::cPhrase>> PhraseLists() {
        std::lock_guard<std::mutex> lock(mFake->Record()->mLock);
        return mFake->Record()->mPhraseLists;
    }

    tAutoRefCount<cMsgRecorder> mRec;
    tAutoRefCount<CallbackBase> mMsgCb;
    uint32 mSentinel = 0;
};

TEST_F(VoiceCommands, WhatIsHeardBecomesCommandAndDictationMessages) {
    StartPlugin();
    // Phrase 3 runs command 7; phrase 4 is disabled; phrase 5 is the sentinel.
    for (const char* p : {"play some music", "start the timer", "open the door"})
        EXPECT_EQ(PostPhrase(-1, p)["result"].asString(), "Successful");
    EXPECT_EQ(PostPhrase(-1, "close the door", 8, false)["result"].asString(), "Successful");
    EXPECT_EQ(PostPhrase(-1, "stop", 99)["result"].asString(), "Successful");
    mSentinel = 5;
    struct cCase {
        const char* what;
        bool dictation;
        cRecognition heard;
        std::vector<cMsgRecorder::cMsg> expected;
    };
    const cCase cases[] = {
        {"spotted", false, Spotted(3), {kDoorCommand}},
        {"spotted with dictation on", true, Spotted(3), {kDoorCommand}},
        {"a disabled phrase", true, Spotted(4), {}},
        {"a phrase that is gone", true, Spotted(42), {}},
        {"not spotted, dictation off", false, Dictated("the weather is nice"), {}},
        {"not spotted", true, Dictated("the weather is nice"), {Dictation("the weather is nice")}},
        {"empty dictation", true, Dictated(""), {}},
        {"trigger", true, Dictated("qx open the door"), {kDoorCommand, Dictation("qx open the door")}},
        {"trigger in capitals", true, Dictated("QX open the door"), {kDoorCommand, Dictation("QX open the door")}},
        {"the phrase in other letter case", true, Dictated("qx Open The Door"), {Dictation("qx Open The Door")}},
        {"no trigger", true, Dictated("open the door"), {Dictation("open the door")}},
        {"trigger, dictation off", false, Dictated("qx open the door"), {}},
        {"a disabled phrase by trigger", true, Dictated("qx close the door"), {Dictation("qx close the door")}},
    };
    bool started = false, dictating = false;
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (!started || dictating != c.dictation) {
            if (started) mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableDictation"), c.dictation);
            if (!started) StartVoice(c.dictation);
            started = true;
            dictating = c.dictation;
        }
        ClearLines();
        EXPECT_EQ(Heard(c.heard), c.expected);
    }
    ClearLines();
    Heard(Spotted(3));
    EXPECT_TRUE(LogContains("spoke rule : Cmd3, 3 : conf : high : GID : 1 - open the door"));
    // Heard with normal confidence, a phrase is dictation.
    cRecognition normal = Spotted(3);
    normal.mConfidence = cRecognition::kConfidenceNormal;
    normal.mText = "open the door";
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableDictation"), true);
    EXPECT_EQ(Heard(normal), std::vector<cMsgRecorder::cMsg>{Dictation("open the door")});
}

TEST_F(VoiceCommands, AnEmptyTableStillDictates) {
    StartPlugin();
    StartVoice(true);
    EXPECT_TRUE(PhraseLists().back().empty());
    mFake->Hear({Dictated("hello chat")});
    ASSERT_TRUE(PumpUntil([&] { return !mRec->mMsgs.empty(); }));
    EXPECT_EQ(mRec->mMsgs, std::vector<cMsgRecorder::cMsg>{Dictation("hello chat")});
    // The engine start gave the input, dictation and recognition.
    const auto record = mFake->Record();
    std::lock_guard<std::mutex> lock(record->mLock);
    EXPECT_EQ(record->mCaptureDevices_, std::vector<std::string>{"default"});
    EXPECT_EQ(record->mDictationCalls.front(), true);
}

TEST_F(VoiceCommands, ThePhrasePagesKeepTheTableAndTheRecognizerInStep) {
    StartPlugin();
    // Engine down: stored, verdict 0, nothing asked of a recognizer.
    EXPECT_EQ(PostPhrase(-1, "start the timer", 5)["title"].asString(), "Add Grammar");
    EXPECT_EQ(Rows(), "1,1,start the timer,5,0");
    mFake->Record()->mVerdicts["xqzvb door"] = ZKSpeech::kUnknownWord;
    StartVoice(false);
    EXPECT_EQ(PhraseLists().back().size(), 1u);

    struct cStep {
        const char* what;
        int64 id;
        const char* data;
        bool enabled;
        const char* title;
        const char* result;
        bool listChanged;
        std::vector<std::pair<uint32, std::string>> list;  // the recognizer's phrases afterwards
    };
    const cStep steps[] = {
        {"add", -1, "open the door", true, "Add Grammar", "Successful", true, {{1, "start the timer"}, {2, "open the door"}}},
        {"unchanged", 2, "open the door", true, "Update Grammar", "Successful", false, {}},
        {"changed", 2, "open the gate", true, "Update Grammar", "Successful", true, {{1, "start the timer"}, {2, "open the gate"}}},
        {"switched off", 2, "open the gate", false, "Update Grammar", "Successful", true, {{1, "start the timer"}}},
        {"unknown words", -1, "xqzvb door", true, "Add Grammar", "Successful", true, {{1, "start the timer"}}},
        {"no id", 0, "hello", true, "Update Grammar", "Failed", false, {}},
        {"unknown id", 77, "hello", true, "Update Grammar", "Failed", false, {}},
        // Longer than its column: refused before anything is stored, not stored empty.
        {"too long", -1, "a very long phrase that goes on and on and on and on and on and on and on and on and on and on "
                         "and on and on and on and on and on and on and on and on and on and on and on and on and on "
                         "and on and on and on and on and on and on and on and on and on and on and on and on",
         true, "Add Grammar", "Failed", false, {}},
    };
    for (const cStep& s : steps) {
        SCOPED_TRACE(s.what);
        const size_t before = PhraseLists().size();
        const Json::Value reply = PostPhrase(s.id, s.data, 7, s.enabled);
        EXPECT_EQ(reply["title"].asString(), s.title);
        EXPECT_EQ(reply["result"].asString(), s.result);
        const auto lists = PhraseLists();
        ASSERT_EQ(lists.size(), before + (s.listChanged ? 1 : 0)) << Rows();
        if (!s.listChanged) continue;
        std::vector<std::pair<uint32, std::string>> list;
        for (const ZKSpeech::cPhrase& p : lists.back()) list.push_back({p.mId, p.mText});
        EXPECT_EQ(list, s.list);
    }
    EXPECT_EQ(Rows(),
              "1,1,start the timer,5,0|2,0,open the gate,7,0|3,1,xqzvb door,7,1");
    Json::Value one = Get("/plugin/qxspeech/data/grammar?id=3");
    EXPECT_EQ(Json::FastWriter().write(one),
              "{\"commandid\":7,\"data\":\"xqzvb door\",\"enabled\":true,\"id\":3,\"pronounceable\":1}\n");
    for (const char* url : {"/plugin/qxspeech/data/grammar?id=99", "/plugin/qxspeech/data/grammar"})
        EXPECT_EQ(Json::FastWriter().write(Get(url)), "{\"id\":-1}\n") << url;

    // Delete: a POST; the phrase leaves the list, then the table.
    EXPECT_TRUE(Get("/plugin/qxspeech/delete/grammar?id=1").isNull());
    Json::Value deleted =
        Call(&cQXSpeech::OnHttpGet, cZKHttpRequest::kMethodPost, "/plugin/qxspeech/delete/grammar?id=1", "{\"id\":1}");
    EXPECT_EQ(deleted["title"].asString(), "Delete Grammar");
    EXPECT_EQ(deleted["result"].asString(), "Successful");
    EXPECT_TRUE(PhraseLists().back().empty());
    EXPECT_EQ(Rows(), "2,0,open the gate,7,0|3,1,xqzvb door,7,1");
    EXPECT_EQ(Call(&cQXSpeech::OnHttpGet, cZKHttpRequest::kMethodPost, "/plugin/qxspeech/delete/grammar?id=1")["result"]
                  .asString(),
              "Failed");
}

TEST_F(VoiceCommands, TheGridPagesInIdOrderAndCountsTheWholeTable) {
    StartPlugin();
    Json::Value empty = Get("/plugin/qxspeech/data/grammars");
    EXPECT_EQ(Json::FastWriter().write(empty), "{\"page\":1,\"records\":0,\"rows\":[],\"total\":0.0}\n");
    for (int i = 1; i <= 25; ++i) {
        cQXSpeech_Grammar g;
        g.mEnabled.Set(true);
        g.mData.Set(("phrase " + std::string(1, static_cast<char>('a' + i))).c_str());
        g.mCmdId.Set(0);
        ASSERT_TRUE(g.Save());
    }
    struct cCase {
        std::string query;
        double total;
        int page;
        std::vector<uint32> ids;
    };
    const std::string filter = "&_search=true&filters=%7B%22groupOp%22%3A%22OR%22%2C%22rules%22%3A%5B%7B%22field%22%3A"
                               "%22data%22%2C%22op%22%3A%22bw%22%2C%22data%22%3A%22phrase%20c%22%7D%2C%7B%22field%22%3A"
                               "%22data%22%2C%22op%22%3A%22bw%22%2C%22data%22%3A%22phrase%20e%22%7D%5D%7D";
    const cCase cases[] = {
        {"rows=10&page=3", 3, 3, {21, 22, 23, 24, 25}},
        {"rows=5&page=1&sidx=data&sord=desc", 5, 1, {1, 2, 3, 4, 5}},
        {"rows=10&page=1" + filter, 3, 1, {2, 4}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.query);
        Json::Value grid = Get("/plugin/qxspeech/data/grammars?" + c.query);
        EXPECT_EQ(grid["total"].asDouble(), c.total);
        EXPECT_EQ(grid["page"].asInt(), c.page);
        EXPECT_EQ(grid["records"].asUInt(), 25u);
        std::vector<uint32> ids;
        for (const Json::Value& row : grid["rows"]) ids.push_back(row["id"].asUInt());
        EXPECT_EQ(ids, c.ids);
    }
    Json::Value first = Get("/plugin/qxspeech/data/grammars?rows=1");
    EXPECT_EQ(Json::FastWriter().write(first["rows"][0]["cell"]), "[\"&#x2714;\",\"&#x2718;\",\"phrase b\",\"none\"]\n");
}

TEST_F(VoiceCommands, SettingsDataAndOptionLists) {
    mFake->Record()->mCaptureDevices = {{"hw:CARD=One,DEV=0", "One, USB Audio"}, {"plughw:2", ""}};
    StartPlugin();
    Json::Value data = Get("/plugin/qxspeech/data/plugin");
    EXPECT_FALSE(data["pluginEnabled"].asBool());
    EXPECT_EQ(Json::FastWriter().write(data["voice"]), "{\"enableDictation\":false,\"enableVoice\":false}\n");
    EXPECT_TRUE(data["tts"]["enableTTS"].asBool());
    EXPECT_EQ(data["tts"]["ttsOnline"].asString(), "Chirp a doo     text to speech     is now online");
    for (const char* key : {"speechAudioIn", "speechAudioOut", "speechVoice"}) EXPECT_EQ(data[key].asInt(), -1) << key;

    Json::Value inputs = Get("/plugin/qxspeech/options/audioin");
    inputs = Call(&cQXSpeech::OnHttpGetOptionsAudioIn, cZKHttpRequest::kMethodGet, "/plugin/qxspeech/options/audioin");
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(Json::FastWriter().write(inputs[0]), "{\"text\":\"None\",\"value\":-1}\n");
    EXPECT_EQ(inputs[1]["text"].asString(), "One, USB Audio");
    EXPECT_EQ(inputs[2]["text"].asString(), "plughw:2");
    for (auto handler : {&cQXSpeech::OnHttpGetOptionsAudioOut, &cQXSpeech::OnHttpGetOptionsVoices}) {
        Json::Value list = Call(handler, cZKHttpRequest::kMethodGet, "/plugin/qxspeech/options/x");
        ASSERT_GE(list.size(), 1u);
        EXPECT_EQ(Json::FastWriter().write(list[0]), "{\"text\":\"None\",\"value\":-1}\n");
    }

    // A chosen input is reported back and is what voice input opens.
    Json::Value form = Form(true, false);
    form["speechAudioIn"] = inputs[1]["value"];
    form["voice[enableVoice]"] = true;
    ASSERT_EQ(PostSetup(form)["result"].asString(), "Successful");
    EXPECT_EQ(Get("/plugin/qxspeech/data/plugin")["speechAudioIn"], inputs[1]["value"]);
    ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
    form["speechAudioIn"] = inputs[2]["value"];
    ASSERT_EQ(PostSetup(form)["result"].asString(), "Successful");
    const auto record = mFake->Record();
    std::lock_guard<std::mutex> lock(record->mLock);
    EXPECT_EQ(record->mCaptureDevices_, (std::vector<std::string>{"hw:CARD=One,DEV=0", "plughw:2"}));
}

TEST_F(VoiceCommands, TheBotsOwnSpeechIsMutedOutOfTheInput) {
    StartPlugin();
    StartEngine("qx open the door");
    const auto record = mFake->Record();
    auto mutes = [&] {
        std::lock_guard<std::mutex> lock(record->mLock);
        return record->mMuteCalls;
    };
    // Played once the speech output is open; muted for as long as it sounds (the fake voice:
    // 10 ms a byte).
    ASSERT_TRUE(PumpUntil([&] {
        mAudio->WaitForPass(kWait);
        mPlugin->Update(++mTick, 0.0f);
        return !mutes().empty();
    }));
    EXPECT_EQ(mutes(), std::vector<uint32>{160});
}

}  // namespace
