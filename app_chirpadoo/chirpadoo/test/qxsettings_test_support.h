#pragma once
// Settings and row forms probed as a page's checks post them: for each field the values its rule
// must take or refuse, and the bodies that are no form at all. A probe that is taken must show
// exactly what was posted wherever the test looks (the data route, the stored settings as a new
// start reads them); one that is refused is a 400 naming the field, and nothing changes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qxroute_test_support.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "zkpacketheader.h"
#include "zktest_paths.h"

namespace qxtest {

// One value posted for a field: its JSON text (raw bytes as they are), whether the route takes
// it, and what a view then shows for the field.
struct cSettingsProbe {
    std::string mName;
    std::string mJson;
    bool mTaken;
    Json::Value mShown;
};

// What an empty text does for a field: stored as it is, keeps the stored value (a secret the
// page never holds), or is refused (an address that would be the default one again).
enum class eEmpty { kStored, kKeeps, kRefused };

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A text field of at most `maxLength` bytes.
inline std::vector<cSettingsProbe> TextProbes(int64 maxLength, eEmpty empty = eEmpty::kStored) {
    const std::string bound(static_cast<size_t>(maxLength), 'b');
    std::vector<cSettingsProbe> probes = {
        {"in range", Quoted("in range"), true, "in range"},
        {"a multi-byte text", Quoted("caf\xC3\xA9"), true, "caf\xC3\xA9"},
        {"at the bound", Quoted(bound), true, bound},
        {"one past the bound", Quoted(bound + "b"), false, {}},
        {"abc", Quoted("abc"), true, "abc"},
        {"-5", "-5", false, {}},
        {"1e20", "1e20", false, {}},
        {"1.5", "1.5", false, {}},
        {"true", "true", false, {}},
        {"null", "null", false, {}},
        {"a list", "[\"abc\"]", false, {}},
        {"an object", "{\"abc\":1}", false, {}},
        {"a NUL", Quoted("a\\u0000b"), false, {}},
        {"invalid UTF-8", Quoted("a\xC3\x28"), false, {}},
        {"a lone continuation byte", Quoted("a\x80z"), false, {}},
        {"1 MiB", Quoted(std::string(1 << 20, 'm')), false, {}},
    };
    if (empty != eEmpty::kRefused) probes.push_back({"empty", Quoted(""), true, empty == eEmpty::kStored ? Json::Value("") : Json::Value()});
    else probes.push_back({"empty", Quoted(""), false, {}});
    return probes;
}

// A switch: JSON true or false, nothing else.
inline std::vector<cSettingsProbe> FlagProbes() {
    return {
        {"true", "true", true, true},      {"false", "false", true, false},   {"the text true", Quoted("true"), false, {}},
        {"1", "1", false, {}},             {"0", "0", false, {}},             {"2", "2", false, {}},
        {"yes", Quoted("yes"), false, {}}, {"[true]", "[true]", false, {}},   {"null", "null", false, {}},
        {"empty", Quoted(""), false, {}},  {"1.5", "1.5", false, {}},         {"a NUL", Quoted("a\\u0000"), false, {}},
    };
}

// A body that is no form: the route refuses it with 400 and changes nothing.
struct cBadBody {
    const char* mName;
    std::string mBody;
    bool mForm;  // posted as a form, not as JSON
};

inline std::vector<cBadBody> BadBodies() {
    return {
        {"a list", "[]", false},
        {"null", "null", false},
        {"a number", "42", false},
        {"a text", "\"text\"", false},
        {"broken JSON", "{\"a\":", false},
        {"nothing", "", false},
        {"a form", "pluginEnabled=true&name=x", true},
        {"a list 10000 deep", std::string(10000, '[') + std::string(10000, ']'), false},
        {"an object 10000 deep", [] {
             std::string text;
             for (int i = 0; i < 10000; ++i) text += "{\"a\":";
             return text + "1" + std::string(10000, '}');
         }(), false},
    };
}

// CallRoute, the body posted as a form when `form`.
inline cRouteReply CallRouteAs(const std::function<uint32(cHttpTransaction*)>& handler, const std::string& path,
                               const std::string& body, bool form) {
    return CallRoute(
        [&](cHttpTransaction* t) {
            if (form) t->mRequest.mContentType = cIZKPacketHeader::kFormUrlEncodedData;
            return handler(t);
        },
        cZKHttpRequest::kMethodPost, path, body);
}

// The shipped page definition of a plugin (htlocal/plugin/<plugin>/definition.json).
inline Json::Value ReadDefinition(const std::string& plugin) {
    std::ifstream in(zktest::SourcePath("htlocal/plugin/" + plugin + "/definition.json"));
    std::stringstream text;
    text << in.rdbuf();
    Json::Value def;
    Json::CharReaderBuilder reader;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(reader, text, &def, &errors)) << plugin << ": " << errors;
    return def;
}

// A field a form posts, as its page defines it.
struct cFormField {
    std::string mKey, mKind;
    Json::Value mDef;
};

// The fields (those of its sections too) of every form of `definition` that posts to `config`
// (the route without its query).
inline std::vector<cFormField> SettingsFormFields(const Json::Value& definition, const std::string& config) {
    std::vector<cFormField> out;
    std::function<void(const Json::Value&)> fields = [&](const Json::Value& list) {
        for (const Json::Value& f : list) {
            if (f["kind"].asString() == "section") {
                fields(f["fields"]);
                continue;
            }
            const std::string kind = f.isMember("kind") ? f["kind"].asString() : "text";
            const bool posts = kind != "image" && kind != "link" && (kind != "readonly" || f["post"].asBool());
            if (posts) out.push_back({f["key"].asString(), kind, f});
        }
    };
    std::function<void(const Json::Value&)> walk = [&](const Json::Value& node) {
        if (!node.isObject() && !node.isArray()) return;
        if (node.isObject() && node["config"].isString() &&
            node["config"].asString().substr(0, node["config"].asString().find('?')) == config)
            fields(node["fields"]);
        for (const Json::Value& child : node) walk(child);
    };
    walk(definition);
    EXPECT_FALSE(out.empty()) << "no form posts to " << config;
    return out;
}

// The probes of a field as its page bounds it: a switch's, or a text's of the page's maxlength
// (which every text field must give).
inline std::vector<cSettingsProbe> ProbesOf(const cFormField& field, eEmpty empty) {
    if (field.mKind == "switch") return FlagProbes();
    EXPECT_TRUE(field.mDef["maxlength"].isIntegral()) << field.mKey << " shows no maxlength";
    return TextProbes(field.mDef["maxlength"].asInt64(), empty);
}

// {"<field>": <json>} with `extra` members ("\"id\":3,") before it.
inline std::string Body(const std::string& field, const std::string& json, const std::string& extra = "") {
    return "{" + extra + "\"" + field + "\":" + json + "}";
}

// Views of what is stored, each an object of the fields it shows (a field it does not show is
// left out of it).
using tViews = std::function<std::vector<Json::Value>()>;

// Checks one answer: taken ("Successful", 200, each view showing `shown` for the field and
// nothing else changed) or refused (400, "Failed", a message beginning with the field's name,
// nothing changed).
inline void ExpectAnswer(const cRouteReply& reply, const std::string& field, bool taken, const Json::Value& shown,
                         const std::vector<Json::Value>& before, const tViews& views) {
    if (taken) {
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        EXPECT_EQ(reply.json["result"].asString(), "Successful") << reply.body.substr(0, 300);
    } else {
        EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << reply.body.substr(0, 300);
        EXPECT_FALSE(reply.json["title"].asString().empty());
        EXPECT_EQ(reply.json["message"].asString().rfind(field, 0), 0u) << reply.body.substr(0, 300);
    }
    const std::vector<Json::Value> after = views();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        Json::Value expected = before[i];
        if (taken && expected.isMember(field) && !shown.isNull()) expected[field] = shown;
        EXPECT_EQ(after[i], expected) << "view " << i;
    }
}

// Every probe of `field` posted through `post` (the body holding `extra` as well).
inline void CheckProbes(const std::string& field, const std::vector<cSettingsProbe>& probes,
                        const std::function<cRouteReply(const std::string& body)>& post, const tViews& views,
                        const std::string& extra = "") {
    for (const cSettingsProbe& p : probes) {
        SCOPED_TRACE(field + ": " + p.mName);
        const std::vector<Json::Value> before = views();
        ExpectAnswer(post(Body(field, p.mJson, extra)), field, p.mTaken, p.mShown, before, views);
    }
}

// Every bad body posted through `post`: a 400 "Failed" with a message, and nothing changed.
inline void CheckBadBodies(const std::function<cRouteReply(const std::string& body, bool form)>& post,
                           const tViews& views) {
    for (const cBadBody& b : BadBodies()) {
        SCOPED_TRACE(b.mName);
        const std::vector<Json::Value> before = views();
        const cRouteReply reply = post(b.mBody, b.mForm);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["result"].asString(), "Failed");
        EXPECT_FALSE(reply.json["message"].asString().empty());
        EXPECT_EQ(views(), before);
    }
}

// A post whose save the store refuses (`breakStore` makes it refuse, `mendStore` undoes that):
// a 503 "Failed" saying it was not stored, every view as before; once mended the same post is taken.
inline void CheckRefusedSave(const std::function<cRouteReply(const std::string& body)>& post, const std::string& body,
                             const tViews& views, const std::function<void()>& breakStore,
                             const std::function<void()>& mendStore) {
    SCOPED_TRACE(body);
    const std::vector<Json::Value> before = views();
    breakStore();
    const cRouteReply refused = post(body);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json["result"].asString(), "Failed");
    EXPECT_EQ(refused.json["message"].asString(), ZKWeb::kNotStoredMessage) << refused.body;
    EXPECT_EQ(views(), before);
    mendStore();
    const cRouteReply taken = post(body);
    EXPECT_EQ(taken.json["result"].asString(), "Successful") << taken.body;
    EXPECT_NE(views(), before);
}

}  // namespace qxtest
