/*
 * Defines the framework's asset keys and a few shared string constants, then lists the keys'
 * addresses in a table that ZKFrameworkKeys hands out as a span.
 */
#include "zkkeys.h"

#define ZK_KEY(name) constinit const cAssetKey kKey_##name(cAssetKey::kConstant, #name);
#define ZK_KEY_AS(identifier, text) constinit const cAssetKey kKey_##identifier(cAssetKey::kConstant, text);
#include "zkkeys_framework.inc"
#undef ZK_KEY
#undef ZK_KEY_AS

constinit const cZKStringConstant kString_Empty("");
constinit const cZKStringConstant kString_TCP("TCP");
constinit const cZKStringConstant kString_UDP("UDP");
constinit const cZKStringConstant kString_asc("asc");
constinit const cZKStringConstant kString_desc("desc");

namespace {

// The same list is expanded again, now to addresses, so table and definitions can't drift apart.
#define ZK_KEY(name) &kKey_##name,
#define ZK_KEY_AS(identifier, text) &kKey_##identifier,
constinit const cAssetKey* const kTable[] = {
#include "zkkeys_framework.inc"
};
#undef ZK_KEY
#undef ZK_KEY_AS

}  // namespace

std::span<const cAssetKey* const> ZKFrameworkKeys() { return kTable; }
