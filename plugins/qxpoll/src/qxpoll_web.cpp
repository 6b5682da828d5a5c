// The poll plugin's admin routes, its upload hooks and its dashboard widget's events.
#include <json/value.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "media_model.h"
#include "config.h"
#include "qxdate.h"
#include "qxkeys.h"
#include "qxoverlay_iface.h"
#include "qxpoll.h"
#include "qxpoll_question_model.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "zkkeys.h"
#include "zklog.h"

namespace {
const char* const kImageField = "activePollImage_files";
const char* const kImageSetting = "activePollImage";
const cAssetKey kKeyImage(cAssetKey::kConstant, kImageSetting);
const cAssetKey kKeyOverlay(cAssetKey::kConstant, "enableOverlay");
const cAssetKey kKeyAsset(cAssetKey::kConstant, "asset");
const cAssetKey kKeyId(cAssetKey::kConstant, "id");
constexpr int64 kAll32 = 0xFFFFFFFFll;
// The choices the question page offers, each one line of chat.
constexpr uint32 kChoices = 10;
constexpr int64 kChoiceBytes = 200;

std::string ChoiceField(uint32 n) { return "answers[" + std::to_string(n) + "][answer]"; }

// The stored choices under their form names, "" where there is none (a question of either type
// keeps them).
void StoredChoices(const cQXPoll_Question& poll, Json::Value& out) {
    Json::Value parsed;
    try {
        if (poll.mData.Get().Length() == 0 || !poll.mData.Get().ToJson(parsed) || !parsed.isObject()) parsed = Json::Value();
    } catch (const std::exception&) {
        parsed = Json::Value();
    }
    for (uint32 n = 1; n <= kChoices; ++n) {
        const Json::Value& choice = parsed.isObject() ? parsed[std::to_string(n)] : Json::Value::nullSingleton();
        out[ChoiceField(n)] = choice.isObject() && choice["answer"].isString() ? choice["answer"].asString() : "";
    }
}

// A whole number CheckFields took: a JSON number or a decimal text.
int64 WholeOf(const Json::Value& v) { return v.isString() ? std::strtoll(v.asCString(), nullptr, 10) : v.asInt64(); }
}  // namespace

uint32 cQXPoll::OnHttpGet(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    const auto is = [&path](const cZKString& route) { return path.StartsWith(route); };
    if (is(mRouteQuestionTypes)) {
        Json::Value types(Json::arrayValue);
        Json::Value choice(Json::objectValue), text(Json::objectValue);
        choice["text"] = "Multiple Choice";
        choice["value"] = 1;
        text["text"] = "Long Answer";
        text["value"] = 2;
        types.append(choice);
        types.append(text);
        return qxweb::Answer(transaction, types);
    }
    if (is(mRouteActive)) {
        Json::Value list(Json::arrayValue);
        cQXPoll_Question poll;
        poll.SelectAllActive(mClock(), [&] {
            Json::Value& entry = list.append(Json::Value(Json::objectValue));
            poll.ToJson(entry);
            // The open polls page lists each poll with its answers so far.
            Json::Value results(Json::objectValue);
            if (ResultsItem(poll, results, true)) entry["results"] = results;
            return true;
        });
        return qxweb::Answer(transaction, list);
    }
    if (is(mRouteSurveys)) {
        Json::Value list(Json::arrayValue);
        cQXPoll_Survey survey;
        survey.SelectAll([&] { survey.ToJsonRow(list.append(Json::Value(Json::objectValue))); });
        return qxweb::Answer(transaction, list);
    }
    // The list route begins with the single question's, so it is tested first.
    if (is(mRouteQuestions)) {
        return qxweb::Grid(
            transaction, {"isenabled", "questionid", "name", "startts", "stopts", "isanonymous", "questiontype", "question"},
            [](cDBPredicate& predicate, Json::Value& rows) {
                cQXPoll_Question poll;
                poll.SelectAll(predicate, [&] {
                    rows.append(qxweb::GridRow(poll.mQuestionId.Get(), [&](Json::Value& cells) { poll.ToJsonCells(cells); }));
                    return true;
                });
                return poll.mCount;
            });
    }
    if (is(mRouteQuestion)) {
        Json::Value answer(Json::objectValue);
        cQXPoll_Question poll;
        if (poll.SelectById(qxweb::QueryId(transaction))) {
            poll.ToJson(answer);
            // The editor shows every choice slot as stored, for either type.
            Json::Value choices(Json::objectValue);
            StoredChoices(poll, choices);
            Json::Value& shown = answer["answers"];
            shown = Json::Value(Json::objectValue);
            for (uint32 n = 1; n <= kChoices; ++n) shown[std::to_string(n)]["answer"] = choices[ChoiceField(n)];
        } else {
            // The editor's defaults for a new question.
            answer["id"] = -1;
            answer["questiontypeid"] = 1;
        }
        return qxweb::Answer(transaction, answer);
    }
    if (is(mRoutePluginData)) return qxweb::Answer(transaction, PluginSetup());
    return 0;
}

uint32 cQXPoll::OnHttpPost(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    Json::Value refusal;
    if (path.StartsWith(mRoutePluginConfig)) {
        tAutoRefCount<cIConfig> form = qxweb::ReadSettings(
            transaction, "Update Poll Plugin Setup",
            {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_qxpoll"), qxweb::FlagField("enableOverlay"),
             // Shown beside the switches, set by the overlay and the upload, never by this post.
             qxweb::IntField("overlayId", -1, 0xFFFFFFFFll), qxweb::TextField(kImageSetting, qxweb::kMaxSettingText)},
            mConfig.Get(), refusal);
        if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
        // The page posts back the image it shows; another one comes only through an upload.
        const auto image = [](cIConfig* c) {
            const cZKString& text = c->GetString(kKeyImage);
            return std::string(text.GetString() != nullptr ? text.GetString() : "", text.Length());
        };
        if (mConfig.Get() != nullptr && image(form.Get()) != image(mConfig.Get()))
            return qxweb::Refuse(transaction, "Update Poll Plugin Setup",
                                 std::string(kImageSetting) + " is set by uploading an image, not by this form");
        return qxweb::Answer(transaction, UpdatePluginSetup(form.Get()));
    }
    if (path.StartsWith(mRouteQuestionConfig)) return SaveQuestion(transaction);
    if (path.StartsWith(mRouteQuestionDelete)) return AnswerDelete(transaction);
    return 0;
}

Json::Value cQXPoll::PluginSetup() {
    Json::Value answer(Json::objectValue);
    answer["pluginEnabled"] = IsEnabled();
    answer[mWidget.GetEnableKey().GetKeyName()] = mWidget.IsSwitchedOn();
    if (mConfig.Get() != nullptr && mConfig->GetString(kKeyImage).Length() > 0)
        answer[kImageSetting] = mConfig->GetString(kKeyImage).GetString();
    tAutoRefCount<cIQXOverlay> overlay = FindQXOverlay();
    if (overlay.Get() == nullptr) return answer;
    answer["enableOverlay"] = mConfig.Get() != nullptr && mConfig->GetBool(kKeyOverlay, false);
    // The first visit of the settings page makes the poll's overlay alert.
    uint32 alertId = 0;
    if (overlay->FindOrCreateAlert(alertId, cZKString("activePoll"), GetId(), cZKString("main"), true))
        answer["overlayId"] = alertId;
    else
        answer["overlayId"] = -1;
    return answer;
}

Json::Value cQXPoll::UpdatePluginSetup(cIConfig* form) {
    const char* const title = "Update Poll Plugin Setup";
    // A body that is no JSON is no request to act on: nothing is switched.
    if (form == nullptr || mConfig.Get() == nullptr) return qxweb::Result(title, false);
    uint8 change = cIConfig::kChangeUnchanged;
    if (!qxweb::SaveChange(*mConfig, [&] {
            mConfig->SetBool(kKey_pluginEnabled, form->GetBool(kKey_pluginEnabled, false));
            mConfig->SetBool(mWidget.GetEnableKey(), form->GetBool(mWidget.GetEnableKey(), false), &change);
            mConfig->SetBool(kKeyOverlay, form->GetBool(kKeyOverlay, false));
        })) {
        ZKLog(3, kLogMAIN, "cQXPoll - the settings could not be saved; nothing changed");
        return qxweb::NotStoredResult(title);
    }
    mWidget.OnSwitch(change);
    return qxweb::Result(title, true);
}

uint32 cQXPoll::SaveQuestion(cHttpTransaction* transaction) {
    Json::Value body;
    std::string refused;
    if (!qxweb::ReadJsonObject(transaction, "cQXPoll::SaveQuestion()", body))
        return qxweb::Refuse(transaction, "Update Question", transaction->mBodyRefusal);
    if (!qxweb::CheckFields(body, {qxweb::IntField("id", -1, kAll32)}, refused))
        return qxweb::Refuse(transaction, "Update Question", refused);
    // -1 (or its 32-bit pattern) adds a question; any other id must name a stored one.
    const int64 posted = body.isMember("id") ? WholeOf(body["id"]) : 0;
    const bool adding = posted == -1 || posted == kAll32;
    const char* const title = adding ? "Add Question" : "Update Question";
    // A poll is a choice or a text poll; times are "YYYY-MM-DD hh:mm:ss".
    if (!qxweb::CheckFields(body,
                            {qxweb::FlagField("isenabled"), qxweb::FlagField("isanonymous"),
                             qxweb::TextField("name", cQXPoll_Question::kNameBytes),
                             qxweb::TextField("question", cQXPoll_Question::kQuestionBytes),
                             qxweb::IntField("questiontypeid", cQXPoll_Question::kChoice, cQXPoll_Question::kText),
                             qxweb::TextField("startts", 19), qxweb::TextField("endts", 19)},
                            refused))
        return qxweb::Refuse(transaction, title, refused);
    for (uint32 n = 1; n <= kChoices; ++n) {
        const std::string field = ChoiceField(n);
        if (!qxweb::CheckFields(body, {qxweb::TextField(field.c_str(), kChoiceBytes)}, refused))
            return qxweb::Refuse(transaction, title, refused);
    }
    cQXPoll_Question poll;
    if (!adding && !poll.SelectById(static_cast<uint32>(posted)))
        return qxweb::Refuse(transaction, title, "id " + std::to_string(posted) + " names no question");
    // The form starts from the stored question: what the post leaves out keeps its value.
    Json::Value merged(Json::objectValue);
    if (adding) {
        poll.mQuestionId.SetNull();
        merged["questiontypeid"] = cQXPoll_Question::kChoice;
        for (uint32 n = 1; n <= kChoices; ++n) merged[ChoiceField(n)] = "";
    } else {
        poll.ToJson(merged);
        merged.removeMember("answers");
        StoredChoices(poll, merged);
    }
    for (const std::string& name : body.getMemberNames())
        merged[name] = name == "questiontypeid" ? Json::Value(static_cast<Json::Int64>(WholeOf(body[name]))) : body[name];
    // The choices end at the first empty one: a later one would be lost.
    for (uint32 n = 1; n < kChoices; ++n) {
        if (!merged[ChoiceField(n)].asString().empty()) continue;
        for (uint32 later = n + 1; later <= kChoices; ++later)
            if (!merged[ChoiceField(later)].asString().empty())
                return qxweb::Refuse(transaction, title,
                                     ChoiceField(later) + " follows the empty " + ChoiceField(n) +
                                         ": the choices end at the first empty one");
        break;
    }
    for (const char* field : {"startts", "endts"}) {
        // A time reads back as written, or it is no time.
        const std::string text = merged[field].asString();
        qxdate::tDate date;
        if (!text.empty() && (!qxdate::ReadDate(date, cZKString(text.c_str())) || text != date.c_str()))
            return qxweb::Refuse(transaction, title, std::string(field) + " must be a time as YYYY-MM-DD hh:mm:ss");
    }
    const std::string start = merged["startts"].asString(), end = merged["endts"].asString();
    if (!start.empty() && !end.empty() && end < start)
        return qxweb::Refuse(transaction, title, "endts must not be before startts");
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
    form->LoadJSON(merged, nullptr);
    if (!poll.FromConfig(*form)) return qxweb::Answer(transaction, qxweb::Result(title, false));
    if (poll.mData.IsOverflow())
        return qxweb::Refuse(transaction, title, "answers: the choices are too long together");
    if (!poll.Save()) return qxweb::Answer(transaction, qxweb::Result(title, false));
    WSSendPolls();
    mOpenDirty = true;
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}

uint32 cQXPoll::AnswerDelete(cHttpTransaction* transaction) {
    const char* const title = "Delete Question";
    // A body that is there but no JSON is no request to act on.
    if (transaction->mRequest.mBody.Length() > 0 && qxweb::ReadBody(transaction, title).Get() == nullptr)
        return qxweb::Answer(transaction, qxweb::Result(title, false));
    const uint32 answered =
        qxweb::Answer(transaction, qxweb::Result(title, cQXPoll_Question::DeleteById(qxweb::RequestId(transaction))));
    WSSendPolls();
    mOpenDirty = true;
    return answered;
}

uint32 cQXPoll::OnHttpPut(cHttpTransaction* transaction) {
    // Only the server's own PUT after an upload says a file was stored; a client's PUT changes
    // nothing.
    if (!transaction->mServerOwn) {
        ZKLog(4, kLogNETW, "cQXPoll::OnHttpPut() - not the server's own upload notice; nothing changed");
        return qxweb::Answer(transaction, qxweb::Result("Update Poll Image", false));
    }
    tAutoRefCount<cIConfig> body = qxweb::ReadBody(transaction, "cQXPoll::OnHttpPut()");
    if (body.Get() == nullptr || !(body->GetString(kKeyAsset) == kImageField) || mConfig.Get() == nullptr)
        return qxweb::Answer(transaction, Json::Value());
    cMedia media;
    media.FromConfig(*body);
    if (!media.Save()) {
        ZKLog(3, kLogDB, "cQXPoll::OnHttpPut() - the image's media row was not stored; the poll image is unchanged");
        return qxweb::Answer(transaction, Json::Value());
    }
    mConfig->SetString(kKeyImage, cZKString::Formatted("%u", media.mId.Get()));
    mConfig->Save();
    // The upload's answer then carries the address that removes the file again.
    Json::Value answer(Json::objectValue);
    answer["id"] = media.mId.Get();
    return qxweb::Answer(transaction, answer);
}

uint32 cQXPoll::OnHttpDelete(cHttpTransaction* transaction) {
    cMedia media;
    if (mConfig.Get() != nullptr && media.SelectById(qxweb::QueryId(transaction))) {
        // A file that anything but the poll's own setting uses stays, with its row and the poll's image.
        const std::string kept = media.WhyKept(cMedia::kAskedByPoll);
        if (!kept.empty()) {
            ZKLog(6, kLogMAIN, "cQXPoll - media row %u not removed: %s", media.mId.Get(), kept.c_str());
            return qxweb::Refuse(transaction, "Remove Media", kept);
        }
        if (media.mAsset.Get() == kImageField) mConfig->SetString(kKeyImage, "");
        mConfig->Save();
    }
    // Not answered: the server goes on and removes the row and its file.
    return 0;
}

uint32 cQXPoll::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    mWidget.OnConnection(event);
    return 0;
}

void cQXPoll::OnWSFeed(const Json::Value& message) { mWidget.OnFeed(message); }
