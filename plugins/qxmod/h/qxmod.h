#pragma once
// The chat moderation plugin "qxmod": sees every chat line first (priority 1), times out viewers
// whose lines break the streamer's filters (links, capitals, repeats, symbols, emotes, name
// colour changes, length), raises the word-list alert through the streamer's "!ews" command,
// and lets moderators grant time-limited waivers through script tokens. Lines it lets through
// get the moderated bit, which the commands plugin waits for.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qxevents.h"
#include "tcallback.h"
#include "zkeventhandler.h"
#include "zkmemory.h"
#include "zkplugin.h"
#include "zkstring.h"

namespace Json {
class Value;
}
class cIVQScript;
class cHttpTransaction;

namespace qxmod {
// The link pattern as a regular expression (the reference for the scanner below).
std::string BuildLinkPatternText();
// The first match of the link pattern in `text`, found in one pass over it: bytes [begin, end).
bool FindLink(std::string_view text, size_t& begin, size_t& end);
}  // namespace qxmod

class cDBQuerySelectById_QXViewer;
namespace qxdb {
template <class Q>
class cKeptQuery;
}

class cQXMod : public cZKPlugin {
public:
    // Filter ids shared by the chat handler and the waiver tokens; 6 is unused, 0 is none.
    enum eFilter : int32 {
        kFilterNone = 0,
        kFilterLink = 1,
        kFilterCaps = 2,
        kFilterSpam = 3,
        kFilterSymbols = 4,
        kFilterEmotes = 5,
        kFilterVerbose = 7,
    };
    static constexpr uint64 kRequestLifetimeMs = 60000;
    static constexpr size_t kMaxRequests = 10;

    // A filter's per-viewer history (spam: last text hash; colour: the window's colour).
    struct cSpam {
        uint32 mValue = 0;
        uint32 mCount = 0;
        uint64 mWindowEnd = 0;  // framework milliseconds
    };

    class cQXMod_Waiver : public tAtomicKnown<cIObject> {
    public:
        int32 mFilter = 0;
        cZKString mService;
        uint32 mViewerId = 0;
        cZKString mNick;
        uint32 mChannelId = 0;
        cZKString mChannel;
        uint32 mDuration = 0;  // seconds
        uint64 mExpires = 0;   // framework milliseconds
    };
    class cQXMod_WaiverRequest : public tAtomicKnown<cIObject> {
    public:
        cQXMod_WaiverRequest(int32 filter, const cZKString& nick, uint64 expires)
            : mFilter(filter), mNick(nick), mExpires(expires) {}
        int32 mFilter;
        cZKString mNick;
        uint64 mExpires;  // framework milliseconds
    };

    typedef std::function<uint64()> tClock;

    cQXMod();
    ~cQXMod() override;

    // cIPlugin.
    bool Init(uint32 flags) override;
    bool Shutdown() override;
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& out) override { return GetStatsJson(out); }
    cZKString GetId() override { return cZKString("qxmod"); }
    cZKString GetType() override { return cZKString("builtin"); }

    // {"enabled": pluginEnabled}; 0.
    int32 GetStatsJson(Json::Value& out);

    // Lists and pattern.
    void LoadEmotes();
    void FirstInitEWSWordList();

    // The filters; each reads its limits from the configuration at every call.
    bool CheckLink(const cZKString& text, bool remember);
    bool CheckEWS(const cZKString& text);
    bool CheckCaps(const cZKString& text);
    bool CheckSpam(uint32 nickHash, uint32 textHash);
    bool CheckSymbols(const cZKString& text);
    bool CheckEmotes(const cZKString& text);
    bool CheckColour(uint32 nickHash, uint32 colour);
    bool CheckVerbose(const cZKString& text);
    static void AppendFilterName(int filterId, cZKString& out);
    static int GetFilterId(const cZKString& textId);

    // Chat handling.
    uint32 OnChannelMsg(cChannelMsg* msg);
    uint32 OnChannelJoin(cChannelJoin* join);
    bool CheckWaiver(int filterId, const cZKString& nick);
    bool IsWaiverExpired(const cQXMod_Waiver& waiver);

    // Settings page.
    uint32 OnHttp(cHttpTransaction* t);
    void GetSettingsJson(Json::Value& out);
    // False with `message` naming the first posted setting outside its rule.
    bool CheckSettings(const Json::Value& body, std::string& message);
    // False (nothing stored) when the form names an emote file that is not a plain file name.
    bool SetSettingsFromForm(tAutoRefCount<cIConfig>& form);

    // Token handlers (the script service calls them with the token's working variables).
    cZKString OnWaiverToken(cIConfig* vars);
    cZKString OnRequestWaiverToken(cIConfig* vars);
    cZKString OnLastUrlToken(cIConfig* vars);
    cZKString OnModerateToken(cIConfig* vars);

    // Tests drive time: the framework clock in milliseconds and the wall clock in seconds.
    void SetClock(tClock frameworkMs, tClock wallSeconds);
    // Where the lists' files are read from ("<htlocal>/plugin/qxmod/" by default).
    void SetPluginFolder(const cZKString& folder) { mPluginFolder = folder; }
    const cZKString& GetPluginFolder();

    const cZKString& GetLastUrl() const { return mLastUrl; }
    const std::vector<cZKString>& GetEmotes() const { return mEmotes; }
    const std::vector<cZKString>& GetEWSWords() const { return mEWSWords; }
    size_t GetWaiverCount() const { return mWaivers.size(); }
    size_t GetRequestCount() const { return mWaiverRequests.size(); }

private:
    // The viewer lookup every chat line makes, prepared once.
    struct cKept;
    std::unique_ptr<cKept> mKept;
    void WriteDefaults();
    void RegisterTokens();
    void RemoveTokens();
    uint64 NowMs() const;
    uint64 NowSeconds() const;
    // Appends the list text of a file: non-empty lines joined without separator.
    static bool ReadListFile(const cZKString& path, cZKString& out);
    static void ParseList(const cZKString& text, std::vector<cZKString>& out, const char* failure, bool* ok);
    // The notice text: the streamer's template expanded once, with the nick inserted literally
    // wherever the template says "$(name)".
    cZKString ExpandNotice(const cZKString& templ, const cZKString& nick);
    void PostExpiryNotice(const cQXMod_Waiver& waiver);
    // True when the launcher setting names a program and it was started with the link.
    bool LaunchUrl(const cZKString& url);

    cZKString mLastUrl;
    tAutoRefCount<CallbackBase> mOnChannelMsg;
    tAutoRefCount<CallbackBase> mOnChannelJoin;
    tAutoRefCount<CallbackBase> mOnHttp;
    uint64 mNextHousekeeping = 0;
    uint32 mHousekeepingInterval = 1000;
    cZKString mDataUrl;
    cZKString mConfigUrl;
    std::map<uint32, cSpam> mSpamHistory;
    std::map<uint32, cSpam> mColourHistory;
    std::vector<cZKString> mEmotes;
    std::vector<cZKString> mEWSWords;
    std::multimap<int32, tAutoRefCount<cQXMod_Waiver>> mWaivers;
    std::deque<tAutoRefCount<cQXMod_WaiverRequest>> mWaiverRequests;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIVQScript> mScript;
    cZKString mPluginFolder;
    tClock mClockMs;
    tClock mClockSeconds;
};
