#include "qxconnector_link.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dbinterfaces.h"
#include "qxaccount_iface.h"
#include "qxevents.h"
#include "qxtemplate.h"
#include "qxconnector_rows.h"
#include "qxdatabase.h"
#include "qxviewer_model.h"
#include "zkapplication.h"
#include "zkframework.h"
#include "zkeventdelivery.h"
#include "zklog.h"
#include "zkplugin.h"
#include "zkprocess.h"

namespace qxconnectors {

bool cLinkAttempts::Take(const cZKString& who, uint64 now) {
    std::deque<uint64>& times = mTimes[who];
    while (!times.empty() && times.front() + mWindowMs <= now) times.pop_front();
    if (times.size() >= mAttempts) return false;
    times.push_back(now);
    return true;
}

bool MergeLinkedViewer(uint32 from, uint32 to) {
    if (from == 0 || from == to) return true;
    tAutoRefCount<cIDBConnection> db = ZKServiceRef<cIDBConnection>(kSID_Database);
    // Everything of the old viewer moves in one step, or nothing does.
    qxdb::cTransaction merge("qxviewerlink");
    if (db.Get() == nullptr || !merge.IsOpen() || !RelinkConnectorRows(db.Get(), from, to)) {
        ZKLog(3, kLogMAIN, "MergeLinkedViewer - the rows of viewer %u could not be moved to %u", from, to);
        return false;
    }
    // Balances go before the viewer: the loyalty plugin keys them by viewer id.
    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    cIQXAccount* account = nullptr;
    if (app != nullptr && app->QueryPluginInterface(cIQXAccount::kIID, reinterpret_cast<void**>(&account)) &&
        account != nullptr) {
        account->MergeAccounts(from, to);
        account->Release();
    }
    // The plugins' rows and what they hold in memory, the old record's extra data, then the old
    // record itself.
    if (!cQXViewer::MergeInto(from, to) || !merge.Commit()) {
        ZKLog(3, kLogMAIN, "MergeLinkedViewer - viewer %u could not be merged into %u", from, to);
        return false;
    }
    return true;
}

uint32 LinkToTokenOwner(cQXViewer& row, const cZKString& token, cLinkAttempts& attempts, const cZKString& who,
                        uint64 now, const char* service, const cZKString& label) {
    if (!attempts.Take(who, now)) {
        ZKLog(5, kLogMAIN, "%s link: too many attempts by %s, refused", service, label.GetString());
        return 0;
    }
    // Tokens are always of full length: anything else cannot be one and is not looked up.
    if (token.Length() != static_cast<size_t>(cQXViewer::kTokenBytes)) return 0;
    cQXViewer owner;
    if (!owner.SelectByToken(token)) return 0;
    const uint32 from = row.GetId();
    const uint32 to = owner.GetId();
    if (from == to) return 0;
    // The row is relinked and saved first, so nothing of it is lost if a later step fails; the
    // old viewer's other rows and balances then follow, and the old viewer goes.
    row.mQXViewerId.Set(to);
    if (!row.Save()) {
        ZKLog(3, kLogMAIN, "%s link: %s could not be relinked", service, label.GetString());
        row.mQXViewerId.Set(from);
        return 0;
    }
    if (!MergeLinkedViewer(from, to))
        ZKLog(3, kLogMAIN, "%s link: the old viewer %u of %s could not be merged", service, from, label.GetString());
    if (!owner.UpdateToken()) ZKLog(3, kLogMAIN, "%s link: the used token could not be replaced", service);
    ZKLog(5, kLogMAIN, "%s link: %s linked to viewer %u", service, label.GetString(), to);
    return to;
}

cZKString RelayedLine(const cZKString& service, const cZKString& nick, const cZKString& text) {
    cZKString label = service;
    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    cIPlugin* source = nullptr;
    if (app != nullptr && app->GetPlugin(service, &source) && source != nullptr) {
        label = source->GetLabel();
        source->Release();
    }
    cZKString line = cZKString::Formatted("[%s] ", label.GetString());
    line += nick;
    line += ": ";
    line += text;
    return line;
}

}  // namespace qxconnectors

std::vector<cZKString> qxconnectors::CutPieces(const cZKString& text, size_t limit) {
    std::vector<cZKString> pieces;
    const char* bytes = text.GetString();
    const size_t length = text.Length();
    size_t at = 0;
    while (at < length && limit > 0) {
        size_t end = std::min(length, at + limit);
        // Never inside a character: back up over continuation bytes.
        if (end < length)
            while (end > at && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
        if (end == at) end = std::min(length, at + limit);
        pieces.emplace_back(cZKString(std::string(bytes + at, end - at).c_str()));
        at = end;
    }
    return pieces;
}

bool qxconnectors::BotLineMayLeave(const cChannelMsg& msg) {
    // The rows of the window the line was made in, and those its expansion wrote in this event's
    // handling (a token adding a quote), are committed before it leaves; it leaves only when both
    // were stored.
    cZKWriteScope* writes = cZKWriteScope::Innermost();
    const bool expansionStored = writes == nullptr || writes->Committed();
    if (!qxdb::LineLost(msg, true) && expansionStored) return true;
    ZKLog(4, kLogDB, "%s - a bot line tells of rows that were not stored; not sent", msg.mTargetService.GetString());
    return false;
}

cZKString qxconnectors::OutgoingLine(const cChannelMsg& msg, bool bridge, cIVQScript* script) {
    const bool fromBot = msg.mService == "qx";
    if (!fromBot && !bridge) return cZKString();
    // Local-only lines stay here; a whisper is never said aloud.
    if (msg.HasFlag(kChannelMsgLocal) || msg.mWhisper == 1) return cZKString();
    // Another service's account link carries a token: never relayed.
    if (!fromBot && msg.mText.StartsWith(cZKString("!link "), cZKString::kNoCase)) return cZKString();
    // The bot's template as every receiver of the line gets it (expanded once); a relayed line is
    // said as it came. Expanded before the check: the rows its tokens write are the line's too.
    cZKString line = fromBot ? QXSaidText(msg, script) : RelayedLine(msg.mService, msg.mNick, msg.mText);
    if (fromBot && !BotLineMayLeave(msg)) return cZKString();
    line.Trim(' ');
    return line;
}

cZKString qxconnectors::ConnectorOfService(const cZKString& service) {
    static const char* const kConnectors[][2] = {
        {"twitch", "qxtwitch"}, {"youtube", "qxyoutube"}, {"discord", "qxdiscord"}};
    for (const auto& row : kConnectors)
        if (service == row[0]) return cZKString(row[1]);
    return service;
}

namespace qxconnectors {

void cLeftReplies::Leave(const cZKString& chat, uint64 now, size_t replies, const char* why, const char* what) {
    if (replies == 0) return;
    if (mCount > 0 && (!(mChat == chat) || std::strcmp(mWhy, why) != 0 || std::strcmp(mWhat, what) != 0)) End();
    mChat = chat;
    mWhy = why;
    mWhat = what;
    mCount += replies;
    mTotal += replies;
    mLast = now;
}

void cLeftReplies::Tick(uint64 now) {
    if (mCount > 0 && now >= mLast + kEpisodeEndsMs) End();
}

void cLeftReplies::End() {
    if (mCount == 0) return;
    ZKLog(5, kLogNETW, "%s: %zu %s %s were not sent: %s", mWho, mCount, mWhat, mChat.GetString(), mWhy);
    mCount = 0;
}

}  // namespace qxconnectors
