// The YouTube live chat: the chat poll and its pages, the authors' viewer rows, "!link <token>",
// the bot's replies and relayed lines, and bans and timeouts asked for by moderation.
#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "qxplugin_services.h"
#include "qxyoutube.h"
#include "vqscript.h"
#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkprofileman.h"
#include "zktime.h"
#include "zkwholeanswer.h"

namespace {

using zkkeyname::Key;

cZKString TrimSpaces(const cZKString& text) {
    cZKString out = text;
    out.Trim(' ');
    return out;
}

// A text member, or empty when it is missing or not a text.
cZKString OptionalText(const Json::Value& object, const char* name) {
    const Json::Value& v = object[name];
    return v.isString() ? cZKString(v.asCString()) : cZKString();
}

}  // namespace

// --- Chat poll ----------------------------------------------------------------------------------

void cQXYoutube::UpdateLiveChat() {
    const uint64 now = Now();
    // One poll at a time: a second one would ask with the same page token.
    if (now < mNextChatPoll || mChatPollInFlight) return;
    const cZKString chat = Setting("livechatid");
    if (chat.Length() == 0) {
        // Off until the broadcast poll finds a live chat again.
        mNextChatPoll = kNever;
        return;
    }
    mNextChatPoll = kNever;
    // Another broadcast's chat in this run: the page token of the last one means nothing here.
    if (mChatJoined.Length() > 0 && !(mChatJoined == chat) && mConfig.Get() != nullptr)
        mConfig->SetString(Key("livechat_pagetoken"), cZKString());
    cZKString query("part=id,snippet,authorDetails&profileImageSize=16");
    const cZKString token = Setting("livechat_pagetoken");
    if (token.Length() > 0) {
        query += "&pageToken=";
        query += token.UrlEncode();
    }
    query += "&liveChatId=";
    query += chat.UrlEncode();
    // The smallest page the service gives, once a page of this chat was too large to read.
    if (mSmallPagesChat == chat) query += "&maxResults=200";
    mChatPollInFlight = SendApi(cZKHttpRequest::kMethodGet, ApiUrl("/liveChat/messages"), query, nullptr,
                                [chat](cQXYoutube& self, cZKEvent_OnPacket* e) { self.OnLiveChatAnswer(chat, e); });
    if (!mChatPollInFlight) mNextChatPoll = now + mChatPollInterval;
}

void cQXYoutube::OnLiveChatAnswer(const cZKString& chat, cZKEvent_OnPacket* answer) {
    ZK_PROFILE(cQXYoutube_UpdateLiveChat);
    mChatPollInFlight = false;
    mNextChatPoll = Now() + mChatPollInterval;
    if (answer->GetStatusCode() == 401) {
        // The chat stays known: it is read on from its page token once the token is refreshed
        // (the broadcast poll after the refresh starts the poll again).
        if (mRefreshInFlight || mSignInNeeded) mNextChatPoll = kNever;
        return;
    }
    if (const uint64 refused = ZKNet::AnswerRefusedSize(answer)) {
        // Too large to read: the chat stays, and the same page is asked for again in the
        // smallest pages, so that the chat goes on instead of asking for it for good.
        mSmallPagesChat = chat;
        NoteUnreadableChatPage(
            "it is larger than the bot reads (%llu bytes); it is asked for again in pages of 200 messages",
            static_cast<unsigned long long>(refused));
        return;
    }
    if (answer->GetStatusCode() != 200) {
        // The chat is forgotten until the broadcast poll stores it again.
        mNextChatPoll = kNever;
        if (mConfig.Get() != nullptr) mConfig->SetString(Key("livechatid"), cZKString());
        Json::Value error;
        answer->GetJson(error);
        if (HasErrorReason(error, "liveChatEnded")) {
            ChatEnded(chat);
        } else if (const char* reason = ChatRefusalOf(error)) {
            // The broadcast poll stores the chat again while it is listed live: that poll's
            // answer says whether the refusal still holds.
            if (!(mChatRefusal == reason))
                ZKLog(4, kLogNETW, "cQXYoutube: YouTube refused the live chat (%d %s); %s",
                      static_cast<int>(answer->GetStatusCode()), reason, ChatRefusalWords(cZKString(reason)));
            mChatRefusal = reason;
        }
        return;
    }
    // Read again: whatever refused it is gone.
    mChatRefusal.Clear();
    Json::Value page;
    if (!answer->GetJson(page) || !page.isObject()) {
        // The page token stays: the same page is asked for again at the next poll.
        NoteUnreadableChatPage("it is not JSON; it is asked for again at the next poll");
        return;
    }
    const Json::Value& next = page["nextPageToken"];
    if (!next.isString() || (page.isMember("items") && !page["items"].isArray())) {
        NoteUnreadableChatPage(
            "its page token or its list of messages is not of the kind YouTube sends; it is asked for "
            "again at the next poll");
        return;
    }
    try {
        HandleChatPage(page, chat);
    } catch (const Json::Exception& e) {
        NoteUnreadableChatPage("%s; it is asked for again at the next poll", e.what());
        return;
    }
    if (mChatPageUnreadable) ZKLog(5, kLogNETW, "cQXYoutube: the live chat's pages are read again");
    mChatPageUnreadable = false;
}

void cQXYoutube::NoteUnreadableChatPage(const char* why, ...) {
    // Once until a page is read: a page that stays unreadable is asked for at every poll.
    if (mChatPageUnreadable) return;
    mChatPageUnreadable = true;
    char text[512];
    va_list args;
    va_start(args, why);
    std::vsnprintf(text, sizeof text, why, args);
    va_end(args);
    ZKLog(4, kLogNETW, "cQXYoutube: a live chat page could not be read: %s", text);
}

void cQXYoutube::HandleChatPage(const Json::Value& page, const cZKString& chat) {
    if (mConfig.Get() == nullptr) return;
    // A page without a usable interval keeps the one in use; none is shorter than the floor.
    const Json::Value& interval = page["pollingIntervalMillis"];
    if (interval.isIntegral() && interval.isConvertibleTo(Json::uintValue) && interval.asLargestInt() >= 0)
        mChatPollInterval = std::max<uint64>(kMinChatPollInterval, interval.asUInt64());
    mConfig->SetString(Key("livechat_pagetoken"), page["nextPageToken"].asCString());
    SaveConfig();
    // The first page after joining a chat (also with a page token kept from an earlier run) is
    // recent history, the bot's own last lines among it: only what comes after it is answered.
    if (!(mChatJoined == chat)) {
        mChatJoined = chat;
        ZKLog(6, kLogNETW, "cQXYoutube: reading the live chat from now on; %u earlier messages left as they are",
              page["items"].isArray() ? page["items"].size() : 0u);
        return;
    }
    if (page["pageInfo"]["totalResults"].asInt() == 0) return;

    const cZKString highwater = Setting("chatHighwaterId");
    cZKString first;
    for (const Json::Value& item : page["items"]) {
        const Json::Value& idValue = item.isObject() ? item["id"] : Json::Value::nullSingleton();
        const cZKString id(idValue.isString() ? idValue.asCString() : "");
        if (id.Length() > 0 && id == highwater) break;
        if (first.Length() == 0) first = id;
        // The bot's own line coming back: skipped once.
        auto own = std::find(mSentMessageIds.begin(), mSentMessageIds.end(), id);
        if (id.Length() > 0 && own != mSentMessageIds.end()) {
            mSentMessageIds.erase(own);
            continue;
        }
        // One item the service sent malformed is skipped; the items after it are still read.
        try {
            const cZKString type(item["snippet"]["type"].asCString());
            if (type == "chatEndedEvent") {
                ZKLog(6, kLogNETW, "cQXYoutube::UpdateLiveChat() - ChatEnded");
                ChatEnded(chat);
            } else if (type == "textMessageEvent") {
                HandleTextMessage(item, chat);
            }
        } catch (const Json::Exception& e) {
            ZKLog(4, kLogNETW, "cQXYoutube: the live chat item \"%s\" could not be read (%s); skipped", id.GetString(),
                  e.what());
        }
    }
    // A page that held the chat's end stays ended, whatever order its lines came in.
    if (mEndedChat == chat) mChatActive = false;
    if (first.Length() > 0) {
        mConfig->SetString(Key("chatHighwaterId"), first);
        SaveConfig();
    }
}

const char* cQXYoutube::ChatRefusalOf(const Json::Value& error) {
    for (const char* reason : {"liveChatDisabled", "forbidden", "liveChatNotFound"})
        if (HasErrorReason(error, reason)) return reason;
    return nullptr;
}

const char* cQXYoutube::ChatRefusalWords(const cZKString& reason) {
    if (reason == "liveChatDisabled") return "Live chat is turned off for this broadcast: turn it on in YouTube Studio";
    if (reason == "forbidden")
        return "YouTube does not let this account read the live chat: sign in with the channel's account";
    return "YouTube cannot find the broadcast's live chat: it is asked for again at the next check";
}

void cQXYoutube::ChatEnded(const cZKString& chat) {
    if (!(mEndedChat == chat))
        ZKLog(5, kLogNETW, "cQXYoutube: the live chat has ended; waiting for the next live broadcast");
    // Nothing more comes from it: it is not asked again, even while its broadcast is still listed.
    mEndedChat = chat;
    mChatActive = false;
    mChatRefusal.Clear();
    mNextChatPoll = kNever;
}

void cQXYoutube::HandleTextMessage(const Json::Value& item, const cZKString& chat) {
    mChatActive = true;
    // Read after the stop began: not taken (no viewer made, nothing stored or answered), counted.
    if (qxplugin::StopBegan()) {
        qxplugin::LeaveUntaken(1);
        return;
    }
    const Json::Value& details = item["snippet"]["textMessageDetails"];
    const Json::Value& author = item["authorDetails"];
    const cZKString channelId(author["channelId"].asCString());
    // With the bridge on, relayed lines are written under the streamer's channel: not again.
    if (mConfig->GetBool(Key("enableChatBridge"), false) && Setting("channel") == channelId) return;

    cYoutubeViewer row;
    const uint32 viewerId = ChatAuthor(author, row);
    const cZKString text(details["messageText"].asCString());
    if (text.StartsWith(cZKString("!link "))) {
        OnLinkCommand(row, TrimSpaces(text.From(6)));
        return;
    }
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    if (msg.Get() == nullptr) return;
    msg->mService = GetId();
    msg->mChannelId = 0;
    msg->mChannel = Setting("channel");
    // The live chat it was read from: the replies go there.
    msg->mChatId = chat;
    msg->mNick = author["displayName"].asCString();
    msg->mViewerId = viewerId;
    msg->mColor = 0;
    msg->mText = text;
    msg->mIcon = OptionalText(author, "profileImageUrl");
    mEventHandler->PostEvent(msg.Get());
}

uint32 cQXYoutube::ChatAuthor(const Json::Value& author, cYoutubeViewer& row) {
    const cZKString channelId(author["channelId"].asCString());
    const cZKString name(author["displayName"].asCString());
    if (row.SelectByServiceId(channelId)) {
        cQXViewer person;
        if (row.GetId() != 0 && person.SelectById(row.GetId())) return person.GetId();
        // The linked application viewer is gone: the author gets a fresh one.
        return LinkNewApplicationViewer(row, name, row.GetRoles() != 0 ? row.GetRoles() : kRoleViewer);
    }
    ZKDebugLog("youtube: channelId not found. adding new viewer");
    const uint32 roles = author["isChatOwner"].asBool()       ? kRoleStreamer
                         : author["isChatModerator"].asBool() ? kRoleModerator
                                                              : kRoleViewer;
    const uint32 id = AddViewer(channelId, name, author["isVerified"].asBool(), roles, cZKSystemTime{});
    // The row just made is the one a link command works on.
    if (!row.SelectByServiceId(channelId)) return 0;
    return id;
}

void cQXYoutube::OnLinkCommand(cYoutubeViewer& row, const cZKString& token) {
    const cZKString channelId = row.mServiceId.Get();
    if (channelId.Length() == 0) return;
    if (qxconnectors::LinkToTokenOwner(row, token, mLinkAttempts, channelId, Now(), "youtube", channelId) == 0) return;
    API_SendLiveChat(cZKString::Formatted("%s, you have successfully linked your youtube Id to your other account(s). ",
                                          row.GetNick().GetString()));
}

// --- Sending ------------------------------------------------------------------------------------

std::vector<cZKString> cQXYoutube::CutPieces(const cZKString& text, size_t limit) {
    return qxconnectors::CutPieces(text, limit);
}

void cQXYoutube::API_SendLiveChat(const cZKString& text, const cZKString& chat) {
    if (!IsEnabled() || !mChatActive) return;
    const cZKString to = chat.Length() > 0 ? chat : Setting("livechatid");
    for (const cZKString& piece : CutPieces(text, kChatPieceBytes)) {
        Json::Value body(Json::objectValue);
        Json::Value& snippet = body["snippet"];
        snippet["type"] = "textMessageEvent";
        snippet["liveChatId"] = to.GetString();
        snippet["textMessageDetails"]["messageText"] = piece.GetString();
        const uint64 post = ++mSendsMade;
        if (SendApi(cZKHttpRequest::kMethodPost, ApiUrl("/liveChat/messages"), cZKString("part=snippet"), &body,
                    [post](cQXYoutube& self, cZKEvent_OnPacket* e) {
                        self.mSendsOnTheirWay.erase(post);
                        self.OnSendAnswer(e);
                    }))
            mSendsOnTheirWay[post] = piece;
    }
}

size_t cQXYoutube::HandOverReplies(uint64, uint64) { return mSendsOnTheirWay.size(); }

void cQXYoutube::LeaveRepliesUnsent() {
    if (mSendsOnTheirWay.empty()) return;
    for (const auto& [post, text] : mSendsOnTheirWay)
        ZKLog(4, kLogNETW, "youtube chat: no answer before the stop for: %s", text.GetString());
    ZKLog(4, kLogNETW, "youtube chat: %zu chat texts posted were not answered before the stop",
          mSendsOnTheirWay.size());
    mSendsOnTheirWay.clear();
}

void cQXYoutube::OnSendAnswer(cZKEvent_OnPacket* answer) {
    Json::Value sent;
    if (!AnswerJson(answer, "API_SendLiveChat", sent)) return;
    // The poll meets this id again and skips it.
    if (sent.isObject() && sent["id"].isString()) mSentMessageIds.push_back(cZKString(sent["id"].asCString()));
}

bool cQXYoutube::ChatTakesReplies(const cZKString& chat) {
    // The current chat, while it is read: not once it ended (even in the page its lines came in)
    // or its broadcast is no longer listed live.
    return chat == Setting("livechatid") && mChatActive && !(mEndedChat == chat);
}

uint32 cQXYoutube::OnChannelMsg(cChannelMsg* msg) {
    if (msg == nullptr || !IsEnabled() || mConfig.Get() == nullptr) return 0;
    // YouTube has no private messages: a whisper is never said aloud.
    const cZKString line =
        qxconnectors::OutgoingLine(*msg, mConfig->GetBool(Key("enableChatBridge"), false), mScript.Get());
    if (line.Length() == 0) return 0;
    // A reply to a line of this chat goes to the live chat it was read from, or nowhere once that
    // chat can no longer take it (counted).
    if (msg->mTargetService == GetId() && msg->mChatId.Length() > 0) {
        if (ChatTakesReplies(msg->mChatId))
            API_SendLiveChat(line, msg->mChatId);
        else
            mLeftReplies.Leave(msg->mChatId, Now());
        return 0;
    }
    API_SendLiveChat(line);
    return 0;
}

// --- Moderation ---------------------------------------------------------------------------------

uint32 cQXYoutube::OnChannelModeration(cChannelModeration* event) {
    if (event == nullptr || !IsEnabled() || !(event->mService == "qx")) return 0;
    cYoutubeViewer viewer;
    bool found = false;
    if (event->mTargetService == GetId()) {
        // A YouTube user is a channel id: by the linked viewer or by the channel id, never by name.
        found = (event->mViewerId != 0 && viewer.SelectByQXViewerId(event->mViewerId)) ||
                (event->mNick.Length() > 0 && viewer.SelectByServiceId(event->mNick));
    } else if (event->mTargetService.Length() == 0 || event->mTargetService == "qx") {
        // Not addressed to YouTube: only a viewer who has a YouTube row.
        found = event->mViewerId != 0 && viewer.SelectByQXViewerId(event->mViewerId);
    }
    if (!found) return 0;
    int32 seconds = 0;
    if (event->mAction == kModerationTimeout)
        seconds = static_cast<int32>(std::min<uint32>(event->mDuration, INT_MAX));
    else if (event->mAction == kModerationBan)
        seconds = -1;
    API_LiveChatBans(viewer, seconds, event->mTargetService == GetId() ? event->mChatId : cZKString());
    return 0;
}

void cQXYoutube::API_LiveChatBans(cYoutubeViewer& viewer, int32 seconds, const cZKString& chat) {
    if (!IsEnabled() || !mChatActive || viewer.GetId() == 0 || seconds == 0) return;
    Json::Value body(Json::objectValue);
    Json::Value& snippet = body["snippet"];
    snippet["bannedUserDetails"]["channelId"] = viewer.mServiceId.Get().GetString();
    snippet["liveChatId"] = (chat.Length() > 0 ? chat : Setting("livechatid")).GetString();
    if (seconds < 0) {
        snippet["type"] = "permanent";
    } else {
        snippet["type"] = "temporary";
        snippet["banDurationSeconds"] = seconds;
    }
    body["kind"] = "youtube#liveChatBan";
    SendApi(cZKHttpRequest::kMethodPost, ApiUrl("/liveChat/bans"), cZKString("part=snippet"), &body,
            [](cQXYoutube& self, cZKEvent_OnPacket* e) { self.OnBanAnswer(e); });
}

void cQXYoutube::OnBanAnswer(cZKEvent_OnPacket* answer) {
    Json::Value rsp;
    if (!AnswerJson(answer, "API_LiveChatBans", rsp)) return;
    try {
        if (!(cZKString(rsp["kind"].asCString()) == "youtube#liveChatBan"))
            ZKLog(5, kLogNETW, "cQXYoutube::API_LiveChatBans() - the answer is not a ban");
        const Json::Value& snippet = rsp["snippet"];
        cYoutubeViewer viewer;
        if (!viewer.SelectByServiceId(cZKString(snippet["bannedUserDetails"]["channelId"].asCString()))) return;
        // What lifting the ban would need, kept with the viewer.
        Json::Value record(Json::objectValue);
        record["banId"] = rsp["id"].asCString();
        record["type"] = snippet["type"].asCString();
        ZKDebugLog("youtube ban type [%s]", record["type"].asCString());
        if (snippet.isMember("banDurationSeconds"))
            record["banDurationTS"] = Json::UInt64(static_cast<uint64>(ZKTime::Now()) + snippet["banDurationSeconds"].asUInt());
        cQXViewer person;
        if (!person.SelectById(viewer.GetId())) return;
        cZKString text;
        text.AssignJson(record);
        person.mXtraData.Set(text);
        if (!person.UpdateData()) ZKLog(3, kLogDB, "cQXYoutube::API_LiveChatBans() - the ban could not be stored");
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cQXYoutube::API_LiveChatBans() - Json::Exception() %s", e.what());
    }
}
