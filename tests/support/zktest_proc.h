#pragma once
// What the kernel tells of a process: its memory sizes (/proc/<pid>/status) and this process's
// processor time, for the tests and benchmarks that watch them.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zktest {

// The field `name` (as "VmRSS:", "VmHWM:") of the status of process `pid` ("self": this one),
// in kB; -1 when the status or the field cannot be read.
inline long ProcStatusKb(const char* name, const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    const std::string field(name);
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size(), field) == 0) return std::atol(line.c_str() + field.size());
    return -1;
}

// The processor time this process has used, every thread, user and system, in seconds: on a busy
// machine a step's wall time grows with its waits for a core, its processor time with its work.
inline double ProcessCpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace zktest
