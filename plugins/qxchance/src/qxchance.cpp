#include "qxchance.h"

#include <json/value.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "dbpredicate.h"
#include "pluginconfig.h"
#include "qxchance_wager_model.h"
#include "qxdatabase.h"
#include "qxweb.h"
#include "qxkeys.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"

namespace {
constexpr uint32 kWebServerService = 363;
constexpr uint32 kScriptService = 387;
const char* const kTokenName = "qxchance_bet";

tAutoRefCount<cIVQHttpd> FindWebServer() { return ZKServiceRef<cIVQHttpd>(kWebServerService); }
tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kScriptService); }

bool StartsWith(const cZKString& text, const cZKString& prefix) {
    return text.Length() >= prefix.Length() && std::strncmp(text.GetString(), prefix.GetString(), prefix.Length()) == 0;
}

// A form field holding a decimal number; `fallback` for anything else (signs, junk, overflow).
uint32 FormNumber(cIConfig& form, const cIAssetKey& key, uint32 fallback) {
    const cZKString& text = form.GetString(key);
    if (text.Length() == 0 || text.Length() > 10) return fallback;
    for (size_t i = 0; i < text.Length(); ++i)
        if (text.GetString()[i] < '0' || text.GetString()[i] > '9') return fallback;
    const unsigned long long value = std::strtoull(text.GetString(), nullptr, 10);
    return value > 0xFFFFFFFFull ? fallback : static_cast<uint32>(value);
}
}  // namespace

cQXChance::cQXChance()
    : mRoutePluginData("/plugin/qxchance/data/plugin"),
      mRoutePluginConfig("/plugin/qxchance/config/plugin"),
      mRouteWagers("/plugin/qxchance/data/wagers"),
      mRouteWager("/plugin/qxchance/data/wager") {}

cQXChance::~cQXChance() = default;

bool cQXChance::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    const cAssetKey key = cAssetKey::FromText("qxchance");
    cQXChance_Wager::CreateTable(connection);
    cQXChance_Wager::CreateOutcomeTable(connection);

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(key)) {
        config->SetBool(kKey_pluginEnabled, false);
        config->Save();
    }

    tAutoRefCount<cIVQHttpd> httpd = FindWebServer();
    if (httpd.Get() != nullptr) {
        // Each route takes its one method; the server answers 405 to the others.
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        qxweb::AddRoutes<cQXChance>(httpd.Get(), this,
                                    {{&mRoutePluginData, get, &cQXChance::OnHttpGet, "cQXChance::OnHttpGet"},
                                     {&mRoutePluginConfig, post, &cQXChance::OnHttpPost, "cQXChance::OnHttpPost"},
                                     {&mRouteWagers, get, &cQXChance::OnHttpWagers, "cQXChance::OnHttpWagers"},
                                     {&mRouteWager, get, &cQXChance::OnHttpWager, "cQXChance::OnHttpWager"}});
    }

    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() != nullptr) {
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() != nullptr) {
            params->SetUint32(kKey_argc, 3);
            params->SetString(kKey_arg0, "wagerid");
            // The second argument was declared three times over; the last name stands.
            params->SetString(kKey_arg1, "autoexchange");
            params->SetString(kKey_arg2, "outcomeid");
            params->SetUint32(cAssetKey::FromText("wagerid"), 0);
            params->SetString(cAssetKey::FromText("bet"), "");
            params->SetString(cAssetKey::FromText("currency"), "");
            params->SetString(cAssetKey::FromText("autoexchange"), "");
            params->SetUint32(cAssetKey::FromText("outcomeid"), 0);
        }
        cTokenHelp help;
        help.mDesc = "place a bet on an open wager";
        help.mReturns = "a response";
        script->GetTokens()[cAssetKey::FromText(kTokenName)] = cToken(help, params, &cQXChance::OnTokenBet);
    }
    return true;
}

bool cQXChance::Shutdown() {
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() != nullptr) script->GetTokens().erase(cAssetKey::FromText(kTokenName));
    tAutoRefCount<cIVQHttpd> httpd = FindWebServer();
    if (httpd.Get() != nullptr) httpd->RemoveUrlHandlers(this);
    return true;
}

int32 cQXChance::GetStatus(Json::Value& out) {
    out["enabled"] = mConfig.Get() != nullptr && mConfig->GetBool(kKey_pluginEnabled, false);
    return 0;
}

cZKString cQXChance::OnTokenBet(const cZKString&, cIConfig*) { return cZKString(); }

uint32 cQXChance::OnHttpGet(cHttpTransaction* transaction) {
    if (!StartsWith(transaction->mRequest.mUrl, mRoutePluginData)) return 0;
    Json::Value answer(Json::objectValue);
    answer["pluginEnabled"] = mConfig.Get() != nullptr && mConfig->GetBool(kKey_pluginEnabled, false);
    return static_cast<uint32>(transaction->SetJson(answer));
}

uint32 cQXChance::OnHttpPost(cHttpTransaction* transaction) {
    // A state change: only a POST (which the server's cross-site check has passed) may switch.
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodPost) return 0;
    if (!StartsWith(transaction->mRequest.mUrl, mRoutePluginConfig)) return 0;
    return qxweb::PostSwitches(transaction, "Update Chance Plugin Setup", mConfig.Get(), {"pluginEnabled"});
}

uint32 cQXChance::OnHttpWagers(cHttpTransaction* transaction) {
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodGet) return 0;
    return qxweb::Grid(transaction,
                         {"wagerid", "isenabled", "name", "type", "typeparam", "addedts", "won", "lost", "draw", "placed",
                          "lastplacedts"},
                         [](const cDBPredicate& predicate, Json::Value& rows) {
                             cQXChance_Wager wager;
                             wager.SelectAll(predicate, [&wager, &rows] {
                                 rows.append(qxweb::GridRow(wager.mWagerId.Get(),
                                                         [&](Json::Value& cells) { wager.ToJsonCells(cells); }));
                                 return true;
                             });
                             return wager.mCount;
                         });
}

uint32 cQXChance::OnHttpWager(cHttpTransaction* transaction) {
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodGet) return 0;
    cQXChance_Wager wager;
    wager.SelectById(FormNumber(transaction->mRequest.mQuery, kKey_id, 0));
    Json::Value answer(Json::objectValue);
    wager.ToJson(answer);
    return static_cast<uint32>(transaction->SetJson(answer));
}
