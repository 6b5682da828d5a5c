#pragma once
// The SMS plugin ("qxsms"): the carrier's SMS REST service (version 0.91 of its interface) with
// Basic authorization; the token qxsms_test sends one test text to the streamer's own number,
// and the dashboard's status widget shows whether the plugin is on.
#include <json/value.h>

#include <memory>
#include <string>

#include "qxdashboard_widget.h"
#include "qxrequests.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zknetman.h"
#include "zkplugin.h"

class cIDBConnection;

class cQXSMS : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxsms";
    static constexpr const char* kWidgetName = "qxsms_status";
    static constexpr const char* kDefaultApiUrl = "https://api.rogers.com/SendSmsService/REST_v0_91/";
    static constexpr uint64 kWidgetPeriodMs = 10000;
    static constexpr int32 kStateDisabled = 1;
    static constexpr int32 kStateReady = 8;
    // The longest texts the carrier page takes (its definition.json shows the same).
    static constexpr int64 kClientIdBytes = 256;
    static constexpr int64 kClientSecretBytes = 256;
    static constexpr int64 kTestAddressBytes = 32;
    static constexpr int64 kAddressBytes = 2048;

    cQXSMS();
    ~cQXSMS() override;

    // Needs the network manager, the websocket server and the database (false without one,
    // nothing registered). Creates qxsms_text, writes the defaults at the first start and adds
    // the routes, the widget's channel handler and the token.
    bool Init(uint32 number) override;
    bool Shutdown() override;
    // The widget's status, at most once in kWidgetPeriodMs (enabled only).
    int32 Update(uint32, float) override;
    int32 GetStatus(Json::Value& out) override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The table qxsms_text (version 2); nothing reads or writes its rows.
    static bool CreateTable(cIDBConnection* connection);
    // Sends the test text to `test_address` when the plugin is on, a secret is stored and a
    // number is set; otherwise a log line.
    void SendTestMessage();
    // The request customiser: Basic authorization of client_id:client_secret and "Accept:
    // text/xml"; refuses (nothing is sent) without a secret.
    bool SetRequestHeaders(cIConfig& headers);
    // The form of the test text to `number`, every value URL-encoded.
    static std::string TestMessageForm(const std::string& number);
    int32 State() const { return mState; }
    // Requests sent and not answered yet.
    uint32 Outstanding() const { return mRequests.Outstanding(); }

    uint32 OnHttp(cHttpTransaction* t);
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);

private:
    std::string Setting(const char* key) const;
    void SendWidgetStatus();
    uint64 Now() const;

    int32 mState = 3;
    uint64 mNextWidget = 0;
    cQXDashboardWidget mWidget;
    cQXRequests mRequests;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIVQScript> mScript;
    cZKString mUrlConfigPlugin, mUrlDataPlugin, mUrlConfigRogers, mUrlDataRogers;
};
