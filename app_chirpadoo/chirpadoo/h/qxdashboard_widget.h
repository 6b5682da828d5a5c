#pragma once
// A plugin's widget on the dashboard: the dashboard clients subscribed to the websocket channel
// "ChirpadooWS" are counted; while there is one, the setting "enableWidget_<plugin id>" is on
// and the application has handed over the widget's definition, the widget is added (with its
// stored place and size) and its contents follow. The dashboard's moves and resizes, reported
// on the plugin's feed, are stored in the plugin's settings (widgetPosX/Y, widgetW/H).
//
// The plugin keeps one as a member, registers its own connection callback and feed handler with
// the websocket server and hands their events to OnConnection and OnFeed.
#include <json/value.h>

#include <functional>

#include "assetkey.h"
#include "tcallback.h"
#include "vqwebsocketd.h"
#include "zkiconfig.h"
#include "zkloglimit.h"
#include "zknetevents.h"

class cQXDashboardWidget {
public:
    // `pluginId` is the messages' "service", the widget definition's "name" looked for and the
    // feed the dashboard reports on; the switch is "enableWidget_<plugin id>".
    explicit cQXDashboardWidget(const char* pluginId);
    // A widget named apart from its plugin: `name` is the definition's "name" looked for and the
    // feed (of the contents and of the dashboard's reports), `enableSetting` the switch.
    cQXDashboardWidget(const char* pluginId, const char* name, const char* enableSetting);

    // The websocket server the messages go through, the plugin's settings (read at each use)
    // and what sends the widget's contents after an add; the dashboards open now are counted.
    // Detach removes the widget from them (Remove) and drops the three (no more messages).
    void Attach(cIVQWebSocketD* sockets, cIConfig* settings, std::function<void()> sendContents);
    void Detach();

    // With the websocket server of Attach: `onConnection` (the plugin's callback, which hands the
    // events to OnConnection) as a "ChirpadooWS" protocol handler, and the widget's feed.
    void Listen(tAutoRefCount<CallbackBase> onConnection);
    // Withdraws the feed and `owner`'s protocol handlers, then detaches.
    void StopListening(cIObject* owner);

    // The place and size are kept under "<prefix>_widgetPosX/Y" and "<prefix>_widgetW/H" and
    // travel inside the add message as "settings" {"top","left","width","height"} (no separate
    // position and size messages).
    void SetPlaceInAdd(const char* keyPrefix);
    // The place and size are kept under "<prefix>_widgetPosX/Y" and "<prefix>_widgetW/H" and sent
    // in their own position and size messages after the add.
    void SetPlaceKeys(const char* keyPrefix);

    // The setting that shows the widget, "enableWidget_<plugin id>".
    const cAssetKey& GetEnableKey() const { return mEnable.GetKey(); }
    // Read through the settings' change stamp: plugins ask at every tick.
    bool IsSwitchedOn() const { return mEnable.Get(mSettings.Get()); }
    bool HasClients() const { return mClients > 0; }
    int32 GetClients() const { return mClients; }
    // Contents go out only now: a client, the switch on and the definition known.
    bool IsShown() const;
    const Json::Value& GetDefinition() const { return mDefinition; }

    // The plugin's GetWidgetStatus: marks the entries named after the plugin with "enabled" and
    // keeps a copy of the last one as the definition; the first one known adds the widget (Add).
    void TakeDefinition(Json::Value& widgets);
    // The channel's connection events: a subscribe counts and adds the widget, a leave counts
    // down (never below 0). Events of other channels change nothing.
    void OnConnection(const cZKEvent_OnConnection* event);
    // "add", "widgetPosition" and "widgetSize" on the "dashboard" feed, then the contents; only
    // while shown.
    void Add();
    // "remove", while a client is there and the definition known (the switch is not read).
    void Remove();
    // After the switch was set: on adds, off removes, unchanged sends the contents again
    // (`change` as cIConfig's setters report it).
    void OnSwitch(uint8 change);
    // A message of the plugin's feed: "widgetPosition" {"top","left"} or "widgetSize"
    // {"width","height"} is stored when both members are numbers, each kept within the widget
    // bounds (qxweb::ReadWidgetGeometry); anything else is a log line and changes nothing.
    void OnFeed(const Json::Value& message);

    // {"service", "feed": the widget's name, "widget", "control"}: the head of a contents message.
    Json::Value ContentsMessage(const char* control) const;
    // The status widget's contents: the head of a contents message without "control", and
    // "plugin", "comms" and "stream", each "Ready" or "Disabled".
    Json::Value StatusMessage(bool plugin, bool comms, bool stream) const;
    // Sends on "ChirpadooWS"; nothing without a websocket server.
    void Send(const Json::Value& message) const;

private:
    Json::Value DashboardMessage(const char* control) const;

    cZKString mId;
    cZKString mName;
    cZKCachedSwitch mEnable;
    cAssetKey mPosXKey, mPosYKey, mWidthKey, mHeightKey;
    bool mPlaceInAdd = false;
    tAutoRefCount<cIVQWebSocketD> mSockets;
    tAutoRefCount<cIConfig> mSettings;
    std::function<void()> mSendContents;
    Json::Value mDefinition;
    int32 mClients = 0;
    cZKLogLimit mDroppedGeometry;
};
