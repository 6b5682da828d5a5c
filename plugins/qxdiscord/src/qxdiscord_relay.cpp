// Chat out: the application's lines (and, with the chat bridge on, the other services' chat) go
// into the chat channel's queue, from where the online gateway posts them one per channel at a
// time; whispers addressed to Discord go as direct messages.
#include <algorithm>
#include <cstring>

#include "qxconnector_link.h"
#include "qxdiscord.h"
#include "qxtemplate.h"
#include "vqscript.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkprofileman.h"

namespace {

using zkkeyname::Key;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

cZKString TrimWhite(const cZKString& text) {
    const char* s = text.GetString();
    size_t begin = 0, end = text.Length();
    while (begin < end && IsWhite(s[begin])) ++begin;
    while (end > begin && IsWhite(s[end - 1])) --end;
    return text.Mid(begin, end);
}

// The text in pieces of at most `chars` characters, cut between UTF-8 sequences only.
std::vector<cZKString> SplitMessage(const cZKString& text, size_t chars) {
    std::vector<cZKString> pieces;
    const char* s = text.GetString();
    const size_t length = text.Length();
    size_t start = 0;
    while (start < length) {
        size_t at = start, count = 0;
        while (at < length && count < chars) {
            ++at;
            while (at < length && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
            ++count;
        }
        pieces.push_back(text.Mid(start, at));
        start = at;
    }
    return pieces;
}

}  // namespace

uint32 cQXDiscord::OnChannelMsg(cChannelMsg* msg) {
    if (msg == nullptr || !IsEnabled() || !QXConnectorTakes(*msg, GetId(), false)) return 0;
    ZK_PROFILE(cQXDiscord_OnChannelMsg);
    const bool fromBot = msg->mService == *GetQXString();
    if (!fromBot) {
        if (mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableChatBridge"), false)) return 0;
        // A viewer's link command carries a token that is not for the Discord server's eyes.
        if (TrimWhite(msg->mText).StartsWith(cZKString("!link"), cZKString::kNoCase)) return 0;
    }
    // The bot's template as every receiver of the line gets it (expanded once, with the values it
    // was posted with); a relayed line is always said as it came. Expanded before the check: the
    // rows its tokens write are the line's too.
    const cZKString text = TrimWhite(fromBot ? QXSaidText(*msg, mScript.Get())
                                             : qxconnectors::RelayedLine(msg->mService, msg->mNick, msg->mText));
    if (fromBot && !qxconnectors::BotLineMayLeave(*msg)) return 0;
    if (text.Length() == 0) return 0;
    if (msg->mWhisper == 1) {
        SendWhisper(*msg, text);
    } else if (!msg->HasFlag(kChannelMsgLocal)) {
        // A reply to a line of this chat goes to the channel it was said in, or nowhere (counted)
        // when that is no longer the chat channel or the channel is gone.
        const cZKString chat = Setting("chat_channel");
        const bool reply = msg->mTargetService == GetId() && msg->mChatId.Length() > 0;
        if (reply && !(msg->mChatId == chat))
            mLeftReplies.Leave(msg->mChatId, Now());
        else if (!QueueText(chat, text) && reply)
            mLeftReplies.Leave(chat, Now());
    }
    return 0;
}

bool cQXDiscord::QueueText(const cZKString& channelId, const cZKString& text) {
    auto found = channelId.Length() > 0 ? mChannels.find(channelId) : mChannels.end();
    // No chat channel, the guild has not been reported yet, or the channel was deleted.
    if (found == mChannels.end()) return false;
    auto& queue = found->second.mQueue;
    if (queue.size() >= kQueueLimit) {
        // The oldest goes; the episode's count names how many.
        queue.pop_front();
        mLeftReplies.Leave(channelId, Now(), 1, qxconnectors::cLeftReplies::kTooManyWaited);
    }
    queue.push_back(cQueuedText{text});
    return true;
}

void cQXDiscord::FlushChannelQueues() {
    bool waiting = false;
    const uint64 now = Now();
    for (const auto& [id, channel] : mChannels)
        if (!channel.mPosting && !channel.mQueue.empty() && now >= channel.mNextPost) waiting = true;
    if (!waiting) return;
    for (cDiscordChannel* channel : ChannelsByName()) {
        while (!channel->mPosting && !channel->mQueue.empty() && now >= channel->mNextPost) {
            cQueuedText next = channel->mQueue.front();
            channel->mQueue.pop_front();
            const cZKString text = next.mText;
            if (text.Length() == 0) continue;
            // A text longer than Discord takes goes in pieces, the rest first in the queue.
            const std::vector<cZKString> pieces = SplitMessage(text, kLongestMessageChars);
            for (size_t i = pieces.size(); i-- > 1;) channel->mQueue.push_front(cQueuedText{pieces[i]});
            const cZKString id = channel->mChannelId;
            PostChat(id, pieces[0], true);
            break;
        }
    }
}

void cQXDiscord::SendWhisper(const cChannelMsg& msg, const cZKString& text) {
    // Only a whisper meant for Discord goes out here; "*" and "@" are no one to write to.
    if (msg.mTargetService != GetId() || msg.mNick == "*" || msg.mNick == "@") return;
    cDiscordViewer row;
    const bool found = msg.mTargetViewerId != 0 ? row.SelectByQXViewerId(msg.mTargetViewerId)
                                                 : row.SelectByNick(msg.mTarget);
    if (!found) return;
    Json::Value body(Json::objectValue);
    body["recipient_id"] = row.GetServiceId().GetString();
    cZKString json;
    json.AssignJson(body);
    const uint64 number = mNextDirectMessage++;
    mDirectMessages[number] = cDirectMessage{text, false};
    if (!SendRest(cZKHttpRequest::kMethodPost, ApiUrl(cZKString("/users/@me/channels")), cZKString(), json,
                  [number](cQXDiscord& self, cZKEvent_OnPacket* answer) { self.OnDirectChannel(number, answer); }))
        mDirectMessages.erase(number);
}

void cQXDiscord::OnDirectChannel(uint64 number, cZKEvent_OnPacket* answer) {
    const auto found = mDirectMessages.find(number);
    // Left at a stop (or a switch-off) already: counted as not sent, so it stays unsent.
    if (found == mDirectMessages.end()) return;
    const cZKString text = found->second.mText;
    mDirectMessages.erase(found);
    const int32 status = answer->GetStatusCode();
    if (status == 200) {
        Json::Value channel;
        if (!answer->GetJson(channel) || !channel.isObject() || !channel["id"].isString()) {
            ZKLog(6, kLogNETW, "cQXDiscord::SendChat() - Json::Exception() %s", "the answer holds no channel id");
            return;
        }
        const cZKString id(channel["id"].asCString());
        for (const cZKString& chunk : SplitMessage(text, kLongestMessageChars)) {
            const uint64 posted = mNextDirectMessage++;
            mDirectMessages[posted] = cDirectMessage{chunk, true};
            PostChat(id, chunk, false, posted);
        }
    } else if (status == 429) {
        OnRateLimited(answer);
    } else {
        ZKLog(5, kLogNETW, "cQXDiscord::SendWhisper (%d) %s", static_cast<int>(status),
              ZKNet::HttpStatusText(static_cast<uint32>(status)));
    }
}

size_t cQXDiscord::HandOverReplies(uint64, uint64 end) {
    // Direct messages go through REST alone: owed while their answers may come.
    size_t owed = mDirectMessages.size();
    // Without the gateway online nothing is posted (the tick's own rule).
    if (!IsEnabled() || mGatewayState != kGatewayOnline) return owed;
    const uint64 now = Now();
    if (now >= mRateLimitEnd) FlushChannelQueues();
    for (const auto& [id, channel] : mChannels) {
        if (channel.mPosting) ++owed;
        // What waits behind a limit that ends after the wait is left to the log.
        if (!channel.mQueue.empty() && std::max(channel.mNextPost, mRateLimitEnd) < end) owed += channel.mQueue.size();
    }
    return owed;
}

void cQXDiscord::LeaveRepliesUnsent() {
    size_t unsent = 0, unanswered = 0;
    for (auto& [id, channel] : mChannels) {
        for (const cQueuedText& text : channel.mQueue) {
            qxplugin::LogNotSentAtStop("discord", text.mText.GetString());
            ++unsent;
        }
        channel.mQueue.clear();
        if (channel.mPosting) {
            ZKLog(4, kLogNETW, "discord: no answer before the stop for: %s", channel.mPostingText.GetString());
            ++unanswered;
            channel.mPosting = false;
        }
    }
    size_t unposted = 0;
    for (const auto& [number, direct] : mDirectMessages) {
        if (!direct.mPosted) {
            ++unposted;
            continue;
        }
        ZKLog(4, kLogNETW, "discord: no answer before the stop for: %s", direct.mText.GetString());
        ++unanswered;
    }
    mDirectMessages.clear();
    mLeftReplies.Leave(cZKString("members"), Now(), unposted, qxconnectors::cLeftReplies::kBotStopped,
                       qxconnectors::cLeftReplies::kDirectMessagesTo);
    mLeftReplies.End();
    if (unsent + unanswered > 0)
        ZKLog(4, kLogNETW, "discord: %zu chat texts were not sent before the stop, %zu posts not answered", unsent,
              unanswered);
}
