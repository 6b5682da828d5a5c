#pragma once
// Strict reads of a bridge's JSON replies: a member of the wrong type is a malformed reply
// (Json::LogicError), never a silent empty value.
#include <json/json.h>

#include <string>

namespace qxhue {

// The reply body as JSON; null when it is not JSON.
Json::Value ParseReply(const std::string& body);
std::string JsonText(const Json::Value& object, const char* name);
Json::Int64 JsonInt(const Json::Value& object, const char* name);

}  // namespace qxhue
