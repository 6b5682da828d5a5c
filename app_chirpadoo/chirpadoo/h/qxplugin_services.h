#pragma once
#include <functional>
// What the plugins that talk to a web service find at Init and give back at Shutdown, in one place.
#include <initializer_list>
#include <vector>

#include "qxdataquery.h"
#include "qxevents.h"
#include "tcallback.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zknetman.h"

namespace qxplugin {

// Finds the network and event services (and the websocket server when `webSocket` is given) and
// checks that the database is there. When one is missing none is kept and a line naming `who`
// (the plugin's class) is logged.
bool FindServices(const char* who, tAutoRefCount<cIZKNetMan>& net, tAutoRefCount<cIZKEventHandler>& events);
bool FindServices(const char* who, tAutoRefCount<cIZKNetMan>& net, tAutoRefCount<cIZKEventHandler>& events,
                  tAutoRefCount<cIVQWebSocketD>& webSocket);

// Takes back what `owner` registered: the script tokens named, its routes, and (when given) its
// handler of data queries; drops the script, event and network references. Safe to call twice.
void TakeBack(cIObject* owner, tAutoRefCount<cIVQScript>& script, std::initializer_list<const char*> tokens,
              tAutoRefCount<cIZKEventHandler>& events, tAutoRefCount<cIZKNetMan>& net);
void TakeBack(cIObject* owner, tAutoRefCount<cIVQScript>& script, std::initializer_list<const char*> tokens,
              tAutoRefCount<cIZKEventHandler>& events, tAutoRefCount<cIZKNetMan>& net,
              tAutoRefCount<CallbackBase>& onDataQuery);

// Has `member` of `owner` answer the data queries addressed to `target` (the plugin's id) from now
// until TakeBack, through `registration`; `name` labels it ("cQXFoo::OnDataQuery").
template <class Owner>
void AnswerDataQueries(cIZKEventHandler* events, Owner* owner, uint32 (Owner::*member)(cDataQuery*), const char* target,
                       const char* name, tAutoRefCount<CallbackBase>& registration) {
    registration = NewCallback<Owner, cDataQuery>(
        owner, member, [id = cZKString(target)](cDataQuery* q) { return q->mTarget == id; }, name);
    events->AddHandler(cDataQuery::kIID, kQXPriorityOthers, registration.Get());
}

// One parameter of a script token: its name and its default, a text (empty unless given) or a
// number.
struct cTokenParam {
    cTokenParam(const char* name, const char* text = "") : mName(name), mText(text) {}
    cTokenParam(const char* name, uint32 number) : mName(name), mIsNumber(true), mNumber(number) {}
    const char* mName;
    const char* mText = "";
    bool mIsNumber = false;
    uint32 mNumber = 0;
};

// The parameters of a script token as cToken takes them: "argc", "arg0".. with the names in
// order, then each one's default under its name. No parameters: a token that takes none.
tAutoRefCount<cIConfig> TokenParams(std::initializer_list<cTokenParam> params);

// A script token's help texts: what it does, what it gives back and an example call.
cTokenHelp TokenHelp(const char* desc, const char* returns = "---", const char* usage = "");

// Adds the script token `name` (replacing one of that name) with its help, its parameters
// (TokenParams, or null) and the handler that expands it.
void AddToken(cIVQScript* script, const char* name, const cTokenHelp& help, tAutoRefCount<cIConfig> params,
              cToken::tHandler handler);

// Wraps `token`'s handler so that it does nothing and answers nothing while `on` says false: the
// plugin host's rule for the tokens a plugin's Init added.
void GuardWhileOff(cToken& token, std::function<bool()> on);

// The clean stop's one moment. The application marks it as its stop begins, before it delivers
// what still waits; from then on a connector takes no chat line it reads (nothing of it is
// stored, charged or answered), it only counts it. A new run clears the mark.
void BeginStop();
void ClearStop();
bool StopBegan();
// Chat lines a connector read after the stop began and left; the application logs the sum.
void LeaveUntaken(size_t lines);
size_t UntakenLines();

// What a chat connector owes when it closes its chat: the replies made before, sent within its
// limit or logged as not sent.
class cChatHandover {
public:
    explicit cChatHandover(const char* connector = "") : mConnector(connector) {}
    virtual ~cChatHandover() = default;
    // The connector's name, as the stop's log line gives it.
    const char* Connector() const { return mConnector; }
    // Sends what the connector's limit lets go at `now` (ms, the framework's clock); the replies
    // it still owes that may yet go before `end` (queued, or posted and not answered). 0: it
    // has nothing more to wait for.
    virtual size_t HandOver(uint64 now, uint64 end) = 0;
    // The wait is over: each reply still owed is logged as not sent, in the connector's words,
    // and forgotten.
    virtual void LeaveUnsent() = 0;

private:
    const char* mConnector;
};

// A connector's handover through two of its members: size_t HandOverReplies(uint64 now, uint64
// end) and void LeaveRepliesUnsent(), as cChatHandover's. Leaves the stop's list when it goes.
template <class tOwner>
class tChatHandover : public cChatHandover {
public:
    tChatHandover(tOwner& owner, const char* connector) : cChatHandover(connector), mOwner(owner) {}
    ~tChatHandover() override;
    size_t HandOver(uint64 now, uint64 end) override { return mOwner.HandOverReplies(now, end); }
    void LeaveUnsent() override { mOwner.LeaveRepliesUnsent(); }

private:
    tOwner& mOwner;
};

// The bound of a chat's close: every connector's handover of one stop, and its last writes,
// within this much of the stop's moment together, not each.
constexpr uint64 kCloseWaitMs = 5000;

// A connector's handover is there for the stop from Init to Shutdown.
void AddHandover(cChatHandover* handover);
void RemoveHandover(cChatHandover* handover);

// Hands over the replies of `handovers` side by side until none owes any or `end` (ms) came;
// `deliver` (when given) delivers what waits meanwhile (the answers of the posts on their way).
// Each one still owing then logs what it leaves. `doneAt` (when given) gets, for each of
// `handovers`, when it owed nothing more (ms), or when it was given up.
void HandOver(const std::vector<cChatHandover*>& handovers, uint64 end, const std::function<void()>& deliver,
              std::vector<uint64>* doneAt = nullptr);

template <class tOwner>
tChatHandover<tOwner>::~tChatHandover() {
    RemoveHandover(this);
}

// A reply `service` owed and did not send before the stop ("<service>: not sent before the stop:
// <text>"): in the log, or on the terminal when the log file cannot take it (a full disk), so
// that the streamer can still tell the viewer.
void LogNotSentAtStop(const char* service, const char* text);

// The stop's handover: every connector added, within kCloseWaitMs of now; one log line tells
// the wait and names the connectors, each with its own time. Its end stays the bound of the connectors' last writes until ClearStop.
void HandOverAtStop(const std::function<void()>& deliver);
// The end of the stop's handover (ms); 0 before it.
uint64 StopHandOverEnd();

}  // namespace qxplugin
