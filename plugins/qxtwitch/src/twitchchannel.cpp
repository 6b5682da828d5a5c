// The channel table and the list of viewers present in the streamer's chat.
#include <algorithm>
#include <iterator>

#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "qxtwitch.h"
#include "qxuserlevels.h"
#include "zklog.h"

cZKString cQXTwitch::GetChannelCreateText() {
    cZKString sql("CREATE TABLE if not exists qxtwitch_channel");
    sql.AppendFormat("/*ver%04lu*/", 2ul);
    sql.Append("(");
    sql.Append(" channelid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(",enabled INTEGER");
    sql.AppendFormat(",name VARCHAR (%d) NOT NULL", 64);
    sql.AppendFormat(",follows_cursor VARCHAR (%d)", 64);
    sql.Append(")");
    return sql;
}

bool cQXTwitch::CreateChannelTable(cIDBConnection& db) {
    if (!ZKDB::CreateOrUpdateTable(&db, cZKString("qxtwitch_channel"), GetChannelCreateText(), 1,
                                   [](int32, cZKString& out) {
                                       out.Append(" channelid");
                                       out.Append(",enabled");
                                       out.Append(",name");
                                       out.Append(",follows_cursor");
                                   }))
        ZKLog(3, kLogDB, "cQXTwitch::CreateChannelTable - qxtwitch_channel could not be upgraded; the old table stays");
    return true;
}

cZKString cQXTwitch::ChannelLogin() const { return cTwitchChatText::Login(Setting("channel")); }

cZKString cQXTwitch::BotLogin() const { return cTwitchChatText::Login(Setting("botname")); }

bool cQXTwitch::IsBotLogin(const cZKString& nick) const { return IsLoginOf(nick, BotLogin()); }

bool cQXTwitch::IsLoginOf(const cZKString& nick, const cZKString& bot) {
    return bot.Length() > 0 && nick.Compare(bot, cZKString::kNoCase) == 0;
}

uint32 cQXTwitch::BotViewerId(const cZKString& bot) {
    if (bot.Length() == 0) return 0;
    cQXViewer viewer;
    cDBPredicate where;
    where.mWhere.Format("nick=? AND (roles & %u) != 0", static_cast<unsigned>(kRoleBot));
    where.AddWhereValue(bot);
    if (viewer.SelectAll(where, [] { return false; }) && viewer.GetId() != 0) return viewer.GetId();
    cQXViewer fresh;
    fresh.mNick.Set(bot);
    fresh.mDisplayName.Set(bot);
    fresh.SetRoles(RoleSet(fresh.GetRoles(), kRoleBot));
    if (!fresh.GenerateToken() || !fresh.Save()) {
        ZKLog(3, kLogMAIN, "cQXTwitch: no viewer record could be made for the bot %s", bot.GetString());
        return 0;
    }
    return fresh.GetId();
}

void cQXTwitch::MapBotViewer(twitch::viewer& viewer, const cZKString& login, const cZKString& serviceId) {
    const uint32 bot = BotViewerId(BotLogin());
    if (bot == 0) return;
    const bool known = (serviceId.Length() > 0 && viewer.SelectByServiceId(serviceId)) || viewer.SelectByNick(login);
    if (!known) {
        viewer.mNick.Set(login);
        viewer.mDisplayName.Set(login);
        viewer.SetRoles(RoleSet(viewer.GetRoles(), kRoleViewer));
    }
    if (serviceId.Length() > 0) viewer.mServiceId.Set(serviceId);
    if (known && viewer.GetId() == bot) return;
    viewer.mQXViewerId.Set(bot);
    if (!viewer.Save()) ZKLog(3, kLogMAIN, "cQXTwitch: the bot's Twitch row could not be linked to its viewer");
}

void cQXTwitch::AddChatterByNick(tAutoRefCount<twitch::viewer> viewer, const cZKString&, const cZKString& nick) {
    if (viewer.Get() == nullptr) return;
    if (IsBotLogin(nick)) {
        MapBotViewer(*viewer, nick, cZKString());
        return;
    }
    if (!viewer->SelectByNick(nick))
        NewViewer(*viewer, cZKString(), nick, nick, kRoleViewer, cZKString());
    else
        EnsureApplicationViewer(*viewer);
    OnJoinChannelImpl(viewer);
}

void cQXTwitch::AddChatter(tAutoRefCount<twitch::viewer> viewer, const cZKString&, const cZKString& serviceId,
                           const cZKString& login, const cZKString& displayName) {
    if (viewer.Get() == nullptr) return;
    if (IsBotLogin(login)) {
        MapBotViewer(*viewer, login, serviceId);
        return;
    }
    if (!viewer->SelectByServiceId(serviceId))
        NewViewer(*viewer, serviceId, login, displayName, kRoleViewer, cZKString());
    else
        EnsureApplicationViewer(*viewer);
    OnJoinChannelImpl(viewer);
}

template <class Event, class Viewer>
void cQXTwitch::PostViewerEvent(const char* tag, const Viewer& viewer) {
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<Event> event(new ZK_NEW_TOP(kMemEvents, tag) Event());
    if (event.Get() == nullptr) return;
    event->mService = GetId();
    event->mNick = viewer.GetNick();
    event->mViewerId = viewer.GetId();
    PostChatEvent(event.Get());
}

void cQXTwitch::OnJoinChannelImpl(tAutoRefCount<twitch::viewer> viewer) { AdmitViewer(viewer, true); }

void cQXTwitch::AdmitViewer(tAutoRefCount<twitch::viewer> viewer, bool countVisit) {
    if (viewer.Get() == nullptr) {
        ZKLog(5, kLogNETW, "OnJoinChannelImpl invalid viewer");
        return;
    }
    AdmitPresent(
        twitch::cPresentViewer(viewer->GetId(), viewer->GetViewerId(), viewer->GetNick(), viewer->GetServiceId()),
        countVisit ? viewer.Get() : nullptr);
}

void cQXTwitch::AdmitPresent(twitch::cPresentViewer entry, twitch::viewer* visit) {
    if (entry.GetViewerId() == 0 || entry.mNick.empty()) {
        ZKLog(5, kLogNETW, "OnJoinChannelImpl invalid viewer");
        return;
    }
    const uint32 id = entry.GetId();
    if (mPresentById.Find(id, AnyOfHash) != nullptr) return;
    mPresent.push_back(std::move(entry));
    const tPresentList::iterator added = std::prev(mPresent.end());
    mPresentById.Assign(id, AnyOfHash, added);
    // The latest viewer of a nick (in any case) is the one found under it.
    const cZKString nick = added->GetNick();
    mPresentByNick.Assign(NickHash(nick), [&nick](tPresentList::iterator p) { return SameNoCase(*p, nick); }, added);
    mJoinedIds.Insert(id, AnyOfHash, id);
    if (visit != nullptr) visit->UpdateLogin();
    PostViewerEvent<cChannelJoin>("cChannelJoin", *added);
    UpdateViewerWidget(mPresent.size(), mViewerCount);
    QueueFollowCheck(added->mServiceId, added->mNick);
}

void cQXTwitch::OnPartChannelImpl(const cZKString&, twitch::viewer& viewer) {
    mJoinedIds.Erase(viewer.GetId(), AnyOfHash);
    // The nick must match exactly (case-sensitive); the entry under the nick is nearly always the
    // one, so the list is walked only when it is not.
    auto found = mPresent.end();
    const tPresentList::iterator* byNick = FindByNick(viewer.GetNick());
    const bool nickIndexed = byNick != nullptr && (*byNick)->NickIs(viewer.GetNick());
    if (nickIndexed) found = *byNick;
    if (found == mPresent.end())
        found = std::find_if(mPresent.begin(), mPresent.end(),
                             [&viewer](const twitch::cPresentViewer& p) { return p.NickIs(viewer.GetNick()); });
    if (found != mPresent.end()) {
        // The nick's entry goes only when it is this one (another may hold the nick in other case).
        const auto isFound = [found](tPresentList::iterator p) { return p == found; };
        if (nickIndexed) mPresentByNick.Erase(NickHash(viewer.GetNick()), isFound);
        mPresentById.Erase(found->GetId(), isFound);
        mPresent.erase(found);
    }
    UpdateViewerWidget(mPresent.size(), mViewerCount);
    PostViewerEvent<cChannelPart>("cChannelPart", viewer);
}

bool cQXTwitch::TakeFirstChat(uint32 qxviewerid) { return mJoinedIds.Erase(qxviewerid, AnyOfHash); }

void cQXTwitch::PartAllViewers() {
    tPresentList present;
    present.swap(mPresent);
    mPresentByNick.Clear();
    mPresentById.Clear();
    for (const twitch::cPresentViewer& viewer : present) PostViewerEvent<cChannelPart>("cChannelPart", viewer);
    mJoinedIds.Clear();
    UpdateViewerWidget(0, mViewerCount);
}

const cQXTwitch::tPresentList::iterator* cQXTwitch::FindByNick(const cZKString& nick) const {
    return mPresentByNick.Find(NickHash(nick), [&nick](tPresentList::iterator p) { return SameNoCase(*p, nick); });
}

const twitch::cPresentViewer* cQXTwitch::FindPresent(const cZKString& nick) const {
    const tPresentList::iterator* it = FindByNick(nick);
    return it == nullptr ? nullptr : &**it;
}
