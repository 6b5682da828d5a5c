#pragma once
// A settings page's fields as its shipped definition.json draws them, and the check that the
// route behind the page takes exactly what the page lets through: every text at its maxlength
// and not one byte more, every number at both bounds and not one past, every switch as JSON
// true or false only.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qxroute_test_support.h"
#include "vqhttptransaction.h"
#include "zkpacketheader.h"
#include "zktest_paths.h"

namespace qxtest {

// One posted field of a form: its key, its kind and the limits the page shows (null when none).
struct cPageField {
    std::string key;
    std::string kind;
    Json::Value maxlength;
    Json::Value min;
    Json::Value max;
};

inline Json::Value ReadDefinition(const std::string& relative) {
    std::ifstream in(zktest::SourcePath(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json::Value definition;
    Json::CharReaderBuilder reader;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(reader, text, &definition, &errors)) << relative << ": " << errors;
    return definition;
}

// The JSON text of a body with its texts' bytes as they are (invalid UTF-8 stays invalid, as a
// client may send it); control characters are escaped.
inline std::string JsonText(const Json::Value& body) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, body);
}

namespace detail {
inline void CollectFields(const Json::Value& fields, std::vector<cPageField>& out) {
    for (const Json::Value& f : fields) {
        if (f.isMember("fields")) CollectFields(f["fields"], out);  // a section
        if (!f.isMember("key")) continue;
        const std::string kind = f.get("kind", "text").asString();
        // What the page only shows is never posted.
        if (kind == "readonly" || kind == "image" || kind == "link") continue;
        out.push_back({f["key"].asString(), kind, f["maxlength"], f["min"], f["max"]});
    }
}
inline void FindForm(const Json::Value& node, const std::string& config, std::vector<cPageField>& out, bool& found) {
    if (node.isObject() && node["config"] == config && node.isMember("fields")) {
        found = true;
        CollectFields(node["fields"], out);
        return;
    }
    if (node.isObject() || node.isArray())
        for (const Json::Value& child : node) FindForm(child, config, out, found);
}
}  // namespace detail

// The posted fields of the form whose config route is `config` in the definition file
// `relative` (inside the checkout).
inline std::vector<cPageField> PageFields(const std::string& relative, const std::string& config) {
    std::vector<cPageField> fields;
    bool found = false;
    detail::FindForm(ReadDefinition(relative), config, fields, found);
    EXPECT_TRUE(found) << "no form posts to " << config << " in " << relative;
    return fields;
}

// What a test gives the check: how a body is posted (the route's answer), and how the stored
// value of a key reads back through the data route (null when the route does not show it).
struct cPageRoute {
    std::function<cRouteReply(const Json::Value& body)> post;
    std::function<Json::Value(const std::string& key)> shown;
    // Members every body carries (a row's id), and a text value the route takes for a key
    // whose content is checked beyond its length ('a' when not named).
    Json::Value base = Json::Value(Json::objectValue);
    std::function<char(const std::string& key)> filler;
};

// Every field of `fields`: texts at their maxlength taken and shown back as posted, one more
// byte refused naming the field; numbers at min and max taken, one past either refused; switches
// taken as true and false and refused as "true", 1 and "yes". A text or number field without its
// limits on the page fails the check: the page must show the route's rule.
inline void ExpectRouteKeepsPageLimits(const std::vector<cPageField>& fields, const cPageRoute& route) {
    const auto withBase = [&route](const std::string& key, const Json::Value& value) {
        Json::Value body = route.base;
        body[key] = value;
        return body;
    };
    const auto taken = [&](const std::string& key, const Json::Value& value, bool secret) {
        const cRouteReply reply = route.post(withBase(key, value));
        EXPECT_EQ(reply.status, 200) << key << " = " << value.toStyledString() << reply.body;
        std::string result = reply.json["result"].asString();
        for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(result, "successful") << key << ": " << reply.body;
        const Json::Value shown = route.shown(secret ? key + "_set" : key);
        if (shown.isNull()) return;
        if (secret) {
            EXPECT_TRUE(shown.asBool()) << key;
        } else if (value.isBool() && shown.isString()) {
            // A data route that shows its switch as text ("true", "false").
            EXPECT_EQ(shown.asString(), value.asBool() ? "true" : "false") << key;
        } else {
            EXPECT_EQ(shown, value) << key;
        }
    };
    const auto refused = [&](const std::string& key, const Json::Value& value) {
        const Json::Value before = route.shown(key);
        const cRouteReply reply = route.post(withBase(key, value));
        EXPECT_EQ(reply.status, 400) << key << " = " << value.toStyledString().substr(0, 80) << reply.body;
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << key;
        EXPECT_NE(reply.json["message"].asString().find(key), std::string::npos) << key << ": " << reply.body;
        EXPECT_EQ(route.shown(key), before) << key << " changed by a refused post";
    };
    for (const cPageField& f : fields) {
        SCOPED_TRACE(f.key);
        if (f.kind == "text" || f.kind == "textarea" || f.kind == "secret" || f.kind == "suggest" ||
            (f.kind == "select" && !f.maxlength.isNull())) {
            ASSERT_TRUE(f.maxlength.isUInt()) << f.key << ": the page shows no maxlength";
            const size_t longest = f.maxlength.asUInt();
            const char fill = route.filler ? route.filler(f.key) : 'a';
            taken(f.key, std::string(longest, fill), f.kind == "secret");
            refused(f.key, std::string(longest + 1, fill));
        } else if (f.kind == "number") {
            ASSERT_TRUE(f.min.isIntegral() && f.max.isIntegral()) << f.key << ": the page shows no min and max";
            taken(f.key, f.min, false);
            taken(f.key, f.max, false);
            refused(f.key, Json::Value(f.min.asInt64() - 1));
            refused(f.key, Json::Value(f.max.asInt64() + 1));
        } else if (f.kind == "switch") {
            taken(f.key, true, false);
            taken(f.key, false, false);
            for (const Json::Value& v : {Json::Value("true"), Json::Value(1), Json::Value("yes")}) refused(f.key, v);
        }
    }
}

// Values no field of its kind takes, each refused naming the field with nothing changed: for
// texts what is no text, a NUL, invalid UTF-8 and 1 MiB; for numbers what is no whole number
// or lies far outside; for switches anything but JSON true or false. An empty text and "abc" are
// either stored as posted or refused naming the field (a field may check its content).
inline void ExpectWrongValuesRefused(const std::vector<cPageField>& fields, const cPageRoute& route) {
    const auto post = [&](const std::string& key, const Json::Value& value, bool mayTake, bool secret = false) {
        SCOPED_TRACE(key + " = " + value.toStyledString().substr(0, 40));
        const Json::Value before = route.shown(key);
        Json::Value body = route.base;
        body[key] = value;
        const cRouteReply reply = route.post(body);
        if (mayTake && reply.status == 200) {
            std::string result = reply.json["result"].asString();
            for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(result, "successful") << reply.body;
            const Json::Value shown = route.shown(secret ? key + "_set" : key);
            if (secret) {
                EXPECT_TRUE(shown.isNull() || shown.asBool());
            } else if (!shown.isNull()) {
                EXPECT_EQ(shown, value);
            }
            return;
        }
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << reply.body;
        EXPECT_NE(reply.json["message"].asString().find(key), std::string::npos) << reply.body;
        EXPECT_EQ(route.shown(key), before) << "changed by a refused post";
    };
    Json::Value list(Json::arrayValue), switchList(Json::arrayValue);
    list.append("a");
    switchList.append(true);
    for (const cPageField& f : fields) {
        if (f.kind == "text" || f.kind == "textarea" || f.kind == "secret" || f.kind == "suggest" ||
            (f.kind == "select" && !f.maxlength.isNull())) {
            for (const Json::Value& v : {Json::Value(42), Json::Value(true), Json::Value(), list,
                                         Json::Value(std::string("a\0b", 3)), Json::Value("a\xff"),
                                         Json::Value(std::string(1 << 20, 'a'))})
                post(f.key, v, false);
            post(f.key, "abc", true, f.kind == "secret");
            // An empty secret keeps the stored one, as the page posts it while unchanged.
            if (f.kind != "secret") post(f.key, "", true);
        } else if (f.kind == "number") {
            for (const Json::Value& v : {Json::Value(-5), Json::Value(1e20), Json::Value(1.5), Json::Value("abc"),
                                         Json::Value(""), Json::Value(), Json::Value(true), list})
                post(f.key, v, false);
        } else if (f.kind == "switch") {
            for (const Json::Value& v : {Json::Value("true"), Json::Value(1), Json::Value(2), Json::Value("yes"),
                                         Json::Value("abc"), Json::Value(), switchList})
                post(f.key, v, false);
        }
    }
}

// A raw body handed to a route as the web server would: `form` marks it as a form post, whose
// pairs the server hands over as a JSON object.
inline cRouteReply CallRouteRaw(const std::function<uint32(cHttpTransaction*)>& handler, const std::string& path,
                                const std::string& body, bool form = false) {
    cHttpTransaction t;
    t.mResponse.SetStatusCode(200);
    t.mRequest.mMethod = cZKHttpRequest::kMethodPost;
    t.mRequest.mUrl = cZKString(path.c_str());
    if (form) {
        t.mRequest.mContentType = cIZKPacketHeader::kFormUrlEncodedData;
        t.mRequest.mRawBody = cZKString(body.c_str());
        t.mRequest.mBody = cZKString(R"({"a":"1"})");
    } else {
        t.mRequest.mBody.Assign(body.data(), body.size());
    }
    cRouteReply reply;
    reply.answered = handler(&t) != 0;
    reply.status = t.mResponse.GetStatusCode();
    reply.body = t.mResponseBody.GetString();
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream text(reply.body);
    if (reply.answered) Json::parseFromStream(reader, text, &reply.json, &errors);
    return reply;
}

// Bodies that are no page's post (a list, null, a bare value, broken JSON, a form post, a list
// nested 10,000 deep) are refused with 400 saying why and change nothing (`state` reads what
// they could change); {} changes nothing (a row's form may refuse it, naming what is missing).
inline void ExpectOnlyJsonObjectsTaken(const std::function<uint32(cHttpTransaction*)>& handler, const std::string& path,
                                       const std::function<Json::Value()>& state) {
    const Json::Value before = state();
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    const struct {
        std::string body;
        bool form;
    } bodies[] = {{"[]", false}, {"null", false}, {"42", false}, {"\"text\"", false}, {"{\"a\":", false},
                  {"", false},   {"a=1", true},   {deep, false}, {"{\"a\":" + deep + "}", false}};
    for (const auto& b : bodies) {
        SCOPED_TRACE(path + " " + b.body.substr(0, 20));
        const cRouteReply reply = CallRouteRaw(handler, path, b.body, b.form);
        EXPECT_TRUE(reply.answered);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << reply.body;
        EXPECT_FALSE(reply.json["message"].asString().empty()) << reply.body;
        EXPECT_EQ(state(), before);
    }
    // A row's form refuses it for want of an id, saying so.
    const cRouteReply empty = CallRouteRaw(handler, path, "{}");
    if (empty.status == 400) {
        EXPECT_EQ(empty.json["result"].asString(), "Failed") << empty.body;
        EXPECT_FALSE(empty.json["message"].asString().empty()) << empty.body;
    } else {
        EXPECT_EQ(empty.status, 200) << empty.body;
        EXPECT_NE(empty.json["result"].asString(), "Failed") << empty.body;
    }
    EXPECT_EQ(state(), before) << "{} changed something";
}

// The whole check of one form: the fields of the form posting to `config` in the definition
// file `definition` (inside the checkout), posted to `handler`, read back through `data` (the
// data route's answer). `route` may give the base body and the fillers; its post and shown are
// made here. The posted fields of the form.
inline std::vector<cPageField> ExpectFormKeepsItsRules(const std::string& definition, const std::string& config,
                                                       const std::function<uint32(cHttpTransaction*)>& handler,
                                                       const std::function<Json::Value()>& data,
                                                       cPageRoute route = cPageRoute()) {
    SCOPED_TRACE(config);
    route.post = [&](const Json::Value& body) { return CallRouteRaw(handler, config, JsonText(body)); };
    route.shown = [&](const std::string& key) { return data().get(key, Json::Value()); };
    const std::vector<cPageField> fields = PageFields(definition, config);
    EXPECT_FALSE(fields.empty());
    ExpectRouteKeepsPageLimits(fields, route);
    ExpectWrongValuesRefused(fields, route);
    ExpectOnlyJsonObjectsTaken(handler, config, data);
    return fields;
}

}  // namespace qxtest
