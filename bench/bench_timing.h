#pragma once
// What the latency benchmarks share: quantiles, the calling thread's CPU time, another process's
// (or one of its threads') CPU time, and a measured
// call's wall-clock and CPU time with whether the thread was switched out in it (preempted by
// the scheduler, or waiting of its own accord: a lock, a read or a write). On a busy machine a
// wall-clock tail far above the CPU-time tail is time off the processor, not work.
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace benchtiming {

// The q quantile (0 to 1) of `v`; 0 when empty.
inline double At(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))];
}

inline double ThreadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Measured calls: wall-clock and CPU time in microseconds, and how many were switched out;
// `steady` holds the wall-clock times of the calls the thread ran through without being switched
// out (on a loaded machine the code's own tail, apart from the scheduler's).
struct cSeries {
    std::vector<double> wall, cpu, steady;
    size_t preempted = 0, waited = 0;

    // Adds another run's calls to these.
    void Append(const cSeries& other) {
        wall.insert(wall.end(), other.wall.begin(), other.wall.end());
        cpu.insert(cpu.end(), other.cpu.begin(), other.cpu.end());
        steady.insert(steady.end(), other.steady.begin(), other.steady.end());
        preempted += other.preempted;
        waited += other.waited;
    }
};

template <class tCall>
void Measure(cSeries& series, tCall call) {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const double cpu0 = ThreadCpuUs();
    const auto t0 = std::chrono::steady_clock::now();
    call();
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = ThreadCpuUs();
    getrusage(RUSAGE_THREAD, &after);
    series.wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    series.cpu.push_back(cpu1 - cpu0);
    const bool preempted = after.ru_nivcsw != before.ru_nivcsw, waited = after.ru_nvcsw != before.ru_nvcsw;
    if (preempted) ++series.preempted;
    if (waited) ++series.waited;
    if (!preempted && !waited) series.steady.push_back(series.wall.back());
}

// The bytes a process has had written to disk so far (its write_bytes); 0 when unreadable.
inline unsigned long long WrittenBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long value = 0;
    while (in >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

// User and system CPU seconds so far of a process, or with `thread` of that one of its threads.
inline double ProcessCpuSeconds(pid_t pid, pid_t thread = 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + (thread > 0 ? "/task/" + std::to_string(thread) : "") + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The scheduler's own account of a thread (not the tick-sampled CPU time): the seconds it has
// run on a processor so far, to the nanosecond, and how many times it was put on one (each
// wake-up or preemption that let it run again).
struct sThreadRun {
    pid_t mThread = 0;
    std::string mName;
    double mSeconds = 0;
    unsigned long long mRuns = 0;
};

// A thread's account; zeros when it cannot be read (the thread has ended).
inline sThreadRun ThreadRun(pid_t pid, pid_t thread) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread);
    sThreadRun run;
    run.mThread = thread;
    std::ifstream in(task + "/schedstat");
    unsigned long long ns = 0, waited = 0;
    if (in >> ns >> waited >> run.mRuns) run.mSeconds = static_cast<double>(ns) / 1e9;
    std::ifstream comm(task + "/comm");
    std::getline(comm, run.mName);
    return run;
}

// The seconds a thread of a process has run on a processor so far; 0 when it cannot be read.
inline double ThreadRunSeconds(pid_t pid, pid_t thread) { return ThreadRun(pid, thread).mSeconds; }

// The accounts of all threads of a process now running.
inline std::vector<sThreadRun> ProcessThreadRuns(pid_t pid) {
    std::vector<sThreadRun> runs;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        runs.push_back(ThreadRun(pid, static_cast<pid_t>(std::stol(task.path().filename().string()))));
    return runs;
}

// The seconds all threads of a process now running have run so far, to the nanosecond.
inline double ProcessRunSeconds(pid_t pid) {
    double sum = 0;
    for (const sThreadRun& run : ProcessThreadRuns(pid)) sum += run.mSeconds;
    return sum;
}

}  // namespace benchtiming
