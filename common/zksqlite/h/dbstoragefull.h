#pragma once
// A full disk under the database file, or the file locked by another program: the streamer is told
// once an episode, in words, on the terminal (the log gets each refused statement); when writes
// have gone through for a while again, once more for the disk, in the log for the lock.
struct sqlite3;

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
// A write on `db` waited out its time for another program's lock and was refused: the first of an
// episode says so on the terminal, naming the file and what to do.
void NoteLocked(sqlite3* db);
// A write on `db` was stored: an episode of a full disk or a lock, if one was going on and
// nothing was refused for half a minute, has ended.
void NoteStored(sqlite3* db);

}  // namespace ZKDB
