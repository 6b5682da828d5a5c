// Viewer lookups against Helix: by login name (which also learns the channel's own id), batched
// by Twitch user id (which refreshes names and takes accounts Twitch no longer knows out of use),
// and the follow check of one viewer against the streamer's channel.
#include <string>
#include <vector>

#include "dbpredicate.h"
#include "qxtwitch.h"
#include "qxuserlevels.h"
#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zktime.h"

using zkkeyname::Key;

void cQXTwitch::DisableViewer(twitch::viewer& viewer) {
    cQXViewer app;
    if (app.SelectById(viewer.GetId())) app.ApplyRoleChange(cIQXViewer::kChangeClearFlag128, &viewer);
}

// --- By name ------------------------------------------------------------------------------------

void cQXTwitch::API_GetViewerInfo_ByName(cIQXViewer& viewer) {
    // Asked for as a login: the channel's name may come as typed ("#StreamerChan").
    const cZKString nick = cTwitchChatText::Login(viewer.GetNick());
    SendNameLookup(nick, [this, nick](int32 status, const std::string& body, const cZKString&) {
        OnViewerByName(nick, status, body);
    });
}

bool cQXTwitch::SendNameLookup(const cZKString& name, tHelixReply answer) {
    // Helix takes a login: lowercase, no "#".
    const cZKString nick = cTwitchChatText::Login(name);
    if (nick.Length() == 0) {
        ZKLog(5, kLogNETW, "API_GetViewerInfo_ByName missing name?!?!");
        return false;
    }
    ZKDebugLog("API_GetViewerInfo_ByName SHOULD NEVER BE CALLED!!! USE IDS ONLY PLEASE!!!");
    cZKString query("?login=");
    query += nick.UrlEncode();
    return SendHelixRequest(cZKHttpRequest::kMethodGet, "/users", query, nullptr, std::move(answer));
}

void cQXTwitch::OnViewerByName(const cZKString& nick, int32 status, const std::string& body) {
    if (status == 401) {
        ZKDebugLog("twitch::API_GetViewerInfo_ByName() kHTTPStatusUnauthorized");
        HelixUnauthorised("users");
        return;
    }
    if (status != 200) {
        ZKLog(5, kLogNETW, "twitch::API_GetViewerInfo_ByName (%d) %s", static_cast<int>(status),
              StatusText(status).GetString());
        return;
    }
    HelixAnswered("users");
    Json::Value answer;
    if (!ParseJsonObject(body, answer)) {
        ZKLog(6, kLogNETW, "twitch::API_GetViewerInfo_ByName() the answer is not a JSON object");
        return;
    }
    const Json::Value& data = answer["data"];
    if (!data.isArray()) return;
    if (data.empty()) {
        // Twitch knows no such login (any more).
        twitch::viewer viewer;
        if (viewer.SelectByNick(nick)) DisableViewer(viewer);
        return;
    }
    for (const Json::Value& entry : data) {
        cZKString id, login, display, created;
        if (!JsonText(entry, "id", id) || !JsonText(entry, "login", login) || !JsonText(entry, "display_name", display) ||
            id.Length() == 0 || login.Length() == 0) {
            ZKLog(6, kLogNETW, "twitch::API_GetViewerInfo_ByName() a malformed user skipped");
            continue;
        }
        // The streamer's own login gives the channel's id, whether or not the bot has met the
        // account in chat yet. Twitch logins are lower case; the setting may not be.
        if (ChannelLogin().Compare(login, cZKString::kNoCase) == 0) {
            mConfig->SetUint64(Key("channelId"), std::strtoull(id.GetString(), nullptr, 10));
            mConfig->Save();
        }
        twitch::viewer viewer;
        if (!viewer.SelectByNick(login)) continue;
        viewer.mServiceId.Set(id);
        viewer.mDisplayName.Set(display);
        // Stored as UTC; shown in local time.
        const int64 at = JsonText(entry, "created_at", created) ? ZKTime::ParseIsoUtc(created.GetString()) : 0;
        if (at > 0) viewer.mCreated.Set(ZKTime::UnixTimeToSystemTime(at));
        if (!viewer.Save()) ZKLog(5, kLogNETW, "API_GetViewerInfo_ByName %s could not be stored", login.GetString());
        viewer.SyncQXViewerNick();
        // Its follow request waits for its turn like every call of a follow check.
        QueueFollowCall(id, login);
    }
}

// --- Batched by id ------------------------------------------------------------------------------

bool cQXTwitch::QueueViewerLookup(cIQXViewer& viewer) {
    const std::string id = viewer.GetServiceId().GetString();
    if (id.empty()) {
        ZKLog(5, kLogNETW, "Missing Twitch Service Id");
        return false;
    }
    // An id waiting already is asked for once.
    if (mLookupQueued.insert(id).second) mLookupQueue.push_back(id);
    return true;
}

void cQXTwitch::API_GetViewerInfo_ByServiceId(uint64 now) {
    if (!(now > mLookupNext) || mLookupQueue.empty()) return;
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetViewerInfo_ByServiceId");
    mLookupNext = kInFlight;
    std::vector<std::string> ids;
    cZKString query("?");
    while (!mLookupQueue.empty() && ids.size() < kLookupBatch) {
        const std::string id = mLookupQueue.front();
        mLookupQueue.pop_front();
        mLookupQueued.erase(id);
        if (!ids.empty()) query += "&";
        query += "id=";
        query += cZKString(id.c_str()).UrlEncode();
        ids.push_back(id);
    }
    if (SendHelix("/users", query,
                  [this, ids](int32 status, const std::string& body) { OnViewersById(ids, status, body); }))
        return;
    // Not sent (no token yet): the ids wait for the next try.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        if (mLookupQueued.insert(*it).second) mLookupQueue.push_front(*it);
    mLookupNext = now + kLookupIntervalMs;
}

void cQXTwitch::OnViewersById(std::vector<std::string> ids, int32 status, const std::string& body) {
    mLookupNext = NowMs() + kLookupIntervalMs;
    if (status != 200) {
        if (status == 401) {
            ZKDebugLog("twitch::API_GetViewerInfo_ByServiceId() kHTTPStatusUnauthorized");
            HelixUnauthorised("users");
        } else {
            ZKLog(5, kLogNETW, "API_GetViewerInfo_ByServiceId (%d) %s", static_cast<int>(status),
                  StatusText(status).GetString());
        }
        // No answer, a refused token, a busy or failing service: the ids are asked for again.
        // Any other refusal is about the request itself and would only repeat.
        if (status == 0 || status == 401 || status == 429 || status >= 500)
            for (auto it = ids.rbegin(); it != ids.rend(); ++it)
                if (mLookupQueued.insert(*it).second) mLookupQueue.push_front(*it);
        return;
    }
    HelixAnswered("users");
    Json::Value answer;
    if (!ParseJsonObject(body, answer)) {
        ZKLog(6, kLogNETW, "API_GetViewerInfo_ByServiceId() the answer is not a JSON object");
        return;
    }
    const Json::Value& data = answer["data"];
    if (!data.isArray()) {
        ZKDebugLog("twitch::GetUserInfoByServiceId: no data??");
    } else {
        for (const Json::Value& entry : data) {
            cZKString id, login, display;
            if (!JsonText(entry, "id", id) || !JsonText(entry, "login", login) || !JsonText(entry, "display_name", display)) {
                ZKLog(6, kLogNETW, "API_GetViewerInfo_ByServiceId() a malformed user skipped");
                continue;
            }
            twitch::viewer viewer;
            if (!viewer.SelectByServiceId(id)) {
                ZKDebugLog("twitch::GetUserInfoByServiceId: not found?");
                continue;
            }
            viewer.mNick.Set(login);
            viewer.mServiceId.Set(id);
            viewer.mDisplayName.Set(display);
            viewer.Save();
            const std::string key = id.GetString();
            bool asked = false;
            for (auto it = ids.begin(); it != ids.end();) {
                if (*it == key) {
                    it = ids.erase(it);
                    asked = true;
                } else {
                    ++it;
                }
            }
            if (asked) ZKDebugLog("API_GetViewerInfo_ByServiceId processed: %s", login.GetString());
            viewer.SyncQXViewerNick();
        }
    }
    // Twitch no longer returns these accounts.
    for (const std::string& id : ids) {
        ZKDebugLog("API_GetViewerInfo_ByServiceId no data - disabling viewer: %s", id.c_str());
        twitch::viewer viewer;
        if (viewer.SelectByServiceId(cZKString(id.c_str()))) DisableViewer(viewer);
    }
}

// --- The viewer-database update -----------------------------------------------------------------

void cQXTwitch::QueueViewerDbUpdate() {
    // Read first, queued afterwards: nothing else runs on the database while it is listed.
    struct cKnown {
        cZKString mServiceId;
        cZKString mNick;
        uint32 mRoles;
    };
    std::vector<cKnown> rows;
    twitch::viewer row;
    row.SelectAll(cDBPredicate(), [&rows, &row] {
        rows.push_back(cKnown{row.GetServiceId(), row.GetNick(), row.GetRoles()});
        return true;
    });
    size_t named = 0, unnamed = 0;
    for (const cKnown& known : rows) {
        twitch::viewer viewer;
        viewer.mServiceId.Set(known.mServiceId);
        viewer.mNick.Set(known.mNick);
        if (known.mNick.Length() == 0) {
            // Known by id only: the batched lookup brings the names back.
            if (known.mServiceId.Length() > 0 && QueueViewerLookup(viewer)) ++unnamed;
        } else if ((known.mRoles & (kRoleModerator | kRoleStreamer)) == 0) {
            API_QueryViewerFollows(viewer);
            ++named;
        }
    }
    ZKLog(6, kLogNETW, "cQXTwitch: viewer-database update: %zu viewers looked up by id, %zu follow checks", unnamed,
          named);
}

// --- Follow checks ------------------------------------------------------------------------------

void cQXTwitch::API_QueryViewerFollows(cIQXViewer& viewer) {
    // Looked at before the texts are copied: a held or unauthorised check costs nothing.
    if (mHoldFollowChecks || !HasAccessToken()) return;
    QueueFollowCheck(viewer.GetServiceId().GetString(), viewer.GetNick().GetString());
}

void cQXTwitch::QueueFollowCheck(const std::string& serviceId, const std::string& nick) {
    if (mHoldFollowChecks || !HasAccessToken()) return;
    cFollowCheck check{serviceId, nick};
    if (check.mServiceId.empty() && check.mNick.empty()) return;
    const uint32 hash = check.Hash();
    auto same = [&](uint64 number) {
        return mFollowChecks[number - mFollowCheckFront].SameViewer(check.mServiceId, check.mNick);
    };
    if (mFollowChecks.size() >= kFollowCheckQueueMax) {
        // Counted, not logged one by one: a raid turns away thousands.
        if (mFollowChecksQueued.Find(hash, same) == nullptr) {
            ++mFollowChecksTurnedAway;
            mLastTurnedAway = NowMs();
        }
        return;
    }
    // Not added: queued already (or no room for the index).
    if (!mFollowChecksQueued.Insert(hash, same, mFollowCheckFront + mFollowChecks.size()).second) return;
    mFollowChecks.push_back(std::move(check));
}

// Keyed by the Twitch id when known, else by the nick in any case.
uint32 cQXTwitch::cFollowCheck::Hash() const {
    const std::string& key = mServiceId.empty() ? mNick : mServiceId;
    return tZKHashSlots<uint64>::HashNoCase(key.data(), key.size());
}

bool cQXTwitch::cFollowCheck::SameViewer(const std::string& serviceId, const std::string& nick) const {
    if (!mServiceId.empty() || !serviceId.empty()) return mServiceId == serviceId;
    return tZKHashSlots<uint64>::EqualsNoCase(mNick.data(), mNick.size(), nick.data(), nick.size());
}

void cQXTwitch::API_GetFollowedChannels(const cZKString& broadcasterId, cIQXViewer& viewer) {
    SendFollowRequest(broadcasterId, viewer.GetServiceId(),
                      [this](int32 status, const std::string& body, const cZKString&) { OnFollowedChannels(status, body); });
}

bool cQXTwitch::SendFollowRequest(const cZKString& broadcasterId, const cZKString& serviceId, tHelixReply answer) {
    if (broadcasterId.Length() == 0 || serviceId.Length() == 0) return false;
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetFollowedChannels");
    cZKString query("?broadcaster_id=");
    query += broadcasterId.UrlEncode();
    query += "&user_id=";
    query += serviceId.UrlEncode();
    return SendHelixRequest(cZKHttpRequest::kMethodGet, "/channels/followers", query, nullptr, std::move(answer));
}

// --- The calls of follow checks -----------------------------------------------------------------

void cQXTwitch::QueueFollowCall(const cZKString& serviceId, const cZKString& nick) {
    cFollowCall call;
    call.mServiceId.assign(serviceId.GetString() != nullptr ? serviceId.GetString() : "", serviceId.Length());
    call.mNick.assign(nick.GetString() != nullptr ? nick.GetString() : "", nick.Length());
    mFollowCalls.push_back(std::move(call));
}

bool cQXTwitch::SendFollowCall(const cFollowCall& call) {
    tHelixReply answer = [this, call](int32 status, const std::string& body, const cZKString& reset) {
        OnFollowCallAnswer(call, status, body, reset);
    };
    if (call.mServiceId.empty()) return SendNameLookup(cZKString(call.mNick.c_str()), std::move(answer));
    return SendFollowRequest(Setting("channelId"), cZKString(call.mServiceId.c_str()), std::move(answer));
}

void cQXTwitch::OnFollowCallAnswer(cFollowCall call, int32 status, const std::string& body, const cZKString& reset) {
    const bool byName = call.mServiceId.empty();
    // What any answer does: a 200's records (and, for a look-up, its follow request queued), a
    // refusal's log line, a 401's renewal of the token.
    if (byName)
        OnViewerByName(cZKString(call.mNick.c_str()), status, body);
    else
        OnFollowedChannels(status, body);
    const uint64 now = NowMs();
    uint64 wait = 0;
    if (status == 429) {
        wait = RateLimitWait(reset);
    } else if (status == 0 || status >= 500) {
        wait = kActionRetryMs;
    } else if (status == 401 && !IsEndpointUnauthorised(cZKString(byName ? "users" : "channels/followers"))) {
        // Asked again with the renewed token; an endpoint that refuses even that one is not.
        wait = 1000;
    }
    if (wait == 0) return;
    if (++call.mTries >= kActionTries) {
        // Counted, not logged one by one: a raid may lose many at once.
        ++mFollowCallsGivenUp;
        mLastGivenUp = now;
        return;
    }
    if (now + wait > mFollowCallsPaused) {
        // What refused this call (an empty bucket, a failing service) would refuse the others too:
        // every follow-check call waits, until Twitch's reset after a 429.
        if (status == 429 && now >= mFollowCallsPaused)
            ZKLog(5, kLogNETW, "cQXTwitch: Twitch's rate limit is reached (429 %s); follow checks wait %llu ms",
                  StatusText(status).GetString(), static_cast<unsigned long long>(wait));
        mFollowCallsPaused = now + wait;
    }
    mFollowCalls.push_back(std::move(call));
}

void cQXTwitch::OnFollowedChannels(int32 status, const std::string& body) {
    ZKDebugLog("%s", body.c_str());
    if (status == 401) {
        ZKLog(6, kLogNETW, "API_GetFollowedChannels() kHTTPStatusUnauthorized");
        HelixUnauthorised("channels/followers");
        return;
    }
    if (status != 200) {
        ZKLog(6, kLogNETW, "cQXTwitch::API_GetFollowedChannels (%d) %s", static_cast<int>(status),
              StatusText(status).GetString());
        return;
    }
    HelixAnswered("channels/followers");
    Json::Value answer;
    if (!ParseJsonObject(body, answer) || !answer["data"].isArray()) return;
    for (const Json::Value& entry : answer["data"]) ApplyFollowEntry(entry, "API_GetFollowedChannels");
}
