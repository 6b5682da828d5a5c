// The queue plugin's settings routes, its upload hooks and its dashboard widget's events.
#include <json/value.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "media_model.h"
#include "qxaccount_iface.h"
#include "qxkeys.h"
#include "qxoverlay_iface.h"
#include "qxqueue.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "zkkeys.h"
#include "zklog.h"

namespace {
const char* const kImageField = "displayNext_nextImage_files";
const char* const kSoundField = "displayNext_nextSfx_files";
const cAssetKey kKeyNextImage(cAssetKey::kConstant, "nextImage");
const cAssetKey kKeyNextSfx(cAssetKey::kConstant, "nextSfx");
const cAssetKey kKeyMediaAsset(cAssetKey::kConstant, "asset");
const cAssetKey kKeyMediaId(cAssetKey::kConstant, "id");
// The settings the page switches, by the name they are stored and answered under.
const char* const kSwitches[] = {"pluginEnabled", "enableUniqueOnly", "enableEndOfTheLine", "enableQueueFile"};

// The overlay alert's switch and id: {"enableOverlay", "overlayId"}; the first visit of the
// settings page makes the alert in the overlay plugin.
Json::Value OverlaySetting(cIConfig& settings, const char* setting, const char* alert, const cZKString& plugin,
                           cIQXOverlay* overlay) {
    Json::Value answer(Json::objectValue);
    answer["enableOverlay"] = settings.GetBool(cAssetKey::FromText(setting), false);
    uint32 id = 0;
    if (overlay != nullptr && overlay->FindOrCreateAlert(id, cZKString(alert), plugin, cZKString("main"), true))
        answer["overlayId"] = id;
    else
        answer["overlayId"] = -1;
    return answer;
}
}  // namespace

uint32 cQXQueue::OnHttpGet(cHttpTransaction* transaction) {
    if (!transaction->mRequest.mUrl.StartsWith(mRoutePluginData)) return 0;
    return qxweb::Answer(transaction, PluginSetup());
}

uint32 cQXQueue::OnHttpPost(cHttpTransaction* transaction) {
    if (!transaction->mRequest.mUrl.StartsWith(mRoutePluginConfig)) return 0;
    const char* const title = "Update Queue Plugin Setup";
    // The page's fields and what each takes; what a post leaves out keeps its value.
    constexpr int64 kAll32 = 0xFFFFFFFFll;
    const std::initializer_list<qxweb::cFieldRule> rules = {
        qxweb::FlagField("pluginEnabled"),
        qxweb::FlagField("enableUniqueOnly"),
        qxweb::FlagField("enableEndOfTheLine"),
        qxweb::FlagField("enableQueueFile"),
        qxweb::FlagField(mWidget.GetEnableKey().GetKeyName()),
        qxweb::FlagField("displayNext[enableOverlay]"),
        qxweb::FlagField("displayCount[enableOverlay]"),
        qxweb::FlagField("countNext[enableOverlay]"),
        qxweb::IntField("currencyId", 0, kAll32),
        qxweb::IntField("currencyCost", 0, kAll32),
        qxweb::IntField("nextImage", 0, kAll32),
        qxweb::IntField("nextSfx", 0, kAll32),
    };
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, "cQXQueue::OnHttpPost()", body))
        return qxweb::Answer(transaction, qxweb::Refusal(transaction, title, transaction->mBodyRefusal));
    std::string message;
    if (!qxweb::CheckFields(body, rules, message)) return qxweb::Refuse(transaction, title, message);
    // A join is free (0) or paid in a currency of the loyalty plugin, which does the charging.
    if (body.isMember("currencyId")) {
        const int64 currency = qxweb::PostedNumber(body["currencyId"]);
        tAutoRefCount<cIQXAccount> account = currency != 0 ? FindQXAccount() : tAutoRefCount<cIQXAccount>();
        if (currency != 0 &&
            (account.Get() == nullptr || account->GetCurrencyName(static_cast<uint32>(currency)).Length() == 0))
            return qxweb::Refuse(transaction, title, "currencyId must name a currency, or be 0 for free");
    }
    // The alert's image and sound: none (0) or a media file the page's upload stored.
    for (const char* key : {"nextImage", "nextSfx"}) {
        cMedia media;
        const int64 id = body.isMember(key) ? qxweb::PostedNumber(body[key]) : 0;
        if (id != 0 && !media.SelectById(static_cast<uint32>(id)))
            return qxweb::Refuse(transaction, title, std::string(key) + " must be 0 (none) or name a stored media file");
    }
    // Only the form's own members: one nested in another would land in the form under its name.
    Json::Value posted(Json::objectValue);
    for (const qxweb::cFieldRule& rule : rules)
        if (body.isMember(rule.mName)) posted[rule.mName] = body[rule.mName];
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr || mConfig.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
    qxweb::FillForm(*form, mConfig.Get(), posted);
    const Json::Value answer = UpdatePluginSetup(form.Get());
    if (answer["message"] == ZKWeb::kNotStoredMessage) transaction->mResponse.SetStatusCode(503);
    return qxweb::Answer(transaction, answer);
}

Json::Value cQXQueue::PluginSetup() {
    Json::Value answer(Json::objectValue);
    cIConfig& settings = *mConfig;
    for (const char* name : kSwitches) answer[name] = settings.GetBool(cAssetKey::FromText(name), false);
    answer[mWidget.GetEnableKey().GetKeyName()] = mWidget.IsSwitchedOn();
    answer["currencyId"] = settings.GetUint32(kKey_currencyId, 0);
    answer["currencyCost"] = settings.GetUint32(kKey_currencyCost, 0);
    // The media ids of the alert's image and sound; 0 for none.
    answer["nextImage"] = settings.GetUint32(kKeyNextImage, 0);
    answer["nextSfx"] = settings.GetUint32(kKeyNextSfx, 0);
    tAutoRefCount<cIQXOverlay> overlay = FindQXOverlay();
    answer["displayNext"] = OverlaySetting(settings, "enableNextOverlay", "nextQueued", GetId(), overlay.Get());
    answer["displayCount"] = OverlaySetting(settings, "enableQueueOverlay", "countQueued", GetId(), overlay.Get());
    return answer;
}

Json::Value cQXQueue::UpdatePluginSetup(cIConfig* form) {
    const char* const title = "Update Queue Plugin Setup";
    // A body that is no JSON is no request to act on: nothing is switched.
    if (form == nullptr) return qxweb::Result(title, false);
    cIConfig& settings = *mConfig;
    const bool fileWasOn = settings.GetBool(cAssetKey::FromText("enableQueueFile"), false);
    uint8 change = cIConfig::kChangeUnchanged;
    const cAssetKey fileKey = cAssetKey::FromText("enableQueueFile");
    // A refused save puts the settings back: the running plugin keeps to what is stored.
    const bool saved = qxweb::SaveChange(settings, [&] {
        for (const char* name : {"pluginEnabled", "enableUniqueOnly", "enableEndOfTheLine"}) {
            const cAssetKey key = cAssetKey::FromText(name);
            settings.SetBool(key, form->GetBool(key, false));
        }
        settings.SetBool(mWidget.GetEnableKey(), form->GetBool(mWidget.GetEnableKey(), false), &change);
        // The overlays' switches are posted under the page's names and kept when not posted.
        const cAssetKey nextPosted = cAssetKey::FromText("displayNext[enableOverlay]");
        if (form->IsSwitchPresent(nextPosted))
            settings.SetBool(cAssetKey::FromText("enableNextOverlay"), form->GetBool(nextPosted, false));
        // The page reads the switch from "displayCount" and posts it under that name; the older
        // name "countNext[enableOverlay]" is taken first.
        const cAssetKey countOld = cAssetKey::FromText("countNext[enableOverlay]");
        const cAssetKey countNew = cAssetKey::FromText("displayCount[enableOverlay]");
        if (form->IsSwitchPresent(countOld) || form->IsSwitchPresent(countNew))
            settings.SetBool(cAssetKey::FromText("enableQueueOverlay"),
                             form->GetBool(form->IsSwitchPresent(countOld) ? countOld : countNew, false));
        // These keep their stored values unless posted.
        for (const cAssetKey* key : {&kKey_currencyId, &kKey_currencyCost})
            if (form->IsSwitchPresent(*key)) settings.SetUint32(*key, form->GetUint32(*key, 0));
        // A media id as the upload hook stores it: its decimal text, "" for none.
        for (const cAssetKey* key : {&kKeyNextImage, &kKeyNextSfx}) {
            if (!form->IsSwitchPresent(*key)) continue;
            const uint32 id = form->GetUint32(*key, 0);
            settings.SetString(*key, id == 0 ? cZKString() : cZKString::Formatted("%u", id));
        }
        if (form->IsSwitchPresent(fileKey)) settings.SetBool(fileKey, form->GetBool(fileKey, false));
    });
    if (!saved) {
        ZKLog(3, kLogMAIN, "cQXQueue - the settings could not be saved; nothing changed");
        Json::Value answer = qxweb::Result(title, false);
        answer["message"] = ZKWeb::kNotStoredMessage;
        return answer;
    }
    if (change != cIConfig::kChangeUnchanged) mWidget.OnSwitch(change);
    // Switched on, the file shows the line at once.
    if (!fileWasOn && settings.GetBool(fileKey, false)) SendLine(false);
    return qxweb::Result(title, true);
}

uint32 cQXQueue::OnHttpPut(cHttpTransaction* transaction) {
    if (!transaction->mRequest.mUrl.StartsWith(mRouteMedia)) return 0;
    // Only the server's own PUT after an upload says a file was stored; a client's PUT changes
    // nothing.
    if (!transaction->mServerOwn) {
        ZKLog(4, kLogNETW, "cQXQueue::OnHttpPut() - not the server's own upload notice; nothing changed");
        transaction->mResponse.SetStatusCode(403);
        return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
    }
    tAutoRefCount<cIConfig> body = qxweb::ReadBody(transaction, "cQXQueue::OnHttpPut()");
    const cZKString asset = body.Get() != nullptr ? body->GetString(kKeyMediaAsset) : cZKString();
    const bool image = asset == kImageField;
    if (!image && !(asset == kSoundField)) return qxweb::Answer(transaction, Json::Value());
    tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
    // Always a new row: the upload's own.
    body->SetUint32(kKeyMediaId, 0);
    if (media.Get() == nullptr || !media->Store(*body)) {
        ZKLog(3, kLogDB, "cQXQueue::OnHttpPut() - the upload's media row was not stored; the alert's media are unchanged");
        return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
    }
    mConfig->SetString(image ? kKeyNextImage : kKeyNextSfx, cZKString::Formatted("%u", media->mId.Get()));
    mConfig->Save();
    // The upload's answer then carries the address that removes the file again.
    Json::Value answer(Json::objectValue);
    answer["id"] = media->mId.Get();
    return qxweb::Answer(transaction, answer);
}

uint32 cQXQueue::OnHttpDelete(cHttpTransaction* transaction) {
    if (!transaction->mRequest.mUrl.StartsWith(mRouteMedia)) return 0;
    cMedia media;
    if (media.SelectById(qxweb::QueryId(transaction))) {
        // A file that anything but the queue's own setting uses stays, with its row and the queue's choice.
        const std::string kept = media.WhyKept(cMedia::kAskedByQueue);
        if (!kept.empty()) {
            ZKLog(6, kLogMAIN, "cQXQueue - media row %u not removed: %s", media.mId.Get(), kept.c_str());
            return qxweb::Refuse(transaction, "Remove Media", kept);
        }
        const cZKString& asset = media.mAsset.Get();
        if (asset == kImageField) mConfig->SetString(kKeyNextImage, "");
        if (asset == kSoundField) mConfig->SetString(kKeyNextSfx, "");
        mConfig->Save();
    }
    // Not answered: the server goes on and removes the row and its file.
    return 0;
}

int32 cQXQueue::GetWidgetStatus(Json::Value& widgets) {
    mWidget.TakeDefinition(widgets);
    return 0;
}

uint32 cQXQueue::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    mWidget.OnConnection(event);
    return 0;
}

void cQXQueue::OnWSFeed(const Json::Value& message) {
    const Json::Value& control = message.isObject() ? message["control"] : Json::Value::nullSingleton();
    if (control.isString() && control.asString() == "next") {
        cQXViewer viewer;
        AnnounceNext(viewer, true);
    } else if (control.isString() && control.asString() == "skip") {
        SkipNext();
    } else {
        // The place and size; anything else is logged there as unknown.
        mWidget.OnFeed(message);
    }
}
