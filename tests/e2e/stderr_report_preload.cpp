// Loaded into the program under test with LD_PRELOAD: as the process ends, it writes a report
// shaped as a sanitizer's to its standard error, where a sanitizer build writes its own, so that a
// test can see the end-to-end check still find a report there.
#include <unistd.h>

__attribute__((destructor)) static void WriteStandInReport() {
    static const char kReport[] = "==1==ERROR: LeakSanitizer: detected memory leaks (a stand-in report)\n";
    const ssize_t written = write(STDERR_FILENO, kReport, sizeof kReport - 1);
    (void)written;
}
