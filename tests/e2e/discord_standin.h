#pragma once
// The Discord stand-in (tests/e2e/discord_standin.py) as a test sees it: started in a folder of
// its own with a certificate the test made, its two addresses, commands dropped into its command
// folder, and what it logged. The plugin's unit tests and the end-to-end tests share it (both link
// the browser_driver target for its python3 lookup). The process is ended (SIGTERM, then waited
// for) when the object goes.
#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_driver.h"
#include "standin_folder.h"

namespace discordtest {

class cDiscordStandIn : public e2e::cStandInFolder {
public:
    cDiscordStandIn() = default;
    cDiscordStandIn(const cDiscordStandIn&) = delete;
    cDiscordStandIn& operator=(const cDiscordStandIn&) = delete;
    ~cDiscordStandIn() { Stop(); }

    // Starts the stand-in in `folder` (made when missing) with the server certificate and key;
    // true once both of its listeners are up.
    bool Start(const std::string& script, const std::string& folder, const std::string& cert, const std::string& key,
               const Json::Value& plan = Json::Value(Json::objectValue)) {
        SetFolder(folder);
        std::filesystem::create_directories(folder);
        const std::string planFile = folder + "/plan.json";
        std::ofstream(planFile) << Json::writeString(Json::StreamWriterBuilder(), plan);
        const std::string python = webtest::Python();
        mPid = fork();
        if (mPid == 0) {
            const int fd = open((folder + "/standin.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp(python.c_str(), python.c_str(), script.c_str(), folder.c_str(), cert.c_str(), key.c_str(),
                   planFile.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
        if (mPid < 0) return false;
        const std::string portsFile = folder + "/ports.json";
        if (!Wait([&] { return std::filesystem::exists(portsFile) || Exited(); }, 60000) || Exited()) return false;
        const Json::Value ports = Parse(ReadFile(portsFile));
        mRestPort = ports["rest"].asInt();
        mGatewayPort = ports["gateway"].asInt();
        mVoicePort = ports["voice"].asInt();
        mUdpPort = ports["udp"].asInt();
        return mRestPort > 0 && mGatewayPort > 0 && mVoicePort > 0 && mUdpPort > 0;
    }
    void Stop() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

    // The REST base the plugin's `api_url` takes, and the gateway's address.
    std::string ApiUrl() const { return "https://127.0.0.1:" + std::to_string(mRestPort) + "/api"; }
    std::string WebUrl() const { return "https://127.0.0.1:" + std::to_string(mRestPort); }
    std::string GatewayUrl() const { return "wss://127.0.0.1:" + std::to_string(mGatewayPort); }
    int RestPort() const { return mRestPort; }
    // The voice gateway's endpoint as VOICE_SERVER_UPDATE names it, and the voice UDP server's port.
    std::string VoiceEndpoint() const { return "127.0.0.1:" + std::to_string(mVoicePort); }
    int UdpPort() const { return mUdpPort; }
    std::string Output() const { return ReadFile(Folder() + "/standin.out"); }

    // The frames the bot sent whose opcode is `op`.
    std::vector<Json::Value> Frames(int op) const {
        std::vector<Json::Value> out;
        for (const Json::Value& r : Records("frame"))
            if (r["data"].isObject() && r["data"]["op"].isInt() && r["data"]["op"].asInt() == op) out.push_back(r);
        return out;
    }
    // The frames the bot sent on the voice gateway whose opcode is `op`.
    std::vector<Json::Value> VoiceFrames(int op) const {
        std::vector<Json::Value> out;
        for (const Json::Value& r : Records("voice_frame"))
            if (r["data"]["op"].isInt() && r["data"]["op"].asInt() == op) out.push_back(r["data"]);
        return out;
    }
    // The REST requests to `path`.
    std::vector<Json::Value> Requests(const std::string& path) const {
        std::vector<Json::Value> out;
        for (const Json::Value& r : Records("rest"))
            if (r["path"].asString() == path) out.push_back(r);
        return out;
    }

private:
    template <typename tDone>
    static bool Wait(tDone done, int limitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool Exited() { return mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == mPid && (mPid = -1, true); }

    pid_t mPid = -1;
    int mRestPort = 0;
    int mGatewayPort = 0;
    int mVoicePort = 0;
    int mUdpPort = 0;
};

}  // namespace discordtest
