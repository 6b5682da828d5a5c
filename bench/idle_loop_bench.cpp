// The reference for the program's idle CPU: a bare loop that wakes 120 times a second and does
// nothing else, for the given number of seconds (default 60).
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::atol(argv[1]) : 60;
    const long periodNs = 1000000000L / 120;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; i < seconds * 120; ++i) {
        next.tv_nsec += periodNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    // Its own CPU time in seconds, for the comparison.
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    std::printf("%.6f\n", use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + use.ru_stime.tv_sec + use.ru_stime.tv_usec / 1e6);
    return 0;
}
