// Audio for the recognizer: the queue between a capturing thread and the listening thread, WAV
// recordings pushed into it, and ALSA capture on a thread of its own.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include "zkplatform_sync.h"
#include "zkplatform_thread.h"
#include "zkspeech.h"

namespace ZKSpeech {

// ---------------------------------------------------------------------------------------------
// The queue

struct cSampleQueue::cState {
    // A capacity of 0 is raised to 1, so the queue can hold at least one sample.
    explicit cState(size_t capacity) : mCapacity(std::max<size_t>(capacity, 1)) {}
    const size_t mCapacity;
    std::mutex mLock;
    std::deque<int16> mSamples;  // under mLock, as the rest
    // Counts every sample ever pushed, later dropped ones included. Less the samples still
    // waiting, it gives the stream position of the oldest one.
    uint64 mPushed = 0;
    uint64 mDropped = 0;
    // Once set it stays set, and the first reason is kept.
    bool mFailed = false;
    std::string mReason;
    // Readable while samples wait or after a failure.
    ZKPlatform::cCountingSemaphore mReady{1};

    // Under mLock: the ready handle follows what is there.
    void UpdateReady() {
        // Has to run after each change to the samples or the failure. After a failure the handle
        // stays readable even when the queue is empty, so a listener wakes up to find the error.
        if (!mSamples.empty() || mFailed)
            mReady.Post();
        else
            mReady.TryTake(1);
    }
};

cSampleQueue::cSampleQueue(size_t capacity) : mState(std::make_unique<cState>(capacity)) {}
// Defined here because the unique_ptr can destroy cState only where the type is complete.
cSampleQueue::~cSampleQueue() = default;

// Does not wait for the reader: when the queue is full the oldest samples go. With a capacity of
// 1000 and 900 waiting, a push of 300 drops 200, and the next Pop reports a position 200 further
// on, which is how a reader can notice the gap.
void cSampleQueue::Push(const int16* samples, size_t count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(mState->mLock);
    mState->mSamples.insert(mState->mSamples.end(), samples, samples + count);
    mState->mPushed += count;
    if (mState->mSamples.size() > mState->mCapacity) {
        const size_t over = mState->mSamples.size() - mState->mCapacity;
        mState->mSamples.erase(mState->mSamples.begin(), mState->mSamples.begin() + static_cast<long>(over));
        mState->mDropped += over;
    }
    mState->UpdateReady();
}

void cSampleQueue::PushSilence(uint32 ms) {
    // Widened before the multiplication, so that a long time does not overflow 32 bits. 250 ms at
    // 16 kHz make 4000 samples.
    const std::vector<int16> silence(static_cast<size_t>(ms) * kCaptureRate / 1000, 0);
    Push(silence.data(), silence.size());
}

namespace {

// Put together byte by byte, so neither alignment nor the host's byte order matters: 80 3E 00 00
// gives 16000. The top byte is widened first because shifting it as an int could run into the sign
// bit.
uint32 Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32>(p[3]) << 24); }
uint16 Le16(const unsigned char* p) { return static_cast<uint16>(p[0] | (p[1] << 8)); }

// The samples of a 16 kHz mono 16-bit PCM WAV file; false with the reason.
bool ReadWav(const std::string& path, std::vector<int16>* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This catches a file that did not open. An empty file gets past it and is refused by the size
    // check below.
    if (!in.good() && !in.eof()) {
        *error = path + " cannot be read";
        return false;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The size is tested first, so the comparisons stay inside the data. The length stored in the
    // RIFF header is not used.
    if (bytes.size() < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        *error = path + " is not a WAV file";
        return false;
    }
    bool format = false;
    // Walks the chunks, each a four-byte name and a four-byte size followed by its body. The
    // condition keeps the whole chunk header inside the file.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32 size = Le32(data + at + 4);
        const size_t body = at + 8;
        // Subtracting from the file's size, which is at least `body` here, avoids a sum that could
        // overflow. A chunk claiming more than the file holds ends the walk, and the file is
        // refused.
        if (size > bytes.size() - body) break;
        if (std::memcmp(data + at, "fmt ", 4) == 0 && size >= 16) {
            // The fields are the format tag (1 is plain PCM), the channels, the rate and, at
            // offset 14, the bits per sample. The extensible format has another tag and is refused
            // even when it carries PCM.
            format = Le16(data + body) == 1 && Le16(data + body + 2) == 1 &&
                     Le32(data + body + 4) == static_cast<uint32>(kCaptureRate) && Le16(data + body + 14) == 16;
            if (!format) {
                *error = path + " is not 16 kHz mono 16-bit PCM";
                return false;
            }
        } else if (std::memcmp(data + at, "data", 4) == 0 && format) {
            // An odd last byte is left out. Only the first data chunk after a format chunk is
            // read.
            out->resize(size / 2);
            for (size_t i = 0; i < out->size(); ++i) (*out)[i] = static_cast<int16>(Le16(data + body + 2 * i));
            return true;
        }
        // Chunks start at even offsets: a body of 5 bytes is followed by one byte of padding.
        at = body + size + (size & 1);
    }
    *error = path + " holds no 16 kHz mono 16-bit PCM samples";
    return false;
}

}  // namespace

bool cSampleQueue::PushWav(const std::string& path, uint32 silenceMs, std::string* error) {
    std::vector<int16> samples;
    // The file is read completely before anything is pushed, so a bad one leaves the queue as it
    // was.
    if (!ReadWav(path, &samples, error)) return false;
    // Sound and silence go in with one Push, so samples from another thread cannot land between
    // them.
    samples.resize(samples.size() + static_cast<size_t>(silenceMs) * kCaptureRate / 1000, 0);
    Push(samples.data(), samples.size());
    return true;
}

// `position` is the place in the stream of the first sample handed out, worked out before the
// samples are removed: with 1000 pushed and 300 waiting it is 700. It is set even when nothing
// waits and the result is 0.
size_t cSampleQueue::Pop(int16* out, size_t count, uint64* position) {
    std::lock_guard<std::mutex> lock(mState->mLock);
    const size_t n = std::min(count, mState->mSamples.size());
    *position = mState->mPushed - mState->mSamples.size();
    std::copy_n(mState->mSamples.begin(), n, out);
    mState->mSamples.erase(mState->mSamples.begin(), mState->mSamples.begin() + static_cast<long>(n));
    mState->UpdateReady();
    return n;
}

void cSampleQueue::Fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mState->mLock);
    if (mState->mFailed) return;
    mState->mFailed = true;
    mState->mReason = reason;
    mState->UpdateReady();
}

bool cSampleQueue::Failed(std::string* reason) {
    std::lock_guard<std::mutex> lock(mState->mLock);
    // `reason` may be null, and it is left alone while there is no failure.
    if (mState->mFailed && reason != nullptr) *reason = mState->mReason;
    return mState->mFailed;
}

size_t cSampleQueue::Waiting() {
    std::lock_guard<std::mutex> lock(mState->mLock);
    return mState->mSamples.size();
}

uint64 cSampleQueue::Pushed() {
    std::lock_guard<std::mutex> lock(mState->mLock);
    return mState->mPushed;
}

uint64 cSampleQueue::Dropped() {
    std::lock_guard<std::mutex> lock(mState->mLock);
    return mState->mDropped;
}

ZKHandle cSampleQueue::GetReadyHandle() { return mState->mReady.GetHandle(); }

// ---------------------------------------------------------------------------------------------
// Sources

namespace {

// What every source reads: a queue. The waiting samples go first; a failure shows once they
// are read.
class cQueueSource : public cAudioSource {
public:
    explicit cQueueSource(std::shared_ptr<cSampleQueue> queue) : mQueue(std::move(queue)) {}
    bool Start(std::string*) override { return true; }
    // Answers the number of samples, 0 when none are there yet, or -1 with the reason after a
    // failure. Failed is asked only when Pop came back empty, so sound captured before the failure
    // is still delivered.
    int64 Read(int16* out, size_t count, uint64* position, std::string* error) override {
        const size_t n = mQueue->Pop(out, count, position);
        if (n > 0) return static_cast<int64>(n);
        return mQueue->Failed(error) ? -1 : 0;
    }
    // Includes samples the queue has dropped, so it can run ahead of what was read.
    uint64 Captured() override { return mQueue->Pushed(); }
    ZKHandle GetReadyHandle() override { return mQueue->GetReadyHandle(); }

protected:
    std::shared_ptr<cSampleQueue> mQueue;
};

// One read of the capture thread: 100 ms.
constexpr snd_pcm_uframes_t kCaptureChunk = kCaptureRate / 10;

class cAlsaCaptureSource : public cQueueSource {
public:
    // An empty device name means "default", and without a clock from the caller the monotonic one
    // is used. The device itself is opened in Start.
    cAlsaCaptureSource(std::string device, std::function<uint64()> nowNs)
        : cQueueSource(std::make_shared<cSampleQueue>()),
          mDevice(device.empty() ? std::string("default") : std::move(device)),
          mNowNs(nowNs ? std::move(nowNs) : std::function<uint64()>(&ZKPlatform::MonotonicNs)) {}
    ~cAlsaCaptureSource() override {
        // The thread uses the device and the queue, so it is stopped and joined before the device
        // is closed. The post makes the stop handle readable, which ends a poll under way.
        if (mThread.IsValid()) {
            mStop.Post();
            mThread.TimedJoin(ZKPlatform::kInfinite);
        }
        if (mPcm != nullptr) snd_pcm_close(mPcm);
    }

    bool Start(std::string* error) override {
        if (mPcm != nullptr) return true;
        // A changed configuration (ALSA_CONFIG_PATH, a new card) counts.
        snd_config_update();
        // Non-blocking, so a busy device fails at once instead of holding up the caller, and a
        // read without audio returns -EAGAIN.
        int r = snd_pcm_open(&mPcm, mDevice.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (r < 0) {
            mPcm = nullptr;
            *error = "the capture device " + mDevice + " does not open: " + snd_strerror(r);
            return false;
        }
        // ALSA converts the device's own format and rate; half a second of buffer inside it.
        r = snd_pcm_set_params(mPcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kCaptureRate, 1, 500000);
        // Started explicitly because Run polls before its first read, and a capture stream that is
        // not running has no audio to report.
        if (r >= 0) r = snd_pcm_start(mPcm);
        if (r < 0) {
            *error = "the capture device " + mDevice + " does not record 16 kHz mono: " + snd_strerror(r);
            return false;
        }
        // A lambda without captures can serve as a plain function, so the object travels as the
        // argument. The thread comes last, when the device is already recording.
        if (!mThread.Create([](void* self) { static_cast<cAlsaCaptureSource*>(self)->Run(); }, this)) {
            *error = "the capture thread could not be made";
            return false;
        }
        return true;
    }

private:
    // Whether the stop descriptor was written; waits up to `ms` for it (or, with `pcm`, for the
    // device to have audio).
    bool Wait(int ms, bool pcm) {
        // Seven places for the device's descriptors and one for the stop handle, which goes right
        // after those in use.
        pollfd fds[8];
        int count = 0;
        if (pcm) count = std::min(snd_pcm_poll_descriptors(mPcm, fds, 7), 7);
        // If the device gives no descriptors because of an error, the stop handle alone is
        // watched.
        if (count < 0) count = 0;
        fds[count] = {mStop.GetHandle(), POLLIN, 0};
        // A poll that fails counts as a stop, so the thread ends rather than spinning. An
        // interrupted one leaves revents at 0 and reads as no stop.
        if (poll(fds, static_cast<nfds_t>(count + 1), ms) < 0 && errno != EINTR) return true;
        // Audio and a timeout both give false; the read that follows tells them apart.
        return (fds[count].revents & POLLIN) != 0;
    }

    void Run() {
        ZKPlatform::SetThreadName(ZKPlatform::CurrentThreadId(), "zkspeech-mic");
        std::vector<int16> chunk(kCaptureChunk);
        const uint64 start = mNowNs();
        // Frames read since `start`; the pacing below compares them with the clock.
        uint64 frames = 0;
        for (;;) {
            // Ahead of real time by more than a chunk: a device without a clock of its own.
            const uint64 due = start + (frames > kCaptureChunk ? (frames - kCaptureChunk) * 1000000000ull / kCaptureRate : 0);
            // After 4800 frames, 0.3 s of sound, the next read is due 0.2 s after the start, one
            // chunk early. A real device never gets ahead of that, while one that always has data
            // would otherwise flood the queue.
            const uint64 now = mNowNs();
            if (now < due) {
                // The extra millisecond rounds up, since a rest below 1 ms would make the wait 0
                // and the loop spin. The limit of 100 ms has the clock read again regularly.
                if (Wait(static_cast<int>(std::min<uint64>((due - now) / 1000000 + 1, 100)), false)) return;
                continue;
            }
            // The time limit is no error: the read then finds nothing and the loop comes round
            // again.
            if (Wait(1000, true)) return;
            const snd_pcm_sframes_t n = snd_pcm_readi(mPcm, chunk.data(), kCaptureChunk);
            if (n == -EAGAIN) continue;
            if (n < 0) {
                // An overrun or a suspend is recovered from; anything else ends the capture.
                const int r = snd_pcm_recover(mPcm, static_cast<int>(n), 1);
                // Recovery only prepares the stream, so capture has to be started again. If either
                // step fails, the read's own error is the one reported.
                if (r >= 0 && snd_pcm_start(mPcm) >= 0) continue;
                mQueue->Fail("the capture device " + mDevice + " failed: " + snd_strerror(static_cast<int>(n)));
                return;
            }
            // A read may return less than a full chunk, so only the `n` frames it filled are
            // passed on. In mono one frame is one sample.
            mQueue->Push(chunk.data(), static_cast<size_t>(n));
            frames += static_cast<uint64>(n);
        }
    }

    const std::string mDevice;
    const std::function<uint64()> mNowNs;
    snd_pcm_t* mPcm = nullptr;
    ZKPlatform::cCountingSemaphore mStop{1};
    ZKPlatform::cOSThread mThread;
};

}  // namespace

std::unique_ptr<cAudioSource> CreateQueueSource(std::shared_ptr<cSampleQueue> queue) {
    return std::make_unique<cQueueSource>(std::move(queue));
}

std::unique_ptr<cAudioSource> CreateAlsaCaptureSource(const std::string& device, std::function<uint64()> nowNs) {
    return std::make_unique<cAlsaCaptureSource>(device, std::move(nowNs));
}

}  // namespace ZKSpeech
