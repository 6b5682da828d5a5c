// Strict reads of bridge replies.
#include "qxhue_json.h"

namespace qxhue {

Json::Value ParseReply(const std::string& body) {
    Json::Value reply;
    Json::Reader reader;
    // A failed parse gives a null value instead of whatever was read so far, so callers only need
    // to test the type.
    if (!reader.parse(body, reply, false)) return Json::Value();
    return reply;
}

std::string JsonText(const Json::Value& object, const char* name) {
    const Json::Value& v = object[name];
    // Reading a missing member of a const object gives null, so absent and wrongly typed members
    // both throw here.
    if (!v.isString()) throw Json::LogicError(std::string("member \"") + name + "\" is not text");
    return v.asString();
}

Json::Int64 JsonInt(const Json::Value& object, const char* name) {
    const Json::Value& v = object[name];
    // A real number without a fraction, such as 443.0, also counts as integral.
    if (!v.isIntegral()) throw Json::LogicError(std::string("member \"") + name + "\" is not a number");
    return v.asInt64();
}

}  // namespace qxhue
