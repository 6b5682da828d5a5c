#pragma once
// The custom-commands plugin "qxcmds": the streamer's chat commands and command events, their
// tables and admin routes, the script tokens of the plugin, and the interface other plugins use to
// read a command's text.
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <json/value.h>

#include "assetkey.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "qxcmds_iface.h"
#include "qxevents.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zkloglimit.h"
#include "zkplugin.h"

// cIQXCmds (qxcmds_iface.h) is offered to other plugins, reached through the plugin's QueryInterface.
class cQXCmds_Cmd;
class cQXViewer;
class cZKEvent_OnPacket;

class cQXCmds : public cIQXCmds {
public:
    // A delayed command event waiting for its time.
    class cPendingEvent : public tKnown<cIObject> {
    public:
        uint32 mFirst = 0;
        uint32 mSecond = 0;
    };

    static constexpr const char* kPluginId = "qxcmds";
    // The feed and dashboard widget name of the command shelf.
    static constexpr const char* kWidgetName = "qxcmds_shelf";
    // The shipped defaults, beside the plugin's manifest (QXPluginWeb::DefaultFile).
    static constexpr const char* kDefaultsFile = "default_commands.json";
    static constexpr uint32 kRouteCount = 24;
    static constexpr uint32 kSubscriptionCount = 10;
    static constexpr uint32 kTokenCount = 6;

    cQXCmds();
    ~cQXCmds() override;

    bool QueryInterface(uint32 iid, void** out) override;

    // cIPlugin.
    bool Init(uint32 number) override;
    bool Shutdown() override;
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& stats) override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // cIQXCmds.
    cZKString GetCommandText(uint32 id) override;

    // Routes (1 answered, 0 not this handler's path).
    uint32 OnHttpGet(cHttpTransaction* t);
    uint32 OnHttpPost(cHttpTransaction* t);
    uint32 OnHttpEditCmd(cHttpTransaction* t);
    uint32 OnHttpReset(cHttpTransaction* t);
    uint32 OnHttpTokens(cHttpTransaction* t);
    uint32 OnHttpEvents(cHttpTransaction* t);
    uint32 OnHttpShelves(cHttpTransaction* t);

    // Adds (form "id" -1) or updates one command; answer gets "title" and "result"
    // ("successful"/"failed"). An id without a row, or a text longer than its column, fails.
    void SaveCommand(Json::Value& answer, cIConfig& form);
    // Stores one event from a body of texts; answer "result" "Successful" or "Failed".
    void SaveEvent(Json::Value& answer, const Json::Value& body);
    void TokenToJson(Json::Value& object, const cZKString& name, const cToken& token);
    // Imports the plugin's own default_commands.json; true when the file was read and imported.
    bool LoadDefaultCmds();

    // --- Command dispatch ---
    // A chat message at priority 2 (accepted, not yet handled): runs the command it names when the
    // speaker may, then marks it handled (and local-only for a local-only command). Answers 0.
    uint32 OnChannelMsg(cChannelMsg* e);
    // Expands the command's script with the run's values and posts the reply, addressed to
    // `service`: the chat service of the line or happening it answers, or "qx" (every chat) for a
    // happening of no chat service (an empty `service` counts as "qx"). Viewer words are values
    // only: they are inserted as they stand and never expanded.
    // A reply to a chat line carries that line's chat (`channel`, `channelId`, `chatId`).
    void Execute(const cQXCmds_Cmd& cmd, const cZKString& params, const cZKString& nick, const cQXViewer& viewer,
                 const cZKString& service, const cZKString& channel, uint32 channelId,
                 const cZKString& chatId = cZKString());
    // Posts a chat line; an empty text posts nothing.
    void PostChatMessage(uint32 flags, uint32 whisper, const cZKString& service, const cZKString& targetService,
                         uint32 channelId, const cZKString& channel, const cZKString& nick, const cZKString& recipient,
                         const cZKString& text, const cZKString& chatId = cZKString());
    // The declared parameters of a cmd text ("!give $who $amount": "$who", "$amount") and the
    // values the words of a message give them, in order (fewer values than names when the words
    // run out).
    typedef std::vector<std::pair<cZKString, cZKString>> tParamValues;
    static void SplitParameters(const cZKString& cmdText, const cZKString& params, std::vector<cZKString>& names,
                                tParamValues& values);

    // --- Event triggers ---
    // Fires every enabled command event of the kind whose conditions hold; their replies go to
    // `service` (see Execute).
    void TriggerEventCommand(uint32 viewerId, const cZKString& viewerName, const cZKString& service,
                             const cZKString& channelName, uint32 channelId, uint32 kind);
    // Resets the counters of every enabled event whose period ended between last and now
    // (seconds since 1970, UTC).
    void RollOverEvents(int64 now, int64 last);

    // --- Built-in tokens (handlers of the script service) ---
    cZKString TokenHelp(const cZKString& name, cIConfig* params);
    cZKString TokenCommands(const cZKString& name, cIConfig* params);
    cZKString TokenRun(const cZKString& name, cIConfig* params);
    cZKString TokenUrl(const cZKString& name, cIConfig* params);
    cZKString TokenUpdate(const cZKString& name, cIConfig* params);
    cZKString TokenUserToken(const cZKString& name, cIConfig* params);
    // The answer of a qxcmds_url request (main thread); answers 1.
    static int qxcmds_url_post(cZKEvent_OnPacket* event);

    // --- Command shelf widget ---
    void SendShelfWidget();
    void RemoveShelfWidget();
    void SendShelfItems();
    int32 GetWidgetClients() const { return mWidgetClients; }

    // Event handlers of the triggers.
    uint32 OnApplicationStatus(cApplicationStatus* e);
    uint32 OnChannelJoin(cChannelJoin* e);
    uint32 OnChannelPart(cChannelPart* e);
    uint32 OnChannelHost(cChannelHost* e);
    uint32 OnChannelFollow(cChannelFollow* e);
    uint32 OnChannelSub(cChannelSub* e);
    // A donation comes from no chat: its replies go to every chat.
    uint32 OnChannelDonation(cChannelDonation* e);
    uint32 OnChannelModeration(cChannelModeration* e);
    uint32 OnChannelStatus(cChannelStatus* e);

    // The dashboard's websocket clients ("ChirpadooWS") arriving and leaving, and the shelf feed.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    void OnShelfMessage(const Json::Value& message);

    // The route paths in registration order.
    static const char* const kRoutes[kRouteCount];
    // The script tokens the plugin registers.
    static const char* const kTokens[kTokenCount];

    std::map<uint32, tAutoRefCount<cPendingEvent>> mPendingEvents;

private:
    // The statements every chat line runs (qxcmds_kept.h).
    struct cKept;
    std::unique_ptr<cKept> mKept;
    // True when text is one of the values viewers gave the run in progress (never a program or
    // an address).
    bool IsViewerValue(const cZKString& text) const;
    void SendWidgetMessage(Json::Value& message, const char* control, const Json::Value* data);

    bool IsGridRequestRefused(cHttpTransaction* t, const cDBPredicate& predicate);
    void RegisterRoutes();
    void RegisterWebSocket();
    void Subscribe();
    void Unsubscribe();
    void RegisterTokens();
    void RemoveTokens();

    // The nine subscriptions, in the order of kSubscriptionIds.
    tAutoRefCount<CallbackBase> mSubscriptions[kSubscriptionCount];
    int32 mWidgetClients = 0;
    Json::Value mWidgetDefinition;
    // Shelf geometry reports without numbers: one line a minute.
    cZKLogLimit mDroppedGeometry;
    tAutoRefCount<cIDBConnection> mDatabase;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIVQWebSocketD> mWebSocket;
    bool mActive = false;
    // The parameter values of the command run in progress (Execute).
    std::vector<cZKString> mRunValues;
    // The arguments of a run's expansion, made once and reused (Execute): the values every run
    // sets are overwritten in place and a run's own parameters are removed after it, so each run
    // finds exactly its own. A run started while another expands makes a store of its own.
    tAutoRefCount<cIConfig> mRunArgs;
    bool mRunArgsInUse = false;
    // Tokens made from chat with qxcmds_token: the only ones it may replace or delete.
    std::vector<cZKString> mUserTokens;
};
