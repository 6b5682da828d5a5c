#pragma once
// Where a slow test's wall time goes: with CHIRPADOO_TEST_TRACE naming a file, the harness's steps
// (a program's start until it answers and its stop until it exits, a browser's start and each of
// its commands, each wait for a condition, a stand-in's start) append one line each to it: the
// case, the step, how long it took, and whether it ran into its deadline. Without the variable
// nothing is written and a step costs one look at a cached flag.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zktest {

inline const char* TraceFile() {
    static const char* file = std::getenv("CHIRPADOO_TEST_TRACE");
    return file != nullptr && *file != '\0' ? file : nullptr;
}

// One line: seconds since the case began, the step's seconds, the case, the step, the detail.
inline void TraceStep(const std::string& step, std::chrono::steady_clock::duration took, const std::string& detail = "",
                      bool deadline = false) {
    const char* file = TraceFile();
    if (file == nullptr) return;
    static std::string lastCase;
    static auto caseStart = std::chrono::steady_clock::now();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "-";
    const auto now = std::chrono::steady_clock::now();
    if (name != lastCase) {
        lastCase = name;
        caseStart = now - took;
    }
    std::string oneLine = detail;  // an expression's lines would break the line-a-step format
    for (char& c : oneLine)
        if (c == '\n' || c == '\r') c = ' ';
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%8.3f %7.3f %s %s%s %s\n", std::chrono::duration<double>(now - caseStart).count(),
                     std::chrono::duration<double>(took).count(), name.c_str(), step.c_str(), deadline ? " DEADLINE" : "",
                     oneLine.c_str());
        std::fclose(f);
    }
}

// Traces the step it lives for, from its making to its end.
class cTraceStep {
public:
    explicit cTraceStep(std::string step, std::string detail = "")
        : mStep(std::move(step)), mDetail(std::move(detail)), mStart(std::chrono::steady_clock::now()) {}
    ~cTraceStep() {
        if (TraceFile() != nullptr) TraceStep(mStep, std::chrono::steady_clock::now() - mStart, mDetail, mDeadline);
    }
    cTraceStep(const cTraceStep&) = delete;
    cTraceStep& operator=(const cTraceStep&) = delete;
    void Deadline() { mDeadline = true; }
    void Detail(std::string detail) { mDetail = std::move(detail); }

private:
    std::string mStep;
    std::string mDetail;
    std::chrono::steady_clock::time_point mStart;
    bool mDeadline = false;
};

}  // namespace zktest
