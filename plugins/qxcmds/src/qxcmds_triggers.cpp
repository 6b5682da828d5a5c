// Command event triggers: chat and application happenings fire the command events of their kind,
// whose conditions, counters and limits decide whether the event's command runs.
#include <json/value.h>

#include <vector>

#include "config_model.h"
#include "qxcmds.h"
#include "qxcmds_event.h"
#include "qxcmds_kept.h"
#include "qxcmds_model.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "zkassert.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zktime.h"

namespace {

const char* const kCounters[] = {"per", "perhour", "perday", "perweek", "permonth", "perstream"};
// Limits in the order they are checked.
const char* const kLimits[] = {"perhour", "perstream", "perday", "perweek", "permonth", "per"};

struct cRoleBit {
    const char* member;
    uint32 bit;
};
const cRoleBit kRoleBits[] = {{"forFollow", kRoleFollower},
                              {"forMod", kRoleModerator},
                              {"forStreamer", kRoleStreamer},
                              {"forSub", kRoleSubscriber},
                              {"forViewer", kRoleViewer}};

// Whole-name equality ignoring ASCII case; an empty stored name is no condition (the admin form
// stores the empty text for a field left blank).
bool NameMatches(const Json::Value& stored, const cZKString& name) {
    if (stored.isNull()) return true;
    const cZKString want(stored.asCString());
    if (want.Length() == 0) return true;
    return want.Length() == name.Length() && want.Compare(name, cZKString::kNoCase) == 0;
}

// A present date part must equal the time's; 0 for month or day is what a blank form field
// stores, and is no condition.
bool DatePartMatches(const Json::Value& dt, const char* member, uint32 actual, bool zeroIsBlank) {
    const Json::Value& v = dt[member];
    if (v.isNull()) return true;
    const uint32 want = v.asUInt();
    if (zeroIsBlank && want == 0) return true;
    return want == actual;
}

}  // namespace

void cQXCmds::TriggerEventCommand(uint32 viewerId, const cZKString& viewerName, const cZKString& service,
                                  const cZKString& channelName, uint32 channelId, uint32 kind) {
    // The matching events are read first, then fired: a firing saves its row and may run a
    // command that changes the tables, which must not happen under an open listing.
    std::vector<cQXCmds_Event> events;
    {
        cQXCmds_Event row;
        row.SelectEnabled(kind, mKept->mEventCount, mKept->mEventRows, mKept->EventsOfKind(kind), [&events, &row] {
            events.push_back(row);
            return true;
        });
    }
    for (cQXCmds_Event& event : events) {
        cQXCmds_Cmd cmd;
        cmd.SelectById(event.mCmd.Get(), &mKept->mCmdById);
        cQXViewer viewer;
        viewer.SelectById(viewerId, mKept->mViewerById);
        try {
            Json::Value c = event.GetCondition();
            bool match = NameMatches(c["sceneName"], channelName) && NameMatches(c["viewer"], viewerName);
            const Json::Value& role = c["role"];
            if (!role.isNull()) {
                for (const cRoleBit& r : kRoleBits)
                    if (role[r.member].asBool() && (viewer.GetRoles() & r.bit) == 0) match = false;
            }
            const Json::Value& dt = c["datetime"];
            if (!dt.isNull()) {
                const cZKSystemTime now = ZKTime::GetSystemTime();
                match = match && DatePartMatches(dt, "month", now.mMonth, true) &&
                        DatePartMatches(dt, "dow", now.mDayOfWeek, false) &&
                        DatePartMatches(dt, "day", now.mDay, true) && DatePartMatches(dt, "hour", now.mHour, false);
            }
            if (!match) continue;
            Json::Value& hits = c["hits"];
            for (const char* m : kCounters) hits[m] = hits[m].asUInt() + 1;
            event.SetCondition(c);
            event.mExecutionTs.Set(ZKTime::GetSystemTime());
            event.mExecutionCount.Set(event.mExecutionCount.Get() + 1);
            event.Save();

            const Json::Value& hit = c["hit"];
            if (!hit.isNull()) {
                for (const char* m : kLimits) {
                    const Json::Value& limit = hit[m];
                    // A limit runs the command on the one firing that reaches it; 0 (a blank
                    // form field) is no limit.
                    if (limit.isNull() || limit.asUInt() == 0) continue;
                    if (hits[m].isNull() || hits[m].asUInt() != limit.asUInt()) match = false;
                }
            }
            if (!match) continue;
            if (event.mLaunch.Get() == kQXLaunchDelayed) {
                const Json::Value& delay = c["launch_delay"];
                const uint64 seconds = delay.isNull() ? 0 : delay.asUInt64();
                const uint32 id = event.mId.Get();
                if (seconds != 0 && mPendingEvents.find(id) == mPendingEvents.end())
                    mPendingEvents[id] = tAutoRefCount<cPendingEvent>(new ZK_NEW(kMemEvents, "cPendingEvent")
                                                                          cPendingEvent());
                continue;
            }
            Execute(cmd, cZKString(""), viewerName, viewer, cZKString(service), channelName, channelId);
        } catch (const Json::Exception&) {
            ZKDebugLog("TriggerEventCommand() caught exception");
        }
    }
}

void cQXCmds::RollOverEvents(int64 now, int64 last) {
    std::vector<cQXCmds_Event> events;
    cQXCmds_Event row;
    cDBPredicate predicate;
    predicate.mWhere = "enabled=1";
    row.SelectAll(predicate, [&events, &row] {
        events.push_back(row);
        return true;
    });
    for (cQXCmds_Event& event : events) event.RollOverHits(cDateTime(now), cDateTime(last));
}

// --- The handlers of the happenings -------------------------------------------------------------

uint32 cQXCmds::OnApplicationStatus(cApplicationStatus* e) {
    if (e->mStatus == kApplicationInitialized)
        TriggerEventCommand(0, *GetQXString(), *GetQXString(), cZKString(""), 0, kQXEventAppInitialized);
    return 0;
}

namespace {

// The chat happenings carry their trigger context in fields of the same names.
template <class E>
uint32 Fire(cQXCmds* plugin, const E* e, uint32 kind) {
    plugin->TriggerEventCommand(e->mViewerId, e->mNick, e->mService, e->mChannel, e->mChannelId, kind);
    return 0;
}

}  // namespace

uint32 cQXCmds::OnChannelJoin(cChannelJoin* e) { return Fire(this, e, kQXEventChannelJoin); }
uint32 cQXCmds::OnChannelPart(cChannelPart* e) { return Fire(this, e, kQXEventChannelPart); }
uint32 cQXCmds::OnChannelSub(cChannelSub* e) { return Fire(this, e, kQXEventSub); }
uint32 cQXCmds::OnChannelModeration(cChannelModeration* e) {
    // Moderation speaks as "qx" about a viewer of the service it names: the reply goes there.
    const cZKString& service = e->mTargetService.Length() > 0 ? e->mTargetService : *GetQXString();
    TriggerEventCommand(e->mViewerId, e->mNick, service, e->mChannel, e->mChannelId, kQXEventModeration);
    return 0;
}

uint32 cQXCmds::OnChannelFollow(cChannelFollow* e) {
    return Fire(this, e, e->mFollowed == 1 ? kQXEventFollow : kQXEventUnfollow);
}

uint32 cQXCmds::OnChannelDonation(cChannelDonation* e) {
    TriggerEventCommand(e->mViewerId, e->mNick, *GetQXString(), cZKString(""), 0, kQXEventDonation);
    return 0;
}

uint32 cQXCmds::OnChannelHost(cChannelHost* e) {
    // Only a host of this channel fires (manual 1 "On Hosted", 0 "On AutoHosted").
    if (e->mKind != kHostHosted || e->mManual > 1) return 0;
    return Fire(this, e, e->mManual == 1 ? kQXEventHosted : kQXEventAutoHosted);
}

uint32 cQXCmds::OnChannelStatus(cChannelStatus* e) {
    if (e->mStatus != kChannelStatusSceneFrom && e->mStatus != kChannelStatusSceneTo) return 0;
    // A scene change belongs to no chat: its replies go to every chat.
    const cZKString& qx = *GetQXString();
    TriggerEventCommand(0, qx, qx, cZKString(""), 0, kQXEventSceneChanged);
    TriggerEventCommand(0, qx, qx, e->mValue, 0,
                        e->mStatus == kChannelStatusSceneTo ? kQXEventSceneChangeTo : kQXEventSceneChangeFrom);
    return 0;
}
