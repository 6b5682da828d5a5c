#pragma once
// One command event, a row of qxcmds_event: a kind of happening (chat, follow, a scene change ...)
// tied to a custom command, with a condition document that says when it runs and keeps its hit
// counters.
//
// The condition document (JSON object, stored compact; every member optional):
//   "viewer"      the name the event's viewer must equal, ignoring ASCII case
//   "role"        {"forFollow","forMod","forStreamer","forSub","forViewer"} booleans
//   "datetime"    {"month" 1-12, "dow" 0-6 (Sunday 0), "day" 1-31, "hour" 0-23}, UTC
//   "hit"         limits {"per","perhour","perday","perdow","permonth"} (also read: "perweek",
//                 "perstream")
//   "hits"        counters {"per","perhour","perday","perweek","permonth","perstream"}
//   "sceneName"   the name the event's channel (an OBS scene) must equal, ignoring ASCII case
//   "launch_delay" seconds of the delayed launch mode
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"
#include "zktime.h"

enum eQXCmdEventKind : uint32 {
    kQXEventChat = 0,
    kQXEventFirstChat = 1,
    kQXEventFollow = 2,
    kQXEventCheer = 3,
    kQXEventDonation = 4,
    kQXEventSub = 5,
    kQXEventUnfollow = 6,
    kQXEventModeration = 7,
    kQXEventHosted = 8,
    kQXEventHosting = 9,
    kQXEventAutoHosted = 10,
    kQXEventUnhosted = 11,
    kQXEventUnhosting = 12,
    kQXEventSceneChanged = 13,
    kQXEventChannelJoin = 14,
    kQXEventChannelPart = 15,
    kQXEventSceneChangeTo = 16,
    kQXEventSceneChangeFrom = 17,
    kQXEventAppInitialized = 18,
    kQXEventKindCount = 19,
};

enum eQXCmdEventLaunch : uint32 {
    kQXLaunchImmediate = 0,
    kQXLaunchDelayed = 1,
    kQXLaunchCount = 2,
};

class cDBQuerySelectAll_Event;
class cDBQuerySelectCount_Event;
namespace qxdb {
template <class Q>
class cKeptQuery;
}

// The number of rows of the events table kept between chat lines (every line asks whether any
// event exists): counted again only after a write to the table has happened since.
struct cQXCmds_EventRows {
    bool mKnown = false;
    uint64 mWrites = 0;  // cQXCmds_Event::WriteCount() when counted
    uint32 mRows = 0;
};

class cQXCmds_Event : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kConditionBytes = 1024;
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kUntaggedVersion = 1;
    // The id a new record holds (marked NULL), and what the forms' "-1" converts to.
    static constexpr uint32 kNewId = 4294967295u;

    cQXCmds_Event();
    cQXCmds_Event(const cQXCmds_Event& other);
    // Copies the eight columns, not the row count.
    cQXCmds_Event& operator=(const cQXCmds_Event& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void GetUpgradeColumns(int32 version, cZKString& list);
    static cDBPredicate GridPredicate(cIConfig& form);

    bool SelectById(uint32 id);
    // The enabled events of one kind, walked as SelectAll walks them, on statements the caller
    // keeps between calls (chat lines trigger them).
    // keeps between calls (chat lines trigger them). With no row in the table (`rows`, counted
    // again after a write) no statement runs.
    bool SelectEnabled(uint32 kind, qxdb::cKeptQuery<cDBQuerySelectCount_Event>& count, cQXCmds_EventRows& rows,
                       qxdb::cKeptQuery<cDBQuerySelectAll_Event>& list, std::function<bool()> onRow);
    // Writes so far that may change the number of rows (a Save that inserts, Delete,
    // CreateTable), whether they succeeded or not, in this process.
    static uint64 WriteCount();
    // The first event of that kind; kind 0 answers false.
    bool SelectByEvent(uint32 kind);
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> onRow);
    // A new event (mId NULL) gets zeroed "hits" merged into its condition. False, with nothing
    // written, when the condition is longer than its column.
    bool Save();
    static bool Delete(uint32 id);

    bool ToJson(Json::Value& object);
    // The seven cells of an admin grid row; texts HTML-escaped.
    bool ToHtmlRow(Json::Value& cells);
    // Reads a posted form of texts. False (record unchanged) when "id", "enabled", "event",
    // "launch" or "cmd" is missing or not a text.
    bool FromForm(const Json::Value& form);

    // Zeroes the counters whose period (UTC hour, day, week from Sunday, month) differs between
    // last and now, and saves; true. Periods are compared whole, so a gap of exactly a day or
    // two weeks resets them too.
    bool RollOverHits(const cDateTime& now, const cDateTime& last);

    static cZKString GetEventName(uint32 kind);
    static cZKString GetLaunchName(uint32 mode);

    // The condition document; an empty object when the stored text is empty or not JSON.
    Json::Value GetCondition() const;
    void SetCondition(const Json::Value& condition);
    // The condition's "viewer" (when set) equals name, ignoring ASCII case.
    bool MatchesViewer(const cZKString& name) const;
    // The condition's "sceneName" (when set) equals name, ignoring ASCII case.
    bool MatchesScene(const cZKString& name) const;

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<bool, 1> mEnabled;
    ZKDBSQLite::cBoundType<unsigned int, 8> mEvent;
    ZKDBSQLite::cBoundType<unsigned int, 8> mLaunch;
    ZKDBSQLite::cBoundUTF8<kConditionBytes> mCondition;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCmd;
    ZKDBSQLite::cBoundType<unsigned int, 8> mExecutionCount;
    ZKDBSQLite::cBoundDateTime<15> mExecutionTs;
    uint32 mCount;
};
