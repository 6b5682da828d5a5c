#pragma once
// A full disk under the database file, or the file locked by another program: the streamer is told
// once an episode, in words, on the terminal (the log gets each refused statement); when writes
// have gone through for a while again, once more for the disk, in the log for the lock.
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace ZKDB {

// True for SQLite's "database or disk is full".
bool IsStorageFull(int rc);
// A write (a statement, BEGIN, COMMIT, RELEASE) failed with `rc`: when the file could not take it
// (full, I/O, read-only, locked, busy, damaged), the work now running on this thread did not store
// what it was to store (its write scope notes it; a settings route then answers "not stored").
// Refusals of the statement itself (a constraint) are the writer's to answer for.
void NoteWriteRefused(int rc);
// A write on `db` was refused for want of space: the first of an episode says so on the terminal,
// naming the folder of the file.
void NoteStorageFull(sqlite3* db);
// True for SQLite's "database is locked" (another connection holds the file) in either form.
bool IsLocked(int rc);
// A write on `db` was refused "locked" with `rc`. When the program's own checkpointer held the
// file at some time since `mark` (RewindMark, taken before the write), that is a fault of the
// program's, not the streamer's: a log file line naming the checkpoint; so is a stale snapshot
// (SQLITE_BUSY_SNAPSHOT: a read of the same connection stayed open across an emptying of the log).
// Otherwise another program holds the file: the first refusal of an episode says so on the
// terminal, naming the file and what to do.
void NoteLocked(sqlite3* db, uint64_t mark, int rc);

// The program's own rewinding checkpoints (they hold the file's write lock while they run), one
// database file per process. `mode` is SQLite's checkpoint mode.
void NoteRewind(bool begins, int mode);
// A mark to take before a write: OwnLockSince(mark) then tells whether a rewind of the program's
// own ran at any time since.
uint64_t RewindMark();
bool OwnLockSince(uint64_t mark);
// Waits until no rewind of the program's own runs (at most `limitMs`).
void WaitForOwnRewind(int limitMs);
// One step of a write statement (a statement that commits, or one inside a transaction). A lock
// the program's own checkpointer holds is waited out and the step run again, so a write is never
// refused for the program's own lock; another program's lock is answered as SQLite answers it.
// `mark` gets the mark of the last step (for NoteLocked).
int StepWrite(sqlite3_stmt* statement, uint64_t* mark);
// A write on `db` was stored: an episode of a full disk or a lock, if one was going on and
// nothing was refused for half a minute, has ended.
void NoteStored(sqlite3* db);

}  // namespace ZKDB
