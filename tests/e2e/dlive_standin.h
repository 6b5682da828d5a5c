#pragma once
// The DLive stand-in (tests/e2e/dlive_standin.py) as a test sees it: started in a folder of its
// own with a certificate the test made, its addresses as the plugin's settings take them, its
// commands and what it logged. The DLive plugin's unit tests and the end-to-end tests share it.
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat_e2e_support.h"
#include "standin_folder.h"

namespace e2e {

class cDLiveStandIn : public cStandInProcess, public cStandInFolder {
public:
    // Starts the stand-in in `folder` (made when missing); Started() is false when it did not start.
    cDLiveStandIn(const std::string& folder, const std::string& cert, const std::string& key,
                  const Json::Value& plan = Json::Value(Json::objectValue)) {
        SetFolder(folder);
        std::filesystem::create_directories(folder);
        const std::string planFile = folder + "/plan.json";
        std::ofstream(planFile) << Json::writeString(Json::StreamWriterBuilder(), plan);
        Start({webtest::Python(), zktest::SourcePath("tests/e2e/dlive_standin.py"), folder, cert, key, planFile},
              folder + "/standin.out", folder + "/ready");
        const std::vector<int> ports = ReadyPorts(folder + "/ready");
        if (ports.size() == 1) mWebPort = ports[0];
    }
    bool Started() const { return mWebPort > 0; }
    std::string Output() const { return ReadFile(Folder() + "/standin.out"); }

    // The plugin's settings pointed here: {"api_url", "oauth_url", "oauth_token_url"}.
    Json::Value Settings() const {
        const std::string web = "https://127.0.0.1:" + std::to_string(mWebPort);
        Json::Value s(Json::objectValue);
        s["api_url"] = web + "/";
        s["oauth_url"] = web + "/";
        s["oauth_token_url"] = web + "/oauth/token";
        return s;
    }

    // Answers the next token requests take, in order: {"status", "body"[, "hold": true]}.
    std::string QueueTokenAnswers(const Json::Value& answers) {
        Json::Value c(Json::objectValue);
        c["op"] = "token";
        c["answers"] = answers;
        return Command(c);
    }

private:
    int mWebPort = 0;
};

}  // namespace e2e
