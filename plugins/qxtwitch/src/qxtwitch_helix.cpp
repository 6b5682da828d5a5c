// The Helix request layer of the Twitch plugin: the header set, one GET helper, the schedule of
// the polls (due times, one request of each kind in flight) and the status handling of their
// answers. Every answer is read and applied on the main thread, in its completion.
#include <cstdlib>
#include <memory>
#include <string>

#include "qxtwitch.h"
#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zknetman.h"
#include "zktime.h"

using zkkeyname::Key;

namespace {

constexpr uint32 kMethodGet = 1;

}  // namespace

bool cQXTwitch::JsonText(const Json::Value& object, const char* key, cZKString& out) {
    if (!object.isObject()) return false;
    const Json::Value& v = object[key];
    if (!v.isString()) return false;
    out = cZKString(v.asCString());
    return true;
}

cZKString cQXTwitch::StatusText(int32 status) {
    // Helix answers 429 when the rate-limit bucket is empty; the shared table, whose texts are the
    // web server's own status lines, has no row for it.
    if (status == 429) return cZKString("Too Many Requests");
    return ZKNet::GetHttpStatusText(static_cast<uint32>(status));
}

std::string cQXTwitch::LogText(const cZKString& text) {
    std::string out(text.GetString() != nullptr ? text.GetString() : "", text.Length() > 200 ? 200 : text.Length());
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

bool cQXTwitch::AddHeadersV6(uint32, cIConfig& headers, const cZKString&, const cZKString&, const cZKString&) {
    const cZKString token = Setting("access_token");
    if (token.Length() == 0) return false;
    cZKString bearer("Bearer ");
    bearer += token;
    headers.SetString(Key("Authorization"), bearer);
    headers.SetString(Key("Client-ID"), Setting("client_id"));
    headers.SetString(Key("Accept"), "application/json");
    return true;
}

bool cQXTwitch::SendHelix(const char* path, const cZKString& query, tHelixAnswer answer) {
    return SendHelixRequest(kMethodGet, path, query, nullptr,
                            [answer](int32 status, const std::string& body, const cZKString&) { answer(status, body); });
}

bool cQXTwitch::SendHelixRequest(uint32 method, const char* path, const cZKString& query, const Json::Value* body,
                                 tHelixReply answer) {
    if (mNetMan.Get() == nullptr) return false;
    cZKString url = Setting("api_url_6");
    url += path;
    cZKString text, type;
    if (body != nullptr) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        text = cZKString(Json::writeString(writer, *body).c_str());
        type = "application/json";
    }
    std::weak_ptr<int> alive = mAlive;
    cQXTwitch* self = this;
    // Numbered so that a reading of the bucket knows which requests it has not seen yet.
    const uint64 seq = ++mHelixSent;
    const bool sent = mNetMan->SendHTTP(
        [self](uint32 m, cIConfig& headers, const cZKString& u, const cZKString& q, const cZKString& b) {
            return self->AddHeadersV6(m, headers, u, q, b);
        },
        method, url, query, text, type,
        [alive, self, answer, seq](cZKEvent_OnPacket* e) {
            // Answers after the plugin went (or was shut down) change nothing.
            if (alive.expired() || self->mEventHandler.Get() == nullptr) return 1;
            int32 status = 0;
            std::string reply;
            cZKString reset("");
            if (e != nullptr) {
                status = e->GetStatusCode();
                if (const uint8* p = e->GetPayload()) reply.assign(reinterpret_cast<const char*>(p), e->GetPayloadSize());
                reset = e->GetResponseHeader("Ratelimit-Reset");
                self->NoteRateLimit(seq, e->GetResponseHeader("Ratelimit-Limit"),
                                    e->GetResponseHeader("Ratelimit-Remaining"), reset);
            }
            answer(status, reply, reset);
            return 1;
        },
        {}, false);
    // A request that never left costs nothing (nothing else was numbered meanwhile: main thread).
    if (!sent && seq == mHelixSent) --mHelixSent;
    return sent;
}

// --- Twitch's rate limit --------------------------------------------------------------------------

namespace {

// A header's number; false when it is missing or not one.
bool HeaderNumber(const cZKString& text, int64& out) {
    if (text.GetString() == nullptr || text.Length() == 0) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.GetString(), &end, 10);
    if (end == text.GetString() || v < 0) return false;
    out = v;
    return true;
}

}  // namespace

void cQXTwitch::NoteRateLimit(uint64 seq, const cZKString& limit, const cZKString& remaining, const cZKString& reset) {
    int64 left = 0;
    if (!HeaderNumber(remaining, left)) return;
    // Answers may come back out of order: an older request's reading knows less.
    if (mBucket.mKnown && seq < mBucket.mSeq) return;
    int64 size = 0, at = 0;
    mBucket.mKnown = true;
    mBucket.mLimit = HeaderNumber(limit, size) ? static_cast<uint32>(size > 0xFFFFFFFFll ? 0xFFFFFFFFll : size) : 0;
    mBucket.mRemaining = left;
    mBucket.mResetAt = HeaderNumber(reset, at) ? at : 0;
    mBucket.mReadAt = NowMs();
    mBucket.mSeq = seq;
}

uint32 cQXTwitch::FollowCheckReserve(uint32 limit) {
    const uint64 share = static_cast<uint64>(limit) * kFollowCheckReservePercent / 100;
    return share > kFollowCheckReserveMin ? static_cast<uint32>(share) : kFollowCheckReserveMin;
}

bool cQXTwitch::HelixPointsLeft(uint64 now, int64& points) const {
    if (!mBucket.mKnown) return false;
    // Twitch names when the bucket is full again; without its size nothing more is known then.
    const bool full = mBucket.mResetAt > 0 && ZKTime::Now() >= mBucket.mResetAt;
    if (mBucket.mLimit == 0 && full) return false;
    // Counted in thousandths of a point: Twitch refills the bucket continuously.
    int64 milli = mBucket.mRemaining * 1000;
    const uint64 elapsed = now > mBucket.mReadAt ? now - mBucket.mReadAt : 0;
    if (mBucket.mLimit > 0) {
        const int64 size = static_cast<int64>(mBucket.mLimit) * 1000;
        // Points a minute: a thousandth of a point per 60 / limit ms.
        const int64 refill = elapsed > 3600000ull ? size : static_cast<int64>(elapsed) * mBucket.mLimit / 60;
        milli = full || milli + refill > size ? size : milli + refill;
    }
    points = milli / 1000 - static_cast<int64>(mHelixSent - mBucket.mSeq);
    return true;
}

uint64 cQXTwitch::RateLimitWait(const cZKString& reset) {
    // Twitch names when its bucket is full again (seconds since 1970).
    int64 at = 0;
    const int64 wall = ZKTime::Now();
    uint64 wait = HeaderNumber(reset, at) && at > wall ? static_cast<uint64>(at - wall) * 1000ull : kRateLimitWaitMs;
    if (wait < 1000) wait = 1000;
    if (wait > 2 * kRateLimitWaitMs) wait = 2 * kRateLimitWaitMs;
    return wait;
}

bool cQXTwitch::HelixUnauthorised(const char* endpoint) {
    const cZKString name(endpoint);
    OnApiUnauthorised(name);
    return IsEndpointUnauthorised(name);
}

void cQXTwitch::HelixAnswered(const char* endpoint) {
    // An endpoint that answers again is no longer refused.
    mUnauthorised.erase(cZKString(endpoint));
}

void cQXTwitch::ResetHelix() {
    // Answers of an earlier activation never arrive here: nothing may stay in flight.
    mChannelInfoDue = mChattersDue = mStreamsDue = mFollowsDue = mChannelLookupDue = 0;
    mSubsDue = mModsDue = 0;
    mLookupNext = mNextFollowCheck = 0;
    mBotUserDue = 0;
    mHelixActions.clear();
    mActionInFlight = false;
    mActionsPaused = 0;
    mUserIdLookups.clear();
    mLookupQueue.clear();
    mLookupQueued.clear();
    mFollowChecks.clear();
    mFollowChecksQueued.Clear();
    mFollowCheckFront = 0;
    mFollowCalls.clear();
    mFollowCallsPaused = 0;
    mFollowCallsGivenUp = 0;
    mBucket = cBucketReading();
    mStreamStart = 0;
    mLive = 0;
}

// --- The ready step -----------------------------------------------------------------------------

// Every frame of the ready state: each poll compares its due time before it reads a setting.
void cQXTwitch::PollHelix(uint64 now) {
    // Without the channel's id nothing below can be asked: its login is looked up first.
    if (!mChannelIdSet.Get(mConfig.Get()) && now >= mChannelLookupDue && Setting("channel").Length() > 0) {
        mChannelLookupDue = now + kChannelLookupMs;
        twitch::viewer owner;
        owner.mNick.Set(Setting("channel"));
        API_GetViewerInfo_ByName(owner);
    }
    API_GetBotUser(now);
    if (mChannelInfoDue < now) API_GetChannelInfo(now, Setting("channelId"));
    API_GetChannelChatters(now);
    API_GetBroadcasterSubs(now);
    API_GetModerators(now);
    API_GetStreams(now);
    API_GetTopGames(now);
}

void cQXTwitch::PollHelixLookups(uint64 now) {
    API_GetViewerInfo_ByServiceId(now);
    if (mFollowChecksTurnedAway > 0 && now >= mLastTurnedAway + kFollowFloodQuietMs) {
        ZKLog(5, kLogNETW, "cQXTwitch: the follow-check queue was full; %llu arriving viewers were not checked",
              static_cast<unsigned long long>(mFollowChecksTurnedAway));
        mFollowChecksTurnedAway = 0;
    }
    if (mFollowCallsGivenUp > 0 && now >= mLastGivenUp + kFollowFloodQuietMs) {
        ZKLog(4, kLogNETW, "cQXTwitch: Twitch refused %llu follow-check calls %u times each; those viewers were not checked",
              static_cast<unsigned long long>(mFollowCallsGivenUp), static_cast<unsigned>(kActionTries));
        mFollowCallsGivenUp = 0;
    }
    // The calls of follow checks leave one at a time, so a long names list does not turn into a
    // burst of requests, and only while Twitch's bucket has room beyond what the polls and the
    // moderation actions may need: a raid's checks never empty it for a timeout.
    if ((mFollowCalls.empty() && mFollowChecks.empty()) || now < mNextFollowCheck || now < mFollowCallsPaused) return;
    // Every follow request names the channel.
    if (!mChannelIdSet.Get(mConfig.Get())) return;
    int64 points = 0;
    if (HelixPointsLeft(now, points) && points <= static_cast<int64>(FollowCheckReserve(mBucket.mLimit))) return;
    cFollowCall call;
    if (!mFollowCalls.empty()) {
        call = std::move(mFollowCalls.front());
        mFollowCalls.pop_front();
    } else {
        const uint64 front = mFollowCheckFront;
        mFollowChecksQueued.Erase(mFollowChecks.front().Hash(), [front](uint64 number) { return number == front; });
        const cFollowCheck check = std::move(mFollowChecks.front());
        mFollowChecks.pop_front();
        ++mFollowCheckFront;
        ZKLog(6, kLogNETW, "cQXTwitch::API_QueryViewerFollows %s ", check.mNick.c_str());
        if (check.mServiceId.empty())
            ZKDebugLog("API_QueryViewerFollows: missing service id - using name: %s ", check.mNick.c_str());
        call.mServiceId = check.mServiceId;
        call.mNick = check.mNick;
    }
    mNextFollowCheck = now + kFollowCheckSpacingMs;
    if (SendFollowCall(call)) return;
    // Not sent (no token at the moment): it keeps its place and waits a while.
    mFollowCalls.push_front(std::move(call));
    mFollowCallsPaused = now + kActionRetryMs;
}

// --- Requests -----------------------------------------------------------------------------------

void cQXTwitch::API_GetChannelInfo(uint64 now, const cZKString& broadcasterId) {
    if (!(mChannelInfoDue < now) || broadcasterId.Length() == 0) return;
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetChannelInfo");
    mChannelInfoDue = now + mChannelInfoInterval;
    cZKString query("broadcaster_id=");
    query += broadcasterId.UrlEncode();
    SendHelix("/channels", query, [this](int32 status, const std::string& body) { OnChannelInfo(status, body); });
}

void cQXTwitch::API_GetChannelChatters(uint64 now) {
    // Asked as the signed-in account (Twitch refuses any other moderator id), once its id is known.
    if (!(mChattersDue < now)) return;
    const cZKString bot = Setting("botUserId");
    if (bot.Length() == 0) return;
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetChannelChatters");
    mChattersDue = kInFlight;
    cZKString query("?broadcaster_id=");
    query += Setting("channelId").UrlEncode();
    query += "&moderator_id=";
    query += bot.UrlEncode();
    query += "&first=100";
    if (!SendHelix("/chat/chatters", query, [this](int32 status, const std::string& body) { OnChatters(status, body); }))
        mChattersDue = now + kChattersMs;
}

void cQXTwitch::API_GetBroadcasterSubs(uint64 now) { RequestRolePage(true, now); }

void cQXTwitch::API_GetModerators(uint64 now) { RequestRolePage(false, now); }

// The subscriber and moderator scans: one page per request, from the stored cursor.
void cQXTwitch::RequestRolePage(bool subs, uint64 now) {
    uint64& due = subs ? mSubsDue : mModsDue;
    if (!(due < now)) return;
    const cZKString channelId = Setting("channelId");
    if (channelId.Length() == 0) return;
    ZKLog(6, kLogNETW, "%s", subs ? "cQXTwitch::API_GetBroadcasterSubs" : "cQXTwitch::API_GetModerators");
    due = kInFlight;
    cZKString query("broadcaster_id=");
    query += channelId.UrlEncode();
    // Subscribers are asked for two at a time; moderators in the service's page size.
    if (subs) query += "&first=2";
    const cZKString cursor = Setting(subs ? "cursor_getbroadcastersubs" : "cursor_getmoderators");
    if (cursor.Length() > 0) {
        query += "&after=";
        query += cursor.UrlEncode();
    }
    if (!SendHelix(subs ? "/subscriptions" : "/moderation/moderators", query,
                   [this, subs](int32 status, const std::string& body) { OnSubsOrMods(subs, status, body); }))
        due = now + (subs ? kSubsPageMs : kModsPageMs);
}

void cQXTwitch::API_GetStreams(uint64 now) {
    if (!(mStreamsDue < now)) return;
    const cZKString channelId = Setting("channelId");
    if (channelId.Length() == 0) return;
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetStreams");
    mStreamsDue = now + kStreamsMs;
    cZKString query("?user_id=");
    query += channelId.UrlEncode();
    SendHelix("/streams", query, [this](int32 status, const std::string& body) { OnStreams(status, body); });
}

void cQXTwitch::API_GetTopGames(uint64) {
    // The top-games schedule runs on the wall clock, so its stored due time survives restarts.
    const int64 wall = ZKTime::Now();
    if (!(mGamesTS < static_cast<uint64>(wall))) return;
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetTopGames");
    mGamesTS = static_cast<uint64>(wall + kGamesPeriodS);
    cZKString query = cZKString::Formatted("?first=%d", static_cast<int>(kGamesPageSize));
    const cZKString cursor = Setting("GetGamesCursor");
    if (cursor.Length() > 0) {
        query += "&after=";
        query += cursor.UrlEncode();
    }
    SendHelix("/games/top", query, [this](int32 status, const std::string& body) { OnTopGames(status, body); });
}

void cQXTwitch::API_GetChannelFollows(uint64 now, const cZKString& broadcasterId) {
    if (!(mFollowsDue < now) || broadcasterId.Length() == 0) return;
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetChannelFollows");
    mFollowsDue = now + kFollowsPageMs;
    cZKString query("?broadcaster_id=");
    query += broadcasterId.UrlEncode();
    query += "&first=100";
    const cZKString cursor = Setting("follows_cursor");
    if (cursor.Length() > 0) {
        query += "&after=";
        query += cursor.UrlEncode();
    }
    SendHelix("/channels/followers", query,
              [this](int32 status, const std::string& body) { OnFollowsPage(status, body); });
}

void cQXTwitch::API_GetVideos(const cZKString& userId) {
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetVideos %s ", userId.GetString());
    cZKString query("user_id=");
    query += userId.UrlEncode();
    SendHelix("/videos", query, [this](int32 status, const std::string& body) { OnVideos(status, body); });
}

void cQXTwitch::API_UpdateChannelInfo() {
    ZKDebugLog("API_UpdateChannelInfo is out of date. requires user access token and the broadcaster id of target channel");
}

// --- Status handling ----------------------------------------------------------------------------

void cQXTwitch::OnChannelInfo(int32 status, const std::string& body) {
    if (status == 200) {
        HelixAnswered("channels");
        Json::Value answer;
        if (!ParseJsonObject(body, answer) || !answer["data"].isArray()) {
            ZKDebugLog("cQXTwitch::API_GetChannelInfo() the answer holds no data array");
            return;
        }
        for (const Json::Value& entry : answer["data"])
            if (entry.isObject() && entry["title"].isString()) ZKDebugLog("Title: %s", entry["title"].asCString());
        return;
    }
    if (status == 401) {
        ZKDebugLog("twitch::API_GetChannelInfo() kHTTPStatusUnauthorized");
        if (HelixUnauthorised("channels")) mChannelInfoDue = NowMs() + kUnauthorisedBackoffMs;
        return;
    }
    if (status == 429) {
        ZKDebugLog("twitch::API_GetChannelInfo() kHTTPStatusTooManyRequests");
        mChannelInfoInterval += kChannelInfoBackoffMs;
        return;
    }
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetChannelInfo (%d) %s", static_cast<int>(status), StatusText(status).GetString());
}

void cQXTwitch::OnSubsOrMods(bool subs, int32 status, const std::string& body) {
    const char* endpoint = subs ? "subscriptions" : "moderation/moderators";
    uint64& due = subs ? mSubsDue : mModsDue;
    const uint64 page = subs ? kSubsPageMs : kModsPageMs;
    if (status == 200) {
        HelixAnswered(endpoint);
        OnRolePage(subs, body);
        return;
    }
    const char* name = subs ? "API_GetBroadcasterSubs" : "API_GetModerators";
    if (status == 401) {
        ZKDebugLog("twitch::%s() kHTTPStatusUnauthorized", name);
        due = NowMs() + (HelixUnauthorised(endpoint) ? kUnauthorisedBackoffMs : page);
        return;
    }
    if (status == 400) {
        // The end of the records or a bad cursor: the next scan starts from the first page.
        ZKDebugLog("twitch::%s() no more records to grab/bad cursor", name);
        mConfig->SetString(Key(subs ? "cursor_getbroadcastersubs" : "cursor_getmoderators"), "");
        mConfig->Save();
        return;
    }
    ZKLog(5, kLogNETW, subs ? "cQXTwitch::API_GetBroadcasterSubs (%d) %s" : "cQXTwitch::API_GetModerators(%d) %s",
          static_cast<int>(status), StatusText(status).GetString());
    Json::Value answer;
    if (!body.empty() && ParseJsonObject(body, answer) && answer["message"].isString())
        ZKLog(5, kLogNETW, "cQXTwitch::%s() %s", name, answer["message"].asCString());
    // No answer, or a failure of the service: the same page is asked for again.
    due = NowMs() + page;
}

void cQXTwitch::OnChatters(int32 status, const std::string& body) {
    const uint64 now = NowMs();
    if (status == 200) {
        HelixAnswered("chat/chatters");
        OnChattersPage(body);
        mChattersDue = now + kChattersMs;
        return;
    }
    if (status == 401) {
        ZKLog(6, kLogNETW, "twitch::API_GetChannelChatters() kHTTPStatusUnauthorized");
        mChattersDue = now + (HelixUnauthorised("chat/chatters") ? kUnauthorisedBackoffMs : kChattersMs);
        return;
    }
    ZKLog(5, kLogNETW, "cQXTwitch::API_GetChannelChatters (%d) %s", static_cast<int>(status), StatusText(status).GetString());
    mChattersDue = now + kChattersMs;
}

void cQXTwitch::OnStreams(int32 status, const std::string& body) {
    const uint64 now = NowMs();
    mStreamsDue = now + kStreamsMs;
    if (status == 200) {
        HelixAnswered("streams");
        OnStreamsPage(body);
        return;
    }
    if (status == 401) {
        ZKDebugLog("twitch::API_GetStreams() kHTTPStatusUnauthorized");
        if (HelixUnauthorised("streams")) mStreamsDue = now + kUnauthorisedBackoffMs;
        return;
    }
    ZKLog(5, kLogNETW, "cQXTwitch::API_GetStreams (%d) %s", static_cast<int>(status), StatusText(status).GetString());
}

void cQXTwitch::OnTopGames(int32 status, const std::string& body) {
    mGamesTS = static_cast<uint64>(ZKTime::Now() + kGamesPeriodS);
    mConfig->SetUint64(Key("GetGamesTS"), mGamesTS);
    mConfig->Save();
    if (status == 200) {
        HelixAnswered("games/top");
        OnTopGamesPage(body);
        return;
    }
    if (status == 401) {
        ZKDebugLog("twitch::API_GetTopGames() kHTTPStatusUnauthorized");
        HelixUnauthorised("games/top");
        return;
    }
    if (status == 400) {
        // A cursor the service no longer takes: the next scan starts from the first page.
        ZKDebugLog("cQXTwitch::API_GetTopGames() kHTTPStatusBadRequest");
        mConfig->SetString(Key("GetGamesCursor"), "");
        mConfig->Save();
        return;
    }
    ZKLog(5, kLogNETW, "cQXTwitch::API_GetTopGames (%d) %s", static_cast<int>(status), StatusText(status).GetString());
}

void cQXTwitch::OnFollowsPage(int32 status, const std::string& body) {
    const uint64 now = NowMs();
    if (status == 200) {
        HelixAnswered("channels/followers");
        ZKDebugLog("%s", body.c_str());
        OnFollowersPage(body);
        mFollowsDue = now + kFollowsPageMs;
        return;
    }
    mFollowsDue = now + kFollowsPageMs;
    if (status == 401) {
        ZKLog(6, kLogNETW, "API_GetChannelFollows() kHTTPStatusUnauthorized");
        if (HelixUnauthorised("channels/followers")) mFollowsDue = now + kUnauthorisedBackoffMs;
        return;
    }
    ZKLog(6, kLogNETW, "cQXTwitch::API_GetChannelFollows (%d) %s", static_cast<int>(status), StatusText(status).GetString());
    ZKDebugLog("%s", body.c_str());
}

void cQXTwitch::OnVideos(int32 status, const std::string& body) {
    if (status != 200) {
        ZKLog(5, kLogNETW, "cQXTwitch::API_GetVideos (%d) %s", static_cast<int>(status), StatusText(status).GetString());
        if (status == 401) HelixUnauthorised("videos");
        return;
    }
    Json::Value answer;
    if (!ParseJsonObject(body, answer) || !answer["data"].isArray()) return;
    auto text = [](const Json::Value& v) { return v.isString() ? v.asString() : std::string(); };
    for (const Json::Value& e : answer["data"]) {
        if (!e.isObject()) continue;
        ZKDebugLog("%s %s %s:%s \"%s\" (%s)%s [%s]", text(e["created_at"]).c_str(), text(e["type"]).c_str(),
                   text(e["user_id"]).c_str(), text(e["user_name"]).c_str(), text(e["title"]).c_str(),
                   text(e["id"]).c_str(), text(e["url"]).c_str(), text(e["duration"]).c_str());
    }
}
