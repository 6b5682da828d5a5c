/*
 * Installs an assertion hook for the lifetime of an object, stores a copy of each report and gives
 * back a chosen answer. The constructor remembers the hook it replaces and the destructor restores
 * it, so nested captures must end in reverse order. One mutex guards the reports and the answer,
 * because assertions may fire on other threads while a test reads them.
 */
#pragma once
// Captures assertion reports while it lives (tests use it to check "raises the assertion").
#include <mutex>
#include <string>
#include <vector>

#include "zkplatform_debug.h"

class cZKAssertCapture {
public:
    struct cReport {
        std::string mExpression;
        std::string mMessage;
        std::string mFile;
        int mLine;
        std::string mText;
    };

    explicit cZKAssertCapture(ZKPlatform::eAssertAnswer answer = ZKPlatform::kAssertRetry) : mAnswer(answer) {
        mHook.mFn = &cZKAssertCapture::OnAssert;
        mHook.mContext = this;
        mPrevious = ZKPlatform::SetAssertHook(&mHook);
    }
    ~cZKAssertCapture() { ZKPlatform::SetAssertHook(mPrevious); }
    // The installed hook points at this very object, so a copy's destructor would restore the old
    // hook too early.
    cZKAssertCapture(const cZKAssertCapture&) = delete;
    cZKAssertCapture& operator=(const cZKAssertCapture&) = delete;

    void SetAnswer(ZKPlatform::eAssertAnswer answer) {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswer = answer;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports.size();
    }
    // Returns a copy, so the caller can walk it without the lock while new reports arrive.
    std::vector<cReport> Reports() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }
    // Matches the whole message; for a plain ZK_ASSERT that is the text of the condition.
    bool Saw(const std::string& message) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const cReport& r : mReports)
            if (r.mMessage == message) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReports.clear();
    }

private:
    static ZKPlatform::eAssertAnswer OnAssert(const ZKPlatform::cAssertInfo& info, void* context) {
        cZKAssertCapture* self = static_cast<cZKAssertCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mMutex);
        // Null fields become empty strings, since building a std::string from null is undefined.
        self->mReports.push_back({info.mExpression ? info.mExpression : "", info.mMessage ? info.mMessage : "",
                                  info.mFile ? info.mFile : "", info.mLine, info.mReport ? info.mReport : ""});
        return self->mAnswer;
    }

    std::mutex mMutex;
    ZKPlatform::eAssertAnswer mAnswer;
    ZKPlatform::cAssertHook mHook{};
    const ZKPlatform::cAssertHook* mPrevious = nullptr;
    std::vector<cReport> mReports;
};
