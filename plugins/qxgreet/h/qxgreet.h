#pragma once
// The greeting plugin ("qxgreet"): while the stream is live every viewer who joins gets a
// greeting of their own; otherwise joins are collected and announced together once per period
// ("massGreetDelay" seconds). Leaving viewers get a parting each or, with mass partings on, one
// per period. The texts are script templates kept in the table qxgreet_msg; each line carries
// its own values of the variables it uses (name, namelink, names, abselection), which the
// connector that sends it expands with.
#include <json/value.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "qxevents.h"
#include "qxgreet_model.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "zkeventhandler.h"
#include "zkmemory.h"
#include "zkplugin.h"

class cQXGreet : public cZKPlugin {
public:
    // Viewers waiting for a mass message in one chat: the first kMaxListedNames names (the text
    // shows no more) and how many there are.
    struct cWaiting {
        std::vector<cZKString> mNames;
        uint64 mCount = 0;
    };
    // By (service, channel).
    typedef std::map<std::pair<cZKString, cZKString>, cWaiting, std::less<std::pair<cZKString, cZKString>>,
                     cNewZKSTLAllocator<std::pair<const std::pair<cZKString, cZKString>, cWaiting>>>
        tWaitingMap;

    static constexpr const char* kPluginId = "qxgreet";
    static constexpr size_t kMaxListedNames = 5;
    // The chat message bits of a greeting: moderated, the bot's own line, a template.
    static constexpr uint32 kMessageFlags = kChannelMsgModerated | kChannelMsgReply | kChannelMsgTemplate;
    static constexpr const char* kPartingIcon = "/images/chirpadoo_34x34.png";
    // The viewer's channel page; "namelink" is this and the name.
    static constexpr const char* kTwitchSite = "twitch.tv/";

    enum eRule : uint32 { kRuleStatic = 1, kRuleRandom = 2, kRuleSequential = 3, kRuleOrdered = 4 };

    cQXGreet();
    ~cQXGreet() override;

    // Needs the database and the event handler (false without one, nothing registered). Creates
    // the table; the first start writes the default messages and settings together. Registers
    // the routes (with a web server) and the join, part and channel-status subscriptions.
    bool Init(uint32 number) override;
    // Withdraws the routes and subscriptions; safe to call twice.
    bool Shutdown() override;
    // Sends the mass messages whose period is over, while the plugin is on.
    int32 Update(uint32 tick, float elapsed) override;
    // "enabled".
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The clock the mass periods are measured with, in milliseconds (the framework's by default).
    void SetClock(std::function<uint64()> clock) { mNow = std::move(clock); }

    uint32 OnChannelJoin(cChannelJoin* join);
    uint32 OnChannelPart(cChannelPart* part);
    uint32 OnChannelStatus(cChannelStatus* status);
    void FlushMassGreet();
    void FlushMassPart();
    // One message per chat with waiting viewers (their lists emptied); nothing for an empty text.
    void SendMassMessages(tWaitingMap& waiting, const cZKString& text);

    // Route handlers: 1 answered, 0 not this handler's method and path.
    uint32 OnHttpPlugin(cHttpTransaction* t);
    uint32 OnHttpSettings(cHttpTransaction* t);
    uint32 OnHttpGreeting(cHttpTransaction* t);
    uint32 OnHttpGreetings(cHttpTransaction* t);
    uint32 OnHttpOptions(cHttpTransaction* t);

    bool IsLive() const { return mStreamStatus == kChannelStatusOnline; }
    const tWaitingMap& GetMassGreetNames() const { return mMassGreetNames; }
    const tWaitingMap& GetMassPartNames() const { return mMassPartNames; }

private:
    bool WriteDefaults();
    // Picks the single message into `record` by the rule setting; the id setting follows it.
    void Choose(cQXGreet_Msg& record, const char* category, const cAssetKey& idKey, const cAssetKey& ruleKey);
    // Posts one of the plugin's lines to the chat of (service, channel) with its values.
    void Post(const cZKString& service, const cZKString& channel, const cZKString& text, tAutoRefCount<cIConfig> values,
              const char* icon);
    // Sets the shared script variables too (for texts that read them outside the line).
    void SetVariables(cIConfig& values);
    void Collect(tWaitingMap& waiting, const cZKString& service, const cZKString& channel, const cZKString& name);
    void Flush(uint64& next, const cAssetKey& delayKey, const cAssetKey& idKey, cQXGreet_Msg& record,
               tWaitingMap& waiting, bool emptyWhenMissing);
    uint32 Number(const cAssetKey& key);
    bool Switch(const cAssetKey& key);
    bool Switch(const cZKCachedSwitch& value) const { return value.Get(mConfig.Get()); }
    Json::Value SaveSettings(cHttpTransaction* t, const cAssetKey* const* keys, const bool* isBool, const char* title);
    // The message form's post: a new message (id -1, none, or one no message has) or a change of
    // a stored one, each field checked; what the post leaves out keeps its value.
    Json::Value SaveGreeting(cHttpTransaction* t);
    uint64 Now() const { return mNow(); }

    std::function<uint64()> mNow;
    int32 mStreamStatus = 0;
    tAutoRefCount<CallbackBase> mJoinCallback, mPartCallback, mStatusCallback;
    uint64 mNextMassGreet = 0;
    uint64 mNextMassPart = 0;
    tWaitingMap mMassGreetNames;
    tWaitingMap mMassPartNames;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    cQXGreet_Msg mGreetMsg, mPartMsg, mMassGreetMsg, mMassPartMsg;
    cZKString mUrlDataPlugin, mUrlConfigPlugin, mUrlDataGreetSettings, mUrlConfigGreetSettings,
        mUrlDataPartSettings, mUrlConfigPartSettings, mUrlDataGreeting, mUrlConfigGreeting, mUrlDeleteGreeting,
        mUrlDataGreetings, mUrlOptionsGreetings, mUrlOptionsPartings, mUrlOptionsMassGreetings,
        mUrlOptionsMassPartings, mUrlOptionsOfflines, mUrlOptionsSelectionRules;
    cAssetKey mKeyCurrentGreetId, mKeyNextGreetRule, mKeyMassGreetDelay, mKeyCurrentMassGreetId, mKeyCurrentPartId,
        mKeyNextPartRule, mKeyMassPartDelay, mKeyCurrentMassPartId, mKeyCurrentOfflineId;
    // The switches every join and part asks for, read through the store's change stamp.
    cZKCachedSwitch mGreetEnabled, mMassGreetEnabled, mPartEnabled, mMassPartEnabled;
};
