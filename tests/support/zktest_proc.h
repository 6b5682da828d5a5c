#pragma once
// What the kernel tells of a process in /proc/<pid>/status: its memory sizes for the tests and
// benchmarks that watch them.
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

}  // namespace zktest
