#include "qxnews.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxnews_article_model.h"
#include "qxplugin_interface.h"
#include "qxpluginweb.h"
#include "qxtimer_iface.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkkeyname.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkplatform_fs.h"
#include "zkprocess.h"
#include "zkservice.h"

namespace {
const char* const kTokenName = "qxnews_news";
const cAssetKey kKeyOnlyWhenStreaming(cAssetKey::kConstant, "enableOnlyWhenStreaming");
const cAssetKey kKeyLoadedDefaults(cAssetKey::kConstant, "loadedDefaultNews");
const cAssetKey kKeyArticleId(cAssetKey::kConstant, "articleid");
const cAssetKey kKeyId(cAssetKey::kConstant, "id");
// The shipped file is a short list; anything far larger is no file of ours.
constexpr uint64 kMaxDefaultsBytes = 1 << 20;

using zkkeyname::Key;
tAutoRefCount<cIVQHttpd> FindWebServer() { return ZKServiceRef<cIVQHttpd>(kSID_WebServer); }
tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kSID_Script); }

constexpr int64 kAll32 = 0xFFFFFFFFll;

void LogDefaults(const char* why) {
    ZKLog(3, kLogMAIN, "cQXNews::LoadDefaultNews - %s; no default articles imported (tried again next start)", why);
}
}  // namespace

cQXNews::cQXNews()
    : mUrlDataPlugin("/plugin/qxnews/data/plugin"),
      mUrlConfigPlugin("/plugin/qxnews/config/plugin"),
      mUrlDataArticle("/plugin/qxnews/data/article"),
      mUrlConfigArticle("/plugin/qxnews/config/article"),
      mUrlDataArticles("/plugin/qxnews/data/articles"),
      mUrlDeleteArticle("/plugin/qxnews/delete/article") {}

cQXNews::~cQXNews() {
    // A plugin the host never shut down still leaves no subscription pointing at it.
    if (mEvents.Get() != nullptr && mStreamInfoCallback.Get() != nullptr)
        mEvents->RemoveHandler(cStreamInfo::kIID, mStreamInfoCallback.Get());
}

bool cQXNews::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    cQXNews_Article::CreateTable(connection);

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(Key(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetBool(kKeyOnlyWhenStreaming, false);
        config->SetBool(kKeyLoadedDefaults, false);
        config->Save();
    }

    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        const char* const onGet = "cQXNews::OnHttpGet";
        const char* const onPost = "cQXNews::OnHttpPost";
        // Every change is a POST (the delete too), which the server checks for its origin.
        qxweb::AddRoutes<cQXNews>(httpd, this,
                                  {{&mUrlConfigPlugin, post, &cQXNews::OnHttpPost, onPost},
                                   {&mUrlConfigArticle, post, &cQXNews::OnHttpPost, onPost},
                                   {&mUrlDeleteArticle, post, &cQXNews::OnHttpPost, onPost},
                                   {&mUrlDataPlugin, get, &cQXNews::OnHttpGet, onGet},
                                   {&mUrlDataArticle, get, &cQXNews::OnHttpGet, onGet},
                                   {&mUrlDataArticles, get, &cQXNews::OnHttpGet, onGet}});
    }

    mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEvents.Get() != nullptr) {
        mStreamInfoCallback =
            NewCallback<cQXNews, cStreamInfo>(this, &cQXNews::OnStreamInfo, {}, "cQXNews::OnStreamInfo");
        mEvents->AddHandler(cStreamInfo::kIID, kQXPriorityOthers, mStreamInfoCallback.Get());
    }
    LoadDefaultNews();
    RegisterTokens();
    return true;
}

void cQXNews::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() == nullptr) return;
    tAutoRefCount<cIConfig> params(cConfig::Create());
    if (params.Get() != nullptr) {
        params->SetUint32(kKey_argc, 1);
        params->SetString(kKey_arg0, "articleid");
        params->SetUint32(kKeyArticleId, 0);
    }
    cTokenHelp help;
    help.mDesc = "display a random news article in the requesting chat channel";
    help.mReturns = "[news article]";
    script->GetTokens()[Key(kTokenName)] =
        cToken(help, params, [this](const cZKString& text, cIConfig* parameters) { return OnTokenNews(text, parameters); });
}

bool cQXNews::Shutdown() {
    if (tAutoRefCount<cIVQScript> script = FindScript()) script->GetTokens().erase(Key(kTokenName));
    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) httpd->RemoveUrlHandlers(this);
    if (mEvents.Get() != nullptr && mStreamInfoCallback.Get() != nullptr)
        mEvents->RemoveHandler(cStreamInfo::kIID, mStreamInfoCallback.Get());
    mStreamInfoCallback = nullptr;
    mEvents = nullptr;
    return true;
}

int32 cQXNews::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    out["enableOnlyWhenStreaming"] = mConfig.Get() != nullptr && mConfig->GetBool(kKeyOnlyWhenStreaming, false);
    return 0;
}

uint32 cQXNews::OnStreamInfo(cStreamInfo* info) {
    if (info != nullptr) mIsStreaming = info->mState == kStreamOnline;
    return 0;
}

cZKString cQXNews::OnTokenNews(const cZKString&, cIConfig* params) {
    // Switched off means off, also for the live-only setting.
    if (params == nullptr || !IsEnabled() || mConfig.Get() == nullptr) return cZKString();
    if (mConfig->GetBool(kKeyOnlyWhenStreaming, false) && !mIsStreaming) return cZKString();
    const cZKString wanted = params->GetString(kKeyArticleId);
    cQXNews_Article article;
    if (article.SelectById(qxweb::DecimalOrZero(wanted)) || article.SelectByName(wanted) || article.SelectRandom())
        return article.mArticle.Get();
    return cZKString();
}

// --- Routes --------------------------------------------------------------------------------------

uint32 cQXNews::OnHttpGet(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mUrlDataPlugin)) return qxweb::Answer(transaction, PluginSetup());
    // The list route begins with the single article's, so it is tested first.
    if (path.StartsWith(mUrlDataArticles)) {
        return qxweb::Grid(transaction, {"articleid", "isenabled", "article", "name"},
                           [](cDBPredicate& predicate, Json::Value& rows) {
                               cQXNews_Article article;
                               article.SelectAll(predicate, [&] {
                                   rows.append(qxweb::GridRow(article.mArticleId.Get(), [&](Json::Value& cells) {
                                       article.ToJsonCells(cells);
                                   }));
                                   return true;
                               });
                               return article.mCount;
                           });
    }
    if (path.StartsWith(mUrlDataArticle)) {
        Json::Value answer(Json::objectValue);
        cQXNews_Article article;
        if (article.SelectById(qxweb::QueryId(transaction)))
            article.ToJson(answer);
        else
            answer["id"] = -1;
        return qxweb::Answer(transaction, answer);
    }
    return 0;
}

uint32 cQXNews::OnHttpPost(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mUrlConfigArticle)) return qxweb::Answer(transaction, PostArticle(transaction));
    if (path.StartsWith(mUrlConfigPlugin)) return qxweb::Answer(transaction, UpdatePluginSetup(transaction));
    if (path.StartsWith(mUrlDeleteArticle)) {
        const char* const title = "Delete Article";
        // A body that is there but no JSON is no request to act on.
        if (transaction->mRequest.mBody.Length() > 0 && qxweb::ReadBody(transaction, title).Get() == nullptr)
            return qxweb::Answer(transaction, qxweb::Result(title, false));
        return qxweb::Answer(transaction,
                             qxweb::Result(title, cQXNews_Article::Delete(qxweb::RequestId(transaction))));
    }
    return 0;
}

Json::Value cQXNews::PluginSetup() {
    Json::Value answer(Json::objectValue);
    answer["pluginEnabled"] = IsEnabled();
    answer["enableOnlyWhenStreaming"] = mConfig.Get() != nullptr && mConfig->GetBool(kKeyOnlyWhenStreaming, false);
    // The settings page shows the news timer; its first visit makes it in the timer plugin.
    int32 timerId = -1;
    tAutoRefCount<cIQXTimer> timers = FindPluginInterface<cIQXTimer>();
    if (timers.Get() != nullptr && timers->GetTimerId(timerId, cZKString(kTimerName), true) && timerId >= 0)
        answer["timerId"] = static_cast<uint32>(timerId);
    else
        answer["timerId"] = -1;
    return answer;
}

Json::Value cQXNews::UpdatePluginSetup(cHttpTransaction* transaction) {
    const char* const title = "Update News Plugin Setup";
    Json::Value body, posted;
    std::string message;
    if (!qxweb::ReadJsonObject(transaction, title, body))
        return qxweb::Refusal(transaction, title, transaction->mBodyRefusal);
    if (!qxweb::ReadPosted(body, title,
                    {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableOnlyWhenStreaming"),
                     qxweb::IntField("timerId", -1, 0x7FFFFFFFll)},
                    posted, message))
        return qxweb::Refusal(transaction, title, message);
    // The timer's id is the timer plugin's, shown beside the switches: a post may name it as
    // shown, never change it.
    if (posted.isMember("timerId") && qxweb::PostedNumber(posted["timerId"]) != PluginSetup()["timerId"].asInt64())
        return qxweb::Refusal(transaction, title,
                              "timerId is the timer plugin's id of the news timer and is not set here");
    if (mConfig.Get() == nullptr) return qxweb::Result(title, false);
    // What a post leaves out keeps its value; a refused save puts the settings back.
    const bool saved = qxweb::SaveChange(*mConfig, [&] {
        if (posted.isMember("pluginEnabled")) mConfig->SetBool(kKey_pluginEnabled, posted["pluginEnabled"].asBool());
        if (posted.isMember("enableOnlyWhenStreaming"))
            mConfig->SetBool(kKeyOnlyWhenStreaming, posted["enableOnlyWhenStreaming"].asBool());
    });
    return saved ? qxweb::Result(title, true) : qxweb::NotStoredResult(title);
}

Json::Value cQXNews::PostArticle(cHttpTransaction* transaction) {
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, "cQXNews::PostArticle()", body))
        return qxweb::Refusal(transaction, "Update Article", transaction->mBodyRefusal);
    // -1 (or its unsigned reading) adds an article; so does an id that no article has, or none.
    const int64 id = body.isMember("id") ? qxweb::PostedNumber(body["id"]) : 0;
    const bool add = id == -1 || id == kAll32;
    const char* const title = add ? "Add Article" : "Update Article";
    Json::Value posted;
    std::string message;
    // The article form's fields; its page (definition.json) states the same limits.
    if (!qxweb::ReadPosted(body, title,
                    {qxweb::IntField("id", -1, kAll32), qxweb::FlagField("isenabled"),
                     qxweb::TextField("name", cQXNews_Article::kNameBytes),
                     qxweb::TextField("article", cQXNews_Article::kArticleBytes)},
                    posted, message))
        return qxweb::Refusal(transaction, title, message);
    cQXNews_Article article;
    tAutoRefCount<cIConfig> current(cConfig::Create());
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (current.Get() == nullptr || form.Get() == nullptr) return qxweb::Result(title, false);
    // A stored article keeps what the post leaves out.
    const bool stored = !add && id > 0 && article.SelectById(static_cast<uint32>(id));
    if (stored) {
        Json::Value row(Json::objectValue);
        article.ToJson(row);
        current->LoadJSON(row, nullptr);
    } else {
        article.mArticleId.SetNull();
    }
    qxweb::FillForm(*form, stored ? current.Get() : nullptr, posted);
    article.FromConfig(*form);
    const bool saved = article.Save();
    if (!saved) ZKLog(3, kLogMAIN, "cQXNews::PostArticle - the article could not be stored");
    return qxweb::Result(title, saved);
}

Json::Value cQXNews::SaveArticle(cIConfig& form) {
    const int32 id = form.GetSint32(kKeyId, 0);
    cQXNews_Article article;
    const char* title = "Add Article";
    if (id != -1) {
        title = "Update Article";
        // An id no article has (or 0) leaves the id NULL: the save adds a new article.
        if (!article.SelectById(static_cast<uint32>(id))) article.mArticleId.SetNull();
    }
    article.FromConfig(form);
    return qxweb::Result(title, article.Save());
}

bool cQXNews::LoadDefaultNews() {
    if (mConfig.Get() == nullptr || mConfig->GetBool(kKeyLoadedDefaults, false)) return false;
    // Only the plugin's own shipped file: an uploaded file of a similar name is no default.
    const cZKString file = QXPluginWeb::DefaultFile(kPluginId, kDefaultsFile);
    std::string text;
    int err = 0;
    if (file.Length() == 0 || !ZKPlatform::ReadWholeFile(file.GetString(), &text, kMaxDefaultsBytes, &err)) {
        LogDefaults(err == EFBIG ? "default_news.json is too large" : "default_news.json cannot be read");
        return false;
    }
    Json::Value doc;
    bool parsed = false;
    try {
        parsed = cZKString(text.c_str()).ToJson(doc);
    } catch (const std::exception&) {
        parsed = false;  // logged by the parser
    }
    if (!parsed || !doc.isObject()) {
        LogDefaults("default_news.json is not a JSON object");
        return false;
    }
    const Json::Value& news = doc["news"];
    if (!news.isArray()) {
        LogDefaults("\"news\" of default_news.json is not an array");
        return false;
    }
    qxdb::cTransaction transaction("qxnews_defaults");
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (!transaction.IsOpen() || form.Get() == nullptr) {
        LogDefaults("no database transaction");
        return false;
    }
    for (Json::ArrayIndex i = 0; i < news.size(); ++i) {
        form->Clear();
        if (!news[i].isObject() || !form->LoadJSON(news[i], nullptr)) {
            LogDefaults("an element of \"news\" is not an object");
            return false;
        }
        // The shipped file holds its texts form-encoded (its head says so): decoded here, once.
        for (const char* text : {"name", "article"}) {
            const cAssetKey key = cAssetKey::FromText(text);
            if (form->IsSwitchPresent(key)) form->SetString(key, form->GetString(key).UrlDecode());
        }
        // Every element is a new article.
        form->SetSint32(kKeyId, -1);
        if (SaveArticle(*form)["result"].asString() != "Successful") {
            LogDefaults("an article was not saved");
            return false;
        }
    }
    if (!transaction.Commit()) {
        LogDefaults("the transaction did not commit");
        return false;
    }
    mConfig->SetBool(kKeyLoadedDefaults, true);
    mConfig->Save();
    return true;
}
