#pragma once
// The custom-commands plugin "qxcmds": the streamer's chat commands and command events, their
// tables and admin routes, the script tokens of the plugin, and the interface other plugins use to
// read a command's text.
#include <map>

#include <json/value.h>

#include "assetkey.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "qxevents.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zkplugin.h"

// Offered to other plugins (interface id 418), reached through the plugin's QueryInterface.
class cIQXCmds : public cZKPlugin {
public:
    static constexpr uint32 kIID = 418;
    // The cmd text of the command with that id; empty for an unknown id (also 0).
    virtual cZKString GetCommandText(uint32 id) = 0;
};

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
    // The shipped defaults, relative to the web folder (setting HTTPLocal).
    static constexpr const char* kDefaultsFile = "plugins/qxcmds/default_commands.json";
    static constexpr uint32 kRouteCount = 24;
    static constexpr uint32 kSubscriptionCount = 9;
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

    // Event handlers. The work on them comes with command dispatch and the event triggers.
    uint32 OnChannelMsg(cChannelMsg* e);
    uint32 OnApplicationStatus(cApplicationStatus* e);
    uint32 OnChannelJoin(cChannelJoin* e);
    uint32 OnChannelPart(cChannelPart* e);
    uint32 OnChannelHost(cChannelHost* e);
    uint32 OnChannelFollow(cChannelFollow* e);
    uint32 OnChannelSub(cChannelSub* e);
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
    tAutoRefCount<cIDBConnection> mDatabase;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIVQWebSocketD> mWebSocket;
    bool mActive = false;
};
