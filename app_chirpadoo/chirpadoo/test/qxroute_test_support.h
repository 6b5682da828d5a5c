#pragma once
// Plugin tests' requests: one transaction handed straight to a route handler, as the web server
// hands it over, and what came back.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "vqhttptransaction.h"

namespace qxtest {

// The handler's answer: `answered` when it returned non-zero, the response's status and body,
// and the body parsed when it was asked to be JSON.
struct cRouteReply {
    bool answered = false;
    int32 status = 0;
    std::string body;
    Json::Value json;
};

inline cRouteReply CallRoute(const std::function<uint32(cHttpTransaction*)>& handler, int32 method,
                             const std::string& path, const std::string& body = "",
                             const std::map<std::string, std::string>& query = {}, bool json = true) {
    cHttpTransaction t;
    // As the server hands a request to its route: answered 200 unless the route says otherwise.
    t.mResponse.SetStatusCode(200);
    t.mRequest.mMethod = method;
    t.mRequest.mUrl = cZKString(path.c_str());
    t.mRequest.mBody.Assign(body.data(), body.size());
    for (const auto& [name, value] : query)
        t.mRequest.mQuery.SetString(cAssetKey::FromText(name.c_str()), value.c_str());
    cRouteReply reply;
    reply.answered = handler(&t) != 0;
    reply.status = t.mResponse.GetStatusCode();
    reply.body = t.mResponseBody.GetString();
    if (reply.answered && json) {
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream text(reply.body);
        EXPECT_TRUE(Json::parseFromStream(reader, text, &reply.json, &errors)) << path;
    }
    return reply;
}

}  // namespace qxtest
