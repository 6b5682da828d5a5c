#pragma once
// The application's own key constants, beside the framework's (zkkeys.h, included here): the
// application settings, admin web parameters and members, widget and feed names, streaming
// service accounts, and the Philips Hue settings, group types and room classes. Constant-
// initialised like the framework's, so static initialisers anywhere may read them.
#include <span>

#include "assetkey.h"
#include "zkkeys.h"

#define QX_KEY(name) extern constinit const cAssetKey kKey_##name;
#define QX_KEY_AS(identifier, text) extern constinit const cAssetKey kKey_##identifier;
#include "qxkeys_app.inc"
#undef QX_KEY
#undef QX_KEY_AS

// Every application key constant, in list order.
std::span<const cAssetKey* const> QXApplicationKeys();
