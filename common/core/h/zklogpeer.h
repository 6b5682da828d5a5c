#pragma once
// Lines a peer can cause at will (one per request, connection or chat line).
#include "zklog.h"

// Their mark, carried in the level word above the level as kLogForStreamer is: the logger writes
// the lines of one call site (one format) at most once a minute, the next one saying how many it
// left out. ZKLogPeer sets it.
constexpr uint32 kLogFromPeer = 0x200;

void ZKLogPeer(uint32 level, uint32 channel, const char* format, ...) ZK_PRINTF(3, 4);

// Where a line counts as a peer's without its mark: every line written on a thread that moves a
// peer's bytes (the network threads, marked for their life), or while a request, frame or message
// of a peer that has not logged in is handled (a scope on the stack; a login found within it
// vouches for the rest of the outermost scope), passes the same limit, unless it is a streamer
// line or a kept line. ZKDebugLog's lines are keyed by their format too.
void ZKLogMarkPeerThread();
bool ZKLogCausedByPeer();
void ZKLogVouchForPeer();
class cZKLogPeerScope {
public:
    cZKLogPeerScope();
    ~cZKLogPeerScope();
    cZKLogPeerScope(const cZKLogPeerScope&) = delete;
    cZKLogPeerScope& operator=(const cZKLogPeerScope&) = delete;
};
// While one lives, the current thread's lines are not counted as a peer's (a record kept whole on
// purpose, as the access log's one line per request).
class cZKLogWholeRecord {
public:
    cZKLogWholeRecord();
    ~cZKLogWholeRecord();
    cZKLogWholeRecord(const cZKLogWholeRecord&) = delete;
    cZKLogWholeRecord& operator=(const cZKLogWholeRecord&) = delete;
};
// The format of the ZKDebugLog line the current thread is writing (null outside one).
const char* ZKLogDebugFormat();
void ZKLogSetDebugFormat(const char* format);
