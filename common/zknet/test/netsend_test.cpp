// The send operations on a held connection (the packets they queue, byte for byte, and their
// tags), the transfer records completed by asynchronous writes, and the login records.
#include <memory>

#include "fake_connection.h"
#include "net_test_support.h"
#include "zkassetfactory.h"
#include "zkassetmanager.h"
#include "zkasyncrequest.h"
#include "zkfile.h"
#include "zkhttpresponse.h"
#include "zklogin.h"
#include "zknetclient.h"
#include "zkrecord.h"

using namespace nettest;

namespace {

// Keeps every packet queued on it (or refuses them) and its user value.
class cCapturingConnection : public cFakeConnection {
public:
    // The packet is kept before the answer is given, so a refused packet still shows up in mSent.
    // The SendData test needs this: it turns mAccept off and then inspects the one packet that was
    // offered.
    bool SendPacket(cIZKPacket* packet) override {
        mSent.emplace_back(packet);
        return mAccept;
    }
    void SetUserValue(int32 value) override { mUserValue = value; }
    int32 GetUserValue() override { return mUserValue; }
    // The string is built from pointer and size, so zero bytes inside a packet survive. An index
    // past the end throws through at().
    std::string Bytes(size_t i) {
        cIZKPacket* p = mSent.at(i).Get();
        return std::string(reinterpret_cast<const char*>(p->GetData()), p->GetSize());
    }
    // Joins the packets in the order they were queued, so a test can check the whole stream
    // without knowing where one packet ends and the next begins.
    std::string AllBytes() {
        std::string all;
        for (size_t i = 0; i < mSent.size(); ++i) all += Bytes(i);
        return all;
    }
    std::vector<tAutoRefCount<cIZKPacket>> mSent;
    bool mAccept = true;
    int32 mUserValue = 0;
};

// Returns everything up to and including the first blank line; the 4 covers the blank line's own
// characters. With "A\r\n\r\nhello" the find gives 1 and the result is the first 5 characters, so
// its size is also the offset of the body. The text must contain a blank line.
std::string HeadOf(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }

}  // namespace

// Puts the network object behind its service id and gives each test its own capturing connection,
// so packets and user values do not carry over between tests.
class NetSend : public cNetFixture {
protected:
    void SetUp() override {
        cNetFixture::SetUp();
        ASSERT_NE(mNet.Get(), nullptr);
        ASSERT_TRUE(mFw->AddService(kSID_NetMan, mNet.Get(), true));
        // Callers reach the send operations and the records through the service lookup.
        cIZKNetMan* netman = nullptr;
        ASSERT_TRUE(mFw->GetService(kSID_NetMan, kIID_cIZKNetMan, reinterpret_cast<void**>(&netman)));
        ASSERT_NE(netman, nullptr);
        mNetMan = netman;
        // The lookup hands over a reference through the raw pointer. It is given back only after
        // mNetMan has taken the pointer, so the object stays held throughout.
        netman->Release();
        mConn = new ZK_NEW(kMemMisc, "cCapturingConnection") cCapturingConnection();
    }
    // Both holders are emptied before the base fixture tears down what they were created on.
    void TearDown() override {
        mNetMan = nullptr;
        mConn = nullptr;
        cNetFixture::TearDown();
    }
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cCapturingConnection> mConn;
};

TEST_F(NetSend, SendMessageQueuesExactlyTheTextUnderANewRequestId) {
    // An empty text and a null connection are both turned down before anything is queued, which
    // the check on mSent confirms.
    EXPECT_FALSE(mNetMan->SendMessage(mConn.Get(), cZKString()));
    EXPECT_FALSE(mNetMan->SendMessage(nullptr, cZKString("PING x\r\n")));
    EXPECT_TRUE(mConn->mSent.empty());
    ASSERT_TRUE(mNetMan->SendMessage(mConn.Get(), cZKString("PRIVMSG #c :hi\r\n")));
    ASSERT_TRUE(mNetMan->SendMessage(mConn.Get(), cZKString("PONG :x\r\n")));
    ASSERT_EQ(mConn->mSent.size(), 2u);
    EXPECT_EQ(mConn->Bytes(0), "PRIVMSG #c :hi\r\n");
    EXPECT_NE(mConn->mSent[0]->GetRequestId(), 0u);
    EXPECT_LT(mConn->mSent[0]->GetRequestId(), mConn->mSent[1]->GetRequestId());
    // Unlike SendData, SendMessage passes the connection's refusal back to its caller.
    mConn->mAccept = false;
    EXPECT_FALSE(mNetMan->SendMessage(mConn.Get(), cZKString("x")));
}

TEST_F(NetSend, SendDataCarriesBothTagsAndReportsTrueEvenWhenRefused) {
    mConn->mAccept = false;
    // The explicit length of 4 counts the zero byte in the middle; measuring the literal as a C
    // string would stop after "ab".
    EXPECT_TRUE(mNetMan->SendData(mConn.Get(), "ab\0c", 4, 3, 77));
    ASSERT_EQ(mConn->mSent.size(), 1u);
    EXPECT_EQ(mConn->Bytes(0), std::string("ab\0c", 4));
    EXPECT_EQ(mConn->mSent[0]->GetFirstTag(), 3u);
    EXPECT_EQ(mConn->mSent[0]->GetSecondTag(), 77u);
    EXPECT_FALSE(mNetMan->SendData(nullptr, "x", 1, 0, 0));
}

TEST_F(NetSend, SendResponseAndSendRecordResponseWriteTheHeadThenTheBody) {
    cZKHttpResponse response;
    response.SetStatusCode(200);
    // The disconnect flag has two visible effects: the head announces "Connection: close", and the
    // queued packet carries the flag as its first tag.
    response.SetFirstTag(cIZKPacket::kWriteDisconnect);
    response.SetSecondTag(9);
    ASSERT_TRUE(mNetMan->SendResponse(mConn.Get(), cZKString("hello"), &response));
    tAutoRefCount<cZKRecord> record(new ZK_NEW(kMemMisc, "cZKRecord") cZKRecord());
    // Nine bytes are 3 for "rec", 1 for the zero and 5 for "bytes". The same 9 must come back as
    // the Content-Length.
    record->Write("rec\0bytes", 9);
    cZKHttpResponse second;
    second.SetStatusCode(200);
    ASSERT_TRUE(mNetMan->SendRecordResponse(mConn.Get(), record.Get(), &second));
    ASSERT_EQ(mConn->mSent.size(), 2u);
    const std::string first = mConn->Bytes(0);
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" check.
    EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_NE(HeadOf(first).find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_NE(HeadOf(first).find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(first.substr(HeadOf(first).size()), "hello");
    EXPECT_EQ(mConn->mSent[0]->GetFirstTag(), (uint32)cIZKPacket::kWriteDisconnect);
    EXPECT_EQ(mConn->mSent[0]->GetSecondTag(), 9u);
    const std::string rec = mConn->Bytes(1);
    EXPECT_NE(HeadOf(rec).find("Content-Length: 9\r\n"), std::string::npos);
    EXPECT_EQ(rec.substr(HeadOf(rec).size()), std::string("rec\0bytes", 9));
    EXPECT_FALSE(mNetMan->SendRecordResponse(mConn.Get(), nullptr, &second));
    EXPECT_FALSE(mNetMan->SendResponse(mConn.Get(), cZKString("x"), nullptr));
}

TEST_F(NetSend, SendFileResponseSendsHeadThenTheFileInPartsWithTagsOnTheLastPart) {
    // mParts counts the head as one packet. An empty file gives the head alone, 1000 bytes give
    // the head and one part, and two full parts plus 12345 bytes give 1 + 2 + 1 = 4. A preset type
    // of 0 leaves the content type to be found from the file name, while the 8 on typed.json wins
    // over its extension.
    const struct {
        size_t mSize;
        const char* mName;
        uint32 mPresetType;
        const char* mMime;
        size_t mParts;
    } cases[] = {
        {0, "empty.json", 0, "application/json", 1},
        {1000, "small.json", 0, "application/json", 2},
        {1000, "typed.json", 8, "text/plain", 2},
        {cZKNetClient::kFilePartSize * 2 + 12345, "big.bin", 9, "application/octet-stream", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        std::string content(c.mSize, '\0');
        // The pattern starts 7, 138, 13 and runs through all 256 byte values before repeating, so
        // zeros and line-end characters are sent too.
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
        const std::string path = mRoot + "/" + c.mName;
        WriteFile(path, content);
        mConn->mSent.clear();
        tAutoRefCount<cZKFile> file(new ZK_NEW(kMemMisc, "cZKFile") cZKFile(cZKString(path.c_str())));
        cZKHttpResponse response;
        response.SetStatusCode(200);
        response.SetContentType(c.mPresetType);
        response.SetFirstTag(cIZKPacket::kWriteDisconnect | cIZKPacket::kWriteNotify);
        response.SetSecondTag(5);
        ASSERT_TRUE(mNetMan->SendFileResponse(mConn.Get(), file.Get(), &response));
        ASSERT_EQ(mConn->mSent.size(), c.mParts);
        const std::string all = mConn->AllBytes();
        const std::string head = HeadOf(all);
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.mSize) + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find(std::string("Content-Type: ") + c.mMime + "\r\n"), std::string::npos) << head;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole file content.
        EXPECT_TRUE(all.substr(head.size()) == content);
        // Tags on an earlier packet would act before the file is complete. For the empty file this
        // loop does not run, and the head, being the last packet, carries the tags itself.
        for (size_t i = 0; i + 1 < mConn->mSent.size(); ++i) EXPECT_EQ(mConn->mSent[i]->GetFirstTag(), 0u);
        EXPECT_EQ(mConn->mSent.back()->GetFirstTag(), (uint32)(cIZKPacket::kWriteDisconnect | cIZKPacket::kWriteNotify));
        EXPECT_EQ(mConn->mSent.back()->GetSecondTag(), 5u);
    }
    mConn->mSent.clear();
    tAutoRefCount<cZKFile> missing(new ZK_NEW(kMemMisc, "cZKFile") cZKFile(cZKString((mRoot + "/none.txt").c_str())));
    cZKHttpResponse response;
    // A file that cannot be found must fail before the head is queued, since a head already sent
    // could not be taken back.
    EXPECT_FALSE(mNetMan->SendFileResponse(mConn.Get(), missing.Get(), &response));
    EXPECT_TRUE(mConn->mSent.empty());
}

TEST_F(NetSend, UploadRecordCompletesAfterItsLastPartOrAtOnceWithAFailure) {
    struct cPart {
        int32 mStatus;
        int32 mIndex;
        int32 mTotal;
    };
    // Each part reads status, index, total. The byte count reported is that of the event that
    // completes the record: (2 + 1) * 100 = 300 after the last part, or (1 + 1) * 100 = 200 when
    // the middle part fails. In the failing case the third event must change nothing.
    const struct {
        const char* mName;
        std::vector<cPart> mParts;
        int mCompletions;
        int32 mResult;
        uint64 mBytes;
    } cases[] = {
        {"all parts written", {{1, 0, 3}, {1, 1, 3}, {1, 2, 3}}, 1, cHttpUpload::kResultSucceeded, 300},
        {"middle part failed", {{1, 0, 3}, {0, 1, 3}, {1, 2, 3}}, 1, cHttpUpload::kResultFailed, 200},
        {"only first part so far", {{1, 0, 2}}, 0, cHttpUpload::kResultPending, 0},
    };
    // Each case gets a key of its own, from 1001 to 1003, so the record left pending by the last
    // case cannot be confused with another.
    uint32 keyId = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const cAssetKey key(++keyId);
        tAutoRefCount<cHttpUpload> record(new ZK_NEW(kMemMisc, "cHttpUpload") cHttpUpload());
        int completions = 0;
        int32 resultSeen = -1;
        uint32 thread = 0;
        record->mCompletion = [&](cHttpUpload& r) {
            ++completions;
            resultSeen = r.mResult;
            thread = ZKThread::GetCurrentThreadId();
        };
        mNetMan->AddUpload(key, record);
        for (const cPart& p : c.mParts) {
            tAutoRefCount<cZKEvent_OnAsyncWrite> e(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnAsyncWrite") cZKEvent_OnAsyncWrite());
            // The low half is the number the key was made from and the high half is an unrelated
            // marker. The first case posts 0x0000ABCD000003E9 and must still reach the record for
            // 1001.
            e->mRequestId = (0xABCDull << 32) | keyId;
            e->mStatus = p.mStatus;
            e->mPartIndex = p.mIndex;
            e->mTotalParts = p.mTotal;
            e->mBytes = static_cast<uint64>(p.mIndex + 1) * 100;
            ASSERT_TRUE(mHandler->PostEvent(e));
        }
        // The condition is never true, so the pump runs to its limit and a wrong second completion
        // would have time to appear.
        Pump([] { return false; }, 20);
        EXPECT_EQ(completions, c.mCompletions);
        EXPECT_EQ(record->mResult, c.mResult);
        if (c.mCompletions > 0) {
            EXPECT_EQ(resultSeen, c.mResult);
            EXPECT_EQ(record->mBytes, c.mBytes);
            EXPECT_EQ(thread, mMainThread);
            EXPECT_EQ(record->Succeeded(), c.mResult == cHttpUpload::kResultSucceeded);
        }
    }
    // Completed records leave the client's list; only the case with one part of two remains.
    EXPECT_EQ(mNet->GetClient().GetUploadCount(), 1u) << "the unfinished record stays registered";
}

TEST_F(NetSend, UploadRecordCompletesThroughTheAssetManagersAsynchronousWrites) {
    // The asset manager names files below the working folder.
    const std::filesystem::path previous = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back at the end, after the
    // asset manager has been shut down.
    std::filesystem::current_path(mRoot);
    ASSERT_TRUE(RegisterAssetFactory());
    tAutoRefCount<cZKAssetManager> assets(new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager());
    ASSERT_TRUE(mFw->AddService(kSID_AssetManager, assets.Get(), true));
    const struct {
        const char* mName;
        int32 mResult;
        uint64 mBytes;
    } cases[] = {
        {"./upload.bin", cHttpUpload::kResultSucceeded, 9},
        {"./no-such-folder/upload.bin", cHttpUpload::kResultFailed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const cAssetKey key = cAssetKey::FromText(c.mName);
        tAutoRefCount<cHttpUpload> record(new ZK_NEW(kMemMisc, "cHttpUpload") cHttpUpload());
        int completions = 0;
        record->mCompletion = [&](cHttpUpload&) { ++completions; };
        // The record is registered under the same key before the first write, so the event of even
        // the earliest part can find it.
        mNetMan->AddUpload(key, record);
        for (int32 i = 0; i < 3; ++i) {
            tAutoRefCount<cZKRecord> part(new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord());
            part->Write("abc", 3);
            ASSERT_TRUE(assets->WriteAsync(&key, i, 3, part.Get()));
        }
        ASSERT_TRUE(Pump([&] { return completions > 0; }));
        // The remaining parts' events come and go without a second completion.
        ASSERT_TRUE(Pump([&] { return assets->GetQueuedCount() == 0; }));
        // An empty write queue does not show that the last event has been delivered, so pumping
        // goes on a little longer before the completions are counted.
        Pump([] { return false; }, 100);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(record->mResult, c.mResult);
        EXPECT_EQ(record->mBytes, c.mBytes);
    }
    EXPECT_EQ(ReadFile(mRoot + "/upload.bin"), "abcabcabc");
    EXPECT_EQ(mNet->GetClient().GetUploadCount(), 0u);
    assets->Shutdown();
    std::filesystem::current_path(previous);
}

TEST_F(NetSend, CancelCallbackCallsTheCallbackOnceWithNull) {
    int calls = 0;
    EXPECT_FALSE(mNetMan->CancelCallback(1, 2, [&](cZKEvent_OnPacket* e) {
        // A null event adds 1 and a real one adds 100, so a total of exactly 1 proves a single
        // call with null. The callback's own return value of 1 does not change the false result.
        calls += e == nullptr ? 1 : 100;
        return 1;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(mNetMan->CancelCallback(1, 2, {}));
}

TEST_F(NetSend, LoginIdsAreConsecutiveAndNeverZero) {
    std::vector<uint32> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(cZKLogin::NextId(*mConfig));
    EXPECT_EQ(ids, (std::vector<uint32>{1, 2, 3})) << "the counter starts at 0, which is never handed out";
    // The counter lives in the configuration under this name. From 0xFFFFFFFE the next draw gives
    // 0xFFFFFFFF; the one after would give 0 and therefore moves on to 1.
    mConfig->SetUint32(cAssetKey::FromText("LoginId"), 0xFFFFFFFEu);
    EXPECT_EQ(cZKLogin::NextId(), 0xFFFFFFFFu);
    EXPECT_EQ(cZKLogin::NextId(), 1u) << "the wrap draws again past 0";
}

TEST_F(NetSend, LoginStampsItsConnectionAndMatchesByConnectionAndId) {
    tAutoRefCount<cZKLogin> login(new ZK_NEW(kMemNetwork, "cZKLogin") cZKLogin());
    EXPECT_EQ(login->mExpireTime, 0u);
    // The id has to be set before the connection, because SetConnection writes the current id into
    // the connection's user value.
    login->SetId(cZKLogin::NextId(*mConfig));
    login->SetConnection(mConn.Get());
    EXPECT_EQ(static_cast<uint32>(mConn->mUserValue), login->GetId());
    EXPECT_NE(login->mStartTime, 0u);
    EXPECT_GE(login->mLastActivityTime, login->mStartTime);
    EXPECT_TRUE(login->Matches(mConn.Get()));
    // Another connection that happens to carry the same value is not this login's.
    tAutoRefCount<cCapturingConnection> other(new ZK_NEW(kMemMisc, "cCapturingConnection") cCapturingConnection());
    // Matching needs the same connection object as well as the same value.
    other->mUserValue = static_cast<int32>(login->GetId());
    EXPECT_FALSE(login->Matches(other.Get()));
    // An unstamped connection (user value 0) never matches a fresh login.
    tAutoRefCount<cZKLogin> fresh(new ZK_NEW(kMemNetwork, "cZKLogin") cZKLogin());
    EXPECT_FALSE(fresh->Matches(other.Get()));
    // Reset lets go of the connection but keeps a nonzero id, so the login no longer matches the
    // connection it had stamped.
    login->Reset();
    EXPECT_EQ(login->mpConnection.Get(), nullptr);
    EXPECT_NE(login->GetId(), 0u);
    EXPECT_FALSE(login->Matches(mConn.Get()));
    login->SetConnection(nullptr);
    EXPECT_EQ(login->mpConnection.Get(), nullptr);
}
