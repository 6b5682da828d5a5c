#pragma once
// A chat line's template expanded with the values it was posted with. The script variables are
// process-wide, and a connector may send a line long after it was posted (its send queue, the
// next tick): by then a later greeting or command has changed "name". A poster that fills
// cChannelMsg::mTemplateValues gets its own values back for the one expansion of its line.
#include "qxevents.h"
#include "vqscript.h"
#include "zkiconfig.h"

// Appends `text` expanded by `script` to `out`. Each entry of `values` (when given) stands as a
// constant token of its name for this expansion only; afterwards every token of those names is
// what it was before (or gone, when there was none). The values themselves are never expanded.
void QXExpandTemplate(cIVQScript* script, const cZKString& text, cIConfig* values, cZKString& out);

// The text of a chat line as the chats get it, for every receiver that sends, shows, keeps or
// speaks it (the connectors, the chat overlay and widget, the chat log, speech): a bot's template
// expanded with the values it was posted with, any other text as it came. A template is expanded
// once a line, by the first receiver that asks; later ones get the same text, so a token that acts
// (adds a quote, gives points) acts once. `script` null: the script service; without one a
// template is taken as it is.
cZKString QXSaidText(const cChannelMsg& msg, cIVQScript* script = nullptr);
