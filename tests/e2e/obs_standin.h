#pragma once
// The OBS stand-in (tests/e2e/obs_standin.py) as a test sees it: started in a folder of its own
// with a plan, its port, commands dropped into its command folder, and what it logged. The OBS
// plugin's unit tests and the end-to-end tests share it.
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chat_e2e_support.h"

namespace e2e {

class cObsStandIn : public cStandInProcess {
public:
    // Starts the stand-in in `folder` (made when missing); Port() is 0 when it did not start.
    cObsStandIn(const std::string& folder, const Json::Value& plan = Json::Value(Json::objectValue)) : mFolder(folder) {
        std::filesystem::create_directories(folder);
        const std::string planFile = folder + "/plan.json";
        std::ofstream(planFile) << Json::writeString(Json::StreamWriterBuilder(), plan);
        Start({webtest::Python(), zktest::SourcePath("tests/e2e/obs_standin.py"), folder, planFile}, folder + "/standin.out",
              folder + "/ready");
        const std::vector<int> ports = ReadyPorts(folder + "/ready");
        if (ports.size() == 1) mPort = ports[0];
    }
    int Port() const { return mPort; }
    std::string Output() const { return ReadFile(mFolder + "/standin.out"); }

    // Drops a command into the command folder; its name, which the "done" record repeats.
    std::string Command(const Json::Value& command) {
        char name[32];
        std::snprintf(name, sizeof name, "%06d.json", ++mCommands);
        const std::string part = mFolder + "/" + name + ".part";
        std::ofstream(part) << Json::writeString(Json::StreamWriterBuilder(), command);
        std::filesystem::rename(part, mFolder + "/cmd/" + name);
        return name;
    }
    // The "done" record of the command; null until it ran.
    Json::Value Done(const std::string& name) const {
        for (const Json::Value& r : Records("done"))
            if (r["command"].asString() == name) return r;
        return Json::Value();
    }
    static Json::Value Event(const char* type, const Json::Value& data) {
        Json::Value c(Json::objectValue);
        c["op"] = "event";
        c["type"] = type;
        c["data"] = data;
        return c;
    }

    // Everything logged so far, in order (a line still being written is left for later).
    std::vector<Json::Value> Log() const {
        std::vector<Json::Value> out;
        for (const std::string& line : Lines(ReadFile(mFolder + "/log.jsonl"))) {
            Json::Value v = ParseJson(line);
            if (v.isObject()) out.push_back(v);
        }
        return out;
    }
    std::vector<Json::Value> Records(const std::string& kind) const {
        std::vector<Json::Value> out;
        for (const Json::Value& r : Log())
            if (r["kind"].asString() == kind) out.push_back(r);
        return out;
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
    std::string mFolder;
    int mPort = 0;
    int mCommands = 0;
};

}  // namespace e2e
