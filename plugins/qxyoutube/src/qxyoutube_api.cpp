// The YouTube Data API request form and the slower exchanges: the broadcast status, the live
// video's viewer count, the subscriber poll, the calendar list and the stream title. Every
// answer is read and applied on the main thread, in the completion.
#include <json/json.h>

#include <ctime>

#include "qxyoutube.h"
#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

}  // namespace

// --- Request form -------------------------------------------------------------------------------

bool cQXYoutube::AnswerJson(cZKEvent_OnPacket* answer, const char* call, Json::Value& json) {
    const int32 status = answer->GetStatusCode();
    if (status != 200) {
        ZKDebugLog("YT::%s() err: %d %s", call, status, ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
        return false;
    }
    answer->GetJson(json);
    return true;
}

cZKString cQXYoutube::ApiUrl(const char* path) {
    cZKString url = Setting("api_url");
    url += path;
    return url;
}

bool cQXYoutube::SendApi(uint32 method, const cZKString& url, const cZKString& query, const Json::Value* body,
                         tAnswer answer, tAutoRefCount<cIObject> context) {
    if (mNetMan.Get() == nullptr || !mLife || !mRequestCustomiser) return false;
    std::shared_ptr<cLife> life = mLife;
    const uint32 generation = mTokenGeneration;
    auto completion = [life, answer, generation](cZKEvent_OnPacket* e) -> int {
        // Nothing of the plugin runs once it was shut down (or destroyed) while the request was out.
        if (life->mPlugin == nullptr || e == nullptr) return 1;
        life->mPlugin->NoteApiAnswer(generation, e);
        answer(*life->mPlugin, e);
        return 1;
    };
    cZKString text, type;
    if (body != nullptr) {
        text.AssignJson(*body);
        type = "application/json";
    }
    return mNetMan->SendHTTP(mRequestCustomiser, method, url, query, text, type, completion, context, false);
}

// --- Connection -----------------------------------------------------------------------------------

bool cQXYoutube::HasErrorReason(const Json::Value& body, const char* reason) {
    if (!body.isObject() || !body["error"].isObject()) return false;
    const Json::Value& errors = body["error"]["errors"];
    if (!errors.isArray()) return false;
    for (const Json::Value& e : errors)
        if (e.isObject() && e["reason"].isString() && e["reason"].asString() == reason) return true;
    return false;
}

namespace {

constexpr int64 kDay = 86400;

// Days since 1970-01-01 of a date of the Gregorian calendar, and the year of such a day
// (H. Hinnant's algorithms): Pacific time is worked out by its rules, as a machine may have no
// time zone files.
int64 DaysFromCivil(int64 y, int64 m, int64 d) {
    y -= m <= 2 ? 1 : 0;
    const int64 era = (y >= 0 ? y : y - 399) / 400;
    const int64 yoe = y - era * 400;
    const int64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64 YearOfDay(int64 z) {
    z += 719468;
    const int64 era = (z >= 0 ? z : z - 146096) / 146097;
    const int64 doe = z - era * 146097;
    const int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64 mp = (5 * doy + 2) / 153;
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

int64 FloorDiv(int64 a, int64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The day of the n-th Sunday of a month (1970-01-01 was a Thursday).
int64 NthSunday(int64 year, int64 month, int64 n) {
    const int64 first = DaysFromCivil(year, month, 1);
    const int64 weekday = ((first + 4) % 7 + 7) % 7;  // 0 is Sunday
    return first + (7 - weekday) % 7 + 7 * (n - 1);
}

// US daylight time: from the second Sunday of March, 02:00 standard time, to the first Sunday of
// November, 02:00 daylight time. Pacific time's offset from UTC at the instant `t`.
int64 PacificOffsetAt(int64 t) {
    const int64 year = YearOfDay(FloorDiv(t, kDay));
    const int64 begins = NthSunday(year, 3, 2) * kDay + 10 * 3600;  // 02:00 PST
    const int64 ends = NthSunday(year, 11, 1) * kDay + 9 * 3600;    // 02:00 PDT
    return t >= begins && t < ends ? -7 * 3600 : -8 * 3600;
}

}  // namespace

uint64 cQXYoutube::NextPacificMidnight(uint64 wallSeconds) {
    const int64 t = static_cast<int64>(wallSeconds);
    const int64 midnight = (FloorDiv(t + PacificOffsetAt(t), kDay) + 1) * kDay;
    // The clocks move at 02:00, never at midnight: 08:00 UTC of that day has midnight's offset.
    return static_cast<uint64>(midnight - PacificOffsetAt(midnight + 8 * 3600));
}

bool cQXYoutube::NoteApiAnswer(uint32 generation, cZKEvent_OnPacket* answer) {
    const int32 status = answer->GetStatusCode();
    if (status == 200) {
        mApiAnswered = true;
        mTokenRefusals = 0;
        mQuotaUsedUp = false;
        return false;
    }
    if (status == 401) {
        OnTokenRefused(generation);
        return false;
    }
    if (status != 403) return false;
    Json::Value body;
    answer->GetJson(body);
    if (!HasErrorReason(body, "quotaExceeded")) return false;
    // Nothing is answered before the quota comes back: the broadcast is asked again just after
    // midnight Pacific time, or a little later when Google is late giving it back.
    const uint64 wall = mWallClock();
    uint64 retry = 0;
    mQuotaBackAt = NextPacificMidnight(wall > kQuotaLateWindow ? wall - kQuotaLateWindow : 0);
    if (mQuotaBackAt <= wall) {
        retry = wall + kQuotaLateRetry;
    } else {
        mQuotaBackAt = NextPacificMidnight(wall);
        retry = mQuotaBackAt + kQuotaRetryAfterMidnight;
    }
    mQuotaRetryAt = Now() + (retry - wall) * 1000;
    if (!mQuotaUsedUp) {
        const time_t back = static_cast<time_t>(mQuotaBackAt);
        struct tm utc {};
        gmtime_r(&back, &utc);
        ZKLog(4, kLogNETW,
              "cQXYoutube: the YouTube Data API quota is used up; it comes back at midnight Pacific time "
              "(%02d:%02d UTC), and nothing is asked before",
              utc.tm_hour, utc.tm_min);
    }
    mQuotaUsedUp = true;
    return true;
}

void cQXYoutube::OnTokenRefused(uint32 generation) {
    // An answer to an older token: the newer one is already here or on its way.
    if (generation != mTokenGeneration || mRefreshInFlight || mSignInNeeded || !IsEnabled()) return;
    if (Setting("refresh_token").Length() == 0) {
        NeedSignIn("Google refused the YouTube token and there is no refresh token");
        return;
    }
    // One refresh per refused token: a fresh token refused too means the sign-in is gone.
    if (mTokenRefusals > 0) {
        NeedSignIn("Google refused the refreshed YouTube token too");
        return;
    }
    ++mTokenRefusals;
    ZKLog(5, kLogNETW, "cQXYoutube: the Data API refused the token; refreshing it");
    mNextBroadcastPoll = kNever;
    mNextChatPoll = kNever;
    OAuthGetRefreshToken();
}

void cQXYoutube::NeedSignIn(const char* why) {
    mSignInNeeded = true;
    mRefreshWhileLive = false;
    mRefreshRetryAt = kNever;
    mRefreshFailures = 0;
    mTokenRefreshDue = kNever;
    mNextBroadcastPoll = kNever;
    mNextChatPoll = kNever;
    mApiAnswered = false;
    mAuthStatus = "signed out: Google refused the token; sign in again on the connection page";
    ZKLog(4, kLogNETW, "cQXYoutube: %s; sign in again on the connection page", why);
    // Nothing is asked with a refused token; the sign-in goes on from the waiting state.
    if (mState == kStateOffline || mState == kStateConnect || mState == kStateLive) SetState(kStateOAuth);
}

void cQXYoutube::ResumeWithToken() {
    mSignInNeeded = false;
    mRefreshRetryAt = kNever;
    mRefreshFailures = 0;
    const bool wasLive = mRefreshWhileLive;
    mRefreshWhileLive = false;
    if (mState == kStateOAuth)
        SetState(wasLive ? kStateLive : kStateOffline);
    else if (mState == kStateOffline || mState == kStateConnect || mState == kStateLive)
        mNextBroadcastPoll = Now();
}

void cQXYoutube::RefreshFailed(const char* why) {
    mRefreshInFlight = false;
    mOAuthDeadline = kNever;
    ++mRefreshFailures;
    uint64 wait = kRefreshRetryFirst;
    for (uint32 i = 1; i < mRefreshFailures && wait < kRefreshRetryMost; ++i) wait *= 2;
    if (wait > kRefreshRetryMost) wait = kRefreshRetryMost;
    mRefreshRetryAt = Now() + wait;
    ZKLog(5, kLogNETW, "cQXYoutube: the token refresh failed (%s); attempt %u, next try in %llu s", why,
          static_cast<unsigned>(mRefreshFailures), static_cast<unsigned long long>(wait / 1000));
}

void cQXYoutube::RetryRefresh(uint64 now) {
    if (!IsEnabled() || mSignInNeeded) return;
    // A refresh that never answered counts as a failed one.
    if (mRefreshInFlight && now >= mOAuthDeadline) RefreshFailed("no answer");
    if (!mRefreshInFlight && now >= mRefreshRetryAt) OAuthGetRefreshToken();
}

bool cQXYoutube::QuotaWait(uint64 now) const {
    // Every Data API call is refused until the quota comes back (a new token does not change that).
    return mQuotaUsedUp && now < mQuotaRetryAt;
}

cZKString cQXYoutube::GetConnectionState() {
    if (!IsEnabled()) return cZKString("off");
    if (mSignInNeeded || (Setting("token").Length() == 0 && Setting("refresh_token").Length() == 0))
        return cZKString("signin");
    if (mQuotaUsedUp) return cZKString("quota");
    if (mRefreshFailures > 0 || mPollFailures > 0) return cZKString("reconnecting");
    // Working, but there is no chat to read unless a live broadcast's chat is on.
    if (mApiAnswered && mBroadcastState == 8 && mChatRefusal.Length() > 0) return cZKString("chatrefused");
    if (mApiAnswered) return cZKString(mBroadcastState == 8 && mChatActive ? "connected" : "nobroadcast");
    return cZKString("connecting");
}

cZKString cQXYoutube::GetConnectionStatus() {
    const cZKString state = GetConnectionState();
    const uint64 now = Now();
    // Whole seconds until `at`, at least 0.
    auto secondsUntil = [now](uint64 at) -> unsigned long long {
        if (at == kNever || at <= now) return 0;
        return (at - now + 999) / 1000;
    };
    if (state == "off") return cZKString("Off");
    if (state == "signin") return cZKString("Signed out or token refused: sign in again");
    if (state == "quota") {
        const time_t at = static_cast<time_t>(mQuotaBackAt);
        struct tm utc {};
        gmtime_r(&at, &utc);
        return cZKString::Formatted("YouTube quota used up; it comes back at midnight Pacific time (%02d:%02d UTC)",
                                    utc.tm_hour, utc.tm_min);
    }
    if (state == "reconnecting") {
        const bool refresh = mRefreshFailures > 0;
        return cZKString::Formatted("Reconnecting (attempt %u, next try in %llu s)",
                                    static_cast<unsigned>(refresh ? mRefreshFailures : mPollFailures),
                                    secondsUntil(refresh ? mRefreshRetryAt : mNextBroadcastPoll));
    }
    if (state == "connected") return cZKString("Connected");
    if (state == "nobroadcast") return cZKString("No live broadcast");
    if (state == "chatrefused") return cZKString(ChatRefusalWords(mChatRefusal));
    return cZKString("Connecting");
}

// --- Broadcast status ---------------------------------------------------------------------------

void cQXYoutube::UpdateBroadcastInfo(uint64 now) {
    if (!IsEnabled() || now < mNextBroadcastPoll || Setting("channel").Length() == 0) return;
    if (QuotaWait(now)) return;
    // One broadcast poll at a time: the next time is set when its answer came.
    mNextBroadcastPoll = kNever;
    // The channel's active broadcasts (Google takes one filter of mine, id and broadcastStatus;
    // an active one is the channel's own): a scheduled or finished broadcast listed first does
    // not hide the live one.
    const bool sent = SendApi(cZKHttpRequest::kMethodGet, ApiUrl("/liveBroadcasts"),
                              cZKString("part=id,snippet,contentDetails,status&broadcastStatus=active&broadcastType=all"
                                        "&maxResults=5"),
                              nullptr, [now](cQXYoutube& self, cZKEvent_OnPacket* e) { self.OnBroadcastAnswer(now, e); });
    if (!sent) {
        mNextBroadcastPoll = now + mBroadcastPollInterval;
        SetState(kStateOAuth);
    }
}

void cQXYoutube::OnBroadcastAnswer(uint64 requestTime, cZKEvent_OnPacket* answer) {
    const int32 status = answer->GetStatusCode();
    if (status == 401) {
        ZKLog(6, kLogNETW, "cQXYoutube::UpdateBroadcastInfo() Unauthorized. invalidating token");
        // The refresh (or the new sign-in) asks again at once; an answer to an older token
        // waits for the next poll.
        mNextBroadcastPoll = mRefreshInFlight || mSignInNeeded ? kNever : requestTime + mBroadcastPollInterval;
        return;
    }
    if (status == 200) {
        mPollFailures = 0;
        Json::Value page;
        answer->GetJson(page);
        try {
            ApplyBroadcast(page);
        } catch (const Json::Exception& e) {
            ZKLog(6, kLogNETW, "cQXYoutube::UpdateBroadcastInfo() - Json::Exception() %s", e.what());
        }
    } else if (!mQuotaUsedUp) {
        ++mPollFailures;
        ZKLog(5, kLogNETW, "cQXYoutube::UpdateBroadcastInfo(%d) %s", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
    }
    mNextBroadcastPoll = requestTime + mBroadcastPollInterval;
    if (mQuotaUsedUp && mQuotaRetryAt > mNextBroadcastPoll) mNextBroadcastPoll = mQuotaRetryAt;
}

void cQXYoutube::ApplyBroadcast(const Json::Value& page) {
    if (page.isNull() || mConfig.Get() == nullptr) return;
    // The live one of the channel's active broadcasts (one being tested is active too).
    const Json::Value& items = page["items"];
    const Json::Value* live = nullptr;
    if (items.isArray())
        for (const Json::Value& item : items)
            if (item.isObject() && item["status"].isObject() && item["status"]["lifeCycleStatus"].isString() &&
                item["status"]["lifeCycleStatus"].asString() == "live") {
                live = &item;
                break;
            }
    if (live != nullptr) {
        const Json::Value& item = *live;
        mConfig->SetString(Key("streamid"), item["id"].asCString());
        mBroadcastState = 8;
        const cZKString chat(item["snippet"]["liveChatId"].asCString());
        mConfig->SetString(Key("livechatid"), chat);
        if (chat.Length() > 0 && chat == mEndedChat) {
            // Still listed live a while after its chat ended: nothing more to read there.
            mNextChatPoll = kNever;
            mChatActive = false;
        } else {
            // The chat is read from now on; a poll on its way or already due keeps its turn.
            if (!mChatPollInFlight && mNextChatPoll == kNever) mNextChatPoll = Now();
            mChatActive = true;
        }
        SetMessage(kMsgLive);
    } else {
        mBroadcastState = 3;
        mNextChatPoll = kNever;
        mChatActive = false;
        // The next broadcast's chat is another one.
        mChatRefusal.Clear();
        SetMessage(kMsgOffline);
    }
}

void cQXYoutube::GetVideoDetail() {
    const cZKString stream = Setting("streamid");
    if (stream.Length() == 0 || QuotaWait(Now())) return;
    cZKString query("part=liveStreamingDetails&id=");
    query += stream.UrlEncode();
    SendApi(cZKHttpRequest::kMethodGet, ApiUrl("/videos"), query, nullptr,
            [](cQXYoutube& self, cZKEvent_OnPacket* e) { self.OnVideoDetailAnswer(e); });
}

void cQXYoutube::OnVideoDetailAnswer(cZKEvent_OnPacket* answer) {
    if (answer->GetStatusCode() != 200) return;
    Json::Value page;
    answer->GetJson(page);
    try {
        const Json::Value& viewers = page["items"][0]["liveStreamingDetails"]["concurrentViewers"];
        // The API gives the count as a decimal text.
        mConcurrentViewers = viewers.isNull() ? 0 : static_cast<int32>(cZKString(viewers.asCString()).ToUint32(10));
        SendPlotData(mPlotX++, mConcurrentViewers);
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cQXYoutube::GetVideoDetail() - Json::Exception() %s", e.what());
    }
}

// --- Subscribers --------------------------------------------------------------------------------

void cQXYoutube::API_GetSubscriberList(uint64 now) {
    if (!IsEnabled() || now <= mNextSubscriberPoll || mRequestsLeft < 1 || QuotaWait(now)) return;
    --mRequestsLeft;
    mNextSubscriberPoll = now + mSubscriberPollInterval;
    cZKString query("part=snippet,subscriberSnippet&myRecentSubscribers=true&maxResults=50&order=relevance");
    const cZKString token = Setting("subscribernextPageToken");
    if (token.Length() > 0) {
        query += "&pageToken=";
        query += token.UrlEncode();
    }
    SendApi(cZKHttpRequest::kMethodGet, ApiUrl("/subscriptions"), query, nullptr,
            [](cQXYoutube& self, cZKEvent_OnPacket* e) { self.OnSubscriberAnswer(e); });
}

void cQXYoutube::OnSubscriberAnswer(cZKEvent_OnPacket* answer) {
    Json::Value page;
    if (!AnswerJson(answer, "API_GetSubscriberList", page)) return;
    try {
        cZKString next;
        if (page.isMember("nextPageToken")) next = page["nextPageToken"].asCString();
        const bool newest = Setting("subscribernextPageToken").Length() == 0;
        const cZKString highwater = Setting("subscriberHighwaterId");
        cZKString first;
        for (const Json::Value& item : page["items"]) {
            const cZKString id(item["id"].asCString());
            if (first.Length() == 0 && newest) first = id;
            // Everything from here on was handled by an earlier poll: start from the newest page next time.
            if (id == highwater) {
                next = cZKString();
                break;
            }
            RecordSubscriber(item);
        }
        mConfig->SetString(Key("subscribernextPageToken"), next);
        if (first.Length() > 0) mConfig->SetString(Key("subscriberHighwaterId"), first);
        SaveConfig();
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cQXYoutube::API_GetSubscriberList() - Json::Exception() %s", e.what());
    }
}

void cQXYoutube::RecordSubscriber(const Json::Value& item) {
    const cZKString publishedAt(item["snippet"]["publishedAt"].asCString());
    const cZKString title(item["subscriberSnippet"]["title"].asCString());
    const cZKString channelId(item["subscriberSnippet"]["channelId"].asCString());
    cDateTime date;
    date.ParseIso8601(publishedAt);
    cYoutubeViewer viewer;
    if (!viewer.SelectByServiceId(channelId)) {
        ZKDebugLog("youtube: new subscriber found");
        AddViewer(channelId, title, false, kRoleFollower, date.GetSystemTime());
        return;
    }
    // A first follow counts 1, each later one adds 1.
    if (cYoutubeViewer::IsEmptyDate(viewer.mFirstFollowed)) {
        viewer.mFirstFollowed.SetDate(date.GetSystemTime());
        viewer.mFollowCount.Set(1);
    } else {
        viewer.mFollowCount.Set((viewer.mFollowCount.IsNull() ? 0u : viewer.mFollowCount.Get()) + 1);
    }
    viewer.mLastFollowed.SetDate(date.GetSystemTime());
    if (title.Length() > 0 && !(viewer.GetNick() == title)) viewer.mNick.SetCut(title);
    if (!viewer.Save()) {
        ZKLog(3, kLogDB, "cQXYoutube::API_GetSubscriberList() - the subscriber %s could not be saved",
              channelId.GetString());
        return;
    }
    // A chatter who subscribes is a follower from now on.
    viewer.SetFollower();
}

// --- Calendars and stream info ------------------------------------------------------------------

void cQXYoutube::API_GetCalendarList(uint64 now) {
    if (!IsEnabled() || now <= mNextCalendarPoll || QuotaWait(now)) return;
    mNextCalendarPoll = now + mCalendarPollInterval;
    // Settings stored before the key existed read as Google's address.
    cZKString url = Setting("calendar_api_url");
    if (url.Length() == 0) url = kCalendarApiDefault;
    url += "/users/me/calendarList";
    SendApi(cZKHttpRequest::kMethodGet, url, cZKString(), nullptr,
            [](cQXYoutube& self, cZKEvent_OnPacket* e) { self.OnCalendarAnswer(e); });
}

void cQXYoutube::OnCalendarAnswer(cZKEvent_OnPacket* answer) {
    const int32 status = answer->GetStatusCode();
    if (status != 200) {
        ZKLog(5, kLogNETW, "cQXYoutube::API_GetCalendarList(%d) %s", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
        return;
    }
    Json::Value page;
    answer->GetJson(page);
    try {
        mCalendars = Json::Value(Json::arrayValue);
        for (const Json::Value& item : page["items"]) {
            Json::Value calendar(Json::objectValue);
            calendar["name"] = item["summary"].asCString();
            calendar["id"] = item["id"].asCString();
            calendar["tz"] = item["timeZone"].asCString();
            mCalendars.append(calendar);
        }
        SelectCalendar();
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cQXYoutube::API_GetCalendarList() - Json::Exception() %s", e.what());
    }
}

void cQXYoutube::API_SetStreamInfo() {
    Json::Value body(Json::objectValue);
    body["snippet"]["channelid"] = Setting("channel").GetString();
    body["snippet"]["title"] = Setting("title").GetString();
    SendApi(cZKHttpRequest::kMethodPost, ApiUrl("/liveStreams"), cZKString("part=snippet"), &body,
            [](cQXYoutube& self, cZKEvent_OnPacket* e) { self.OnStreamInfoAnswer(e); });
}

void cQXYoutube::OnStreamInfoAnswer(cZKEvent_OnPacket* answer) {
    const int32 status = answer->GetStatusCode();
    if (status != 200)
        ZKLog(5, kLogNETW, "cQXYoutube::API_SetStreamInfo(%d) %s", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
}
