// The window and input services started as the application starts them, in a program of their
// own with no display: the frame loop runs, nothing but the services' known log lines appears,
// and a quit message from the window service ends the loop with -16.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "zktest_paths.h"

namespace {

struct cRun {
    int mStatus = -1;
    std::string mOut;
    std::vector<std::string> mErrLines;
};

cRun RunHeadless(const std::string& args) {
    cRun run;
    char errPath[] = "/tmp/zkwin-headless-XXXXXX";
    const int fd = mkstemp(errPath);
    if (fd < 0) return run;
    close(fd);
    const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + zktest::BuildPath(ZKWIN_HEADLESS_PROGRAM) + "' " +
                                args + " 2>'" + errPath + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.mOut.append(buffer, n);
    const int status = pclose(pipe);
    run.mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errPath);
    std::string line;
    while (std::getline(err, line)) run.mErrLines.push_back(line);
    unlink(errPath);
    return run;
}

// The debug output's lines without their time stamp ("[yyyy.mm.dd-hh:mm:ss.mmm]").
std::vector<std::string> Texts(const cRun& run) {
    std::vector<std::string> texts;
    for (const std::string& line : run.mErrLines) {
        const bool stamped = line.size() >= 25 && line[0] == '[' && line[24] == ']';
        texts.push_back(stamped ? line.substr(25) : line);
    }
    return texts;
}

// What the start-up, the event handler and the two services write, and nothing else.
bool Known(const std::string& text) {
    static const char* const kExact[] = {
        "\t- Register common factory",
        "\t- Register win factory",
        "cZKEventHandler::PostInit() ",
        "cZKEventHandler destroyed",
        "EventTimer - EventQueue Thread running",
        "cZKWin32 destroyed",
        "cZKInput32 destroyed",
    };
    for (const char* known : kExact)
        if (text == known) return true;
    // The event timer names its thread: "SetThreadName(<n>-EventQueue) tid:<id>".
    return text.rfind("SetThreadName(", 0) == 0 && text.find("-EventQueue) tid:") != std::string::npos;
}

bool Has(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts)
        if (t == text) return true;
    return false;
}

}  // namespace

TEST(Headless, ServicesRunAHundredFramesAndShutDownQuietly) {
    const cRun run = RunHeadless("");
    EXPECT_EQ(run.mStatus, 0);
    EXPECT_EQ(run.mOut, "") << "nothing on the standard output";
    const std::vector<std::string> texts = Texts(run);
    for (const std::string& text : texts) EXPECT_TRUE(Known(text)) << "unexpected: " << text;
    EXPECT_TRUE(Has(texts, "cZKWin32 destroyed"));
    EXPECT_TRUE(Has(texts, "cZKInput32 destroyed"));
}

TEST(Headless, AQuitMessageFromTheWindowEndsTheLoopWithMinus16) {
    const cRun run = RunHeadless("--quit-at 10");
    EXPECT_EQ(run.mStatus, static_cast<int>(static_cast<uint8_t>(-16)));
    EXPECT_EQ(run.mOut, "");
    const std::vector<std::string> texts = Texts(run);
    for (const std::string& text : texts) EXPECT_TRUE(Known(text)) << "unexpected: " << text;
    EXPECT_TRUE(Has(texts, "cZKWin32 destroyed"));
}
