// The MIDI plugin: settings, routes, the token, devices, notes run as commands, songs played.
#include "qxmidi.h"

#include <json/json.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "config_model.h"
#include "dbpredicate.h"
#include "pluginconfig.h"
#include "qxaccount_iface.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxmidi_model.h"
#include "qxmidi_queries.h"
#include "qxviewer_model.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkassert.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkframework.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkservice.h"
#include "zkkeyname.h"

using namespace qxmidi;

// The plugin's lines go to the audio channel.
#define LogAudio(...) ZKLog(5, kLogAUDI, __VA_ARGS__)

namespace {

const cAssetKey kTokenMidi = cAssetKey::FromText("qxmidi_midi");
constexpr uint32 kNone = 0xFFFFFFFFu;

using zkkeyname::Key;

const cAssetKey& KeyInDevice() {
    static const cAssetKey k = Key("MidiInDevice");
    return k;
}
const cAssetKey& KeyOutDevice() {
    static const cAssetKey k = Key("MidiOutDevice");
    return k;
}
const cAssetKey& KeyInName() {
    static const cAssetKey k = Key("MidiInDeviceName");
    return k;
}
const cAssetKey& KeyOutName() {
    static const cAssetKey k = Key("MidiOutDeviceName");
    return k;
}
const cAssetKey& KeyVelocity() {
    static const cAssetKey k = Key("noteVelocity");
    return k;
}


// A form number as the settings store it: -1 (or any negative) is "none".
uint32 FormDevice(cIConfig& form, const cAssetKey& key) {
    const int32 value = form.GetSint32(key);
    return value < 0 ? kNone : static_cast<uint32>(value);
}

constexpr int64 kAll32 = 0xFFFFFFFFll;
constexpr int64 kMaxDevice = 0x7FFFFFFFll;

// A new mapping as its form starts: note 60 (middle C), Note On, no command.
Json::Value NewMapping() {
    Json::Value row(Json::objectValue);
    row["id"] = -1;
    row["programid"] = 0;
    row["channelid"] = 60;
    row["event"] = kQXMidiNoteOn;
    row["commandid"] = 0;
    return row;
}

void CheckClose(int32 rc) { ZK_ASSERT_MSG(rc == 0, "rc == MMSYSERR_NOERROR"); }

// A device's capabilities, each line led by the operation and the index.
void LogCaps(const char* what, int32 index, const ZKMidi::cDeviceCaps& caps) {
    LogAudio("%s(%d) Manufacture ID: %d", what, index, int32(caps.mManufacturerId));
    LogAudio("%s(%d) Product ID: %d", what, index, int32(caps.mProductId));
    LogAudio("%s(%d) Driver Version: %d", what, index, int32(caps.mDriverVersion));
    LogAudio("%s(%d) Manufacture ID: %s", what, index, caps.mName.c_str());
}

}  // namespace

// --- Song clock ----------------------------------------------------------------------------------

void cQXMidiSongClock::Begin() {
    std::lock_guard<std::mutex> hold(mLock);
    mNext = std::chrono::steady_clock::now();
}

bool cQXMidiSongClock::Wait(uint32 ms) {
    std::unique_lock<std::mutex> hold(mLock);
    mNext += std::chrono::milliseconds(ms);
    return !mWake.wait_until(hold, mNext, [this] { return mStopped; });
}

void cQXMidiSongClock::Stop() {
    std::lock_guard<std::mutex> hold(mLock);
    mStopped = true;
    mWake.notify_all();
}

void cQXMidiSongClock::Rearm() {
    std::lock_guard<std::mutex> hold(mLock);
    mStopped = false;
}

// --- Plugin --------------------------------------------------------------------------------------

// Every note looks its row up: the statement stays prepared.
struct cQXMidi::cKept {
    qxdb::cKeptQuery<cDBQuerySelectByChannelId_MidiChannel> mByNote{cDBQuerySelectByChannelId_MidiChannel::kName};
};

cQXMidi::cQXMidi() : mKept(std::make_unique<cKept>()) {}

cQXMidi::~cQXMidi() { Shutdown(); }

bool cQXMidi::Init(uint32 number) {
    mNumber = number;
    if (!mClock) mClock = std::make_shared<cQXMidiSongClock>();
    if (!mSystem) {
        cIFramework* fw = ZKProcessFramework();
        cIConfig* settings = fw != nullptr ? fw->GetConfig() : nullptr;
        const bool loopback = settings != nullptr && settings->GetBool(Key("midiLoopback"), false);
        mSystem = loopback ? ZKMidi::CreateLoopbackSystem() : ZKMidi::CreateAlsaSystem();
    }
    ZKMidi::SetLogSink([](const char* line) { ZKLog(5, kLogAUDI, "%s", line); });

    if (tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase()) cQXMidi_Channel::CreateTable(connection.Get());

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(Key(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetUint32(KeyInDevice(), kNone);
        config->SetUint32(KeyOutDevice(), kNone);
        config->SetString(KeyInName(), "");
        config->SetString(KeyOutName(), "");
        config->SetUint32(KeyVelocity(), 10);
        config->Save();
    }

    if (tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        // Every change is a POST, which the server checks for its origin.
        qxweb::AddRoutes<cQXMidi>(httpd.Get(), this,
                                  {{&mUrlDataPlugin, get, &cQXMidi::OnHttpGet, "cQXMidi::OnHttpGet"},
                                   {&mUrlConfigPlugin, post, &cQXMidi::OnHttpPost, "cQXMidi::OnHttpPost"},
                                   {&mUrlDataChannels, get, &cQXMidi::OnHttpGet, "cQXMidi::OnHttpGet"},
                                   {&mUrlDataChannel, get, &cQXMidi::OnHttpGet, "cQXMidi::OnHttpGet"},
                                   {&mUrlConfigChannel, post, &cQXMidi::OnHttpPost, "cQXMidi::OnHttpPost"},
                                   {&mUrlOptionsDevices, get, &cQXMidi::OnHttpGet, "cQXMidi::OnHttpGet"},
                                   {&mUrlDeleteChannel, post, &cQXMidi::OnHttpPost, "cQXMidi::OnHttpPost"}});
    }

    mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEvents.Get() != nullptr) {
        mChatCallback = NewCallback<cQXMidi, cChannelMsg>(
            this, &cQXMidi::OnChannelMsg, [this](cChannelMsg*) { return IsEnabled(); }, "cQXMidi::OnChannelMsg");
        mEvents->AddHandler(cChannelMsg::kIID, kQXPriorityCommands, mChatCallback.Get());
        mInputCallback = NewCallback<cQXMidi, cQXMidiInput>(this, &cQXMidi::OnInputEvent, {}, "cQXMidi::OnInputEvent");
        mEvents->AddHandler(cQXMidiInput::kIID, kQXPriorityOthers, mInputCallback.Get());
    }
    RegisterTokens();
    InitMidi();
    return true;
}

bool cQXMidi::Shutdown() {
    // The song thread and the input's thread refer to this object: both end first.
    CloseMidi();
    mSongs.clear();
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    if (mEvents.Get() != nullptr) {
        if (mChatCallback.Get() != nullptr) mEvents->RemoveHandler(cChannelMsg::kIID, mChatCallback.Get());
        if (mInputCallback.Get() != nullptr) mEvents->RemoveHandler(cQXMidiInput::kIID, mInputCallback.Get());
    }
    mChatCallback = nullptr;
    mInputCallback = nullptr;
    mKept->mByNote.Close();
    mEvents = nullptr;
    if (mScript.Get() != nullptr && mTokenRegistered) mScript->GetTokens().erase(kTokenMidi);
    mTokenRegistered = false;
    mScript = nullptr;
    return true;
}

int32 cQXMidi::Update(uint32 tick, float) {
    ZK_PROFILE(cQXMidi_Update);
    if (!IsEnabled()) return 0;
    CheckDevices(tick);
    PlayNextSong();
    return 0;
}

int32 cQXMidi::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    out["MidiInDeviceName"] = mConfig.Get() != nullptr ? mConfig->GetString(KeyInName()).GetString() : "";
    out["MidiOutDeviceName"] = mConfig.Get() != nullptr ? mConfig->GetString(KeyOutName()).GetString() : "";
    return 0;
}

// --- Devices -------------------------------------------------------------------------------------

void cQXMidi::LogMidiError(int32 result) {
    const char* text = nullptr;
    switch (result) {
        case ZKMidi::kErrBadDeviceId: text = "The specified device identifier is out of range."; break;
        case ZKMidi::kErrAllocated: text = "The specified resource is already allocated."; break;
        case ZKMidi::kErrNoDriver: text = "The driver is not installed."; break;
        case ZKMidi::kErrNoMemory: text = "The system is unable to allocate or lock memory."; break;
        case ZKMidi::kErrInvalidFlag: text = "The flags specified by dwFlags are invalid."; break;
        case ZKMidi::kErrInvalidHandle: text = "The specified pointer or structure is invalid."; break;
        default: return;
    }
    LogAudio("%s", text);
}

bool cQXMidi::InitMidi() {
    if (!mSystem || mConfig.Get() == nullptr) return false;
    const uint32 ins = mSystem->InputCount();
    const uint32 outs = mSystem->OutputCount();
    bool result = false;
    if (IsEnabled()) {
        const uint32 in = mConfig->GetUint32(KeyInDevice(), kNone);
        if (ins > 0 && in < ins) {
            result = OpenMidiIn(in);
        } else {
            mConfig->SetUint32(KeyInDevice(), kNone);
            result = true;
        }
        const uint32 out = mConfig->GetUint32(KeyOutDevice(), kNone);
        if (outs > 0 && out < outs) {
            ZKDebugLog("InitMidi: open MidiOut(%d)", static_cast<int32>(out));
            result = OpenMidiOut(out) && result;
        }
        if (!result) LogAudio("cQXMidi::InitMidi() failed");
    }
    if (ins == 0) {
        mConfig->SetUint32(KeyInDevice(), kNone);
        mConfig->Save();
    }
    if (outs == 0) {
        mConfig->SetUint32(KeyOutDevice(), kNone);
        mConfig->Save();
    }
    return result;
}

bool cQXMidi::OpenMidiIn(uint32 index) {
    if (mIn != nullptr) return true;
    const int32 i = static_cast<int32>(index);
    // The device's thread only hands the bytes over; everything else happens on the main thread.
    const int32 opened = mSystem->OpenInput(index, [this](const ZKMidi::cMessage& m, uint32 ms) {
        tAutoRefCount<cQXMidiInput> e(new ZK_NEW_TOP(kMemEvents, "cQXMidiInput") cQXMidiInput());
        for (int b = 0; b < 3; ++b) e->mBytes[b] = m.mBytes[b];
        e->mTime = ms;
        mEvents->PostEvent(e.Get());
    }, mIn);
    if (opened != ZKMidi::kOk || mEvents.Get() == nullptr) {
        if (opened == ZKMidi::kOk) mIn.reset();
        LogAudio("midiInOpen failed.");
        LogMidiError(opened);
        return false;
    }
    ZKMidi::cDeviceCaps caps;
    if (mSystem->InputCaps(index, caps) != ZKMidi::kOk) {
        LogAudio("midiInGetDevCaps failed.");
        LogMidiError(opened);
        return false;
    }
    LogCaps("OpenMidiIn", i, caps);
    mConfig->SetString(KeyInName(), caps.mName.c_str());
    mConfig->Save();
    if (mIn->Start() != ZKMidi::kOk) {
        LogAudio("midiInStart failed.");
        LogMidiError(opened);
        return false;
    }
    return true;
}

bool cQXMidi::OpenMidiOut(uint32 index) {
    if (mOut != nullptr) return true;
    const int32 i = static_cast<int32>(index);
    const int32 opened = mSystem->OpenOutput(index, mOut);
    if (opened != ZKMidi::kOk) {
        LogAudio("midiOutOpen failed.");
        LogMidiError(opened);
        return false;
    }
    ZKMidi::cDeviceCaps caps;
    if (mSystem->OutputCaps(index, caps) != ZKMidi::kOk) {
        LogAudio("midiOutGetDevCaps failed.");
        LogMidiError(opened);
        return false;
    }
    LogCaps("OpenMidiOut", i, caps);
    mConfig->SetString(KeyOutName(), caps.mName.c_str());
    mConfig->Save();
    // Program 0 on channel 1 before anything else.
    mOut->SendShort(ZKMidi::Pack(0xC0));
    return true;
}

void cQXMidi::CloseMidi() {
    if (mIn != nullptr) {
        ZKDebugLog("CloseMidi IN");
        CheckClose(mIn->Stop());
        CheckClose(mIn->Reset());
        CheckClose(mIn->Close());
        mIn.reset();
    }
    // Nothing is sent once the output is closed: the song ends first.
    StopSong();
    if (mOut != nullptr) {
        ZKDebugLog("CloseMidi OUT");
        CheckClose(mOut->Reset());
        CheckClose(mOut->Close());
        mOut.reset();
    }
}

void cQXMidi::EnumMidiIn(const std::function<void(const cZKString&, uint32)>& each) { Enumerate(true, each); }

void cQXMidi::EnumMidiOut(const std::function<void(const cZKString&, uint32)>& each) { Enumerate(false, each); }

void cQXMidi::Enumerate(bool inputs, const std::function<void(const cZKString&, uint32)>& each) {
    if (!mSystem) return;
    const char* const name = inputs ? "EnumMidiIn" : "EnumMidiOut";
    const uint32 n = inputs ? mSystem->InputCount() : mSystem->OutputCount();
    if (inputs)
        LogAudio("MIDI init: Num In Devices: %d", int32(n));
    else
        LogAudio("MIDI init: Num OUT Devices: %d", int32(n));
    for (uint32 i = 0; i < n; ++i) {
        ZKMidi::cDeviceCaps caps;
        const int32 rc = inputs ? mSystem->InputCaps(i, caps) : mSystem->OutputCaps(i, caps);
        if (rc != ZKMidi::kOk) {
            LogMidiError(rc);
            continue;
        }
        each(cZKString(caps.mName.c_str()), i);
        LogCaps(name, int32(i), caps);
    }
}

void cQXMidi::CheckDevices(uint32 tick) {
    if (mNextDeviceCheck >= tick || !mSystem) return;
    mNextDeviceCheck = tick + kDeviceCheckTicks;
    const uint32 ins = mSystem->InputCount();
    if (ins != mInDevices) {
        LogAudio("TODO: number of connected midiIN devices has changed from %u to %u", mInDevices, ins);
        mInDevices = ins;
    }
    const uint32 outs = mSystem->OutputCount();
    if (outs != mOutDevices) {
        LogAudio("TODO: number of connected midiOut devices has changed from %u to %u", mOutDevices, outs);
        mOutDevices = outs;
    }
}

// --- Notes ---------------------------------------------------------------------------------------

uint32 cQXMidi::OnInputEvent(cQXMidiInput* e) {
    if (e != nullptr) OnMidiData(e->mBytes, e->mTime);
    return 0;
}

void cQXMidi::OnMidiData(const uint8 bytes[3], uint32 time) {
    const uint8 status = bytes[0];
    const uint32 data1 = bytes[1] & 0x7F, data2 = bytes[2] & 0x7F;
    if ((status & 0x80) == 0) {
        LogAudio("MidiIn.MIM_DATA: unknown %d", int32(status & 0xF0));
        return;
    }
    switch (status >> 4) {
        case 8: OnNoteOff(time, data1, data2); break;
        case 9: OnNoteOn(time, data1, data2); break;
        case 11:
            LogAudio("MidiIn.MIM_DATA::kControllerChange:   time: %u", time);
            LogAudio("MidiIn.MIM_DATA: change   : controller %u", data1);
            LogAudio("MidiIn.MIM_DATA: control  : value %u", data2);
            break;
        case 12:
            // Notes keep matching the rows of the current program.
            LogAudio("MidiIn.MIM_DATA::kProgramChange:   time: %u", time);
            LogAudio("MidiIn.MIM_DATA: program  : preset %u", data1);
            break;
        case 15:
            switch (status & 0x0F) {
                case 10: LogAudio("MidiIn.MIM_DATA: sysex: start seq"); break;
                case 11: LogAudio("MidiIn.MIM_DATA: sysex: continue seq"); break;
                case 12: LogAudio("MidiIn.MIM_DATA: sysex: stop seq"); break;
                case 15: LogAudio("MidiIn.MIM_DATA: sysex: reset"); break;
                default: break;
            }
            break;
        default: break;
    }
}

void cQXMidi::OnNoteOn(uint32, uint32 note, uint32 velocity) {
    if (!IsEnabled()) return;
    LogAudio("MIM_DATA: note ON  : key %u", note);
    PostNote(note, velocity != 0 ? kQXMidiNoteOn : kQXMidiNoteOff);
}

void cQXMidi::OnNoteOff(uint32, uint32 note, uint32 velocity) {
    if (!IsEnabled() || velocity == 0) return;
    PostNote(note, kQXMidiNoteOff);
}

bool cQXMidi::FindMapping(uint32 note, uint32 event, cQXMidi_Channel& row) {
    bool found = false;
    mKept->mByNote.Run(
        [&](cDBQuerySelectByChannelId_MidiChannel& q) {
            q.mRec.mProgramId.Set(mCurrentProgram);
            q.mRec.mChannelId.Set(note);
            q.mRec.mEvent.Set(event);
        },
        [&](cDBQuerySelectByChannelId_MidiChannel& q) {
            if (!q.Fetch()) return;
            row = q.mOut;
            found = true;
        });
    return found;
}

void cQXMidi::PostNote(uint32 note, uint32 event) {
    cQXMidi_Channel row;
    if (!FindMapping(note, event, row) || row.mEnabled.IsNull() || !row.mEnabled.Get()) return;
    if (mEvents.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    if (const cZKString* qx = GetQXString()) msg->mService = *qx;
    msg->mChannel = cZKString("#default");
    msg->mNick = cZKString("QXMidi");
    msg->mText.Format("%d", static_cast<int32>(row.mCmdId.IsNull() ? 0u : row.mCmdId.Get()));
    msg->mFlags = kChannelMsgModerated | kChannelMsgCommandId;
    mEvents->PostEvent(msg.Get());
}

// --- Songs ---------------------------------------------------------------------------------------

uint32 cQXMidi::GetInstrument(cIConfig* params) {
    if (params == nullptr) return 0;
    return mInstruments.Find(params->GetString(Key("instrument")));
}

bool cQXMidi::QueueSong(int32 instrument, const cZKString& score) {
    std::vector<cZKString> notes = SplitScore(score);
    if (notes.size() > kMaxScoreNotes || mSongs.size() >= kMaxQueuedSongs) return false;
    tAutoRefCount<cMidiSong> song(new ZK_NEW(kMemMisc, "cMidiSong") cMidiSong());
    song->mInstrument = instrument;
    song->mNotes = std::move(notes);
    mSongs.push_back(song);
    return true;
}

void cQXMidi::PlayNextSong() {
    if (mOut == nullptr || mSongs.empty() || mPlaying.load()) return;
    // The last song's thread has ended (it cleared the flag): collect it.
    if (mSongThread.joinable()) mSongThread.join();
    tAutoRefCount<cMidiSong> song = mSongs.front();
    mSongs.pop_front();
    mPlaying = true;
    mSongThread = std::thread([this, song] { PlaySong(song); });
}

void cQXMidi::StopSong() {
    if (mClock) mClock->Stop();
    if (mSongThread.joinable()) mSongThread.join();
    if (mClock) mClock->Rearm();
    mPlaying = false;
}

void cQXMidi::PlaySong(tAutoRefCount<cMidiSong> song) {
    ZKMidi::cOutput* out = mOut.get();
    mClock->Begin();
    if (out != nullptr && out->SendShort(ZKMidi::Pack(0xC0, uint8(song->mInstrument & 0x7F))) == ZKMidi::kOk) {
        for (const cZKString& text : song->mNotes) {
            qxmidi::cNote note;
            if (!ReadNote(text, note)) continue;
            ZKDebugLog("MIDI: n%i o%i d%f", note.mSemitone, note.mOctave, double(note.mMs));
            if (note.mRest) {
                if (!mClock->Wait(note.mMs)) break;
                continue;
            }
            if (out->SendShort(ZKMidi::Pack(0x90, uint8(note.mNote), uint8(note.mVelocity))) != ZKMidi::kOk) break;
            const bool played = mClock->Wait(note.mMs);
            // A stopped song still lets go of its sounding note.
            if (out->SendShort(ZKMidi::Pack(0x80, uint8(note.mNote), 0)) != ZKMidi::kOk || !played) break;
        }
    }
    mPlaying = false;
}

// --- Token ---------------------------------------------------------------------------------------

void cQXMidi::RegisterTokens() {
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() == nullptr) return;
    tAutoRefCount<cIConfig> args(cConfig::Create());
    if (args.Get() != nullptr) {
        args->SetUint32(kKey_argc, 5);
        const char* const names[] = {"action", "param", "title", "instrument", "score"};
        for (int i = 0; i < 5; ++i) args->SetString(Key(("arg" + std::to_string(i)).c_str()), names[i]);
        args->SetString(Key("action"), "");
        args->SetString(Key("param"), "");
        args->SetString(Key("title"), "");
        args->SetUint32(Key("instrument"), 0);
        args->SetString(Key("score"), "");
    }
    cTokenHelp help;
    help.mDesc = "play a midi song";
    mScript->GetTokens()[kTokenMidi] =
        cToken(help, args, [this](const cZKString&, cIConfig* params) { return OnMidiToken(params); });
    mTokenRegistered = true;
}

cZKString cQXMidi::OnMidiToken(cIConfig* params) {
    if (params == nullptr || !IsEnabled() || mOut == nullptr) return cZKString(kUnable);
    const cZKString action = params->GetString(Key("action"));
    if (action == cZKString("justPlay")) {
        const cZKString score = params->GetString(Key("score"));
        if (!SplitScore(score).empty()) QueueSong(int32(GetInstrument(params)), score);
        return cZKString();
    }
    if (action == cZKString("loadAndPlay")) return LoadAndPlay(params);
    if (action == cZKString("save")) return SaveSong(params);
    return cZKString();
}

namespace {

// The viewer's extra data as an object: text that is no JSON object becomes {} with the old
// text kept beside it.
Json::Value ReadExtraData(const cZKString& text) {
    Json::Value data(Json::objectValue);
    if (text.Length() == 0) return data;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (reader->parse(text.GetString(), text.GetString() + text.Length(), &parsed, &errors) && parsed.isObject())
        return parsed;
    data["qxmidi_previous"] = text.GetString();
    return data;
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

cZKString cQXMidi::LoadAndPlay(cIConfig* params) {
    cQXViewer viewer;
    const uint32 viewerId = params->GetUint32(kKey_viewerid, 0);
    if (viewerId == 0 || !viewer.SelectById(viewerId) || !viewer.SelectData()) return cZKString();
    const Json::Value data = ReadExtraData(viewer.mXtraData.Get());
    const Json::Value& song = data["qxmidi_song"];
    if (!song.isObject()) return cZKString();
    const cZKString score(song["score"].isString() ? song["score"].asCString() : "");
    const int32 instrument = song["instrument"].isIntegral() ? song["instrument"].asInt() : 0;
    if (!QueueSong(instrument, score)) return cZKString();
    cZKString out;
    out.Format("%s plays their score entitled \"%s\"", params->GetString(kKey_viewername).GetString(),
               song["title"].isString() ? song["title"].asCString() : "");
    return out;
}

cZKString cQXMidi::SaveSong(cIConfig* params) {
    tAutoRefCount<cIQXAccount> account = FindQXAccount();
    cQXViewer viewer;
    const uint32 viewerId = params->GetUint32(kKey_viewerid, 0);
    if (account.Get() == nullptr || viewerId == 0 || !viewer.SelectById(viewerId)) return cZKString();
    const cZKString title = params->GetString(Key("title"));
    const cZKString score = params->GetString(Key("score"));
    // A score too long to play is not worth paying for.
    if (SplitScore(score).size() > kMaxScoreNotes) return cZKString();
    viewer.SelectData();
    Json::Value data = ReadExtraData(viewer.mXtraData.Get());
    Json::Value song(Json::objectValue);
    song["title"] = title.GetString();
    song["instrument"] = GetInstrument(params);
    song["score"] = score.GetString();
    data["qxmidi_song"] = song;
    const std::string text = Compact(data);
    if (text.size() > static_cast<size_t>(cQXViewer::kDataBytes)) return cZKString();

    const uint32 cost = mConfig.Get() != nullptr ? mConfig->GetUint32(kKey_currencyCost, 0) : 0;
    const uint32 currency = mConfig.Get() != nullptr ? mConfig->GetUint32(kKey_currencyId, 0) : 0;
    // Charged just before the write, and given back when the write fails.
    if (!account->Withdraw(viewerId, currency, cost)) return cZKString();
    viewer.mXtraData.Set(text.c_str(), static_cast<int32>(text.size()));
    if (!viewer.UpdateData()) {
        ZKLog(3, kLogDB, "cQXMidi - the score of viewer %u was not stored; %u refunded", viewerId, cost);
        account->Deposit(viewerId, currency, cost);
        return cZKString();
    }
    cZKString out;
    out.Format("%s saved their score entitled \"%s\"", params->GetString(kKey_viewername).GetString(),
               title.GetString());
    return out;
}

// --- Routes --------------------------------------------------------------------------------------

uint32 cQXMidi::OnHttpGet(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mUrlOptionsDevices)) {
        Json::Value options(Json::arrayValue);
        Json::Value none(Json::objectValue);
        none["text"] = "none";
        none["value"] = -1;
        options.append(none);
        const auto add = [&options](const cZKString& name, uint32 index) {
            Json::Value o(Json::objectValue);
            o["text"] = Json::Value(name.GetString(), name.GetString() + name.Length());
            o["value"] = index;
            options.append(o);
        };
        if (qxweb::DecimalOrZero(transaction->mRequest.mQuery.GetString(Key("io"))) == 1)
            EnumMidiIn(add);
        else
            EnumMidiOut(add);
        return qxweb::Answer(transaction, options);
    }
    if (path.StartsWith(mUrlDataPlugin)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        answer["MidiInDevice"] = mConfig.Get() != nullptr ? int32(mConfig->GetUint32(KeyInDevice(), kNone)) : -1;
        answer["MidiOutDevice"] = mConfig.Get() != nullptr ? int32(mConfig->GetUint32(KeyOutDevice(), kNone)) : -1;
        answer["noteVelocity"] = mConfig.Get() != nullptr ? mConfig->GetUint32(KeyVelocity(), 10) : 10u;
        return qxweb::Answer(transaction, answer);
    }
    // The list route begins with the single row's, so it is tested first.
    if (path.StartsWith(mUrlDataChannels)) {
        return qxweb::Grid(transaction, {"channelid", "name", "event", "enabled"},
                           [](cDBPredicate& predicate, Json::Value& rows) {
                               cQXMidi_Channel row;
                               row.SelectAll(predicate, [&] {
                                   rows.append(qxweb::GridRow(row.mId.Get(),
                                                              [&row](Json::Value& cells) { row.ToJsonCells(cells); }));
                                   return true;
                               });
                               return row.mCount;
                           });
    }
    if (path.StartsWith(mUrlDataChannel)) {
        cQXMidi_Channel row;
        Json::Value answer(Json::objectValue);
        if (row.SelectById(qxweb::QueryId(transaction)))
            row.ToJson(answer);
        else
            answer = NewMapping();
        return qxweb::Answer(transaction, answer);
    }
    return 0;
}

uint32 cQXMidi::OnHttpPost(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mUrlConfigChannel)) return PostChannel(transaction);
    if (path.StartsWith(mUrlConfigPlugin)) return PostPlugin(transaction);
    if (path.StartsWith(mUrlDeleteChannel)) {
        const char* const title = "Delete Midi Channel";
        if (transaction->mRequest.mBody.Length() > 0 && qxweb::ReadObjectBody(transaction, title).Get() == nullptr)
            return qxweb::Answer(transaction, qxweb::Result(title, false));
        return qxweb::Answer(transaction,
                             qxweb::Result(title, cQXMidi_Channel::DeleteById(qxweb::RequestId(transaction))));
    }
    return 0;
}

uint32 cQXMidi::PostChannel(cHttpTransaction* t) {
    // The mapping form's fields, as its page states them: a note is a 7-bit MIDI number, the
    // event Note Off or Note On, the command none (0) or a stored one.
    const std::initializer_list<qxweb::cFieldRule> rules = {
        qxweb::IntField("id", -1, kAll32),
        qxweb::FlagField("enabled"),
        qxweb::TextField("name", cQXMidi_Channel::kNameBytes),
        qxweb::IntField("channelid", 0, 127),
        qxweb::IntField("event", kQXMidiNoteOff, kQXMidiNoteOn),
        qxweb::IntField("commandid", 0, kAll32),
    };
    Json::Value body;
    if (!qxweb::ReadJsonObject(t, "cQXMidi::PostChannel()", body))
        return qxweb::Answer(t, qxweb::Refusal(t, "Update Midi Channel", t->mBodyRefusal));
    const bool add = body.isMember("id") && qxweb::PostedNumber(body["id"]) == -1;
    const char* const title = add ? "Add Midi Channel" : "Update Midi Channel";
    std::string message;
    if (!qxweb::CheckFields(body, rules, message)) return qxweb::Refuse(t, title, message);

    // What the post leaves out keeps the stored value, or a new mapping's.
    cQXMidi_Channel row;
    Json::Value stored = NewMapping();
    if (!add) {
        if (!body.isMember("id")) return qxweb::Refuse(t, title, "id must be -1 (a new mapping) or name a stored one");
        const int64 id = qxweb::PostedNumber(body["id"]);
        if (!row.SelectById(static_cast<uint32>(id)))
            return qxweb::Refuse(t, title, "id " + std::to_string(id) + " does not exist");
        stored = Json::Value(Json::objectValue);
        row.ToJson(stored);
    }
    // Only the form's own members: one nested in another would land in the form under its name.
    Json::Value posted(Json::objectValue);
    for (const qxweb::cFieldRule& rule : rules)
        if (body.isMember(rule.mName)) posted[rule.mName] = body[rule.mName];
    tAutoRefCount<cIConfig> current(cConfig::Create());
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (current.Get() == nullptr || form.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
    current->LoadJSON(stored, nullptr);
    qxweb::FillForm(*form, current.Get(), posted);
    row.FromConfig(*form);

    const uint32 command = row.mCmdId.Get();
    if (posted.isMember("commandid") && command != 0 && !qxweb::CommandExists(command))
        return qxweb::Refuse(t, title, "commandid must be 0 (none) or name a stored command");
    // One mapping per note and event: the table's unique index would refuse the save.
    cQXMidi_Channel same;
    if (same.SelectByChannelId(0, row.mChannelId.Get(), row.mEvent.Get()) &&
        (add || same.mId.Get() != row.mId.Get()))
        return qxweb::Refuse(t, title,
                             cZKString::Formatted("channelid %u already has a %s mapping (id %u)", row.mChannelId.Get(),
                                                  GetMidiEventName(row.mEvent.Get()), same.mId.Get())
                                 .GetString());
    const bool saved = row.Save();
    if (!saved) ZKLog(3, kLogDB, "cQXMidi::PostChannel - the mapping could not be stored");
    Json::Value answer = qxweb::Result(title, saved);
    if (saved) answer["result"] = "Succeeded";
    return qxweb::Answer(t, answer);
}

uint32 cQXMidi::PostPlugin(cHttpTransaction* t) {
    const char* const title = "Update Midi Plugin";
    // The devices are shown signed (-1 is none), so an index takes 31 bits.
    const std::initializer_list<qxweb::cFieldRule> rules = {
        qxweb::FlagField("pluginEnabled"), qxweb::IntField("MidiInDevice", -1, kMaxDevice),
        qxweb::IntField("MidiOutDevice", -1, kMaxDevice), qxweb::IntField("noteVelocity", 0, 127)};
    Json::Value body;
    if (!qxweb::ReadJsonObject(t, "cQXMidi::PostPlugin()", body))
        return qxweb::Answer(t, qxweb::Refusal(t, title, t->mBodyRefusal));
    std::string message;
    if (!qxweb::CheckFields(body, rules, message)) return qxweb::Refuse(t, title, message);
    if (mConfig.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
    // A device is none or one the system lists now, as the page offers them: another index would
    // be stored and then dropped to none when the devices open.
    for (const bool inputs : {true, false}) {
        const char* const name = inputs ? "MidiInDevice" : "MidiOutDevice";
        if (!body.isMember(name)) continue;
        const int64 index = qxweb::PostedNumber(body[name]);
        const int64 count = !mSystem ? 0 : inputs ? mSystem->InputCount() : mSystem->OutputCount();
        if (index != -1 && index >= count)
            return qxweb::Refuse(t, title,
                                 std::string(name) + " must be -1 (none) or the number of a connected " +
                                     (inputs ? "input" : "output") + " device");
    }
    Json::Value posted(Json::objectValue);
    for (const qxweb::cFieldRule& rule : rules)
        if (body.isMember(rule.mName)) posted[rule.mName] = body[rule.mName];
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
    qxweb::FillForm(*form, mConfig.Get(), posted);
    Json::Value answer = qxweb::Result(title, false);
    UpdatePlugin(*form, answer);
    if (answer["message"] == ZKWeb::kNotStoredMessage) t->mResponse.SetStatusCode(503);
    return qxweb::Answer(t, answer);
}

void cQXMidi::UpdatePlugin(cIConfig& form, Json::Value& answer) {
    uint8 enabled = cIConfig::kChangeUnchanged, in = cIConfig::kChangeUnchanged, out = cIConfig::kChangeUnchanged,
          velocity = cIConfig::kChangeUnchanged;
    // A refused save puts the settings back: the running plugin keeps to what is stored.
    if (!qxweb::SaveChange(*mConfig, [&] {
            mConfig->SetBool(kKey_pluginEnabled, form.GetBool(kKey_pluginEnabled, false), &enabled);
            mConfig->SetUint32(KeyInDevice(), FormDevice(form, KeyInDevice()), &in);
            mConfig->SetUint32(KeyOutDevice(), FormDevice(form, KeyOutDevice()), &out);
            mConfig->SetUint32(KeyVelocity(), form.GetUint32(KeyVelocity(), 0), &velocity);
        })) {
        ZKLog(3, kLogMAIN, "cQXMidi::UpdatePlugin - the settings could not be saved; nothing changed");
        answer["result"] = "Failed";
        answer["message"] = ZKWeb::kNotStoredMessage;
        return;
    }
    answer["result"] = "No Change";
    if (enabled == cIConfig::kChangeOff) {
        CloseMidi();
        answer["result"] = "Plugin Disabled";
    } else if (enabled == cIConfig::kChangeOn) {
        answer["result"] = InitMidi() ? "Plugin Enabled" : "Plugin Disabled";
    } else if (in == cIConfig::kChangeOn || out == cIConfig::kChangeOn) {
        CloseMidi();
        InitMidi();
        answer["result"] = "Updated MIDI device(s)";
    }
}
