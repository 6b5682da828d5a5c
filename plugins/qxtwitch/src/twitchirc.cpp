// The chat client's handling of received lines.
#include <algorithm>

#include "config.h"
#include "dbinterfaces.h"
#include "qxconnector_link.h"
#include "qxdatabase.h"
#include "qxtwitch.h"
#include "zkassert.h"
#include "zkconnection.h"
#include "zkeventdelivery.h"
#include "zkeventhandler.h"
#include "zkhttprequest.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zklogpeer.h"
#include "zknetman.h"
#include "zkprocess.h"
#include "zktime.h"

using zkkeyname::Key;

namespace {

// A room id as the tag gives it (decimal digits); 0 for anything else or one too large to keep.
uint32 RoomId(const cZKString& text) {
    uint64 id = 0;
    return ZKNet::ParseDecimal(text, 0xFFFFFFFFull, id) ? static_cast<uint32>(id) : 0;
}

// The tags of a line read with the configuration's own pair parser (typed readings included).
tAutoRefCount<cConfig> ReadTags(const cTwitchMessage& message) {
    tAutoRefCount<cConfig> tags(cConfig::Create());
    if (tags.Get() != nullptr && message.mTags.Length() > 0)
        tags->ParseList(message.mTags, cZKString("="), cZKString(";"));
    return tags;
}

cZKString Tag(cConfig* tags, const char* name) {
    if (tags == nullptr || !tags->IsSwitchPresent(Key(name))) return cZKString("");
    return cZKString(tags->GetString(Key(name)));
}

// The parameter without its first character (the ':' of a trailing parameter).
cZKString Trailing(const cTwitchMessage& message, size_t i) { return message.Param(i).From(1); }

}  // namespace

bool cQXTwitch::WriteChatLine(const cZKString& line) {
    if (mNetMan.Get() == nullptr || mChatConnection.Get() == nullptr) return false;
    // The replies of one pass as one TLS record and one send instead of one each. A paced
    // connection keeps a line per packet: its pace counts packets.
    if (mCoalesceWrites && (mPendingWire.Length() != 0 ||
                            ZKCallAtDeliveryEnd(static_cast<cIObject*>(this), &WritePendingWireOf))) {
        mPendingWire += line;
        return true;
    }
    return mNetMan->SendMessage(mChatConnection.Get(), line);
}

void cQXTwitch::WritePendingWireOf(cIObject* self) { static_cast<cQXTwitch*>(self)->WritePendingWire(); }

void cQXTwitch::WritePendingWire() {
    if (mPendingWire.Length() == 0) return;
    const cZKString wire = mPendingWire;
    mPendingWire.Clear();
    if (mNetMan.Get() != nullptr && mChatConnection.Get() != nullptr) mNetMan->SendMessage(mChatConnection.Get(), wire);
}

void cQXTwitch::ExpectReplies(const std::vector<uint32>& expected, const std::vector<uint32>& errors) {
    mExpectedReplies.insert(mExpectedReplies.end(), expected.begin(), expected.end());
    mErrorReplies.insert(mErrorReplies.end(), errors.begin(), errors.end());
}

void cQXTwitch::ClearReplies() {
    mExpectedReplies.clear();
    mErrorReplies.clear();
}

bool cQXTwitch::IRC_OnMessage(cTwitchMessage& message) {
    switch (message.mCommandId) {
        case 0:
            ZKLogPeer(5, kLogNETW, "cQXTwitch::IRC_OnMessage missing ID: %s", message.mCommand.GetString());
            return true;
        case cTwitchMessage::kPing: {
            // Answered at once: the server drops a client whose PONG waits behind chat lines.
            cZKString pong("PONG ");
            pong += message.Param(0);
            return mChat.SendRaw(pong);
        }
        case cTwitchMessage::kLoginFailed:
            // An expired or revoked token: renewed and chat connects again, or the streamer is
            // asked to sign in again.
            OnTokenRefused("chat login");
            break;
        case 353:
            OnNamesList(message);
            break;
        case cTwitchMessage::kJoin:
            OnJoinLine(message);
            break;
        case cTwitchMessage::kPart:
            OnPartLine(message);
            break;
        case cTwitchMessage::kMode:
            OnModeLine(message);
            break;
        case cTwitchMessage::kUserState:
            OnUserState(message);
            break;
        case cTwitchMessage::kUserNotice:
            OnUserNotice(message);
            break;
        case cTwitchMessage::kRoomState:
            ReadTags(message);
            break;
        case cTwitchMessage::kHostTarget:
            ZKLog(6, kLogNETW, "HOSTING: %s", Trailing(message, 1).GetString());
            break;
        case cTwitchMessage::kNotice:
            OnHostNotice(message);
            break;
        case cTwitchMessage::kPrivMsg:
        case cTwitchMessage::kWhisper:
            if (mPrivMsgHandler) mPrivMsgHandler(message);
            break;
        case cTwitchMessage::kReconnect:
            ZKLog(5, kLogNETW, "IRC bot reconnect requested");
            ++mReconnectAttempt;
            SetIRCState(kIRCOffline);
            break;
        default:
            break;
    }
    if (!mExpectedReplies.empty()) {
        auto it = std::find(mExpectedReplies.begin(), mExpectedReplies.end(), message.mCommandId);
        if (it != mExpectedReplies.end()) mExpectedReplies.erase(it);
        if (mExpectedReplies.empty()) PostIRCMessage(kMsgIRCRepliesDone);
    }
    if (!mErrorReplies.empty() &&
        std::find(mErrorReplies.begin(), mErrorReplies.end(), message.mCommandId) != mErrorReplies.end()) {
        ZKLog(5, kLogNETW, "IRCClient: got an error!! %u", message.mCommandId);
        PostIRCMessage(kMsgIRCErrorReply);
    }
    return true;
}

void cQXTwitch::OnNamesList(const cTwitchMessage& message) { OnArrivalLines({&message}); }

void cQXTwitch::OnJoinLine(const cTwitchMessage& message) { OnArrivalLines({&message}); }

bool cQXTwitch::IsArrivalLine(const cTwitchMessage& message) {
    return message.mCommandId == cTwitchMessage::kJoin || message.mCommandId == 353;
}

void cQXTwitch::OnArrivalLines(const std::vector<const cTwitchMessage*>& lines) {
    const size_t count = lines.size();
    struct cArrival {
        size_t mLine;
        cZKString mNick;
        // The row as the present list keeps it, once the row is found or made.
        twitch::cPresentViewer mEntry;
        bool mWritten = false;
        bool mBot = false;
        bool mFresh = false;
    };
    // The viewers in line order: JOIN names one, the names list (353) many.
    std::vector<cArrival> arrivals;
    const cZKString room = cTwitchChatSender::Target(Setting("channel"));
    for (size_t l = 0; l < count; ++l) {
        const cTwitchMessage& message = *lines[l];
        if (message.mCommandId == cTwitchMessage::kJoin) {
            // Twitch's echo of the bot's own JOIN: the bot is in the room.
            if (!mChannelJoined && IsBotLogin(message.Nick()) && cTwitchChatSender::Target(message.Param(0)) == room) {
                mChannelJoined = true;
                mJoinRefusal = "";
            }
            arrivals.push_back(cArrival{l, message.Nick(), {}});
            continue;
        }
        std::vector<cZKString> names;
        Trailing(message, 3).Split(names, cZKString(" "));
        for (const cZKString& name : names)
            if (name.Length() > 0) arrivals.push_back(cArrival{l, name, {}});
    }

    // The rows first, all in one transaction: each viewer found or made, each new arrival's
    // visit counted. Written again row by row if the transaction fails, so this builds its
    // records afresh each time it runs.
    const cZKString bot = BotLogin();
    qxdb::WriteBatch("twitch arrivals", [&](const qxdb::tBatchOpen& open) {
        qxdb::cKeptScope kept(mArrivalStatements);
        std::set<uint32> admitted;
        mHoldFollowChecks = true;
        for (cArrival& a : arrivals) {
            if (!open()) break;
            // A whole record for the statements only: what comes after them takes the entry
            // made from it, so a raid's thousands of records are never made on the heap.
            twitch::viewer v;
            a.mWritten = true;
            a.mBot = IsLoginOf(a.mNick, bot);
            if (a.mBot) {
                MapBotViewer(v, a.mNick, cZKString());
                continue;
            }
            a.mFresh = !v.SelectByNick(a.mNick);
            if (a.mFresh) {
                // The new row counts this arrival's visit itself (its first one and this login),
                // without an update after the insert.
                v.mVisitCount.Set(2);
                NewViewer(v, cZKString(), a.mNick, a.mNick, kRoleViewer, cZKString());
            } else {
                EnsureApplicationViewer(v);
            }
            a.mEntry = twitch::cPresentViewer(v.GetId(), v.GetViewerId(), v.GetNick(), v.GetServiceId());
            if (v.GetViewerId() == 0 || v.GetNick().Length() == 0) continue;
            if (mPresentById.Find(v.GetId(), AnyOfHash) != nullptr || !admitted.insert(v.GetId()).second) continue;
            if (!a.mFresh) v.UpdateLogin();
        }
        mHoldFollowChecks = false;
    });

    // Then, in line order, what the rest of the program sees: the follow checks of the new
    // viewers, the present list, the join events and the widget after each line.
    size_t a = 0;
    for (size_t l = 0; l < count; ++l) {
        for (; a < arrivals.size() && arrivals[a].mLine == l; ++a) {
            cArrival& arrival = arrivals[a];
            if (!arrival.mWritten || arrival.mBot) continue;
            if (arrival.mFresh) QueueFollowCheck(arrival.mEntry.mServiceId, arrival.mEntry.mNick);
            AdmitPresent(std::move(arrival.mEntry), nullptr);
        }
        UpdateViewerWidget(mPresent.size(), mViewerCount);
    }
}

void cQXTwitch::OnPartLine(const cTwitchMessage& message) {
    // The bot was never present: it does not leave either.
    if (IsBotLogin(message.Nick())) return;
    twitch::viewer viewer;
    if (viewer.SelectByNick(message.Nick())) OnPartChannelImpl(message.Param(0), viewer);
}

void cQXTwitch::OnModeLine(const cTwitchMessage& message) {
    const cZKString mode = message.Param(1);
    const bool added = mode.StartsWith(cZKString("+o"));
    // Only moderator changes are defined; other modes are ignored.
    if (!added && !mode.StartsWith(cZKString("-o"))) return;
    twitch::viewer viewer;
    if (!viewer.SelectByNick(message.Param(2))) {
        ZKDebugLog("no viewer record and getting usrmode? (%s)", message.Param(2).GetString());
        return;
    }
    cQXViewer app;
    if (!app.SelectById(viewer.GetId())) return;
    const uint32 kind = added ? uint32(kViewerModAdded) : uint32(kViewerModRemoved);
    const bool isMod = (app.GetRoles() & kRoleModerator) != 0;
    // "+o" adds the role to a viewer without it; "-o" takes it from a viewer who holds it.
    if (added == isMod) return;
    app.ApplyRoleChange(kind, &viewer);
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cViewerStatus> status(new ZK_NEW_TOP(kMemEvents, "cViewerStatus-twitch") cViewerStatus());
    if (status.Get() == nullptr) return;
    status->mService = GetId();
    status->mChannel = message.Param(0);
    status->mChannelId = 0;
    status->mViewerId = viewer.GetId();
    status->mStatus = kind;
    PostChatEvent(status.Get());
}

void cQXTwitch::OnUserState(const cTwitchMessage& message) {
    tAutoRefCount<cConfig> tags = ReadTags(message);
    const bool mod = tags.Get() != nullptr && tags->GetBool(Key("mod"), false);
    // The bot may send five times as many lines as a moderator or in its own channel. The line
    // is about the bot itself: that holds whether or not its row is known.
    cZKString channel = message.Param(0);
    if (channel.At(0) == '#') channel = channel.From(1);
    UseModeratorLimit(mod || IsBotLogin(channel));
    twitch::viewer viewer;
    const cZKString name = Tag(tags.Get(), "display-name");
    if (!viewer.SelectByNick(name)) {
        ZKDebugLog("no viewer record and getting USR_USERSTATE? (%s)", name.GetString());
        return;
    }
    cQXViewer app;
    if (!app.SelectById(viewer.GetId())) return;
    app.ApplyRoleChange(mod ? kViewerModAdded : kViewerModRemoved, &viewer);
    if (tags->GetBool(Key("subscriber"), false)) app.ApplyRoleChange(3, &viewer);
}

void cQXTwitch::OnUserNotice(const cTwitchMessage& message) {
    tAutoRefCount<cConfig> tags = ReadTags(message);
    if (Tag(tags.Get(), "msg-id") != "raid") return;
    tAutoRefCount<twitch::viewer> viewer(new ZK_NEW(kMemMisc, "twitch.viewer") twitch::viewer());
    const cZKString login = Tag(tags.Get(), "msg-param-login");
    if (!viewer->SelectByNick(login))
        NewViewer(*viewer, Tag(tags.Get(), "user-id"), login, Tag(tags.Get(), "msg-param-displayName"), kRoleViewer,
                  cZKString());
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cChannelHost> host(new ZK_NEW_TOP(kMemEvents, "cChannelHost") cChannelHost());
    if (host.Get() == nullptr) return;
    host->mService = GetId();
    host->mNick = viewer->mDisplayName.Get();
    host->mViewerId = viewer->GetId();
    host->mViewers = Tag(tags.Get(), "msg-param-viewerCount").ToUint32();
    host->mManual = 1;
    host->mKind = kHostRaid;
    PostChatEvent(host.Get());
}

void cQXTwitch::OnHostNotice(const cTwitchMessage& message) {
    tAutoRefCount<cConfig> tags = ReadTags(message);
    const cZKString kind = Tag(tags.Get(), "@msg-id");
    const cZKString text = Trailing(message, 1);
    const bool on = kind == "host_on";
    if ((on || kind == "host_off") && mEventHandler.Get() != nullptr) {
        tAutoRefCount<cChannelHost> host(new ZK_NEW_TOP(kMemEvents, "cChannelHost") cChannelHost());
        if (host.Get() != nullptr) {
            host->mService = GetId();
            host->mChannelId = 1;
            host->mNick = text;
            host->mViewerId = 0;
            host->mKind = on ? kHostHosting : kHostUnhosting;
            PostChatEvent(host.Get());
        }
    }
    ZKLog(6, kLogNETW, "NOTICE: %s: %s", kind.GetString(), text.GetString());
    OnJoinNotice(kind.Length() > 0 ? kind : Tag(tags.Get(), "msg-id"), message.Param(0));
}

void cQXTwitch::OnJoinNotice(const cZKString& kind, const cZKString& channel) {
    // Twitch answers a JOIN it refuses with this notice and no echo.
    if (mChannelJoined || kind != "msg_channel_suspended") return;
    if (cTwitchChatSender::Target(channel) != cTwitchChatSender::Target(Setting("channel"))) return;
    mJoinRefusal = "Twitch refused to join the channel: it does not exist or has been suspended";
    ZKLog(4, kLogNETW, "twitch chat: Twitch refused to join %s: it does not exist or has been suspended",
          LogText(cTwitchChatSender::Target(channel)).c_str());
}

bool cQXTwitch::IRC_OnPrivMsg(const cTwitchMessage& message) {
    const cZKString nick = message.Nick();
    const cZKString channel = message.Param(0);
    // A line without a sender ("PRIVMSG" bare) has nobody to answer or store.
    if (nick.Length() == 0) {
        ZKLogPeer(6, kLogNETW, "twitch chat: a PRIVMSG without a sender was dropped");
        return true;
    }
    // A present viewer is at hand; anyone else is loaded (or made) and announced.
    tAutoRefCount<twitch::viewer> record;
    twitch::cPresentViewer loaded;
    const twitch::cPresentViewer* viewer = FindPresent(nick);
    if (viewer == nullptr) {
        record = new ZK_NEW(kMemMisc, "twitch.viewer") twitch::viewer();
        if (record.Get() == nullptr) return true;
        AddChatterByNick(record, channel, nick);
        loaded = twitch::cPresentViewer(record->GetId(), record->GetViewerId(), record->GetNick(), record->GetServiceId());
        viewer = &loaded;
    }
    UpdateViewerWidget(mPresent.size(), mViewerCount);
    if (viewer->GetViewerId() == 0) {  // no row could be made: nothing to announce
        ZKLog(3, kLogNETW, "twitch chat: no viewer row for %s; the line is not handled", nick.GetString());
        return true;
    }
    if (IsChannelAccount(nick, cTwitchChatText::TagValue(message.mTags, "user-id"), viewer->GetServiceId()))
        MarkStreamer(viewer->GetId(), viewer->GetViewerId());

    // The text as the viewer typed it: whoever builds markup from it escapes it there.
    const cZKString text = cTwitchChatText::Trim(Trailing(message, 1));
    if (text.StartsWith(cZKString("!link "), cZKString::kNoCase)) {
        if (record.Get() == nullptr) {
            // The present list keeps no row: the link needs the whole one.
            record = new ZK_NEW(kMemMisc, "twitch.viewer") twitch::viewer();
            if (record.Get() == nullptr || !record->SelectById(viewer->GetViewerId())) return true;
        }
        OnLinkCommand(*record, cTwitchChatText::Trim(text.From(6)));
        return true;
    }

    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg-twitch") cChannelMsg());
    if (msg.Get() == nullptr || mEventHandler.Get() == nullptr) return true;
    msg->mFlags = TakeFirstChat(viewer->GetId()) ? uint32(kChannelMsgFirstChat) : 0u;
    msg->mWhisper = message.mCommandId == cTwitchMessage::kWhisper ? 1 : 0;
    msg->mService = GetId();
    msg->mChannel = cTwitchChatText::Trim(channel);
    // The room's id: a reply and a timeout go to the room of the line they answer.
    if (message.mCommandId != cTwitchMessage::kWhisper)
        msg->mChannelId = RoomId(cTwitchChatText::TagValue(message.mTags, "room-id"));
    msg->mNick = viewer->GetNick();
    msg->mViewerId = viewer->GetId();
    msg->mText = text;
    msg->mIcon = "/plugin/qxtwitch/icon-64.png";
    // Of the tags only "color" is used; it is read straight from the tag text, by the same rules
    // as the tag reader (the first tag keeps the '@', an empty value counts as missing).
    const cZKString color = cTwitchChatText::TagValue(message.mTags, "color");
    if (color.Length() > 0) msg->mColor = color.From(1).ToUint32(16);
    if (msg->mText.StartsWith(cZKString("ACTION"))) msg->mText = cTwitchChatText::Trim(msg->mText.From(6));
    PostChatEvent(msg.Get());
    return true;
}

bool cQXTwitch::IsChannelAccount(const cZKString& nick, const cZKString& userId, const cZKString& storedId) const {
    const cZKString channel = ChannelLogin();
    if (channel.Length() > 0 && nick.Compare(channel, cZKString::kNoCase) == 0) return true;
    const cZKString channelId = Setting("channelId");
    if (channelId.Length() == 0 || channelId == "0") return false;
    return (userId.Length() > 0 && userId == channelId) || (storedId.Length() > 0 && storedId == channelId);
}

void cQXTwitch::MarkStreamer(uint32 qxviewerid, uint32 rowId) {
    // Both records, as every role change keeps them: the application viewer's roles decide what
    // the streamer may do, the Twitch row's are copied to a viewer made for it again.
    twitch::viewer row;
    if (row.SelectById(rowId) && !IsStreamer(row.GetRoles()) && !row.ChangeRole(kRoleStreamer, true))
        ZKLog(3, kLogMAIN, "twitch chat: the streamer role of %s could not be stored", row.GetNick().GetString());
    cQXViewer app;
    if (!app.SelectById(qxviewerid) || IsStreamer(app.GetRoles())) return;
    app.SetRoles(RoleSet(app.GetRoles(), kRoleStreamer));
    if (!app.UpdateRoles()) {
        ZKLog(3, kLogMAIN, "twitch chat: the streamer role of viewer %u could not be stored", qxviewerid);
        return;
    }
    ZKLog(5, kLogMAIN, "twitch chat: %s chats from the channel's own account: the streamer", app.GetNick().GetString());
}

bool cQXTwitch::TakeLinkAttempt(const cZKString& nick, uint64 now) { return mLinkAttempts.Take(nick.ToLower(), now); }

void cQXTwitch::OnLinkCommand(twitch::viewer& viewer, const cZKString& token) {
    if (!TakeLinkAttempt(viewer.GetNick(), NowMs())) {
        ZKLog(5, kLogMAIN, "twitch link: too many attempts by %s, refused", viewer.GetNick().GetString());
        return;
    }
    // Tokens are letters only: anything else cannot be one and is not looked up.
    if (token.Length() != static_cast<size_t>(cQXViewer::kTokenBytes)) return;
    cQXViewer owner;
    if (!owner.SelectByToken(token)) return;
    const uint32 from = viewer.GetId();
    const uint32 to = owner.GetId();
    if (from == to) return;
    // The Twitch row is relinked and saved first, so nothing of it is lost if a later step
    // fails; the other services' rows of the old viewer follow, then the old viewer goes.
    viewer.mQXViewerId.Set(to);
    if (!viewer.Save()) {
        ZKLog(3, kLogMAIN, "twitch link: %s could not be relinked", viewer.GetNick().GetString());
        viewer.mQXViewerId.Set(from);
        return;
    }
    if (!qxconnectors::MergeLinkedViewer(from, to))
        ZKLog(3, kLogMAIN, "twitch link: the old viewer %u of %s could not be merged", from, viewer.GetNick().GetString());
    // The token is single use: its owner gets a new one.
    if (!owner.UpdateToken()) ZKLog(3, kLogMAIN, "twitch link: the used token could not be replaced");
    mJoinedIds.Erase(from, AnyOfHash);
    for (auto it = mPresent.begin(); it != mPresent.end(); ++it) {
        if (!it->NickIs(viewer.GetNick())) continue;
        mPresentById.Erase(it->GetId(), [it](tPresentList::iterator p) { return p == it; });
        it->mId = to;
        mPresentById.Insert(to, AnyOfHash, it);
    }
    ZKLog(5, kLogMAIN, "twitch link: %s linked to viewer %u", viewer.GetNick().GetString(), to);
    SendWhisperLine(Setting("channel"), viewer.GetNick(),
                    cZKString::Formatted("%s, you have successfully linked your twitch Id to your other account(s). ",
                                         viewer.GetNick().GetString()));
}
