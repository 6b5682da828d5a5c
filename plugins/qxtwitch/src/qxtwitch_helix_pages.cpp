// What the Twitch plugin takes from the Helix answers: subscriber and moderator roles, follows,
// the stream's live state and viewer count, the chatters present and the top games. A page
// that is not what it should be is a log line; the poll goes on.
#include <string>

#include "qxplaying_model.h"
#include "qxtwitch.h"
#include "zkassert.h"
#include "zkframework.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zktime.h"

using zkkeyname::Key;

namespace {

// "pagination"."cursor" when the answer names one.
bool Cursor(const Json::Value& answer, cZKString& out) {
    const Json::Value& pagination = answer["pagination"];
    return pagination.isObject() && cQXTwitch::JsonText(pagination, "cursor", out) && out.Length() > 0;
}

}  // namespace

template <class Event>
void cQXTwitch::PostChannelViewerEvent(const char* tag, const twitch::viewer& viewer, uint32 followCount) {
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<Event> event(new ZK_NEW_TOP(kMemEvents, tag) Event());
    if (event.Get() == nullptr) return;
    event->mService = GetId();
    event->mChannelId = static_cast<uint32>(mConfig->GetUint64(Key("channelId")));
    event->mChannel = cTwitchChatSender::Target(Setting("channel"));
    event->mViewerId = viewer.GetId();
    event->mNick = viewer.GetNick();
    if constexpr (std::is_same_v<Event, cChannelFollow>) event->mFollowCount = followCount;
    mEventHandler->PostEvent(event.Get());
}

// --- Subscribers and moderators -----------------------------------------------------------------

void cQXTwitch::OnRolePage(bool subs, const std::string& body) {
    const char* name = subs ? "API_GetBroadcasterSubs" : "API_GetModerators";
    Json::Value answer;
    if (!ParseJsonObject(body, answer)) {
        ZKLog(6, kLogNETW, "cQXTwitch::%s() - Json::Exception() the answer is not a JSON object", name);
        // The page is asked for again.
        (subs ? mSubsDue : mModsDue) = NowMs() + (subs ? kSubsPageMs : kModsPageMs);
        return;
    }
    const Json::Value& data = answer["data"];
    if (data.isArray()) {
        for (const Json::Value& entry : data) {
            cZKString id;
            if (!JsonText(entry, "user_id", id)) {
                ZKLog(6, kLogNETW, "cQXTwitch::%s() an entry without user_id skipped", name);
                continue;
            }
            twitch::viewer viewer;
            if (!viewer.SelectByServiceId(id)) continue;
            const uint32 roles = viewer.GetRoles();
            if (!IsFollower(roles) || (subs ? IsSubscriber(roles) : IsModerator(roles))) continue;
            cQXViewer app;
            if (app.SelectById(viewer.GetId()))
                app.ApplyRoleChange(subs ? cIQXViewer::kChangeSubscribe : cIQXViewer::kChangeMod, &viewer);
            cZKString display;
            if (JsonText(entry, "user_name", display) && display != viewer.mDisplayName.Get()) {
                viewer.mDisplayName.Set(display);
                viewer.Save();
            }
            if (subs) PostChannelViewerEvent<cChannelSub>("cChannelSub", viewer, 0);
        }
    }
    // The cursor rule: the next page after the page interval, unless this was the last page or
    // the service answered the cursor it answered before (the scan has looped).
    const cAssetKey cursorKey = Key(subs ? "cursor_getbroadcastersubs" : "cursor_getmoderators");
    const cAssetKey lastKey = Key(subs ? "lastcursor_getbroadcastersubs" : "lastcursor_getmoderators");
    cZKString cursor;
    if (Cursor(answer, cursor)) {
        const cZKString last(mConfig->GetString(lastKey));
        if (last.Length() > 0 && last == cursor) {
            mConfig->SetString(cursorKey, "");
        } else {
            mConfig->SetString(cursorKey, cursor);
            mConfig->SetString(lastKey, cursor);
            (subs ? mSubsDue : mModsDue) = NowMs() + (subs ? kSubsPageMs : kModsPageMs);
        }
    } else {
        mConfig->SetString(cursorKey, "");
    }
    mConfig->Save();
}

// --- Follows ------------------------------------------------------------------------------------

bool cQXTwitch::ApplyFollowEntry(const Json::Value& entry, const char* caller) {
    cZKString id, login, display, followedAt;
    if (!JsonText(entry, "user_id", id) || !JsonText(entry, "user_login", login) || !JsonText(entry, "user_name", display) ||
        !JsonText(entry, "followed_at", followedAt) || id.Length() == 0 || login.Length() == 0) {
        ZKLog(6, kLogNETW, "%s() corrupt follow record", caller);
        return false;
    }
    // The account by its id; else a viewer known by name only (met in chat before Twitch told
    // its id); else a new one.
    twitch::viewer viewer;
    if (!viewer.SelectByServiceId(id)) {
        twitch::viewer byNick;
        if (byNick.SelectByNick(login) && byNick.GetServiceId().Length() == 0) {
            viewer = byNick;
            viewer.mServiceId.Set(id);
            viewer.Save();
        } else {
            viewer = twitch::viewer();
            NewViewer(viewer, id, login, display, RoleSet(0, kRoleFollower), followedAt);
        }
    }
    if (!IsFollower(viewer.GetRoles())) {
        cQXViewer app;
        if (app.SelectById(viewer.GetId())) {
            app.ApplyRoleChange(cIQXViewer::kChangeFollow, &viewer);
            PostChannelViewerEvent<cChannelFollow>("cChannelFollow", viewer, viewer.mFollowCount.Get());
        }
    }
    if (viewer.GetNick() != login) {
        ZKDebugLog("viewer changed login/nick name: %s -> %s", viewer.GetNick().GetString(), login.GetString());
        viewer.mNick.Set(login);
        cQXViewer app;
        if (app.SelectById(viewer.GetId())) {
            app.mNick.Set(login);
            app.Save();
        }
    }
    if (viewer.mDisplayName.Get() != display) {
        ZKDebugLog("viewer changed display name: %s -> %s", viewer.mDisplayName.Get().GetString(), display.GetString());
        viewer.mDisplayName.Set(display);
    }
    // Stored as UTC; shown in local time.
    const int64 at = ZKTime::ParseIsoUtc(followedAt.GetString());
    if (at > 0) viewer.mLastFollowed.Set(ZKTime::UnixTimeToSystemTime(at));
    if (!viewer.Save() || !viewer.UpdateFollow())
        ZKLog(5, kLogNETW, "%s() %s could not be stored", caller, login.GetString());
    return true;
}

void cQXTwitch::OnFollowersPage(const std::string& body) {
    Json::Value answer;
    if (!ParseJsonObject(body, answer)) {
        ZKLog(6, kLogNETW, "API_GetChannelFollows() the answer is not a JSON object");
        return;
    }
    cZKString cursor;
    if (Cursor(answer, cursor)) {
        mConfig->SetString(Key("follows_cursor"), cursor);
        mConfig->Save();
    } else {
        mConfig->SetString(Key("follows_cursor"), "");
        mConfig->Save();
        // The last page: the scan ends.
        mConfig->SetBool(Key("enableFetchFollows"), false);
    }
    const Json::Value& data = answer["data"];
    if (!data.isArray()) return;
    for (const Json::Value& entry : data) ApplyFollowEntry(entry, "API_GetChannelFollows");
}

// --- Stream status ------------------------------------------------------------------------------

void cQXTwitch::SetLive(bool live) {
    mStreamState = live ? 8 : 3;
    if (!live) {
        mStreamStart = 0;
        mViewerCount = 0;
    }
    // Other plugins hear of a change only, not of every answer.
    const int32 now = live ? 1 : 0;
    if (mLive == now) return;
    mLive = now;
    if (mEventHandler.Get() == nullptr) return;
    bool obsReports = false;
    if (cIFramework* fw = ZKProcessFramework())
        if (cIConfig* config = fw->GetConfig()) obsReports = config->GetBool(Key("QXOBS_StreamInfo"), false);
    if (!obsReports) {
        tAutoRefCount<cStreamInfo> info(new ZK_NEW_TOP(kMemEvents, "cStreamInfo") cStreamInfo());
        info->mService = GetId();
        info->mState = live ? 2 : 0;
        if (!live) info->mChannel = Setting("channel");
        mEventHandler->PostEvent(info.Get());
    }
    tAutoRefCount<cChannelStatus> status(new ZK_NEW_TOP(kMemEvents, "cChannelStatus") cChannelStatus());
    status->mService = GetId();
    status->mChannel = Setting("channel");
    status->mStatus = live ? 1 : 0;
    mEventHandler->PostEvent(status.Get());
}

void cQXTwitch::OnStreamsPage(const std::string& body) {
    Json::Value answer;
    if (!ParseJsonObject(body, answer) || !answer["data"].isArray()) {
        ZKDebugLog("cQXTwitch::API_GetStreamStatus() the answer holds no data array");
        return;
    }
    const Json::Value& data = answer["data"];
    // Twitch lists a channel under /streams only while it is live.
    if (data.empty()) SetLive(false);
    for (const Json::Value& entry : data) {
        if (!entry.isObject()) continue;
        const Json::Value& type = entry["type"];
        if (type.isNull()) {
            SetLive(false);
            continue;
        }
        if (!type.isString() || cZKString(type.asCString()).Compare(cZKString("live"), cZKString::kNoCase) != 0) continue;
        const Json::Value& viewers = entry["viewer_count"];
        if (viewers.isUInt()) mViewerCount = viewers.asUInt();
        cZKString started;
        const int64 start = JsonText(entry, "started_at", started) ? ZKTime::ParseIsoUtc(started.GetString()) : 0;
        mStreamStart = static_cast<uint64>(start > 0 ? start : (mStreamStart != 0 ? static_cast<int64>(mStreamStart)
                                                                                   : ZKTime::Now()));
        SetLive(true);
    }
    UpdateViewerWidget(mPresent.size(), mViewerCount);
}

// --- Chatters -----------------------------------------------------------------------------------

void cQXTwitch::OnChattersPage(const std::string& body) {
    Json::Value answer;
    if (!ParseJsonObject(body, answer)) {
        ZKLog(6, kLogNETW, "cQXTwitch::API_GetChannelChatters() the answer is not a JSON object");
        return;
    }
    const Json::Value& data = answer["data"];
    if (data.isArray()) {
        const cZKString channel = Setting("channel");
        for (const Json::Value& entry : data) {
            cZKString id, login, display;
            if (!JsonText(entry, "user_id", id) || !JsonText(entry, "user_login", login) || !JsonText(entry, "user_name", display) ||
                id.Length() == 0 || login.Length() == 0) {
                ZKLog(6, kLogNETW, "cQXTwitch::API_GetChannelChatters() a malformed chatter skipped");
                continue;
            }
            bool present = false;
            for (const twitch::cPresentViewer& v : mPresent)
                if (v.ServiceIdIs(id)) {
                    present = true;
                    break;
                }
            if (present) continue;
            tAutoRefCount<twitch::viewer> viewer(new ZK_NEW(kMemMisc, "twitch.viewer") twitch::viewer());
            AddChatter(viewer, channel, id, login, display);
        }
    }
    UpdateViewerWidget(mPresent.size(), mViewerCount);
}

// --- Top games ----------------------------------------------------------------------------------

void cQXTwitch::OnTopGamesPage(const std::string& body) {
    Json::Value answer;
    if (!ParseJsonObject(body, answer)) {
        ZKLog(6, kLogNETW, "cQXTwitch::API_GetTopGames() - Json::Exception() the answer is not a JSON object");
        return;
    }
    const Json::Value& data = answer["data"];
    if (data.isArray()) {
        for (const Json::Value& entry : data) {
            cZKString id, title, boxArt, igdb;
            if (!JsonText(entry, "id", id) || id.Length() == 0 || !JsonText(entry, "name", title)) {
                ZKLog(6, kLogNETW, "cQXTwitch::API_GetTopGames() - Json::Exception() a malformed game skipped");
                continue;
            }
            JsonText(entry, "box_art_url", boxArt);
            JsonText(entry, "igdb_id", igdb);
            cQXPlaying game;
            // The id is bound, never pasted into the statement.
            if (game.SelectByTwitchId(id)) continue;
            cQXPlaying row;
            row.mId.SetNull();
            row.mTwitchId.Set(id);
            row.mTwitchTitle.Set(title);
            row.mTwitchBoxArt.Set(boxArt);
            row.mIgdbId.Set(igdb);
            if (!row.Save()) ZKLog(5, kLogNETW, "cQXTwitch::API_GetTopGames() %s could not be stored", id.GetString());
        }
    }
    cZKString cursor;
    if (Cursor(answer, cursor)) {
        mConfig->SetString(Key("GetGamesCursor"), cursor);
        mGamesTS = static_cast<uint64>(ZKTime::Now() + kGamesPageDelayS);
    } else {
        mConfig->SetString(Key("GetGamesCursor"), "");
        mGamesTS = static_cast<uint64>(ZKTime::Now() + kGamesPeriodS);
    }
    mConfig->SetUint64(Key("GetGamesTS"), mGamesTS);
    mConfig->Save();
}
