// The chat client's events: the chat connection's connection and packet events feed the
// machine and the parser; the bot's chat lines, moderation requests and channel requests go
// out to Twitch chat; whispers, the "@here" ones paced one per second from the tick.
#include <algorithm>
#include <atomic>
#include <deque>

#include "config_model.h"
#include "qxconnector_link.h"
#include "qxdatabase.h"
#include "qxevents.h"
#include "qxplugin_services.h"
#include "qxtemplate.h"
#include "qxtwitch.h"
#include "vqscript.h"
#include "zkapplication.h"
#include "zkconnection.h"
#include "zkassert.h"
#include "zkframework.h"
#include "zkhttprequest.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkplugin.h"
#include "zkprocess.h"
#include "zkprofileman.h"

using zkkeyname::Key;

namespace {

// Numbers the "@here" whispers of the whole run, so a second one goes on from the first.
std::atomic<uint32> gHereCounter{1};

bool IsChatConnection(cIZKConnection* connection) {
    return connection != nullptr && connection->GetUserValue() == 1 && connection->GetProtocol() == 8;
}

}  // namespace

uint32 cQXTwitch::OnConnection(cZKEvent_OnConnection* event) {
    // Another module's connection: 0 lets the event go on to its other subscribers (the
    // websocket server among them); a non-zero result would end its delivery here.
    if (event == nullptr || !IsChatConnection(event->mpConnection.Get())) return 0;
    cIZKConnection* connection = event->mpConnection.Get();
    // Only the connection of the current connect: one given up on must not come back as chat.
    if (mChatRequest.Get() == nullptr || mChatRequest->mpConnection.Get() != connection) {
        if (event->mResult == cZKEvent_OnConnection::kSuccess) connection->RequestDisconnect("stale twitch chat");
        return 1;
    }
    const int32 id = static_cast<int32>(connection->GetId());
    switch (event->mResult) {
        case cZKEvent_OnConnection::kSuccess:
            ZKLog(5, kLogNETW, "(%d) Twitch IRC connection success.", id);
            ++mConnections;
            mChatRequest->SetConnection(connection);
            mChatConnection = connection;
            // A viewer waits for the answer to each line: lines are delivered as they come.
            connection->AddFlags(cIZKConnection::kFlagsNoTimeout | cIZKConnection::kFlagsInteractive);
            PostIRCMessage(kMsgIRCConnected);
            break;
        case cZKEvent_OnConnection::kFailed:
            ZKLog(5, kLogINIT, "(%d) Twitch IRC connection failed", id);
            IRCDisconnect(cZKString("connection failed"));
            ++mConnectFailed;
            PostIRCMessage(kMsgIRCConnectFailed);
            break;
        case cZKEvent_OnConnection::kDisconnect:
            ZKDebugLog("(%d) Twitch IRC disconnected", id);
            ZKLog(5, kLogINIT, "(%d) Twitch IRC disconnected", id);
            IRCDisconnect(cZKString("disconnected"));
            ++mDisconnections;
            PostIRCMessage(kMsgIRCDisconnected);
            break;
        case cZKEvent_OnConnection::kRetry:
            ZKLog(5, kLogINIT, "(%d) Twitch IRC connection retry", id);
            break;
        default:
            break;
    }
    return 1;
}

uint32 cQXTwitch::OnPacket(cZKEvent_OnPacket* event) {
    if (event == nullptr || !IsChatConnection(event->mpConnection.Get())) return 0;
    if (event->mpConnection.Get() != mChatConnection.Get()) return 1;
    ZK_PROFILE(cQXTwitch_OnPacket);
    const uint8* data = event->GetPayload();
    const uint64 size = event->GetPayloadSize();
    if (data == nullptr || size == 0) return 1;
    HandleChatText(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    return 1;
}

void cQXTwitch::HandleChatText(const char* text, size_t size) {
    mHoldChatEvents = true;
    const bool connected = mChatConnection.Get() != nullptr;
    // Any line shows the server is there (the answer to a PING of ours among them).
    mLastChatLineAt = NowMs();
    mPingPending = false;
    // Runs of CR and LF separate lines; text after the last break is a line too.
    std::deque<cTwitchMessage> lines;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && text[i] != '\r' && text[i] != '\n') continue;
        if (i > start) {
            const cZKString line = cTwitchChatText::Trim(cZKString(text + start, i - start));
            if (line.Length() > 0) {
                lines.emplace_back();
                if (ParseIRC(line, lines.back()) != 0) lines.pop_back();
            }
        }
        start = i + 1;
    }
    // A read handled after the stop began is left whole: its chat lines are only counted.
    if (qxplugin::StopBegan()) {
        mHoldChatEvents = false;
        const auto chat = std::count_if(lines.begin(), lines.end(), [](const cTwitchMessage& m) {
            return m.mCommandId == cTwitchMessage::kPrivMsg || m.mCommandId == cTwitchMessage::kWhisper;
        });
        qxplugin::LeaveUntaken(static_cast<size_t>(chat));
        return;
    }
    // The rows of a read's chat lines (a lone one too) and of what their events set off go in one
    // transaction, committed when this delivery ends and before any reply leaves. Arrivals keep
    // their own batch.
    if (std::none_of(lines.begin(), lines.end(), [](const cTwitchMessage& m) { return IsArrivalLine(m); }))
        qxdb::BatchUntilDeliveryEnd();
    for (size_t i = 0; i < lines.size();) {
        // Arrivals that follow each other (a raid, the names list) are taken in one pass.
        std::vector<const cTwitchMessage*> arrivals;
        for (; i < lines.size() && IsArrivalLine(lines[i]); ++i) arrivals.push_back(&lines[i]);
        if (!arrivals.empty()) {
            OnArrivalLines(arrivals);
        } else {
            IRC_OnMessage(lines[i++]);
        }
        // A line may have closed the connection (failed login): the rest is dropped.
        if (connected && mChatConnection.Get() == nullptr) break;
    }
    PostHeldChatEvents();
}

void cQXTwitch::PostChatEvent(cIZKEvent* event) {
    if (event == nullptr || mEventHandler.Get() == nullptr) return;
    if (mHoldChatEvents)
        mHeldChatEvents.emplace_back(event);
    else
        mEventHandler->PostEvent(event);
}

void cQXTwitch::PostHeldChatEvents() {
    mHoldChatEvents = false;
    std::vector<tAutoRefCount<cIZKEvent>> held;
    held.swap(mHeldChatEvents);
    if (mEventHandler.Get() == nullptr) return;
    // Urgent events are queued in front, the last one posted first: posted from the last to the
    // first, they keep the order the lines made them in.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        (*it)->SetPriority(kDefaultEventPriority - 1);
        mEventHandler->PostEvent(it->Get());
    }
}

bool cQXTwitch::QueueChatLine(const cZKString& channel, const cZKString& text) {
    mChat.Queue(channel, text);
    if (mIRC.mCurrent != kIRCReady) return false;
    mChat.Flush(NowMs());
    return mChat.Queued() == 0;
}

uint32 cQXTwitch::OnChannelMsg(cChannelMsg* msg) {
    if (msg == nullptr || !IsEnabled()) return 0;
    // The filter: addressed to Twitch or to every connector, or another service's chat line;
    // never the lines this plugin posted itself.
    if (!QXConnectorTakes(*msg, GetId(), true)) return 0;
    ZK_PROFILE(cQXTwitch_OnChannelMsg);
    const bool fromBot = msg->mService == *GetQXString();
    if (!fromBot && (mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableChatBridge"), false))) return 0;
    // The bot's template as every receiver of the line gets it (expanded once, here or by an
    // earlier receiver); a relayed line is always said as it came. Expanded before the check: the
    // rows its tokens write are the line's too.
    const cZKString line =
        fromBot ? QXSaidText(*msg, mScript.Get()) : qxconnectors::RelayedLine(msg->mService, msg->mNick, msg->mText);
    if (fromBot && !qxconnectors::BotLineMayLeave(*msg)) return 0;
    // A reply to a Twitch line goes to the room of that line, or nowhere when the bot has left it
    // since; anything else goes to the "channel" setting's room.
    cZKString room = Setting("channel");
    cZKString broadcaster;
    if (msg->mTargetService == GetId() && msg->mChannelId != 0 && cTwitchChatText::IsValidName(msg->mChannel)) {
        const cZKString answered = cTwitchChatSender::Target(msg->mChannel);
        if (!(answered == cTwitchChatSender::Target(room))) {
            if (!msg->HasFlag(kChannelMsgLocal) || msg->mWhisper == 1) mLeftReplies.Leave(answered, NowMs());
            return 0;
        }
        room = answered;
        broadcaster = cZKString::Formatted("%u", msg->mChannelId);
    }
    const bool command = fromBot && msg->mWhisper != 1 && line.At(0) == '/';
    if (msg->mWhisper == 1) {
        SendWhisper(cTwitchChatSender::Target(room), msg->mTarget, line);
    } else if (command && RunChatCommand(line, broadcaster)) {
        // Carried out through Helix: nothing is said in chat.
    } else if (!msg->HasFlag(kChannelMsgLocal)) {
        QueueChatLine(room, line);
    }
    return 0;
}

uint32 cQXTwitch::OnChannelModeration(cChannelModeration* event) {
    if (event == nullptr || !IsEnabled() || event->mService != *GetQXString()) return 0;
    twitch::viewer viewer;
    if (event->mTargetService == GetId()) {
        if (!viewer.SelectByNick(event->mNick)) return 0;
    } else if (event->mTargetService.Length() == 0 || event->mTargetService == *GetQXString()) {
        // Not addressed to Twitch: act only for a viewer whose application row has a Twitch row,
        // so a viewer of another service who copies a Twitch name cannot get that user punished.
        if (event->mViewerId == 0 || !viewer.SelectByQXViewerId(event->mViewerId)) return 0;
    } else {
        return 0;
    }
    // Carried out through Helix as the signed-in account, in the room of the offending line when
    // the event names it; the viewer's Twitch id is at hand when the row has it.
    const cActionsForScope madeFor(*this, event->mTargetService == GetId() && event->mChannelId != 0
                                              ? cZKString::Formatted("%u", event->mChannelId)
                                              : cZKString());
    switch (event->mAction) {
        case kModerationTimeout: {
            const uint32 seconds = event->mDuration == 0 ? 1 : event->mDuration > kTimeoutMaxS ? kTimeoutMaxS
                                                                                              : event->mDuration;
            QueueHelixAction(kActionTimeout, viewer.GetNick(), viewer.GetServiceId(), seconds, cZKString());
            break;
        }
        case kModerationBan:
            QueueHelixAction(kActionBan, viewer.GetNick(), viewer.GetServiceId(), 0, cZKString());
            break;
        case kModerationUnban:
            QueueHelixAction(kActionUnban, viewer.GetNick(), viewer.GetServiceId(), 0, cZKString());
            break;
        default:
            break;
    }
    return 0;
}

uint32 cQXTwitch::OnChannelStatus(cChannelStatus* event) {
    if (event == nullptr || !IsEnabled() || event->mService != *GetQXString()) return 0;
    switch (event->mStatus) {
        case kChannelStatusListViewers:
            for (const twitch::cPresentViewer& viewer : mPresent) {
                if (mEventHandler.Get() == nullptr) break;
                tAutoRefCount<cChannelJoin> join(new ZK_NEW_TOP(kMemEvents, "cChannelJoin") cChannelJoin());
                if (join.Get() == nullptr) break;
                join->mService = GetId();
                join->mViewerId = viewer.GetId();
                join->mNick = viewer.GetNick();
                PostChatEvent(join.Get());
            }
            break;
        case kChannelStatusSetTitle:
            SetTitle(event->mValue);
            break;
        case kChannelStatusSetPlaying:
            SetPlaying(event->mValue.Length() > 0 ? event->mValue : Setting("default_playing"));
            break;
        default:
            break;
    }
    return 0;
}

bool cQXTwitch::SendWhisper(const cZKString& channel, const cZKString& target, const cZKString& text) {
    if (mIRC.mCurrent != kIRCReady || channel.Length() == 0 || target.Length() == 0 || text.Length() == 0)
        return false;
    if (target == kChannelTargetHere) {
        // Paced from the tick on the main thread: one whisper per second, in list order.
        for (const twitch::cPresentViewer& viewer : mPresent) {
            cZKString line(text);
            line.AppendFormat(" [%lu]", static_cast<unsigned long>(gHereCounter++));
            mHereWhispers.push_back(cHereWhisper{viewer.GetNick(), line});
        }
        PaceWhispers(NowMs());
        return true;
    }
    twitch::viewer viewer;
    if (!viewer.SelectByNick(target)) return false;
    return SendWhisperLine(channel, viewer.GetNick(), text);
}

bool cQXTwitch::SendWhisperLine(const cZKString&, const cZKString& target, const cZKString& text) {
    // Helix takes a whisper of up to 500 characters to someone new: a longer text goes in pieces.
    std::vector<cZKString> pieces;
    cTwitchChatText::Cut(cTwitchChatText::RemoveLineBreaks(text), pieces);
    twitch::viewer viewer;
    const cZKString id = viewer.SelectByNick(target) ? viewer.GetServiceId() : cZKString();
    for (const cZKString& piece : pieces) QueueHelixAction(kActionWhisper, target, id, 0, piece);
    return !pieces.empty();
}

void cQXTwitch::PaceWhispers(uint64 now) {
    if (mHereWhispers.empty() || now < mNextHereWhisper) return;
    const cHereWhisper next = mHereWhispers.front();
    mHereWhispers.pop_front();
    mNextHereWhisper = now + kHereWhisperGapMs;
    SendWhisperLine(Setting("channel"), next.mLogin, next.mText);
}
