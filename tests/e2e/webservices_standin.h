#pragma once
// The web-services stand-in (tests/e2e/webservices_standin.py) as a test sees it: started in a
// folder of its own with a certificate the test made, its base address, answers scripted per path
// and the requests it recorded. The plugins' unit tests and the end-to-end tests share it.
#include <filesystem>
#include <string>
#include <vector>

#include "chat_e2e_support.h"
#include "standin_folder.h"

namespace e2e {

class cWebServicesStandIn : public cStandInProcess, public cStandInFolder {
public:
    // Starts the stand-in in `folder` (made when missing) with the server certificate and key.
    cWebServicesStandIn(const std::string& folder, const std::string& cert, const std::string& key) {
        SetFolder(folder);
        std::filesystem::create_directories(folder + "/cmd");
        const std::string ready = folder + "/ready";
        Start({webtest::Python(), zktest::SourcePath("tests/e2e/webservices_standin.py"), folder, cert, key},
              folder + "/standin.out", ready);
        const std::vector<int> ports = ReadyPorts(ready);
        mPort = ports.empty() ? 0 : ports[0];
    }
    bool Up() const { return mPort > 0; }
    // "https://127.0.0.1:<port>"
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(mPort); }

    // Answers for requests to `path` (with `match`: only those whose body holds it), in order; the
    // last is kept for every later one. Each answer: {"status": n, "body": text} or {"close": true}.
    // True once the stand-in has taken them.
    bool Script(const std::string& path, const Json::Value& answers, const std::string& match = "") {
        Json::Value command(Json::objectValue);
        command["op"] = "answer";
        command["path"] = path;
        command["match"] = match;
        command["answers"] = answers;
        const std::string name = Command(command);
        return WaitFor([&] { return Done(name); }, std::chrono::seconds(30));
    }
    bool Answer(const std::string& path, int status, const std::string& body) {
        Json::Value answer(Json::objectValue);
        answer["status"] = status;
        answer["body"] = body;
        Json::Value answers(Json::arrayValue);
        answers.append(answer);
        return Script(path, answers);
    }

    // The requests recorded for `path` ("" every path), in order.
    std::vector<Json::Value> Requests(const std::string& path = "") const {
        std::vector<Json::Value> out;
        for (const Json::Value& r : Records("request"))
            if (path.empty() || r["path"].asString() == path) out.push_back(r);
        return out;
    }

private:
    int mPort = 0;
};

}  // namespace e2e
