#pragma once
// Headless Chromium for the browser tests (the web server's, the plugins' and the end-to-end
// tests'), driven through its DevTools protocol by cdp_driver.py beside this header.
//
// One-shot: OneShotCommand() runs the driver for one page and one expression (the caller runs it
// as a peer process while it pumps its own server). Interactive: cBrowser keeps one browser and
// sends it commands (open, click and type by selector, wait for a condition, screenshots, the
// viewport, the admin login) and collects console errors, exceptions, failed requests and the
// address of every request.
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "zktest_paths.h"
#include "zktest_slowdown.h"
#include "zktest_trace.h"

namespace webtest {

// The installed Chromium; empty when there is none.
inline std::string Browser() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (std::filesystem::exists(path)) return path;
    return std::string();
}

// The DevTools driver beside this header.
inline std::string DriverScript() { return zktest::SourcePath("tests/browser/cdp_driver.py"); }

// Debian's interpreter: it has the websockets package (a python3 earlier in PATH may not).
inline std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A shell command that opens `url` and writes the value of `expression` (default: the page's
// window.__result, as a JSON text) to `out` once it is not "null".
inline std::string OneShotCommand(const std::string& browser, const std::string& url, const std::string& out,
                                  const std::string& expression = std::string()) {
    std::string command = Python() + " '" + DriverScript() + "' --once '" + browser + "' '" + url + "' '" + out + "'";
    if (!expression.empty()) command += " '" + expression + "'";
    return command;
}

class cBrowser {
public:
    cBrowser() = default;
    cBrowser(const cBrowser&) = delete;
    cBrowser& operator=(const cBrowser&) = delete;
    ~cBrowser() { Stop(); }

    // Starts the browser with a view of width x height; false (with Error()) when it cannot.
    bool Start(int width = 1280, int height = 800) {
        zktest::cTraceStep trace("browser start");
        const std::string browser = Browser();
        if (browser.empty()) return Fail("no Chromium installed");
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return Fail("pipe");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return Fail("pipe");
        }
        // A driver that died must not take the test with it.
        signal(SIGPIPE, SIG_IGN);
        const std::string python = Python();
        const std::string driver = DriverScript();
        const std::string w = std::to_string(width), h = std::to_string(height);
        // Made before the fork: the child only redirects and replaces itself.
        std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(driver.c_str()),
                                   const_cast<char*>(browser.c_str()), const_cast<char*>(w.c_str()),
                                   const_cast<char*>(h.c_str()), nullptr};
        mPid = fork();
        if (mPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
        if (mPid < 0) return Fail("fork");
        Json::Value ready;
        if (!Receive(ready, 90000) || !ready["ready"].asBool()) return Fail("the driver did not start: " + Text(ready));
        return true;
    }
    bool Started() const { return mPid > 0; }

    void Stop() {
        if (mPid <= 0) return;
        zktest::cTraceStep trace("browser stop");
        Json::Value quit;
        quit["cmd"] = "quit";
        Json::Value ignored;
        if (Send(quit)) Receive(ignored, 20000);
        if (mIn >= 0) close(mIn);
        mIn = -1;
        int status = 0;
        for (int i = 0; i < 200 && waitpid(mPid, &status, WNOHANG) == 0; ++i) usleep(50000);
        if (waitpid(mPid, &status, WNOHANG) == 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
        }
        if (mOut >= 0) close(mOut);
        mOut = -1;
        mPid = -1;
    }

    // Sends one command without waiting; Poll() picks its answer up later (for a test that
    // must keep pumping its own server meanwhile).
    bool Send(const Json::Value& command) {
        if (mIn < 0) return false;
        std::string line = Json::writeString(Compact(), command);
        line.push_back('\n');
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = write(mIn, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // True when an answer arrived within `waitMs` (0: only what is already there).
    bool Poll(Json::Value& answer, int waitMs = 0) { return Receive(answer, waitMs); }

    // One command and its answer; a failed one (or none in time, longer in a sanitizer build) is
    // recorded in Error().
    Json::Value Call(const Json::Value& command, int timeoutMs = 120000) {
        zktest::cTraceStep trace(
            "browser " + command["cmd"].asString(),
            zktest::TraceFile() == nullptr
                ? std::string()
                : (command["url"].asString() + command["selector"].asString() + command["expression"].asString()).substr(0, 100));
        Json::Value answer;
        if (!Send(command) || !Receive(answer, timeoutMs * static_cast<int>(zktest::kSlowdown))) {
            Fail("no answer to " + Text(command));
            trace.Deadline();
            return answer;
        }
        if (answer.isMember("error")) {
            Fail(answer["error"].asString() + " (" + Text(command) + ")");
            if (answer["error"].asString().starts_with("timed out")) trace.Deadline();
        }
        return answer;
    }

    bool Open(const std::string& url, const std::string& tab = "main") {
        return Ok(Call(Command("open", tab).Set("url", url)));
    }
    // Loads the address afresh even where it differs from the one shown only after "#".
    bool Reload(const std::string& url, const std::string& tab = "main") {
        return Ok(Call(Command("open", tab).Set("url", url).Set("fresh", true)));
    }
    // Back to the browser as it was started: every tab closed, cookies, storage, cache, login
    // answers, guard, records and view size forgotten (a suite's cases share one browser).
    bool Reset() { return Ok(Call(Command("reset"))); }
    Json::Value Eval(const std::string& expression, const std::string& tab = "main") {
        return Call(Command("eval", tab).Set("expression", expression))["value"];
    }
    // The first true value of the expression within `timeoutMs` (longer in a sanitizer build); null
    // when it never came.
    Json::Value WaitFor(const std::string& expression, int timeoutMs = 60000, const std::string& tab = "main") {
        return Call(Command("wait", tab).Set("expression", expression).Set("timeout", timeoutMs * static_cast<int>(zktest::kSlowdown)),
                    timeoutMs + 30000)["value"];
    }
    bool Click(const std::string& selector, const std::string& tab = "main") {
        return Ok(Call(Command("click", tab).Set("selector", selector)));
    }
    bool Type(const std::string& selector, const std::string& text, const std::string& tab = "main") {
        return Ok(Call(Command("type", tab).Set("selector", selector).Set("text", text)));
    }
    bool Key(const std::string& key, const std::string& tab = "main") { return Ok(Call(Command("key", tab).Set("key", key))); }
    bool Choose(const std::string& selector, const std::string& text, const std::string& tab = "main") {
        return Ok(Call(Command("choose", tab).Set("selector", selector).Set("text", text)));
    }
    bool Drag(const std::string& selector, int dx, int dy, const std::string& tab = "main") {
        return Ok(Call(Command("drag", tab).Set("selector", selector).Set("dx", dx).Set("dy", dy)));
    }
    bool Screenshot(const std::string& path, const std::string& tab = "main") {
        return Ok(Call(Command("screenshot", tab).Set("path", path)));
    }
    bool Viewport(int width, int height) {
        return Ok(Call(Command("viewport", "main").Set("width", width).Set("height", height)));
    }
    bool Login(const std::string& user, const std::string& password) {
        return Ok(Call(Command("login", "main").Set("user", user).Set("password", password)));
    }
    // Login questions are answered "cancel", as a user who does not log in does: the page gets
    // the 401.
    bool RefuseLogins() { return Ok(Call(Command("login", "main").Set("refuse", true))); }
    // From now on every request to another origin is refused before it is sent (and listed by
    // Blocked()); data: addresses pass.
    bool Guard(const std::vector<std::string>& origins) {
        Json::Value list(Json::arrayValue);
        for (const std::string& o : origins) list.append(o);
        return Ok(Call(Command("guard", "main").Set("origins", list)));
    }
    Json::Value Blocked() { return Call(Command("blocked", "main"))["value"]; }
    // From now on requests whose address holds `part` get no answer until Release(), as from a
    // slow server; Release() lets them (and later ones) go on.
    bool Hold(const std::string& part) { return Ok(Call(Command("hold", "main").Set("part", part))); }
    bool Release() { return Ok(Call(Command("release", "main"))); }
    bool CloseTab(const std::string& tab) { return Ok(Call(Command("close", tab))); }
    // Console errors, exceptions, failed requests, HTTP errors and dialogs since the last call.
    Json::Value Problems(bool clear = true) { return Call(Command("problems", "main").Set("clear", clear))["value"]; }
    // Every request the tabs made: {"tab","url","method"}.
    Json::Value Requests(bool clear = false) { return Call(Command("requests", "main").Set("clear", clear))["value"]; }

    const std::string& Error() const { return mError; }

    static std::string Text(const Json::Value& v) { return Json::writeString(Compact(), v); }

    // A command for Send() or Call(): Command("files", "main").Set("selector", s).Set("paths", list).
    struct cCommand {
        Json::Value mValue;
        template <class T>
        cCommand& Set(const char* name, const T& value) {
            mValue[name] = value;
            return *this;
        }
        operator const Json::Value&() const { return mValue; }
    };
    static cCommand Command(const char* cmd, const std::string& tab = "main") {
        cCommand c;
        c.mValue["cmd"] = cmd;
        c.mValue["tab"] = tab;
        return c;
    }

private:
    static Json::StreamWriterBuilder Compact() {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b;
    }
    static bool Ok(const Json::Value& answer) { return answer["ok"].asBool(); }
    bool Fail(const std::string& text) {
        mError = text;
        return false;
    }
    // Reads until one whole line is there or `waitMs` passed.
    bool Receive(Json::Value& answer, int waitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (true) {
            const size_t nl = mBuffer.find('\n');
            if (nl != std::string::npos) {
                const std::string line = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                Json::CharReaderBuilder reader;
                std::string errors;
                std::istringstream text(line);
                if (!Json::parseFromStream(reader, text, &answer, &errors)) answer = Json::Value(line);
                return true;
            }
            if (mOut < 0) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{mOut, POLLIN, 0};
            const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char chunk[65536];
            const ssize_t n = read(mOut, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(mOut);
                mOut = -1;
                return false;
            }
            mBuffer.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mBuffer;
    std::string mError;
};

}  // namespace webtest
