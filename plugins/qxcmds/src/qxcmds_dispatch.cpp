// Command dispatch: a chat message names a command, the speaker may run it, it is charged, and its
// script is expanded with the message's words and posted back to the service it came from.
#include <optional>
#include <string>

#include "config.h"
#include "config_model.h"
#include "qxaccount_iface.h"
#include "qxcmds.h"
#include "qxcmds_event.h"
#include "qxcmds_kept.h"
#include "qxcmds_model.h"
#include "qxviewer_model.h"
#include "zkapplication.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zkprofileman.h"
#include "zktime.h"

namespace {

const char* const kSeparators = " \t\r\n";
const char* const kQuot = "&quot;";

std::string View(const cZKString& s) { return std::string(s.GetString(), s.Length()); }

cZKString Text(const std::string& s) {
    cZKString out;
    out.Assign(s.data(), s.size());
    return out;
}

void TrimBlanks(std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    s = s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// A quoted value at the start of rest: between two '"', or, in a text without '"', between two
// "&quot;" (how a web form may hand quotes on).
bool TakeQuoted(std::string& rest, std::string& value) {
    if (!rest.empty() && rest[0] == '"') {
        const size_t close = rest.find('"', 1);
        if (close == std::string::npos) return false;
        value = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        TrimBlanks(rest);
        return true;
    }
    const size_t q = std::char_traits<char>::length(kQuot);
    if (rest.find('"') == std::string::npos && rest.compare(0, q, kQuot) == 0) {
        const size_t close = rest.find(kQuot, q);
        if (close == std::string::npos) return false;
        value = rest.substr(q, close - q);
        rest = rest.substr(close + q);
        TrimBlanks(rest);
        return true;
    }
    return false;
}

cIQXAccount* FindAccount() {
    cIFramework* fw = VQ() != nullptr ? VQ()->Framework() : nullptr;
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    cIQXAccount* account = nullptr;
    if (app == nullptr || !app->QueryPluginInterface(cIQXAccount::kIID, reinterpret_cast<void**>(&account)))
        return nullptr;
    return account;
}

// Whether the streamer's script starts with a chat command (a '/' after any blanks).
bool StartsWithCommand(const cZKString& script) {
    size_t at = 0;
    while (at < script.Length() && (script.At(at) == ' ' || script.At(at) == '\t')) ++at;
    return at < script.Length() && script.At(at) == '/';
}

void SetVariable(cIVQScript* script, const cAssetKey& name, const cZKString& value) {
    script->GetTokens()[name] = cToken(value);
}

// The names every run sets, made once: a key's text is hashed when it is made.
struct cRunKeys {
    const cAssetKey mCurCmdId = cAssetKey::FromText("curcmdid");
    const cAssetKey mCurCmd = cAssetKey::FromText("curcmd");
    const cAssetKey mName = cAssetKey::FromText("name");
    const cAssetKey mService = cAssetKey::FromText("service");
    const cAssetKey mViewerId = cAssetKey::FromText("viewerid");
    const cAssetKey mViewerName = cAssetKey::FromText("viewername");
    const cAssetKey mChannelId = cAssetKey::FromText("channelid");
    const cAssetKey mChannelName = cAssetKey::FromText("channelname");
};

const cRunKeys& RunKeys() {
    static const cRunKeys keys;
    return keys;
}

}  // namespace

void cQXCmds::SplitParameters(const cZKString& cmdText, const cZKString& params, std::vector<cZKString>& names,
                              tParamValues& values) {
    names.clear();
    values.clear();
    const std::string cmd = View(cmdText);
    const size_t sep = cmd.find_first_of(kSeparators);
    if (sep != std::string::npos) {
        // One separator at a time: two in a row give an empty word, which declares nothing.
        size_t start = sep + 1;
        for (;;) {
            const size_t end = cmd.find_first_of(kSeparators, start);
            const std::string word = cmd.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!word.empty() && word[0] == '$') names.push_back(Text(word));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    const size_t n = names.size();
    std::string rest = View(params);
    for (size_t j = 0; !rest.empty() && j < n; ++j) {
        std::string value;
        bool last = false;
        if (!TakeQuoted(rest, value)) {
            const size_t at = rest.find_first_of(kSeparators);
            if (j + 1 < n && at != std::string::npos) {
                value = rest.substr(0, at);
                rest = rest.substr(at + 1);
            } else {
                // The last declared parameter takes the rest of the words.
                value = rest;
                last = true;
            }
        }
        values.emplace_back(names[j], Text(value));
        if (last) break;
    }
}

uint32 cQXCmds::OnChannelMsg(cChannelMsg* msg) {
    ZK_PROFILE(cQXCmds_OnChannelMsg);
    if (msg == nullptr || mScript.Get() == nullptr) return 0;
    cQXCmds_Cmd cmd;
    // The speaker's row: the one moderation read for this line, or read here (made only then).
    std::optional<cQXViewer> viewer;
    const cQXViewer* speaker = nullptr;
    bool found = false;
    bool run = false;
    cZKString word;
    cZKString params;

    if (msg->HasFlag(kChannelMsgCommandId)) {
        // Timer, speech and MIDI name the command by id: no checks but its enabled switch.
        const uint32 id = msg->mText.ToUint32(10);
        found = id != 0 && cmd.SelectById(id);
        run = found && cmd.mEnableCmd.Get();
        speaker = &viewer.emplace();
        viewer->mNick.Set(msg->mNick);
    } else {
        if (msg->HasFlag(kChannelMsgFirstChat))
            TriggerEventCommand(msg->mViewerId, msg->mNick, msg->mService, msg->mChannel, msg->mChannelId,
                                kQXEventFirstChat);
        TriggerEventCommand(msg->mViewerId, msg->mNick, msg->mService, msg->mChannel, msg->mChannelId, kQXEventChat);

        // Chat lines carry the text as the viewer typed it: the command word is taken as it stands.
        const std::string text = View(msg->mText);
        const size_t sep = text.find_first_of(kSeparators);
        if (sep != std::string::npos) {
            params = Text(text.substr(sep + 1));
            word = Text(text.substr(0, sep));
        } else {
            word = msg->mText;
        }
        found = word.Length() != 0 && cmd.SelectByCmd(word, &mKept->mCmdByWord);
        if (found && msg->HasFlag(kChannelMsgTrusted)) {
            run = true;
        } else if (found) {
            if (msg->mSpeaker && msg->mViewerId != 0 && msg->mSpeaker->GetId() == msg->mViewerId) {
                speaker = msg->mSpeaker.Get();
            } else {
                speaker = &viewer.emplace();
                if (!viewer->SelectById(msg->mViewerId, mKept->mViewerById)) {
                    // Nobody to check the roles of: other subscribers still see the line unmarked.
                    ZKDebugLog("qxcmd: viewer not found (%lu)", static_cast<unsigned long>(msg->mViewerId));
                    return 0;
                }
            }
            const bool allowed = cmd.HasRole(speaker->GetRoles()) ||
                                 (cmd.HasViewerRestriction() && cmd.IsRestrictedTo(speaker->GetNick()));
            const bool exact = !cmd.mEnableExactMatch.Get() || msg->mText == cmd.mCmd.Get();
            if (cmd.mEnableCmd.Get() && allowed && exact && cmd.IsCooldownElapsed()) {
                bool paid = true;
                if (cIQXAccount* account = FindAccount()) {
                    paid = account->Withdraw(speaker->GetId(), cmd.mCurrencyId.Get(), cmd.mCurrencyCost.Get());
                    account->Release();
                }
                if (!paid) {
                    cZKString reply;
                    reply.Format("you dont have enough currency for (%s)", word.GetString());
                    PostChatMessage(kChannelMsgModerated | kChannelMsgReply, 0, *GetQXString(), msg->mService,
                                    msg->mChannelId, msg->mChannel, *GetQXString(), msg->mNick, reply, msg->mChatId);
                } else {
                    cmd.mExecutionTs.Set(ZKTime::GetSystemTime());
                    cmd.mExecutionCount.Set(cmd.mExecutionCount.Get() + 1);
                    cmd.SaveRun(&mKept->mCmdRun);
                    cZKString id;
                    id.Format("%d", static_cast<int>(cmd.mId.Get()));
                    SetVariable(mScript.Get(), RunKeys().mCurCmdId, id);
                    SetVariable(mScript.Get(), RunKeys().mCurCmd, word);
                    run = true;
                }
            }
        }
    }

    // A command named by id was started by no chat line (a timer, a MIDI note): every chat hears
    // it.
    const cZKString replyTo = msg->HasFlag(kChannelMsgCommandId) ? *GetQXString() : msg->mService;
    if (run) {
        // A trusted line checks nobody's row: it runs with an empty one.
        if (speaker == nullptr) speaker = &viewer.emplace();
        Execute(cmd, params, msg->mNick, *speaker, replyTo, msg->mChannel, msg->mChannelId, msg->mChatId);
    }
    if (found && cmd.mLocalOnlyChatOutput.Get()) msg->mFlags |= kChannelMsgLocal;
    msg->mFlags |= kChannelMsgReply;
    return 0;
}

void cQXCmds::Execute(const cQXCmds_Cmd& cmd, const cZKString& params, const cZKString& nick, const cQXViewer& viewer,
                      const cZKString& service, const cZKString& channel, uint32 channelId, const cZKString& chatId) {
    if (mScript.Get() == nullptr) return;
    const cRunKeys& keys = RunKeys();
    SetVariable(mScript.Get(), keys.mName, nick);

    // Building the store and its entries anew cost a tenth of a reply: the kept one is reused
    // unless a run is expanding in it now (a run started from a token).
    const bool reuse = !mRunArgsInUse;
    if (reuse && mRunArgs.Get() == nullptr) mRunArgs = cConfig::Create();
    tAutoRefCount<cIConfig> args(reuse ? mRunArgs.Get() : cConfig::Create());
    if (args.Get() == nullptr) return;
    args->SetString(keys.mService, service);
    args->SetUint32(keys.mViewerId, viewer.GetId());
    args->SetString(keys.mViewerName, nick);
    args->SetUint32(keys.mChannelId, channelId);
    args->SetString(keys.mChannelName, channel);

    std::vector<cZKString> names;
    tParamValues values;
    SplitParameters(cmd.mCmd.Get(), params, names, values);
    // The run's own entries leave the kept store when the run ends, however it ends.
    std::vector<cZKString> own;
    struct cRunArgsScope {
        cQXCmds& self;
        bool reuse;
        cIConfig* args;
        std::vector<cZKString>& own;
        ~cRunArgsScope() {
            if (!reuse) return;
            for (const cZKString& key : own) args->Remove(cAssetKey::FromText(key.GetString()));
            self.mRunArgsInUse = false;
        }
    } scope{*this, reuse, args.Get(), own};
    if (reuse) mRunArgsInUse = true;
    for (size_t i = 0; i < names.size(); ++i) {
        cZKString key;
        key.Format("arg%zu", i);
        args->SetString(cAssetKey::FromText(key.GetString()), names[i]);
        own.push_back(key);
    }
    // The values are token values and arguments: inserted as they stand, never searched again.
    std::vector<cZKString> outer;
    outer.swap(mRunValues);
    for (const auto& v : values) {
        args->SetString(cAssetKey::FromText(v.first.GetString()), v.second);
        own.push_back(v.first);
        mScript->GetTokens()[cAssetKey::FromText(v.first.GetString())] = cToken(v.second);
        if (v.second.Length() != 0) mRunValues.push_back(v.second);
    }

    // The script is the streamer's template, expanded once here.
    cZKString result;
    mScript->Expand(result, cmd.mScript.Get(), args.Get());

    for (const auto& v : values) mScript->GetTokens().erase(cAssetKey::FromText(v.first.GetString()));
    mRunValues.swap(outer);

    // A chat command at the front of a reply ("/timeout ann 60") is the streamer's to give: one
    // that a viewer's words or a token's output put there stays text, with a blank ahead of it.
    // "/me " only shows the line as an action, so it passes whoever put it there.
    if (result.At(0) == '/' && !result.StartsWith(cZKString("/me ")) && !StartsWithCommand(cmd.mScript.Get()))
        result = cZKString(" ") + result;

    // Expanded already: posted without the template bit, so the connector sends it as it is.
    uint32 flags = kChannelMsgModerated | kChannelMsgReply;
    if (cmd.mLocalOnlyChatOutput.Get()) flags |= kChannelMsgLocal;
    PostChatMessage(flags, cmd.mEnableWhisperReply.Get() ? 1 : 0, *GetQXString(),
                    service.Length() > 0 ? service : *GetQXString(), channelId, channel, *GetQXString(), nick, result,
                    chatId);
}

void cQXCmds::PostChatMessage(uint32 flags, uint32 whisper, const cZKString& service, const cZKString& targetService,
                              uint32 channelId, const cZKString& channel, const cZKString& nick,
                              const cZKString& recipient, const cZKString& text, const cZKString& chatId) {
    if (text.Length() == 0 || mEvents.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (m.Get() == nullptr) return;
    m->mFlags = flags;
    m->mWhisper = whisper;
    m->mService = service;
    m->mTargetService = targetService;
    m->mChannelId = channelId;
    m->mChannel = channel;
    m->mChatId = chatId;
    m->mNick = nick;
    m->mTarget = recipient;
    m->mText = text;
    mEvents->PostEvent(m.Get());
}

bool cQXCmds::IsViewerValue(const cZKString& text) const {
    for (const cZKString& v : mRunValues)
        if (v == text) return true;
    return false;
}
