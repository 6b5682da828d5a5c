// Channel presence and viewer housekeeping: one statistics row per channel event, the list of
// viewers present in chat (and its widget messages), the greeting when a chat connection comes
// up, and the streamer's own viewer record.
#include <algorithm>

#include "chirpadoo_app.h"
#include "qxdatabase.h"
#include "qxevents.h"
#include "qxtemplate.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "qxviewer_queries.h"
#include "qxviewerstat_model.h"
#include "qxviewerstat_queries.h"
#include "vqscript.h"
#include "zkassert.h"
#include "zkeventdelivery.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zktime.h"
#include "chirpadoo_fw.h"

namespace {

// Statistics kinds of qxviewerstat written here.
enum eViewerStatType : uint32 {
    kStatFollows = 2,
    kStatSubs = 4,
    kStatJoins = 6,
    kStatParts = 7,
    kStatTimeouts = 8,
    kStatBans = 9,
    kStatUnbans = 10,
    kStatStreamOnline = 16,
    kStatHosted = 17,
    kStatHosting = 18,
};

constexpr const char* kProtocol = "ChirpadooWS";


Json::Value JsonText(const cZKString& text) { return Json::Value(text.GetString()); }

cZKString IdKey(uint32 id) {
    cZKString key;
    key.Format("%lu", static_cast<unsigned long>(id));
    return key;
}

}  // namespace

void cChirpadoo_App::WriteViewerStat(const cZKString& service, uint32 type, uint32 value, uint32 viewerId,
                                     const cZKString* nick) {
    // Kept as plain values until the flush writes them with the others in one transaction (a
    // raid brings thousands): one record is filled for each row then, none is made per event.
    cPendingStat stat;
    stat.mTs = static_cast<uint64>(ZKTime::Now());
    stat.mService.assign(service.GetString(), service.Length());
    stat.mType = type;
    stat.mValue = value;
    stat.mWithViewer = nick != nullptr;
    if (nick != nullptr) {
        stat.mViewerId = viewerId;
        stat.mNick.assign(nick->GetString(), nick->Length());
    }
    mPendingStats.push_back(std::move(stat));
}

void cChirpadoo_App::FlushViewerStats() {
    if (mPendingStats.empty()) return;
    std::vector<cPendingStat> rows;
    rows.swap(mPendingStats);
    tAutoRefCount<cQXViewerStat> row(new ZK_NEW(kMemDatabase, "cQXViewerStat") cQXViewerStat());
    if (row.Get() == nullptr) return;
    qxdb::WriteBatch("viewer statistics", [&row, &rows, this](const qxdb::tBatchOpen& open) {
        qxdb::cKeptScope kept(mPresenceStatements);
        for (const cPendingStat& stat : rows) {
            if (!open()) return;
            // A failed insert is logged by the database layer; the others go on regardless.
            // Written again after a batch that was given up: the id it got then is gone.
            row->mId.SetNull();
            row->mTs.Set(stat.mTs);
            row->mService.Set(stat.mService.c_str());
            row->mType.Set(stat.mType);
            row->mValue.Set(stat.mValue);
            if (stat.mWithViewer) {
                row->mQXViewerId.Set(stat.mViewerId);
                row->mQXViewerNick.Set(stat.mNick.c_str());
            } else {
                row->mQXViewerId.SetNull();
                row->mQXViewerNick.Set(nullptr, 0);
            }
            row->Insert();
        }
    });
}

uint32 cChirpadoo_App::OnChannelStatus(cChannelStatus* event) {
    switch (event->mStatus) {
        case kChannelStatusOnline:
            WriteViewerStat(event->mService, kStatStreamOnline, 1, 0, nullptr);
            break;
        case kChannelStatusOffline:
            WriteViewerStat(event->mService, kStatStreamOnline, 0, 0, nullptr);
            break;
        case kChannelStatusJoined: {
            cIConfig* c = mAppConfig.Get();
            if (c == nullptr || !c->GetBool(cAssetKey("enableGreeting"), false)) break;
            if (mEventHandler.Get() == nullptr) break;
            tAutoRefCount<cChannelMsg> msg(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
            if (msg.Get() == nullptr) break;
            msg->mService = "qx";
            msg->mTargetService = event->mService;
            msg->mText = c->GetString(cAssetKey("greeting"));
            // The streamer's text is a template, expanded once for every receiver (QXSaidText).
            msg->mFlags = kChannelMsgModerated | kChannelMsgReply | kChannelMsgTemplate;
            mEventHandler->PostEvent(msg.Get());
            break;
        }
        default:
            break;
    }
    return 0;
}

uint32 cChirpadoo_App::OnChannelMsgPosted(cChannelMsg* msg) {
    if (msg == nullptr || msg->mService != "qx" || !qxdb::LineLost(*msg, false)) return 0;
    ZKLog(4, kLogDB, "a bot line made while writing rows that were not stored is not said");
    return 1;
}

uint32 cChirpadoo_App::OnChannelMsgDelivered(cChannelMsg* msg) {
    if (msg != nullptr) QXSaidText(*msg);
    return 0;
}

bool cChirpadoo_App::cDecimalOrder::operator()(uint32 a, uint32 b) const {
    // The order of the ids' decimal texts, without writing them: the shorter one is scaled to the
    // other's number of digits; equal then means it is the other's prefix, which sorts first.
    auto digits = [](uint64 v) {
        int n = 1;
        while (v >= 10) v /= 10, ++n;
        return n;
    };
    uint64 left = a;
    uint64 right = b;
    const int l = digits(left);
    const int r = digits(right);
    for (int i = l; i < r; ++i) left *= 10;
    for (int i = r; i < l; ++i) right *= 10;
    return left != right ? left < right : l < r;
}

Json::Value cChirpadoo_App::PresentEntry(uint32 viewerId, const cPresentViewer& viewer) const {
    cZKString roles;
    FormatUserLevelFlags(viewer.mRoles, roles);
    cZKString icon;
    icon.Format("/plugin/%s/icon-64.png", mPresentServices[viewer.mService].GetString());
    Json::Value entry(Json::objectValue);
    entry["viewerid"] = Json::Value(static_cast<Json::UInt>(viewerId));
    entry["nick"] = Json::Value(viewer.mNick.c_str());
    entry["roles"] = JsonText(roles);
    entry["icon"] = JsonText(icon);
    return entry;
}

Json::Value cChirpadoo_App::GetViewers() const {
    Json::Value viewers(Json::objectValue);
    for (const auto& [id, viewer] : mPresentViewers) viewers[IdKey(id).GetString()] = PresentEntry(id, viewer);
    return viewers;
}

uint32 cChirpadoo_App::OnChannelJoin(cChannelJoin* event) {
    if (event->mViewerId == 0) {
        ZKDebugLog("unknown viewer is joining?!?! 0,%s", event->mNick.GetString());
        return 0;
    }
    // The joins of one delivery are taken together at its end: a raid's thousands read their
    // rows in one read transaction instead of one each. Outside a delivery, at once.
    mPendingJoins.push_back({event->mViewerId, event->mService, event->mNick});
    if (mPendingJoins.size() == 1 && !ZKCallAtDeliveryEnd(static_cast<cIObject*>(this), &TakePendingJoinsOf))
        TakePendingJoins();
    return 0;
}

void cChirpadoo_App::TakePendingJoinsOf(cIObject* self) { static_cast<cChirpadoo_App*>(self)->TakePendingJoins(); }

void cChirpadoo_App::TakePendingJoins() {
    if (mPendingJoins.empty()) return;
    std::vector<cPendingJoin> joins;
    joins.swap(mPendingJoins);
    // Only the nick and the roles are read, on a statement kept for joins. Nothing is written:
    // the transaction only holds one read of the file for all of them.
    qxdb::cKeptScope kept(mPresenceStatements);
    qxdb::cTransaction reading("qxjoins");
    using Lookup = cDBQuerySelectNickRoles_QXViewer;
    for (const cPendingJoin& join : joins) {
        uint32 id = 0;
        uint32 roles = 0;
        cZKString nick;
        const bool found = qxdb::RunOnDatabase<Lookup>(
            Lookup::kName, [&join](Lookup& q) { q.mRec.mQXViewerId.Set(join.mViewerId); },
            [&](Lookup& q) {
                id = q.mOut.GetId();
                roles = q.mOut.GetRoles();
                nick = q.mOut.GetNick();
            });
        if (!found || id == 0) {
            ZKDebugLog("unknown viewer is joining?!?! %lu,%s", static_cast<unsigned long>(join.mViewerId),
                       join.mNick.GetString());
            continue;
        }
        WriteViewerStat(join.mService, kStatJoins, 1, id, &nick);

        uint32 service = 0;
        while (service < mPresentServices.size() && mPresentServices[service] != join.mService) ++service;
        if (service == mPresentServices.size()) mPresentServices.push_back(join.mService);
        cPresentViewer& present = mPresentViewers[id];
        present.mNick.assign(join.mNick.GetString(), join.mNick.Length());
        present.mRoles = roles;
        present.mService = service;

        if (ViewersWidgetOn()) {
            Json::Value msg = ViewersListMessage("join");
            msg["items"].append(PresentEntry(id, present));
            mWebSocketD->SendJson(cZKString(kProtocol), msg);
        }
    }
    reading.Commit();
}

uint32 cChirpadoo_App::OnChannelPart(cChannelPart* event) {
    // A join still waiting for its delivery's end came before this part.
    TakePendingJoins();
    WriteViewerStat(event->mService, kStatParts, 1, event->mViewerId, &event->mNick);
    mPresentViewers.erase(event->mViewerId);

    if (ViewersWidgetOn()) {
        Json::Value msg = ViewersListMessage("part");
        Json::Value item(Json::objectValue);
        item["viewerid"] = Json::Value(static_cast<Json::UInt>(event->mViewerId));
        msg["items"].append(item);
        mWebSocketD->SendJson(cZKString(kProtocol), msg);
    }
    return 0;
}

uint32 cChirpadoo_App::OnChannelHost(cChannelHost* event) {
    switch (event->mKind) {
        case kHostHosted:
            WriteViewerStat(event->mService, kStatHosted, 1, event->mViewerId, &event->mNick);
            break;
        case kHostUnhosted:
            WriteViewerStat(event->mService, kStatHosted, 0, event->mViewerId, &event->mNick);
            break;
        case kHostHosting:
            WriteViewerStat(event->mService, kStatHosting, 1, 0, nullptr);
            break;
        case kHostUnhosting:
            WriteViewerStat(event->mService, kStatHosting, 0, 0, nullptr);
            break;
        default:
            break;
    }
    return 0;
}

uint32 cChirpadoo_App::OnChannelFollow(cChannelFollow* event) {
    WriteViewerStat(event->mService, kStatFollows, event->mFollowed == 1 ? 1 : 0, event->mViewerId, &event->mNick);
    return 0;
}

uint32 cChirpadoo_App::OnChannelSub(cChannelSub* event) {
    WriteViewerStat(event->mService, kStatSubs, 1, event->mViewerId, &event->mNick);
    return 0;
}

uint32 cChirpadoo_App::OnChannelModeration(cChannelModeration* event) {
    uint32 type = 0;
    switch (event->mAction) {
        case kModerationTimeout:
            type = kStatTimeouts;
            break;
        case kModerationBan:
            type = kStatBans;
            break;
        case kModerationUnban:
            type = kStatUnbans;
            break;
        default:
            return 0;
    }
    WriteViewerStat(event->mService, type, 1, event->mViewerId, &event->mNick);
    return 0;
}

bool cChirpadoo_App::UpdateStreamerViewer(const cZKString& nick) {
    if (mStreamerViewerOverride) return mStreamerViewerOverride(nick);
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return false;
    if (nick == c->GetString(cAssetKey("streamer_nick"))) return true;
    cIConfig* fw = FwConfig();
    if (mConfigNoSave) {
        // The stored settings could not be read: their streamer_viewerid is unknown, so a record
        // written now would be a second streamer. The nick holds until the program stops.
        ZKLog(3, kLogMAIN, "UpdateStreamerViewer(%s) - the settings were not readable at start; no streamer record "
                           "is written this run", nick.GetString());
        c->SetString(cAssetKey("streamer_nick"), nick);
        fw->SetString(cAssetKey("streamer_nick"), nick);
        if (tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script); script.Get() != nullptr)
            script->GetTokens()[cAssetKey::FromText("streamer")] = cToken(nick);
        return true;
    }

    tAutoRefCount<cQXViewer> viewer(new ZK_NEW(kMemDatabase, "cQXViewer") cQXViewer());
    if (viewer.Get() == nullptr) return false;
    const bool renamed = viewer->SelectById(c->GetUint32(cAssetKey("streamer_viewerid"), 0));
    viewer->mNick.Set(nick);
    if (!renamed) {
        viewer->mDisplayName.Set(nick);
        viewer->SetRoles(kRoleStreamer);
        viewer->mService.Set(cZKString("qx"));
        viewer->GenerateToken();
    }
    if (!viewer->Save()) {
        // The settings keep the nick the record holds; the database layer said why.
        ZKLog(3, kLogMAIN, "UpdateStreamerViewer(%s) - the streamer record could not be stored", nick.GetString());
        return false;
    }
    c->SetString(cAssetKey("streamer_nick"), nick);
    fw->SetString(cAssetKey("streamer_nick"), viewer->GetNick());
    if (!renamed) {
        c->SetUint32(cAssetKey("streamer_viewerid"), viewer->GetId());
        fw->SetUint32(cAssetKey("streamer_viewerid"), viewer->GetId());
    }

    if (tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script); script.Get() != nullptr)
        script->GetTokens()[cAssetKey::FromText("streamer")] = cToken(viewer->GetNick());

    if (mEventHandler.Get() != nullptr) {
        tAutoRefCount<cUserCreate> created(new ZK_NEW(kMemEvents, "cUserCreate") cUserCreate());
        if (created.Get() != nullptr) {
            created->mViewerId = viewer->GetId();
            created->mNick = viewer->GetNick();
            mEventHandler->PostEvent(created.Get());
        }
    }
    return true;
}
