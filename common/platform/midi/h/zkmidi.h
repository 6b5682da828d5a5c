#pragma once
// The MIDI layer: lists input and output devices, opens one of each, delivers what an input
// receives (each message as its three bytes and the milliseconds since the input started) on a
// thread of the layer, and sends short messages on an output.
//
// Systems: the ALSA sequencer (devices are other clients' ports; the layer subscribes to them
// as client "Chirpadoo"), a loopback (one input and one output: what the output sends arrives at
// the input) and a recording fake for tests.
//
// Threads: every call may come from any thread; a device's calls may overlap (a song thread
// sending while the main thread closes: the send after the close fails with kErrInvalidHandle).
// The input callback runs on the layer's thread and never after Close has returned.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zkplatform_types.h"

namespace ZKMidi {

// Result codes (0 = success), the numbers of the multimedia system the plugin reports.
enum eResult : int32 {
    kOk = 0,
    kErrBadDeviceId = 2,     // the device index is out of range
    kErrAllocated = 4,       // the device is open already
    kErrNoDriver = 6,        // no MIDI system (no sequencer)
    kErrNoMemory = 7,
    kErrInvalidFlag = 10,
    kErrInvalidHandle = 11,  // the device was closed, or a callback is missing
};

// A device's capabilities. The sequencer has no maker or product ids: they read 0.
struct cDeviceCaps {
    uint16 mManufacturerId = 0;
    uint16 mProductId = 0;
    uint32 mDriverVersion = 0;
    std::string mName;  // at most kNameBytes bytes
};
constexpr size_t kNameBytes = 31;

// `text` cut to at most `bytes` bytes, never inside a UTF-8 character.
std::string CutName(const std::string& text, size_t bytes = kNameBytes);

// One message: the status byte first; unused bytes are 0.
struct cMessage {
    uint8 mBytes[3] = {0, 0, 0};
};
// A short message packed as the multimedia system packs it (status in the low byte).
inline uint32 Pack(uint8 status, uint8 data1 = 0, uint8 data2 = 0) {
    return uint32(status) | (uint32(data1) << 8) | (uint32(data2) << 16);
}
inline cMessage Unpack(uint32 packed) {
    cMessage m;
    m.mBytes[0] = uint8(packed & 0xFF);
    m.mBytes[1] = uint8((packed >> 8) & 0xFF);
    m.mBytes[2] = uint8((packed >> 16) & 0xFF);
    return m;
}
// The number of bytes a message with this status byte has (1 to 3); 0 for a byte that is no
// status or a system-exclusive start.
int32 MessageLength(uint8 status);

using tInputFn = std::function<void(const cMessage& message, uint32 msSinceStart)>;

class cInput {
public:
    virtual ~cInput() = default;
    // Messages are delivered from Start until Stop.
    virtual int32 Start() = 0;
    virtual int32 Stop() = 0;
    virtual int32 Reset() = 0;
    // Stops delivery for good; the callback has returned when this does.
    virtual int32 Close() = 0;
};

class cOutput {
public:
    virtual ~cOutput() = default;
    virtual int32 SendShort(uint32 packed) = 0;
    // Note off for every note on every channel.
    virtual int32 Reset() = 0;
    virtual int32 Close() = 0;
};

class cSystem {
public:
    virtual ~cSystem() = default;
    virtual uint32 InputCount() = 0;
    virtual uint32 OutputCount() = 0;
    virtual int32 InputCaps(uint32 index, cDeviceCaps& caps) = 0;
    virtual int32 OutputCaps(uint32 index, cDeviceCaps& caps) = 0;
    virtual int32 OpenInput(uint32 index, tInputFn callback, std::unique_ptr<cInput>& out) = 0;
    virtual int32 OpenOutput(uint32 index, std::unique_ptr<cOutput>& out) = 0;
};

// Where the layer's own problems and the ALSA library's error texts go (the ALSA library would
// print them on stderr); nothing is written without a sink.
void SetLogSink(std::function<void(const char* line)> sink);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The ALSA sequencer; without /dev/snd/seq (or when it cannot be opened) it lists no devices.
std::shared_ptr<cSystem> CreateAlsaSystem(const char* seqDevice = "/dev/snd/seq");

// ALSA's byte/event conversion of one message (snd_midi_event), the way the sequencer system
// sends and receives: bytes to an event and back. False when the bytes make no whole message.
bool RoundTripThroughEvent(const cMessage& in, cMessage& out, int32& eventType);

// A system of made-up devices for tests and the documented loopback: it records what each
// output sends and what is opened and closed, delivers injected messages to the open input on
// its own thread and, when looped, what an output sends too.
class cFakeSystem : public cSystem {
public:
    // `inputs` and `outputs` name the devices, in index order.
    cFakeSystem(std::vector<std::string> inputs, std::vector<std::string> outputs, bool loop);
    ~cFakeSystem() override;

    uint32 InputCount() override;
    uint32 OutputCount() override;
    int32 InputCaps(uint32 index, cDeviceCaps& caps) override;
    int32 OutputCaps(uint32 index, cDeviceCaps& caps) override;
    int32 OpenInput(uint32 index, tInputFn callback, std::unique_ptr<cInput>& out) override;
    int32 OpenOutput(uint32 index, std::unique_ptr<cOutput>& out) override;

    // Devices come and go (index order kept).
    void SetDevices(std::vector<std::string> inputs, std::vector<std::string> outputs);
    // The next open of that kind answers `result` instead (once).
    void FailNextOpen(bool input, int32 result);
    // Hands the message to the open, started input on the layer's thread; `ms` is its time (the
    // time since start when negative). False when no input is open and started.
    bool Inject(const cMessage& message, int64 ms = -1);
    // Waits until everything injected so far has been delivered (or dropped).
    void Drain();

    struct cSent {
        uint32 mOutput;
        cMessage mMessage;
    };
    std::vector<cSent> Sent();
    void ClearSent();
    // "open in 0", "start in", "stop in", "reset in", "close in", "open out 1", "reset out",
    // "close out", in the order they happened.
    std::vector<std::string> Calls();
    // Called on the sending thread after each message is recorded (tests pace songs with it).
    void SetOnSend(std::function<void(const cSent&)> onSend);

private:
    class cFakeInput;
    class cFakeOutput;
    struct cShared;
    std::shared_ptr<cShared> mShared;
};

// The loopback the `midiLoopback` setting chooses: one input "Loopback In", one output
// "Loopback Out".
std::shared_ptr<cSystem> CreateLoopbackSystem();

}  // namespace ZKMidi
