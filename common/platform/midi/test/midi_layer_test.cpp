// The MIDI layer: names and message lengths, ALSA's byte/event conversion, the fake and loopback
// systems, and the sequencer against a real client where the machine has one.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zkmidi.h"

using namespace ZKMidi;

namespace {

// Hex prints three bytes whatever the message's length, so the unused ones are set to 0 for the
// expected texts to match: Bytes(0xF8) reads "F8 00 00".
cMessage Bytes(uint8 a, uint8 b = 0, uint8 c = 0) {
    cMessage m;
    m.mBytes[0] = a;
    m.mBytes[1] = b;
    m.mBytes[2] = c;
    return m;
}

std::string Hex(const cMessage& m) {
    char text[16];
    snprintf(text, sizeof text, "%02X %02X %02X", m.mBytes[0], m.mBytes[1], m.mBytes[2]);
    return text;
}

// What an input delivered, waited for without sleeping.
class cReceived {
public:
    // The callback holds a bare pointer to this object, so the input has to stop calling it before
    // the object goes away. The tests close their inputs for that reason.
    tInputFn Callback() {
        return [this](const cMessage& m, uint32 ms) {
            // One lock covers all three lists, so a message, its time and its thread share one
            // index, and a waiter that sees the message count also sees the other two.
            std::lock_guard<std::mutex> hold(mLock);
            mMessages.push_back(Hex(m));
            mTimes.push_back(ms);
            mThreads.push_back(std::this_thread::get_id());
            mArrived.notify_all();
        };
    }
    // The count is checked before the first wait, so messages that came earlier are not missed.
    // More than `count` is fine too; false means that 10 s went by with too few.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(mLock);
        return mArrived.wait_for(hold, std::chrono::seconds(10), [&] { return mMessages.size() >= count; });
    }
    // Hands out a copy, so a test can compare it while the delivering thread goes on adding.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> hold(mLock);
        return mMessages;
    }
    // These two are read without the lock, which holds only after WaitFor has seen the message and
    // while no other is on its way.
    std::vector<uint32> mTimes;
    std::vector<std::thread::id> mThreads;

private:
    std::mutex mLock;
    std::condition_variable mArrived;
    std::vector<std::string> mMessages;
};

TEST(MidiLayer, NamesAreCutAtACharacterBoundaryAndMessagesHaveTheirLengths) {
    EXPECT_EQ(CutName("short"), "short");
    // The cut leaves at most 31 bytes, so 40 letters lose nine.
    EXPECT_EQ(CutName(std::string(40, 'a')), std::string(31, 'a'));
    // "é" is two bytes: the 31st byte would split it.
    EXPECT_EQ(CutName(std::string(30, 'a') + "\xC3\xA9" + "b"), std::string(30, 'a'));
    // Here 29 letters and the two bytes of "é" make exactly 31: the character stays whole and only
    // the "b" goes.
    EXPECT_EQ(CutName(std::string(29, 'a') + "\xC3\xA9" + "b"), std::string(29, 'a') + "\xC3\xA9");
    // Length 0 stands for a byte that starts no message of fixed length: 0x3C is a data byte, and
    // 0xF0 opens a system exclusive message, which runs until its end mark. The low four bits of a
    // channel status are the channel and must not change the length, hence 0x9F and 0xD5.
    const struct {
        uint8 status;
        int32 length;
    } lengths[] = {{0x3C, 0}, {0x80, 3}, {0x9F, 3}, {0xB0, 3}, {0xC0, 2}, {0xD5, 2}, {0xE0, 3},
                   {0xF0, 0}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF8, 1}, {0xFE, 1}, {0xFF, 1}};
    // The cast makes a failure print the status as a number; a uint8 would be streamed as a
    // character.
    for (const auto& c : lengths) EXPECT_EQ(MessageLength(c.status), c.length) << int(c.status);
    EXPECT_EQ(Hex(Unpack(Pack(0x90, 60, 100))), "90 3C 64");
}

TEST(MidiLayer, BytesConvertToSequencerEventsAndBack) {
    const struct {
        cMessage in;
        int32 type;
        const char* out;
    } cases[] = {
        {Bytes(0x90, 0x3C, 0x64), SND_SEQ_EVENT_NOTEON, "90 3C 64"},
        // A key release sent as Note On with velocity 0 stays a Note On.
        {Bytes(0x90, 0x3C, 0x00), SND_SEQ_EVENT_NOTEON, "90 3C 00"},
        {Bytes(0x80, 0x3C, 0x40), SND_SEQ_EVENT_NOTEOFF, "80 3C 40"},
        {Bytes(0x99, 0x3C, 0x64), SND_SEQ_EVENT_NOTEON, "99 3C 64"},
        {Bytes(0xC0, 0x05), SND_SEQ_EVENT_PGMCHANGE, "C0 05 00"},
        {Bytes(0xB0, 0x07, 0x64), SND_SEQ_EVENT_CONTROLLER, "B0 07 64"},
        {Bytes(0xE0, 0x00, 0x40), SND_SEQ_EVENT_PITCHBEND, "E0 00 40"},
        {Bytes(0xF8), SND_SEQ_EVENT_CLOCK, "F8 00 00"},
        {Bytes(0xFE), SND_SEQ_EVENT_SENSING, "FE 00 00"},
        {Bytes(0xFA), SND_SEQ_EVENT_START, "FA 00 00"},
    };
    for (const auto& c : cases) {
        // Names the message in the report of a check that fails in this pass of the loop.
        SCOPED_TRACE(Hex(c.in));
        cMessage out;
        // No sequencer event has type -1, so a conversion that leaves the type unset cannot match
        // the table.
        int32 type = -1;
        ASSERT_TRUE(RoundTripThroughEvent(c.in, out, type));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(Hex(out), c.out);
    }
    cMessage out;
    int32 type = -1;
    // 0x3C is below 0x80, so it is a data byte, and with no status before it there is no event to
    // make.
    EXPECT_FALSE(RoundTripThroughEvent(Bytes(0x3C, 0, 0), out, type)) << "no status byte";
}

TEST(MidiLayer, TheFakeRecordsOpensSendsAndDeliversOnItsOwnThread) {
    // Two devices each way give the ids 0 and 1, so id 2 below is the first one out of range. The
    // test expects that sends on an output do not reach the input of this system.
    cFakeSystem fake({"Keys A", "Keys B"}, {"Synth A", "Synth B"}, false);
    EXPECT_EQ(fake.InputCount(), 2u);
    EXPECT_EQ(fake.OutputCount(), 2u);
    cDeviceCaps caps;
    EXPECT_EQ(fake.InputCaps(1, caps), kOk);
    EXPECT_EQ(caps.mName, "Keys B");
    EXPECT_EQ(fake.OutputCaps(2, caps), kErrBadDeviceId);
    std::unique_ptr<cInput> in;
    std::unique_ptr<cOutput> out;
    cReceived received;
    EXPECT_EQ(fake.OpenInput(2, received.Callback(), in), kErrBadDeviceId);
    EXPECT_EQ(fake.OpenInput(0, nullptr, in), kErrInvalidHandle);
    // The planned failure is used up by one open: the same call right after it succeeds.
    fake.FailNextOpen(true, kErrNoMemory);
    EXPECT_EQ(fake.OpenInput(0, received.Callback(), in), kErrNoMemory);
    ASSERT_EQ(fake.OpenInput(0, received.Callback(), in), kOk);
    std::unique_ptr<cInput> second;
    // The second input is a different device, yet it is refused while the first one is open.
    EXPECT_EQ(fake.OpenInput(1, received.Callback(), second), kErrAllocated);
    EXPECT_FALSE(fake.Inject(Bytes(0x90, 60, 1))) << "not started";
    ASSERT_EQ(in->Start(), kOk);
    // The 5 is the message's time, which has to reach the callback unchanged.
    ASSERT_TRUE(fake.Inject(Bytes(0x90, 60, 100), 5));
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Messages()[0], "90 3C 64");
    EXPECT_EQ(received.mTimes[0], 5u);
    EXPECT_TRUE(received.mThreads[0] != std::this_thread::get_id());

    ASSERT_EQ(fake.OpenOutput(1, out), kOk);
    EXPECT_EQ(out->SendShort(Pack(0xC0, 40)), kOk);
    // 0x12 is a data byte, so the send is refused, and the count of sent messages further down
    // shows that it was not recorded either.
    EXPECT_EQ(out->SendShort(Pack(0x12)), kErrInvalidHandle) << "no status byte";
    EXPECT_EQ(received.Messages().size(), 1u) << "not looped";
    EXPECT_EQ(out->Reset(), kOk);
    EXPECT_EQ(out->Close(), kOk);
    // Close leaves the object alive, so a late send has to answer with an error.
    EXPECT_EQ(out->SendShort(Pack(0x90, 60, 1)), kErrInvalidHandle) << "after the close";
    EXPECT_EQ(in->Stop(), kOk);
    EXPECT_EQ(in->Reset(), kOk);
    EXPECT_EQ(in->Close(), kOk);
    // Three sends were tried, but the one without a status and the one after the close leave no
    // record. Program 40 is 0x28.
    ASSERT_EQ(fake.Sent().size(), 1u);
    EXPECT_EQ(fake.Sent()[0].mOutput, 1u);
    EXPECT_EQ(Hex(fake.Sent()[0].mMessage), "C0 28 00");
    // The whole list is compared, so order counts. Refused opens and single sends must not appear
    // in it.
    const std::vector<std::string> calls{"open in 0", "start in", "open out 1", "reset out",
                                         "close out", "stop in", "reset in", "close in"};
    EXPECT_EQ(fake.Calls(), calls);
}

TEST(MidiLayer, TheLoopbackDeliversWhatItsOutputSends) {
    std::shared_ptr<cSystem> loop = CreateLoopbackSystem();
    cDeviceCaps caps;
    ASSERT_EQ(loop->InputCaps(0, caps), kOk);
    EXPECT_EQ(caps.mName, "Loopback In");
    ASSERT_EQ(loop->OutputCaps(0, caps), kOk);
    EXPECT_EQ(caps.mName, "Loopback Out");
    cReceived received;
    std::unique_ptr<cInput> in;
    std::unique_ptr<cOutput> out;
    ASSERT_EQ(loop->OpenInput(0, received.Callback(), in), kOk);
    ASSERT_EQ(loop->OpenOutput(0, out), kOk);
    ASSERT_EQ(in->Start(), kOk);
    EXPECT_EQ(out->SendShort(Pack(0x90, 62, 30)), kOk);
    EXPECT_EQ(out->SendShort(Pack(0x80, 62, 0)), kOk);
    ASSERT_TRUE(received.WaitFor(2));
    // Both messages must arrive in the order they were sent: 62 is 0x3E and 30 is 0x1E.
    EXPECT_EQ(received.Messages(), (std::vector<std::string>{"90 3E 1E", "80 3E 00"}));
    EXPECT_EQ(in->Close(), kOk);
    EXPECT_EQ(out->SendShort(Pack(0x90, 62, 30)), kOk) << "nobody listens; the send still works";
}

TEST(MidiLayer, WithoutTheSequencerThereAreNoDevices) {
    // A missing device node still gives a usable system, one with empty lists, where even id 0 is
    // a bad id.
    std::shared_ptr<cSystem> none = CreateAlsaSystem("/nonexistent/snd/seq");
    EXPECT_EQ(none->InputCount(), 0u);
    EXPECT_EQ(none->OutputCount(), 0u);
    std::unique_ptr<cOutput> out;
    EXPECT_EQ(none->OpenOutput(0, out), kErrBadDeviceId);
}

// The test's own sequencer client with one port to read from (the layer's output goes there) and
// one to write from (the layer's input listens to it).
class cPeerClient {
public:
    bool Open() {
        if (snd_seq_open(&mSeq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return false;
        snd_seq_set_client_name(mSeq, "MidiLayerTest");
        // Port capabilities are named from the other client's side: WRITE lets others send to the
        // sink, and SUBS_WRITE lets them connect to it.
        mSink = snd_seq_create_simple_port(mSeq, "sink", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC);
        mSource = snd_seq_create_simple_port(mSeq, "source", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                             SND_SEQ_PORT_TYPE_MIDI_GENERIC);
        // Port numbers start at 0 and errors are negative. If a port fails, the destructor still
        // closes the client.
        return mSink >= 0 && mSource >= 0;
    }
    ~cPeerClient() {
        if (mSeq != nullptr) snd_seq_close(mSeq);
    }
    void SendNote(uint8 note) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_noteon(&ev, 0, note, 90);
        snd_seq_ev_set_source(&ev, mSource);
        // The event is addressed to the subscribers of the source port, so it reaches the layer
        // only once its input is connected there.
        snd_seq_ev_set_subs(&ev);
        // Direct delivery skips the sequencer's queues, and the output call below skips the
        // client's buffer, so nothing has to be drained.
        snd_seq_ev_set_direct(&ev);
        snd_seq_event_output_direct(mSeq, &ev);
    }
    // The next event at the sink (as type, note/param), waiting at most 10 s.
    bool Read(int& type, int& value) {
        pollfd fd;
        snd_seq_poll_descriptors(mSeq, &fd, 1, POLLIN);
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            // Without this the read would block on an empty queue and the time limit of the poll
            // below would never apply.
            snd_seq_nonblock(mSeq, 1);
            if (snd_seq_event_input(mSeq, &ev) >= 0 && ev != nullptr) {
                // Connecting to a port or leaving it puts a notice in its queue. Taken as an
                // event, it would shift the expected song by one.
                if (ev->type == SND_SEQ_EVENT_PORT_SUBSCRIBED || ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) continue;
                type = ev->type;
                // The event's data is a union: a program change keeps its number in the control
                // part, a note in the note part.
                value = ev->type == SND_SEQ_EVENT_PGMCHANGE ? ev->data.control.value : ev->data.note.note;
                return true;
            }
            if (poll(&fd, 1, 10000) <= 0) return false;
        }
    }
    // Looks a port up by its "client:port" name, because other clients on the machine may take up
    // list places before it. Inputs and outputs are numbered apart, and -1 means not listed.
    int Index(cSystem& system, bool input, const char* port) {
        const std::string want = std::string("MidiLayerTest:") + port;
        const uint32 n = input ? system.InputCount() : system.OutputCount();
        for (uint32 i = 0; i < n; ++i) {
            cDeviceCaps caps;
            if ((input ? system.InputCaps(i, caps) : system.OutputCaps(i, caps)) == kOk && caps.mName == want)
                return int(i);
        }
        return -1;
    }
    snd_seq_t* mSeq = nullptr;
    int mSink = -1;
    int mSource = -1;
};

TEST(MidiLayer, TheSequencerSendsToAndReceivesFromAnotherClient) {
    // Without the device node only the empty lists can be checked. Both rights are asked for
    // because the peer opens the sequencer in both directions.
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
        std::shared_ptr<cSystem> alsa = CreateAlsaSystem();
        EXPECT_EQ(alsa->InputCount(), 0u);
        EXPECT_EQ(alsa->OutputCount(), 0u);
        GTEST_SKIP() << "no ALSA sequencer (/dev/snd/seq absent)";
    }
    std::vector<std::string> logged;
    SetLogSink([&](const char* line) { logged.push_back(line); });
    // The peer opens before the layer is made, so that its ports are there to be listed.
    cPeerClient peer;
    ASSERT_TRUE(peer.Open());
    std::shared_ptr<cSystem> alsa = CreateAlsaSystem();
    // Directions are seen from the layer: its output is the peer's sink, its input the peer's
    // source.
    const int out = peer.Index(*alsa, false, "sink");
    const int in = peer.Index(*alsa, true, "source");
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    std::unique_ptr<cOutput> output;
    ASSERT_EQ(alsa->OpenOutput(uint32(out), output), kOk);
    // A short song: program, then note on and off pairs.
    const uint32 song[] = {Pack(0xC0, 40), Pack(0x90, 60, 32), Pack(0x80, 60, 0), Pack(0x90, 62, 32)};
    // The whole song is sent before the first read, so the events wait at the sink and their order
    // is tested too.
    for (uint32 m : song) ASSERT_EQ(output->SendShort(m), kOk);
    const std::pair<int, int> expected[] = {{SND_SEQ_EVENT_PGMCHANGE, 40},
                                            {SND_SEQ_EVENT_NOTEON, 60},
                                            {SND_SEQ_EVENT_NOTEOFF, 60},
                                            {SND_SEQ_EVENT_NOTEON, 62}};
    for (const auto& e : expected) {
        int type = -1, value = -1;
        ASSERT_TRUE(peer.Read(type, value));
        EXPECT_EQ(type, e.first);
        EXPECT_EQ(value, e.second);
    }
    cReceived received;
    std::unique_ptr<cInput> input;
    ASSERT_EQ(alsa->OpenInput(uint32(in), received.Callback(), input), kOk);
    ASSERT_EQ(input->Start(), kOk);
    peer.SendNote(64);
    ASSERT_TRUE(received.WaitFor(1));
    // Note 64 is 0x40 and SendNote's velocity 90 is 0x5A, on channel 0.
    EXPECT_EQ(received.Messages()[0], "90 40 5A");
    EXPECT_EQ(input->Close(), kOk);
    EXPECT_EQ(output->Close(), kOk);
    EXPECT_EQ(output->SendShort(Pack(0x90, 60, 1)), kErrInvalidHandle);
    // The sink writes into this test's own vector, so it has to be removed before the vector goes.
    SetLogSink(nullptr);
}

}  // namespace
