// Starting programs and opening addresses against stub programs on a temporary PATH, the
// command-line rule, Base64 with line breaks, and the installation identifier.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "zkplatform_spawn.h"
#include "zksysutils.h"

using namespace zktest;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The value of the first "name=value" line.
std::string Field(const std::string& text, const std::string& name) {
    for (const std::string& l : Lines(text))
        if (l.compare(0, name.size() + 1, name + "=") == 0) return l.substr(name.size() + 1);
    return "<missing " + name + ">";
}

// The arguments a stub received, in order: its lines "[...]".
std::vector<std::string> Args(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : Lines(text))
        if (l.size() >= 2 && l.front() == '[' && l.back() == ']') out.push_back(l.substr(1, l.size() - 2));
    return out;
}

// A temporary bin folder in front of PATH with stub programs. Each stub reports into the FIFO
// named by $ZK_STUB_OUT: its pid, session, working folder and arguments, then ends.
class SysUtilPrograms : public ::testing::Test {
protected:
    SysUtilPrograms() : mPath("PATH", nullptr), mOut("ZK_STUB_OUT", nullptr) {}

    void SetUp() override {
        ASSERT_FALSE(mFolder.Path().empty());
        mBin = mFolder.File("bin");
        ASSERT_EQ(mkdir(mBin.c_str(), 0700), 0);
        mFifo = mFolder.File("out");
        ASSERT_EQ(mkfifo(mFifo.c_str(), 0600), 0);
        setenv("ZK_STUB_OUT", mFifo.c_str(), 1);
        setenv("PATH", (mBin + ":/usr/bin:/bin").c_str(), 1);
        WriteStub("argdump", ArgDumpScript(""));
        WriteStub("xdg-open", ArgDumpScript(""));
        WriteStub("exits3", ArgDumpScript("exit 3\n"));
    }

    // A stub that reports what it received, then runs `tail`.
    static std::string ArgDumpScript(const std::string& tail) {
        return "#!/bin/sh\n"
               "{\n"
               "  for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
               "  echo \"pid=$$\"\n"
               "  echo \"prog=$0\"\n"
               "  echo \"cwd=$(pwd -P)\"\n"
               "  read -r self < /proc/$$/stat\n"
               "  set -f; set -- placeholder $self; set +f\n"
               "  echo \"sid=$7\"\n"
               "  grep '^SigIgn:' /proc/$$/status | tr -d '\\t' | sed 's/:/=/'\n"
               "  if [ -n \"$ZK_STUB_FD\" ] && [ -e \"/proc/$$/fd/$ZK_STUB_FD\" ]; then echo fd=inherited; else "
               "echo fd=closed; fi\n"
               "  if read -r line; then echo \"stdin=$line\"; else echo stdin=eof; fi\n"
               "} > \"$ZK_STUB_OUT\"\n" +
               tail;
    }

    std::string WriteStub(const std::string& name, const std::string& body, const std::string& folder = "") {
        const std::string path = (folder.empty() ? mBin : folder) + "/" + name;
        {
            std::ofstream f(path);
            f << body;
        }
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }

    cTempFolder mFolder;
    cScopedEnv mPath;
    cScopedEnv mOut;
    std::string mBin;
    std::string mFifo;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The command-line rule

TEST(SysUtilCommandLine, SplitsAtBlanksAndGroupsWithDoubleQuotes) {
    struct cCase {
        const char* line;
        std::vector<std::string> words;
    };
    const cCase cases[] = {
        {"prog", {"prog"}},
        {"  prog   a\tb  ", {"prog", "a", "b"}},
        {"prog \"two words\" x", {"prog", "two words", "x"}},
        {"prog -dir=\"/a b/c\" -n=1", {"prog", "-dir=/a b/c", "-n=1"}},
        {"\"/opt/my app/run\" go", {"/opt/my app/run", "go"}},
        {"prog \"\" end", {"prog", "", "end"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog $HOME ; echo `id` | x 'y z'", {"prog", "$HOME", ";", "echo", "`id`", "|", "x", "'y", "z'"}},
        {"prog C:\\path\\x", {"prog", "C:\\path\\x"}},
        {"prog\r\nnext", {"prog", "next"}},
        {"", {}},
        {"   ", {}},
    };
    for (const cCase& c : cases) {
        std::vector<std::string> words = {"stale"};
        EXPECT_TRUE(SplitCommandLine(c.line, words)) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(SysUtilCommandLine, AnUnbalancedQuoteIsRefused) {
    std::vector<std::string> words = {"stale"};
    EXPECT_FALSE(SplitCommandLine("prog \"open end", words));
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(SplitCommandLine(nullptr, words));
    EXPECT_TRUE(words.empty());
}

// ---------------------------------------------------------------------------------------------
// ProcessExecute

TEST_F(SysUtilPrograms, QuotedArgumentsArriveAsOneItemEach) {
    cLogCapture log;
    ASSERT_TRUE(ProcessExecute(cZKString("argdump plain \"two words\" -dir=\"/a b/c\" \"\" $HOME;id")));
    const std::string out = ReadFifo(mFifo);
    EXPECT_EQ(Args(out), (std::vector<std::string>{"plain", "two words", "-dir=/a b/c", "", "$HOME;id"})) << out;
    EXPECT_EQ(Field(out, "prog"), mBin + "/argdump");
    EXPECT_TRUE(log.Contains("ProcessExecute(argdump) - succeeded"));
    EXPECT_FALSE(log.Contains("two words"));
    EXPECT_FALSE(log.Contains("plain"));
}

TEST_F(SysUtilPrograms, AnUnattendedChildIsReaped) {
    ASSERT_TRUE(ProcessExecute(cZKString("argdump x")));
    const std::string out = ReadFifo(mFifo);
    const int pid = std::atoi(Field(out, "pid").c_str());
    ASSERT_GT(pid, 0) << out;
    EXPECT_TRUE(ZKPlatform::WaitBackgroundReaped(pid, 20000));
    EXPECT_EQ(kill(pid, 0), -1) << "no zombie is left";
}

TEST_F(SysUtilPrograms, TheCallerMayKeepTheChild) {
    ZKPlatform::cChildProcess child;
    ASSERT_TRUE(ProcessExecute(cZKString("exits3 a"), &child));
    EXPECT_GT(child.mPid, 0);
    EXPECT_NE(child.mPidFd, kInvalidHandle);
    const std::string out = ReadFifo(mFifo);
    EXPECT_EQ(Field(out, "pid"), std::to_string(child.mPid));
    int status = 0;
    ASSERT_TRUE(ZKPlatform::WaitChild(child, 20000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(child.mPid, -1);
    EXPECT_EQ(child.mPidFd, kInvalidHandle);
    EXPECT_FALSE(ZKPlatform::WaitChild(child, 0, &status));
}

TEST_F(SysUtilPrograms, WaitingForARunningChildTimesOut) {
    const std::string blocker = WriteStub("blocker", "#!/bin/sh\nread x < \"$1\"\n");
    const std::string go = mFolder.File("go");
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    ZKPlatform::cChildProcess child;
    ASSERT_TRUE(ProcessExecute(cZKString(("blocker " + go).c_str()), &child));
    EXPECT_FALSE(ZKPlatform::WaitChild(child, 0, nullptr));
    EXPECT_FALSE(ZKPlatform::WaitChild(child, 20, nullptr));
    // Opening the FIFO's other end lets the stub end.
    const int fd = open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    int status = -5;
    EXPECT_TRUE(ZKPlatform::WaitChild(child, ZKPlatform::kInfinite, &status));
    EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(SysUtilPrograms, TheChildStartsCleanInASessionOfItsOwn) {
    // A descriptor this process forgot to mark close-on-exec, and an ignored SIGPIPE.
    int leaky[2];
    ASSERT_EQ(pipe(leaky), 0);
    cScopedEnv fd("ZK_STUB_FD", std::to_string(leaky[0]).c_str());
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);

    ZKPlatform::cChildProcess child;
    const bool started = ProcessExecute(cZKString("argdump"), &child);
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(started);
    const std::string out = ReadFifo(mFifo);
    EXPECT_TRUE(ZKPlatform::WaitChild(child, 20000, nullptr));
    close(leaky[0]);
    close(leaky[1]);

    EXPECT_EQ(Field(out, "sid"), Field(out, "pid")) << out;
    EXPECT_EQ(Field(out, "fd"), "closed");
    // No standard signal stays ignored (the C library keeps two of its own real-time ones).
    const unsigned long long ignored = std::strtoull(Field(out, "SigIgn").c_str(), nullptr, 16);
    EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << Field(out, "SigIgn");
    EXPECT_EQ(Field(out, "stdin"), "eof");
}

TEST_F(SysUtilPrograms, FailuresAreLoggedWithTheProgramPartOnly) {
    struct cCase {
        const char* line;
        const char* logged;
    };
    const cCase cases[] = {
        {"", "ProcessExecute() - failed"},
        {"   ", "ProcessExecute() - failed"},
        {"no-such-program-zk --token=secret", "ProcessExecute(no-such-program-zk) - failed"},
        {"argdump \"unbalanced secret", "ProcessExecute(argdump) - failed"},
        {"/nonexistent/folder/prog -p secret", "ProcessExecute(/nonexistent/folder/prog) - failed"},
    };
    for (const cCase& c : cases) {
        cLogCapture log;
        ZKPlatform::cChildProcess child;
        child.mPid = 4242;  // left untouched on failure
        EXPECT_FALSE(ProcessExecute(cZKString(c.line), &child)) << c.line;
        EXPECT_EQ(child.mPid, 4242);
        EXPECT_TRUE(log.Contains(c.logged)) << c.line;
        EXPECT_FALSE(log.Contains("secret")) << c.line;
    }
}

TEST_F(SysUtilPrograms, AProgramThatIsNotExecutableFails) {
    const std::string plain = mBin + "/plainfile";
    {
        std::ofstream f(plain);
        f << "#!/bin/sh\necho hi\n";
    }
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    // Even root needs an execute bit.
    cLogCapture log;
    EXPECT_FALSE(ProcessExecute(cZKString(plain.c_str())));
    EXPECT_TRUE(log.Contains("ProcessExecute(" + plain + ") - failed"));
}

// ---------------------------------------------------------------------------------------------
// ShellExecuteFile

TEST_F(SysUtilPrograms, AnAddressGoesToXdgOpenAsOneArgument) {
    const char* url = "https://example.com/page?q=a b&x=\"1\";id";
    ASSERT_TRUE(ShellExecuteFile(nullptr, "open", url, "--ignored param", nullptr, 1));
    const std::string out = ReadFifo(mFifo);
    EXPECT_EQ(Field(out, "prog"), mBin + "/xdg-open");
    EXPECT_EQ(Args(out), std::vector<std::string>{url}) << out;

    ASSERT_TRUE(ShellExecuteFile(nullptr, nullptr, "HTTP://127.0.0.1:8080/", nullptr, nullptr, 0));
    EXPECT_EQ(Args(ReadFifo(mFifo)), std::vector<std::string>{"HTTP://127.0.0.1:8080/"});
}

TEST_F(SysUtilPrograms, AnExecutableIsStartedDirectlyInItsFolder) {
    cTempFolder program;
    cTempFolder work;
    const std::string exe = WriteStub("chirpadoo", ArgDumpScript(""), program.Path());
    ASSERT_TRUE(ShellExecuteFile(nullptr, "open", exe.c_str(), "-enableUI=1 \"-dir=/x y\"", work.Path().c_str(), 2));
    const std::string out = ReadFifo(mFifo);
    EXPECT_EQ(Field(out, "prog"), exe);
    EXPECT_EQ(Args(out), (std::vector<std::string>{"-enableUI=1", "-dir=/x y"})) << out;
    EXPECT_EQ(Field(out, "cwd"), std::filesystem::canonical(work.Path()).string());
    EXPECT_EQ(Field(out, "sid"), Field(out, "pid"));
}

TEST_F(SysUtilPrograms, ARelativeExecutableIsTheCallersNotTheFolders) {
    cTempFolder work;
    const std::string exe = WriteStub("tool", ArgDumpScript(""), mFolder.Path());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(mFolder.Path().c_str()), 0);
    const bool started = ShellExecuteFile(nullptr, "open", "./tool", nullptr, work.Path().c_str(), 0);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(started);
    const std::string out = ReadFifo(mFifo);
    EXPECT_EQ(Field(out, "prog"), mFolder.Path() + "/./tool");
    EXPECT_TRUE(Args(out).empty());
}

TEST_F(SysUtilPrograms, ADocumentGoesToXdgOpenAsOneAbsolutePath) {
    const std::string doc = mFolder.File("-notes with spaces.txt");
    {
        std::ofstream f(doc);
        f << "text\n";
    }
    ASSERT_EQ(chmod(doc.c_str(), 0644), 0);
    ASSERT_TRUE(ShellExecuteFile(nullptr, "open", doc.c_str(), "ignored", nullptr, 0));
    EXPECT_EQ(Args(ReadFifo(mFifo)), std::vector<std::string>{doc});
}

TEST_F(SysUtilPrograms, AnythingElseIsRefusedWithALogLine) {
    const std::string doc = mFolder.File("doc.txt");
    {
        std::ofstream f(doc);
        f << "x";
    }
    struct cCase {
        const char* verb;
        std::string file;
        const char* parameters;
        std::string logged;
    };
    const std::vector<cCase> cases = {
        {"open", mFolder.Path(), nullptr, "refused: neither an address, a program nor a document"},
        {"open", "ftp://user:hunter2@example.com/f", nullptr, "ShellExecuteFile(ftp:...) - refused"},
        {"open", "javascript:alert(1)", nullptr, "ShellExecuteFile(javascript:...) - refused"},
        {"open", "file:///etc/passwd", nullptr, "ShellExecuteFile(file:...) - refused"},
        {"open", "https://example.com/\nx", nullptr, "refused: control character"},
        {"open", mFolder.File("missing"), nullptr, "refused: not found"},
        {"print", doc, nullptr, "refused: verb not supported"},
        {"runas", "https://example.com/", nullptr, "refused: verb not supported"},
        {"open", "", nullptr, "ShellExecuteFile() - refused: no file"},
        {"open", "/dev/null", nullptr, "refused: neither an address, a program nor a document"},
    };
    for (const cCase& c : cases) {
        cLogCapture log;
        EXPECT_FALSE(ShellExecuteFile(nullptr, c.verb, c.file.c_str(), c.parameters, nullptr, 0)) << c.file;
        EXPECT_TRUE(log.Contains(c.logged)) << c.file;
        EXPECT_FALSE(log.Contains("hunter2"));
    }
    cLogCapture log;
    EXPECT_FALSE(ShellExecuteFile(nullptr, "open", nullptr, nullptr, nullptr, 0));
    EXPECT_TRUE(log.Contains("refused: no file"));
}

TEST_F(SysUtilPrograms, AnExecutableWithAnUnbalancedQuoteIsNotStarted) {
    cLogCapture log;
    const std::string exe = WriteStub("prog", ArgDumpScript(""), mFolder.Path());
    EXPECT_FALSE(ShellExecuteFile(nullptr, "open", exe.c_str(), "\"open", nullptr, 0));
    EXPECT_TRUE(log.Contains("unbalanced quote"));
}

TEST_F(SysUtilPrograms, WithoutXdgOpenNothingOpens) {
    setenv("PATH", mFolder.File("empty-bin").c_str(), 1);
    EXPECT_FALSE(ShellExecuteFile(nullptr, "open", "https://example.com/", nullptr, nullptr, 0));
}

TEST(SysUtilShowMode, ModesSelectTheirShowCommands) {
    const std::pair<int, eZKShowCommand> cases[] = {
        {0, kShowNormal}, {1, kShowMaximized}, {2, kShowMinimized}, {3, kShowHide},
        {4, kShowNormal}, {7, kShowNormal},    {-1, kShowNormal},
    };
    for (const auto& c : cases) EXPECT_EQ(ShowCommandFromMode(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

std::string Encode(const std::string& bytes, size_t lineLength) {
    std::string out(Base64EncodedSize(bytes.size(), lineLength) + 8, '#');
    const size_t n = Base64Encode(reinterpret_cast<const uint8*>(bytes.data()), bytes.size(), out.data(), lineLength);
    EXPECT_EQ(n, Base64EncodedSize(bytes.size(), lineLength));
    EXPECT_EQ(out[n], '#') << "nothing is written past the result, no NUL either";
    out.resize(n);
    return out;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    return s;
}

std::string OpenSslBase64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string WithoutLineBreaks(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

}  // namespace

TEST(SysUtilBase64, StandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(c.first, 76), c.second) << c.first;
}

TEST(SysUtilBase64, LineBreaksFollowTheGroupThatFillsTheLine) {
    const std::string b57 = Encode(Pattern(57), 76);
    EXPECT_EQ(b57.size(), 78u);
    EXPECT_EQ(b57.substr(76), "\r\n");
    EXPECT_EQ(b57.substr(0, 76), OpenSslBase64(Pattern(57)));

    const std::string b58 = Encode(Pattern(58), 76);
    EXPECT_EQ(b58.size(), 82u);
    EXPECT_EQ(b58.substr(76, 2), "\r\n");
    EXPECT_EQ(b58.substr(80), "==");
    EXPECT_EQ(b58.find('\r', 78), std::string::npos) << "no break after the last partial group";

    const std::string b768 = Encode(Pattern(768), 1024);
    EXPECT_EQ(b768.size(), 1026u);
    EXPECT_EQ(b768.substr(1024), "\r\n");
    EXPECT_EQ(Encode(Pattern(767), 1024).find('\r'), std::string::npos);
}

TEST(SysUtilBase64, EveryLengthMatchesTheStandardEncoder) {
    for (size_t lineLength : {size_t(0), size_t(4), size_t(5), size_t(10), size_t(76), size_t(1024)}) {
        for (size_t n = 0; n < 200; ++n) {
            const std::string bytes = Pattern(n);
            const std::string ours = Encode(bytes, lineLength);
            EXPECT_EQ(WithoutLineBreaks(ours), OpenSslBase64(bytes)) << n << "/" << lineLength;
            // Every line but the last is whole groups, the first group to reach lineLength ending it.
            std::vector<std::string> pieces;
            size_t start = 0;
            for (size_t at; (at = ours.find("\r\n", start)) != std::string::npos; start = at + 2)
                pieces.push_back(ours.substr(start, at - start));
            EXPECT_LT(ours.size() - start, 4u + std::max<size_t>(lineLength, 4)) << n << "/" << lineLength;
            for (const std::string& line : pieces) {
                EXPECT_EQ(line.size() % 4, 0u);
                EXPECT_GE(line.size(), lineLength);
                EXPECT_LT(line.size(), std::max<size_t>(lineLength, 1) + 4);
            }
        }
    }
}

TEST(SysUtilBase64, OneLineOfAnyLength) {
    for (size_t n : {size_t(0), size_t(1), size_t(57), size_t(58), size_t(767), size_t(768), size_t(5000)}) {
        const std::string bytes = Pattern(n);
        EXPECT_EQ(Base64Line(bytes), OpenSslBase64(bytes)) << n;
    }
}

TEST(SysUtilBase64, AWebsocketAcceptDigestGives28CharactersWithOnePad) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr), 1);
    ASSERT_EQ(size, 20u);
    const std::string encoded = Encode(std::string(reinterpret_cast<char*>(digest), size), 76);
    EXPECT_EQ(encoded, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---------------------------------------------------------------------------------------------
// Installation identifier

namespace {

// Four groups of lower-case hexadecimal digits: 4 to 8, 4, 4 starting with the version 4, and 4.
bool IsGuidText(const std::string& text) {
    std::vector<std::string> groups(1);
    for (char c : text) {
        if (c == '-') {
            groups.emplace_back();
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            groups.back() += c;
        } else {
            return false;
        }
    }
    return groups.size() == 4 && groups[0].size() >= 4 && groups[0].size() <= 8 && groups[1].size() == 4 &&
           groups[2].size() == 4 && groups[2][0] == '4' && groups[3].size() == 4;
}

}  // namespace

TEST(SysUtilGuid, FormatAndUniqueness) {
    EXPECT_FALSE(IsGuidText("1234-1234-1234-1234")) << "the version digit is checked";
    EXPECT_FALSE(IsGuidText("12345678-1234-4234-12345"));
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        cZKString out("old text");
        cZKString& back = CreateGuidString(out);
        EXPECT_EQ(&back, &out);
        const std::string text = out.GetString();
        EXPECT_TRUE(IsGuidText(text)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(SysUtilPrograms, OutputGoesToAnAppendedFileWhenOneIsNamed) {
    const std::string log = mFolder.File("out.log");
    {
        std::ofstream pre(log);
        pre << "earlier\n";
    }
    for (const char* word : {"first", "second"}) {
        ZKPlatform::cChildProcess child;
        ASSERT_TRUE(ZKPlatform::SpawnProcess({"sh", "-c", std::string("echo ") + word + "; echo err-" + word + " >&2"},
                                             nullptr, &child, nullptr, log.c_str()));
        int status = -1;
        ASSERT_TRUE(ZKPlatform::WaitChild(child, 20000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "earlier\nfirst\nerr-first\nsecond\nerr-second\n");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // An output file that cannot be opened fails the start.
    int err = 0;
    EXPECT_FALSE(ZKPlatform::SpawnProcess({"true"}, nullptr, nullptr, &err, (mFolder.File("no/such/dir") + "/x").c_str()));
    EXPECT_NE(err, 0);
}
