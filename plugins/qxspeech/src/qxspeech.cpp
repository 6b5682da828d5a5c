// The speech plugin: settings, routes, subscriptions, the token, control and the setup save.
#include <json/value.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxspeech_grammar.h"
#include "qxspeech_internal.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zklog.h"
#include "zkprocess.h"

using namespace qxspeech;

namespace {

tAutoRefCount<cIVQHttpd> FindWebServer() { return ZKServiceRef<cIVQHttpd>(kSID_WebServer); }
tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kSID_Script); }

// A subscription that runs only while the plugin is switched on (and `also` agrees).
template <class Event>
CallbackBase* WhileEnabled(cQXSpeech* plugin, uint32 (cQXSpeech::*handler)(Event*), const char* name,
                           std::function<bool(Event*)> also = {}) {
    return NewCallback<cQXSpeech, Event>(
        plugin, handler, [plugin, also](Event* e) { return plugin->IsEnabled() && (!also || also(e)); }, name);
}

}  // namespace

cQXSpeech::cQXSpeech(std::shared_ptr<ZKSpeech::cSpeechLayer> layer)
    : mLayer(layer ? std::move(layer) : ZKSpeech::CreateSystemLayer()),
      mRouteData("/plugin/qxspeech/data/plugin"),
      mRouteConfig("/plugin/qxspeech/config/plugin"),
      mRouteGrammars("/plugin/qxspeech/data/grammars"),
      mRouteGrammar("/plugin/qxspeech/data/grammar"),
      mRouteConfigGrammar("/plugin/qxspeech/config/grammar"),
      mRouteDeleteGrammar("/plugin/qxspeech/delete/grammar"),
      mRouteAudioIn("/plugin/qxspeech/options/audioin"),
      mRouteAudioOut("/plugin/qxspeech/options/audioout"),
      mRouteVoices("/plugin/qxspeech/options/voices") {}

cQXSpeech::~cQXSpeech() {
    // Shutdown has stopped everything; without it, the threads still end before their members go.
    JoinStartThread();
    mSpeaker.reset();
    StopSpeechThread();
}

bool cQXSpeech::Init(uint32 number) {
    mNumber = number;
    mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEvents.Get() == nullptr || qxdb::FindDatabase().Get() == nullptr) {
        mEvents = nullptr;
        return false;
    }
    // The phrase table is there (and current) before anything reads it.
    cQXSpeech_Grammar::CreateTable(qxdb::FindDatabase().Get());
    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(cAssetKey::FromText("qxspeech"))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetUint32(kKeySpeechAudioIn, kNoChoice);
        config->SetUint32(kKeySpeechAudioOut, kNoChoice);
        config->SetUint32(kKeySpeechVoice, kNoChoice);
        config->SetBool(kKeyEnableVoice, false);
        config->SetBool(kKeyEnableDictation, false);
        config->SetBool(kKeyEnableTTS, true);
        config->SetBool(kKeyEnableAlerts, false);
        config->SetBool(kKeyEnableChat, false);
        config->SetBool(kKeyEnableDM, false);
        config->SetString(kKeyTtsOnline, kFirstGreeting);
        config->Save();
    }

    if (tAutoRefCount<cIVQHttpd> web = FindWebServer(); web.Get() != nullptr) {
        // Each route takes its one method; the server answers 405 to the others.
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        qxweb::AddRoutes<cQXSpeech>(
            web.Get(), this,
            {{&mRouteData, get, &cQXSpeech::OnHttpGet, "cQXSpeech::OnHttpGet"},
             {&mRouteConfig, post, &cQXSpeech::OnHttpPost, "cQXSpeech::OnHttpPost"},
             {&mRouteGrammars, get, &cQXSpeech::OnHttpGet, "cQXSpeech::OnHttpGet"},
             {&mRouteGrammar, get, &cQXSpeech::OnHttpGet, "cQXSpeech::OnHttpGet"},
             {&mRouteConfigGrammar, post, &cQXSpeech::OnHttpPost, "cQXSpeech::OnHttpPost"},
             // Handled beside the reads; it acts on a POST only.
             {&mRouteDeleteGrammar, post, &cQXSpeech::OnHttpGet, "cQXSpeech::OnHttpGet"},
             {&mRouteAudioIn, get, &cQXSpeech::OnHttpGetOptionsAudioIn, "cQXSpeech::OnHttpGetOptionsAudioIn"},
             {&mRouteAudioOut, get, &cQXSpeech::OnHttpGetOptionsAudioOut, "cQXSpeech::OnHttpGetOptionsAudioOut"},
             {&mRouteVoices, get, &cQXSpeech::OnHttpGetOptionsVoices, "cQXSpeech::OnHttpGetOptionsVoices"}});
    }

    // Command ids are for the commands plugin; what moderation stopped never reaches this priority.
    mOnChannelMsg = WhileEnabled<cChannelMsg>(this, &cQXSpeech::OnChannelMsg, "cQXSpeech::OnChannelMsg",
                                              [](cChannelMsg* m) { return !m->HasFlag(kChannelMsgCommandId); });
    mOnChannelJoin = WhileEnabled<cChannelJoin>(this, &cQXSpeech::OnChannelJoin, "cQXSpeech::OnChannelJoin");
    mOnChannelPart = WhileEnabled<cChannelPart>(this, &cQXSpeech::OnChannelPart, "cQXSpeech::OnChannelPart");
    mOnChannelHost = WhileEnabled<cChannelHost>(this, &cQXSpeech::OnChannelHost, "cQXSpeech::OnChannelHost");
    mOnChannelFollow = WhileEnabled<cChannelFollow>(this, &cQXSpeech::OnChannelFollow, "cQXSpeech::OnChannelFollow");
    mOnChannelSub = WhileEnabled<cChannelSub>(this, &cQXSpeech::OnChannelSub, "cQXSpeech::OnChannelSub");
    mOnChannelModeration =
        WhileEnabled<cChannelModeration>(this, &cQXSpeech::OnChannelModeration, "cQXSpeech::OnChannelModeration");
    mOnWork = NewCallback<cQXSpeech, cQXSpeechWork>(this, &cQXSpeech::OnWork, {}, "cQXSpeech::OnWork");
    mEvents->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mOnChannelMsg.Get());
    mEvents->AddHandler(cChannelJoin::kIID, kQXPriorityOthers, mOnChannelJoin.Get());
    mEvents->AddHandler(cChannelPart::kIID, kQXPriorityOthers, mOnChannelPart.Get());
    mEvents->AddHandler(cChannelHost::kIID, kQXPriorityOthers, mOnChannelHost.Get());
    mEvents->AddHandler(cChannelFollow::kIID, kQXPriorityOthers, mOnChannelFollow.Get());
    mEvents->AddHandler(cChannelSub::kIID, kQXPriorityOthers, mOnChannelSub.Get());
    mEvents->AddHandler(cChannelModeration::kIID, kQXPriorityOthers, mOnChannelModeration.Get());
    mEvents->AddHandler(cQXSpeechWork::kIID, cIZKEvent::kPriorityDefault, mOnWork.Get());

    if (tAutoRefCount<cIVQScript> script = FindScript(); script.Get() != nullptr) {
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() != nullptr) {
            params->SetUint32(kKey_argc, 1);
            params->SetString(kKey_arg0, "message");
            params->SetString(kKeyMessage, "");
        }
        cTokenHelp help;
        help.mDesc = "have the bot say something";
        help.mUsage = "\"$(qxspeech_speak, \"thing to say\")\"";
        script->GetTokens()[kTokenSpeak] =
            cToken(help, params, [this](const cZKString&, cIConfig* vars) { return OnTokenSpeak(vars); });
    }

    InitSpeech();
    return true;
}

bool cQXSpeech::Shutdown() {
    JoinStartThread();
    mStarting = false;
    if (tAutoRefCount<cIVQHttpd> web = FindWebServer(); web.Get() != nullptr) web->RemoveUrlHandlers(this);
    if (mEvents.Get() != nullptr) {
        const std::pair<uint32, tAutoRefCount<CallbackBase>*> subscriptions[] = {
            {cChannelMsg::kIID, std::addressof(mOnChannelMsg)}, {cChannelJoin::kIID, std::addressof(mOnChannelJoin)},
            {cChannelPart::kIID, std::addressof(mOnChannelPart)}, {cChannelHost::kIID, std::addressof(mOnChannelHost)},
            {cChannelFollow::kIID, std::addressof(mOnChannelFollow)}, {cChannelSub::kIID, std::addressof(mOnChannelSub)},
            {cChannelModeration::kIID, std::addressof(mOnChannelModeration)}, {cQXSpeechWork::kIID, std::addressof(mOnWork)},
        };
        for (const auto& [id, callback] : subscriptions) {
            if (callback->Get() != nullptr) mEvents->RemoveHandler(id, callback->Get());
            *callback = nullptr;
        }
    }
    if (tAutoRefCount<cIVQScript> script = FindScript(); script.Get() != nullptr) script->GetTokens().erase(kTokenSpeak);
    ShutdownSpeech();
    mEvents = nullptr;
    return true;
}

bool cQXSpeech::Setting(const cAssetKey& key) const { return mConfig.Get() != nullptr && mConfig->GetBool(key, false); }

void cQXSpeech::SetSetting(const cAssetKey& key, bool value) {
    if (mConfig.Get() != nullptr) mConfig->SetBool(key, value);
}

bool cQXSpeech::Control(const cIAssetKey& command, const cZKString& argument) {
    if (cZKPlugin::Control(command, argument)) return true;
    static constinit const cAssetKey kTty(cAssetKey::kConstant, "tty");
    if (command.GetId() != kTty.GetId() || (argument != "0" && argument != "1")) return false;
    const bool was = Setting(kKeyEnableTTS), on = argument == "1";
    SetSetting(kKeyEnableTTS, on);
    if (!was && on)
        InitTTS();
    else if (was && !on)
        StopTTS();
    return true;
}

int32 cQXSpeech::GetStatus(Json::Value& out) {
    out["enabled"] = Setting(kKey_pluginEnabled);
    const std::pair<const char*, const cAssetKey*> flags[] = {
        {"enableVoice", &kKeyEnableVoice}, {"enableDictation", &kKeyEnableDictation}, {"enableTTS", &kKeyEnableTTS},
        {"enableAlerts", &kKeyEnableAlerts}, {"enableChat", &kKeyEnableChat},       {"enableDM", &kKeyEnableDM},
    };
    for (const auto& [name, key] : flags) out[name] = Setting(*key);
    return 0;
}

int32 cQXSpeech::Update(uint32, float) {
    if (mPending.mSamples.empty()) return 0;
    PlayPending();
    if (!mPending.mSamples.empty() && ++mPending.mTicks > kPendingTicks) {
        ZKLog(5, kLogSIMU, "QXSpeech: the speech output did not open; an utterance was not spoken");
        mPending = cPending();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Routes

uint32 cQXSpeech::OnHttpPost(cHttpTransaction* transaction) {
    // A state change: only a POST (which the server's cross-site check has passed) may make one.
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodPost) return 0;
    const bool grammar = transaction->mRequest.mUrl.StartsWith(mRouteConfigGrammar);
    if (!grammar && !transaction->mRequest.mUrl.StartsWith(mRouteConfig)) return 0;
    if (grammar) return SaveGrammar(transaction);
    // Only a JSON object is a form; it is refused (400) otherwise and nothing changes.
    Json::Value refusal;
    tAutoRefCount<cIConfig> form = ReadPluginSettings(transaction, refusal);
    if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
    Json::Value reply(Json::objectValue);
    OnConfigPlugin(reply, *form.Get());
    return qxweb::Answer(transaction, reply);
}

tAutoRefCount<cIConfig> cQXSpeech::ReadPluginSettings(cHttpTransaction* transaction, Json::Value& refusal) {
    const char* const title = "Update Plugin Setup";
    constexpr int64 kAll32 = 0xFFFFFFFFll;
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, "cQXSpeech::OnHttpPost()", body)) {
        refusal = qxweb::Refusal(transaction, title, transaction->mBodyRefusal);
        return tAutoRefCount<cIConfig>();
    }
    // The device and voice choices are list entries ("None" is -1); the greeting is one spoken line.
    // The page posts each under its form name ("tts[ttsOnline]").
    std::string refused;
    if (!qxweb::CheckFields(body,
                            {qxweb::FlagField("pluginEnabled"), qxweb::IntField("speechAudioIn", -1, kAll32),
                             qxweb::IntField("speechAudioOut", -1, kAll32), qxweb::IntField("speechVoice", -1, kAll32),
                             qxweb::FlagField(kFormEnableVoice.GetKeyName()), qxweb::FlagField(kFormEnableDictation.GetKeyName()),
                             qxweb::FlagField(kFormEnableTTS.GetKeyName()), qxweb::TextField(kFormTtsOnline.GetKeyName(), 500),
                             qxweb::FlagField(kFormEnableAlerts.GetKeyName()), qxweb::FlagField(kFormEnableChat.GetKeyName()),
                             qxweb::FlagField(kFormEnableDM.GetKeyName())},
                            refused)) {
        refusal = qxweb::Refusal(transaction, title, refused);
        return tAutoRefCount<cIConfig>();
    }
    // A device or a voice is none (-1), the one stored already, or one its list offers; any while
    // the list cannot be read.
    const auto offered = [&](const char* name, const cAssetKey& key, const std::function<bool(std::vector<uint32>&)>& list) {
        if (!body.isMember(name) || mConfig.Get() == nullptr) return true;
        const uint32 chosen = static_cast<uint32>(qxweb::PostedNumber(body[name]));
        if (chosen == kNoChoice || chosen == mConfig->GetUint32(key, kNoChoice)) return true;
        std::vector<uint32> ids;
        if (!list(ids)) return true;
        return std::find(ids.begin(), ids.end(), chosen) != ids.end();
    };
    const auto drivers = [](bool made, const cIZKAudio::tDriverList& found, std::vector<uint32>& ids) {
        for (const cDriverInfo& d : found) ids.push_back(d.mName.GetId());
        return made;
    };
    const std::pair<const char*, std::function<bool(std::vector<uint32>&)>> lists[] = {
        {"speechAudioIn", [&](std::vector<uint32>& ids) { cIZKAudio::tDriverList l; const bool made = EnumAudioInputs(l); return drivers(made, l, ids); }},
        {"speechAudioOut", [&](std::vector<uint32>& ids) { cIZKAudio::tDriverList l; const bool made = EnumAudioOutputs(l); return drivers(made, l, ids); }},
        {"speechVoice", [&](std::vector<uint32>& ids) {
             tVoiceList l;
             const bool made = EnumVoices(l);
             for (const cVoiceInfo& v : l) ids.push_back(v.mName.GetId());
             return made;
         }}};
    const cAssetKey* const keys[] = {&kKeySpeechAudioIn, &kKeySpeechAudioOut, &kKeySpeechVoice};
    for (size_t i = 0; i < 3; ++i) {
        if (offered(lists[i].first, *keys[i], lists[i].second)) continue;
        refusal = qxweb::Refusal(transaction, title, std::string(lists[i].first) + " must be None (-1) or one the page lists");
        return tAutoRefCount<cIConfig>();
    }
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr || mConfig.Get() == nullptr) {
        refusal = qxweb::Result(title, false);
        return tAutoRefCount<cIConfig>();
    }
    // What the post leaves out keeps its value: the form starts from the settings under the
    // page's names.
    form->SetBool(kKey_pluginEnabled, Setting(kKey_pluginEnabled));
    for (const cAssetKey* key : {&kKeySpeechAudioIn, &kKeySpeechAudioOut, &kKeySpeechVoice})
        form->SetString(*key, std::to_string(mConfig->GetUint32(*key, kNoChoice)).c_str());
    const std::pair<const cAssetKey*, const cAssetKey*> flags[] = {
        {&kFormEnableVoice, &kKeyEnableVoice}, {&kFormEnableDictation, &kKeyEnableDictation},
        {&kFormEnableTTS, &kKeyEnableTTS},     {&kFormEnableAlerts, &kKeyEnableAlerts},
        {&kFormEnableChat, &kKeyEnableChat},   {&kFormEnableDM, &kKeyEnableDM}};
    for (const auto& [posted, stored] : flags) form->SetBool(*posted, Setting(*stored));
    form->SetString(kFormTtsOnline, mConfig->GetString(kKeyTtsOnline));
    form->LoadJSON(body, nullptr);
    return form;
}

void cQXSpeech::OnConfigPlugin(Json::Value& reply, cIConfig& form) {
    reply["title"] = "Update Plugin Setup";
    reply["result"] = "Successful";
    if (mConfig.Get() == nullptr) return;
    // What the form switches, against the settings before it is stored.
    const bool enabled = form.GetBool(kKey_pluginEnabled, false), wasEnabled = Setting(kKey_pluginEnabled);
    const bool enabling = enabled && !wasEnabled;
    const bool disabling = !enabling && !enabled && wasEnabled;
    const bool voice = form.GetBool(kFormEnableVoice, false), hadVoice = Setting(kKeyEnableVoice);
    const bool tts = form.GetBool(kFormEnableTTS, false), hadTts = Setting(kKeyEnableTTS);
    const cZKString greeting = form.GetString(kFormTtsOnline);
    const bool greetingChanged = greeting != mConfig->GetString(kKeyTtsOnline);
    const bool outputChanged = FormChoice(form, kKeySpeechAudioOut) != mConfig->GetUint32(kKeySpeechAudioOut, kNoChoice);

    // A refused save puts the settings back, and nothing follows from it.
    qxweb::cSettingsChange held(*mConfig);
    mConfig->SetBool(kKey_pluginEnabled, enabled);
    mConfig->SetUint32(kKeySpeechAudioIn, FormChoice(form, kKeySpeechAudioIn));
    mConfig->SetUint32(kKeySpeechAudioOut, FormChoice(form, kKeySpeechAudioOut));
    mConfig->SetUint32(kKeySpeechVoice, FormChoice(form, kKeySpeechVoice));
    mConfig->SetBool(kKeyEnableVoice, voice);
    mConfig->SetBool(kKeyEnableDictation, form.GetBool(kFormEnableDictation, false));
    mConfig->SetBool(kKeyEnableTTS, tts);
    mConfig->SetString(kKeyTtsOnline, greeting);
    mConfig->SetBool(kKeyEnableAlerts, form.GetBool(kFormEnableAlerts, false));
    mConfig->SetBool(kKeyEnableChat, form.GetBool(kFormEnableChat, false));
    mConfig->SetBool(kKeyEnableDM, form.GetBool(kFormEnableDM, false));
    if (!held.Save()) {
        ZKLog(3, kLogMAIN, "cQXSpeech - the settings could not be saved; nothing changed");
        reply = qxweb::NotStoredResult("Update Plugin Setup");
        return;
    }

    if (enabling) {
        InitSpeech();  // in the background: the reply does not wait for the recognizer
    } else if (disabling) {
        ShutdownSpeech();
    } else {
        // Another input chosen while voice is on is taken at once.
        if (voice && (!hadVoice || (mHasInput && mConfig->GetUint32(kKeySpeechAudioIn, kNoChoice) != mInputChoice)))
            InitVoice();
        else if (!voice && hadVoice)
            StopVoice();
        if (tts && !hadTts)
            InitTTS();
        else if (!tts && hadTts)
            StopTTS();
        else if (tts && outputChanged)
            SwitchSpeechOutput();  // the voice goes on, on the device chosen now
        if (greetingChanged) Speak(mConfig->GetString(kKeyTtsOnline));
        if (mRecognizer != nullptr) mRecognizer->SetDictation(Setting(kKeyEnableDictation));
    }
}

// ---------------------------------------------------------------------------------------------
// Work of the plugin's threads, and the token

uint32 cQXSpeech::OnWork(cQXSpeechWork* work) {
    if (work->mKind == cQXSpeechWork::kEngineStarted) {
        if (mStarting) FinishSpeechStart(work);
        return 0;
    }
    if (work->mKind == cQXSpeechWork::kHeard) {
        // Heard before a stop: the engine it came from is gone.
        if (mRunning.load()) {
            for (const ZKSpeech::cRecognition& heard : work->mHeard) OnRecognition(heard);
        }
        return 0;
    }
    if (work->mKind == cQXSpeechWork::kInputFailed) {
        ZKLog(3, kLogSIMU, "QXSpeech: the voice input failed: %s", work->mError.c_str());
        mHasInput = false;  // the next InitVoice opens it again
        return 0;
    }
    // An utterance that a later one, or the voice's end, made stale is dropped.
    if (work->mKind != cQXSpeechWork::kSpoken || mSpeaker == nullptr || work->mUtterance != mUtterance) return 0;
    mPending.mUtterance = work->mUtterance;
    mPending.mSamples = std::move(work->mSamples);
    mPending.mRate = work->mRate;
    PlayPending();
    return 0;
}

cZKString cQXSpeech::OnTokenSpeak(cIConfig* params) {
    if (params != nullptr) {
        const cZKString message = params->GetString(kKeyMessage);
        if (message.Length() > 0) Speak(message);
    }
    return cZKString();
}
