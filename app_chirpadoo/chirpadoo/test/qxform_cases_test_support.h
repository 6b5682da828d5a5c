#pragma once
// The cases every settings or row form is tried with, field by field: in range, each bound, one
// past each bound, wrong types, broken texts, and bodies that are no form. Each post must either
// be refused (400, "Failed", a message naming the field, nothing changed) or succeed with exactly
// what was posted shown by the form's data route and nothing else changed.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qxroute_test_support.h"
#include "zkpacketheader.h"

namespace qxtest {

// One post of one field: its JSON text, and what the data route shows afterwards (a JSON text),
// or nothing when the post must be refused.
struct cFieldEdit {
    std::string mField;
    std::string mValue;
    std::optional<std::string> mShown;
};

inline std::string JsonText(const Json::Value& value) { return Json::FastWriter().write(value); }
inline std::string Quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

// A whole-number field of [lo, hi] (a decimal text is taken for its number).
inline std::vector<cFieldEdit> NumberEdits(const std::string& field, int64 lo, int64 hi) {
    const std::string low = std::to_string(lo), high = std::to_string(hi);
    std::vector<cFieldEdit> edits = {{field, high, high},
                                     {field, low, low},
                                     {field, Quoted(high), high},
                                     {field, std::to_string(hi + 1), std::nullopt},
                                     {field, std::to_string(lo - 1), std::nullopt},
                                     {field, "1e20", std::nullopt},
                                     {field, "1.5", std::nullopt},
                                     {field, "\"abc\"", std::nullopt},
                                     {field, "\"\"", std::nullopt},
                                     {field, "null", std::nullopt},
                                     {field, "true", std::nullopt},
                                     {field, "[1]", std::nullopt}};
    if (lo > -5) edits.push_back({field, "-5", std::nullopt});
    if (hi > lo) edits.push_back({field, std::to_string(lo + 1), std::to_string(lo + 1)});
    return edits;
}

// A text field of at most `bytes` bytes; `empty` tells whether "" is taken.
inline std::vector<cFieldEdit> TextEdits(const std::string& field, size_t bytes, bool empty) {
    const std::string full(bytes, 'x');
    std::vector<cFieldEdit> edits = {{field, Quoted(full), Quoted(full)},
                                     {field, Quoted("caf\xC3\xA9 & <b>"), Quoted("caf\xC3\xA9 & <b>")},
                                     {field, Quoted(std::string(bytes + 1, 'x')), std::nullopt},
                                     {field, Quoted(std::string(1 << 20, 'x')), std::nullopt},
                                     {field, "\"a\\u0000b\"", std::nullopt},
                                     {field, "\"a\xFF" "b\"", std::nullopt},
                                     {field, "42", std::nullopt},
                                     {field, "null", std::nullopt},
                                     {field, "[\"a\"]", std::nullopt}};
    edits.push_back({field, "\"\"", empty ? std::optional<std::string>("\"\"") : std::nullopt});
    return edits;
}

// A switch: JSON true or false only.
inline std::vector<cFieldEdit> FlagEdits(const std::string& field) {
    return {{field, "true", "true"},   {field, "false", "false"}, {field, "\"true\"", std::nullopt},
            {field, "1", std::nullopt}, {field, "2", std::nullopt},   {field, "\"yes\"", std::nullopt},
            {field, "[true]", std::nullopt}, {field, "null", std::nullopt}};
}

inline void Append(std::vector<cFieldEdit>& to, const std::vector<cFieldEdit>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// A form's data answer with every member under the name the page posts it by ("a[b]",
// "a[b][0][c]") and every number as a double, so that 7, 7u and 7.0 compare equal.
inline void FlattenShown(const Json::Value& value, const std::string& name, Json::Value& out) {
    if (value.isObject()) {
        for (const std::string& member : value.getMemberNames())
            FlattenShown(value[member], name.empty() ? member : name + "[" + member + "]", out);
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            FlattenShown(value[i], name + "[" + std::to_string(i) + "]", out);
    } else if (value.isNumeric() && !value.isBool()) {
        out[name] = value.asDouble();
    } else {
        out[name] = value;
    }
}
inline Json::Value Flat(const Json::Value& shown) {
    Json::Value out(Json::objectValue);
    FlattenShown(shown, "", out);
    return out;
}
inline Json::Value ParseText(const std::string& text) {
    Json::CharReaderBuilder reader;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    Json::parseFromStream(reader, in, &value, &errors);
    return value;
}

// How a form is reached: posting a body (a form post when `form`), and reading what it shows.
struct cFormUnderTest {
    std::function<cRouteReply(const std::string& body, bool form)> mPost;
    std::function<Json::Value()> mShown;
    // The answer's title of an edit.
    std::string mTitle;
    // What every edit's body starts with ("\"id\": 5, " for a row); empty for settings.
    std::string mHead;
};

inline void ExpectRefused(const cRouteReply& reply, const std::string& title, const std::string& named) {
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json["result"].asString(), "Failed") << reply.body;
    if (!title.empty()) {
        EXPECT_EQ(reply.json["title"].asString(), title) << reply.body;
    }
    EXPECT_NE(reply.json["message"].asString().find(named), std::string::npos) << reply.body;
}

// Posts each edit alone and checks the answer and what the form shows afterwards.
inline void CheckEdits(const cFormUnderTest& form, const std::vector<cFieldEdit>& edits) {
    for (const cFieldEdit& edit : edits) {
        SCOPED_TRACE(edit.mField + " = " + edit.mValue.substr(0, 80));
        const Json::Value before = Flat(form.mShown());
        const cRouteReply reply = form.mPost("{" + form.mHead + Quoted(edit.mField) + ": " + edit.mValue + "}", false);
        const Json::Value after = Flat(form.mShown());
        if (!edit.mShown) {
            ExpectRefused(reply, form.mTitle, edit.mField);
            EXPECT_EQ(JsonText(after), JsonText(before));
            continue;
        }
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json["result"].asString(), "Successful") << reply.body;
        EXPECT_EQ(reply.json["title"].asString(), form.mTitle) << reply.body;
        Json::Value expected = before;
        FlattenShown(ParseText(*edit.mShown), edit.mField, expected);
        EXPECT_EQ(JsonText(after), JsonText(expected));
    }
}

// Bodies that are no form at all: each is refused with its reason and changes nothing.
inline void CheckBadBodies(const cFormUnderTest& form) {
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += '[';
    for (int i = 0; i < 10000; ++i) deep += ']';
    const std::pair<std::string, bool> bodies[] = {{"[]", false},      {"null", false}, {"42", false},
                                                   {"\"text\"", false}, {"{", false},    {deep, false},
                                                   {"", false},        {"id=1&name=x", true}};
    for (const auto& [body, asForm] : bodies) {
        SCOPED_TRACE(body.substr(0, 20));
        const Json::Value before = Flat(form.mShown());
        const cRouteReply reply = form.mPost(body, asForm);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << reply.body;
        EXPECT_FALSE(reply.json["message"].asString().empty()) << reply.body;
        EXPECT_EQ(JsonText(Flat(form.mShown())), JsonText(before));
    }
}

// A post to `path` through `handler`, a form post when `form`.
inline cRouteReply PostTo(const std::function<uint32(cHttpTransaction*)>& handler, const std::string& path,
                          const std::string& body, bool form) {
    return CallRoute(
        [&](cHttpTransaction* t) {
            if (form) t->mRequest.mContentType = cIZKPacketHeader::kFormUrlEncodedData;
            return handler(t);
        },
        cZKHttpRequest::kMethodPost, path, body);
}

}  // namespace qxtest
