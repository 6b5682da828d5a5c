#pragma once
// The viewer queue plugin ("qxqueue"): viewers line up to play with the streamer through chat
// commands whose scripts use the tokens qxqueue_join, qxqueue_part and qxqueue_position; the
// streamer calls the head of the line up with qxqueue_announce (with the overlay alert
// "nextQueued") or qxqueue_pop (without), from the dashboard widget's "next" and "skip", or by
// whispering "@q" from the browser chat, which passes the whisper on to the viewer called up.
// The line is kept in the database (qxqueue_entry): its order and places outlive a restart and
// the plugin being switched off. It shows on the dashboard widget "qxqueue" and, when switched
// on, in "<HTTPLocal>/media/qxqueue/queuefile.txt" for an OBS text source.
#include <json/value.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "qxdashboard_widget.h"
#include "qxevents.h"
#include "qxqueue_model.h"
#include "qxviewer_model.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zknetevents.h"
#include "zkplugin.h"

class cQXQueue : public cZKPlugin {
public:
    cQXQueue();
    ~cQXQueue() override;

    // Needs the websocket server, the script service, the database and the event handler (false
    // without one, or without the line's table): loads the settings (all off at the first start)
    // and the stored line, adds the routes and the upload folder when the web server is there,
    // the chat callback, the dashboard handlers and the five tokens.
    bool Init(uint32 number) override;
    // Removes the tokens, the routes, the feed, the connection handler and the chat callback.
    // The line stays stored (a later Init, of this plugin or a new one, finds it again).
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    int32 GetStatus(Json::Value& out) override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    cZKString GetId() override { return cZKString("qxqueue"); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The token handlers; they read the chat command's "viewerid" and "viewername".
    cZKString OnTokenJoin(const cZKString& text, cIConfig* params);
    cZKString OnTokenPart(const cZKString& text, cIConfig* params);
    cZKString OnTokenPosition(const cZKString& text, cIConfig* params);
    // Call the head up, with the alert and without; both reply "" and leave the called viewer's
    // nick in the script variable "qname".
    cZKString OnTokenAnnounce(const cZKString& text, cIConfig* params);
    cZKString OnTokenPop(const cZKString& text, cIConfig* params);

    // Takes the head off, with the alert when `alert`; `viewer` then holds its record. False on
    // an empty line. A head whose record no longer loads is dropped (one log line) and the next
    // one is called.
    bool AnnounceNext(cQXViewer& viewer, bool alert = true);
    // Drops the head without calling it up (the widget gets a "part" item for it, then the
    // line); false on an empty line.
    bool SkipNext();
    // In a merge of viewer `from` into `to` (inside its transaction): their places are `to`'s; when
    // both stood in the line the earlier place stays and every later one of the other goes, its
    // cost given back to `to`. The file and the widget follow. False when a row could not be
    // changed or a cost not given back.
    bool MergeViewer(uint32 from, uint32 to);
    // The queued viewers' ids, head first.
    std::deque<uint32> GetLine() const;
    // The queue file's path: "<HTTPLocal>/media/qxqueue/queuefile.txt".
    static std::string QueueFilePath();

    uint32 OnChannelMsg(cChannelMsg* msg);
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnHttpPut(cHttpTransaction* transaction);
    // An image or sound field's "Remove": refused (400, naming them) for a file that an effect or
    // an alert plays; otherwise the setting forgets it and the web server removes it (0).
    uint32 OnHttpDelete(cHttpTransaction* transaction);
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    void OnWSFeed(const Json::Value& message);
    const cQXDashboardWidget& GetWidget() const { return mWidget; }

private:
    void RegisterTokens();
    Json::Value PluginSetup();
    Json::Value UpdatePluginSetup(cIConfig* form);
    // The viewer's first place in the line (end() when none).
    std::deque<qxqueue::cPlace>::iterator Find(uint32 viewerId);
    // Takes a place's row out of the table and, once that is committed, the place out of the
    // line; false (the line as it was) when the row could not be taken out.
    bool Drop(std::deque<qxqueue::cPlace>::iterator place);
    // One item message to the widget, then the line's rewrite of the file.
    void WSSendItem(const char* action, const cZKString& name);
    // The queue file and, `withList`, the list message: once at the end of the delivery this
    // runs in (however many changes it made), at once outside one.
    void SendLine(bool withList);
    static void FlushLineOf(cIObject* self);
    void FlushLine();
    // The list message of those nicks; nothing while the widget is not shown or they are none.
    void SendList(const std::deque<cZKString>& nicks);
    // Sends the list message now; nothing while the widget is not shown or the line is empty.
    void WSSendQueue();
    // Loads the viewer records of the places marked (or, `all`, of every place) into their nicks.
    void RefreshNicks(bool all);
    // The nicks of the line's viewers whose records load, head first.
    std::deque<cZKString> LineNicks();
    // Rewrites the queue file from the nicks; false when it is off or was not written.
    bool WriteQueueFile(const std::deque<cZKString>& nicks);
    void SetQName(const cZKString& nick);

    cQXDashboardWidget mWidget;
    std::deque<qxqueue::cPlace> mQueue;
    // The line's message and file owed at the end of this delivery.
    bool mLineDue = false, mListDue = false;
    // Viewer ids whose rows changed since the nicks were last read (any thread may write a row).
    std::mutex mChangedLock;
    std::vector<uint32> mChangedViewers;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<Callback<cQXQueue, cChannelMsg>> mOnChannelMsg;
    cZKString mRoutePluginData, mRoutePluginConfig, mRouteMedia;
};
