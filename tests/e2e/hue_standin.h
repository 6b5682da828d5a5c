#pragma once
// The Hue stand-in (tests/e2e/hue_standin.py) as a test sees it: the discovery service and two
// bridges started in a folder of its own with the test certificates, their ports, commands and
// the requests they received. The Hue plugin's unit tests and the end-to-end test share it.
#include <json/json.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat_e2e_support.h"
#include "standin_folder.h"

namespace e2e {

class cHueStandIn : public cStandInProcess, public cStandInFolder {
public:
    static constexpr const char* kBridge2 = "001788fffe0000a2";
    static constexpr const char* kBridge3 = "001788fffe0000a3";

    cHueStandIn(const std::string& folder, const cTestCerts& certs) {
        SetFolder(folder);
        std::filesystem::create_directories(folder);
        Start({webtest::Python(), zktest::SourcePath("tests/e2e/hue_standin.py"), folder, certs.mCA, certs.mCAKey,
               certs.mCert, certs.mKey},
              folder + "/standin.out", folder + "/ready");
        mPorts = ReadyPorts(folder + "/ready");
        if (mPorts.size() != 5) mPorts.assign(5, 0);
    }
    bool Started() const { return mPorts[0] != 0; }
    std::string Output() const { return ReadFile(Folder() + "/standin.out"); }

    std::string DiscoveryHttp() const { return "http://127.0.0.1:" + std::to_string(mPorts[0]) + "/"; }
    std::string DiscoveryHttps() const { return "https://localhost:" + std::to_string(mPorts[1]) + "/"; }
    // The bridge at 127.0.0.<number> (2 or 3).
    std::string BridgeUrl(int number) const {
        return "https://127.0.0." + std::to_string(number) + ":" + std::to_string(mPorts[number]);
    }
    std::string PlainUrl() const { return "http://127.0.0.1:" + std::to_string(mPorts[4]); }

    // The requests `server` ("discovery", "2", "3", "plain") received, in order.
    std::vector<Json::Value> Requests(const std::string& server) const {
        std::vector<Json::Value> out;
        for (const Json::Value& r : Records("request"))
            if (r["server"].asString() == server) out.push_back(r);
        return out;
    }
    static Json::Value Cmd(const char* cmd, int bridge) {
        Json::Value c(Json::objectValue);
        c["cmd"] = cmd;
        c["bridge"] = bridge;
        return c;
    }

private:
    std::vector<int> mPorts;
};

}  // namespace e2e
