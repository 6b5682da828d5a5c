#pragma once
// The framework's vocabulary: key constants for the settings, profile values, request
// parameters, chat-command arguments, HTTP header fields and JSON members it names, and its
// string constants. Each key's id is hashed at compile time and every constant is constant-
// initialised, so any static initialiser, in any module, may read them.
//
// A key is named kKey_<text>: kKey_AppName for "AppName", kKey_Content_Type for "Content-Type".
// Texts are case-sensitive: "Cache-Control" and "cache-control" are two keys. Received HTTP
// header fields are stored under their upper-case names ("CONTENT-LENGTH"); outgoing ones under
// the name as it goes on the wire ("Content-Length").
#include <span>

#include "assetkey.h"
#include "zkstring.h"

#define ZK_KEY(name) extern constinit const cAssetKey kKey_##name;
#define ZK_KEY_AS(identifier, text) extern constinit const cAssetKey kKey_##identifier;
#include "zkkeys_framework.inc"
#undef ZK_KEY
#undef ZK_KEY_AS

// "" without a buffer: what a configuration answers for a string it does not hold.
extern constinit const cZKStringConstant kString_Empty;
// Protocol names of a port mapping.
extern constinit const cZKStringConstant kString_TCP;
extern constinit const cZKStringConstant kString_UDP;
// Sort directions of list queries.
extern constinit const cZKStringConstant kString_asc;
extern constinit const cZKStringConstant kString_desc;

// Every framework key constant, in list order.
std::span<const cAssetKey* const> ZKFrameworkKeys();
