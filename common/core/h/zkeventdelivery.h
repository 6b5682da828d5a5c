#pragma once
// Work the callbacks of one event delivery add up, done once when the delivery ends (beside
// cZKEventHandler::CallAtTickEnd, which does the same for busy ticks only).
#include <vector>

#include "zkobject.h"

// While this thread delivers events (any tick or soon pass of an event handler): `call(object)`
// runs once when that delivery ends, after its last event, the object held until then, and true
// is answered. False outside a delivery or when too many calls are owed already: the caller does
// the work now.
bool ZKCallAtDeliveryEnd(cIObject* object, void (*call)(cIObject*));

// Work the calling thread must finish before anything it sends leaves it (a database batch whose
// replies must not leave before its commit): every packet this thread sends runs `call(context)`
// first, until the thread sets another or none (null). `call` answers false when what was made
// since the last call is lost (the commit failed): what is about to leave may tell of it, so it
// must not leave as it is.
void ZKSetBeforeSend(bool (*call)(void*), void* context);
// Runs the calling thread's work set by ZKSetBeforeSend, if any (for the network's sends, and for
// what tells of rows before it is sent or queued: a bot's chat line, an HTTP answer). False when
// that work failed: such a caller drops what it was about to send, or answers with a failure.
bool ZKRunBeforeSend();

// The fate of one transaction of a database batch (a write window): settled once it committed
// or failed. What was made while it was open (a bot line) may tell of its rows.
class cZKWriteRecord : public tUnknown<cIObject> {
public:
    bool Settled() const { return mSettled; }
    // Its commit failed: its rows are gone.
    bool Lost() const { return mLost; }
    void Settle(bool stored) {
        mSettled = true;
        mLost = !stored;
    }

private:
    bool mSettled = false;
    bool mLost = false;
};

// The rows one piece of work on this thread wrote (a delivered event's handlers, an HTTP request's
// route): each write window it wrote in, held until the work is judged, however many windows
// commit or fail meanwhile, and whether a write of its own failed by itself (a full disk). Scopes
// nest; a window that closes counts for every open scope that wrote while it was open, so a send
// that commits for its own reasons never answers for another's rows.
class cZKWriteScope {
public:
    cZKWriteScope();
    ~cZKWriteScope();
    cZKWriteScope(const cZKWriteScope&) = delete;
    cZKWriteScope& operator=(const cZKWriteScope&) = delete;

    // Commits what it wrote in the open window (the thread's before-send work) and answers
    // whether every window it wrote in was stored. A window that cannot be committed now (a step
    // of its own is open, which its owner ends) counts as stored, as before.
    bool Committed();
    // A write of its own failed by itself (the statement or its commit: a full disk, a lock).
    bool WriteFailed() const { return mWriteFailed; }
    // The innermost scope open on this thread, or null.
    static cZKWriteScope* Innermost();
    // The windows it wrote in that have closed so far (committed or not), oldest first.
    const std::vector<tAutoRefCount<cZKWriteRecord>>& Windows() const { return mWindows; }

private:
    friend void ZKOpenWriteWindow(cZKWriteRecord*, int64 (*)(void*), void*);
    friend void ZKCloseWriteWindow(bool);
    friend void ZKNoteWriteFailed();
    cZKWriteScope* mOuter = nullptr;
    int64 mMark = 0;  // the window's change count when it opened or this scope began
    std::vector<tAutoRefCount<cZKWriteRecord>> mWindows;
    bool mWriteFailed = false;
};

// The batch's side: a window opened (`record` is its fate, `changes` counts the rows the database
// changed so far) or closed (committed or not). Only one window is open on a thread at a time.
void ZKOpenWriteWindow(cZKWriteRecord* record, int64 (*changes)(void*), void* context);
void ZKCloseWriteWindow(bool stored);
// The record of the window open now on this thread, or null.
cZKWriteRecord* ZKOpenWriteRecord();
// A write failed by itself (a statement or a commit: the disk, the file, a lock): every scope open
// on this thread notes it.
void ZKNoteWriteFailed();
