/*
 * Expands one key list twice, first into constants and then into a table of their addresses, so an
 * entry added to the list reaches both.
 */
#include "qxkeys.h"

#define QX_KEY(name) constinit const cAssetKey kKey_##name(cAssetKey::kConstant, #name);
#define QX_KEY_AS(identifier, text) constinit const cAssetKey kKey_##identifier(cAssetKey::kConstant, text);
#include "qxkeys_app.inc"
#undef QX_KEY
#undef QX_KEY_AS

namespace {

#define QX_KEY(name) &kKey_##name,
#define QX_KEY_AS(identifier, text) &kKey_##identifier,
constinit const cAssetKey* const kTable[] = {
#include "qxkeys_app.inc"
};
#undef QX_KEY
#undef QX_KEY_AS

}  // namespace

std::span<const cAssetKey* const> QXApplicationKeys() { return kTable; }
