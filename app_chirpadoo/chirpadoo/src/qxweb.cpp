#include "qxweb.h"

#include <json/reader.h>

#include <cstdlib>
#include <memory>

#include "config.h"
#include "zkkeys.h"
#include "zklog.h"

uint32 qxweb::Answer(cHttpTransaction* transaction, const Json::Value& value) {
    return static_cast<uint32>(transaction->SetJson(value));
}

Json::Value qxweb::Result(const char* title, bool ok) {
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    answer["result"] = ok ? "Successful" : "Failed";
    return answer;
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
    tAutoRefCount<cIConfig> form(cConfig::Create());
    const cZKString& body = transaction->mRequest.mBody;
    if (form.Get() == nullptr || body.Length() == 0) return 0;
    try {
        if (form->ReadJson(body.GetString(), body.Length())) return form->GetUint32(kKey_id, 0);
    } catch (const cConfigParseError&) {
    }
    return 0;
}

tAutoRefCount<cIConfig> qxweb::ReadBody(cHttpTransaction* transaction, const char* where) {
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr) return form;
    const cZKString& body = transaction->mRequest.mBody;
    try {
        if (form->ReadJson(body.GetString(), body.Length())) return form;
    } catch (const cConfigParseError&) {
    }
    ZKLog(3, kLogMAIN, "%s - the body is not JSON; nothing changed", where);
    return tAutoRefCount<cIConfig>();
}

tAutoRefCount<cIConfig> qxweb::ReadObjectBody(cHttpTransaction* transaction, const char* where) {
    const cZKString& body = transaction->mRequest.mBody;
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* begin = body.Length() > 0 ? body.GetString() : "";
    if (!reader->parse(begin, begin + body.Length(), &value, &errors) || !value.isObject()) {
        ZKLog(3, kLogMAIN, "%s - the body is not a JSON object; nothing changed", where);
        return tAutoRefCount<cIConfig>();
    }
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() != nullptr) form->LoadJSON(value, nullptr);
    return form;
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
    Json::Value row(Json::objectValue);
    row["id"] = id;
    Json::Value list(Json::arrayValue);
    cells(list);
    row["cell"] = list;
    return row;
}

uint32 qxweb::Grid(cHttpTransaction* transaction, std::initializer_list<const char*> columns,
                   const std::function<uint32(cDBPredicate&, Json::Value&)>& select) {
    cDBPredicate predicate(transaction->mRequest.mQuery, columns);
    if (predicate.IsRefused()) {
        Json::Value error(Json::objectValue);
        error["error"] = cDBPredicate::GetGridResultText(predicate.GetGridResult());
        transaction->mResponse.SetStatusCode(400);
        return Answer(transaction, error);
    }
    Json::Value rows(Json::arrayValue);
    const uint32 records = select(predicate, rows);
    const uint64 perPage = predicate.GetCount() > 0 ? static_cast<uint64>(predicate.GetCount()) : 1u;
    Json::Value answer(Json::objectValue);
    answer["total"] = static_cast<double>((static_cast<uint64>(records) + perPage - 1) / perPage);
    answer["page"] = static_cast<uint32>(predicate.GetPage());
    answer["records"] = records;
    answer["rows"] = rows;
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
