// Voice commands: the capture device, the recognizer's phrase list kept in step with the phrase
// table, and what is heard turned into command-id and dictation messages (main thread).
#include <cinttypes>
#include <cstdlib>

#include "config_model.h"
#include "qxspeech_grammar.h"
#include "qxspeech_internal.h"
#include "zklog.h"
#include "zkmemory.h"

using namespace qxspeech;

namespace {

// Where the recognized-rule line goes.
constexpr uint32 kLogSpoken = kLogIOKB | kLogIOMS | kLogIOOT;

const char* ConfidenceWord(int32 confidence) {
    if (confidence == ZKSpeech::cRecognition::kConfidenceLow) return "low";
    if (confidence == ZKSpeech::cRecognition::kConfidenceNormal) return "norm";
    return "high";
}

// Whether the text holds "qx" and a blank, in any letter case.
bool HasTrigger(const std::string& text) {
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if ((text[i] == 'q' || text[i] == 'Q') && (text[i + 1] == 'x' || text[i + 1] == 'X') && text[i + 2] == ' ')
            return true;
    }
    return false;
}

cDBPredicate EnabledPhrases() {
    cDBPredicate predicate;
    predicate.mWhere = "enabled=1";
    return predicate;
}

// The detection threshold a setting names; the default unless it is a number between 0 and 1.
double PhraseThresholdFromText(const char* text) {
    char* end = nullptr;
    const double value = text != nullptr ? std::strtod(text, &end) : 0.0;
    return end != nullptr && end != text && value > 0.0 && value < 1.0 ? value : ZKSpeech::kDefaultPhraseThreshold;
}

}  // namespace

std::string cQXSpeech::ChosenCaptureDevice() {
    const uint32 choice = mConfig->GetUint32(kKeySpeechAudioIn, kNoChoice);
    if (choice == kNoChoice) return "default";
    std::vector<ZKSpeech::cCaptureDevice> devices;
    if (mLayer->ListCaptureDevices(&devices)) {
        for (const ZKSpeech::cCaptureDevice& device : devices)
            if (NameKey(device.mName).GetId() == choice) return device.mName;
    }
    ZKLog(4, kLogSIMU, "QXSpeech: the chosen voice input is not there; the default input is used");
    return "default";
}

double cQXSpeech::PhraseThreshold() {
    return PhraseThresholdFromText(mConfig->GetString(kKeySpeechKwsThreshold).GetString());
}

void cQXSpeech::InitVoice() {
    if (!IsEnabled() || !Setting(kKeyEnableVoice) || mRecognizer == nullptr) return;
    ZKLog(6, kLogSIMU, "QXSpeech: InitVoice");
    // The input is made once and kept, unless the setup chose another since.
    const uint32 choice = mConfig->GetUint32(kKeySpeechAudioIn, kNoChoice);
    if (!mHasInput || choice != mInputChoice) {
        const std::string device = ChosenCaptureDevice();
        ZKLog(6, kLogSIMU, "QXSpeech: InitVoice - SetInput %s", device.c_str());
        mRecognizer->SetInput(mLayer->CreateCaptureSource(device));
        mHasInput = true;
        mInputChoice = choice;
    }
    ZKLog(6, kLogSIMU, "QXSpeech: InitVoice - SetContextState");
    mRecognizer->SetEnabled(true);
}

void cQXSpeech::StopVoice() {
    if (mRecognizer != nullptr) mRecognizer->SetEnabled(false);
}

void cQXSpeech::InitGrammer() {
    if (!IsEnabled() || mRecognizer == nullptr) return;
    mPhrases.clear();
    cQXSpeech_Grammar row;
    std::vector<cQXSpeech_Grammar> rows;
    row.SelectAll(EnabledPhrases(), [&] { return rows.push_back(row), true; });
    for (cQXSpeech_Grammar& phrase : rows) {
        const uint32 before = phrase.mPronounceable.Get();
        OnUpdateGrammar(phrase, kGrammarAdd);
        // The grid's mark follows the dictionary the recognizer has now.
        if (phrase.mPronounceable.Get() != before) phrase.Save();
    }
    CommitGrammar();
    mRecognizer->SetDictation(Setting(kKeyEnableDictation));
    // Recognition is on whatever enableVoice says: without voice input it hears nothing.
    mRecognizer->SetEnabled(true);
}

bool cQXSpeech::CommitGrammar() {
    if (mRecognizer == nullptr) return false;
    std::vector<ZKSpeech::cPhrase> phrases;
    for (const auto& [id, words] : mPhrases) phrases.push_back({id, words});
    mRecognizer->SetPhrases(phrases, PhraseThreshold());
    return true;
}

void cQXSpeech::OnUpdateGrammar(cQXSpeech_Grammar& record, uint32 flags) {
    if (mRecognizer == nullptr) return;
    const uint32 id = record.mId.Get();
    if ((flags & kGrammarRemove) != 0) {
        mPhrases.erase(id);
    } else if ((flags & kGrammarAdd) != 0) {
        const uint32 verdict = mRecognizer->CheckPhrase(record.mData.c_str());
        record.mPronounceable.Set(verdict);
        mPhrases.erase(id);
        // A phrase is spotted only by a rule with its row id, and only with words the
        // recognizer's dictionary knows: it cannot guess a pronunciation.
        if (id == 0) {
            ZKDebugLog("cQXSpeech::OnUpdateGrammar() a phrase without an id is not listened for");
        } else if (verdict != ZKSpeech::kWordsKnown) {
            ZKLog(5, kLogSIMU, "QXSpeech: phrase %u \"%s\" has words the recognizer does not know; not listened for",
                  id, record.mData.c_str());
        } else if (record.mEnabled.Get()) {
            mPhrases[id] = record.mData.c_str();
        }
    } else if ((flags & kGrammarReplace) != 0) {
        OnUpdateGrammar(record, kGrammarRemove);
        OnUpdateGrammar(record, kGrammarAdd);
    }
    if ((flags & kGrammarCommit) != 0) CommitGrammar();
}

void cQXSpeech::PostCommand(uint32 cmdId) {
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    if (msg.Get() == nullptr) return;
    msg->mFlags = kChannelMsgModerated | kChannelMsgCommandId;
    msg->mService = *GetQXString();
    msg->mNick = "qxspeech";
    msg->mText = cZKString::Formatted("%d", static_cast<int>(cmdId));
    mEvents->PostEvent(msg.Get());
}

void cQXSpeech::PostDictation(const cZKString& text) {
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    if (msg.Get() == nullptr) return;
    msg->mFlags = kChannelMsgModerated | kChannelMsgReply | kChannelMsgLocal;
    msg->mService = *GetQXString();
    msg->mChannel = "#qxspeech_dictation";
    msg->mNick = "qxdictation";
    msg->mText = text;
    msg->mIcon = "/images/icons/dictation-64.png";
    mEvents->PostEvent(msg.Get());
}

void cQXSpeech::OnRecognition(const ZKSpeech::cRecognition& heard) {
    if (heard.mRule != 0 && heard.mGrammar == ZKSpeech::cRecognition::kGrammarCommand &&
        heard.mConfidence == ZKSpeech::cRecognition::kConfidenceHigh) {
        cQXSpeech_Grammar row;
        // A row deleted or disabled since the list was made runs nothing.
        if (row.SelectById(heard.mRule) && row.mEnabled.Get()) {
            ZKLog(6, kLogSpoken, "spoke rule : Cmd%u, %u : conf : %s : GID : %" PRIu64 " - %s", heard.mRule,
                  heard.mRule, ConfidenceWord(heard.mConfidence), static_cast<uint64_t>(heard.mGrammar),
                  row.mData.c_str());
            PostCommand(row.mCmdId.Get());
        }
        return;
    }
    if (!Setting(kKeyEnableDictation)) return;
    if (heard.mText.empty()) {
        ZKDebugLog("empty dication? %s", heard.mText.c_str());
        return;
    }
    if (HasTrigger(heard.mText)) {
        // The first enabled phrase the text holds, letter case counting.
        cQXSpeech_Grammar row;
        row.SelectAll(EnabledPhrases(), [&] {
            if (row.mData.Get().Length() == 0 || heard.mText.find(row.mData.c_str()) == std::string::npos) return true;
            PostCommand(row.mCmdId.Get());
            return false;
        });
    }
    PostDictation(cZKString(heard.mText.c_str()));
}
