#pragma once
// The MIDI plugin ("qxmidi"): notes played on a MIDI input device run custom commands (the
// mapping table), and viewers' chat commands play short melodies on a MIDI output device through
// the token qxmidi_midi (play a score, save one, play the saved one).
//
// Threads: the input device's thread only posts what arrived (cQXMidiInput) to the main thread,
// where it is decoded and looked up. Songs play on one joinable song thread at a time; it is
// stopped and joined before the output closes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <json/value.h>

#include "qxevents.h"
#include "qxmidi_score.h"
#include "tcallback.h"
#include "zkeventhandler.h"
#include "zkmidi.h"
#include "zkplugin.h"

class cHttpTransaction;
class cIVQScript;
class cQXMidi_Channel;

namespace qxmidi {
constexpr const char* kPluginId = "qxmidi";
// The most songs waiting to be played.
constexpr size_t kMaxQueuedSongs = 20;
constexpr uint32 kDeviceCheckTicks = 300;
constexpr const char* kUnable = "Unable to play MIDI compositions at this time";
}  // namespace qxmidi

// One message an input device received, posted from its thread.
class cQXMidiInput : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_MidiInput;
    cQXMidiInput() : cZKEvent(kIID) {}
    const char* GetName() override { return "cQXMidiInput"; }
    uint8 mBytes[3] = {0, 0, 0};
    uint32 mTime = 0;  // ms since the input started
};

// How a song waits between notes: a wait that Stop ends at once (for good, until Rearm). The
// waits of one song follow a schedule from its start, so the time the sends take does not add up.
class cQXMidiSongClock {
public:
    virtual ~cQXMidiSongClock() = default;
    // A song starts: its schedule begins now.
    virtual void Begin();
    // Waits until `ms` after the end of the last wait; false when stopped.
    virtual bool Wait(uint32 ms);
    void Stop();
    void Rearm();

protected:
    std::mutex mLock;
    std::condition_variable mWake;
    bool mStopped = false;
    std::chrono::steady_clock::time_point mNext;
};

class cQXMidi : public cZKPlugin {
public:
    cQXMidi();
    ~cQXMidi() override;

    // Before Init: the MIDI system (else the loopback with the setting midiLoopback, or ALSA) and
    // the song clock.
    void SetMidiSystem(std::shared_ptr<ZKMidi::cSystem> system) { mSystem = std::move(system); }
    void SetSongClock(std::shared_ptr<cQXMidiSongClock> clock) { mClock = std::move(clock); }

    bool Init(uint32 number) override;
    // Stops the song, closes the devices, removes the routes, the chat subscription and the token.
    bool Shutdown() override;
    int32 Update(uint32 tick, float elapsed) override;
    // "enabled", "MidiInDeviceName", "MidiOutDeviceName".
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(qxmidi::kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Devices.
    bool InitMidi();
    void CloseMidi();
    bool OpenMidiIn(uint32 index);
    bool OpenMidiOut(uint32 index);
    void EnumMidiIn(const std::function<void(const cZKString&, uint32)>& each);
    void EnumMidiOut(const std::function<void(const cZKString&, uint32)>& each);
    void CheckDevices(uint32 tick);
    static void LogMidiError(int32 result);
    bool IsInputOpen() const { return mIn != nullptr; }
    bool IsOutputOpen() const { return mOut != nullptr; }

    // A message from the input, on the main thread.
    void OnMidiData(const uint8 bytes[3], uint32 time);
    void OnNoteOn(uint32 time, uint32 note, uint32 velocity);
    void OnNoteOff(uint32 time, uint32 note, uint32 velocity);

    // Songs.
    cZKString OnMidiToken(cIConfig* params);
    uint32 GetInstrument(cIConfig* params);
    void PlayNextSong();
    // Stops a playing song and waits for its thread.
    void StopSong();
    bool IsPlaying() const { return mPlaying.load(); }
    size_t QueuedSongs() const { return mSongs.size(); }

    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);

protected:
    void Enumerate(bool inputs, const std::function<void(const cZKString&, uint32)>& each);
    // The mapping form: a new row (id -1) or a change of a stored one.
    uint32 PostChannel(cHttpTransaction* transaction);
    // The settings form: the switch, the devices and the velocity.
    uint32 PostPlugin(cHttpTransaction* transaction);
    // Stores the checked form and opens or closes the devices; the answer's "result" says which.
    void UpdatePlugin(cIConfig& form, Json::Value& answer);
    void PlaySong(tAutoRefCount<cMidiSong> song);
    void PostNote(uint32 note, uint32 event);
    // The mapping row of a note, by a statement kept prepared between notes.
    bool FindMapping(uint32 note, uint32 event, cQXMidi_Channel& row);
    bool QueueSong(int32 instrument, const cZKString& score);
    cZKString SaveSong(cIConfig* params);
    cZKString LoadAndPlay(cIConfig* params);
    void RegisterTokens();
    uint32 OnChannelMsg(cChannelMsg*) { return 0; }
    uint32 OnInputEvent(cQXMidiInput* e);

    std::shared_ptr<ZKMidi::cSystem> mSystem;
    std::shared_ptr<cQXMidiSongClock> mClock;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<CallbackBase> mChatCallback;
    tAutoRefCount<CallbackBase> mInputCallback;
    bool mTokenRegistered = false;

    uint32 mNextDeviceCheck = 0;
    uint32 mCurrentProgram = 0;
    uint32 mInDevices = 0;
    uint32 mOutDevices = 0;
    qxmidi::cInstruments mInstruments;
    std::unique_ptr<ZKMidi::cInput> mIn;
    std::unique_ptr<ZKMidi::cOutput> mOut;
    std::deque<tAutoRefCount<cMidiSong>> mSongs;
    std::atomic<bool> mPlaying{false};
    std::thread mSongThread;
    struct cKept;
    std::unique_ptr<cKept> mKept;

    const cZKString mUrlDataPlugin{"/plugin/qxmidi/data/plugin"};
    const cZKString mUrlConfigPlugin{"/plugin/qxmidi/config/plugin"};
    const cZKString mUrlDataChannels{"/plugin/qxmidi/data/channels"};
    const cZKString mUrlDataChannel{"/plugin/qxmidi/data/channel"};
    const cZKString mUrlConfigChannel{"/plugin/qxmidi/config/channel"};
    const cZKString mUrlOptionsDevices{"/plugin/qxmidi/options/devices"};
    const cZKString mUrlDeleteChannel{"/plugin/qxmidi/delete/channel"};
};
