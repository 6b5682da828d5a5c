#pragma once
// For tests: a SQLite VFS over the default one that refuses chosen writes of the write-ahead log
// with SQLITE_FULL, the way a full disk does, so that a commit fails exactly where a test wants it
// to. While an object lives it is the default VFS (files opened then use it); Refuse(true) makes
// every later write to a "-wal" file fail until Refuse(false), and so does the file named by
// RefuseWhileFileExists() while it exists (another process, a test driving the program, decides);
// RefuseGrowth(true) refuses, as a full disk does, every write that would make a file larger.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace dbtest {

class cFailingWrites {
public:
    cFailingWrites() {
        sBase = sqlite3_vfs_find(nullptr);
        mVfs = *sBase;
        mVfs.zName = "failing-writes";
        mVfs.szOsFile = static_cast<int>(sizeof(cFile)) + sBase->szOsFile;
        mVfs.xOpen = &Open;
        sqlite3_vfs_register(&mVfs, 1);
    }
    ~cFailingWrites() {
        sRefuse.store(false);
        sRefuseGrowth.store(kNone);
        sqlite3_vfs_unregister(&mVfs);
        sqlite3_vfs_register(sBase, 1);
    }
    cFailingWrites(const cFailingWrites&) = delete;
    cFailingWrites& operator=(const cFailingWrites&) = delete;

    static void Refuse(bool on) { sRefuse.store(on); }
    // A full disk: every write that would make any file (the database or its log) larger fails,
    // until RefuseGrowth(false); writes over what a file already holds go through. With
    // `databaseOnly` only the database file cannot grow: room for a commit to the log, not for the
    // log's copy back into the file.
    static void RefuseGrowth(bool on, bool databaseOnly = false) {
        sRefuseGrowth.store(!on ? kNone : databaseOnly ? kDatabaseOnly : kAllFiles);
    }
    // `path` must outlive the object (an environment variable's text, say).
    static void RefuseWhileFileExists(const char* path) { sFlagFile.store(path); }
    // How many writes were refused since the object was made.
    static int Refused() { return sRefused.load(); }

private:
    struct cFile {
        sqlite3_file mBase;
        bool mWal;
        bool mMain;
        sqlite3_io_methods mMethods;
        sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        cFile* f = reinterpret_cast<cFile*>(file);
        std::memset(f, 0, sizeof(cFile));
        const int rc = sBase->xOpen(sBase, name, f->Real(), flags, outFlags);
        if (rc != SQLITE_OK || f->Real()->pMethods == nullptr) return rc;
        f->mWal = (flags & SQLITE_OPEN_WAL) != 0;
        f->mMain = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        // The real file's methods, each passing to it, with writes checked first.
        f->mMethods = *f->Real()->pMethods;
        f->mMethods.xClose = [](sqlite3_file* p) { return Of(p)->Real()->pMethods->xClose(Of(p)->Real()); };
        f->mMethods.xRead = [](sqlite3_file* p, void* b, int n, sqlite3_int64 o) {
            return Of(p)->Real()->pMethods->xRead(Of(p)->Real(), b, n, o);
        };
        f->mMethods.xWrite = [](sqlite3_file* p, const void* b, int n, sqlite3_int64 o) {
            const char* flag = sFlagFile.load();
            if (Of(p)->mWal && (sRefuse.load() || (flag != nullptr && access(flag, F_OK) == 0))) {
                ++sRefused;
                return SQLITE_FULL;
            }
            sqlite3_int64 size = 0;
            const int growth = sRefuseGrowth.load();
            if ((growth == kAllFiles || (growth == kDatabaseOnly && Of(p)->mMain)) &&
                Of(p)->Real()->pMethods->xFileSize(Of(p)->Real(), &size) == SQLITE_OK && o + n > size) {
                ++sRefused;
                return SQLITE_FULL;
            }
            return Of(p)->Real()->pMethods->xWrite(Of(p)->Real(), b, n, o);
        };
        f->mMethods.xTruncate = [](sqlite3_file* p, sqlite3_int64 s) {
            return Of(p)->Real()->pMethods->xTruncate(Of(p)->Real(), s);
        };
        f->mMethods.xSync = [](sqlite3_file* p, int fl) { return Of(p)->Real()->pMethods->xSync(Of(p)->Real(), fl); };
        f->mMethods.xFileSize = [](sqlite3_file* p, sqlite3_int64* s) {
            return Of(p)->Real()->pMethods->xFileSize(Of(p)->Real(), s);
        };
        f->mMethods.xLock = [](sqlite3_file* p, int l) { return Of(p)->Real()->pMethods->xLock(Of(p)->Real(), l); };
        f->mMethods.xUnlock = [](sqlite3_file* p, int l) { return Of(p)->Real()->pMethods->xUnlock(Of(p)->Real(), l); };
        f->mMethods.xCheckReservedLock = [](sqlite3_file* p, int* r) {
            return Of(p)->Real()->pMethods->xCheckReservedLock(Of(p)->Real(), r);
        };
        f->mMethods.xFileControl = [](sqlite3_file* p, int op, void* a) {
            return Of(p)->Real()->pMethods->xFileControl(Of(p)->Real(), op, a);
        };
        f->mMethods.xSectorSize = [](sqlite3_file* p) { return Of(p)->Real()->pMethods->xSectorSize(Of(p)->Real()); };
        f->mMethods.xDeviceCharacteristics = [](sqlite3_file* p) {
            return Of(p)->Real()->pMethods->xDeviceCharacteristics(Of(p)->Real());
        };
        f->mMethods.xShmMap = [](sqlite3_file* p, int i, int s, int e, void volatile** m) {
            return Of(p)->Real()->pMethods->xShmMap(Of(p)->Real(), i, s, e, m);
        };
        f->mMethods.xShmLock = [](sqlite3_file* p, int o, int n, int fl) {
            return Of(p)->Real()->pMethods->xShmLock(Of(p)->Real(), o, n, fl);
        };
        f->mMethods.xShmBarrier = [](sqlite3_file* p) { Of(p)->Real()->pMethods->xShmBarrier(Of(p)->Real()); };
        f->mMethods.xShmUnmap = [](sqlite3_file* p, int d) {
            return Of(p)->Real()->pMethods->xShmUnmap(Of(p)->Real(), d);
        };
        // Memory-mapped pages would bypass xWrite: only the first two versions' methods are offered.
        f->mMethods.xFetch = nullptr;
        f->mMethods.xUnfetch = nullptr;
        if (f->mMethods.iVersion > 2) f->mMethods.iVersion = 2;
        f->mBase.pMethods = &f->mMethods;
        return rc;
    }
    static cFile* Of(sqlite3_file* p) { return reinterpret_cast<cFile*>(p); }

    static inline sqlite3_vfs* sBase = nullptr;
    static inline std::atomic<bool> sRefuse{false};
    enum { kNone, kAllFiles, kDatabaseOnly };
    static inline std::atomic<int> sRefuseGrowth{kNone};
    static inline std::atomic<const char*> sFlagFile{nullptr};
    static inline std::atomic<int> sRefused{0};
    sqlite3_vfs mVfs{};
};

}  // namespace dbtest
