#pragma once
// The chat overlay plugin ("qxchat"): mirrors the chat of every service into the dashboard's
// chat widget (one message per line, with the viewer, the service's icon and the text) and, when
// switched on, onto the browser overlays as a text element of five seconds. The streamer types
// into the widget to chat or whisper as themselves; a widget shown anew gets the end of the chat
// log. Two tokens: qxchat_whisper and qxchat_calculator (a tally per viewer).
#include <map>
#include <string>

#include <json/value.h>

#include "assetkey.h"
#include "qxdashboard_widget.h"
#include "qxevents.h"
#include "tcallback.h"
#include "zknetevents.h"
#include "zkplugin.h"

class cHttpTransaction;
class cIVQScript;
class cIVQWebSocketD;
class cIZKEventHandler;

namespace qxchat {
constexpr const char* kPluginId = "qxchat";
// The plugin name of the overlay's chat elements.
constexpr const char* kOverlayPlugin = "qxchatoverlay";
// The nick of dictated lines; the widget shows them only with their own switch.
constexpr const char* kDictationNick = "qxdictation";
}  // namespace qxchat

class cQXChat : public cZKPlugin {
public:
    cQXChat();
    ~cQXChat() override;

    // Needs the websocket server and the database (false without them, nothing set up). Loads
    // the settings (a first run stores them), registers the two routes, the chat subscription,
    // the connection callbacks, the widget's feed and the tokens.
    bool Init(uint32 number) override;
    // Removes all of it; safe to call twice.
    bool Shutdown() override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    int32 Update(uint32, float) override { return 0; }
    // "enabled", "wsposts", "wsmsgs". 0.
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(qxchat::kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // A chat line (not a command run by id, flag 4) to the widget and the overlays. 0.
    uint32 OnChannelMsg(cChannelMsg* event);
    // Dashboards arriving (the widget is added with the end of the chat log) and leaving. 0.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    // The widget's feed: "widgetPosition", "widgetSize" and "chat" (the streamer's line).
    void OnWidgetFeed(const Json::Value& message);
    // "clear", then the chat lines of the last 1024 bytes of the chat log as one "items";
    // nothing when the log cannot be read.
    void ReplayChatLog();

    // data/plugin (GET) and config/plugin (POST, a JSON object).
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);

    // The whisper grammar of the widget's input: "/w @nick text", "/w q text" (the queue),
    // "/w all text", "/w here text"; anything else is an ordinary line.
    static void ApplyWhisperGrammar(cChannelMsg& message);
    cZKString WhisperToken(cIConfig* parameters);
    cZKString CalculatorToken(cIConfig* parameters);

    uint32 GetMessagesReceived() const { return mMsgsReceived; }
    const cQXDashboardWidget& GetWidget() const { return mWidget; }

protected:
    void RegisterTokens();
    bool HasOverlayClients();
    // The name a line is shown from: the bot's own lines (service "qx", nick "qx" or none) carry
    // the bot account's name, or the program's while there is none; anyone else keeps theirs.
    std::string ShownNick(const char* service, const char* nick) const;

    uint32 mWsPosts = 0;
    uint32 mWsMsgs = 0;
    uint32 mMsgsReceived = 0;
    std::map<uint32, double> mTallies;
    cQXDashboardWidget mWidget;
    tAutoRefCount<CallbackBase> mChannelMsgCallback;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIVQScript> mScript;
    bool mTokensRegistered = false;
};
