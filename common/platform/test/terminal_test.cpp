// The terminal held by a program: a forked child takes a pipe as its terminal, holds it, and
// writes as a program does (a library before the log opened, the terminal writer, a library and a
// child process after it); the test reads what the terminal and the log file got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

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
