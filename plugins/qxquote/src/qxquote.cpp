#include "qxquote.h"

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxquote_model.h"
#include "qxviewer_columns.h"
#include "qxviewer_model.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {
const char* const kTokenAdd = "qxquote_add";
const char* const kTokenQuote = "qxquote";
const cAssetKey kKeyId(cAssetKey::kConstant, "id");
const cAssetKey kKeyEnable(cAssetKey::kConstant, "enable");
const cAssetKey kKeyQuote(cAssetKey::kConstant, "quote");
const cAssetKey kKeyQuoteId(cAssetKey::kConstant, "quoteid");

using zkkeyname::Key;
tAutoRefCount<cIVQHttpd> FindWebServer() { return ZKServiceRef<cIVQHttpd>(kSID_WebServer); }
tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kSID_Script); }
}  // namespace

cQXQuote::cQXQuote()
    : mUrlDataPlugin("/plugin/qxquote/data/plugin"),
      mUrlConfigPlugin("/plugin/qxquote/config/plugin"),
      mUrlDataQuote("/plugin/qxquote/data/quote"),
      mUrlConfigQuote("/plugin/qxquote/config/quote"),
      mUrlDataQuotes("/plugin/qxquote/data/quotes"),
      mUrlDeleteQuote("/plugin/qxquote/delete/quote") {}

cQXQuote::~cQXQuote() = default;

bool cQXQuote::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    cQXQuote_Quote::CreateTable(connection);
    // A merged viewer's quotes are the merged viewer's.
    qxviewercolumns::MoveOnMerge(this, {{"qxquote_quote", "addedbyviewerid"}});

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(Key(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->Save();
    }

    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        const char* const name = "cQXQuote::OnHttp";
        // Every change is a POST (the delete too), which the server checks for its origin.
        qxweb::AddRoutes<cQXQuote>(httpd, this,
                                   {{&mUrlDataPlugin, get, &cQXQuote::OnHttp, name},
                                    {&mUrlConfigPlugin, post, &cQXQuote::OnHttp, name},
                                    {&mUrlDataQuote, get, &cQXQuote::OnHttp, name},
                                    {&mUrlConfigQuote, post, &cQXQuote::OnHttp, name},
                                    {&mUrlDataQuotes, get, &cQXQuote::OnHttp, name},
                                    {&mUrlDeleteQuote, post, &cQXQuote::OnHttp, name}});
    }
    RegisterTokens();
    return true;
}

void cQXQuote::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() == nullptr) return;
    tAutoRefCount<cIConfig> add(cConfig::Create());
    if (add.Get() != nullptr) {
        add->SetUint32(kKey_argc, 2);
        add->SetString(kKey_arg0, "enable");
        add->SetString(kKey_arg1, "quote");
        add->SetBool(kKeyEnable, false);
        add->SetString(kKeyQuote, "");
    }
    cTokenHelp addHelp;
    addHelp.mDesc = "add a new compelling quote to the quote database";
    addHelp.mReturns = "$(name) added a quote";
    script->GetTokens()[Key(kTokenAdd)] =
        cToken(addHelp, add, [this](const cZKString& text, cIConfig* params) { return OnTokenAdd(text, params); });

    tAutoRefCount<cIConfig> show(cConfig::Create());
    if (show.Get() != nullptr) {
        show->SetUint32(kKey_argc, 1);
        show->SetString(kKey_arg0, "quoteid");
        show->SetUint32(kKeyQuoteId, 0);
    }
    cTokenHelp showHelp;
    showHelp.mDesc = "display a random quote in the requesting chat channel";
    showHelp.mReturns = "[quote]";
    script->GetTokens()[Key(kTokenQuote)] =
        cToken(showHelp, show, [this](const cZKString& text, cIConfig* params) { return OnTokenQuote(text, params); });
}

bool cQXQuote::Shutdown() {
    if (tAutoRefCount<cIVQScript> script = FindScript()) {
        script->GetTokens().erase(Key(kTokenAdd));
        script->GetTokens().erase(Key(kTokenQuote));
    }
    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) httpd->RemoveUrlHandlers(this);
    cQXViewer::UnwatchRows(this);
    return true;
}

int32 cQXQuote::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// --- Tokens --------------------------------------------------------------------------------------

cZKString cQXQuote::OnTokenAdd(const cZKString&, cIConfig* params) {
    if (params == nullptr || !IsEnabled()) return cZKString();
    cQXQuote_Quote quote;
    quote.mIsEnabled.Set(params->GetBool(kKeyEnable, false));
    const cZKString& text = params->GetString(kKeyQuote);
    quote.mQuote.Set(text);
    quote.mLastSeenTs.Set(ZKTime::GetSystemTime());
    quote.mSeenCount.Set(0u);
    quote.mAddedByViewerId.Set(params->GetUint32(kKey_viewerid, 0));
    // An empty or over-long quote is not stored as an empty one.
    if (text.Length() == 0 || !quote.Save()) {
        ZKLog(4, kLogMAIN, "cQXQuote::OnTokenAdd - the quote is empty, longer than %d bytes or not stored; not saved",
              cQXQuote_Quote::kQuoteBytes);
        return cZKString(kNotSaved);
    }
    cZKString reply("/me ");
    reply.Append(params->GetString(kKey_viewername).GetString());
    reply.Append(" added  new quote");
    return reply;
}

cZKString cQXQuote::OnTokenQuote(const cZKString&, cIConfig* params) {
    if (params == nullptr || !IsEnabled()) return cZKString();
    cQXQuote_Quote quote;
    if (quote.SelectById(qxweb::DecimalOrZero(params->GetString(kKeyQuoteId))))
        return quote.mIsEnabled.Get() ? quote.mQuote.Get() : cZKString(kNothing);
    // The draw is among the quotes that may be shown.
    if (quote.SelectRandomEnabled()) return quote.mQuote.Get();
    return cZKString(kNothing);
}

// --- Routes --------------------------------------------------------------------------------------

uint32 cQXQuote::OnHttp(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    const int32 method = transaction->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodGet) {
        if (path.StartsWith(mUrlDataPlugin)) {
            Json::Value answer(Json::objectValue);
            answer["pluginEnabled"] = IsEnabled();
            return qxweb::Answer(transaction, answer);
        }
        // The list route begins with the single quote's, so it is tested first.
        if (path.StartsWith(mUrlDataQuotes)) return qxweb::Answer(transaction, ListQuotes());
        if (path.StartsWith(mUrlDataQuote)) {
            Json::Value answer(Json::objectValue);
            cQXQuote_Quote quote;
            if (quote.SelectById(qxweb::QueryId(transaction))) quote.ToJson(answer);
            return qxweb::Answer(transaction, answer);
        }
        return 0;
    }
    if (method != cZKHttpRequest::kMethodPost) return 0;
    if (path.StartsWith(mUrlConfigQuote)) {
        Json::Value refusal;
        tAutoRefCount<cIConfig> form = qxweb::ReadSettings(
            transaction, "Update Quote",
            {qxweb::IntField("id", -1, 0xFFFFFFFFll), qxweb::FlagField("isenabled"),
             qxweb::TextField("quote", cQXQuote_Quote::kQuoteBytes)},
            nullptr, refusal);
        // A body that is no JSON object is no request to act on: nothing is stored.
        if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
        return qxweb::Answer(transaction, SaveQuote(*form));
    }
    if (path.StartsWith(mUrlConfigPlugin)) {
        const char* const title = "Update Quote Plugin Setup";
        Json::Value refusal;
        tAutoRefCount<cIConfig> form =
            qxweb::ReadSettings(transaction, title, {qxweb::FlagField("pluginEnabled")}, mConfig.Get(), refusal);
        if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
        if (mConfig.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
        if (!qxweb::SaveChange(*mConfig, [&] { mConfig->SetBool(kKey_pluginEnabled, form->GetBool(kKey_pluginEnabled, false)); }))
            return qxweb::NotStored(transaction, title);
        return qxweb::Answer(transaction, qxweb::Result(title, true));
    }
    if (path.StartsWith(mUrlDeleteQuote)) {
        const char* const title = "Delete Quote";
        // A body that is there but no JSON is no request to act on.
        if (transaction->mRequest.mBody.Length() > 0 && qxweb::ReadBody(transaction, title).Get() == nullptr)
            return qxweb::Answer(transaction, qxweb::Result(title, false));
        return qxweb::Answer(transaction, qxweb::Result(title, cQXQuote_Quote::DeleteById(qxweb::RequestId(transaction))));
    }
    return 0;
}

Json::Value cQXQuote::ListQuotes() {
    Json::Value list(Json::arrayValue);
    cQXQuote_Quote quote;
    cQXViewer viewer;
    quote.SelectAll([&] {
        Json::Value& item = list.append(Json::Value(Json::objectValue));
        quote.ToJson(item);
        const uint32 by = quote.mAddedByViewerId.Get();
        item["addedbyviewername"] = by != 0 && viewer.SelectById(by) ? viewer.mNick.c_str() : "unknown";
    });
    return list;
}

Json::Value cQXQuote::SaveQuote(cIConfig& form) {
    const int32 id = form.GetSint32(kKeyId, 0);
    cQXQuote_Quote quote;
    const char* title = "Add Quote";
    if (id != -1) {
        title = "Update Quote";
        // An id no quote has (or 0) leaves the id NULL: the save adds a new quote.
        if (!quote.SelectById(static_cast<uint32>(id))) quote.mQuoteId.SetNull();
    }
    quote.FromConfig(form);
    if (quote.mQuoteId.IsNull()) {
        // Added from the web page: no viewer, never seen.
        quote.mSeenCount.Set(0u);
        quote.mAddedByViewerId.Set(0u);
    }
    return qxweb::Result(title, quote.Save());
}
