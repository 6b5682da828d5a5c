// The speech plugin's pages: the settings data, the three option lists, and the phrase grid, one
// phrase, its form and its delete, which keep the recognizer's phrase list in step.
#include <json/value.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "qxcmds_iface.h"
#include "qxweb.h"
#include "qxspeech_grammar.h"
#include "qxspeech_internal.h"
#include "zklog.h"

using namespace qxspeech;

namespace {

const cAssetKey kFormId(cAssetKey::kConstant, "id");

// The columns a grid request may sort and filter by.
const std::initializer_list<const char*> kGridColumns = {"id", "enabled", "data", "cmdid", "pronounceable"};

uint32 Reply(cHttpTransaction* transaction, const Json::Value& reply) {
    return static_cast<uint32>(transaction->SetJson(reply));
}

bool Starts(cHttpTransaction* transaction, const cZKString& route) { return transaction->mRequest.mUrl.StartsWith(route); }

Json::Value Option(const char* text, Json::Value value) {
    Json::Value option(Json::objectValue);
    option["text"] = text;
    option["value"] = value;
    return option;
}

// An option list: "None" first, then each entry's text with its name's hash.
template <class List, class Text>
uint32 ReplyOptions(cHttpTransaction* transaction, bool made, const List& list, Text text) {
    if (!made) return 0;
    Json::Value options(Json::arrayValue);
    options.append(Option("None", -1));
    for (const auto& entry : list) {
        std::string name = text(entry);
        if (name.size() > 256) name.resize(256);
        options.append(Option(name.c_str(), Json::Value(static_cast<Json::UInt>(entry.mName.GetId()))));
    }
    return Reply(transaction, options);
}

}  // namespace

uint32 cQXSpeech::OnHttpGet(cHttpTransaction* transaction) {
    if (Starts(transaction, mRouteGrammars)) {
        return qxweb::Grid(transaction, kGridColumns, [](const cDBPredicate& predicate, Json::Value& rows) {
            cQXSpeech_Grammar row;
            row.SelectAll(predicate, [&] {
                rows.append(qxweb::GridRow(row.mId.Get(), [&](Json::Value& cells) { row.ToJsonCells(cells); }));
                return true;
            });
            return row.mRowCount;
        });
    }
    if (Starts(transaction, mRouteGrammar)) {
        cQXSpeech_Grammar row;
        Json::Value reply(Json::objectValue);
        if (row.SelectById(transaction->mRequest.mQuery.GetUint32(kFormId, 0)))
            row.ToJson(reply);
        else
            reply["id"] = -1;
        return Reply(transaction, reply);
    }
    if (Starts(transaction, mRouteData)) return Reply(transaction, PluginSettings());
    if (Starts(transaction, mRouteDeleteGrammar)) {
        // A state change: only a POST (which the server's cross-site check has passed) may make one.
        if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodPost) return 0;
        Json::Value reply(Json::objectValue);
        reply["title"] = "Delete Grammar";
        const uint32 id = transaction->mRequest.mQuery.GetUint32(kFormId, 0);
        cQXSpeech_Grammar row;
        bool deleted = false;
        if (row.SelectById(id)) {
            OnUpdateGrammar(row, kGrammarKeepState | kGrammarCommit | kGrammarRemove);
            deleted = cQXSpeech_Grammar::Delete(id);
        }
        reply["result"] = deleted ? "Successful" : "Failed";
        return Reply(transaction, reply);
    }
    return 0;
}

Json::Value cQXSpeech::PluginSettings() {
    Json::Value reply(Json::objectValue);
    reply["pluginEnabled"] = Setting(kKey_pluginEnabled);
    // The stored choices, so that a page shows what was picked; "None" is -1 as in the lists.
    for (const auto& [name, key] : {std::pair<const char*, const cAssetKey*>{"speechAudioIn", &kKeySpeechAudioIn},
                                    {"speechAudioOut", &kKeySpeechAudioOut},
                                    {"speechVoice", &kKeySpeechVoice}}) {
        const uint32 choice = mConfig.Get() != nullptr ? mConfig->GetUint32(*key, kNoChoice) : kNoChoice;
        reply[name] = choice == kNoChoice ? Json::Value(-1) : Json::Value(static_cast<Json::UInt>(choice));
    }
    reply["voice"]["enableVoice"] = Setting(kKeyEnableVoice);
    reply["voice"]["enableDictation"] = Setting(kKeyEnableDictation);
    reply["tts"]["enableTTS"] = Setting(kKeyEnableTTS);
    reply["tts"]["ttsOnline"] = mConfig.Get() != nullptr ? mConfig->GetString(kKeyTtsOnline).GetString() : "";
    reply["tts"]["enableAlerts"] = Setting(kKeyEnableAlerts);
    reply["tts"]["enableChat"] = Setting(kKeyEnableChat);
    reply["tts"]["enableDM"] = Setting(kKeyEnableDM);
    return reply;
}

uint32 cQXSpeech::SaveGrammar(cHttpTransaction* transaction) {
    constexpr int64 kAll32 = 0xFFFFFFFFll;
    Json::Value body;
    std::string refused;
    if (!qxweb::ReadJsonObject(transaction, "cQXSpeech::SaveGrammar()", body))
        return qxweb::Refuse(transaction, "Update Grammar", transaction->mBodyRefusal);
    if (!qxweb::CheckFields(body, {qxweb::IntField("id", -1, kAll32)}, refused))
        return qxweb::Refuse(transaction, "Update Grammar", refused);
    const auto whole = [](const Json::Value& v) { return v.isString() ? std::strtoll(v.asCString(), nullptr, 10) : v.asInt64(); };
    // -1 (a new phrase) may come as its 32-bit pattern too; any other id must name a phrase.
    const int64 id = body.isMember("id") ? whole(body["id"]) : 0;
    const bool adding = id == -1 || id == kAll32;
    const char* const title = adding ? "Add Grammar" : "Update Grammar";
    // A phrase fits its column: a longer one would be stored empty.
    if (!qxweb::CheckFields(body,
                            {qxweb::TextField("data", cQXSpeech_Grammar::kPhraseBytes), qxweb::FlagField("enabled"),
                             qxweb::IntField("commandid", 0, kAll32)},
                            refused))
        return qxweb::Refuse(transaction, title, refused);
    // The form starts from the stored phrase: what the post leaves out keeps its value.
    Json::Value merged(Json::objectValue);
    merged["enabled"] = false;
    merged["commandid"] = 0;
    merged["data"] = "";
    if (!adding) {
        cQXSpeech_Grammar row;
        if (!row.SelectById(static_cast<uint32>(id)))
            return qxweb::Refuse(transaction, title, "id " + std::to_string(id) + " names no phrase");
        row.ToJson(merged);
    }
    merged["id"] = adding ? Json::Int64(-1) : Json::Int64(id);
    if (body.isMember("enabled")) merged["enabled"] = body["enabled"];
    if (body.isMember("data")) merged["data"] = body["data"];
    if (body.isMember("commandid")) {
        const int64 command = whole(body["commandid"]);
        tAutoRefCount<cIQXCmds> cmds = FindQXCmds();
        if (command != 0 &&
            (cmds.Get() == nullptr || cmds->GetCommandText(static_cast<uint32>(command)).Length() == 0))
            return qxweb::Refuse(transaction, title, "commandid must name a command, or be 0 for none");
        merged["commandid"] = Json::Int64(command);
    }
    // A phrase with nothing to say is never heard.
    if (merged["data"].asString().empty()) return qxweb::Refuse(transaction, title, "data must not be empty");
    tAutoRefCount<cIConfig> form(cConfig::Create());
    Json::Value reply(Json::objectValue);
    if (form.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
    form->LoadJSON(merged, nullptr);
    OnConfigGrammar(reply, *form.Get());
    return qxweb::Answer(transaction, reply);
}

void cQXSpeech::OnConfigGrammar(Json::Value& reply, cIConfig& form) {
    // -1 (a new phrase) may come as a number or as its text.
    const int32 id = static_cast<int32>(FormChoice(form, kFormId));
    cQXSpeech_Grammar row;
    uint32 request = kGrammarKeepState | kGrammarCommit;
    bool wasEnabled = false, found = false;
    if (id == -1) {
        reply["title"] = "Add Grammar";
        request |= kGrammarAdd;
    } else {
        found = row.SelectById(static_cast<uint32>(id));  // an unknown id fails at the save
        wasEnabled = row.mEnabled.Get();
        reply["title"] = "Update Grammar";
        request |= kGrammarReplace;
    }
    row.FromConfig(form);
    const bool listChanges = row.mDataChanged || row.mEnabled.Get() != wasEnabled;
    bool stored = false;
    if (id == -1) {
        // Stored first, so that the phrase is listened for under its real id at once.
        stored = row.Save();
        if (stored && mRecognizer != nullptr) {
            OnUpdateGrammar(row, request);
            stored = row.Save();  // with the recognizer's verdict
        }
    } else {
        // Switching a phrase on or off changes what is listened for too.
        if (found && listChanges && mRecognizer != nullptr) OnUpdateGrammar(row, request);
        stored = row.Save();
    }
    reply["result"] = stored ? "Successful" : "Failed";
}

uint32 cQXSpeech::OnHttpGetOptionsAudioIn(cHttpTransaction* transaction) {
    cIZKAudio::tDriverList list;
    const bool made = EnumAudioInputs(list);
    return ReplyOptions(transaction, made, list, [](const cDriverInfo& entry) {
        // The device's description; its name when it has none.
        return std::string(entry.mDeviceId.Length() > 0 ? entry.mDeviceId.GetString() : entry.mName.GetKeyName());
    });
}

uint32 cQXSpeech::OnHttpGetOptionsAudioOut(cHttpTransaction* transaction) {
    cIZKAudio::tDriverList list;
    const bool made = EnumAudioOutputs(list);
    return ReplyOptions(transaction, made, list, [](const cDriverInfo& entry) {
        // Named as the Music and Effects pages name it: "null" alone reads like a fault.
        const std::string name = entry.mName.GetKeyName();
        return name == "null" ? std::string("No sound (null)") : name;
    });
}

uint32 cQXSpeech::OnHttpGetOptionsVoices(cHttpTransaction* transaction) {
    tVoiceList list;
    const bool made = EnumVoices(list);
    return ReplyOptions(transaction, made, list,
                        [](const cVoiceInfo& entry) { return std::string(entry.mName.GetKeyName()); });
}
