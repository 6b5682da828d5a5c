/*
 * Expands script templates with values that belong to a single message. The values are placed in
 * the script's shared token map for one expansion and taken out afterwards. A message's expanded
 * text is stored in the message, so later readers get the same text.
 */
#include "qxtemplate.h"

#include <optional>
#include <utility>
#include <vector>

#include "config.h"
#include "zkprocess.h"
#include "zkservice.h"

void QXExpandTemplate(cIVQScript* script, const cZKString& text, cIConfig* values, cZKString& out) {
    if (script == nullptr) return;
    if (values == nullptr) {
        script->Expand(out, text, nullptr);
        return;
    }
    std::vector<cAssetKey> keys;
    values->ForEach(cIConfig::tConstVisitor([&keys](const cIAssetKey& key, const cConfigData&) { keys.emplace_back(key); }));
    cIVQScript::tTokenMap& tokens = script->GetTokens();
    // What each key held before; nullopt marks a key that had no token and must be erased again.
    std::vector<std::pair<cAssetKey, std::optional<cToken>>> saved;
    saved.reserve(keys.size());
    for (const cAssetKey& key : keys) {
        auto found = tokens.find(key);
        saved.emplace_back(key, found == tokens.end() ? std::nullopt : std::optional<cToken>(found->second));
        // A constant: the expander puts its value in as it is.
        tokens[key] = cToken(values->GetString(key));
    }
    script->Expand(out, text, nullptr);
    // Backwards, so that if a key was saved twice, its first save, the original token, is restored
    // last.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second.has_value())
            tokens[it->first] = *it->second;
        else
            tokens.erase(it->first);
    }
}

cZKString QXSaidText(const cChannelMsg& msg, cIVQScript* script) {
    // Only the bot's own text can be a template; a viewer's or a relayed line is never expanded.
    if (msg.mService != "qx" || !msg.HasFlag(kChannelMsgTemplate)) return msg.mText;
    // Expanding again could give another result, as token handlers may answer differently each
    // time.
    if (msg.mSaid) return msg.mSaidText;
    tAutoRefCount<cIVQScript> service;
    // `service` holds the reference for the rest of the function, because `script` is only a raw
    // pointer.
    if (script == nullptr) script = (service = ZKServiceRef<cIVQScript>(kSID_Script)).Get();
    // Not stored as said: a later call that has a script can still expand the text.
    if (script == nullptr) return msg.mText;
    cZKString said;
    QXExpandTemplate(script, msg.mText, msg.mTemplateValues.Get(), said);
    msg.mSaidText = said;
    msg.mSaid = true;
    return said;
}
