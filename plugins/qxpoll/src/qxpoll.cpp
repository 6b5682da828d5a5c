/*
 * Runs polls for chat viewers: a script token lists the polls, describes one or takes an answer, a
 * widget shows the results, and an overlay alert announces a poll that opens. Init creates the
 * tables and registers the web routes, the websocket handlers and the token; Shutdown takes them
 * back, which matters because the callbacks hold a plain pointer to this object. An accepted
 * answer is saved and sets mResultsDirty, and the next Update sends fresh results through
 * WSSendPolls. Update also compares the polls open now with mOpenPolls to find the newly opened
 * ones. Questions and answers live in the database and are read again on each use.
 */
#include "qxpoll.h"

#include <json/value.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxdate.h"
#include "qxkeys.h"
#include "qxoverlay_iface.h"
#include "qxpoll_answer_model.h"
#include "qxpoll_question_model.h"
#include "qxviewer_columns.h"
#include "qxviewer_model.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkkeyname.h"

namespace {
// RegisterTokens stores the token under this name and Shutdown erases it by the same name.
const char* const kTokenName = "qxpoll_poll";
// What ends each entry of the list and of the choices; the chat connectors drop CR and LF.
const char* const kEntryEnd = "   \t\r\n";

using zkkeyname::Key;
tAutoRefCount<cIVQHttpd> FindWebServer() { return ZKServiceRef<cIVQHttpd>(kSID_WebServer); }
tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kSID_Script); }

// The choices whose value is an object with an "answer", by name in byte order ("10" before "2").
std::vector<std::string> ListedChoices(const Json::Value& choices) {
    // The value must be a JSON object or null, since jsoncpp gives member names for nothing else;
    // GetAnswers accepts objects alone. Describe and ResultsItem both use this list, so chat and
    // widget show the choices in the same order.
    std::vector<std::string> names;
    for (const std::string& name : choices.getMemberNames()) {
        const Json::Value& choice = choices[name];
        if (choice.isObject() && !choice["answer"].isNull()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The calendar second of a time, as one number that grows with it.
uint64 SecondOf(const cZKSystemTime& t) {
    // Each factor is larger than the highest value of the field it makes room for (month 12 < 13,
    // day 31 < 32), so a later time always gives a larger number. January 31 gives 1*32+31 = 63
    // and February 1 gives 2*32+1 = 65: the order holds but there are gaps, so compare these
    // numbers and don't subtract them for a duration.
    return ((((static_cast<uint64>(t.mYear) * 13 + t.mMonth) * 32 + t.mDay) * 24 + t.mHour) * 60 + t.mMinute) * 60 +
           t.mSecond;
}

// An answer that is not a JSON string, such as a number, is shown as its JSON text instead of
// being dropped.
std::string ChoiceText(const Json::Value& choice) {
    const Json::Value& answer = choice["answer"];
    return answer.isString() ? answer.asString() : answer.toStyledString();
}
}  // namespace

// Window checks and answer times read mClock, so they share one source of time.
cQXPoll::cQXPoll()
    : mClock([] { return ZKTime::GetSystemTime(); }),
      mWidget("qxpoll"),
      mRoutePluginData("/plugin/qxpoll/data/plugin"),
      mRoutePluginConfig("/plugin/qxpoll/config/plugin"),
      mRouteActive("/plugin/qxpoll/data/active"),
      mRouteQuestions("/plugin/qxpoll/data/questions"),
      mRouteQuestion("/plugin/qxpoll/data/question"),
      mRouteQuestionConfig("/plugin/qxpoll/config/question"),
      mRouteQuestionDelete("/plugin/qxpoll/delete/question"),
      mRouteQuestionTypes("/plugin/qxpoll/options/questiontypes"),
      mRouteSurveys("/plugin/qxpoll/data/surveys"),
      mRouteMedia("/media/qxpoll") {}

cQXPoll::~cQXPoll() = default;

// Fails without a websocket server or a database. The web server and the script service are
// optional: without them the routes or the token are left out and Init still succeeds.
bool cQXPoll::Init(uint32 number) {
    mNumber = number;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (mWebSocketD.Get() == nullptr) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) {
        // Releases the server again, so a failed Init leaves no reference behind and Shutdown
        // skips the websocket steps.
        mWebSocketD = nullptr;
        return false;
    }
    cQXPoll_Question::CreateTable(connection);
    cQXPoll_Answer::CreateTable(connection);
    // A merged viewer's answers are the merged viewer's (a poll takes any number per viewer).
    qxviewercolumns::MoveOnMerge(this, {{"qxpoll_answer", "viewerid"}});

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    // When no stored settings load, the plugin, its widget and its overlay alerts are set to off
    // and saved, so a first start shows nothing until they are switched on.
    if (config != nullptr && !config->Load(Key("qxpoll"))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetBool(mWidget.GetEnableKey(), false);
        config->SetBool(Key("enableOverlay"), false);
        config->Save();
    }
    mWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { WSSendPolls(); });

    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) {
        typedef uint32 (cQXPoll::*tHandler)(cHttpTransaction*);
        // Pairs a path and a method with its handler. The path is a pointer to a member of this
        // object, so it stays valid after the table is gone.
        struct cRoute {
            const cZKString* mPath;
            int32 mMethod;
            tHandler mHandler;
            const char* mName;
        };
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        const char* const onGet = "cQXPoll::OnHttpGet";
        const char* const onPost = "cQXPoll::OnHttpPost";
        // Every change is a POST (a question's delete too), which the server checks for its origin.
        const cRoute routes[] = {
            {&mRoutePluginData, get, &cQXPoll::OnHttpGet, onGet},
            {&mRoutePluginConfig, post, &cQXPoll::OnHttpPost, onPost},
            {&mRouteActive, get, &cQXPoll::OnHttpGet, onGet},
            {&mRouteQuestions, get, &cQXPoll::OnHttpGet, onGet},
            {&mRouteQuestion, get, &cQXPoll::OnHttpGet, onGet},
            {&mRouteQuestionConfig, post, &cQXPoll::OnHttpPost, onPost},
            {&mRouteQuestionDelete, post, &cQXPoll::OnHttpPost, onPost},
            {&mRouteQuestionTypes, get, &cQXPoll::OnHttpGet, onGet},
            {&mRouteSurveys, get, &cQXPoll::OnHttpGet, onGet},
            {&mRouteMedia, cZKHttpRequest::kMethodPut, &cQXPoll::OnHttpPut, "cQXPoll::OnHttpPut"},
            {&mRouteMedia, cZKHttpRequest::kMethodDelete, &cQXPoll::OnHttpDelete, "cQXPoll::OnHttpDelete"},
        };
        for (const cRoute& r : routes) {
            // Copied out because the filter runs on later requests, when the local table no longer
            // exists. The filter also tells apart two handlers on one path, as with PUT and DELETE
            // on the media route.
            const int32 method = r.mMethod;
            httpd->AddUrlHandler(*r.mPath, NewCallback<cQXPoll, cHttpTransaction>(
                                               this, r.mHandler,
                                               [method](cHttpTransaction* t) { return t->mRequest.mMethod == method; },
                                               r.mName));
        }
        httpd->SetUploadFolder(mRouteMedia, cZKString("qxpoll"));
    }

    mWebSocketD->AddProtocolHandler(cZKString(kKey_ChirpadooWS.GetKeyName()),
                                    NewCallback<cQXPoll, cZKEvent_OnConnection>(
                                        this, &cQXPoll::OnWSProtocolFlowControl, {}, "cQXPoll::OnWSProtocolFlowControl"));
    cQXPoll* self = this;
    // The feed is registered under the plugin's id; Shutdown must unregister it with the same id.
    mWebSocketD->RegisterFeed(GetId(), [self](const Json::Value& message) { self->OnWSFeed(message); });
    RegisterTokens();
    return true;
}

// Without a script service this does nothing. The parameters are given by position: pollid first,
// then answer. Their defaults are 0 and an empty text; OnTokenPoll takes an empty answer as a
// request for the description.
void cQXPoll::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() == nullptr) return;
    tAutoRefCount<cIConfig> params(cConfig::Create());
    if (params.Get() != nullptr) {
        params->SetUint32(kKey_argc, 2);
        params->SetString(kKey_arg0, "pollid");
        params->SetUint32(Key("pollid"), 0);
        params->SetString(kKey_arg1, "answer");
        params->SetString(Key("answer"), "");
    }
    cTokenHelp help;
    help.mDesc =
        "alone: displays list of available polls, + pollId: information about selected poll, + answer: submits an "
        "answer to the selected poll";
    help.mReturns = "thanks for your submission";
    script->GetTokens()[Key(kTokenName)] =
        cToken(help, params, [this](const cZKString& text, cIConfig* parameters) { return OnTokenPoll(text, parameters); });
}

// Each service is looked up again and skipped when it is gone, and the websocket steps are guarded
// because Init may have failed before keeping the server.
bool cQXPoll::Shutdown() {
    if (tAutoRefCount<cIVQScript> script = FindScript()) script->GetTokens().erase(Key(kTokenName));
    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) httpd->RemoveUrlHandlers(this);
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->UnregisterFeed(GetId());
        mWebSocketD->RemoveProtocolHandlers(static_cast<cIPlugin*>(this));
    }
    cQXViewer::UnwatchRows(this);
    // The widget was attached with a plain pointer to the websocket server, so it is detached
    // before the reference is released.
    mWidget.Detach();
    mWebSocketD = nullptr;
    return true;
}

int32 cQXPoll::Update(uint32, float) {
    ZK_PROFILE(cQXPoll_Update);
    // However many answers were saved since the last call, the results go out once. The flag is
    // cleared before the sending, so a send that fails is not repeated until another answer sets
    // it.
    if (mResultsDirty) {
        mResultsDirty = false;
        WSSendPolls();
    }
    // A poll opens when its start time passes or when the streamer saves it open.
    const cZKSystemTime now = mClock();
    const uint64 second = SecondOf(now);
    // Windows are compared with dates that have whole seconds, so one look per calendar second is
    // enough and the frames in between skip the query. mOpenDirty forces a look within the same
    // second.
    if (mOpenDirty || !mOpenLooked || second != mOpenLookSecond) {
        mOpenDirty = false;
        mOpenLookSecond = second;
        ShowOpenedPolls(now);
    }
    return 0;
}

// Collects the ids open now and picks those absent from the previous look. The callback returns
// true for each row, so no open poll is missed.
void cQXPoll::ShowOpenedPolls(const cZKSystemTime& now) {
    std::set<uint32> open;
    std::vector<cZKString> opened;
    cQXPoll_Question poll;
    poll.SelectAllActive(now, [&] {
        const uint32 id = poll.mQuestionId.Get();
        open.insert(id);
        // The first look only fills the set: polls already open when the plugin starts are not
        // announced as new.
        if (mOpenLooked && mOpenPolls.count(id) == 0)
            opened.push_back(cZKString::Formatted("Poll #%u: %s", id, poll.mQuestion.c_str()));
        return true;
    });
    // The set is stored before the checks for the plugin and the overlay setting. A poll that
    // opens while alerts are off therefore counts as seen, and turning alerts on later does not
    // announce it belatedly.
    mOpenPolls.swap(open);
    mOpenLooked = true;
    if (opened.empty() || !IsEnabled() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableOverlay"), false))
        return;
    tAutoRefCount<cIQXOverlay> overlay = FindQXOverlay();
    if (overlay.Get() == nullptr) return;
    tAutoRefCount<cIVQScript> script = FindScript();
    for (const cZKString& message : opened) {
        // The alert's text shows $(message): the poll's number and question, a value, never a template.
        if (script.Get() != nullptr) script->GetTokens()[Key("message")] = cToken(message);
        overlay->TriggerAlert(cZKString("activePoll"), GetFrameworkTime(kTimeMilliseconds), GetId(), cZKString(), 0,
                              cZKString());
    }
}

int32 cQXPoll::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

int32 cQXPoll::GetWidgetStatus(Json::Value& widgets) {
    mWidget.TakeDefinition(widgets);
    return 0;
}

// Examples: "<b>" has "<" at 0 and ">" at 2, a distance of 2, and is refused. "<>" has a distance
// of 1 and passes, but "<>x>" is refused at its second ">", which is 3 away. "<a)>" passes,
// because the ")" clears the remembered position.
bool cQXPoll::HasNoMarkup(const cZKString& text) {
    // "<", then at least one character that is not ")", then ">": the earliest "<" since the
    // last ")" gives the longest run, so it is the only one to remember.
    int64 open = -1;
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.At(i);
        if (c == ')') {
            open = -1;
        } else if (c == '>' && open >= 0 && static_cast<int64>(i) - open >= 2) {
            return false;
        } else if (c == '<' && open < 0) {
            open = static_cast<int64>(i);
        }
    }
    return true;
}

// Poll 3 named color gives "[#3 (color) : Red or blue?]" followed by kEntryEnd. With no open poll
// the reply is the heading alone.
cZKString cQXPoll::ListOpen() {
    cZKString reply("Active polls: ");
    const cZKSystemTime now = mClock();
    cQXPoll_Question poll;
    poll.SelectAllActive(now, [&] {
        reply.AppendFormat("[#%u (%s) : %s]", poll.mQuestionId.Get(), poll.mName.c_str(), poll.mQuestion.c_str());
        reply.Append(kEntryEnd);
        return true;
    });
    return reply;
}

// Builds the reply for a poll named without an answer or with one that was refused: the command to
// type, then the question, then the choices of a choice poll.
cZKString cQXPoll::Describe(cQXPoll_Question& poll) {
    const uint32 id = poll.mQuestionId.Get();
    cZKString reply = cZKString::Formatted("Poll #%u: ", id);
    if (poll.mQuestionType.Get() == cQXPoll_Question::kText) {
        reply.Append("[expected text answer] ");
        reply.AppendFormat("!poll %u {long text answer} ", id);
    } else {
        reply.Append("[expected multiple choice answer] ");
        reply.AppendFormat("!poll %u {selected answer} ", id);
    }
    reply.Append(poll.mQuestion.c_str());
    Json::Value choices;
    // If the stored choices cannot be read, the reply still carries the command and the question
    // and just lacks the list.
    if (poll.mQuestionType.Get() == cQXPoll_Question::kChoice && poll.GetAnswers(choices)) {
        for (const std::string& name : ListedChoices(choices)) {
            reply.AppendFormat("%s : %s   ", name.c_str(), ChoiceText(choices[name]).c_str());
            reply.Append(kEntryEnd);
        }
    }
    return reply;
}

// Looks the poll up, checks that it is enabled and within its window, and then records the answer.
// An unknown poll gets the list of open ones; a disabled plugin or poll gets an empty reply.
cZKString cQXPoll::OnTokenPoll(const cZKString&, cIConfig* params) {
    if (params == nullptr || !IsEnabled()) return cZKString();
    const cZKString pollText = params->GetString(Key("pollid"));
    cQXPoll_Question poll;
    // The id is tried before the name, so a poll named "12" is reached by name only when no poll
    // has id 12. SelectById refuses 0 without a query, which leaves the text to SelectByName.
    if (!poll.SelectById(qxweb::DecimalOrZero(pollText)) && !poll.SelectByName(pollText)) return ListOpen();
    if (!poll.mIsEnabled.Get()) return cZKString();
    const uint32 id = poll.mQuestionId.Get();
    // Reads the window directly instead of through IsOpenAt, because too early and too late need
    // different replies.
    switch (qxdate::WindowAt(poll.mStartTs, poll.mStopTs, mClock())) {
        case qxdate::kNotStarted:
            return cZKString::Formatted("Poll #%u (%s) is not yet open for responses.", id, poll.mName.c_str());
        case qxdate::kClosed:
            return cZKString::Formatted("Poll #%u (%s) is no longer accepting responses.", id, poll.mName.c_str());
        case qxdate::kOpen: break;
    }
    const cZKString answer = params->GetString(Key("answer"));
    // A refused answer (or one not kept) gets the poll's description, showing the form expected.
    if (answer.Length() == 0 || !RecordAnswer(poll, answer, params)) return Describe(poll);
    cZKString reply = cZKString::Formatted("Thank you %s for submitting to \"",
                                           params->GetString(kKey_viewername).GetString());
    reply.AppendFormat("Poll #%u: %s\"", id, poll.mQuestion.c_str());
    return reply;
}

// Returns true once the answer is stored; false means it was refused or could not be saved, and
// nothing was marked for sending.
bool cQXPoll::RecordAnswer(cQXPoll_Question& poll, const cZKString& answer, cIConfig* params) {
    cQXPoll_Answer row;
    row.mQuestionId.Set(poll.mQuestionId.Get());
    // An anonymous poll stores viewer 0 instead of the real id, as does a call without a viewer
    // id. The column is NOT NULL, so 0 stands for no viewer.
    row.mViewerId.Set(poll.mIsAnonymous.Get() ? 0u : params->GetUint32(kKey_viewerid, 0));
    if (poll.mQuestionType.Get() == cQXPoll_Question::kText) {
        if (!HasNoMarkup(answer)) return false;
        // Stored escaped: the widget shows it after decoding the entities once.
        row.mAnswer.Set(answer.XmlEscape(false));
    } else {
        const uint32 n = qxweb::DecimalOrZero(answer);
        Json::Value choices;
        // The number must lie between 1 and the number of choices, and the text itself must be a
        // key. With keys "1" and "2", an answer "3" fails the range, and "02" fails the key test
        // even if it reads as 2. The stored text thus equals the key under which ResultsItem
        // counts it.
        if (n == 0 || !poll.GetAnswers(choices) || n > choices.size() || !choices.isMember(answer.GetString()))
            return false;
        row.mAnswer.Set(answer);
    }
    if (row.mAnswer.IsNull()) return false;  // an escaped text longer than the column
    row.mAnsweredTs.Set(mClock());
    if (!row.Save()) return false;
    // Leaves the sending to Update, so a burst of answers does not cause a message for each.
    mResultsDirty = true;
    return true;
}

// Fills item with a poll's results. It returns false only when a choice poll's stored choices
// cannot be read, and then id and q are already set, so the caller must discard the item. With
// everyChoice the answers array is present even without votes, and choice entries also carry their
// key.
bool cQXPoll::ResultsItem(cQXPoll_Question& poll, Json::Value& item, bool everyChoice) {
    const uint32 id = poll.mQuestionId.Get();
    item["id"] = id;
    item["q"] = poll.mQuestion.c_str();
    const uint32 type = poll.mQuestionType.Get();
    if (type == cQXPoll_Question::kChoice) {
        Json::Value choices;
        if (!poll.GetAnswers(choices)) return false;
        const std::vector<std::string> listed = ListedChoices(choices);
        std::map<std::string, uint64> votes;
        // Counts every stored answer, including those for a choice that is no longer listed, so
        // the listed shares can add up to less than 100.
        uint64 total = 0;
        cQXPoll_Answer::CountByAnswer(id, [&](const cZKString& text, uint32 count) {
            total += count;
            votes[text.GetString() != nullptr ? text.GetString() : ""] += count;
        });
        item["type"] = "choice";
        item["totalanswers"] = Json::UInt64(total);
        if (total > 0 || everyChoice) {
            Json::Value answers(Json::arrayValue);
            for (const std::string& name : listed) {
                // The share is worked out in integers: adding half the divisor before dividing
                // rounds to nearest. For 1 vote of 3, (200+3)/6 gives 33; for 2 of 3, (400+3)/6
                // gives 67; for 1 of 8, (200+8)/16 gives 13. The test for total above 0 avoids a
                // division by zero.
                const uint64 n = votes.count(name) != 0 ? votes[name] : 0;
                Json::Value entry(Json::objectValue);
                if (everyChoice) entry["choice"] = name;
                entry["answer"] = ChoiceText(choices[name]);
                entry["votes"] = Json::UInt64(n);
                // The whole percent of all answers, rounded to nearest.
                entry["share"] = total > 0 ? Json::UInt64((n * 200 + total) / (total * 2)) : Json::UInt64(0);
                answers.append(entry);
            }
            item["answers"] = answers;
        }
    } else if (type == cQXPoll_Question::kText) {
        Json::Value answers(Json::arrayValue);
        cQXPoll_Answer row;
        // The limit 0 asks for all answers. Each row is copied into row before the callback runs,
        // so the callback reads its text from there.
        row.SelectAllByPollId(id, 0, [&] {
            Json::Value entry(Json::objectValue);
            entry["answer"] = row.mAnswer.c_str();
            answers.append(entry);
        });
        item["type"] = "text";
        item["totalanswers"] = answers.size();
        if (answers.size() > 0 || everyChoice) item["answers"] = answers;
    }
    return true;
}

// Builds nothing while the widget is not shown, which saves the queries for all polls.
void cQXPoll::WSSendPolls() {
    if (!mWidget.IsShown()) return;
    // Json::Exception derives from std::exception, so it has to be caught first to get its own log
    // line. The message is sent as the last step, so an exception while building it sends nothing
    // rather than half the results.
    try {
        Json::Value message = mWidget.ContentsMessage("items");
        Json::Value items(Json::arrayValue);
        cQXPoll_Question poll;
        poll.SelectAll(cDBPredicate(), [&] {
            // Enabled is the test here, not the time window: a poll that has closed keeps showing
            // its results. Returning true moves on to the next row.
            if (!poll.mIsEnabled.Get()) return true;
            Json::Value item(Json::objectValue);
            // A poll whose choices cannot be read is left out and logged, and the others are still
            // sent.
            if (ResultsItem(poll, item))
                items.append(item);
            else
                ZKLog(6, kLogNETW, "cQXPoll::WSSendPolls() - poll %u: convert data to json failed; its results are left out",
                      poll.mQuestionId.Get());
            return true;
        });
        message["items"] = items;
        mWidget.Send(message);
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cQXPoll::WSSendPolls() - Json::Exception() %s; nothing sent", e.what());
    } catch (const std::exception& e) {
        ZKLog(3, kLogNETW, "cQXPoll::WSSendPolls() %s; nothing sent", e.what());
    }
}
