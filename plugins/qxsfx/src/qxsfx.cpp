// The sound-effect plugin: start and stop, the play token, the admin routes.
#include "qxsfx.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "media_model.h"
#include "pluginconfig.h"
#include "qxaccount_iface.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxviewer_model.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkassert.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkkeyname.h"

using namespace qxsfx;

namespace {

const char* const kListingHead = "Available SFX : [ sfx-name (cost) ] -- ";
const char* const kMissingViewer = "qxsfx: missing viewer.";
const char* const kNoFunds = "play sfx: insufficient funds.";

using zkkeyname::Key;

float Percent(uint32 value) { return static_cast<float>(value) / 100.0f; }

constexpr int64 kAll32 = 0xFFFFFFFFll;

// A whole number CheckFields took: a JSON number or a decimal text.
int64 WholeOf(const Json::Value& v) { return v.isString() ? std::strtoll(v.asCString(), nullptr, 10) : v.asInt64(); }

// 0 (none) or the id of a stored media row.
bool IsMediaOrNone(int64 id) {
    if (id == 0) return true;
    cMedia media;
    return media.SelectById(static_cast<uint32>(id));
}

}  // namespace

cQXSfx::cQXSfx()
    : mRoutePluginData("/plugin/qxsfx/data/plugin"),
      mRouteEffects("/plugin/qxsfx/data/effects"),
      mRouteDelete("/plugin/qxsfx/delete/sfx"),
      mRouteSfxData("/plugin/qxsfx/data/sfx"),
      mRoutePluginConfig("/plugin/qxsfx/config/plugin"),
      mRouteSfxConfig("/plugin/qxsfx/config/sfx"),
      mRouteMedia("/media/qxsfx"),
      mRouteTest("/plugin/qxsfx/test"),
      mRouteSetConfig("/plugin/qxsfx/set/config"),
      mKeyDevice(cAssetKey::kConstant, "audioDevice") {}

cQXSfx::~cQXSfx() = default;

bool cQXSfx::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    tAutoRefCount<cIZKAudio> audio = ZKServiceRef<cIZKAudio>(kSID_Audio);
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (connection.Get() == nullptr || audio.Get() == nullptr || script.Get() == nullptr) return false;
    mAudio = audio;
    mScript = script;
    cQXSfx_Sfx::CreateTable(connection);

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(Key(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetUint32(mKeyDevice, 0);
        config->SetUint32(kKey_volume, 100);
        config->Save();
    }
    SetUpAudio();

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        struct cRoute {
            const cZKString* mRoute;
            uint32 (cQXSfx::*mHandler)(cHttpTransaction*);
            const char* mName;
            int32 mMethod;  // 0: the handler looks at the method
        };
        const cRoute routes[] = {
            {&mRoutePluginData, &cQXSfx::OnHttpGet, "cQXSfx::OnHttpGet", get},
            {&mRouteEffects, &cQXSfx::OnHttpGet, "cQXSfx::OnHttpGet", get},
            {&mRouteDelete, &cQXSfx::OnHttpGet, "cQXSfx::OnHttpGet", post},
            {&mRouteSfxData, &cQXSfx::OnHttpGet, "cQXSfx::OnHttpGet", get},
            {&mRoutePluginConfig, &cQXSfx::OnHttpPost, "cQXSfx::OnHttpPost", post},
            {&mRouteSfxConfig, &cQXSfx::OnHttpPost, "cQXSfx::OnHttpPost", post},
            {&mRouteMedia, &cQXSfx::OnHttpMedia, "cQXSfx::OnHttpMedia", 0},
            {&mRouteTest, &cQXSfx::OnHttpGet, "cQXSfx::OnHttpGet", post},
            {&mRouteSetConfig, &cQXSfx::OnHttpGet, "cQXSfx::OnHttpGet", post},
        };
        for (const cRoute& r : routes)
            web->AddUrlHandler(*r.mRoute, NewCallback<cQXSfx, cHttpTransaction>(
                                              this, r.mHandler, r.mMethod != 0 ? qxweb::Only(r.mMethod) : nullptr, r.mName));
        web->SetUploadFolder(mRouteMedia, cZKString(kPluginId));
    }

    tAutoRefCount<cIConfig> params(cConfig::Create());
    if (params.Get() != nullptr) {
        params->SetUint32(kKey_argc, 3);
        params->SetString(kKey_arg0, "id");
        params->SetString(kKey_arg1, "unlock");
        params->SetString(kKey_arg2, "quiet");
        params->SetUint32(Key("id"), 0);
        params->SetUint32(Key("unlock"), 0);
        params->SetBool(Key("quiet"), false, nullptr);
    }
    cTokenHelp help;
    help.mDesc =
        "No agrs: list available sfx. First arg: play any unrestricted sfx by id or by name. Second arg: [0] or 1. pass 1 "
        "to allow triggering of restricted sfx";
    help.mAssigns = "---";
    help.mReturns = "$(name) requested $(sfxAlias)";
    help.mUsage = "";
    mScript->GetTokens()[Key(kTokenName)] =
        cToken(help, params, [this](const cZKString& name, cIConfig* vars) { return PlaySfx(name, vars); });
    return true;
}

bool cQXSfx::Shutdown() {
    if (mScript.Get() != nullptr) mScript->GetTokens().erase(Key(kTokenName));
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    return true;
}

int32 cQXSfx::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    cQXSfx_Sfx sfx;
    sfx.SelectAll(cDBPredicate(), [] { return false; });
    out["sfx"] = sfx.mRecordCount;
    out["usage"] = mUsage;
    return 0;
}

uint32 cQXSfx::Device() { return mConfig.Get() != nullptr ? mConfig->GetUint32(mKeyDevice, 0) : kNoDriver; }

void cQXSfx::SetUpAudio() {
    const uint32 device = Device();
    if (mAudio.Get() == nullptr || device == kNoDriver) return;
    if (device == 0)
        mAudio->SetOutputDriver(kAudioSystemSfx, 0);
    else if (!mAudio->SetOutputDriverById(kAudioSystemSfx, device))
        ZKLog(5, kLogAUDI, "cQXSfx - no output driver has the id %u; the effect output stays as it was", device);
    mAudio->SetVolume(kAudioSystemSfx, Percent(mConfig->GetUint32(kKey_volume, 0)));
}

// --- Playing -------------------------------------------------------------------------------------

void cQXSfx::Play(cQXSfx_Sfx& sfx, const std::string& path) {
    tAutoRefCount<cIConfig> sound(cConfig::Create());
    if (sound.Get() == nullptr || mAudio.Get() == nullptr) return;
    sound->SetUint32(Key("AudioSystem"), kAudioSystemSfx);
    sound->SetString(Key("Filename"), path.c_str());
    sound->SetUint32(Key("Flags"), 0);
    sound->SetFloat(Key("AudioAdjustVolume"), sfx.mAdjustVolume.Get() / 100.0f);
    for (const char* name : {"AudioAdjustSfxVolume", "AudioAdjustSfxPitch", "AudioPosX", "AudioPosY", "AudioPosZ"})
        sound->SetFloat(Key(name), 0.0f);
    mAudio->PlaySoundConfig(sound.Get(), nullptr);
    sfx.mPlayCount.Set(sfx.mPlayCount.Get() + 1);
    if (!sfx.Save()) ZKLog(4, kLogDB, "cQXSfx - the play count of effect %u was not stored", sfx.mSfxId.Get());
    ++mUsage;
}

cZKString cQXSfx::Listing() {
    cZKString text(kListingHead);
    cDBPredicate listed;
    listed.mWhere = "isenabled!=0 AND isrestricted=0";
    cQXSfx_Sfx sfx;
    cZKString items;
    sfx.SelectAll(listed, [&] {
        items.AppendFormat("%s (%d), ", sfx.mSuffix.Get().GetString() != nullptr ? sfx.mSuffix.Get().GetString() : "",
                           static_cast<int32>(sfx.mCost.Get()));
        return true;
    });
    if (items.Length() >= 2) text.Append(cZKString(items.GetString(), items.Length() - 2).GetString());
    return text;
}

cZKString cQXSfx::PlaySfx(const cZKString&, cIConfig* parameters) {
    if (parameters == nullptr || !IsEnabled() || Device() == kNoDriver) return cZKString();
    cQXSfx_Sfx sfx;
    if (!sfx.SelectById(parameters->GetUint32(Key("id"), 0)) && !sfx.SelectBySuffix(parameters->GetString(Key("id"))))
        return Listing();
    // The file must be there before anybody pays for it.
    const std::string path = sfx.GetMediaPath();
    if (path.empty()) return Listing();
    if (sfx.mIsRestricted.Get() && !parameters->GetBool(Key("unlock"), false)) return cZKString();
    const bool quiet = parameters->GetBool(Key("quiet"), false);
    const uint32 viewerId = parameters->GetUint32(kKey_viewerid, 0);
    if (viewerId != 0) {
        cQXViewer viewer;
        if (!viewer.SelectById(viewerId)) return cZKString(quiet ? "" : kMissingViewer);
        // A free effect needs no loyalty plugin.
        const uint32 currency = sfx.mCurrencyId.Get(), cost = sfx.mCost.Get();
        if (currency != 0 && cost != 0) {
            tAutoRefCount<cIQXAccount> account = FindQXAccount();
            if (account.Get() == nullptr || !account->Withdraw(viewer.GetId(), currency, cost))
                return cZKString(quiet ? "" : kNoFunds);
            // The effect plays only for a charge that is stored (committed now, inside a chat
            // read's batch too): a sound cannot be taken back when the batch fails later.
            if (!qxdb::CommittedNow()) {
                ZKLog(4, kLogDB, "cQXSfx - the charge for effect %u was not stored; it is not played",
                      sfx.mSfxId.Get());
                return cZKString();
            }
        }
    }
    Play(sfx, path);
    return cZKString();
}

// --- Routes --------------------------------------------------------------------------------------

uint32 cQXSfx::OnHttpGet(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mRouteTest)) return qxweb::Answer(transaction, TestPlay(qxweb::RequestId(transaction)));
    if (path.StartsWith(mRouteEffects)) {
        return qxweb::Grid(transaction, {"sfxid", "isenabled", "isrestricted", "suffix", "mediaid", "currencyid", "cost"},
                           [](cDBPredicate& predicate, Json::Value& rows) {
                               cQXSfx_Sfx sfx;
                               sfx.SelectAll(predicate, [&] {
                                   rows.append(qxweb::GridRow(sfx.mSfxId.Get(),
                                                              [&sfx](Json::Value& cells) { sfx.ToJsonCells(cells); }));
                                   return true;
                               });
                               return static_cast<uint32>(sfx.mRecordCount);
                           });
    }
    if (path.StartsWith(mRouteSfxData)) {
        cQXSfx_Sfx sfx;
        Json::Value answer(Json::objectValue);
        if (!sfx.SelectById(qxweb::QueryId(transaction))) {
            answer["id"] = -1;
            return qxweb::Answer(transaction, answer);
        }
        sfx.ToJson(answer);
        cMedia::AddFilesJson(answer, cZKString(""), cZKString("sfx"), sfx.mMediaId.Get());
        return qxweb::Answer(transaction, answer);
    }
    if (path.StartsWith(mRoutePluginData)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        // The driver in use; while none is, the stored choice, so that the page posts it back.
        uint32 device = mAudio.Get() != nullptr ? mAudio->GetOutputDriverId(kAudioSystemSfx) : kAudioNoDriver;
        // "None" chosen means no output, whatever driver the audio service keeps the system on.
        if (device == kAudioNoDriver || Device() == kNoDriver) device = Device();
        answer["audioDevice"] = static_cast<int32>(device);
        answer["volume"] = mConfig.Get() != nullptr ? mConfig->GetUint32(kKey_volume, 0) : 0;
        return qxweb::Answer(transaction, answer);
    }
    if (path.StartsWith(mRouteDelete)) return DeleteSfx(transaction);
    if (path.StartsWith(mRouteSetConfig)) return qxweb::Answer(transaction, SetConfig(transaction));
    return 0;
}

uint32 cQXSfx::OnHttpPost(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mRouteSfxConfig)) return SaveSfx(transaction);
    if (!path.StartsWith(mRoutePluginConfig)) return 0;
    Json::Value refusal;
    // A volume is a percentage, as the pages show it.
    tAutoRefCount<cIConfig> form = qxweb::ReadSettings(
        transaction, "Update SFX Plugin Setup",
        {qxweb::FlagField("pluginEnabled"), qxweb::IntField("audioDevice", -1, kAll32), qxweb::IntField("volume", 0, 100)},
        mConfig.Get(), refusal);
    if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
    // The output is one the page lists: none (-1), the first (0) or a driver's id. A driver list
    // not read yet (no sound played) cannot say; the choice is kept then, as at start.
    const uint32 device = form->GetUint32(mKeyDevice, 0);
    if (device != kNoDriver && device != 0 && device != Device() && mAudio.Get() != nullptr) {
        const cIZKAudio::tDriverList drivers = mAudio->GetOutputDrivers();
        const bool listed = std::any_of(drivers.begin(), drivers.end(),
                                        [device](const cDriverInfo& d) { return d.mName.GetId() == device; });
        if (!drivers.empty() && !listed)
            return qxweb::Refuse(transaction, "Update SFX Plugin Setup", "audioDevice must be an output the page lists");
    }
    return qxweb::Answer(transaction, SaveSetup(*form));
}

Json::Value cQXSfx::TestPlay(uint32 id) {
    Json::Value answer(Json::objectValue);
    answer["title"] = "SFX Test";
    cQXSfx_Sfx sfx;
    if (Device() == kNoDriver || !sfx.SelectById(id)) return answer;
    const std::string path = sfx.GetMediaPath();
    if (path.empty()) return answer;
    Play(sfx, path);
    answer["result"] = cZKString::Formatted("Played %s", sfx.mSuffix.Get().GetString() != nullptr
                                                             ? sfx.mSuffix.Get().GetString()
                                                             : "")
                           .GetString();
    return answer;
}

Json::Value cQXSfx::SaveSetup(cIConfig& form) {
    const uint32 device = form.GetUint32(mKeyDevice, 0);
    const uint32 volume = form.GetUint32(kKey_volume, 0);
    const bool changed = device != Device();
    if (mConfig.Get() == nullptr) return qxweb::Result("Update SFX Plugin Setup", false);
    // The output follows only a stored change; a refused save leaves the settings as they were.
    if (!qxweb::SaveChange(*mConfig.Get(), [&] {
            mConfig->SetUint32(mKeyDevice, device);
            mConfig->SetBool(kKey_pluginEnabled, form.GetBool(kKey_pluginEnabled, false));
            mConfig->SetUint32(kKey_volume, volume);
        }))
        return qxweb::NotStoredResult("Update SFX Plugin Setup");
    if (device != kNoDriver && mAudio.Get() != nullptr) {
        // 0 is the first driver, as at start.
        if (changed && device == 0)
            mAudio->SetOutputDriver(kAudioSystemSfx, 0);
        else if (changed && !mAudio->SetOutputDriverById(kAudioSystemSfx, device))
            ZKLog(5, kLogAUDI, "cQXSfx - no output driver has the id %u; the effect output stays as it was", device);
        mAudio->SetVolume(kAudioSystemSfx, Percent(volume));
    }
    return qxweb::Result("Update SFX Plugin Setup", true);
}

uint32 cQXSfx::SaveSfx(cHttpTransaction* transaction) {
    Json::Value body;
    std::string refused;
    if (!qxweb::ReadJsonObject(transaction, "cQXSfx::SaveSfx()", body))
        return qxweb::Refuse(transaction, "Update SFX", transaction->mBodyRefusal);
    if (!qxweb::CheckFields(body, {qxweb::IntField("id", -1, kAll32)}, refused))
        return qxweb::Refuse(transaction, "Update SFX", refused);
    // The pages post -1 for a new effect, or its 32-bit pattern; any other id must name one.
    const int64 id = body.isMember("id") ? WholeOf(body["id"]) : 0;
    const bool adding = id == -1 || id == kAll32;
    const char* const title = adding ? "Add SFX" : "Update SFX";
    if (!qxweb::CheckFields(body,
                            {qxweb::FlagField("isenabled"), qxweb::FlagField("isrestricted"),
                             qxweb::TextField("suffix", cQXSfx_Sfx::kSuffixBytes), qxweb::IntField("mediaid", 0, kAll32),
                             qxweb::IntField("currencyId", 0, kAll32), qxweb::IntField("currencyCost", 0, kAll32),
                             qxweb::IntField("adjustvolume", 0, 100), qxweb::IntField("sfx_files", 0, kAll32)},
                            refused))
        return qxweb::Refuse(transaction, title, refused);
    cQXSfx_Sfx sfx;
    if (adding) {
        sfx.mIsEnabled.Set(false);
        sfx.mIsRestricted.Set(false);
        sfx.mMediaId.Set(0);
        sfx.mCurrencyId.Set(0);
        sfx.mCost.Set(0);
        sfx.mAdjustVolume.Set(0.0f);
        sfx.mPlayCount.Set(0);
    } else if (!sfx.SelectById(static_cast<uint32>(id))) {
        return qxweb::Refuse(transaction, title, "id " + std::to_string(id) + " names no effect");
    }
    // What the post leaves out keeps the stored value.
    if (body.isMember("isenabled")) sfx.mIsEnabled.Set(body["isenabled"].asBool());
    if (body.isMember("isrestricted")) sfx.mIsRestricted.Set(body["isrestricted"].asBool());
    if (body.isMember("suffix")) sfx.mSuffix.Set(body["suffix"].asCString());
    // Viewers play an effect by its name.
    if (cZKString(sfx.mSuffix.Get()).Length() == 0) return qxweb::Refuse(transaction, title, "suffix must not be empty");
    for (const char* field : {"mediaid", "sfx_files"}) {
        if (body.isMember(field) && !IsMediaOrNone(WholeOf(body[field])))
            return qxweb::Refuse(transaction, title, std::string(field) + " must name a stored sound, or be 0 for none");
    }
    if (body.isMember("mediaid")) sfx.mMediaId.Set(static_cast<uint32>(WholeOf(body["mediaid"])));
    // A file uploaded on the form is the newer choice than the picker's.
    const int64 uploaded = body.isMember("sfx_files") ? WholeOf(body["sfx_files"]) : 0;
    if (uploaded != 0) sfx.mMediaId.Set(static_cast<uint32>(uploaded));
    if (body.isMember("currencyId")) {
        // 0 plays for free; any other names a currency of the loyalty plugin.
        const int64 currency = WholeOf(body["currencyId"]);
        tAutoRefCount<cIQXAccount> account = FindQXAccount();
        if (currency != 0 &&
            (account.Get() == nullptr || account->GetCurrencyName(static_cast<uint32>(currency)).Length() == 0))
            return qxweb::Refuse(transaction, title, "currencyId must name a currency, or be 0 for free");
        sfx.mCurrencyId.Set(static_cast<uint32>(currency));
    }
    if (body.isMember("currencyCost")) sfx.mCost.Set(static_cast<uint32>(WholeOf(body["currencyCost"])));
    if (body.isMember("adjustvolume")) sfx.mAdjustVolume.Set(static_cast<float>(WholeOf(body["adjustvolume"])));
    if (sfx.mPlayCount.IsNull()) sfx.mPlayCount.Set(0);
    if (adding) sfx.mSfxId.SetNull();
    const bool saved = sfx.Save();
    if (!saved) ZKLog(3, kLogDB, "cQXSfx::SaveSfx() - the effect was not stored");
    return qxweb::Answer(transaction, qxweb::Result(title, saved));
}

Json::Value cQXSfx::SetConfig(cHttpTransaction* transaction) {
    const cZKString field = transaction->mRequest.mQuery.GetString(kKey_field);
    const cZKString value = transaction->mRequest.mQuery.GetString(kKey_value);
    const std::string name(field.GetString() != nullptr ? field.GetString() : "", std::min<size_t>(field.Length(), 64));
    const std::string title = "Update " + name;
    // The one setting changed here is the volume, a percentage as the setup page shows it; any
    // other field is refused by name with nothing stored.
    if (field.Length() == 0) return qxweb::Refusal(transaction, title.c_str(), "field must name a setting");
    if (field != cZKString("volume"))
        return qxweb::Refusal(transaction, title.c_str(), name + " is not a setting this route changes");
    std::string message;
    Json::Value posted(Json::objectValue);
    posted["volume"] = value.GetString() != nullptr ? value.GetString() : "";
    if (!qxweb::CheckFields(posted, {qxweb::IntField("volume", 0, 100)}, message))
        return qxweb::Refusal(transaction, title.c_str(), message);
    if (mConfig.Get() == nullptr) return qxweb::Result(title.c_str(), false);
    const uint32 volume = static_cast<uint32>(qxweb::PostedNumber(posted["volume"]));
    if (!qxweb::SaveChange(*mConfig, [&] { mConfig->SetUint32(kKey_volume, volume); })) {
        ZKLog(4, kLogMAIN, "cQXSfx::SetConfig() - the settings could not be saved; nothing changed");
        Json::Value answer = qxweb::Result(title.c_str(), false);
        answer["message"] = ZKWeb::kNotStoredMessage;
        transaction->mResponse.SetStatusCode(503);
        return answer;
    }
    if (Device() != kNoDriver && mAudio.Get() != nullptr) {
        mAudio->SetVolume(kAudioSystemSfx, Percent(volume));
        ZKDebugLog("sfx vol = %d", static_cast<int>(volume));
    }
    return qxweb::Result(title.c_str(), true);
}

uint32 cQXSfx::DeleteSfx(cHttpTransaction* transaction) {
    const uint32 id = qxweb::RequestId(transaction);
    cQXSfx_Sfx sfx;
    const uint32 mediaId = sfx.SelectById(id) ? sfx.mMediaId.Get() : 0;
    cQXSfx_Sfx::Delete(id);
    if (mediaId != 0) RemoveUnusedUpload(mediaId);
    return qxweb::Answer(transaction, qxweb::Result("Delete SFX", true));
}

void cQXSfx::RemoveUnusedUpload(uint32 mediaId) {
    // Only a sound uploaded on this plugin's form goes with the last effect that plays it: a
    // library sound, another page's file, or one that an effect or an alert still plays stays
    // with its row.
    tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
    if (media.Get() == nullptr || !media->SelectById(mediaId) || !cMedia::IsFolderMedia(media->mFilename.Get(), kPluginId))
        return;
    std::vector<std::string> users;
    if (!cMedia::UsersOf(mediaId, users) || !users.empty()) return;
    // The file first: a row whose file could not be removed stays, so that the file is not lost
    // to every page.
    const std::string file = cMedia::FolderFile(media->mFilename.Get(), kPluginId);
    if (!file.empty() && std::remove(file.c_str()) != 0) {
        ZKLog(4, kLogMAIN, "cQXSfx - the sound %s of a deleted effect could not be removed (%d); its media row %u is kept",
              media->mFilename.Get().GetString(), errno, mediaId);
        return;
    }
    if (!cMedia::Delete(mediaId))
        ZKLog(3, kLogDB, "cQXSfx - the media row %u of a deleted effect's removed sound was not deleted", mediaId);
}

uint32 cQXSfx::OnHttpMedia(cHttpTransaction* transaction) {
    const int32 method = transaction->mRequest.mMethod;
    if (!transaction->mRequest.mUrl.StartsWith(mRouteMedia)) return 0;
    if (method == cZKHttpRequest::kMethodDelete) {
        const uint32 mediaId = qxweb::QueryId(transaction);
        tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
        if (media.Get() == nullptr || !media->SelectById(mediaId)) return 0;
        // A sound that another effect or an alert plays stays, with its row.
        const std::string kept = media->WhyKept(cMedia::kAskedByEffect);
        if (!kept.empty()) {
            ZKLog(6, kLogMAIN, "cQXSfx - media row %u not removed: %s", mediaId, kept.c_str());
            return qxweb::Refuse(transaction, "Remove Media", kept);
        }
        // Detach the effect that plays the file; the web server then removes the row and file.
        cQXSfx_Sfx sfx;
        if (sfx.SelectByMediaId(mediaId)) {
            sfx.mMediaId.Set(0);
            sfx.Save();
        }
        return 0;
    }
    if (method != cZKHttpRequest::kMethodPut) return 0;
    tAutoRefCount<cIConfig> form = qxweb::ReadBody(transaction, "cQXSfx::OnHttpMedia()");
    if (form.Get() == nullptr) {
        transaction->mResponse.SetStatusCode(400);
        return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
    }
    if (form->IsSwitchPresent(Key("filename"))) return RecordUpload(transaction, *form);
    const uint32 id = form->GetUint32(kKey_id, 0);
    if (id != kNewRecord && id != 0) {
        cQXSfx_Sfx sfx;
        sfx.mSfxId.Set(id);
        sfx.mMediaId.Set(form->GetUint32(Key("sfx_files"), 0));
        sfx.UpdateMedia();
    }
    return 1;
}

uint32 cQXSfx::RecordUpload(cHttpTransaction* transaction, cIConfig& form) {
    // Only the web server announces a stored file: a client's row would name any file to play
    // and remove.
    if (!transaction->mServerOwn) {
        transaction->mResponse.SetStatusCode(403);
        return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
    }
    const uint32 effectId = form.GetUint32(kKey_id, 0);
    // The row is always a new one here; the id names the effect the file is for.
    form.SetUint32(kKey_id, kNewRecord);
    tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
    const bool stored = media.Get() != nullptr && media->Store(form);
    Json::Value answer = qxweb::Result("Add Media", stored);
    if (!stored) return qxweb::Answer(transaction, answer);
    answer["id"] = media->mId.Get();
    cQXSfx_Sfx sfx;
    if (effectId != 0 && effectId != kNewRecord && sfx.SelectById(effectId)) {
        sfx.mMediaId.Set(media->mId.Get());
        sfx.UpdateMedia();
    }
    return qxweb::Answer(transaction, answer);
}
