#pragma once
// The Smashcast stand-in (tests/e2e/smashcast_standin.py) as a test sees it: started in a folder
// of its own with a certificate the test made, its API address as the plugin's setting takes it,
// its commands and what it logged. The Smashcast plugin's unit tests and the end-to-end test
// share it.
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat_e2e_support.h"
#include "standin_folder.h"

namespace e2e {

class cSmashcastStandIn : public cStandInProcess, public cStandInFolder {
public:
    // Starts the stand-in in `folder` (made when missing); Started() is false when it did not start.
    cSmashcastStandIn(const std::string& folder, const std::string& cert, const std::string& key,
                      const Json::Value& plan = Json::Value(Json::objectValue)) {
        SetFolder(folder);
        std::filesystem::create_directories(folder);
        const std::string planFile = folder + "/plan.json";
        std::ofstream(planFile) << Json::writeString(Json::StreamWriterBuilder(), plan);
        Start({webtest::Python(), zktest::SourcePath("tests/e2e/smashcast_standin.py"), folder, cert, key, planFile},
              folder + "/standin.out", folder + "/ready");
        const std::vector<int> ports = ReadyPorts(folder + "/ready");
        if (ports.size() == 2) {
            mApiPort = ports[0];
            mChatPort = ports[1];
        }
    }
    bool Started() const { return mApiPort > 0; }
    std::string Output() const { return ReadFile(Folder() + "/standin.out"); }
    std::string ApiUrl() const { return "https://127.0.0.1:" + std::to_string(mApiPort); }
    int ChatPort() const { return mChatPort; }

    // A frame to the newest chat connection.
    std::string Send(const Json::Value& frame) {
        Json::Value c(Json::objectValue);
        c["op"] = "send";
        c["frame"] = frame;
        return Command(c);
    }
    // A chatMsg from `name` with `text`.
    std::string Chat(const Json::Value& name, const Json::Value& text) {
        Json::Value frame(Json::objectValue);
        frame["method"] = "chatMsg";
        frame["params"]["channel"] = "standin";
        frame["params"]["name"] = name;
        frame["params"]["text"] = text;
        return Send(frame);
    }
    std::string CloseChat() {
        Json::Value c(Json::objectValue);
        c["op"] = "close";
        return Command(c);
    }
    // Answers the next requests of `route` ("GET /chat/servers") take, in order: {"status", "body"}.
    std::string Queue(const std::string& route, const Json::Value& answers) {
        Json::Value c(Json::objectValue);
        c["op"] = "answers";
        c["route"] = route;
        c["answers"] = answers;
        return Command(c);
    }
    std::string Plan(const Json::Value& set) {
        Json::Value c(Json::objectValue);
        c["op"] = "plan";
        c["set"] = set;
        return Command(c);
    }
    // The API requests of one path, in order.
    std::vector<Json::Value> Api(const std::string& path) const {
        std::vector<Json::Value> out;
        for (const Json::Value& r : Records("api"))
            if (r["path"].asString() == path) out.push_back(r);
        return out;
    }

private:
    int mApiPort = 0;
    int mChatPort = 0;
};

}  // namespace e2e
