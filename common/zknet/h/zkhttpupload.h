#pragma once
// The transfer record of an upload or download: the web server and the application register one
// with the network manager under the asset key of an asynchronous asset write, and the network
// manager completes it when the write's last part is on disk, or when a part failed. The web
// server extends it with what it knows of the transfer.
#include <functional>

#include "zkobject.h"
#include "zktypes.h"

class cHttpUpload : public tAtomicKnown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;

    enum eResult : int32 {
        kResultPending = 0,
        kResultSucceeded = 1,
        // A part of the write failed: the file is not whole, so nothing may be renamed or marked
        // done on its account.
        kResultFailed = 2,
    };

    cHttpUpload() = default;
    ~cHttpUpload() override = default;
    cHttpUpload(const cHttpUpload&) = delete;
    cHttpUpload& operator=(const cHttpUpload&) = delete;

    bool Succeeded() const { return mResult == kResultSucceeded; }

    // Bytes the completing write reported.
    uint64 mBytes = 0;
    int32 mResult = kResultPending;
    // Called once, on the main thread, when the record completes (with either result).
    std::function<void(cHttpUpload&)> mCompletion;
};
