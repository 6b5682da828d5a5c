// The media library plugin: start and stop, the admin routes, recording uploads, default media.
#include "qxmedia.h"

#include <json/reader.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "config.h"
#include "media_model.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxpluginweb.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkassert.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkkeyname.h"

using namespace qxmedia;

namespace {

using zkkeyname::Key;

tAutoRefCount<cMedia> NewMedia() { return tAutoRefCount<cMedia>(new ZK_NEW(kMemDatabase, "cMedia") cMedia()); }

void LogLoad(const char* what) { ZKDebugLog("cQXMedia::LoadDefaultMedia() %s", what); }

// A member of a default entry as the configuration keeps it.
bool CopyMember(cIConfig& form, const char* name, const Json::Value& v) {
    if (v.isString()) return form.SetString(Key(name), v.asCString());
    if (v.isUInt64()) return form.SetString(Key(name), std::to_string(v.asUInt64()).c_str());
    if (v.isNull()) return true;
    return false;
}

}  // namespace

cQXMedia::cQXMedia()
    : mRoutePluginData("/plugin/qxmedia/data/plugin"),
      mRoutePluginConfig("/plugin/qxmedia/config/plugin"),
      mRouteMedias("/plugin/qxmedia/data/medias"),
      mRouteMedia("/plugin/qxmedia/data/media"),
      mRouteReset("/plugin/qxmedia/reset/media"),
      mRouteConfigMedia("/plugin/qxmedia/config/media"),
      mRouteOptions("/plugin/qxmedia/options/media"),
      mRouteDelete("/plugin/qxmedia/delete/media"),
      mRouteUpload("/media/qxmedia") {}

cQXMedia::~cQXMedia() = default;

bool cQXMedia::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    cMedia::CreateTable(connection);

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(Key(kPluginId))) {
        // The settings row says "loaded": it is written only once the defaults are in.
        config->SetBool(kKey_pluginEnabled, false);
        if (LoadDefaultMedia())
            config->Save();
        else
            ZKLog(3, kLogMAIN, "cQXMedia::Init() - the default media were not loaded; tried again at the next start");
    } else if (config != nullptr) {
        RestoreDefaultRows();
    }

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        struct cRoute {
            const cZKString* mRoute;
            uint32 (cQXMedia::*mHandler)(cHttpTransaction*);
            const char* mName;
            int32 mMethod;  // 0: the handler looks at the method
        };
        const cRoute routes[] = {
            {&mRoutePluginData, &cQXMedia::OnHttpGet, "cQXMedia::OnHttpGet", get},
            {&mRoutePluginConfig, &cQXMedia::OnHttpPost, "cQXMedia::OnHttpPost", post},
            {&mRouteMedias, &cQXMedia::OnHttpGet, "cQXMedia::OnHttpGet", get},
            {&mRouteMedia, &cQXMedia::OnHttpGet, "cQXMedia::OnHttpGet", get},
            {&mRouteReset, &cQXMedia::OnHttpReset, "cQXMedia::OnHttpReset", post},
            {&mRouteConfigMedia, &cQXMedia::OnHttpPost, "cQXMedia::OnHttpPost", post},
            {&mRouteOptions, &cQXMedia::OnHttpGet, "cQXMedia::OnHttpGet", get},
            {&mRouteDelete, &cQXMedia::OnHttpMedia, "cQXMedia::OnHttpMedia", post},
            {&mRouteUpload, &cQXMedia::OnHttpMedia, "cQXMedia::OnHttpMedia", 0},
        };
        for (const cRoute& r : routes)
            web->AddUrlHandler(*r.mRoute, NewCallback<cQXMedia, cHttpTransaction>(
                                              this, r.mHandler, r.mMethod != 0 ? qxweb::Only(r.mMethod) : nullptr, r.mName));
        web->SetUploadFolder(mRouteUpload, cZKString(kPluginId));
    }

    if (tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script)) {
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() != nullptr) {
            params->SetUint32(kKey_argc, 1);
            params->SetString(kKey_arg0, "url");
            params->SetString(Key("url"), "");
        }
        cTokenHelp help;
        help.mDesc = "add media to the bot";
        help.mAssigns = "---";
        help.mReturns = "$(recipient)";
        help.mUsage = "";
        script->GetTokens()[Key(kTokenName)] = cToken(help, params, [](const cZKString&, cIConfig*) { return cZKString(); });
    }
    return true;
}

bool cQXMedia::Shutdown() {
    if (tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script)) script->GetTokens().erase(Key(kTokenName));
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    return true;
}

int32 cQXMedia::GetStatus(Json::Value& out) {
    out["name"] = kPluginId;
    out["enabled"] = IsEnabled();
    out["assets"] = 0;
    return 0;
}

// --- Default media -------------------------------------------------------------------------------

bool cQXMedia::ReadDefaultList(Json::Value& list) {
    list = Json::Value(Json::arrayValue);
    const cZKString path = QXPluginWeb::DefaultFile(kPluginId, kDefaultList);
    std::ifstream in(path.GetString() != nullptr ? path.GetString() : "", std::ios::binary);
    if (!in) {
        LogLoad("default_media.json is missing");
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string error;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &error)) {
        LogLoad(("default_media.json is not JSON: " + error).c_str());
        return false;
    }
    if (root.isArray()) {
        LogLoad("cQXMedia::LoadDefaultMedia() - default_media.json's root node must be an array");
        return false;
    }
    if (!root.isObject()) {
        LogLoad("default_media.json's root is not an object");
        return false;
    }
    const Json::Value& media = root["media"];
    if (media.isNull()) return true;
    if (!media.isArray()) {
        LogLoad("default_media.json's \"media\" is not a list");
        return false;
    }
    list = media;
    return true;
}

bool cQXMedia::LoadDefaultMedia() {
    Json::Value list;
    if (!ReadDefaultList(list)) return false;
    if (list.empty()) return true;
    qxdb::cTransaction transaction("qxmedia_defaults");
    if (!transaction.IsOpen()) {
        LogLoad("no transaction");
        return false;
    }
    tAutoRefCount<cIConfig> form(cConfig::Create());
    tAutoRefCount<cMedia> media = NewMedia();
    if (form.Get() == nullptr || media.Get() == nullptr) return false;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& entry = list[i];
        // Every default entry is a new row; an id in the file is not used.
        if (!FillDefault(*form, entry) || !media->Store(*form)) {
            LogLoad(cZKString::Formatted("entry %u could not be stored; no default media loaded", i).GetString());
            return false;
        }
    }
    return transaction.Commit();
}

void cQXMedia::RestoreDefaultRows() {
    Json::Value list;
    if (!ReadDefaultList(list)) return;
    tAutoRefCount<cIConfig> form(cConfig::Create());
    tAutoRefCount<cMedia> media = NewMedia();
    if (form.Get() == nullptr || media.Get() == nullptr) return;
    for (const Json::Value& entry : list) {
        if (!entry.isObject() || !entry["filename"].isString()) continue;
        const cZKString file(entry["filename"].asCString());
        // Each start puts a shipped file the media folder lacks back in place; one whose row the
        // streamer deleted with it would lie there unlisted, so it comes back as a row too. A
        // file that is not there gets no row.
        if (cMedia::LocalFile(file).empty()) continue;
        cDBPredicate named(cZKString("id"), cZKString("asc"), 0, 0);
        named.mWhere = "filename=?";
        named.AddWhereValue(file);
        if (media->SelectAll(named, nullptr)) continue;
        if (FillDefault(*form, entry) && media->Store(*form))
            ZKLog(6, kLogMAIN, "cQXMedia - the shipped file %s is in the library again (media row %u)", file.GetString(),
                  media->mId.Get());
        else
            ZKLog(3, kLogMAIN, "cQXMedia - the shipped file %s has no library row and none could be stored",
                  file.GetString());
    }
}

bool cQXMedia::FillDefault(cIConfig& form, const Json::Value& entry) {
    form.Clear();
    bool ok = entry.isObject();
    for (const char* name : {"mimetype", "asset", "filename", "size"}) ok = ok && CopyMember(form, name, entry[name]);
    form.SetUint32(kKey_id, 0xFFFFFFFFu);
    return ok;
}

// --- Routes --------------------------------------------------------------------------------------

uint32 cQXMedia::OnHttpGet(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mRouteOptions)) return AnswerOptions(transaction);
    // The grid's route first: the single record's is its prefix.
    if (path.StartsWith(mRouteMedias)) {
        return qxweb::GridText(transaction, {"id", "mimetype", "asset", "filename", "size"},
                               [](cDBPredicate& predicate, qxweb::cGridRows& rows) {
                                   tAutoRefCount<cMedia> media = NewMedia();
                                   if (media.Get() == nullptr) return 0u;
                                   media->SelectAll(predicate, [&] {
                                       media->ToGridRow(rows);
                                       return true;
                                   });
                                   return media->mRecordCount;
                               });
    }
    if (path.StartsWith(mRouteMedia)) {
        tAutoRefCount<cMedia> media = NewMedia();
        Json::Value answer(Json::objectValue);
        if (media.Get() != nullptr && media->SelectById(qxweb::QueryId(transaction)))
            media->ToUploadJson(answer);
        else
            answer["id"] = -1;
        return qxweb::Answer(transaction, answer);
    }
    if (path.StartsWith(mRoutePluginData)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        return qxweb::Answer(transaction, answer);
    }
    return 0;
}

uint32 cQXMedia::AnswerOptions(cHttpTransaction* transaction) {
    cDBPredicate predicate(cZKString("id"), cZKString("asc"), 0, 0);
    // The types asked for ("type", several separated by commas), bound as values:
    // "mimetype IN (?,...)".
    std::vector<cZKString> types;
    const std::string asked = transaction->mRequest.mQuery.GetString(Key("type")).GetString() != nullptr
                                  ? transaction->mRequest.mQuery.GetString(Key("type")).GetString()
                                  : "";
    for (size_t start = 0; start < asked.size();) {
        size_t comma = asked.find(',', start);
        if (comma == std::string::npos) comma = asked.size();
        std::string type = asked.substr(start, comma - start);
        const size_t first = type.find_first_not_of(' ');
        type = first == std::string::npos ? std::string() : type.substr(first, type.find_last_not_of(' ') - first + 1);
        if (!type.empty()) types.push_back(cZKString(type.c_str()));
        start = comma + 1;
    }
    if (!types.empty()) {
        cZKString where("mimetype IN (");
        for (size_t i = 0; i < types.size(); ++i) {
            where.Append(i == 0 ? "?" : ",?");
            predicate.AddWhereValue(types[i]);
        }
        where.Append(")");
        predicate.mWhere = where;
    }
    Json::Value list(Json::arrayValue);
    tAutoRefCount<cMedia> media = NewMedia();
    if (media.Get() != nullptr) {
        media->SelectAll(predicate, [&] {
            Json::Value option(Json::objectValue);
            option["text"] = media->mFilename.Get().GetString() != nullptr ? media->mFilename.Get().GetString() : "";
            option["value"] = media->mId.Get();
            list.append(option);
            return true;
        });
    }
    Json::Value blank(Json::objectValue);
    blank["text"] = "none";
    blank["value"] = "0";
    list.append(blank);
    if (transaction->mRequest.mQuery.GetBool(Key("enablePlaceholder"), false)) {
        Json::Value placeholder(Json::objectValue);
        placeholder["text"] = "placeholder image";
        placeholder["value"] = "4294967295";
        list.append(placeholder);
    }
    return qxweb::Answer(transaction, list);
}

uint32 cQXMedia::OnHttpPost(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mRoutePluginConfig))
        return qxweb::PostSwitches(transaction, "Update Media Plugin Setup", mConfig.Get(), {"pluginEnabled"});
    if (!path.StartsWith(mRouteConfigMedia)) return 0;
    const char* const title = "Add Media";
    Json::Value refusal;
    tAutoRefCount<cIConfig> form = qxweb::ReadSettings(transaction, title, {}, nullptr, refusal);
    if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}

uint32 cQXMedia::OnHttpReset(cHttpTransaction* transaction) {
    if (!transaction->mRequest.mUrl.StartsWith(mRouteReset)) return 0;
    // The old rows go only when the defaults come in their place.
    qxdb::cTransaction reset("qxmedia_reset");
    cMedia::DeleteAll();
    const bool loaded = reset.IsOpen() && LoadDefaultMedia();
    const bool ok = loaded && reset.Commit();
    // The defaults read but not stored: the store refused them, and the old rows stay.
    if (!ok && (loaded || !reset.IsOpen())) return qxweb::NotStored(transaction, "Reset Media");
    Json::Value answer(Json::objectValue);
    answer["result"] = ok ? "success" : "failed";
    if (!ok) transaction->mResponse.SetStatusCode(500);
    return qxweb::Answer(transaction, answer);
}

uint32 cQXMedia::OnHttpMedia(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    const int32 method = transaction->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodPost && path.StartsWith(mRouteDelete)) return AnswerDelete(transaction);
    if (method == cZKHttpRequest::kMethodPut && path.StartsWith(mRouteUpload)) return StoreMedia(transaction);
    // The upload field's "Remove" keeps a file anything else uses, as the page's delete does.
    if (method == cZKHttpRequest::kMethodDelete && path == mRouteUpload) {
        tAutoRefCount<cMedia> media = NewMedia();
        const uint32 id = qxweb::QueryId(transaction);
        std::string kept;
        if (media.Get() != nullptr && media->SelectById(id) && cMedia::IsFolderMedia(media->mFilename.Get(), kPluginId) &&
            !(kept = WhyKept(*media)).empty()) {
            ZKLog(6, kLogMAIN, "cQXMedia - media row %u not removed: %s", id, kept.c_str());
            return qxweb::Refuse(transaction, "Remove Media", kept);
        }
    }
    // The file itself (GET), the upload (POST) and its removal (DELETE) are the web server's.
    return 0;
}

std::string cQXMedia::WhyKept(const cMedia& media) {
    const cZKString& file = media.mFilename.Get();
    const std::string name = file.GetString() != nullptr ? file.GetString() : "";
    // Another page's upload is that page's to remove: its plugin keeps the id and forgets it then.
    if (!cMedia::IsFolderMedia(file, kPluginId))
        return name + " is not a file of the media library; the page it was uploaded on removes it";
    // The library keeps no media ids of its own: any effect, alert, splat, song or setting that
    // uses the file keeps it.
    return media.WhyKept(cMedia::kAskedBySettings);
}

uint32 cQXMedia::AnswerDelete(cHttpTransaction* transaction) {
    const char* const title = "Delete Media";
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    const uint32 id = qxweb::RequestId(transaction);
    tAutoRefCount<cMedia> media = NewMedia();
    std::string kept;
    if (media.Get() == nullptr || !media->SelectById(id)) {
        answer["result"] = "Find Media Record Failed";
    } else if (!(kept = WhyKept(*media)).empty()) {
        ZKLog(6, kLogMAIN, "cQXMedia - media row %u not deleted: %s", id, kept.c_str());
        return qxweb::Refuse(transaction, title, kept);
    } else if (!cMedia::Delete(id)) {
        answer["result"] = "Failed";
    } else {
        // Only a file below the library's own folder is removed.
        const std::string file = cMedia::FolderFile(media->mFilename.Get(), kPluginId);
        const bool removed = !file.empty() && std::remove(file.c_str()) == 0;
        if (!removed)
            ZKLog(4, kLogMAIN, "cQXMedia - media row %u deleted; its file %s was not removed", id,
                  media->mFilename.Get().GetString() != nullptr ? media->mFilename.Get().GetString() : "");
        answer["result"] = removed ? "Successful" : "Delete record success - Delete file failed";
    }
    return qxweb::Answer(transaction, answer);
}

uint32 cQXMedia::StoreMedia(cHttpTransaction* transaction) {
    // Only the web server announces a stored file: a client's row would name any file to serve
    // and remove.
    if (!transaction->mServerOwn) {
        transaction->mResponse.SetStatusCode(403);
        return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
    }
    tAutoRefCount<cIConfig> form = qxweb::ReadBody(transaction, "cQXMedia::StoreMedia()");
    if (form.Get() == nullptr) {
        transaction->mResponse.SetStatusCode(400);
        return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
    }
    tAutoRefCount<cMedia> media = NewMedia();
    const bool stored = media.Get() != nullptr && media->Store(*form);
    Json::Value answer = qxweb::Result("Add Media", stored);
    if (stored) answer["id"] = media->mId.Get();
    return qxweb::Answer(transaction, answer);
}
