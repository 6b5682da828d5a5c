/*
 * Shared plumbing for plugins: it finds the services they need, takes back what they registered,
 * builds script tokens, and runs the wait in which chat connectors hand over their last replies at
 * a stop. The lookup and release functions are thin overloads over two internal helpers, where a
 * null pointer means that the plugin has no such service or callback. The stop state lives in
 * file-level variables: the flag and the line counter are atomic, while the list of handovers and
 * the end time are plain and need a single thread.
 */
#include "qxplugin_services.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "assetkey.h"
#include "config.h"
#include "qxdatabase.h"
#include "qxdataquery.h"
#include "vqhttpd.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "zktime.h"

namespace {

// All or nothing: when one service is missing, every reference is cleared again, so a caller that
// gets false holds none of them. The database is only checked for, not handed out.
bool Find(const char* who, tAutoRefCount<cIZKNetMan>& net, tAutoRefCount<cIZKEventHandler>& events,
          tAutoRefCount<cIVQWebSocketD>* webSocket) {
    net = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (webSocket != nullptr) *webSocket = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (net.Get() != nullptr && events.Get() != nullptr && (webSocket == nullptr || webSocket->Get() != nullptr) &&
        qxdb::FindDatabase().Get() != nullptr)
        return true;
    ZKLog(3, kLogINIT, "%s::Init - the network, event%s or database service is missing", who,
          webSocket != nullptr ? ", websocket" : "");
    net = nullptr;
    events = nullptr;
    if (webSocket != nullptr) *webSocket = nullptr;
    return false;
}

// Undoes a plugin's registrations before dropping the references needed to do so: tokens go while
// the script is held, and the data query handler goes while the event service is held. References
// already null are skipped, so it also works after a start that got only part of the way.
void Release(cIObject* owner, tAutoRefCount<cIVQScript>& script, std::initializer_list<const char*> tokens,
             tAutoRefCount<cIZKEventHandler>& events, tAutoRefCount<cIZKNetMan>& net,
             tAutoRefCount<CallbackBase>* onDataQuery) {
    if (script.Get() != nullptr) {
        cIVQScript::tTokenMap& map = script->GetTokens();
        for (const char* name : tokens) map.erase(cAssetKey::FromText(name));
    }
    script = nullptr;
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(owner);
    if (onDataQuery != nullptr) {
        if (events.Get() != nullptr && onDataQuery->Get() != nullptr)
            events->RemoveHandler(cDataQuery::kIID, onDataQuery->Get());
        *onDataQuery = nullptr;
    }
    events = nullptr;
    net = nullptr;
}

}  // namespace

namespace qxplugin {

bool FindServices(const char* who, tAutoRefCount<cIZKNetMan>& net, tAutoRefCount<cIZKEventHandler>& events) {
    return Find(who, net, events, nullptr);
}

bool FindServices(const char* who, tAutoRefCount<cIZKNetMan>& net, tAutoRefCount<cIZKEventHandler>& events,
                  tAutoRefCount<cIVQWebSocketD>& webSocket) {
    // addressof yields the reference object itself, even if its class overloads the & operator.
    return Find(who, net, events, std::addressof(webSocket));
}

void TakeBack(cIObject* owner, tAutoRefCount<cIVQScript>& script, std::initializer_list<const char*> tokens,
              tAutoRefCount<cIZKEventHandler>& events, tAutoRefCount<cIZKNetMan>& net) {
    Release(owner, script, tokens, events, net, nullptr);
}

void TakeBack(cIObject* owner, tAutoRefCount<cIVQScript>& script, std::initializer_list<const char*> tokens,
              tAutoRefCount<cIZKEventHandler>& events, tAutoRefCount<cIZKNetMan>& net,
              tAutoRefCount<CallbackBase>& onDataQuery) {
    Release(owner, script, tokens, events, net, std::addressof(onDataQuery));
}

// Describes a token's parameters twice, by position and by name. For a text parameter "user" and a
// number "count" of 5, the result holds argc=2, arg0="user", arg1="count", then user with its text
// and count=5. If no config can be created, the null reference is returned.
tAutoRefCount<cIConfig> TokenParams(std::initializer_list<cTokenParam> params) {
    tAutoRefCount<cIConfig> config(cConfig::Create());
    if (config.Get() == nullptr) return config;
    config->SetUint32(cAssetKey::FromText("argc"), static_cast<uint32>(params.size()));
    uint32 n = 0;
    for (const cTokenParam& p : params)
        config->SetString(cAssetKey::FromText(cZKString::Formatted("arg%u", n++).GetString()), p.mName);
    for (const cTokenParam& p : params) {
        if (p.mIsNumber)
            config->SetUint32(cAssetKey::FromText(p.mName), p.mNumber);
        else
            config->SetString(cAssetKey::FromText(p.mName), p.mText);
    }
    return config;
}

cTokenHelp TokenHelp(const char* desc, const char* returns, const char* usage) {
    cTokenHelp help;
    help.mDesc = desc;
    help.mReturns = returns;
    help.mUsage = usage;
    return help;
}

void AddToken(cIVQScript* script, const char* name, const cTokenHelp& help, tAutoRefCount<cIConfig> params,
              cToken::tHandler handler) {
    if (script == nullptr) return;
    // Assignment replaces a token already stored under this name.
    script->GetTokens()[cAssetKey::FromText(name)] = cToken(help, params, std::move(handler));
}

// Wraps the token's handler so that it answers empty text while `on` returns false. The check runs
// at each expansion, so switching takes effect without registering the token again. A token
// without a handler is left as it is and is not guarded.
void GuardWhileOff(cToken& token, std::function<bool()> on) {
    if (!token.mHandler || !on) return;
    cToken::tHandler inner = std::move(token.mHandler);
    token.mHandler = [inner, on](const cZKString& name, cIConfig* vars) -> cZKString {
        if (!on()) return cZKString();
        return inner(name, vars);
    };
}

namespace {
std::atomic<bool> gStopBegan{false};
std::atomic<size_t> gUntaken{0};
// The connectors' handovers (main thread only).
std::vector<cChatHandover*> gHandovers;
// In NowMs milliseconds; 0 until HandOverAtStop sets it and again after ClearStop.
uint64 gStopHandOverEnd = 0;

// Whole milliseconds, rounded down: 2,500,000 ticks give 2.
uint64 NowMs() { return ZKTime::TicksNow() / 1000000ull; }
}  // namespace

// The release store pairs with the acquire load in StopBegan: a thread that sees true also sees
// what was written before this call.
void BeginStop() { gStopBegan.store(true, std::memory_order_release); }

void ClearStop() {
    gStopBegan.store(false, std::memory_order_release);
    gUntaken.store(0, std::memory_order_relaxed);
    gStopHandOverEnd = 0;
}

bool StopBegan() { return gStopBegan.load(std::memory_order_acquire); }

void LeaveUntaken(size_t lines) { gUntaken.fetch_add(lines, std::memory_order_relaxed); }

size_t UntakenLines() { return gUntaken.load(std::memory_order_relaxed); }

void AddHandover(cChatHandover* handover) {
    // Each pointer is held once. HandOver finds a connector's slot by its pointer, so a second
    // entry would never get a time of its own.
    if (handover != nullptr && std::find(gHandovers.begin(), gHandovers.end(), handover) == gHandovers.end())
        gHandovers.push_back(handover);
}

// The list does not own its entries: a handover must be removed before it is destroyed.
void RemoveHandover(cChatHandover* handover) { std::erase(gHandovers, handover); }

// Polls all the handovers together until none owes anything or `end` has passed, so one slow
// connector does not use up the others' time. At least one round runs, even when `end` already
// lies in the past. `doneAt` gets one time per handover, in the order of `handovers`.
void HandOver(const std::vector<cChatHandover*>& handovers, uint64 end, const std::function<void()>& deliver,
              std::vector<uint64>* doneAt) {
    std::vector<cChatHandover*> owing = handovers;
    std::vector<uint64> done(handovers.size(), 0);
    const auto markDone = [&](cChatHandover* h, uint64 now) {
        done[static_cast<size_t>(std::find(handovers.begin(), handovers.end(), h) - handovers.begin())] = now;
    };
    while (true) {
        // Comes before the handovers are asked, so that what it delivers can still leave in the
        // same round.
        if (deliver) deliver();
        const uint64 now = NowMs();
        std::erase_if(owing, [&](cChatHandover* h) {
            // Anything but 0 means that replies are still owed, and the handover stays for the
            // next round.
            if (h->HandOver(now, end) != 0) return false;
            markDone(h, now);
            return true;
        });
        if (owing.empty() || now >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Those still owing are given up now.
    const uint64 givenUp = NowMs();
    for (cChatHandover* h : owing) markDone(h, givenUp);
    // Called for every handover, including those that finished in time.
    for (cChatHandover* h : handovers) h->LeaveUnsent();
    if (doneAt != nullptr) doneAt->swap(done);
}

void LogNotSentAtStop(const char* service, const char* text) {
    ZKLogKept(4, kLogNETW, "%s: not sent before the stop: %s", service, text != nullptr ? text : "");
}

void HandOverAtStop(const std::function<void()>& deliver) {
    const uint64 start = NowMs();
    // Set before the check for an empty list, so StopHandOverEnd has a value even without
    // connectors.
    gStopHandOverEnd = start + kCloseWaitMs;
    if (gHandovers.empty()) return;
    std::vector<uint64> doneAt;
    // The loop below pairs doneAt[i] with gHandovers[i], so `deliver` must not add or remove
    // handovers. With a start of 1000 and a doneAt of 1040, the log shows 40 ms.
    HandOver(gHandovers, gStopHandOverEnd, deliver, &doneAt);
    // Each connector's own time: when its last reply left, or was given up.
    cZKString names;
    for (size_t i = 0; i < gHandovers.size(); ++i) {
        if (names.Length() > 0) names += ", ";
        names.AppendFormat("%s in %llu ms", gHandovers[i]->Connector(),
                           static_cast<unsigned long long>(doneAt[i] > start ? doneAt[i] - start : 0));
    }
    ZKLog(5, kLogMAIN, "stop: the chat connectors' replies were handed over in %llu ms (%zu connectors: %s; one wait)",
          static_cast<unsigned long long>(NowMs() - start), gHandovers.size(), names.GetString());
}

uint64 StopHandOverEnd() { return gStopHandOverEnd; }

}  // namespace qxplugin
