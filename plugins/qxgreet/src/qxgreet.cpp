#include "qxgreet.h"

#include <cstdlib>

#include "config.h"
#include "config_model.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxplugin_registry.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkframework.h"
#include "zkkeyname.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkservice.h"

namespace {

using zkkeyname::Key;

// The messages a new installation starts with; the settings' defaults name them by id 1 to 5.
struct cDefaultMessage {
    const char* mCategory;
    const char* mText;
};
constexpr cDefaultMessage kDefaultMessages[] = {
    {"greet", "/me welcomes $(name)."},
    {"part", "/me waves bye to $(name)."},
    {"massgreet", "Look who's here: $(names) $(?:, \".\", \"more lurkers.\")."},
    {"masspart", "G'bye $(names) quitters."},
    {"offline", "Hey there! $(streamer) is currently offline. Come back $(streamer_schedule)."},
};

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;
constexpr int64 kAll32 = 0xFFFFFFFFll;

// 0 (no message) or the id of a stored message.
bool IsMessageOrNone(int64 id) {
    cQXGreet_Msg message;
    return id == 0 || (id > 0 && id <= kAll32 && message.SelectById(static_cast<uint32>(id)));
}

}  // namespace

cQXGreet::cQXGreet()
    : mNow([] { return GetFrameworkTime(kTimeMilliseconds); }),
      mUrlDataPlugin("/plugin/qxgreet/data/plugin"),
      mUrlConfigPlugin("/plugin/qxgreet/config/plugin"),
      mUrlDataGreetSettings("/plugin/qxgreet/data/greetsettings"),
      mUrlConfigGreetSettings("/plugin/qxgreet/config/greetsettings"),
      mUrlDataPartSettings("/plugin/qxgreet/data/partsettings"),
      mUrlConfigPartSettings("/plugin/qxgreet/config/partsettings"),
      mUrlDataGreeting("/plugin/qxgreet/data/greeting"),
      mUrlConfigGreeting("/plugin/qxgreet/config/greeting"),
      mUrlDeleteGreeting("/plugin/qxgreet/delete/greeting"),
      mUrlDataGreetings("/plugin/qxgreet/data/greetings"),
      mUrlOptionsGreetings("/plugin/qxgreet/options/greetings"),
      mUrlOptionsPartings("/plugin/qxgreet/options/partings"),
      mUrlOptionsMassGreetings("/plugin/qxgreet/options/massgreetings"),
      mUrlOptionsMassPartings("/plugin/qxgreet/options/masspartings"),
      mUrlOptionsOfflines("/plugin/qxgreet/options/offlines"),
      mUrlOptionsSelectionRules("/plugin/qxgreet/options/selection_rules"),
      mKeyCurrentGreetId(Key("currentGreetId")),
      mKeyNextGreetRule(Key("nextGreetRule")),
      mKeyMassGreetDelay(Key("massGreetDelay")),
      mKeyCurrentMassGreetId(Key("currentMassGreetId")),
      mKeyCurrentPartId(Key("currentPartId")),
      mKeyNextPartRule(Key("nextPartRule")),
      mKeyMassPartDelay(Key("massPartDelay")),
      mKeyCurrentMassPartId(Key("currentMassPartId")),
      mKeyCurrentOfflineId(Key("currentOfflineId")),
      mGreetEnabled(Key("greetEnabled")),
      mMassGreetEnabled(Key("massGreetEnabled")),
      mPartEnabled(Key("partEnabled")),
      mMassPartEnabled(Key("massPartEnabled")) {}

cQXGreet::~cQXGreet() = default;

bool cQXGreet::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> database = qxdb::FindDatabase();
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (database.Get() == nullptr || mEventHandler.Get() == nullptr) {
        mEventHandler = nullptr;
        return false;
    }
    cQXGreet_Msg::CreateTable(database.Get());
    mStreamStatus = kChannelStatusOffline;

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(Key(kPluginId)) && !WriteDefaults())
        ZKLog(3, kLogMAIN, "cQXGreet::Init - the default messages and settings could not be written; tried again at "
                           "the next start");

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        typedef uint32 (cQXGreet::*tHandler)(cHttpTransaction*);
        struct cRoute {
            const cZKString* mPath;
            tHandler mHandler;
            const char* mName;
            int32 mMethod;
        };
        const cRoute routes[] = {
            {&mUrlDataPlugin, &cQXGreet::OnHttpPlugin, "cQXGreet::OnHttpPlugin", kGet},
            {&mUrlConfigPlugin, &cQXGreet::OnHttpPlugin, "cQXGreet::OnHttpPlugin", kPost},
            {&mUrlDataGreetSettings, &cQXGreet::OnHttpSettings, "cQXGreet::OnHttpSettings", kGet},
            {&mUrlConfigGreetSettings, &cQXGreet::OnHttpSettings, "cQXGreet::OnHttpSettings", kPost},
            {&mUrlDataPartSettings, &cQXGreet::OnHttpSettings, "cQXGreet::OnHttpSettings", kGet},
            {&mUrlConfigPartSettings, &cQXGreet::OnHttpSettings, "cQXGreet::OnHttpSettings", kPost},
            {&mUrlDataGreeting, &cQXGreet::OnHttpGreeting, "cQXGreet::OnHttpGreeting", kGet},
            {&mUrlConfigGreeting, &cQXGreet::OnHttpGreeting, "cQXGreet::OnHttpGreeting", kPost},
            // A deletion changes data: POST, which the server's cross-site check covers.
            {&mUrlDeleteGreeting, &cQXGreet::OnHttpGreeting, "cQXGreet::OnHttpGreeting", kPost},
            {&mUrlDataGreetings, &cQXGreet::OnHttpGreetings, "cQXGreet::OnHttpGreetings", kGet},
            {&mUrlOptionsGreetings, &cQXGreet::OnHttpOptions, "cQXGreet::OnHttpOptions", kGet},
            {&mUrlOptionsPartings, &cQXGreet::OnHttpOptions, "cQXGreet::OnHttpOptions", kGet},
            {&mUrlOptionsMassGreetings, &cQXGreet::OnHttpOptions, "cQXGreet::OnHttpOptions", kGet},
            {&mUrlOptionsMassPartings, &cQXGreet::OnHttpOptions, "cQXGreet::OnHttpOptions", kGet},
            {&mUrlOptionsOfflines, &cQXGreet::OnHttpOptions, "cQXGreet::OnHttpOptions", kGet},
            {&mUrlOptionsSelectionRules, &cQXGreet::OnHttpOptions, "cQXGreet::OnHttpOptions", kGet},
        };
        for (const cRoute& r : routes)
            web->AddUrlHandler(*r.mPath, NewCallback<cQXGreet, cHttpTransaction>(this, r.mHandler,
                                                                                  qxweb::Only(r.mMethod), r.mName));
    }

    mJoinCallback = NewCallback<cQXGreet, cChannelJoin>(this, &cQXGreet::OnChannelJoin, {}, "cQXGreet::OnChannelJoin");
    mEventHandler->AddHandler(cChannelJoin::kIID, kQXPriorityOthers, mJoinCallback.Get());
    mPartCallback = NewCallback<cQXGreet, cChannelPart>(this, &cQXGreet::OnChannelPart, {}, "cQXGreet::OnChannelPart");
    mEventHandler->AddHandler(cChannelPart::kIID, kQXPriorityOthers, mPartCallback.Get());
    mStatusCallback =
        NewCallback<cQXGreet, cChannelStatus>(this, &cQXGreet::OnChannelStatus, {}, "cQXGreet::OnChannelStatus");
    mEventHandler->AddHandler(cChannelStatus::kIID, kQXPriorityOthers, mStatusCallback.Get());
    return true;
}

bool cQXGreet::WriteDefaults() {
    // Messages and settings together: a failure leaves neither, and the next start tries again.
    qxdb::cTransaction transaction("qxgreet_defaults");
    if (!transaction.IsOpen() || mConfig.Get() == nullptr) return false;
    for (const cDefaultMessage& m : kDefaultMessages) {
        cQXGreet_Msg message;
        message.mMsgId.SetNull();
        message.mCategory.Set(m.mCategory);
        message.mMsg.Set(m.mText);
        if (!message.Save()) return false;
    }
    cIConfig& c = *mConfig.Get();
    c.SetBool(kKey_pluginEnabled, false);
    c.SetBool(mGreetEnabled.GetKey(), true);
    c.SetUint32(mKeyCurrentGreetId, 1);
    c.SetUint32(mKeyNextGreetRule, kRuleStatic);
    c.SetBool(mMassGreetEnabled.GetKey(), true);
    c.SetUint32(mKeyMassGreetDelay, 15);
    c.SetUint32(mKeyCurrentMassGreetId, 3);
    c.SetBool(mPartEnabled.GetKey(), true);
    c.SetUint32(mKeyCurrentPartId, 2);
    c.SetUint32(mKeyNextPartRule, kRuleStatic);
    c.SetUint32(mKeyMassPartDelay, 15);
    c.SetUint32(mKeyCurrentMassPartId, 4);
    c.SetBool(mMassPartEnabled.GetKey(), true);
    c.SetUint32(mKeyCurrentOfflineId, 5);
    return c.Save() && transaction.Commit();
}

bool cQXGreet::Shutdown() {
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    if (mEventHandler.Get() != nullptr) {
        if (mJoinCallback.Get() != nullptr) mEventHandler->RemoveHandler(cChannelJoin::kIID, mJoinCallback.Get());
        if (mPartCallback.Get() != nullptr) mEventHandler->RemoveHandler(cChannelPart::kIID, mPartCallback.Get());
        if (mStatusCallback.Get() != nullptr)
            mEventHandler->RemoveHandler(cChannelStatus::kIID, mStatusCallback.Get());
    }
    mJoinCallback = nullptr;
    mPartCallback = nullptr;
    mStatusCallback = nullptr;
    mEventHandler = nullptr;
    return true;
}

int32 cQXGreet::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

int32 cQXGreet::Update(uint32, float) {
    ZK_PROFILE(cQXGreet_Update);
    if (!IsEnabled()) return 0;
    FlushMassGreet();
    FlushMassPart();
    return 0;
}

uint32 cQXGreet::Number(const cAssetKey& key) { return mConfig.Get() != nullptr ? mConfig->GetUint32(key, 0) : 0; }

bool cQXGreet::Switch(const cAssetKey& key) { return mConfig.Get() != nullptr && mConfig->GetBool(key, false); }

// --- Messages --------------------------------------------------------------------------------

void cQXGreet::SetVariables(cIConfig& values) {
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (script.Get() == nullptr) return;
    cIVQScript::tTokenMap& tokens = script->GetTokens();
    values.ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData&) {
        const cAssetKey name(key);
        tokens[name] = cToken(values.GetString(name));
    }));
}

void cQXGreet::Post(const cZKString& service, const cZKString& channel, const cZKString& text,
                    tAutoRefCount<cIConfig> values, const char* icon) {
    // An empty line says nothing in any chat.
    if (mEventHandler.Get() == nullptr || text.Length() == 0) return;
    if (values.Get() != nullptr) SetVariables(*values.Get());
    tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (m.Get() == nullptr) return;
    m->mService = *GetQXString();
    m->mTargetService = service;
    m->mChannel = channel;
    m->mNick = *GetQXString();
    m->mText = text;
    if (icon != nullptr) m->mIcon = icon;
    m->mFlags = kMessageFlags;
    m->mTemplateValues = values;
    mEventHandler->PostEvent(m.Get());
}

void cQXGreet::Choose(cQXGreet_Msg& record, const char* category, const cAssetKey& idKey, const cAssetKey& ruleKey) {
    bool chosen = false;
    switch (Number(ruleKey)) {
        case kRuleRandom: chosen = record.SelectRandom(cZKString(category)); break;
        case kRuleSequential: chosen = record.SelectSequential(cZKString(category)); break;
        case kRuleOrdered: chosen = record.SelectNext(); break;
        default: {
            const uint32 id = Number(idKey);
            if (id != record.mMsgId.Get()) record.SelectById(id);
            return;
        }
    }
    // Kept in memory; stored with the next save of the settings.
    if (chosen && mConfig.Get() != nullptr) mConfig->SetUint32(idKey, record.mMsgId.Get());
}

void cQXGreet::Collect(tWaitingMap& waiting, const cZKString& service, const cZKString& channel,
                       const cZKString& name) {
    // A handful of chats at most: a walk finds the list without making a key for every join.
    cWaiting* found = nullptr;
    for (auto& [chat, entry] : waiting) {
        if (chat.first == service && chat.second == channel) {
            found = &entry;
            break;
        }
    }
    cWaiting& list = found != nullptr ? *found : waiting[std::make_pair(service, channel)];
    if (list.mNames.size() < kMaxListedNames) list.mNames.push_back(name);
    ++list.mCount;
}

uint32 cQXGreet::OnChannelJoin(cChannelJoin* join) {
    if (join == nullptr || !IsEnabled() || join->mQuiet != 0) return 0;
    if (IsLive() && Switch(mGreetEnabled)) {
        Choose(mGreetMsg, "greet", mKeyCurrentGreetId, mKeyNextGreetRule);
        tAutoRefCount<cIConfig> values(cConfig::Create());
        if (values.Get() == nullptr) return 0;
        values->SetString(Key("name"), join->mNick);
        values->SetString(Key("namelink"), cZKString::Formatted("%s%s", kTwitchSite, join->mNick.GetString()));
        Post(join->mService, join->mChannel, mGreetMsg.mMsg.Get(), values, nullptr);
    } else if (Switch(mMassGreetEnabled)) {
        Collect(mMassGreetNames, join->mService, join->mChannel, join->mNick);
    }
    return 0;
}

uint32 cQXGreet::OnChannelPart(cChannelPart* part) {
    if (part == nullptr || !IsEnabled() || !Switch(mPartEnabled)) return 0;
    if (Switch(mMassPartEnabled)) {
        Collect(mMassPartNames, part->mService, part->mChannel, part->mNick);
        return 0;
    }
    Choose(mPartMsg, "part", mKeyCurrentPartId, mKeyNextPartRule);
    tAutoRefCount<cIConfig> values(cConfig::Create());
    if (values.Get() == nullptr) return 0;
    values->SetString(Key("name"), part->mNick);
    Post(part->mService, part->mChannel, mPartMsg.mMsg.Get(), values, kPartingIcon);
    return 0;
}

uint32 cQXGreet::OnChannelStatus(cChannelStatus* status) {
    if (status == nullptr) return 0;
    // Only the stream's own states count (a scene change or a viewer list request is no end of
    // the stream), whether the plugin is on or not, so that switching it on mid-stream greets.
    if (status->mStatus != kChannelStatusOffline && status->mStatus != kChannelStatusOnline) return 0;
    const int32 code = static_cast<int32>(status->mStatus);
    if (code == kChannelStatusOnline && mStreamStatus != kChannelStatusOnline)
        mGreetMsg.SelectById(Number(mKeyCurrentGreetId));
    mStreamStatus = code;
    return 0;
}

void cQXGreet::Flush(uint64& next, const cAssetKey& delayKey, const cAssetKey& idKey, cQXGreet_Msg& record,
                     tWaitingMap& waiting, bool emptyWhenMissing) {
    const uint64 now = Now();
    if (next >= now) return;
    next = now + static_cast<uint64>(Number(delayKey)) * 1000;
    const uint32 id = Number(idKey);
    if (id != record.mMsgId.Get() && !record.SelectById(id) && emptyWhenMissing) {
        // Forgotten whole, so that naming the former message again loads it again.
        record.mMsgId.Set(0);
        record.mMsg.Set("");
    }
    SendMassMessages(waiting, record.mMsg.Get());
}

void cQXGreet::FlushMassGreet() {
    // An unknown mass greeting says nothing until the setting names a message again.
    Flush(mNextMassGreet, mKeyMassGreetDelay, mKeyCurrentMassGreetId, mMassGreetMsg, mMassGreetNames, true);
}

void cQXGreet::FlushMassPart() {
    // An unknown mass parting goes on with the last one loaded.
    Flush(mNextMassPart, mKeyMassPartDelay, mKeyCurrentMassPartId, mMassPartMsg, mMassPartNames, false);
}

void cQXGreet::SendMassMessages(tWaitingMap& waiting, const cZKString& text) {
    if (text.Length() == 0) return;
    for (auto& [chat, list] : waiting) {
        if (list.mCount == 0) continue;
        tAutoRefCount<cIConfig> values(cConfig::Create());
        if (values.Get() == nullptr) return;
        cZKString names;
        if (list.mCount > kMaxListedNames) {
            names.Format("%llu", static_cast<unsigned long long>(list.mCount));
        } else {
            for (const cZKString& name : list.mNames) {
                names.AppendString(name);
                names.AppendChar(' ');
            }
        }
        values->SetString(Key("names"), names);
        values->SetString(Key("abselection"), list.mCount > kMaxListedNames ? "b" : "a");
        list.mNames.clear();
        list.mCount = 0;
        Post(chat.first, chat.second, text, values, nullptr);
    }
}

// --- Routes ----------------------------------------------------------------------------------

uint32 cQXGreet::OnHttpPlugin(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    if (method == kGet && path.StartsWith(mUrlDataPlugin)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        return qxweb::Answer(t, answer);
    }
    if (method == kPost && path.StartsWith(mUrlConfigPlugin))
        return qxweb::PostSwitches(t, "Update Greet Plugin Setup", mConfig.Get(), {"pluginEnabled"});
    return 0;
}

Json::Value cQXGreet::SaveSettings(cHttpTransaction* t, const cAssetKey* const* keys, const bool* isBool,
                                   const char* title) {
    if (mConfig.Get() == nullptr) return qxweb::Result(title, false);
    // The switch, the message shown now, the selection rule (1 static, 2 random, 3 sequential,
    // 4 ordered), the mass switch, the seconds between two mass messages and the mass message
    // shown now; the page (definition.json) states the same limits. A member left out keeps its
    // value.
    Json::Value body, posted;
    std::string message;
    if (!qxweb::ReadJsonObject(t, title, body)) return qxweb::Refusal(t, title, t->mBodyRefusal);
    if (!qxweb::ReadPosted(
            body, title,
            {qxweb::FlagField(keys[0]->GetKeyName()), qxweb::IntField(keys[1]->GetKeyName(), 0, kAll32),
             qxweb::IntField(keys[2]->GetKeyName(), kRuleStatic, kRuleOrdered), qxweb::FlagField(keys[3]->GetKeyName()),
             qxweb::IntField(keys[4]->GetKeyName(), 1, kAll32), qxweb::IntField(keys[5]->GetKeyName(), 0, kAll32)},
            posted, message))
        return qxweb::Refusal(t, title, message);
    // The messages shown now: none (0) or a stored one.
    for (const int i : {1, 5}) {
        const char* name = keys[i]->GetKeyName();
        if (posted.isMember(name) && !IsMessageOrNone(qxweb::PostedNumber(posted[name])))
            return qxweb::Refusal(t, title, std::string(name) + " must be 0 or name a stored message");
    }
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr) return qxweb::Result(title, false);
    qxweb::FillForm(*form, mConfig.Get(), posted);
    // A refused save puts the settings back.
    const bool saved = qxweb::SaveChange(*mConfig, [&] {
        for (int i = 0; i < 6; ++i) {
            if (isBool[i])
                mConfig->SetBool(*keys[i], form->GetBool(*keys[i], false));
            else
                mConfig->SetUint32(*keys[i], form->GetUint32(*keys[i], 0));
        }
    });
    return saved ? qxweb::Result(title, true) : qxweb::NotStoredResult(title);
}

uint32 cQXGreet::OnHttpSettings(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    static constexpr bool kIsBool[6] = {true, false, false, true, false, false};
    const cAssetKey* greet[6] = {&mGreetEnabled.GetKey(),     &mKeyCurrentGreetId, &mKeyNextGreetRule,
                                 &mMassGreetEnabled.GetKey(), &mKeyMassGreetDelay, &mKeyCurrentMassGreetId};
    const cAssetKey* part[6] = {&mPartEnabled.GetKey(),     &mKeyCurrentPartId, &mKeyNextPartRule,
                                &mMassPartEnabled.GetKey(), &mKeyMassPartDelay, &mKeyCurrentMassPartId};
    auto answer = [&](const cAssetKey* const* keys) {
        Json::Value out(Json::objectValue);
        for (int i = 0; i < 6; ++i) {
            const char* name = keys[i]->GetKeyName();
            if (kIsBool[i])
                out[name] = Switch(*keys[i]);
            else
                out[name] = Number(*keys[i]);
        }
        return qxweb::Answer(t, out);
    };
    if (method == kGet) {
        if (path.StartsWith(mUrlDataGreetSettings)) return answer(greet);
        if (path.StartsWith(mUrlDataPartSettings)) return answer(part);
        return 0;
    }
    if (method != kPost) return 0;
    if (path.StartsWith(mUrlConfigGreetSettings))
        return qxweb::Answer(t, SaveSettings(t, greet, kIsBool, "Update Greet Message Setup"));
    if (path.StartsWith(mUrlConfigPartSettings))
        return qxweb::Answer(t, SaveSettings(t, part, kIsBool, "Update Part Message Setup"));
    return 0;
}

uint32 cQXGreet::OnHttpGreeting(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    if (method == kGet && path.StartsWith(mUrlDataGreeting)) {
        cQXGreet_Msg message;
        Json::Value answer(Json::objectValue);
        if (message.SelectById(qxweb::QueryId(t)))
            message.ToJson(answer);
        else
            answer["id"] = -1;
        return qxweb::Answer(t, answer);
    }
    if (method != kPost) return 0;
    if (path.StartsWith(mUrlDeleteGreeting)) {
        static constexpr const char* kTitle = "Delete Greeting";
        // A body that is there but no JSON is no request to act on.
        const bool readable = t->mRequest.mBody.Length() == 0 || qxweb::ReadBody(t, kTitle).Get() != nullptr;
        return qxweb::Answer(t, qxweb::Result(kTitle, readable && cQXGreet_Msg::DeleteById(qxweb::RequestId(t))));
    }
    if (path.StartsWith(mUrlConfigGreeting)) return qxweb::Answer(t, SaveGreeting(t));
    return 0;
}

Json::Value cQXGreet::SaveGreeting(cHttpTransaction* t) {
    Json::Value body;
    if (!qxweb::ReadJsonObject(t, "cQXGreet::SaveGreeting()", body))
        return qxweb::Refusal(t, "Update Greeting", t->mBodyRefusal);
    // -1 (or its unsigned reading) adds a message; so does an id that no message has, or none.
    const int64 id = body.isMember("id") ? qxweb::PostedNumber(body["id"]) : 0;
    const bool add = id == -1 || id == kAll32;
    const char* const title = add ? "Add Greeting" : "Update Greeting";
    Json::Value posted;
    std::string message;
    // The message form's fields; the page (definition.json) states the same limits.
    if (!qxweb::ReadPosted(body, title,
                    {qxweb::IntField("id", -1, kAll32), qxweb::TextField("category", cQXGreet_Msg::kCategoryBytes),
                     qxweb::TextField("msg", cQXGreet_Msg::kMsgBytes), qxweb::IntField("nextmsgid", 0, kAll32)},
                    posted, message))
        return qxweb::Refusal(t, title, message);
    if (posted.isMember("nextmsgid") && !IsMessageOrNone(qxweb::PostedNumber(posted["nextmsgid"])))
        return qxweb::Refusal(t, title, "nextmsgid must be 0 or name a stored message");
    cQXGreet_Msg greeting;
    greeting.mMsgId.SetNull();
    tAutoRefCount<cIConfig> current(cConfig::Create());
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (current.Get() == nullptr || form.Get() == nullptr) return qxweb::Result(title, false);
    // A stored message keeps what the post leaves out.
    const bool stored = !add && id > 0 && greeting.SelectById(static_cast<uint32>(id));
    if (stored) {
        Json::Value row(Json::objectValue);
        greeting.ToJson(row);
        current->LoadJSON(row, nullptr);
    }
    qxweb::FillForm(*form, stored ? current.Get() : nullptr, posted);
    greeting.FromConfig(*form);
    const bool saved = greeting.Save();
    if (!saved) ZKLog(3, kLogMAIN, "cQXGreet::SaveGreeting - the message could not be stored");
    return qxweb::Result(title, saved);
}

uint32 cQXGreet::OnHttpGreetings(cHttpTransaction* t) {
    return qxweb::Grid(t, {"msgid", "category", "msg", "nextmsgid"}, [](cDBPredicate& predicate, Json::Value& rows) {
        cQXGreet_Msg message;
        message.SelectAll(predicate, [&] {
            rows.append(qxweb::GridRow(message.mMsgId.Get(), [&](Json::Value& cells) { message.ToJsonCells(cells); }));
            return true;
        });
        return message.mCount;
    });
}

uint32 cQXGreet::OnHttpOptions(cHttpTransaction* t) {
    if (t->mRequest.mMethod != kGet) return 0;
    const cZKString& path = t->mRequest.mUrl;
    Json::Value options(Json::arrayValue);
    auto option = [&options](const char* text, uint32 value) {
        Json::Value entry(Json::objectValue);
        entry["text"] = text;
        entry["value"] = value;
        options.append(entry);
    };
    if (path.StartsWith(mUrlOptionsSelectionRules)) {
        option("Static", kRuleStatic);
        option("Random", kRuleRandom);
        option("Sequential", kRuleSequential);
        option("Ordered", kRuleOrdered);
        return qxweb::Answer(t, options);
    }
    const std::pair<const cZKString*, const char*> categories[] = {
        {&mUrlOptionsGreetings, "greet"},     {&mUrlOptionsPartings, "part"},
        {&mUrlOptionsMassGreetings, "massgreet"}, {&mUrlOptionsMassPartings, "masspart"},
        {&mUrlOptionsOfflines, "offline"}};
    for (const auto& [route, category] : categories) {
        if (!path.StartsWith(*route)) continue;
        cQXGreet_Msg message;
        message.SelectAllByCategory(cZKString(category), [&] { option(message.mMsg.Get().GetString(), message.mMsgId.Get()); });
        // A mass parting is always on while partings are collected: it has no "None".
        if (route != &mUrlOptionsMassPartings) option("None", 0);
        return qxweb::Answer(t, options);
    }
    return 0;
}

namespace {
cIPlugin* CreatecQXGreet() { return new ZK_NEW(kMemMisc, "cQXGreet") cQXGreet(); }
const cQXPluginRegistration kRegistration(cQXGreet::kPluginId, &CreatecQXGreet);
}  // namespace
