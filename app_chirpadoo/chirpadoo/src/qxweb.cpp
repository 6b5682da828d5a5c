#include "qxweb.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "config.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxsettings_change.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkpacketheader.h"
#include "zksecret.h"
#include "zkutf8.h"

namespace {
const char* const kNotAnObject = "the body must be a JSON object";

// A whole number the member holds: a JSON number without a fraction, or a text of decimal digits
// with an optional sign (pages that post every value as text). False for anything else.
bool WholeNumber(const Json::Value& v, long double& out) {
    if (v.isBool()) return false;
    if (v.isInt64()) {
        out = static_cast<long double>(v.asInt64());
        return true;
    }
    if (v.isUInt64()) {
        out = static_cast<long double>(v.asUInt64());
        return true;
    }
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (!std::isfinite(d) || d != std::floor(d)) return false;
        out = d;
        return true;
    }
    if (!v.isString()) return false;
    const std::string text = v.asString();
    size_t i = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size() || text.size() > 24) return false;
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    out = std::strtold(text.c_str(), nullptr);
    return true;
}

// A switch is JSON true or false: a text or a number could mean either to someone.
bool FlagValue(const Json::Value& v) { return v.isBool(); }

// Text as the store and the pages keep it: UTF-8 without a NUL (which would cut it short).
const char* TextProblem(const std::string& text) {
    if (text.find('\0') != std::string::npos) return "must not hold a NUL character";
    if (!ZKUtf8::IsValid(reinterpret_cast<const unsigned char*>(text.data()), text.size())) return "must be UTF-8 text";
    return nullptr;
}

// Whether a '/' stands outside the JSON texts of `body`: it starts a comment, which the JSON
// reader skips inside an object even when told not to take comments.
bool SlashOutsideTexts(const char* body, size_t n) {
    bool inText = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = body[i];
        if (inText) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '/') {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32 qxweb::Answer(cHttpTransaction* transaction, const Json::Value& value) {
    // A change the store refused is answered as one, whichever part of a route found it.
    if (value.isObject() && value["result"] == "Failed" && value["message"] == ZKWeb::kNotStoredMessage)
        transaction->mResponse.SetStatusCode(503);
    // A route's "Failed" after its body was refused (ReadJsonObject set 400) says why.
    if (transaction->mResponse.GetStatusCode() == 400 && !transaction->mBodyRefusal.empty() && value.isObject() &&
        value["result"] == "Failed" && !value.isMember("message")) {
        Json::Value said = value;
        said["message"] = transaction->mBodyRefusal;
        return static_cast<uint32>(transaction->SetJson(said));
    }
    return static_cast<uint32>(transaction->SetJson(value));
}

Json::Value qxweb::Result(const char* title, bool ok) {
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    answer["result"] = ok ? "Successful" : "Failed";
    return answer;
}

cZKString qxweb::LocalAddress(const char* path) {
    cIFramework* fw = ZKProcessFramework();
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    const uint16 port = config != nullptr ? config->GetUint16(kKey_HTTPPort, 8080) : 8080;
    cZKString address;
    address.Format("http://localhost:%u%s", static_cast<unsigned>(port), path);
    return address;
}

std::function<bool(cHttpTransaction*)> qxweb::Only(int32 method) {
    return [method](cHttpTransaction* t) { return t->mRequest.mMethod == method; };
}

uint32 qxweb::DecimalOrZero(const cZKString& text) {
    if (text.Length() == 0 || text.Length() > 10) return 0;
    for (size_t i = 0; i < text.Length(); ++i)
        if (text.GetString()[i] < '0' || text.GetString()[i] > '9') return 0;
    const unsigned long long value = std::strtoull(text.GetString(), nullptr, 10);
    return value > 0xFFFFFFFFull ? 0 : static_cast<uint32>(value);
}

uint32 qxweb::QueryId(cHttpTransaction* transaction) {
    return DecimalOrZero(transaction->mRequest.mQuery.GetString(kKey_id));
}

uint32 qxweb::RequestId(cHttpTransaction* transaction) {
    const uint32 fromQuery = QueryId(transaction);
    if (fromQuery != 0) return fromQuery;
    if (transaction->mRequest.mBody.Length() == 0) return 0;
    Json::Value body;
    if (!ReadJsonObject(transaction, "qxweb::RequestId", body)) return 0;
    const Json::Value& id = body["id"];
    long double n = 0;
    return WholeNumber(id, n) && n > 0 && n <= 0xFFFFFFFFl ? static_cast<uint32>(n) : 0;
}

tAutoRefCount<cIConfig> qxweb::ReadBody(cHttpTransaction* transaction, const char* where) {
    return ReadObjectBody(transaction, where);
}

bool qxweb::ReadJsonObject(cHttpTransaction* transaction, const char* where, Json::Value& out) {
    const cZKHttpRequest& request = transaction->mRequest;
    const cZKString& body = request.mBody;
    std::string reason;
    // The server turns a form post into an object of its pairs; the pages post JSON, so a form is
    // no change a page made.
    if (request.mContentType == cIZKPacketHeader::kFormUrlEncodedData) {
        reason = "the body must be a JSON object, not a form";
    } else {
        Json::CharReaderBuilder builder;
        // The pages' forms nest a few levels; a deeper body is refused before it costs the stack.
        builder["stackLimit"] = kMaxBodyDepth;
        // One JSON value and nothing else: text after it (a second object) or a comment is no
        // page's post. A leading byte order mark is taken, as editors and some clients send one.
        builder["failIfExtra"] = true;
        builder["allowComments"] = false;
        builder["skipBom"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        const char* begin = body.Length() > 0 ? body.GetString() : "";
        bool parsed = false;
        try {
            parsed = reader->parse(begin, begin + body.Length(), &out, &errors);
        } catch (const Json::Exception&) {
            parsed = false;
        }
        if (!parsed || !out.isObject() || SlashOutsideTexts(begin, body.Length())) reason = kNotAnObject;
    }
    if (!reason.empty()) {
        ZKLog(3, kLogMAIN, "%s - %s; nothing changed", where, reason.c_str());
        // Whatever the route answers then is a refusal, and says why.
        transaction->mResponse.SetStatusCode(400);
        transaction->mBodyRefusal = reason;
        out = Json::Value();
        return false;
    }
    return true;
}

void qxweb::ShowSecret(Json::Value& answer, cIConfig& config, const char* key) {
    answer[key] = "";
    answer[std::string(key) + "_set"] = config.GetString(cAssetKey::FromText(key)).Length() > 0;
}

bool qxweb::CopyPostedTexts(const Json::Value& body, cIConfig& config, std::initializer_list<const char*> keys) {
    bool changed = false;
    for (const char* key : keys) {
        if (!body.isMember(key) || !body[key].isString()) continue;
        const std::string value = body[key].asString();
        if (value.empty() && ZKIsSecretKeyName(key)) continue;
        uint8 change = 0;
        config.SetString(cAssetKey::FromText(key), value.c_str(), &change);
        changed = changed || change == cIConfig::kChangeOn;
    }
    return changed;
}

tAutoRefCount<cIConfig> qxweb::ReadObjectBody(cHttpTransaction* transaction, const char* where) {
    Json::Value value;
    if (!ReadJsonObject(transaction, where, value)) return tAutoRefCount<cIConfig>();
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() != nullptr) form->LoadJSON(value, nullptr);
    return form;
}

Json::Value qxweb::Refusal(cHttpTransaction* transaction, const char* title, const std::string& message) {
    Json::Value answer = Result(title, false);
    answer["message"] = message;
    transaction->mResponse.SetStatusCode(400);
    return answer;
}

Json::Value qxweb::NotStoredResult(const char* title) {
    Json::Value answer = Result(title, false);
    answer["message"] = ZKWeb::kNotStoredMessage;
    return answer;
}

uint32 qxweb::NotStored(cHttpTransaction* transaction, const char* title) {
    transaction->mResponse.SetStatusCode(503);
    return static_cast<uint32>(transaction->SetJson(NotStoredResult(title)));
}

uint32 qxweb::Refuse(cHttpTransaction* transaction, const char* title, const std::string& message) {
    return Answer(transaction, Refusal(transaction, title, message));
}


bool qxweb::CheckFields(const Json::Value& body, std::initializer_list<cFieldRule> rules, std::string& message) {
    for (const cFieldRule& rule : rules) {
        if (!body.isObject() || !body.isMember(rule.mName)) continue;
        const Json::Value& v = body[rule.mName];
        const std::string name = rule.mName;
        switch (rule.mKind) {
            case cFieldRule::kText: {
                if (!v.isString()) {
                    message = name + " must be a text";
                    return false;
                }
                if (v.asString().size() > static_cast<size_t>(rule.mMax)) {
                    message = name + " must be at most " + std::to_string(rule.mMax) + " bytes long";
                    return false;
                }
                if (const char* problem = TextProblem(v.asString())) {
                    message = name + " " + problem;
                    return false;
                }
                break;
            }
            case cFieldRule::kFlag:
                if (!FlagValue(v)) {
                    message = name + " must be true or false";
                    return false;
                }
                break;
            case cFieldRule::kInteger: {
                long double n = 0;
                if (!WholeNumber(v, n)) {
                    message = name + " must be a whole number";
                    return false;
                }
                if (n < static_cast<long double>(rule.mMin) || n > static_cast<long double>(rule.mMax)) {
                    message = name + " must be between " + std::to_string(rule.mMin) + " and " + std::to_string(rule.mMax);
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

tAutoRefCount<cIConfig> qxweb::ReadSettings(cHttpTransaction* transaction, const char* title,
                                            std::initializer_list<cFieldRule> rules, cIConfig* current,
                                            Json::Value& refusal) {
    Json::Value value;
    if (!ReadJsonObject(transaction, title, value)) {
        refusal = Refusal(transaction, title, transaction->mBodyRefusal);
        return tAutoRefCount<cIConfig>();
    }
    std::string message;
    if (!CheckFields(value, rules, message)) {
        ZKLog(3, kLogMAIN, "%s - %s; nothing changed", title, message.c_str());
        refusal = Refusal(transaction, title, message);
        return tAutoRefCount<cIConfig>();
    }
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr) {
        refusal = Result(title, false);
        return form;
    }
    // A settings form is flat: an object posted as a member would land its own members in the
    // form under their names, past their rules.
    for (const std::string& name : value.getMemberNames())
        if (value[name].isObject()) {
            ZKLog(4, kLogMAIN, "%s - the member %s holds an object; left out", title, name.c_str());
            value.removeMember(name);
        }
    FillForm(*form, current, value);
    return form;
}

bool qxweb::ReadPosted(const Json::Value& body, const char* title, std::initializer_list<cFieldRule> rules,
                       Json::Value& posted, std::string& message) {
    if (!CheckFields(body, rules, message)) {
        ZKLog(3, kLogMAIN, "%s - %s; nothing changed", title, message.c_str());
        return false;
    }
    posted = Json::Value(Json::objectValue);
    for (const cFieldRule& rule : rules)
        if (body.isMember(rule.mName)) posted[rule.mName] = body[rule.mName];
    return true;
}

int64 qxweb::PostedNumber(const Json::Value& v) {
    if (v.isBool()) return 0;
    if (v.isInt64()) return v.asInt64();
    if (v.isUInt64()) return v.asUInt64() > 0x7FFFFFFFFFFFFFFFull ? 0 : static_cast<int64>(v.asUInt64());
    if (v.isString()) return std::strtoll(v.asCString(), nullptr, 10);
    return 0;
}

bool qxweb::CommandExists(uint32 id) {
    tAutoRefCount<cIDBConnection> db = qxdb::FindDatabase();
    cZKString count;
    return db.Get() != nullptr &&
           db->SimpleQuery(cZKString::Formatted("SELECT count(1) FROM qxcmds_cmd WHERE id=%u", id), true, &count) &&
           count == cZKString("1");
}

void qxweb::FillForm(cIConfig& form, cIConfig* current, const Json::Value& body) {
    // What the post does not name keeps its stored value.
    if (current != nullptr)
        current->ForEach(cIConfig::tConstVisitor([&form](const cIAssetKey& key, const cConfigData& data) {
            form.SetString(key, data.GetText(), nullptr);
        }));
    form.LoadJSON(body, nullptr);
}

namespace {

// The switches of `keys` that `posted` holds, set in `config` (the change of each noted through
// `change`, when given).
template <class tKeys, class tKeyOf, class tChangeOf>
void SetSwitches(cIConfig& config, const Json::Value& posted, const tKeys& keys, tKeyOf keyOf, tChangeOf changeOf) {
    for (const auto& k : keys) {
        const char* key = keyOf(k);
        if (posted.isMember(key)) config.SetBool(cAssetKey::FromText(key), posted[key].asBool(), changeOf(k));
    }
}

void SetPostedSwitches(cIConfig& config, const Json::Value& posted, std::initializer_list<const char*> keys) {
    SetSwitches(config, posted, keys, [](const char* k) { return k; }, [](const char*) { return static_cast<uint8*>(nullptr); });
}

}  // namespace

bool qxweb::SavePostedSwitches(cIConfig& config, const Json::Value& posted, std::initializer_list<cPostedSwitch> switches) {
    return SaveChange(config, [&] {
        SetSwitches(config, posted, switches, [](const cPostedSwitch& s) { return s.mKey; },
                    [](const cPostedSwitch& s) { return s.mChange; });
    });
}

uint32 qxweb::PostSwitches(cHttpTransaction* transaction, const char* title, cIConfig* config,
                           std::initializer_list<const char*> keys, const std::function<void()>& after) {
    Json::Value body;
    if (!ReadJsonObject(transaction, title, body)) return Answer(transaction, Refusal(transaction, title, transaction->mBodyRefusal));
    for (const char* key : keys) {
        if (body.isMember(key) && !body[key].isBool())
            return Refuse(transaction, title, std::string(key) + " must be true or false");
    }
    if (config == nullptr) return Answer(transaction, Result(title, false));
    // A refused save leaves the switches as they were.
    if (!SaveChange(*config, [&] { SetPostedSwitches(*config, body, keys); })) {
        ZKLog(4, kLogMAIN, "%s - the settings could not be saved; nothing changed", title);
        return NotStored(transaction, title);
    }
    if (after) after();
    return Answer(transaction, Result(title, true));
}

std::string qxweb::EscapeText(const char* text, bool quotes) {
    std::string out;
    for (const char* c = text != nullptr ? text : ""; *c != 0; ++c) {
        switch (*c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += quotes ? "&quot;" : "\"";  break;
            case '\'': out += quotes ? "&apos;" : "'"; break;
            default: out += *c;
        }
    }
    return out;
}

Json::Value qxweb::GridRow(uint32 id, const std::function<void(Json::Value&)>& cells) {
    // Built in place: a page's rows are never copied on their way into the answer.
    Json::Value row(Json::objectValue);
    row["id"] = id;
    Json::Value& list = row["cell"];
    list = Json::Value(Json::arrayValue);
    cells(list);
    return row;
}

namespace {

// The grid's predicate read from the request; false once a refused request was answered (400).
bool ReadGridPredicate(cHttpTransaction* transaction, cDBPredicate& predicate) {
    if (!predicate.IsRefused()) return true;
    // The refusal of every route, with the reason also under "error" as the grids gave it before.
    const char* const reason = cDBPredicate::GetGridResultText(predicate.GetGridResult());
    Json::Value error = qxweb::Refusal(transaction, "Grid", reason);
    error["error"] = reason;
    qxweb::Answer(transaction, error);
    return false;
}

// The page's figures around its rows: {"page", "records", "rows", "total"}.
Json::Value GridPage(const cDBPredicate& predicate, uint32 records) {
    const uint64 perPage = predicate.GetCount() > 0 ? static_cast<uint64>(predicate.GetCount()) : 1u;
    Json::Value answer(Json::objectValue);
    answer["total"] = static_cast<double>((static_cast<uint64>(records) + perPage - 1) / perPage);
    answer["page"] = static_cast<uint32>(predicate.GetPage());
    answer["records"] = records;
    return answer;
}

}  // namespace

uint32 qxweb::Grid(cHttpTransaction* transaction, std::initializer_list<const char*> columns,
                   const std::function<uint32(cDBPredicate&, Json::Value&)>& select) {
    cDBPredicate predicate(transaction->mRequest.mQuery, columns);
    if (!ReadGridPredicate(transaction, predicate)) return 1;
    Json::Value rows(Json::arrayValue);
    const uint32 records = select(predicate, rows);
    Json::Value answer = GridPage(predicate, records);
    answer["rows"] = std::move(rows);
    return Answer(transaction, answer);
}

bool qxweb::ReadClamped(const Json::Value& object, const char* name, int64 lo, int64 hi, int32& out) {
    if (!object.isObject() || !object.isMember(name)) return false;
    const Json::Value& v = object[name];
    if (!v.isNumeric() || v.isBool()) return false;
    double d = v.asDouble();
    if (d != d) return false;  // NaN
    if (d < static_cast<double>(lo)) d = static_cast<double>(lo);
    if (d > static_cast<double>(hi)) d = static_cast<double>(hi);
    out = static_cast<int32>(d);
    return true;
}

bool qxweb::ReadWidgetGeometry(const Json::Value& body, bool position, int32& first, int32& second, const char* feed,
                               cZKLogLimit& dropped) {
    const int64 lo = position ? -kMaxWidgetOffset : 0;
    const int64 hi = position ? kMaxWidgetOffset : kMaxWidgetExtent;
    int32 a = 0, b = 0;
    if (ReadClamped(body, position ? "top" : "width", lo, hi, a) &&
        ReadClamped(body, position ? "left" : "height", lo, hi, b)) {
        first = a;
        second = b;
        return true;
    }
    // A crafted client may send many: one line a period is enough to see it.
    uint64 leftOut = 0;
    if (dropped.Due(leftOut))
        ZKLog(4, kLogNETW, "%s feed: %s without two numbers; not stored (%llu more not logged)", feed,
              position ? "widgetPosition" : "widgetSize", static_cast<unsigned long long>(leftOut));
    return false;
}

int32 qxweb::StoredWidgetGeometry(cIConfig* settings, const cIAssetKey& key, bool position) {
    const int64 value = settings != nullptr ? settings->GetSint32(key, 0) : 0;
    return static_cast<int32>(std::clamp<int64>(value, position ? -kMaxWidgetOffset : 0,
                                                position ? kMaxWidgetOffset : kMaxWidgetExtent));
}

void qxweb::cGridRows::EndRow() {
    if (!mInRow) return;
    mText += "],\"id\":";
    mText += Json::valueToString(static_cast<Json::UInt>(mId));
    mText += '}';
    mInRow = false;
}

void qxweb::cGridRows::Row(uint32 id) {
    const bool first = mText.size() == 1;
    EndRow();
    // The members in the order Grid's writer gives them: "cell" before "id".
    mText += first ? "{\"cell\":[" : ",{\"cell\":[";
    mId = id;
    mInRow = true;
    mFirstCell = true;
}

void qxweb::cGridRows::Cell(uint64 number) {
    if (!mFirstCell) mText += ',';
    mFirstCell = false;
    mText += Json::valueToString(static_cast<Json::LargestUInt>(number));
}

void qxweb::cGridRows::Cell(const char* text) {
    if (!mFirstCell) mText += ',';
    mFirstCell = false;
    mText += Json::valueToQuotedString(text != nullptr ? text : "");
}

const std::string& qxweb::cGridRows::Text() {
    EndRow();
    if (mText.back() != ']') mText += ']';
    return mText;
}

uint32 qxweb::GridText(cHttpTransaction* transaction, std::initializer_list<const char*> columns,
                       const std::function<uint32(cDBPredicate&, cGridRows&)>& select) {
    cDBPredicate predicate(transaction->mRequest.mQuery, columns);
    if (!ReadGridPredicate(transaction, predicate)) return 1;
    cGridRows rows;
    const uint32 records = select(predicate, rows);
    // The figures are written by the JSON writer, the rows go in as "rows": the last member
    // but "total" in the writer's order, so the text is cut at "total".
    Json::Value page = GridPage(predicate, records);
    page["rows"] = Json::Value(Json::arrayValue);
    cZKString head;
    head.AssignJson(page);
    const std::string text = head.GetString() != nullptr ? head.GetString() : "";
    const size_t at = text.find("[],\"total\":");
    std::string answer = text.substr(0, at);
    answer += rows.Text();
    answer += text.substr(at + 2);
    return static_cast<uint32>(transaction->SetJsonText(answer.data(), answer.size()));
}
