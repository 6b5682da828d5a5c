#pragma once
// One part of a file answer whose bytes are read from the file only when the part is about to be
// written (its data first asked for), so that a connection holds one part of the file in memory
// (at most cZKNetClient::kFilePartSize), not the whole file, however slowly its client reads.
#include <memory>

#include "zkfile.h"
#include "zkpacket.h"

// The open file the parts of one answer read from, in order; closed with its last part.
class cZKFileFeed {
public:
    explicit cZKFileFeed(cIZKFile* file) : mFile(file) {}
    ~cZKFileFeed() {
        if (mFile.Get() != nullptr) mFile->Close();
    }
    cZKFileFeed(const cZKFileFeed&) = delete;
    cZKFileFeed& operator=(const cZKFileFeed&) = delete;
    // Reads the next `size` bytes into `buffer`; false (and every later read false) on a short read.
    bool Next(void* buffer, uint64 size) {
        if (mFailed) return false;
        if (!mFile->ReadExact(buffer, size)) mFailed = true;
        return !mFailed;
    }
    const char* Name() { return mFile->GetFilename(); }

private:
    tAutoRefCount<cIZKFile> mFile;
    bool mFailed = false;
};

class cZKFilePartPacket : public cZKPacket {
public:
    cZKFilePartPacket(std::shared_ptr<cZKFileFeed> feed, uint64 size) : mFeed(std::move(feed)), mDeclared(size) {}
    ~cZKFilePartPacket() override;
    // Bytes of file parts read and not yet let go, in the whole process (for the tests that bound it).
    static uint64 BytesHeld();
    // Its size from the start, so that what a connection owes counts it while it waits.
    uint64 GetSize() const override { return mFilled ? cZKPacket::GetSize() : mDeclared; }
    uint8* GetData() override {
        Fill();
        return cZKPacket::GetData();
    }
    // Whether its bytes were read already.
    bool IsFilled() const { return mFilled; }

private:
    void Fill();
    std::shared_ptr<cZKFileFeed> mFeed;
    uint64 mDeclared;
    bool mFilled = false;
};
