// The speech engine: its start (the recognizer loads on a thread of the plugin's own, the rest is
// done on the main thread when it has loaded), its stop, voice input and the speech thread.
#include <memory>

#include "qxspeech_internal.h"
#include "zkassert.h"
#include "zklog.h"
#include "zkmemory.h"

using namespace qxspeech;

namespace {

// What the start thread needs; the thread owns it.
struct cStartJob {
    std::shared_ptr<ZKSpeech::cSpeechLayer> mLayer;
    std::string mModelFolder;
    tAutoRefCount<cIZKEventHandler> mEvents;
};

void RunStartJob(void* arg) {
    std::unique_ptr<cStartJob> job(static_cast<cStartJob*>(arg));
    ZKPlatform::SetThreadName(ZKPlatform::CurrentThreadId(), "qxspeech-start");
    ZKLog(6, kLogSIMU, "QXSpeech: create recoginition engine");
    tAutoRefCount<cQXSpeechWork> work(new ZK_NEW_TOP(kMemEvents, "cQXSpeechWork")
                                          cQXSpeechWork(cQXSpeechWork::kEngineStarted));
    if (work.Get() == nullptr) return;
    work->mRecognizer = job->mLayer->CreateRecognizer(job->mModelFolder, &work->mError);
    job->mEvents->PostEvent(work.Get());
}

}  // namespace

void cQXSpeech::InitSpeech() {
    // Switched off, starting or up: nothing to do.
    if (!IsEnabled() || mStarting || mRunning.load() || mEvents.Get() == nullptr) return;
    JoinStartThread();
    const cZKString folder = mConfig->GetString(kKeySpeechModelFolder);
    cStartJob* job = new ZK_NEW(kMemMisc, "cStartJob")
        cStartJob{mLayer, folder.Length() > 0 ? folder.GetString() : ZKSpeech::kDefaultModelFolder, mEvents};
    if (job == nullptr) return;
    if (!mStartThread.Create(&RunStartJob, job)) {
        delete job;
        FailSpeechStart("Speech thread failed to launch");
        return;
    }
    mStarting = true;
}

void cQXSpeech::JoinStartThread() {
    if (!mStartThread.IsValid()) return;
    mStartThread.TimedJoin(ZKPlatform::kInfinite);
    mStartThread.Reset();
}

void cQXSpeech::FinishSpeechStart(cQXSpeechWork* work) {
    mStarting = false;
    JoinStartThread();  // it has posted its result: it ends now
    // Switched off while the recognizer loaded: what it made goes with the event.
    if (!IsEnabled() || mRunning.load()) return;
    try {
        if (work->mRecognizer == nullptr) {
            ZKLog(6, kLogSIMU, "QXSpeech: %s", work->mError.c_str());
            throw cSpeechAbort("Unable to create a recognition engine");
        }
        mRecognizer = std::move(work->mRecognizer);
        ZKLog(6, kLogSIMU, "QXSpeech: create recoginition context");
        ZKLog(6, kLogSIMU, "QXSpeech: open input");
        InitVoice();
        ZKLog(6, kLogSIMU, "QXSpeech: open tts");
        InitTTS();
        ZKLog(6, kLogSIMU, "QXSpeech: init grammer");
        InitGrammer();
        // Up before the speech thread runs: the thread ends as soon as it finds the flag clear.
        mRunning.store(true);
        if (!StartSpeechThread()) throw cSpeechAbort("Speech thread failed to launch");
    } catch (const cSpeechAbort& abort) {
        FailSpeechStart(abort.what());
    }
}

void cQXSpeech::FailSpeechStart(const char* message) {
    ZKDebugLog("QXSpeech Exception: %s", message);
    ZKLog(6, kLogSIMU, "QXSpeech Exception: %s", message);
    ShutdownSpeech();
    ZK_ASSERT_FAIL("speech failed to init");
    // The setup page shows the plugin switched off.
    if (mConfig.Get() != nullptr) {
        mConfig->SetBool(kKey_pluginEnabled, false);
        mConfig->Save();
    }
}

void cQXSpeech::ShutdownSpeech() {
    StopVoice();
    StopTTS();
    StopSpeechThread();
    mRecognizer.reset();
}

bool cQXSpeech::StartSpeechThread() {
    mSpeechWake.TryTake(1);  // a wake the last stop left
    mSpeechThreadEnd.store(kSpeechThreadRunning);
    return mSpeechThread.Create([](void* self) { static_cast<cQXSpeech*>(self)->RunSpeechThread(); }, this);
}

void cQXSpeech::RunSpeechThread() {
    ZKPlatform::SetThreadName(ZKPlatform::CurrentThreadId(), "qxspeech");
    ZKLog(6, kLogSIMU, "QXSpeech: OnSPEI");
    // A stop that comes before the first wait ends the thread as promptly as a wake does.
    uint32 end = kSpeechThreadWoken;
    while (mRunning.load()) {
        // Recognition results will end the wait too; a stop ends it at once.
        end = mSpeechWake.Wait(kSpeechWaitMs, nullptr, 0) == 0 ? kSpeechThreadWoken : kSpeechThreadTimedOut;
    }
    mSpeechThreadEnd.store(end);
}

void cQXSpeech::StopSpeechThread() {
    mRunning.store(false);
    if (!mSpeechThread.IsValid()) return;
    // Woken, so that a stop does not hold the main thread for the thread's whole wait.
    mSpeechWake.Post();
    mSpeechThread.TimedJoin(ZKPlatform::kInfinite);
    mSpeechThread.Reset();
}

void cQXSpeech::InitVoice() {
    if (!IsEnabled() || !Setting(kKeyEnableVoice) || mRecognizer == nullptr) return;
    ZKLog(6, kLogSIMU, "QXSpeech: InitVoice");
    mRecognizer->SetEnabled(true);
}

void cQXSpeech::StopVoice() {
    if (mRecognizer != nullptr) mRecognizer->SetEnabled(false);
}

void cQXSpeech::InitGrammer() {
    if (!IsEnabled() || mRecognizer == nullptr) return;
    // Voice commands build the command and dictation grammars here. Recognition is on afterwards
    // whatever enableVoice says: without voice input the recognizer hears nothing.
    mRecognizer->SetEnabled(true);
}
