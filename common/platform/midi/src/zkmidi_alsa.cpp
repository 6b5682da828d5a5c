// MIDI devices through the ALSA sequencer: other clients' ports, subscribed to by ports of the
// layer's own client "Chirpadoo".
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "zkmidi.h"

namespace ZKMidi {

namespace {

constexpr const char* kClientName = "Chirpadoo";
using tClock = std::chrono::steady_clock;

// Handler in the form the ALSA library calls: the text is formatted here because Log takes its own
// argument list. It is cut to 383 bytes and a terminator, and a null `file` or `function` reads
// "?".
void AlsaErrorToLog(const char* file, int line, const char* function, int err, const char* format, ...) {
    char text[384];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Log("ALSA: %s (%s:%d %s, error %d)", text, file != nullptr ? file : "?", line, function != nullptr ? function : "?",
        err);
}

// The handler is set for the whole process, so one installation serves every later open; call_once
// covers threads that open at the same moment.
void InstallErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(AlsaErrorToLog); });
}

// Address of a device's port: the two numbers are what a subscription needs, the name goes into
// capabilities and log lines.
struct cPortRef {
    int mClient = 0;
    int mPort = 0;
    std::string mName;
};

// A sequencer handle of the layer's client; null when the sequencer cannot be opened.
snd_seq_t* OpenSequencer(const std::string& device) {
    // `device` serves as a gate; the open below goes by the library's "default". Checking first
    // means that without a sequencer no ALSA call is made that could report an error.
    if (access(device.c_str(), R_OK | W_OK) != 0) return nullptr;
    InstallErrorHandler();
    snd_seq_t* seq = nullptr;
    // Mode 0 opens the handle blocking; OpenInput switches its own to non-blocking afterwards. The
    // caller owns the handle and has to close it.
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return nullptr;
    snd_seq_set_client_name(seq, kClientName);
    return seq;
}

// The ports of other clients that offer `caps`, in enumeration order. Our own ports are hidden
// from listings (no export), so a second client of this program never lists them.
std::vector<cPortRef> ListPorts(snd_seq_t* seq, unsigned int caps) {
    std::vector<cPortRef> ports;
    if (seq == nullptr) return ports;
    const int self = snd_seq_client_id(seq);
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    // The alloca macros take stack memory that lasts until the function returns, so they stay
    // outside the loops and both records are reused.
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // -1 stands before the first client; each query moves on to the next one and a negative result
    // ends the loop.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        // The system client's timer and announcements are no instruments.
        if (id == self || id == SND_SEQ_CLIENT_SYSTEM) continue;
        snd_seq_port_info_set_client(port, id);
        // The port search has to start over for each client, or it would go on from the previous
        // client's last port.
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            const unsigned int have = snd_seq_port_info_get_capability(port);
            // All bits of `caps` must be present: a port with CAP_READ but without CAP_SUBS_READ
            // cannot be subscribed to and is skipped.
            if ((have & SND_SEQ_PORT_CAP_NO_EXPORT) != 0 || (have & caps) != caps) continue;
            cPortRef ref;
            ref.mClient = id;
            ref.mPort = snd_seq_port_info_get_port(port);
            // A client "Piano" with a port "Out" is listed as "Piano:Out", cut to 31 bytes.
            ref.mName = CutName(std::string(snd_seq_client_info_get_name(client)) + ":" +
                                snd_seq_port_info_get_name(port));
            ports.push_back(ref);
        }
    }
    return ports;
}

// Directions are seen from the device: an input is a port we can read from. Subscribe gives our
// own port the opposite pair.
constexpr unsigned int kInputCaps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned int kOutputCaps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

// One converter per direction; running status is never used, so each message has its status.
struct cConverter {
    snd_midi_event_t* mParser = nullptr;
    cConverter() {
        // When the parser cannot be created it stays null, and Encode and Decode then return
        // false.
        if (snd_midi_event_new(16, &mParser) == 0) snd_midi_event_no_status(mParser, 1);
    }
    ~cConverter() {
        if (mParser != nullptr) snd_midi_event_free(mParser);
    }
    // The length comes from the status byte, so surplus bytes are ignored: 0x90 takes three bytes,
    // 0xC0 takes two. The reset drops whatever an earlier incomplete message left in the parser.
    // Success needs every byte consumed and a real event as the result.
    bool Encode(const cMessage& m, snd_seq_event_t& ev) {
        const int32 length = MessageLength(m.mBytes[0]);
        if (mParser == nullptr || length == 0) return false;
        snd_midi_event_reset_encode(mParser);
        snd_seq_ev_clear(&ev);
        const long used = snd_midi_event_encode(mParser, m.mBytes, length, &ev);
        return used == length && ev.type != SND_SEQ_EVENT_NONE;
    }
    bool Decode(const snd_seq_event_t& ev, cMessage& m) {
        if (mParser == nullptr) return false;
        unsigned char bytes[16];
        snd_midi_event_reset_decode(mParser);
        const long n = snd_midi_event_decode(mParser, bytes, sizeof bytes, &ev);
        // Events that are no MIDI message give an error, and longer ones, such as most
        // system-exclusive data, do not fit `mBytes`. Both are refused, which also keeps the copy
        // below in range.
        if (n <= 0 || n > 3) return false;
        m = cMessage();
        for (long i = 0; i < n; ++i) m.mBytes[i] = bytes[i];
        return true;
    }
};

// Owns the sequencer handle and the thread that reads it. The thread runs from construction to
// Close; Start and Stop merely switch whether its messages reach the callback.
class cAlsaInput : public cInput {
public:
    cAlsaInput(snd_seq_t* seq, int port, tInputFn callback)
        : mSeq(seq), mPort(port), mCallback(std::move(callback)), mWake(eventfd(0, EFD_CLOEXEC)) {
        mThread = std::thread([this] { Run(); });
    }
    ~cAlsaInput() override { Close(); }
    int32 Start() override {
        if (mClosed) return kErrInvalidHandle;
        // The time base is stored before the flag, so the thread cannot see `mStarted` turn true
        // and still measure from the old base. Every Start sets the base again, even without a
        // Stop before it.
        mStart.store(tClock::now().time_since_epoch().count());
        mStarted = true;
        return kOk;
    }
    int32 Stop() override {
        if (mClosed) return kErrInvalidHandle;
        mStarted = false;
        return kOk;
    }
    int32 Reset() override {
        if (mClosed) return kErrInvalidHandle;
        mStarted = false;
        return kOk;
    }
    // The order matters: set the flag, wake the thread, join it, and release the descriptor and
    // the sequencer last, because Run uses both until it returns. The exchange lets one caller do
    // the teardown, so the destructor after an explicit Close does nothing. Must not be called
    // from the input callback, as the thread would be joining itself.
    int32 Close() override {
        if (mClosed.exchange(true)) return kErrInvalidHandle;
        mStarted = false;
        const uint64_t one = 1;
        if (mWake >= 0 && write(mWake, &one, sizeof one) < 0) Log("zkmidi: the input thread could not be woken");
        if (mThread.joinable()) mThread.join();
        if (mWake >= 0) close(mWake);
        snd_seq_close(mSeq);
        return kOk;
    }

private:
    void Run() {
        const int count = snd_seq_poll_descriptors_count(mSeq, POLLIN);
        std::vector<pollfd> fds(size_t(count) + 1);
        // Slot 0 is the wake-up descriptor, the ALSA descriptors follow from slot 1; hence the
        // extra element and the `+ 1` below.
        fds[0] = {mWake, POLLIN, 0};
        snd_seq_poll_descriptors(mSeq, fds.data() + 1, unsigned(count), POLLIN);
        cConverter converter;
        while (!mClosed) {
            for (auto& f : fds) f.revents = 0;
            // No timeout: the thread sleeps until an event or Close arrives. After a failed poll,
            // for example one interrupted by a signal, `mClosed` is tested again.
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) return;
            snd_seq_event_t* ev = nullptr;
            while (snd_seq_event_input(mSeq, &ev) >= 0 && ev != nullptr) {
                cMessage m;
                // Events are read even while stopped and then dropped; left unread they would keep
                // poll returning at once and be delivered late after the next Start.
                if (mStarted && converter.Decode(*ev, m)) {
                    const auto start = tClock::time_point(tClock::duration(mStart.load()));
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now() - start);
                    mCallback(m, uint32(ms.count()));
                }
                // Goes on while the library's own buffer still holds events, since poll cannot see
                // those. Otherwise it returns to poll, where the wake-up is noticed too.
                if (snd_seq_event_input_pending(mSeq, 0) <= 0) break;
            }
        }
    }
    snd_seq_t* mSeq;
    int mPort;
    tInputFn mCallback;
    int mWake;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mClosed{false};
    std::atomic<tClock::rep> mStart{0};
    std::thread mThread;
};

// `mLock` guards the handle and the converter, whose parser keeps state between calls. A null
// `mSeq` marks the output as closed, so a send that was waiting for the lock during Close gets
// kErrInvalidHandle.
class cAlsaOutput : public cOutput {
public:
    cAlsaOutput(snd_seq_t* seq, int port) : mSeq(seq), mPort(port) {}
    ~cAlsaOutput() override { Close(); }
    int32 SendShort(uint32 packed) override {
        std::lock_guard<std::mutex> hold(mLock);
        if (mSeq == nullptr) return kErrInvalidHandle;
        return Send(Unpack(packed));
    }
    int32 Reset() override {
        std::lock_guard<std::mutex> hold(mLock);
        if (mSeq == nullptr) return kErrInvalidHandle;
        // All notes off on every channel.
        for (uint8 channel = 0; channel < 16; ++channel) {
            // Controller 123 with value 0; channel 9, for example, sends 0xB9 123 0.
            cMessage m;
            m.mBytes[0] = uint8(0xB0 | channel);
            m.mBytes[1] = 123;
            Send(m);
        }
        return kOk;
    }
    int32 Close() override {
        std::lock_guard<std::mutex> hold(mLock);
        if (mSeq == nullptr) return kErrInvalidHandle;
        snd_seq_drain_output(mSeq);
        snd_seq_close(mSeq);
        mSeq = nullptr;
        return kOk;
    }

private:
    // Expects `mLock` to be held and `mSeq` to be open. A message that cannot be encoded gives
    // kErrInvalidHandle, a refusal by the sequencer kErrNoDriver.
    int32 Send(const cMessage& m) {
        snd_seq_event_t ev;
        if (!mConverter.Encode(m, ev)) return kErrInvalidHandle;
        // The addressing has to follow Encode, which clears the event. It goes to the port's
        // subscribers, here the device linked by Subscribe, at once and without a queue.
        snd_seq_ev_set_source(&ev, mPort);
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        return snd_seq_event_output_direct(mSeq, &ev) < 0 ? kErrNoDriver : kOk;
    }
    std::mutex mLock;
    snd_seq_t* mSeq;
    int mPort;
    cConverter mConverter;
};

// Keeps one handle for listing, while each opened device gets a client of its own. Devices
// therefore hold no reference to the system and can outlive it.
class cAlsaSystem : public cSystem {
public:
    explicit cAlsaSystem(std::string device) : mDevice(std::move(device)) {}
    ~cAlsaSystem() override {
        if (mQuery != nullptr) snd_seq_close(mQuery);
    }
    uint32 InputCount() override { return uint32(List(kInputCaps).size()); }
    uint32 OutputCount() override { return uint32(List(kOutputCaps).size()); }
    int32 InputCaps(uint32 index, cDeviceCaps& caps) override { return Caps(kInputCaps, index, caps); }
    int32 OutputCaps(uint32 index, cDeviceCaps& caps) override { return Caps(kOutputCaps, index, caps); }

    int32 OpenInput(uint32 index, tInputFn callback, std::unique_ptr<cInput>& out) override {
        if (!callback) return kErrInvalidHandle;
        snd_seq_t* seq = nullptr;
        int port = -1;
        if (const int32 rc = Subscribe(true, index, seq, port); rc != kOk) return rc;
        // Has to happen before the input is built, because its thread starts reading at once; a
        // blocking read would leave Close's wake-up unnoticed.
        snd_seq_nonblock(seq, 1);
        out = std::make_unique<cAlsaInput>(seq, port, std::move(callback));
        return kOk;
    }

    int32 OpenOutput(uint32 index, std::unique_ptr<cOutput>& out) override {
        snd_seq_t* seq = nullptr;
        int port = -1;
        if (const int32 rc = Subscribe(false, index, seq, port); rc != kOk) return rc;
        out = std::make_unique<cAlsaOutput>(seq, port);
        return kOk;
    }

private:
    std::vector<cPortRef> List(unsigned int caps) {
        std::lock_guard<std::mutex> hold(mLock);
        // Opened at the first listing and kept. After a failure it stays null, the list is empty,
        // and the next call tries again.
        if (mQuery == nullptr) mQuery = OpenSequencer(mDevice);
        return ListPorts(mQuery, caps);
    }
    // Lists the ports afresh, so an index means the position at this moment and may name another
    // device once ports come or go. With two ports, index 2 gives kErrBadDeviceId.
    int32 Find(unsigned int caps, uint32 index, cPortRef& ref) {
        const std::vector<cPortRef> ports = List(caps);
        if (index >= ports.size()) return kErrBadDeviceId;
        ref = ports[index];
        return kOk;
    }
    // A client of our own with one port subscribed to (input) or subscribing to (output) the
    // device's port. Our ports are hidden from other programs' listings.
    int32 Subscribe(bool input, uint32 index, snd_seq_t*& seq, int& port) {
        cPortRef device;
        if (const int32 rc = Find(input ? kInputCaps : kOutputCaps, index, device); rc != kOk) return rc;
        seq = OpenSequencer(mDevice);
        if (seq == nullptr) return kErrNoDriver;
        const unsigned int caps = input ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                                        : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        port = snd_seq_create_simple_port(seq, input ? "MIDI in" : "MIDI out", caps | SND_SEQ_PORT_CAP_NO_EXPORT,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        // A negative port number is carried into `linked`, so a failed creation and a failed
        // subscription share the cleanup below.
        const int linked = port < 0 ? port
                           : input  ? snd_seq_connect_from(seq, port, device.mClient, device.mPort)
                                    : snd_seq_connect_to(seq, port, device.mClient, device.mPort);
        if (linked < 0) {
            Log("zkmidi: could not subscribe to %s", device.mName.c_str());
            // Closing the handle also removes the client and its port. On success the handle
            // passes to the caller instead.
            snd_seq_close(seq);
            seq = nullptr;
            return kErrAllocated;
        }
        return kOk;
    }
    int32 Caps(unsigned int kind, uint32 index, cDeviceCaps& caps) {
        cPortRef ref;
        if (const int32 rc = Find(kind, index, ref); rc != kOk) return rc;
        caps = cDeviceCaps();
        caps.mName = ref.mName;
        return kOk;
    }
    std::string mDevice;
    std::mutex mLock;
    snd_seq_t* mQuery = nullptr;
};

}  // namespace

std::shared_ptr<cSystem> CreateAlsaSystem(const char* seqDevice) {
    return std::make_shared<cAlsaSystem>(seqDevice != nullptr ? seqDevice : "/dev/snd/seq");
}

bool RoundTripThroughEvent(const cMessage& in, cMessage& out, int32& eventType) {
    cConverter converter;
    snd_seq_event_t ev;
    if (!converter.Encode(in, ev)) return false;
    // Set before decoding, so the caller has the type even when the way back fails; when Encode
    // fails it is left untouched.
    eventType = ev.type;
    return converter.Decode(ev, out);
}

}  // namespace ZKMidi
