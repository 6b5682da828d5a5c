#pragma once
// A stand-in's folder as a test sees it: commands dropped into its "cmd" folder (written aside
// and renamed in, so never read half-written), which the stand-in runs in name order and marks
// done in its log (standin_http.run_commands), and that log ("log.jsonl", one JSON record a
// line) read back.
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

class cStandInFolder {
public:
    void SetFolder(const std::string& folder) { mFolder = folder; }
    const std::string& Folder() const { return mFolder; }

    // Drops a command into the command folder; its name, which the "done" record repeats.
    std::string Command(const Json::Value& command) {
        char name[32];
        std::snprintf(name, sizeof name, "%06d.json", ++mCommands);
        const std::string part = mFolder + "/" + name + ".part";
        std::ofstream(part) << Json::writeString(Json::StreamWriterBuilder(), command);
        std::filesystem::rename(part, mFolder + "/cmd/" + name);
        return name;
    }
    // Whether the stand-in has run the command.
    bool Done(const std::string& name) const {
        for (const Json::Value& r : Records("done"))
            if (r["command"].asString() == name) return true;
        return false;
    }

    // Everything logged so far, in order (a line still being written is left for later).
    std::vector<Json::Value> Log() const {
        std::vector<Json::Value> out;
        std::istringstream in(ReadFile(mFolder + "/log.jsonl"));
        for (std::string line; std::getline(in, line);) {
            Json::Value v = Parse(line);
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

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static Json::Value Parse(const std::string& text) {
        Json::Value v;
        std::istringstream in(text);
        Json::CharReaderBuilder reader;
        std::string errors;
        if (!Json::parseFromStream(reader, in, &v, &errors)) return Json::Value();
        return v;
    }

private:
    std::string mFolder;
    int mCommands = 0;
};

}  // namespace e2e
