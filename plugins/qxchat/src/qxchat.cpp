// The chat overlay plugin: chat lines to the widget and the overlays, the widget's input and the
// chat log's end, the routes and the tokens.
#include "qxchat.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxlogtail.h"
#include "qxtemplate.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkkeyname.h"

using namespace qxchat;

namespace {

constexpr const char* kOverlayProtocol = "QXWSOverlay";
constexpr const char* kDashboardProtocol = "ChirpadooWS";
constexpr const char* kRouteData = "/plugin/qxchat/data/plugin";
constexpr const char* kRouteConfig = "/plugin/qxchat/config/plugin";
constexpr const char* kBotIcon = "/images/icons/chirpadoo-64.png";
// Who the bot's lines are shown from while no chat account names it.
constexpr const char* kProgramName = "Chirpadoo";
// The replay shows what the last bytes of the chat log hold.
constexpr size_t kReplayBytes = 1024;

const cAssetKey kKeyEnableWidget = cAssetKey::FromText("enableWidget_qxchat");
const cAssetKey kKeyEnableDictation = cAssetKey::FromText("enableWidget_qxdictation");
const cAssetKey kKeyEnableOverlay = cAssetKey::FromText("enableOverlay_qxchat");
const cAssetKey kTokenWhisper = cAssetKey::FromText("qxchat_whisper");
const cAssetKey kTokenCalculator = cAssetKey::FromText("qxchat_calculator");
// The bot account's name, kept by the Twitch connector while it runs.
const cAssetKey kTokenBotName = cAssetKey::FromText("botname");

using zkkeyname::Key;

cIConfig* AppSettings() {
    cIFramework* fw = ZKProcessFramework();
    return fw != nullptr ? fw->GetConfig() : nullptr;
}

std::string Icon(const char* service) {
    const std::string name = service != nullptr ? service : "";
    return name == "qx" ? std::string(kBotIcon) : "/plugin/" + name + "/icon-64.png";
}

// The widget's text: quotes dropped, "&", "<" and ">" as entities (decoded once by the page).
std::string WidgetText(const char* text) {
    std::string plain;
    for (const char* c = text != nullptr ? text : ""; *c != 0; ++c)
        if (*c != '"' && *c != '\'') plain += *c;
    return qxweb::EscapeText(plain.c_str(), false);
}

Json::Value Item(uint64 ts, uint32 viewerId, const char* nick, const char* service, const char* text) {
    Json::Value item(Json::objectValue);
    item["ts"] = Json::UInt64(ts);
    item["viewerid"] = viewerId;
    item["nick"] = nick != nullptr ? nick : "";
    item["icon"] = Icon(service);
    item["msg"] = WidgetText(text);
    return item;
}

bool StartsWithNoCase(const std::string& text, const char* head) {
    for (size_t i = 0; head[i] != 0; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != head[i]) return false;
    return true;
}

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

tAutoRefCount<cIConfig> Arguments(const char* first, const char* second) {
    tAutoRefCount<cIConfig> params(cConfig::Create());
    if (params.Get() == nullptr) return params;
    params->SetUint32(kKey_argc, 2);
    params->SetString(kKey_arg0, first);
    params->SetString(kKey_arg1, second);
    params->SetString(Key(first), "");
    params->SetString(Key(second), "");
    return params;
}

}  // namespace

cQXChat::cQXChat() : mWidget(kPluginId) { mWidget.SetPlaceInAdd(kPluginId); }

cQXChat::~cQXChat() { Shutdown(); }

bool cQXChat::Init(uint32 number) {
    mNumber = number;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIDBConnection> database = qxdb::FindDatabase();
    if (mWebSocketD.Get() == nullptr || database.Get() == nullptr) {
        ZKLog(3, kLogMAIN, "cQXChat::Init - a required service (websocket, database) is missing; not started");
        mWebSocketD = nullptr;
        return false;
    }
    tAutoRefCount<cPluginConfig> settings(cPluginConfig::Create());
    mConfig = settings.Get();
    // The widget keeps the place and size it was given in an earlier run.
    if (settings.Get() != nullptr && !settings->Load(Key(kPluginId))) {
        settings->SetBool(kKey_pluginEnabled, true);
        settings->SetBool(kKeyEnableOverlay, false);
        settings->SetBool(kKeyEnableWidget, true);
        settings->SetBool(kKeyEnableDictation, false);
        settings->SetSint32(Key("qxchat_widgetPosX"), 100);
        settings->SetSint32(Key("qxchat_widgetPosY"), 100);
        settings->SetSint32(Key("qxchat_widgetW"), 500);
        settings->SetSint32(Key("qxchat_widgetH"), 250);
        settings->Save();
    }

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        web->AddUrlHandler(cZKString(kRouteData), NewCallback<cQXChat, cHttpTransaction>(
                                                      this, &cQXChat::OnHttpGet,
                                                      qxweb::Only(cZKHttpRequest::kMethodGet), "cQXChat::OnHttpGet"));
        web->AddUrlHandler(cZKString(kRouteConfig), NewCallback<cQXChat, cHttpTransaction>(
                                                        this, &cQXChat::OnHttpPost,
                                                        qxweb::Only(cZKHttpRequest::kMethodPost), "cQXChat::OnHttpPost"));
    }

    mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEvents.Get() != nullptr) {
        // Command runs by id (flag 4) are no chat lines.
        mChannelMsgCallback = NewCallback<cQXChat, cChannelMsg>(
            this, &cQXChat::OnChannelMsg,
            [this](cChannelMsg* e) { return e != nullptr && IsEnabled() && !e->HasFlag(kChannelMsgCommandId); },
            "cQXChat::OnChannelMsg");
        mEvents->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mChannelMsgCallback.Get());
    }

    for (const char* protocol : {kDashboardProtocol, kOverlayProtocol})
        mWebSocketD->AddProtocolHandler(cZKString(protocol), NewCallback<cQXChat, cZKEvent_OnConnection>(
                                                                 this, &cQXChat::OnWSProtocolFlowControl, {},
                                                                 "cQXChat::OnWSProtocolFlowControl"));
    mWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { ReplayChatLog(); });
    mWebSocketD->RegisterFeed(cZKString(kPluginId), [this](const Json::Value& message) { OnWidgetFeed(message); });
    RegisterTokens();
    return true;
}

bool cQXChat::Shutdown() {
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    mWidget.Detach();
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->UnregisterFeed(cZKString(kPluginId));
        mWebSocketD->RemoveProtocolHandlers(this);
    }
    mWebSocketD = nullptr;
    // The subscription and the tokens go too: nothing of the plugin runs after it stopped.
    if (mEvents.Get() != nullptr && mChannelMsgCallback.Get() != nullptr)
        mEvents->RemoveHandler(cChannelMsg::kIID, mChannelMsgCallback.Get());
    mChannelMsgCallback = nullptr;
    mEvents = nullptr;
    if (mScript.Get() != nullptr && mTokensRegistered) {
        mScript->GetTokens().erase(kTokenWhisper);
        mScript->GetTokens().erase(kTokenCalculator);
    }
    mTokensRegistered = false;
    mScript = nullptr;
    return true;
}

int32 cQXChat::GetWidgetStatus(Json::Value& widgets) {
    mWidget.TakeDefinition(widgets);
    return 0;
}

int32 cQXChat::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    out["wsposts"] = mWsPosts;
    out["wsmsgs"] = mWsMsgs;
    return 0;
}

bool cQXChat::HasOverlayClients() {
    return mWebSocketD.Get() != nullptr && mWebSocketD->GetClientCount(cZKString(kOverlayProtocol)) > 0;
}

// --- Chat lines -----------------------------------------------------------------------------------

uint32 cQXChat::OnChannelMsg(cChannelMsg* e) {
    ZK_PROFILE(cQXChat_OnChannelMsg);
    ++mMsgsReceived;
    if (mWebSocketD.Get() == nullptr || mConfig.Get() == nullptr) return 0;
    // A greeting's template shows as the chats got it.
    const cZKString text = QXSaidText(*e);
    const std::string nick = ShownNick(e->mService.GetString(), e->mNick.GetString());
    if (mWidget.IsShown()) {
        ++mWsMsgs;
        const bool dictated = e->mNick == cZKString(kDictationNick);
        // A dictated line is shown only with its own switch, on the overlay neither.
        if (dictated && !mConfig->GetBool(kKeyEnableDictation, false)) return 0;
        Json::Value message = mWidget.ContentsMessage("items");
        message.removeMember("control");
        message["service"] = e->mService.GetString();
        message["chat"] = dictated ? "dictation" : "all";
        Json::Value item = Item(static_cast<uint64>(time(nullptr)), e->mViewerId, nick.c_str(),
                                e->mService.GetString(), text.GetString());
        item["type"] = e->mWhisper == 1 ? "whisper" : "chat";
        message["data"].append(item);
        mWidget.Send(message);
    }
    if (mConfig->GetBool(kKeyEnableOverlay, false) && HasOverlayClients()) {
        Json::Value data(Json::objectValue);
        data["duration"] = 5000;
        // The page shows the nick apart from the text; "txt" stays whole for pages that draw it
        // as it is.
        data["nick"] = nick;
        Json::Value& txt = data["txt"];
        txt["text"] = nick + qxweb::EscapeText(text.GetString(), true);
        txt["x"] = 500;
        txt["y"] = 500;
        txt["fontFamily"] = "arial";
        txt["fontSize"] = 20;
        txt["fillStyle"] = "#fff";
        txt["strokeStyle"] = "#fff";
        txt["strokeWidth"] = 0;
        txt["fromCenter"] = false;
        txt["align"] = "left";
        mWebSocketD->SendPluginData(cZKString(kOverlayProtocol), cZKString(kOverlayPlugin), data);
    }
    return 0;
}

std::string cQXChat::ShownNick(const char* service, const char* nick) const {
    const std::string name = nick != nullptr ? nick : "";
    const bool bot = service != nullptr && std::string(service) == "qx" && (name.empty() || name == "qx");
    if (!bot) return name;
    if (mScript.Get() != nullptr) {
        const cIVQScript::tTokenMap& tokens = mScript->GetTokens();
        const auto it = tokens.find(kTokenBotName);
        if (it != tokens.end() && it->second.mValue.Length() > 0) return it->second.mValue.GetString();
    }
    return kProgramName;
}

uint32 cQXChat::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    // Overlay clients are counted by the websocket server itself; the widget counts dashboards.
    mWidget.OnConnection(event);
    return 0;
}

void cQXChat::ReplayChatLog() {
    cIConfig* settings = AppSettings();
    const cZKString path = settings != nullptr ? settings->GetString(Key("qxlog_chatlog")) : cZKString();
    std::vector<std::string> lines;
    if (path.Length() == 0 || !qxlogtail::ReadTail(path.GetString(), kReplayBytes, lines)) {
        ZKLog(6, kLogNETW, "cQXChat - no chat log to show again (%s)", path.GetString());
        return;
    }
    Json::Value clear = mWidget.ContentsMessage("clear");
    clear["chat"] = "all";
    mWidget.Send(clear);
    Json::Value message = mWidget.ContentsMessage("items");
    message["chat"] = "all";
    Json::Value items(Json::arrayValue);
    qxlogtail::cLine line;
    for (const std::string& text : lines)
        if (qxlogtail::Parse(text, line) && line.mChat)
            items.append(Item(line.mTs, line.mViewerId, ShownNick(line.mService.c_str(), line.mName.c_str()).c_str(),
                              line.mService.c_str(), line.mText.c_str()));
    message["data"] = items;
    mWidget.Send(message);
}

// --- The widget's input ---------------------------------------------------------------------------

void cQXChat::OnWidgetFeed(const Json::Value& message) {
    const Json::Value& control = message.isObject() ? message["control"] : Json::Value::nullSingleton();
    if (!control.isString() || control.asString() != "chat") {
        mWidget.OnFeed(message);
        return;
    }
    ++mWsPosts;
    const Json::Value& text = message["message"];
    if (!text.isString()) {
        ZKLog(6, kLogNETW, "cQXChat - a chat post without its text; nothing posted");
        return;
    }
    if (mEvents.Get() == nullptr) {
        ZKLog(3, kLogNETW, "cQXChat - no event service; the line typed into the chat widget is not posted");
        return;
    }
    cIConfig* settings = AppSettings();
    tAutoRefCount<cChannelMsg> line(new ZK_NEW(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (line.Get() == nullptr) return;
    line->mFlags = kChannelMsgModerated;
    line->mService = "qx";
    line->mNick = settings != nullptr ? settings->GetString(Key("streamer_nick")) : cZKString();
    line->mViewerId = settings != nullptr ? settings->GetUint32(Key("streamer_viewerid"), 0) : 0;
    line->mText = text.asString().c_str();
    ApplyWhisperGrammar(*line);
    mEvents->PostEvent(line.Get());
}

void cQXChat::ApplyWhisperGrammar(cChannelMsg& message) {
    std::string text = message.mText.GetString();
    if (!StartsWithNoCase(text, "/w ")) return;
    message.mWhisper = 1;
    text = Trim(text.substr(3));
    std::string target;
    if (!text.empty() && text[0] == '@') {
        const size_t space = text.find(' ');
        target = Trim(text.substr(1, space == std::string::npos ? std::string::npos : space - 1));
        text = space == std::string::npos ? std::string() : Trim(text.substr(space));
    } else if (StartsWithNoCase(text, "q ")) {
        text = Trim(text.substr(2));
        message.mTargetService = "qxqueue";
        target = kChannelTargetQueue;
    } else if (StartsWithNoCase(text, "all ")) {
        text = Trim(text.substr(4));
        target = kChannelTargetAll;
    } else if (StartsWithNoCase(text, "here ")) {
        text = Trim(text.substr(5));
        target = kChannelTargetHere;
    }
    message.mTarget = target.c_str();
    message.mText = text.c_str();
}

// --- Routes ---------------------------------------------------------------------------------------

uint32 cQXChat::OnHttpGet(cHttpTransaction* transaction) {
    if (!transaction->mRequest.mUrl.StartsWith(cZKString(kRouteData)) || mConfig.Get() == nullptr) return 0;
    Json::Value answer(Json::objectValue);
    answer["pluginEnabled"] = mConfig->GetBool(kKey_pluginEnabled, false);
    answer["enableWidget_qxchat"] = mConfig->GetBool(kKeyEnableWidget, false);
    answer["enableOverlay_qxchat"] = mConfig->GetBool(kKeyEnableOverlay, false);
    answer["enableWidget_qxdictation"] = mConfig->GetBool(kKeyEnableDictation, false);
    answer["telemetryMsgsReceived"] = mMsgsReceived;
    return qxweb::Answer(transaction, answer);
}

uint32 cQXChat::OnHttpPost(cHttpTransaction* transaction) {
    if (!transaction->mRequest.mUrl.StartsWith(cZKString(kRouteConfig))) return 0;
    const char* const title = "Update Chat Widget Setup";
    if (mConfig.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
    // The page's switches; what a post leaves out keeps its value. The dictation widget's switch
    // is only shown here.
    Json::Value refusal;
    tAutoRefCount<cIConfig> form = qxweb::ReadSettings(
        transaction, title,
        {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_qxchat"),
         qxweb::FlagField("enableOverlay_qxchat"), qxweb::FlagField("enableWidget_qxdictation")},
        mConfig.Get(), refusal);
    if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
    uint8 change = cIConfig::kChangeUnchanged;
    if (!qxweb::SaveChange(*mConfig, [&] {
            mConfig->SetBool(kKey_pluginEnabled, form->GetBool(kKey_pluginEnabled, false));
            mConfig->SetBool(kKeyEnableWidget, form->GetBool(kKeyEnableWidget, false), &change);
            mConfig->SetBool(kKeyEnableOverlay, form->GetBool(kKeyEnableOverlay, false));
        })) {
        ZKLog(3, kLogMAIN, "cQXChat - the settings could not be saved; nothing changed");
        return qxweb::NotStored(transaction, title);
    }
    // An unchanged switch sends nothing again.
    if (change != cIConfig::kChangeUnchanged) mWidget.OnSwitch(change);
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}

// --- Tokens ---------------------------------------------------------------------------------------

void cQXChat::RegisterTokens() {
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() == nullptr) return;
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();
    cTokenHelp whisper;
    whisper.mDesc = "send a whisper to the target user";
    tokens[kTokenWhisper] = cToken(whisper, Arguments("name", "msg"),
                                   [this](const cZKString&, cIConfig* parameters) { return WhisperToken(parameters); });
    cTokenHelp calculator;
    calculator.mDesc =
        "A simple Chat Tally-style Calculator:  [!calc [operator] [value] ] (C+-*/^%!)  eg: !calc + 2  ... sets the "
        "tally to 2. !calc * 5  ... sets the tally to 10.  C clears the tally to zero";
    tokens[kTokenCalculator] = cToken(calculator, Arguments("operator", "value"),
                                      [this](const cZKString&, cIConfig* parameters) { return CalculatorToken(parameters); });
    mTokensRegistered = true;
}

cZKString cQXChat::WhisperToken(cIConfig* parameters) {
    if (parameters == nullptr) return cZKString();
    const cZKString name = parameters->GetString(Key("name"));
    const cZKString text = parameters->GetString(Key("msg"));
    if (name.Length() == 0 || text.Length() == 0) return cZKString();
    if (mEvents.Get() == nullptr) {
        ZKLog(3, kLogNETW, "cQXChat - no event service; the whisper to %s is not posted", name.GetString());
        return cZKString();
    }
    tAutoRefCount<cChannelMsg> line(new ZK_NEW(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (line.Get() == nullptr) return cZKString();
    line->mFlags = kChannelMsgModerated;
    line->mService = "qx";
    line->mNick = parameters->GetString(kKey_viewername);
    line->mViewerId = parameters->GetUint32(kKey_viewerid, 0);
    line->mText = text;
    line->mWhisper = 1;
    line->mTarget = name;
    if (name == cZKString(kChannelTargetQueue))
        line->mTargetService = "qxqueue";
    else if (name == cZKString("@all"))
        line->mTarget = kChannelTargetAll;
    mEvents->PostEvent(line.Get());
    return cZKString();
}

cZKString cQXChat::CalculatorToken(cIConfig* parameters) {
    if (parameters == nullptr) return cZKString();
    const uint32 viewer = parameters->GetUint32(kKey_viewerid, 0);
    double tally = mTallies[viewer];
    const std::string op = parameters->GetString(Key("operator")).GetString();
    const cZKString valueText = parameters->GetString(Key("value"));
    const double value = static_cast<double>(std::strtof(valueText.Length() > 0 ? valueText.GetString() : "0", nullptr));
    cZKString result;
    if (op == "=") {
        tally = value;
    } else if (op == "+") {
        tally += value;
    } else if (op == "-") {
        tally -= value;
    } else if (op == "*") {
        tally *= value;
    } else if (op == "/") {
        if (value != 0.0) {
            tally /= value;
        } else {
            tally = 0;
            result = "Div by Zero";
        }
    } else if (op == "!") {
        if (value < 0) {
            tally = 0;
            result = "Factorial can't be found for negative numbers. It can be only positive or 0.";
        } else {
            const uint32 n = parameters->GetUint32(Key("value"), 0);
            // Once the tally is 0 or infinite it stays so: a huge n would only keep the main
            // thread busy.
            for (uint32 i = 1; i <= n && tally != 0.0 && std::isfinite(tally); ++i) tally *= static_cast<double>(i);
        }
    } else if (op == "^") {
        tally = std::pow(tally, value);
    } else if (op == "c") {
        tally = 0;
    } else if (op.empty()) {
        result = cZKString::Formatted("%f", tally);
    } else {
        result = "Unknown operator";
    }
    mTallies[viewer] = tally;
    return result;
}
