#pragma once
// The poll plugin ("qxpoll"): the streamer puts questions to the chat (multiple choice, or a
// long text answer) and viewers answer with a chat command "!poll $pollid $answer" whose script
// is "$(qxpoll_poll, $pollid, $answer)": alone it lists the open polls, with a poll's id or name
// it describes the poll, with an answer it stores the answer and thanks the viewer. The
// dashboard's widget "qxpoll" shows every enabled poll's results live; with "enableOverlay" on, a
// poll that opens fires the overlay's "activePoll" alert. The admin routes under
// "/plugin/qxpoll/" keep the questions and the settings.
#include <json/value.h>

#include <functional>
#include <set>

#include "qxdashboard_widget.h"
#include "vqhttptransaction.h"
#include "vqwebsocketd.h"
#include "zknetevents.h"
#include "zkplugin.h"
#include "zktime.h"

class cQXPoll_Question;

class cQXPoll : public cZKPlugin {
public:
    cQXPoll();
    ~cQXPoll() override;

    // Needs the websocket server and the database (false without either): creates the tables,
    // loads the settings (all off at the first start), adds the routes, the upload folder, the
    // dashboard handlers and the token when their services are there.
    bool Init(uint32 number) override;
    // Removes the token, the routes, the feed and the connection handler; the widget stays shown.
    bool Shutdown() override;
    // Sends the results once when answers came since the last tick; once a second (and after a
    // question was saved or deleted) looks for polls that opened.
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& out) override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    cZKString GetId() override { return cZKString("qxpoll"); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The handler of qxpoll_poll ("pollid", "answer", and the chat command's "viewerid" and
    // "viewername"): the reply text; "" while the plugin is off or for a disabled poll.
    cZKString OnTokenPoll(const cZKString& text, cIConfig* params);
    // True unless the text holds "<", one or more characters other than ")", then ">".
    static bool HasNoMarkup(const cZKString& text);
    // The results of every enabled poll to the dashboard widget, while it is shown.
    void WSSendPolls();

    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnHttpPut(cHttpTransaction* transaction);
    // The image field's "Remove": refused (400, naming them) for a file that an effect or an
    // alert shows too; otherwise the setting forgets it and the web server removes it (0).
    uint32 OnHttpDelete(cHttpTransaction* transaction);
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    void OnWSFeed(const Json::Value& message);

    // The UTC clock the polls' windows and the answers' times are read with; the system's unless
    // a test sets one.
    void SetClock(std::function<cZKSystemTime()> clock) { mClock = std::move(clock); }
    const cQXDashboardWidget& GetWidget() const { return mWidget; }

private:
    void RegisterTokens();
    Json::Value PluginSetup();
    Json::Value UpdatePluginSetup(cIConfig* form);
    // The question form: an update changes only the members posted and its id must name a stored
    // question (-1 adds one); a refusal (400) names the field and stores nothing.
    uint32 SaveQuestion(cHttpTransaction* transaction);
    uint32 AnswerDelete(cHttpTransaction* transaction);
    // Stores a viewer's answer to the poll; false when it is refused or not saved.
    bool RecordAnswer(cQXPoll_Question& poll, const cZKString& answer, cIConfig* params);
    // "Poll #id: [expected ...] !poll id {...} question" and, for a choice poll, its choices.
    cZKString Describe(cQXPoll_Question& poll);
    cZKString ListOpen();
    // One poll's results item; false when its choices do not parse (the item is left out).
    // `everyChoice`: "answers" is there also before the first answer, each choice with its
    // number ("choice"), as the open polls page lists them.
    bool ResultsItem(cQXPoll_Question& poll, Json::Value& item, bool everyChoice = false);
    // Notes which polls are open at `now`; each one that opened since the last look fires the
    // overlay's "activePoll" alert while the plugin and "enableOverlay" are on. The first look
    // (at start) only notes them.
    void ShowOpenedPolls(const cZKSystemTime& now);

    std::function<cZKSystemTime()> mClock;
    cQXDashboardWidget mWidget;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    bool mResultsDirty = false;
    // The polls open at the last look, and when that was (its second; a changed question asks for
    // a look at the next tick).
    std::set<uint32> mOpenPolls;
    bool mOpenLooked = false;
    bool mOpenDirty = false;
    uint64 mOpenLookSecond = 0;
    cZKString mRoutePluginData, mRoutePluginConfig, mRouteActive, mRouteQuestions, mRouteQuestion,
        mRouteQuestionConfig, mRouteQuestionDelete, mRouteQuestionTypes, mRouteSurveys, mRouteMedia;
};
