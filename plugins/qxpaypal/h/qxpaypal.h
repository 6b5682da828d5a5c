#pragma once
// The PayPal plugin ("qxpaypal"): signs the bot in to the streamer's PayPal account (the OAuth
// code exchange, tokens kept as secrets) and turns PayPal's instant payment notifications into
// donation events. A notification counts only after PayPal itself confirmed it on the validation
// endpoint, when it is a completed payment to the streamer's own address with a positive amount
// and a transaction id not seen before (kept in qxpaypal_txn). PayPal does not resend a notification
// it saw answered, so a post-back that got no answer or a server error is tried again later, and a
// notification is stored (qxpaypal_pending) before it is answered until its check ends, across a
// restart too.
#include <json/value.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "qxdashboard_widget.h"
#include "qxoauth.h"
#include "qxrequests.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zknetman.h"
#include "zkplugin.h"

class cIDBConnection;

class cQXPaypal : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxpaypal";
    static constexpr const char* kWidgetName = "qxpaypal_status";
    static constexpr size_t kMaxNotificationBytes = 64 * 1024;
    // A post-back that failed (no answer, a 5xx) goes again after 5 s, the wait doubling each time,
    // up to this many tries in all; at most kMaxWaitingPostBacks wait (the oldest give way).
    static constexpr uint32 kPostBackTries = 6;
    static constexpr uint64 kFirstRetryMs = 5000;
    static constexpr size_t kMaxWaitingPostBacks = 200;
    // Post-backs on their way at once; the others wait their turn in arrival order, at most
    // kMaxQueuedPostBacks of them (a notification beyond that is dropped with a log line).
    static constexpr uint32 kMaxPostBacksSent = 8;
    static constexpr size_t kMaxQueuedPostBacks = 1000;

    // The fields of a notification, decoded (values as UTF-8).
    typedef std::map<std::string, std::string> tFields;

    cQXPaypal();
    ~cQXPaypal() override;

    // Needs the network manager, the event service, the websocket server and the database (false
    // without one, nothing registered). Creates qxpaypal_txn and qxpaypal_pending, writes the
    // defaults at the first start, adds the routes (the notification, test and sign-in return
    // routes public), the tokens and the widget's channel handler, then checks the notifications
    // kept at the last stop.
    bool Init(uint32 number) override;
    bool Shutdown() override;
    // Sends the post-backs whose retry is due.
    int32 Update(uint32, float) override;
    int32 GetStatus(Json::Value& out) override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    static bool CreateTable(cIDBConnection* connection);

    // The form of a notification as sent (raw bytes): its fields decoded, the values converted to
    // UTF-8 from the form's "charset" (windows-1252 and ISO-8859-1; UTF-8 otherwise).
    static tFields ReadForm(const std::string& form);
    // PayPal's verdict on a post-back: "VERIFIED" or "INVALID" (the trimmed body, case aside);
    // anything else is "".
    static std::string Verdict(int32 status, const std::string& body);
    // After a VERIFIED verdict: records the payment and posts its donation event when it counts;
    // otherwise a log line. True when it counted.
    bool CountPayment(const tFields& fields);
    // The amount as "12.34" when `text` is a positive decimal amount; "" otherwise.
    static std::string Amount(const std::string& text);

    uint32 OnHttp(cHttpTransaction* t);
    uint32 OnHttpIPN(cHttpTransaction* t);
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    cZKString TokenDonate(const cZKString& name, cIConfig* params);
    // Requests sent and not answered yet.
    uint32 Outstanding() const { return mRequests.Outstanding(); }
    // Failed post-backs waiting for their next try.
    size_t WaitingPostBacks() const { return mWaiting.size(); }
    // Post-backs waiting for their turn to be sent.
    size_t QueuedPostBacks() const { return mQueued.size(); }

private:
    std::string Setting(const char* key) const;
    void SetSetting(const char* key, const std::string& value);
    uint32 AnswerAuth(cHttpTransaction* t);
    uint32 AnswerToken(cHttpTransaction* t);
    void OnTokenAnswer(int32 status, const std::string& body);
    void SendWidgetStatus();

    // A notification's post-back: the form as PayPal sent it, its endpoint and how it went so far.
    struct cPostBack {
        std::string mForm;
        bool mSandbox = false;
        uint32 mTries = 0;  // sent so far
        uint64 mDueMs = 0;  // the next try, on the monotonic clock
        uint32 mRow = 0;    // its row in qxpaypal_pending (0: none)
    };
    // Stores the notification until its check ends (its row into mRow); false when it could not.
    bool KeepPending(cPostBack& postBack);
    // Its check ended (or it was given up): its row goes.
    void Checked(const cPostBack& postBack);
    // Sends the post-backs of the notifications kept at the last stop.
    void ResumePending();
    static uint64 NowMs();
    void SendPostBack(cPostBack postBack);
    void OnPostBackAnswer(cPostBack postBack, int32 status, const std::string& body);
    void PostBackFailed(cPostBack postBack, int32 status);
    void SendQueuedPostBacks();

    cQXDashboardWidget mWidget;
    qxoauth::cStateKeeper mOAuthStates;
    std::string mAuthStatus;
    cQXRequests mRequests;
    std::deque<cPostBack> mWaiting;  // oldest first
    std::deque<cPostBack> mQueued;   // not sent yet, in arrival order
    uint32 mSending = 0;             // post-backs on their way
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIVQScript> mScript;
    cZKString mUrlDataPlugin, mUrlConfigPlugin, mUrlDataPaypal, mUrlConfigPaypal, mUrlAuth, mUrlToken, mUrlIpn,
        mUrlTest;
};
