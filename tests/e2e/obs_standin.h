#pragma once
// The OBS stand-in (tests/e2e/obs_standin.py) as a test sees it: started in a folder of its own
// with a plan, its port, and (cStandInFolder) its commands and what it logged. The OBS
// plugin's unit tests and the end-to-end tests share it.
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chat_e2e_support.h"
#include "standin_folder.h"

namespace e2e {

class cObsStandIn : public cStandInProcess, public cStandInFolder {
public:
    // Starts the stand-in in `folder` (made when missing); Port() is 0 when it did not start.
    cObsStandIn(const std::string& folder, const Json::Value& plan = Json::Value(Json::objectValue)) {
        SetFolder(folder);
        std::filesystem::create_directories(folder);
        const std::string planFile = folder + "/plan.json";
        std::ofstream(planFile) << Json::writeString(Json::StreamWriterBuilder(), plan);
        Start({webtest::Python(), zktest::SourcePath("tests/e2e/obs_standin.py"), folder, planFile}, folder + "/standin.out",
              folder + "/ready");
        const std::vector<int> ports = ReadyPorts(folder + "/ready");
        if (ports.size() == 1) mPort = ports[0];
    }
    int Port() const { return mPort; }
    std::string Output() const { return ReadFile(Folder() + "/standin.out"); }

    static Json::Value Event(const char* type, const Json::Value& data) {
        Json::Value c(Json::objectValue);
        c["op"] = "event";
        c["type"] = type;
        c["data"] = data;
        return c;
    }

    // The frames the bot sent whose op is `op`, their "d".
    std::vector<Json::Value> Sent(int op) const {
        std::vector<Json::Value> out;
        for (const Json::Value& r : Records("frame"))
            if (r["data"].isObject() && r["data"]["op"].isInt() && r["data"]["op"].asInt() == op)
                out.push_back(r["data"]["d"]);
        return out;
    }
    // The requests of that type the bot sent, their "d".
    std::vector<Json::Value> Requests(const std::string& type) const {
        std::vector<Json::Value> out;
        for (const Json::Value& d : Sent(6))
            if (d["requestType"].asString() == type) out.push_back(d);
        return out;
    }

private:
    int mPort = 0;
};

}  // namespace e2e
