// Loaded into the program under test with LD_PRELOAD: while the file named by
// CHIRPADOO_E2E_REFUSE_WRITES exists, every write of SQLite's write-ahead log fails with
// SQLITE_FULL, as on a full disk, so that a test can make a chosen save's commit fail through the
// real program and its server. The failing VFS becomes the default when the program initialises
// SQLite (after its own configuration calls, which must come before).
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>

#include "dbtest_failingwrites.h"

extern "C" int sqlite3_initialize(void) {
    using tInitialize = int (*)(void);
    static const tInitialize real = reinterpret_cast<tInitialize>(dlsym(RTLD_NEXT, "sqlite3_initialize"));
    // SQLite's own initialisation and the VFS's set-up call this again: those calls only pass on.
    static thread_local bool sInside = false;
    static dbtest::cFailingWrites* sWrites = nullptr;
    if (real == nullptr) return SQLITE_ERROR;
    if (sInside) return real();
    sInside = true;
    const int rc = real();
    const char* flag = std::getenv("CHIRPADOO_E2E_REFUSE_WRITES");
    if (rc == SQLITE_OK && flag != nullptr && sWrites == nullptr) {
        dbtest::cFailingWrites::RefuseWhileFileExists(flag);
        sWrites = new dbtest::cFailingWrites();
    }
    sInside = false;
    return rc;
}
