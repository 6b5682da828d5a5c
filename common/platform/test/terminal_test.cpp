// The terminal held by a program: a forked child takes a pipe as its terminal, holds it, and
// writes as a program does (a library before the log opened, the terminal writer, a library and a
// child process after it); the test reads what the terminal and the log file got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "zkplatform_spawn.h"
#include "zkplatform_terminal.h"

namespace {

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

void Say(int fd, const char* text) {
    const ssize_t n = write(fd, text, std::strlen(text));
    (void)n;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Up to 10 s for `text` in the file at `path`.
bool WaitForText(const std::string& path, const char* text) {
    for (int i = 0; i < 1000; ++i) {
        if (FileText(path).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// Runs `body` in a forked child whose terminal is a pipe; its exit status, and the terminal's text.
template <typename Body>
int InHeldChild(Body body, std::string* terminal) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        ZKPlatform::HoldTerminal();
        _exit(body());
    }
    close(pipeFds[1]);
    *terminal = ReadAll(pipeFds[0]);
    close(pipeFds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// What a child writes reaches the log through the program, up to its bound a run, then one line
// with the count of what was dropped; what was said before the log opened is bounded the same way.
TEST(PlatformTerminal, AChildsOutputAndWhatCameBeforeTheLogAreBoundedWithACount) {
    char folder[] = "/tmp/zkterminal_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/program.syslog";
    std::string terminal;
    const int code = InHeldChild(
        [&] {
            const std::string before(ZKPlatform::kHeldOutputBytes + 1000, 'b');
            Say(STDERR_FILENO, before.c_str());
            if (!ZKPlatform::SendOutputToFile(log.c_str())) return 3;
            ZKPlatform::cChildProcess child;
            if (!ZKPlatform::SpawnProcess({"sh", "-c", "head -c 3000000 /dev/zero | tr '\\000' c"}, nullptr, &child,
                                          nullptr))
                return 4;
            int status = 0;
            ZKPlatform::WaitChild(child, ZKPlatform::kInfinite, &status);
            return WaitForText(log, "were not logged") ? 0 : 5;
        },
        &terminal);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(terminal, "");
    const std::string text = FileText(log);
    EXPECT_EQ(text.find(std::string(ZKPlatform::kHeldOutputBytes, 'b') + "1000 more bytes written before the log file "
                                                                           "opened were not kept\n"),
              0u);
    const size_t children = text.find('c');
    ASSERT_NE(children, std::string::npos);
    EXPECT_EQ(text.find_first_not_of('c', children) - children, ZKPlatform::kChildOutputBytes);
    EXPECT_NE(text.find("sh: " + std::to_string(3000000 - ZKPlatform::kChildOutputBytes) +
                        " more bytes of its output were not logged"),
              std::string::npos)
        << text.substr(text.size() - std::min<size_t>(text.size(), 200));
    std::system((std::string("rm -rf '") + folder + "'").c_str());
}

// The log past its limit: renamed to ".1", a new file at its name, and 1 and 2 follow it. A log
// that cannot be opened leaves 1 and 2 at /dev/null.
TEST(PlatformTerminal, ALogPastItsLimitIsTurnedOverAndOneThatCannotOpenLeavesNothingHeld) {
    char folder[] = "/tmp/zkterminal_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/program.syslog";
    std::string terminal;
    int code = InHeldChild(
        [&] {
            if (!ZKPlatform::SendOutputToFile(log.c_str())) return 3;
            const int own = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            Say(own, "0123456789\n");
            if (ZKPlatform::RotateOutputFile(log.c_str(), own, 100)) return 4;  // not past it yet
            Say(STDERR_FILENO, std::string(100, 'x').c_str());
            if (!ZKPlatform::RotateOutputFile(log.c_str(), own, 100)) return 5;
            Say(own, "own, after\n");
            Say(STDERR_FILENO, "library, after\n");
            return 0;
        },
        &terminal);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(FileText(log + ".1"), "0123456789\n" + std::string(100, 'x'));
    EXPECT_EQ(FileText(log), "own, after\nlibrary, after\n");

    const std::string blocked = std::string(folder) + "/a-folder.syslog";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    code = InHeldChild(
        [&] {
            int err = 0;
            if (ZKPlatform::SendOutputToFile(blocked.c_str(), &err) || err != EISDIR) return 3;
            if (!ZKPlatform::OutputHeld() || !ZKPlatform::DropOutput() || ZKPlatform::OutputHeld()) return 4;
            char target[256] = {};
            if (readlink("/proc/self/fd/1", target, sizeof target - 1) <= 0) return 5;
            return std::string(target) == "/dev/null" ? 0 : 6;
        },
        &terminal);
    EXPECT_EQ(code, 0);
    std::system((std::string("rm -rf '") + folder + "'").c_str());
}

TEST(PlatformTerminal, OnlyTheTerminalWriterReachesItAndTheLogKeepsTheRestInOrder) {
    char folder[] = "/tmp/zkterminal_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/program.syslog";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        ZKPlatform::HoldTerminal();
        Say(STDERR_FILENO, "library, before the log\n");
        Say(STDOUT_FILENO, "library on stdout, before the log\n");
        ZKPlatform::TerminalPrint("the streamer's line %d\n", 1);
        if (!ZKPlatform::SendOutputToFile(log.c_str())) _exit(3);
        Say(STDERR_FILENO, "library, after the log\n");
        ZKPlatform::cChildProcess child;
        if (!ZKPlatform::SpawnProcess({"sh", "-c", "echo child out; echo child err >&2"}, nullptr, &child, nullptr))
            _exit(4);
        int status = 0;
        ZKPlatform::WaitChild(child, ZKPlatform::kInfinite, &status);
        // The child's output goes through the program's reader: it lands once the pipe ended.
        WaitForText(log, "child err\n");
        ZKPlatform::TerminalPrint("the streamer's line %d\n", 2);
        _exit(0);
    }
    close(pipeFds[1]);
    const std::string terminal = ReadAll(pipeFds[0]);
    close(pipeFds[0]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(terminal, "the streamer's line 1\nthe streamer's line 2\n");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "library, before the log\nlibrary on stdout, before the log\nlibrary, after the log\nchild out\nchild "
              "err\n");
    std::system((std::string("rm -rf '") + folder + "'").c_str());
}
