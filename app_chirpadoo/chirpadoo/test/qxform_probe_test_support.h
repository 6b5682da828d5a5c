#pragma once
// A page's form against its route: every field the page's definition.json lists is posted alone
// with values inside and outside the limits the page states (min and max, maxlength, a switch's
// true and false), and bodies that are no form at all. Each answer must be a 400 naming the field
// with nothing changed, or a success with exactly the posted value shown by the data route and
// every other value as it was; a restart reads back what was shown.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qxroute_test_support.h"
#include "vqhttptransaction.h"
#include "zkpacketheader.h"
#include "zktest_paths.h"

namespace qxtest {

// The definition.json of a plugin's pages, from the checkout.
inline Json::Value PageDefinition(const std::string& plugin) {
    std::ifstream in(zktest::SourcePath("htlocal/plugin/" + plugin + "/definition.json"), std::ios::binary);
    Json::Value definition;
    Json::CharReaderBuilder reader;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(reader, in, &definition, &errors)) << plugin << ": " << errors;
    return definition;
}

namespace formprobe {

inline void Flatten(const Json::Value& fields, std::vector<Json::Value>& out) {
    for (const Json::Value& field : fields) {
        if (field["kind"].asString() == "section") {
            Flatten(field["fields"], out);
            continue;
        }
        const std::string kind = field["kind"].asString();
        // Shown only: a link, an image, a read-only value the page does not post.
        if (kind == "link" || kind == "image" || (kind == "readonly" && !field["post"].asBool())) continue;
        out.push_back(field);
    }
}

inline const Json::Value* FindPart(const Json::Value& parts, const std::string& id) {
    for (const Json::Value& part : parts) {
        if (part["id"].asString() == id) return &part;
        if (part.isMember("parts"))
            if (const Json::Value* inner = FindPart(part["parts"], id)) return inner;
    }
    return nullptr;
}

}  // namespace formprobe

// The fields the form part `id` posts, sections flattened.
inline std::vector<Json::Value> FormFields(const Json::Value& definition, const std::string& id) {
    std::vector<Json::Value> fields;
    const Json::Value* part = formprobe::FindPart(definition["content"], id);
    EXPECT_NE(part, nullptr) << "no form " << id;
    if (part != nullptr) formprobe::Flatten((*part)["fields"], fields);
    return fields;
}

// One value posted for a field: the member's JSON text, whether it is to be taken and what the
// data route then shows.
struct cProbe {
    std::string what;
    std::string raw;
    bool taken;
    Json::Value shown;
};

// What a field takes besides the page's limits (a row it must name, a text it must not be).
struct cFieldExtra {
    std::function<bool(const Json::Value& posted)> takes;
    std::vector<cProbe> more;
};

namespace formprobe {

inline std::string JsonText(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}

// `bytes` bytes of two-byte characters (one ASCII letter where the count is odd).
inline std::string Wide(int64 bytes) {
    std::string text;
    for (int64 i = 0; i + 1 < bytes; i += 2) text += "\xc3\xa9";
    if (bytes % 2 == 1) text += "a";
    return text;
}

inline void Wrong(std::vector<cProbe>& probes, std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [what, raw] : values) probes.push_back({what, raw, false, Json::Value()});
}

}  // namespace formprobe

// The values posted for one field of the page: its bounds and one past them, and what is no value
// of its kind.
inline std::vector<cProbe> FieldProbes(const Json::Value& field) {
    using formprobe::JsonText;
    std::vector<cProbe> probes;
    const std::string key = field["key"].asString();
    const std::string kind = field["kind"].asString();
    const bool number = kind == "number" || kind == "upload" || (kind == "select" && field.isMember("min"));
    if (kind == "switch") {
        probes.push_back({"true", "true", true, true});
        probes.push_back({"false", "false", true, false});
        formprobe::Wrong(probes, {{"the text true", "\"true\""},
                                  {"1", "1"},
                                  {"0", "0"},
                                  {"2", "2"},
                                  {"yes", "\"yes\""},
                                  {"abc", "\"abc\""},
                                  {"[true]", "[true]"},
                                  {"null", "null"},
                                  {"empty", "\"\""}});
    } else if (number) {
        EXPECT_TRUE(field.isMember("min") && field.isMember("max")) << key << " states no min and max";
        const int64 lo = field["min"].asInt64(), hi = field["max"].asInt64();
        const auto at = [](int64 n) { return Json::Value(static_cast<Json::Int64>(n)); };
        probes.push_back({"min", std::to_string(lo), true, at(lo)});
        probes.push_back({"max", std::to_string(hi), true, at(hi)});
        probes.push_back({"between", std::to_string(lo + (hi - lo) / 2), true, at(lo + (hi - lo) / 2)});
        probes.push_back({"min as decimal text", "\"" + std::to_string(lo) + "\"", true, at(lo)});
        probes.push_back({"below min", std::to_string(lo - 1), false, Json::Value()});
        probes.push_back({"above max", std::to_string(hi + 1), false, Json::Value()});
        probes.push_back({"-5", "-5", lo <= -5, at(-5)});
        formprobe::Wrong(probes, {{"1e20", "1e20"},
                                  {"1.5", "1.5"},
                                  {"abc", "\"abc\""},
                                  {"empty", "\"\""},
                                  {"null", "null"},
                                  {"true", "true"},
                                  {"[1]", "[1]"},
                                  {"{}", "{}"}});
    } else {
        EXPECT_TRUE(field.isMember("maxlength")) << key << " states no maxlength";
        const int64 n = field["maxlength"].asInt64();
        probes.push_back({"empty", "\"\"", true, ""});
        const std::string markup = std::string("<b>\"q\" & 'x'</b>").substr(0, static_cast<size_t>(n));
        probes.push_back({"markup and quotes", JsonText(markup), true, markup});
        probes.push_back({"maxlength bytes", JsonText(std::string(static_cast<size_t>(n), 'a')), true,
                          std::string(static_cast<size_t>(n), 'a')});
        probes.push_back({"maxlength bytes of UTF-8", JsonText(formprobe::Wide(n)), true, formprobe::Wide(n)});
        probes.push_back(
            {"one byte more", JsonText(std::string(static_cast<size_t>(n) + 1, 'a')), false, Json::Value()});
        probes.push_back({"1 MiB", JsonText(std::string(1 << 20, 'a')), false, Json::Value()});
        formprobe::Wrong(probes, {{"a NUL", "\"a\\u0000b\""},
                                  {"invalid UTF-8", "\"a\xff!\""},
                                  {"an overlong slash", "\"\xc0\xaf\""},
                                  {"42", "42"},
                                  {"null", "null"},
                                  {"true", "true"},
                                  {"[\"a\"]", "[\"a\"]"}});
    }
    return probes;
}

// A form's route and the data route that shows what it stores.
struct cFormRoute {
    std::function<uint32(cHttpTransaction*)> handler;
    std::string path;
    // The refusals' title and the word of a success.
    std::string title;
    std::string ok = "Successful";
    // What the data route shows of the row or the settings.
    std::function<Json::Value()> shown;
    // Members every post carries (a row's "id").
    Json::Value with = Json::Value(Json::objectValue);
    // Stops the plugin and starts it again; none when empty.
    std::function<void()> restart;
    std::map<std::string, cFieldExtra> extra;
};

namespace formprobe {

inline bool Same(const Json::Value& a, const Json::Value& b) {
    if (a.isNumeric() && b.isNumeric() && !a.isBool() && !b.isBool()) return a.asDouble() == b.asDouble();
    return a == b;
}

// `with` and the member as raw JSON text.
inline std::string Body(const Json::Value& with, const std::string& key, const std::string& raw) {
    std::string body = JsonText(with);
    body.pop_back();
    if (with.size() > 0) body += ",";
    return body + JsonText(Json::Value(key)) + ":" + raw + "}";
}

inline std::string Short(const std::string& text) { return text.size() > 90 ? text.substr(0, 90) + "..." : text; }

}  // namespace formprobe

// Posts `body` to the route (a form-encoded body when `pairs` is given, as the server hands one on).
inline cRouteReply PostToForm(const cFormRoute& route, const std::string& body, const char* pairs = nullptr) {
    if (pairs == nullptr) return CallRoute(route.handler, cZKHttpRequest::kMethodPost, route.path, body);
    cHttpTransaction t;
    t.mResponse.SetStatusCode(200);
    t.mRequest.mMethod = cZKHttpRequest::kMethodPost;
    t.mRequest.mUrl = cZKString(route.path.c_str());
    t.mRequest.mContentType = cIZKPacketHeader::kFormUrlEncodedData;
    t.mRequest.mRawBody = cZKString(pairs);
    t.mRequest.mBody.Assign(body.data(), body.size());
    cRouteReply reply;
    reply.answered = route.handler(&t) != 0;
    reply.status = t.mResponse.GetStatusCode();
    reply.body = t.mResponseBody.GetString();
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream text(reply.body);
    EXPECT_TRUE(Json::parseFromStream(reader, text, &reply.json, &errors)) << reply.body;
    return reply;
}

// The answer is a refusal naming `key` (any member when empty) and nothing changed.
inline void ExpectRefused(const cFormRoute& route, const cRouteReply& reply, const std::string& key,
                          const Json::Value& before) {
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json["title"].asString(), route.title) << reply.body;
    EXPECT_EQ(reply.json["result"].asString(), "Failed") << reply.body;
    const std::string message = reply.json["message"].asString();
    if (key.empty()) {
        EXPECT_FALSE(message.empty()) << reply.body;
    } else {
        EXPECT_EQ(message.rfind(key + " ", 0), 0u) << "the message names " << key << ": " << reply.body;
    }
    EXPECT_EQ(route.shown(), before) << "a refusal changed what is stored";
}

// Every field of `fields` posted alone with each of its probes; then the restart.
inline void ProbeForm(const std::vector<Json::Value>& fields, const cFormRoute& route) {
    ASSERT_FALSE(fields.empty());
    for (const Json::Value& field : fields) {
        const std::string key = field["key"].asString();
        std::vector<cProbe> probes = FieldProbes(field);
        const auto extra = route.extra.find(key);
        if (extra != route.extra.end()) {
            for (cProbe& p : probes)
                if (p.taken && extra->second.takes) p.taken = extra->second.takes(p.shown);
            probes.insert(probes.end(), extra->second.more.begin(), extra->second.more.end());
        }
        for (const cProbe& p : probes) {
            SCOPED_TRACE(key + " " + p.what + ": " + formprobe::Short(p.raw));
            const Json::Value before = route.shown();
            const cRouteReply reply = PostToForm(route, formprobe::Body(route.with, key, p.raw));
            if (!p.taken) {
                ExpectRefused(route, reply, key, before);
                continue;
            }
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(reply.json["result"].asString(), route.ok) << reply.body;
            const Json::Value after = route.shown();
            EXPECT_TRUE(formprobe::Same(after[key], p.shown)) << "shown " << after[key];
            for (const std::string& other : before.getMemberNames()) {
                if (other == key) continue;
                EXPECT_TRUE(after[other] == before[other]) << other << " changed as well, to " << after[other];
            }
        }
        // A member inside another is no member of the form: it changes nothing.
        const Json::Value before = route.shown();
        for (const cProbe& p : probes) {
            if (p.taken) continue;
            SCOPED_TRACE(key + " nested " + p.what);
            const cRouteReply reply = PostToForm(
                route,
                formprobe::Body(route.with, "nested", "{" + formprobe::JsonText(Json::Value(key)) + ":" + p.raw + "}"));
            EXPECT_TRUE(reply.status == 400 || reply.json["result"].asString() == route.ok) << reply.body;
            EXPECT_EQ(route.shown(), before);
            break;
        }
    }
    if (route.restart) {
        const Json::Value before = route.shown();
        route.restart();
        EXPECT_EQ(route.shown(), before) << "a restart read back something else";
    }
}

// Bodies that are no form: each refused with its reason, nothing changed. "{}" names nothing and
// changes nothing, whether it is refused or taken.
inline void ProbeBodies(const cFormRoute& route) {
    const Json::Value before = route.shown();
    const std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
    for (const std::string& body : {std::string("[]"), std::string("null"), std::string("5"), std::string("\"text\""),
                                    std::string("{\"a\":"), std::string("[{}]"), std::string(""), deep}) {
        SCOPED_TRACE(formprobe::Short(body));
        ExpectRefused(route, PostToForm(route, body), "", before);
    }
    {
        SCOPED_TRACE("a form-encoded body");
        ExpectRefused(route, PostToForm(route, R"({"a":"1"})", "a=1"), "", before);
    }
    SCOPED_TRACE("{}");
    const cRouteReply reply = PostToForm(route, "{}");
    EXPECT_TRUE(reply.status == 400 ? !reply.json["message"].asString().empty()
                                    : reply.json["result"].asString() == route.ok)
        << reply.body;
    EXPECT_EQ(route.shown(), before);
}

// A secret field of the page posted alone: at most its maxlength of UTF-8 without a NUL. It is
// never shown, so what is stored is read from the settings; "" keeps the stored one.
inline void ProbeSecret(const qxtest::cFormRoute& route, const Json::Value& field,
                 const std::function<std::string(const char*)>& stored) {
    const std::string key = field["key"].asString();
    ASSERT_TRUE(field.isMember("maxlength")) << key << " states no maxlength";
    const std::string longest(field["maxlength"].asUInt(), 's');
    const struct {
        std::string raw;
        bool taken;
        std::string kept;  // what is stored after a taken post; "" keeps what was
    } cases[] = {
        {"\"" + longest + "\"", true, longest},
        {"\"s+%41 x\"", true, "s+%41 x"},
        {"\"\"", true, ""},
        {"\"" + longest + "s\"", false, ""},
        {"\"a\\u0000b\"", false, ""},
        {"\"a\xff!\"", false, ""},
        {"42", false, ""},
        {"null", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(key + " " + c.raw.substr(0, 40));
        const Json::Value before = route.shown();
        const std::string was = stored(key.c_str());
        const qxtest::cRouteReply reply = qxtest::PostToForm(route, "{\"" + key + "\":" + c.raw + "}");
        if (!c.taken) {
            qxtest::ExpectRefused(route, reply, key, before);
            EXPECT_EQ(stored(key.c_str()), was);
            continue;
        }
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json["result"].asString(), "Successful") << reply.body;
        EXPECT_EQ(stored(key.c_str()), c.kept.empty() ? was : c.kept);
        EXPECT_TRUE(route.shown()[key + "_set"].asBool());
        EXPECT_EQ(route.shown()[key].asString(), "") << "a secret is never shown";
    }
}

}  // namespace qxtest
