// The application's own script tokens: three constants and eight functions (dates and times, the
// uptime, plugin control, the account-link token, viewer metadata, the stream title and game).
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <string>

#include "chirpadoo_app.h"
#include "config.h"
#include "qxevents.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zktime.h"
#include "chirpadoo_fw.h"

namespace {


// The viewer's offset from UTC, in whole hours, is kept within the zones that exist.
constexpr int32 kMinZoneHours = -12;
constexpr int32 kMaxZoneHours = 14;

// The widths are minimums, so a four-digit year prints whole while month and day are padded: 2024,
// 3 and 7 give "2024-03-07".
cZKString FormatDate(const cZKSystemTime& t) {
    cZKString text;
    text.Format("%02d-%02d-%02d", t.mYear, t.mMonth, t.mDay);
    return text;
}

cZKString FormatDateTime(const cZKSystemTime& t) {
    cZKString text;
    text.Format("%02d-%02d-%02d %02d:%02d:%02d", t.mYear, t.mMonth, t.mDay, t.mHour, t.mMinute, t.mSecond);
    return text;
}

// Id 0 stands for "no viewer". It comes back for null params as well as for a missing "viewerid",
// and the callers test for it before they call SelectById.
uint32 ViewerIdOf(cIConfig* params) { return params != nullptr ? params->GetUint32(cAssetKey("viewerid"), 0) : 0; }

// The viewer's metadata object; an empty object when the text is empty or no JSON object.
Json::Value ParseMeta(const cZKString& text) {
    Json::Value meta(Json::objectValue);
    if (text.Length() == 0) return meta;
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    // Valid JSON of another kind, such as [1] or 5, is dropped here, because the callers go on to
    // look members up by name and that needs an object.
    if (reader->parse(text.GetString(), text.GetString() + text.Length(), &parsed, &errors) && parsed.isObject())
        meta = parsed;
    return meta;
}

// With an empty indentation the writer puts everything on one line without padding. QxViewerMeta
// stores this form, so it is also the form whose length is measured against the column.
std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, v);
}

// How a metadata value is shown: text as it stands, numbers and flags as text, anything else as
// its JSON text.
std::string MetaText(const Json::Value& v) {
    // Strings must not go through Compact, which would put them in quotes and escape them: the
    // text Bob shows as Bob, while an array shows as [1,2].
    if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
    return Compact(v);
}

// The viewer's zone offset from its "tz" member: text read as a whole number (0 when it is not
// one), a number as it stands; clamped to the zones that exist.
int32 ZoneHours(const Json::Value& tz) {
    // Stays 0 for a kind that neither branch takes, such as a flag, an array or a fraction like
    // 5.5.
    int64 hours = 0;
    if (tz.isString())
        hours = cZKString(tz.asCString()).ToInt32(10);
    else if (tz.isIntegral())
        hours = tz.isInt64() ? tz.asInt64() : kMaxZoneHours;
    // Clamped while still 64 bits wide. Narrowing first would turn 4294967297 into 1, a believable
    // zone, instead of 14.
    return static_cast<int32>(std::clamp<int64>(hours, kMinZoneHours, kMaxZoneHours));
}

// False when there is no event service, otherwise what PostEvent answers. The callers here ignore
// the result, so without the service a message is simply dropped.
bool PostToEvents(cIZKEvent* event) {
    tAutoRefCount<cIZKEventHandler> events;
    if (!Fw()->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&events)) ||
        events.Get() == nullptr)
        return false;
    return events->PostEvent(event);
}

// Shifts the Unix time itself by the viewer's zone and then formats it as if it were UTC. Without
// a known viewer or a "tz" member the time stays unshifted and the label is "(UTC)".
cZKString QxTime(const cZKString&, cIConfig* params) {
    int64 now = ZKTime::Now();
    std::string zone = "(UTC";
    const uint32 viewerId = ViewerIdOf(params);
    cQXViewer viewer;
    if (viewerId != 0 && viewer.SelectById(viewerId) && viewer.SelectData()) {
        const Json::Value meta = ParseMeta(viewer.mXtraData.Get());
        if (meta.isMember("tz") && !meta["tz"].isNull()) {
            const int32 hours = ZoneHours(meta["tz"]);
            char offset[16];
            // A negative number brings its own sign, so only the others need a "+": -5 gives
            // "(UTC-5)", 3 gives "(UTC+3)" and a stored 0 gives "(UTC+0)". ZoneHours has limited
            // the value to two digits, which the buffer holds easily.
            std::snprintf(offset, sizeof offset, hours < 0 ? "%d" : "+%d", hours);
            zone += offset;
            now += static_cast<int64>(hours) * 3600;
        }
    }
    zone += ")";
    const cZKSystemTime t = ZKTime::UnixTimeToSystemTime(now);
    cZKString text;
    text.Format("%02d:%02d:%02d%s", t.mHour, t.mMinute, t.mSecond, zone.c_str());
    return text;
}

cZKString QxAppTime(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString();
    cIConfig* fw = Fw()->GetConfig();
    // Without a framework configuration the start is taken as the present moment, so the reported
    // duration begins at nothing.
    const int64 start = fw != nullptr ? static_cast<int64>(fw->GetUint64(kKey_AppUptime)) : ZKTime::Now();
    cZKString text;
    text.Format("bot uptime: %s", ZKTime::FormatDurationSince(start).GetString());
    return text;
}

// Reads the viewer's whole metadata object, changes or shows one member of it and, for a change,
// writes the whole object back. Successful writes and a view of a missing field give empty text; a
// successful delete, a refused write and an unknown action answer in words.
cZKString QxViewerMeta(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString();
    cQXViewer viewer;
    const uint32 viewerId = ViewerIdOf(params);
    if (viewerId == 0 || !viewer.SelectById(viewerId)) return cZKString();
    const std::string action = params->GetString(cAssetKey("action")).GetString();
    const std::string field = params->GetString(cAssetKey("field")).GetString();
    const bool write = action == "add" || action == "update";
    // Checked before the data is read, so an unknown action changes nothing. Past this point, an
    // action that is neither a write nor "view" must be "delete", which the last branch below
    // relies on.
    if (!write && action != "view" && action != "delete") return cZKString("Huh?");
    viewer.SelectData();
    Json::Value meta = ParseMeta(viewer.mXtraData.Get());

    // Writes the object back; refused (and said so) when it would not fit the column.
    auto store = [&viewer, &meta, &field](std::string* refusal) {
        // The text is made once, so that the length tested is the length stored. The lambda holds
        // meta by reference and therefore sees changes made after its definition.
        const std::string text = Compact(meta);
        if (text.size() > static_cast<size_t>(cQXViewer::kDataBytes)) {
            *refusal = "Not Saved (too long): " + field;
            return false;
        }
        viewer.mXtraData.Set(text.c_str(), static_cast<int32>(text.size()));
        if (!viewer.UpdateData()) {
            ZKLog(3, kLogSCRP, "qx_viewer_meta: the data of viewer %u was not stored", viewer.GetId());
            *refusal = "Not Saved: " + field;
            return false;
        }
        return true;
    };

    std::string result;
    if (write) {
        // "add" and "update" do the same: a missing field is created and an existing one is
        // replaced. The value is stored as text even when it looks like a number.
        meta[field] = params->GetString(cAssetKey("value")).GetString();
        // The return value is not needed, because store fills result only when it refuses; a
        // stored value leaves the answer empty.
        store(&result);
    } else if (action == "view") {
        if (field == "*") {
            for (const std::string& name : meta.getMemberNames()) {
                const Json::Value& v = meta[name];
                // The listing leaves nested objects out, although asking for such a field by name
                // shows it as JSON text. Arrays are listed.
                if (v.isNull() || v.isObject()) continue;
                result += "[" + name + ":" + MetaText(v) + "] ";
            }
        } else if (meta.isMember(field) && !meta[field].isNull()) {
            result = "[" + field + ":" + MetaText(meta[field]) + "]";
        }
    } else {
        // Answered before any write, so deleting an unknown field leaves the stored data
        // untouched.
        if (!meta.isMember(field)) return cZKString(("Not Removed (not found): " + field).c_str());
        meta.removeMember(field);
        // On a refusal store has already put its own message into result, which must not be
        // overwritten by the success text.
        if (store(&result)) result = "Removed: " + field;
    }
    return cZKString(result.c_str());
}

}  // namespace

// Puts the application's tokens into the script engine's shared table. Several of the functions
// capture this, so UnregisterScriptCommands has to run before the application object goes away.
// Without a script service nothing is registered and no key is recorded.
void cChirpadoo_App::RegisterScriptCommands() {
    tAutoRefCount<cIVQScript> script;
    if (!Fw()->GetService(kSID_Script, kIID_cIVQScript, reinterpret_cast<void**>(&script)) || script.Get() == nullptr)
        return;
    auto& tokens = script->GetTokens();
    // Records each key along with the token, because UnregisterScriptCommands erases exactly what
    // mScriptTokenKeys lists. A token put into the table by another way would stay there.
    auto put = [this, &tokens](const char* name, const cToken& token) {
        const cAssetKey key = cAssetKey::FromText(name);
        mScriptTokenKeys.push_back(key);
        tokens[key] = token;
    };
    // Arguments: argc, the names in order and each name's default.
    auto params = [](std::initializer_list<std::pair<const char*, const char*>> args) {
        tAutoRefCount<cIConfig> config(cConfig::Create());
        if (config.Get() == nullptr) return config;
        uint32 i = 0;
        for (const auto& arg : args) {
            // For qx_viewer_meta this yields arg0 = "action", arg1 = "field", arg2 = "value" and
            // argc = 3, and besides them action = "view" with field and value empty. The order of
            // the list is thus the order of the arguments.
            config->SetString(cAssetKey("arg%u", i++), arg.first);
            config->SetString(cAssetKey::FromText(arg.first), arg.second);
        }
        if (i != 0) config->SetUint32(kKey_argc, i);
        return config;
    };
    auto help = [](const char* desc, const char* usage) {
        cTokenHelp h;
        if (desc != nullptr) h.mDesc = desc;
        if (usage != nullptr) h.mUsage = usage;
        return h;
    };

    // Read once, at registration: the token keeps this text, so a later change of the setting
    // shows only after registering again.
    const cZKString streamer =
        mAppConfig.Get() != nullptr ? mAppConfig->GetString(cAssetKey("streamer_nick")) : cZKString();
    put("streamer", cToken(streamer));
    put("crlf", cToken(cZKString("\n")));
    put("streamer_schedule", cToken(cZKString("TBD")));
    put("qx_date", cToken(help(nullptr, nullptr), params({}),
                          [](const cZKString&, cIConfig*) { return FormatDate(ZKTime::GetSystemTime()); }));
    put("qx_datetime", cToken(help(nullptr, nullptr), params({}),
                              [](const cZKString&, cIConfig*) { return FormatDateTime(ZKTime::GetSystemTime()); }));
    put("qx_time", cToken(help(nullptr, nullptr), params({}), &QxTime));
    put("qx_apptime", cToken(help(nullptr, nullptr), params({}), &QxAppTime));
    put("qx_plugin_ctrl",
        cToken(help("enable/disable a named plugin", "\"$(qx_plugin_ctrl,{internal plugin name},{action},{parameter}\""),
               params({{"id", ""}, {"action", ""}, {"param", ""}}),
               [this](const cZKString&, cIConfig* p) { return ScriptPluginControl(p); }));
    put("qx_token", cToken(help("return a user's account-linking token", "\"$(qx_token)\""), params({}),
                           [this](const cZKString&, cIConfig* p) { return ScriptToken(p); }));
    put("qx_viewer_meta",
        cToken(help("set viewer meta", "\"$(qx_viewer_meta,$action,$field,$value)\""),
               params({{"action", "view"}, {"field", ""}, {"value", ""}}), &QxViewerMeta));
    put("stream_control",
        cToken(help("set/get title/playing/description for all services", "\"$(qx_stream_control,$action,$field,$value)\""),
               params({{"action", "view"}, {"field", ""}, {"value", ""}}),
               [this](const cZKString&, cIConfig* p) { return ScriptStreamControl(p); }));
}

// May be called without an earlier registration or twice in a row, since an empty key list ends it
// at once. The list is cleared even when the script service is already gone.
void cChirpadoo_App::UnregisterScriptCommands() {
    if (mScriptTokenKeys.empty()) return;
    tAutoRefCount<cIVQScript> script;
    if (Fw()->GetService(kSID_Script, kIID_cIVQScript, reinterpret_cast<void**>(&script)) && script.Get() != nullptr)
        for (const cAssetKey& key : mScriptTokenKeys) script->GetTokens().erase(key);
    mScriptTokenKeys.clear();
}

// Passes the action and its parameter on to the named plugin. An empty id gives a short help text,
// an unknown one gives nothing.
cZKString cChirpadoo_App::ScriptPluginControl(cIConfig* params) {
    if (params == nullptr) return cZKString();
    const cZKString id = params->GetString(cAssetKey("id"));
    if (id.Length() == 0) return cZKString("Qx Plugin Control Commands: enable,disable");
    cIPlugin* found = nullptr;
    if (!GetPlugin(id, &found) || found == nullptr) return cZKString();
    // The holder is made before found is released, so the plugin is not let go of while the calls
    // below still use it.
    tAutoRefCount<cIPlugin> plugin(found);
    found->Release();
    const cZKString action = params->GetString(cAssetKey("action")).ToLower();
    // The plugin gets whatever action was given, "status" included; for that one alone a text is
    // composed afterwards, so it tells the state after the call.
    plugin->Control(cAssetKey::FromText(action.GetString()), params->GetString(cAssetKey("param")));
    cZKString result;
    if (action == cZKString("status"))
        result.Format("%s is %s", plugin->GetId().GetString(), plugin->IsEnabled() ? "enabled" : "disabled");
    return result;
}

// Sends the token to the viewer as a message event and returns empty text, so the token never
// becomes part of the script's own output.
cZKString cChirpadoo_App::ScriptToken(cIConfig* params) {
    if (params == nullptr) return cZKString();
    const uint32 viewerId = ViewerIdOf(params);
    cQXViewer viewer;
    if (viewerId == 0 || !viewer.SelectById(viewerId)) return cZKString();
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
    msg->mService = "qx";
    msg->mTargetService = params->GetString(cAssetKey("service"));
    msg->mNick = "qx";
    msg->mTargetViewerId = viewerId;
    msg->mTarget = params->GetString(cAssetKey("viewername"));
    // Marks the message as a whisper, since its text carries the viewer's token.
    msg->mWhisper = 1;
    msg->mFlags = kChannelMsgModerated | kChannelMsgReply | kChannelMsgLocal;
    msg->mText.Format(
        "Your token: %s. Send a message to the bot from another chat/stream service to link the account.",
        viewer.mToken.Get().GetString());
    PostToEvents(msg.Get());
    return cZKString();
}

cZKString cChirpadoo_App::ScriptStreamControl(cIConfig* params) {
    if (params == nullptr) return cZKString();
    // The default action is "view", so a call without arguments ends here and posts nothing.
    if (!(params->GetString(cAssetKey("action")) == cZKString("update"))) return cZKString();
    const cZKString field = params->GetString(cAssetKey("field"));
    // One event carries one change: the status tells which of the two fields mValue is meant for,
    // and another field name posts nothing.
    uint32 status = 0;
    if (field == cZKString("title"))
        status = kChannelStatusSetTitle;
    else if (field == cZKString("playing"))
        status = kChannelStatusSetPlaying;
    else
        return cZKString();
    tAutoRefCount<cChannelStatus> event(new ZK_NEW(kMemEvents, "cChannelStatus") cChannelStatus());
    event->mService = "qx";
    event->mStatus = status;
    event->mValue = params->GetString(cAssetKey("value"));
    PostToEvents(event.Get());
    return cZKString();
}
