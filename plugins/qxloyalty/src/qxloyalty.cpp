/*
 * Keeps balances of loyalty currencies for viewers and changes them through timed rules, chat
 * events, chat commands and account merges. Init creates the tables and settings and then connects
 * the plugin to the web server, the event handler and the script service; Shutdown disconnects it.
 * Join and part events maintain lists of the viewers present, and Update pays the periodic rules
 * to those lists. Additions to a balance pass through Credit, which holds the upper limit, and
 * steps that must succeed together run inside a qxdb::cTransaction. The web handlers edit the
 * currencies and rules the payments read.
 */
#include "qxloyalty.h"

#include <json/value.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config.h"
#include "dbpredicate.h"
#include "pluginconfig.h"
#include "qxevents.h"
#include "config_model.h"
#include "qxkeys.h"
#include "qxviewer_columns.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "qxuserlevels.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "qxviewer_model.h"
#include "qxviewer_queries.h"
#include "vqscript.h"
#include "zkprocess.h"
#include "qxdatabase.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "qxloyalty_account_model.h"
#include "qxloyalty_currency_model.h"
#include "qxloyalty_exchange_model.h"
#include "qxloyalty_grant_model.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkkeyname.h"

namespace {
// Token_Balance sets the tokens balance and currency before it expands this text, so a renamed
// token has to change in both places. The leading blank separates the parts of a reply on several
// currencies: 12 Points and 3 Gems give " 12 Points. 3 Gems."
const char* const kBalanceMsg = " $(balance) $(currency).";
constexpr uint32 kScriptService = 387;
const char* const kTokenBalance = "qxloyalty_balance";
const char* const kTokenGive = "qxloyalty_give";
const char* const kTokenConvert = "qxloyalty_convert";
const char* const kGiveUsage = " [ !give recipient amount currencyId|currencyName ] ";

// The reference may be empty when the service is not there, so each caller tests Get() before
// using it.
tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kScriptService); }

using zkkeyname::Key;

// A currency parameter holds an id or a name: the id is tried first.
bool FindCurrency(cQXLoyalty_Currency& currency, cIConfig& parameters, const char* key) {
    // The parameter is read once as a number and once as text. A currency whose name consists of
    // digits is therefore reached by name only when no currency has that number as its id.
    const uint32 id = parameters.GetUint32(Key(key), 0);
    if (id != 0 && cQXLoyalty_Currency::SelectByCurrencyId(currency, id)) return true;
    const cZKString& name = parameters.GetString(Key(key));
    // The length test keeps a missing parameter from being looked up as an empty name.
    return name.Length() > 0 && cQXLoyalty_Currency::SelectByName(currency, name);
}

constexpr uint32 kWebServerService = 363;

// Only the prefix is compared, so a URL still matches with a query string behind the route. A
// longer path matches too: "/plugin/qxloyalty/data/grants" starts with
// "/plugin/qxloyalty/data/grant", so a handler that serves both has to test the longer one first.
bool StartsWith(const cZKString& text, const cZKString& prefix) {
    return text.Length() >= prefix.Length() && std::strncmp(text.GetString(), prefix.GetString(), prefix.Length()) == 0;
}

// Builds the help text from the stored rates. A currency Gems (id 2) that gives 1 for 100 of
// Points (id 1) adds: 1 "Gems"(Id:2) for 100 of "Points"(Id:1).
cZKString ConvertUsage() {
    cZKString reply("Usage: !exchange x \"y\" \"z\" (x=amount, y=source, z=target). ");
    cQXLoyalty_Currency currency;
    cQXLoyalty_Currency::SelectAll(currency, cDBPredicate(), [&]() {
        // A base of 0 means that the currency derives from no other, so it has no rate to show.
        if (currency.mBaseCurrency.Get() != 0) {
            // A second record is needed because the running selection uses currency as its row
            // buffer. If the base is not found, its name is printed as "".
            cQXLoyalty_Currency base;
            cZKString baseName;
            if (cQXLoyalty_Currency::SelectByCurrencyId(base, currency.mBaseCurrency.Get())) baseName = base.mName.Get();
            // The temporary strings made for the names live until the end of this whole statement,
            // so their pointers stay valid during the formatting.
            reply.AppendFormat("%u \"%s\"(Id:%u) for %u of \"%s\"(Id:%u).  ", currency.mExchangeForeign.Get(),
                               cZKString(currency.mName.Get()).GetString(), currency.mCurrencyId.Get(),
                               currency.mExchangeDomestic.Get(), baseName.GetString(), currency.mBaseCurrency.Get());
        }
        return true;
    });
    return reply;
}

// Form ids: -1 (or its 32-bit pattern) adds a row; any other must name a stored one.
constexpr int64 kAll32 = 0xFFFFFFFFll;
constexpr int64 kAddId = -1;
// The range runs from -1 to 4294967295 and so admits both spellings of a new row. Anything wider
// is refused before the id is cut down to 32 bits.
const qxweb::cFieldRule kIdRule = qxweb::IntField("id", kAddId, kAll32);
// The grant types the page offers (0 to 10, GetGrantTypeName); no other code pays anything.
constexpr int64 kLastGrantType = kReferralGrant;

// A whole number CheckFields took: a JSON number or a decimal text.
int64 WholeOf(const Json::Value& v) {
    // Base 10 is fixed, so "010" is ten and not an octal eight. Call this only after CheckFields:
    // strtoll turns a text without digits into 0, which would pass for a posted zero.
    if (v.isString()) return std::strtoll(v.asCString(), nullptr, 10);
    return v.asInt64();
}

// The form's id: 0 when it has none, kAddId for a new row.
int64 FormId(const Json::Value& body) {
    // A post of 4294967295, which is -1 read as an unsigned number, becomes kAddId. Without that
    // step the callers would cast it and look for a row of that number.
    if (!body.isMember("id")) return 0;
    const int64 id = WholeOf(body["id"]);
    return id == kAll32 ? kAddId : id;
}

// The posted whole number `name` into `field` when the post names it.
template <class Field>
void TakeWhole(const Json::Value& body, const char* name, Field& field) {
    // A field that was not posted keeps its value: the stored one in an update, the preset 0 in a
    // new row. The cast loses nothing as long as CheckFields has held the value between 0 and
    // kAll32.
    if (body.isMember(name)) field.Set(static_cast<uint32>(WholeOf(body[name])));
}

}  // namespace

// Update and RunPeriodicGrants both read the time through mClock, in milliseconds, so the due
// times they compare come from one source.
cQXLoyalty::cQXLoyalty()
    : mClock([]() { return GetFrameworkTime(kTimeMilliseconds); }),
      mRoutePluginData("/plugin/qxloyalty/data/plugin"),
      mRoutePluginConfig("/plugin/qxloyalty/config/plugin"),
      mRouteCurrencies("/plugin/qxloyalty/data/currencies"),
      mRouteCurrencyOptions("/plugin/qxloyalty/options/currencies"),
      mRouteCurrencyConfig("/plugin/qxloyalty/config/currency"),
      mRouteCurrencyDelete("/plugin/qxloyalty/delete/currency"),
      mRouteCurrencyData("/plugin/qxloyalty/data/currency"),
      mRouteExchanges("/plugin/qxloyalty/data/exchanges"),
      mRouteExchangeConfig("/plugin/qxloyalty/config/exchange"),
      mRouteExchangeDelete("/plugin/qxloyalty/delete/exchange"),
      mRouteExchangeData("/plugin/qxloyalty/data/exchange"),
      mRouteGrantTypes("/plugin/qxloyalty/options/granttypes"),
      mRouteGrants("/plugin/qxloyalty/data/grants"),
      mRouteGrantConfig("/plugin/qxloyalty/config/grant"),
      mRouteGrantData("/plugin/qxloyalty/data/grant"),
      mRouteGrantDelete("/plugin/qxloyalty/delete/grant") {
    // Two sets of statements are kept for reuse: one for the viewer lookup on join and part, one
    // for reading and updating an account in Deposit and Withdraw. Those methods open a cKeptScope
    // on their set, and Shutdown closes both.
    mPresenceStatements.Keep<cDBQuerySelectById_QXViewer>("cDBQuerySelectById_QXViewer");
    mChargeStatements.Keep<cDBQuerySelectByViewerIdCurrencyId_Account>("cDBQuerySelectByViewerIdCurrencyId_Account")
        .Keep<cDBQueryUpdate_Account>("cDBQueryUpdate_Account");
}
cQXLoyalty::~cQXLoyalty() = default;

// The cast selects the cIQXAccount part of this object, since a class with several bases can have
// a different address for each. Ids not handled here go to the base class.
bool cQXLoyalty::QueryInterface(uint32 iid, void** out) {
    if (iid == cIQXAccount::kIID) return ZKAnswer(this, static_cast<cIQXAccount*>(this), out);
    return cZKPlugin::QueryInterface(iid, out);
}

// Fails only when there is no database. Without a settings object it returns true early, and then
// no routes, events or tokens are registered.
bool cQXLoyalty::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    const cAssetKey key = cAssetKey::FromText("qxloyalty");
    cQXLoyalty_Currency::CreateTable(connection);
    cQXLoyalty_Exchange::CreateTable(connection);
    cQXLoyalty_Grant::CreateTable(connection);
    cQXLoyalty_Account::CreateTable(connection);
    // The merge joins balances through MergeAccounts first; an account it did not take (a second
    // row of one pair in an old table) keeps its balance under the merged viewer.
    qxviewercolumns::MoveOnMerge(this, {{"qxloyalty_account", "viewerid"}});

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config == nullptr) return true;
    // When no settings can be loaded, the defaults are written: the plugin switched off, but with
    // a currency and an enabled rule in place, so that switching it on is enough to start paying.
    if (!config->Load(key)) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetUint32(cAssetKey::FromText("channelid"), 0);
        config->SetString(cAssetKey::FromText("balanceMsg"), kBalanceMsg);
        config->Save();

        cQXLoyalty_Currency currency;
        currency.mName.Set("Points");
        currency.mDesc.Set("Default Currency");
        // The currency is saved before the grant because both the defaultCurrency setting and the
        // grant need the id that the save puts into the record.
        if (cQXLoyalty_Currency::Save(currency)) {
            config->SetUint32(cAssetKey::FromText("defaultCurrency"), currency.mCurrencyId.Get());
            cQXLoyalty_Grant grant;
            grant.mIsEnabled.Set(true);
            grant.mCurrencyId.Set(currency.mCurrencyId.Get());
            grant.mViewerType.Set(1);
            grant.mGrantType.Set(kPeriodicGrant);
            grant.mAward.Set(1);
            // The period counts minutes: 2 becomes 120000 milliseconds in RunPeriodicGrants, so
            // the default rule pays 1 point every two minutes.
            grant.mPeriod.Set(2);
            if (!grant.Save()) ZKLog(3, kLogDB, "cQXLoyalty::Init() - the default grant was not saved");
        } else {
            ZKLog(3, kLogDB, "cQXLoyalty::Init() - the default currency was not saved");
        }
    }
    // Set at each start, whether or not settings were loaded, so the constant replaces a balance
    // message stored earlier.
    config->SetString(cAssetKey::FromText("balanceMsg"), kBalanceMsg);
    config->Save();
    // The hooks come last because a request, an event or a chat command may arrive as soon as they
    // are in place, and those handlers use the tables and mConfig.
    RegisterRoutes();
    Subscribe();
    RegisterTokens();
    return true;
}

void cQXLoyalty::RegisterRoutes() {
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kWebServerService);
    // Without a web server only the pages are absent; Init goes on to the events and the tokens.
    if (httpd.Get() == nullptr) return;
    // Each route takes its one method; the server answers 405 to the others.
    const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
    // Several routes share one handler, which tells them apart again by method and URL. A new
    // route needs an entry here and a branch in its handler.
    qxweb::AddRoutes<cQXLoyalty>(
        httpd.Get(), this,
        {{&mRoutePluginData, get, &cQXLoyalty::OnHttpPlugin, "cQXLoyalty::OnHttpPlugin"},
         {&mRoutePluginConfig, post, &cQXLoyalty::OnHttpPlugin, "cQXLoyalty::OnHttpPlugin"},
         {&mRouteCurrencyData, get, &cQXLoyalty::OnHttpCurrency, "cQXLoyalty::OnHttpCurrency"},
         {&mRouteCurrencyConfig, post, &cQXLoyalty::OnHttpCurrency, "cQXLoyalty::OnHttpCurrency"},
         {&mRouteCurrencyDelete, post, &cQXLoyalty::OnHttpCurrency, "cQXLoyalty::OnHttpCurrency"},
         {&mRouteGrantData, get, &cQXLoyalty::OnHttpGrant, "cQXLoyalty::OnHttpGrant"},
         {&mRouteGrantConfig, post, &cQXLoyalty::OnHttpGrant, "cQXLoyalty::OnHttpGrant"},
         {&mRouteGrantDelete, post, &cQXLoyalty::OnHttpGrant, "cQXLoyalty::OnHttpGrant"},
         {&mRouteCurrencies, get, &cQXLoyalty::OnHttp, "cQXLoyalty::OnHttp"},
         {&mRouteGrants, get, &cQXLoyalty::OnHttp, "cQXLoyalty::OnHttp"},
         {&mRouteCurrencyOptions, get, &cQXLoyalty::OnHttp, "cQXLoyalty::OnHttp"},
         {&mRouteGrantTypes, get, &cQXLoyalty::OnHttp, "cQXLoyalty::OnHttp"},
         {&mRouteExchanges, get, &cQXLoyalty::OnHttpExchange, "cQXLoyalty::OnHttpExchange"},
         {&mRouteExchangeConfig, post, &cQXLoyalty::OnHttpExchange, "cQXLoyalty::OnHttpExchange"},
         {&mRouteExchangeDelete, post, &cQXLoyalty::OnHttpExchange, "cQXLoyalty::OnHttpExchange"},
         {&mRouteExchangeData, get, &cQXLoyalty::OnHttpExchange, "cQXLoyalty::OnHttpExchange"}});
}

// Takes the earlier state as an argument because the settings already hold the new one. A post
// that leaves the switch as it was falls through both branches and does nothing.
void cQXLoyalty::OnSwitched(bool wasEnabled) {
    const bool enabled = IsEnabled();
    if (enabled && !wasEnabled) {
        tAutoRefCount<cIZKEventHandler> events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
        if (events.Get() != nullptr) {
            tAutoRefCount<cChannelStatus> status(new ZK_NEW(kMemEvents, "cChannelStatus") cChannelStatus());
            status->mService = *GetQXString();
            status->mStatus = 3;
            events->PostEvent(status.Get());
        }
    } else if (!enabled && wasEnabled) {
        // The four containers are emptied together. An id left in mPresentIds or mQueuedByRole
        // would make the next join believe the viewer is already listed, and that viewer would be
        // missing from the periodic payments. They cannot be kept either, since no part event
        // arrives while the plugin is off.
        mViewers.clear();
        mViewersByRole.clear();
        mPresentIds.Clear();
        mQueuedByRole.Clear();
    }
}

uint32 cQXLoyalty::OnHttpPlugin(cHttpTransaction* transaction) {
    const cZKHttpRequest& request = transaction->mRequest;
    if (request.mMethod == cZKHttpRequest::kMethodGet && StartsWith(request.mUrl, mRoutePluginData)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        return qxweb::Answer(transaction, answer);
    }
    // Returning 0 leaves the request unanswered by this handler.
    if (request.mMethod != cZKHttpRequest::kMethodPost || !StartsWith(request.mUrl, mRoutePluginConfig)) return 0;
    // Has to be read before PostSwitches stores the new value; the callback keeps its own copy for
    // the comparison in OnSwitched.
    const bool wasEnabled = IsEnabled();
    return qxweb::PostSwitches(transaction, "Update Loyalty Plugin Setup", mConfig.Get(), {"pluginEnabled"},
                               [this, wasEnabled] { OnSwitched(wasEnabled); });
}

uint32 cQXLoyalty::OnHttpCurrency(cHttpTransaction* transaction) {
    const cZKHttpRequest& request = transaction->mRequest;
    const uint32 method = request.mMethod;
    if (method == cZKHttpRequest::kMethodGet && StartsWith(request.mUrl, mRouteCurrencyData)) {
        cQXLoyalty_Currency currency;
        Json::Value answer(Json::objectValue);
        if (cQXLoyalty_Currency::SelectByCurrencyId(currency, qxweb::QueryId(transaction))) {
            cQXLoyalty_Currency::ToJson(currency, answer);
            // The default is not a column of the currency but a setting holding its id, so the
            // mark is worked out by comparing the two.
            answer["enableDefault"] = mConfig.Get() != nullptr &&
                                      mConfig->GetUint32(Key("defaultCurrency"), 0) == currency.mCurrencyId.Get();
        } else {
            // The same -1 that FormId reads as a new row.
            answer["id"] = -1;
        }
        return qxweb::Answer(transaction, answer);
    }
    // Deleting changes state: a POST only, which the server's cross-site check has passed.
    if (method == cZKHttpRequest::kMethodPost && StartsWith(request.mUrl, mRouteCurrencyDelete))
        return qxweb::Answer(transaction, qxweb::Result("Delete Loyalty Currency",
                                                        cQXLoyalty_Currency::Delete(qxweb::RequestId(transaction))));
    if (method != cZKHttpRequest::kMethodPost || !StartsWith(request.mUrl, mRouteCurrencyConfig)) return 0;
    return SaveCurrencyForm(transaction);
}

uint32 cQXLoyalty::OnHttpGrant(cHttpTransaction* transaction) {
    const cZKHttpRequest& request = transaction->mRequest;
    const uint32 method = request.mMethod;
    if (method == cZKHttpRequest::kMethodGet && StartsWith(request.mUrl, mRouteGrantData)) {
        cQXLoyalty_Grant grant;
        Json::Value answer(Json::objectValue);
        if (grant.SelectByGrantId(qxweb::QueryId(transaction)))
            grant.ToJson(answer);
        else
            answer["id"] = -1;
        return qxweb::Answer(transaction, answer);
    }
    if (method == cZKHttpRequest::kMethodPost && StartsWith(request.mUrl, mRouteGrantDelete))
        return qxweb::Answer(transaction, qxweb::Result("Delete Loyalty Grant",
                                                        cQXLoyalty_Grant::Delete(qxweb::RequestId(transaction))));
    if (method != cZKHttpRequest::kMethodPost || !StartsWith(request.mUrl, mRouteGrantConfig)) return 0;
    return SaveGrantForm(transaction);
}

// Works in stages: read the body, check the fields, load the stored row or preset a new one, lay
// the posted values over it, then store. The refusals all come before the transaction opens and
// before mConfig is touched, so a refused form changes nothing.
uint32 cQXLoyalty::SaveCurrencyForm(cHttpTransaction* transaction) {
    Json::Value body;
    std::string refused;
    if (!qxweb::ReadJsonObject(transaction, "cQXLoyalty::SaveCurrencyForm()", body))
        return qxweb::Refuse(transaction, "Update Currency", transaction->mBodyRefusal);
    // The id is checked on its own first, because the titles of the later refusals depend on
    // whether it means an add or an update.
    if (!qxweb::CheckFields(body, {kIdRule}, refused)) return qxweb::Refuse(transaction, "Update Currency", refused);
    const int64 id = FormId(body);
    const bool adding = id == kAddId;
    const char* const title = adding ? "Add Currency" : "Update Currency";
    // The rates are counts of 32 bits; the texts fit their columns.
    if (!qxweb::CheckFields(body,
                            {qxweb::TextField("name", cQXLoyalty_Currency::kNameBytes),
                             qxweb::TextField("desc", cQXLoyalty_Currency::kDescBytes), qxweb::FlagField("enableDefault"),
                             qxweb::IntField("basecurrency", 0, kAll32), qxweb::IntField("exchangedomestic", 0, kAll32),
                             qxweb::IntField("exchangeforeign", 0, kAll32)},
                            refused))
        return qxweb::Refuse(transaction, title, refused);
    cQXLoyalty_Currency currency;
    if (adding) {
        // Gives the fields a form may leave out a defined 0. The name gets no preset: an add
        // without one is caught by the test for an empty name.
        currency.mChannelId.Set(0);
        currency.mBaseCurrency.Set(0);
        currency.mExchangeDomestic.Set(0);
        currency.mExchangeForeign.Set(0);
    } else if (!cQXLoyalty_Currency::SelectByCurrencyId(currency, static_cast<uint32>(id))) {
        return qxweb::Refuse(transaction, title, "id " + std::to_string(id) + " names no currency");
    }
    if (body.isMember("name")) currency.mName.Set(body["name"].asCString());
    if (body.isMember("desc")) currency.mDesc.Set(body["desc"].asCString());
    // Viewers name a currency in chat commands.
    if (cZKString(currency.mName.Get()).Length() == 0) return qxweb::Refuse(transaction, title, "name must not be empty");
    if (body.isMember("basecurrency")) {
        // A base may be 0 or another stored currency; the currency itself is refused because it
        // would be exchanged into itself. When adding, id is -1, which no base between 0 and
        // 4294967295 can equal, so only the lookup decides.
        const int64 base = WholeOf(body["basecurrency"]);
        cQXLoyalty_Currency other;
        if (base != 0 && (base == id || !cQXLoyalty_Currency::SelectByCurrencyId(other, static_cast<uint32>(base))))
            return qxweb::Refuse(transaction, title, "basecurrency must name another currency, or be 0 for none");
        currency.mBaseCurrency.Set(static_cast<uint32>(base));
    }
    TakeWhole(body, "exchangedomestic", currency.mExchangeDomestic);
    TakeWhole(body, "exchangeforeign", currency.mExchangeForeign);
    const cAssetKey defaultKey = Key("defaultCurrency");
    // Kept for two uses: refusing to switch off the current default, and putting the old value
    // back when the storing fails.
    const uint32 oldDefault = mConfig.Get() != nullptr ? mConfig->GetUint32(defaultKey, 0) : 0;
    const bool makeDefault = body.isMember("enableDefault") && body["enableDefault"].asBool();
    // The default stays until another currency takes its place: switching it off alone would
    // leave the chat commands without one.
    if (body.isMember("enableDefault") && !makeDefault && !adding && oldDefault == static_cast<uint32>(id))
        return qxweb::Refuse(transaction, title,
                             "enableDefault cannot switch the default currency off: make another currency the default");
    // The row and the default are stored together or not at all.
    qxdb::cTransaction step("qxloyalty");
    // The save comes before the setting because a new currency has no id until it is stored. If
    // the transaction did not open, nothing is written at all.
    bool saved = step.IsOpen() && cQXLoyalty_Currency::Save(currency);
    if (saved && makeDefault) {
        saved = mConfig.Get() != nullptr;
        if (saved) {
            mConfig->SetUint32(defaultKey, currency.mCurrencyId.Get());
            saved = mConfig->Save();
        }
    }
    // Commits only when the steps before it worked; otherwise the transaction ends uncommitted and
    // the saved row is dropped with it.
    saved = saved && step.Commit();
    // The transaction does not undo the value already set in mConfig in memory, so the old default
    // is put back by hand. Otherwise the chat commands would use a currency that may not exist.
    if (!saved && makeDefault && mConfig.Get() != nullptr) mConfig->SetUint32(defaultKey, oldDefault);
    if (!saved) ZKLog(3, kLogDB, "cQXLoyalty::SaveCurrencyForm() - the currency was not stored");
    return qxweb::Answer(transaction, qxweb::Result(title, saved));
}

// Follows the same stages as SaveCurrencyForm, but needs no transaction because it writes a single
// row.
uint32 cQXLoyalty::SaveGrantForm(cHttpTransaction* transaction) {
    Json::Value body;
    std::string refused;
    if (!qxweb::ReadJsonObject(transaction, "cQXLoyalty::SaveGrantForm()", body))
        return qxweb::Refuse(transaction, "Update Grant", transaction->mBodyRefusal);
    if (!qxweb::CheckFields(body, {kIdRule}, refused)) return qxweb::Refuse(transaction, "Update Grant", refused);
    const int64 id = FormId(body);
    const bool adding = id == kAddId;
    const char* const title = adding ? "Add Grant" : "Update Grant";
    // An award is credited as posted and a period counts minutes: both 32 bits, never wrapped.
    if (!qxweb::CheckFields(body,
                            {qxweb::FlagField("isenabled"), qxweb::IntField("currencyId", 0, kAll32),
                             qxweb::IntField("viewertype", 0, kAll32), qxweb::IntField("granttype", 0, kLastGrantType),
                             qxweb::IntField("award", 0, kAll32), qxweb::IntField("period", 0, kAll32)},
                            refused))
        return qxweb::Refuse(transaction, title, refused);
    cQXLoyalty_Grant grant;
    if (adding) {
        grant.mIsEnabled.Set(false);
        // An add starts from zeros, so TakeWhole has to change only what was posted. The currency
        // cannot stay 0 unnoticed, as it is looked up before the save.
        for (auto* field : {&grant.mCurrencyId, &grant.mViewerType, &grant.mGrantType, &grant.mAward, &grant.mPeriod})
            field->Set(0);
    } else if (!grant.SelectByGrantId(static_cast<uint32>(id))) {
        return qxweb::Refuse(transaction, title, "id " + std::to_string(id) + " names no grant");
    }
    // Who is paid: one of the kinds of viewer the page lists (or the stored one).
    if (body.isMember("viewertype")) {
        const uint32 type = static_cast<uint32>(qxweb::PostedNumber(body["viewertype"]));
        static const uint32 kListed[] = {kRoleViewer, kRoleFollower, kRoleSubscriber, kRoleModerator,
                                         kRoleHost,   kRoleStreamer, kUserLevelAll};
        const bool listed = std::find(std::begin(kListed), std::end(kListed), type) != std::end(kListed);
        // An update may post back an unlisted type when the row already holds it, so such a row
        // stays editable; a new rule may not introduce one. The comparison needs the stored type,
        // so it has to run before TakeWhole overwrites mViewerType.
        if (!listed && (adding || type != grant.mViewerType.Get()))
            return qxweb::Refuse(transaction, title, "viewertype must be one of the kinds of viewer the page lists");
    }
    if (body.isMember("isenabled")) grant.mIsEnabled.Set(body["isenabled"].asBool());
    TakeWhole(body, "currencyId", grant.mCurrencyId);
    TakeWhole(body, "viewertype", grant.mViewerType);
    TakeWhole(body, "granttype", grant.mGrantType);
    TakeWhole(body, "award", grant.mAward);
    TakeWhole(body, "period", grant.mPeriod);
    // A grant pays in a currency: one that does not exist would pay nothing anyone can see.
    cQXLoyalty_Currency currency;
    // An update that does not post currencyId skips the lookup, so a rule whose currency was
    // deleted can still be switched off.
    if ((adding || body.isMember("currencyId")) &&
        !cQXLoyalty_Currency::SelectByCurrencyId(currency, grant.mCurrencyId.Get()))
        return qxweb::Refuse(transaction, title, "currencyId must name a currency");
    const bool saved = grant.Save();
    if (!saved) ZKLog(3, kLogDB, "cQXLoyalty::SaveGrantForm() - the grant was not stored");
    return qxweb::Answer(transaction, qxweb::Result(title, saved));
}

uint32 cQXLoyalty::OnHttp(cHttpTransaction* transaction) {
    const cZKHttpRequest& request = transaction->mRequest;
    if (request.mMethod != cZKHttpRequest::kMethodGet) return 0;
    if (StartsWith(request.mUrl, mRouteCurrencyOptions)) {
        Json::Value answer(Json::arrayValue);
        Json::Value none(Json::objectValue);
        // The value 0 matches the stored base of a currency that derives from no other.
        none["text"] = "None";
        none["value"] = 0;
        answer.append(none);
        cQXLoyalty_Currency currency;
        cQXLoyalty_Currency::SelectAll(currency, cDBPredicate(), [&]() {
            Json::Value option(Json::objectValue);
            option["text"] = cZKString(currency.mName.Get()).GetString();
            option["value"] = currency.mCurrencyId.Get();
            answer.append(option);
            return true;
        });
        return qxweb::Answer(transaction, answer);
    }
    if (StartsWith(request.mUrl, mRouteGrantTypes)) {
        Json::Value answer(Json::arrayValue);
        // The option value is the code that SaveGrantForm receives as granttype, so this range and
        // kLastGrantType have to grow together. Codes 0 and 8 are both listed as "Disabled".
        for (uint32 i = 0; i <= 10; ++i) {
            Json::Value option(Json::objectValue);
            option["text"] = GetGrantTypeName(i);
            option["value"] = i;
            answer.append(option);
        }
        return qxweb::Answer(transaction, answer);
    }
    if (StartsWith(request.mUrl, mRouteCurrencies)) {
        cQXLoyalty_Currency currency;
        return qxweb::Grid(transaction,
                           {"currencyid", "name", "channelid", "basecurrency", "exchangedomestic", "exchangeforeign"},
                           [&](const cDBPredicate& predicate, Json::Value& rows) {
                               // The record is a buffer that is refilled for each row, so the
                               // callback has to turn it into cells at once. The count is read
                               // from the same record after the selection has ended.
                               cQXLoyalty_Currency::SelectAll(currency, predicate, [&]() {
                                   rows.append(qxweb::GridRow(currency.mCurrencyId.Get(), [&](Json::Value& cells) {
                                       cQXLoyalty_Currency::ToJsonCells(currency, cells);
                                   }));
                                   return true;
                               });
                               return currency.mCount;
                           });
    }
    if (StartsWith(request.mUrl, mRouteGrants)) {
        cQXLoyalty_Grant grant;
        return qxweb::Grid(transaction,
                           {"grantid", "isenabled", "currencyid", "viewertype", "granttype", "award", "period"},
                           [&](const cDBPredicate& predicate, Json::Value& rows) {
                               // SelectAll puts the row count of the whole table into mCount, not
                               // that of the page, so the grid can tell how many pages there are.
                               grant.SelectAll(predicate, [&]() {
                                   rows.append(qxweb::GridRow(grant.mGrantId.Get(),
                                                              [&](Json::Value& cells) { grant.ToJsonCells(cells); }));
                                   return true;
                               });
                               return grant.mCount;
                           });
    }
    return 0;
}

uint32 cQXLoyalty::OnHttpExchange(cHttpTransaction* transaction) {
    const cZKHttpRequest& request = transaction->mRequest;
    if (request.mMethod == cZKHttpRequest::kMethodGet && StartsWith(request.mUrl, mRouteExchanges)) {
        cQXLoyalty_Exchange exchange;
        return qxweb::Grid(transaction,
                           {"id", "exchangedomestic", "domesticcurrency", "exchangeforeign", "foreigncurrency"},
                           [&](const cDBPredicate& predicate, Json::Value& rows) {
                               // The predicate brings only the requested page, and ToJsonCells
                               // adds the two currency names to the rates so the grid can show
                               // them without another request.
                               cQXLoyalty_Exchange::SelectAll(exchange, predicate, [&]() {
                                   rows.append(qxweb::GridRow(exchange.mId.Get(), [&](Json::Value& cells) {
                                       cQXLoyalty_Exchange::ToJsonCells(exchange, cells);
                                   }));
                                   return true;
                               });
                               return exchange.mCount;
                           });
    }
    // The single-rate routes are recognised and left unanswered: the exchange pages read the
    // grid only.
    return 0;
}

// Each callback is stored in a member because Shutdown must hand the same object to RemoveHandler.
// A new event needs three pieces: its member, its AddHandler here and its removal there.
void cQXLoyalty::Subscribe() {
    tAutoRefCount<cIZKEventHandler> events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (events.Get() == nullptr) return;
    // No chat event reaches the plugin while it is switched off.
    mOnChannelJoin = NewCallback<cQXLoyalty, cChannelJoin>(this, &cQXLoyalty::OnChannelJoin,
                                                           [this](cChannelJoin*) { return IsEnabled(); },
                                                           "cQXLoyalty::OnChannelJoin");
    events->AddHandler(cChannelJoin::kIID, kQXPriorityOthers, mOnChannelJoin.Get());
    mOnChannelPart = NewCallback<cQXLoyalty, cChannelPart>(this, &cQXLoyalty::OnChannelPart,
                                                           [this](cChannelPart*) { return IsEnabled(); },
                                                           "cQXLoyalty::OnChannelPart");
    events->AddHandler(cChannelPart::kIID, kQXPriorityOthers, mOnChannelPart.Get());
    mOnChannelFollow = NewCallback<cQXLoyalty, cChannelFollow>(this, &cQXLoyalty::OnChannelFollow,
                                                               [this](cChannelFollow*) { return IsEnabled(); },
                                                               "cQXLoyalty::OnChannelFollow");
    events->AddHandler(cChannelFollow::kIID, kQXPriorityOthers, mOnChannelFollow.Get());
    mOnViewerStatus = NewNamedEventCallback<cQXLoyalty, cViewerStatus>(
        this, &cQXLoyalty::OnViewerStatus, [this](cViewerStatus*) { return IsEnabled(); }, "cQXLoyalty::OnViewerStatus");
    events->AddHandler(cViewerStatus::kIID, kQXPriorityOthers, mOnViewerStatus.Get());
    mOnChannelHost = NewCallback<cQXLoyalty, cChannelHost>(this, &cQXLoyalty::OnChannelHost,
                                                           [this](cChannelHost*) { return IsEnabled(); },
                                                           "cQXLoyalty::OnChannelHost");
    events->AddHandler(cChannelHost::kIID, kQXPriorityOthers, mOnChannelHost.Get());
    mOnChannelDonation = NewCallback<cQXLoyalty, cChannelDonation>(this, &cQXLoyalty::OnChannelDonation,
                                                                   [this](cChannelDonation*) { return IsEnabled(); },
                                                                   "cQXLoyalty::OnChannelDonation");
    events->AddHandler(cChannelDonation::kIID, kQXPriorityOthers, mOnChannelDonation.Get());
}

int32 cQXLoyalty::Update(uint32, float) {
    if (!IsEnabled()) return 0;
    const uint64 now = mClock();
    // Limits the reading of the rules to once per mGrantCheckInterval. The next check is counted
    // from now, not from the time that was missed, so a long pause leads to one round and not to
    // several in a row.
    if (now > mNextGrantCheck) {
        mNextGrantCheck = now + mGrantCheckInterval;
        RunPeriodicGrants();
    }
    return 0;
}

// Pays each enabled periodic rule whose time has come to the viewers queued under its viewer type.
// Due times are held in mGrantDue by grant id, in memory only, so after a restart each rule waits
// a full period again.
void cQXLoyalty::RunPeriodicGrants() {
    const uint64 now = mClock();
    cQXLoyalty_Grant rule;
    std::vector<cQXLoyalty_Grant> rules;
    // The rules are copied out first: rule is refilled for each row, and the payments run
    // statements of their own, which now happens after the selection is finished.
    rule.SelectAllByGrantType(kPeriodicGrant, [&]() { rules.push_back(rule); });
    for (const cQXLoyalty_Grant& r : rules) {
        const auto queue = mViewersByRole.find(r.mViewerType.Get());
        // A rule with nobody in its queue is passed over without moving its due time. If that time
        // has gone by meanwhile, the first check after a matching viewer joins pays at once.
        if (queue == mViewersByRole.end() || queue->second.empty() || !r.mIsEnabled.Get()) continue;
        // The product needs 64 bits: a period of 100000 minutes is 6000000000 milliseconds, beyond
        // the 32-bit range.
        const uint64 next = now + static_cast<uint64>(r.mPeriod.Get()) * 60000ull;
        const auto due = mGrantDue.find(r.mGrantId.Get());
        // The first sight of a rule only starts its clock. With a period of 2 seen at 1000, the
        // due time is 121000, and the first check later than that pays.
        if (due == mGrantDue.end()) {
            mGrantDue[r.mGrantId.Get()] = next;
            continue;
        }
        if (now <= due->second) continue;
        // Moved on before the paying, so a failed commit costs this round instead of being tried
        // again at each check.
        due->second = next;
        // One transaction for the whole round: one write to the file instead of one per viewer.
        qxdb::cTransaction transaction("qxloyalty");
        for (const uint32 id : queue->second) {
            // The lookup skips ids whose viewer no longer exists; Deposit would otherwise open an
            // account for them.
            cQXViewer viewer;
            if (viewer.SelectById(id)) Deposit(id, r.mCurrencyId.Get(), r.mAward.Get());
        }
        if (transaction.IsOpen() && !transaction.Commit())
            ZKLog(3, kLogDB, "cQXLoyalty::RunPeriodicGrants() - commit failed; grant %u not paid", r.mGrantId.Get());
    }
}

namespace {
// Packs the pair into one number with the role in the upper half, so no two pairs share a key:
// role 4 and id 7 give 17179869191.
uint64 RoleKey(uint32 role, uint32 id) { return (static_cast<uint64>(role) << 32) | id; }
// Mixes both halves into 32 bits. The multiplier is odd, so different roles give different
// products and one viewer's entries under several roles do not share a hash.
uint32 RoleKeyHash(uint64 key) { return static_cast<uint32>(key) ^ static_cast<uint32>((key >> 32) * 0x9E3779B1u); }
// For mPresentIds the id itself serves as the hash, so an equal hash already means an equal id and
// nothing is left to compare.
constexpr auto kAnyOfHash = [](uint32) { return true; };
}  // namespace

// Lists a viewer once in mViewers and once in the queue of each role they hold. The sets
// mPresentIds and mQueuedByRole answer whether the id is already there without a search through
// the vectors, so a repeated join adds nothing and nobody is paid twice in a round.
uint32 cQXLoyalty::OnChannelJoin(cChannelJoin* event) {
    cQXViewer viewer;
    // Covers the viewer lookup below, which runs at every join.
    qxdb::cKeptScope kept(mPresenceStatements);
    if (event == nullptr || !viewer.SelectById(event->mViewerId)) return 0;
    const uint32 id = event->mViewerId;
    if (mPresentIds.Insert(id, kAnyOfHash, id).second) mViewers.push_back(id);
    const uint32 roles = viewer.GetRoles();
    // Each set bit is a role of its own: roles of 5 put the viewer into the queues 1 and 4, and a
    // rule for either one reaches them.
    for (uint32 bit = 0; bit < 32; ++bit) {
        const uint32 role = 1u << bit;
        if ((roles & role) == 0) continue;
        const uint64 key = RoleKey(role, id);
        if (mQueuedByRole.Insert(RoleKeyHash(key), [key](uint64 k) { return k == key; }, key).second)
            mViewersByRole[role].push_back(id);
    }
    return 0;
}

// Takes back what OnChannelJoin added. A vector entry and its entry in the set have to go
// together, or the next join would be taken for a repeat and the viewer left out.
uint32 cQXLoyalty::OnChannelPart(cChannelPart* event) {
    cQXViewer viewer;
    qxdb::cKeptScope kept(mPresenceStatements);
    if (event == nullptr || !viewer.SelectById(event->mViewerId)) return 0;
    const uint32 id = event->mViewerId;
    auto at = std::find(mViewers.begin(), mViewers.end(), id);
    // An id that is not listed is no error: a viewer may leave who joined while the plugin was
    // switched off.
    if (at != mViewers.end()) mViewers.erase(at);
    mPresentIds.Erase(id, kAnyOfHash);
    const uint32 roles = viewer.GetRoles();
    for (uint32 bit = 0; bit < 32; ++bit) {
        // Uses find and not the index operator, so that a part event creates no empty queues for
        // roles nobody has joined with.
        const auto queue = mViewersByRole.find(1u << bit);
        if ((roles & (1u << bit)) == 0 || queue == mViewersByRole.end()) continue;
        auto in = std::find(queue->second.begin(), queue->second.end(), id);
        if (in != queue->second.end()) queue->second.erase(in);
        const uint64 key = RoleKey(1u << bit, id);
        mQueuedByRole.Erase(RoleKeyHash(key), [key](uint64 k) { return k == key; });
    }
    return 0;
}

// Pays the viewer the award of each rule of one grant type. With onlyEnabled false the enabled
// mark of the rules is not looked at. The deposits are independent: one that is refused does not
// stop the next.
void cQXLoyalty::PayEventGrants(uint32 grantType, uint32 viewerId, bool onlyEnabled) {
    cQXLoyalty_Grant rule;
    std::vector<cQXLoyalty_Grant> rules;
    rule.SelectAllByGrantType(grantType, [&]() { rules.push_back(rule); });
    for (const cQXLoyalty_Grant& r : rules)
        if (!onlyEnabled || r.mIsEnabled.Get()) Deposit(viewerId, r.mCurrencyId.Get(), r.mAward.Get());
}

// The count must be exactly 1, so a viewer who unfollows and follows again with a count of 2 is
// not paid a second time.
uint32 cQXLoyalty::OnChannelFollow(cChannelFollow* event) {
    if (event != nullptr && event->mFollowed == 1 && event->mFollowCount == 1) PayEventGrants(kFirstFollowGrant, event->mViewerId, false);
    return 0;
}

// A donation without a known viewer carries the id 0 and has no account to credit. The payment is
// the award of the rule, whatever amount was donated.
uint32 cQXLoyalty::OnChannelDonation(cChannelDonation* event) {
    if (event != nullptr && event->mViewerId != 0) PayEventGrants(kDonationGrant, event->mViewerId, true);
    return 0;
}

uint32 cQXLoyalty::OnViewerStatus(cViewerStatus* event) {
    if (event != nullptr && event->mStatus == kViewerModAdded) PayEventGrants(kModGrant, event->mViewerId, true);
    return 0;
}

// Pays only for a host that is marked manual and of the kind kHostHosted; other host events pass
// without payment.
uint32 cQXLoyalty::OnChannelHost(cChannelHost* event) {
    if (event != nullptr && event->mManual == 1 && event->mKind == kHostHosted) PayEventGrants(kHostGrant, event->mViewerId, false);
    return 0;
}

// Undoes the registrations of Init while the object still exists. The web server, the script
// service and the event handler hold callbacks that point to this object, so each must let go
// before it is destroyed. Every service is tested first, as it may be gone already.
bool cQXLoyalty::Shutdown() {
    cQXViewer::UnwatchRows(this);
    mPresenceStatements.Close();
    mChargeStatements.Close();
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kWebServerService);
    if (httpd.Get() != nullptr) httpd->RemoveUrlHandlers(this);
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() != nullptr) {
        // The three handlers are lambdas that capture this, so the tokens must not outlive the
        // plugin.
        script->GetTokens().erase(Key(kTokenBalance));
        script->GetTokens().erase(Key(kTokenGive));
        script->GetTokens().erase(Key(kTokenConvert));
    }
    tAutoRefCount<cIZKEventHandler> events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (events.Get() != nullptr) {
        // The member is empty when Subscribe found no event handler, or when Init ended before
        // subscribing.
        if (mOnChannelJoin) events->RemoveHandler(cChannelJoin::kIID, mOnChannelJoin.Get());
        if (mOnChannelPart) events->RemoveHandler(cChannelPart::kIID, mOnChannelPart.Get());
        if (mOnChannelFollow) events->RemoveHandler(cChannelFollow::kIID, mOnChannelFollow.Get());
        if (mOnViewerStatus) events->RemoveHandler(cViewerStatus::kIID, mOnViewerStatus.Get());
        if (mOnChannelHost) events->RemoveHandler(cChannelHost::kIID, mOnChannelHost.Get());
        if (mOnChannelDonation) events->RemoveHandler(cChannelDonation::kIID, mOnChannelDonation.Get());
    }
    // Released only after the removal above, which still needs the pointers.
    mOnChannelJoin = nullptr;
    mOnChannelPart = nullptr;
    mOnChannelFollow = nullptr;
    mOnViewerStatus = nullptr;
    mOnChannelHost = nullptr;
    mOnChannelDonation = nullptr;
    return true;
}

// Enters the three chat commands into the token table of the script service. Each row of the local
// table gives the name, the help texts, up to three arguments and the method that answers.
void cQXLoyalty::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() == nullptr) return;
    struct cDeclaration {
        const char* mName;
        const char* mDesc;
        const char* mReturns;
        const char* mArgs[3];
        bool mText[3];  // a text default, else unsigned 0
        cToken::tHandler mHandler;
    };
    const cDeclaration declarations[] = {
        {kTokenBalance, "return viewer's balance for all available currencies", "$(name) has $(balance) of $(currency) ",
         {"currencyId", nullptr, nullptr}, {false, false, false},
         [this](const cZKString& n, cIConfig* p) { return Token_Balance(n, p); }},
        {kTokenGive, "give currency you have to another user", "$(name) gives $(receiver) $(amount) of $(currency)",
         {"recipientname", "amount", "currencyId"}, {true, false, false},
         [this](const cZKString& n, cIConfig* p) { return Token_Give(n, p); }},
        {kTokenConvert, "exchange one currency for another if possible",
         "$(name) exchanged $(amountA) of ($currencyA) for $(amountB) of $(currencyB)",
         {"amount", "sourcecurrencyid", "targetcurrencyid"}, {false, false, false},
         [this](const cZKString& n, cIConfig* p) { return Token_Convert(n, p); }},
    };
    for (const cDeclaration& d : declarations) {
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() == nullptr) continue;
        uint32 argc = 0;
        // Stops at the first null argument, so the arguments of a row must be filled from the
        // left. Each one makes two entries, its position to its name and its name to its default:
        // for the give command arg0 is recipientname, arg1 amount, arg2 currencyId, and argc is 3.
        for (uint32 i = 0; i < 3 && d.mArgs[i] != nullptr; ++i, ++argc) {
            params->SetString(cAssetKey("arg%u", i), d.mArgs[i]);
            if (d.mText[i])
                params->SetString(Key(d.mArgs[i]), "");
            else
                params->SetUint32(Key(d.mArgs[i]), 0);
        }
        params->SetUint32(kKey_argc, argc);
        cTokenHelp help;
        help.mDesc = d.mDesc;
        help.mReturns = d.mReturns;
        script->GetTokens()[Key(d.mName)] = cToken(help, params, d.mHandler);
    }
}

// The plugin host keeps the tokens silent while the plugin is switched off.
cZKString cQXLoyalty::Token_Balance(const cZKString&, cIConfig* parameters) {
    cZKString reply;
    if (parameters == nullptr) return reply;
    cQXViewer viewer;
    // A command from an unknown viewer gets an empty reply, the same as one from a viewer without
    // an account.
    if (!viewer.SelectById(parameters->GetUint32(Key("viewerid"), 0))) return reply;
    std::vector<cQXLoyalty_Currency> chosen;
    cQXLoyalty_Currency currency;
    const uint32 fallback = mConfig.Get() != nullptr ? mConfig->GetUint32(Key("defaultCurrency"), 0) : 0;
    // Chooses in order: the currency asked for, then the default, then the currencies of the
    // channel. An unknown id therefore falls back to the default instead of giving an error.
    if (cQXLoyalty_Currency::SelectByCurrencyId(currency, parameters->GetUint32(Key("currencyId"), 0)) ||
        cQXLoyalty_Currency::SelectByCurrencyId(currency, fallback)) {
        chosen.push_back(currency);
    } else {
        cQXLoyalty_Currency::SelectByChannelId(currency, parameters->GetUint32(Key("channelid"), 0),
                                               [&]() { chosen.push_back(currency); });
    }
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() == nullptr) return reply;
    const cZKString message = mConfig.Get() != nullptr ? mConfig->GetString(Key("balanceMsg")) : cZKString(kBalanceMsg);
    for (const cQXLoyalty_Currency& c : chosen) {
        cQXLoyalty_Account account;
        // Currencies in which the viewer has no account are left out, not shown as 0.
        if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(account, viewer.GetId(), c.mCurrencyId.Get())) continue;
        // Printed unsigned: a balance above 2147483647 is no negative number.
        cZKString balance;
        balance.Format("%u", account.mBalance.Get());
        // The two tokens live in the shared table and are replaced for each currency, so they must
        // be set before the Expand that reads them.
        script->GetTokens()[Key("balance")] = cToken(balance);
        script->GetTokens()[Key("currency")] = cToken(cZKString(c.mName.Get()));
        cZKString expanded;
        script->Expand(expanded, message, nullptr);
        reply.AppendString(expanded);
    }
    return reply;
}

// Moves an amount from the giver to one recipient, or for a streamer also to all viewers present.
// Givers fall into two groups: the id 0 and streamers give without being charged, others pay from
// their own account. The charge, the deposits and a possible return are committed together at the
// end.
cZKString cQXLoyalty::Token_Give(const cZKString&, cIConfig* parameters) {
    if (parameters == nullptr) return cZKString();
    cQXLoyalty_Currency currency;
    if (!FindCurrency(currency, *parameters, "currencyId"))
        return cZKString("Currency Not Found! - [ !give recipient amount currencyId|currencyName ] - ");
    const uint32 currencyId = currency.mCurrencyId.Get();
    const uint32 asked = parameters->GetUint32(Key("amount"), 0);
    const uint32 giverId = parameters->GetUint32(Key("viewerid"), 0);

    // Taking from the giver and paying the recipient succeed or fail together.
    qxdb::cTransaction transaction("qxloyalty");
    // Stays 0 until the gift is covered, and a 0 leads to the error reply at the end.
    uint32 amount = 0;
    cZKString giverNick;
    const char* error = "";
    bool streamer = false;
    cQXLoyalty_Account giverAccount;
    bool charged = false;
    if (giverId == 0) {
        amount = asked;
        giverNick = "/me";
    } else {
        cQXViewer giver;
        if (giver.SelectById(giverId)) {
            giverNick = giver.GetNick();
            streamer = IsStreamer(giver.GetRoles());
            if (streamer) {
                amount = asked;
            } else if (cQXLoyalty_Account::SelectByViewerIdCurrencyId(giverAccount, giverId, currencyId)) {
                // The comparison has to come before the unsigned subtraction: 5 minus 7 would wrap
                // to 4294967294. A balance equal to the amount is enough and leaves 0.
                if (giverAccount.mBalance.Get() >= asked) {
                    giverAccount.mBalance.Set(giverAccount.mBalance.Get() - asked);
                    // The charge is written only inside an open transaction, because without one a
                    // failed deposit could not give the amount back.
                    if (transaction.IsOpen() && cQXLoyalty_Account::Save(giverAccount)) {
                        amount = asked;
                        charged = true;
                    }
                } else {
                    error = "Insufficient Funds";
                }
            }
        }
    }
    const cZKString& recipientName = parameters->GetString(Key("recipientname"));
    if (amount != 0) {
        // The word must be exactly "all", in lower case. The recipient is also looked up as a nick
        // below, whatever the word was.
        const bool toAll = std::strcmp(recipientName.GetString(), "all") == 0;
        uint32 present = 0, paid = 0;
        if (streamer && toAll) {
            for (const uint32 id : mViewers) {
                cQXViewer viewer;
                if (!viewer.SelectById(id)) continue;
                ++present;
                // A viewer whose deposit is refused, for example at the balance limit, does not
                // stop the others. Counting present and paid apart lets the reply tell an empty
                // chat from a failed gift.
                if (Deposit(id, currencyId, amount)) ++paid;
            }
        }
        cQXViewer recipient;
        const bool named = recipient.SelectByNick(recipientName);
        if (named) {
            if (!Deposit(recipient.GetId(), currencyId, amount)) {
                // The transaction ends unsaved: the giver keeps the amount.
                cZKString reply;
                reply.Format("%s: Gift failed! ", giverNick.GetString());
                reply.Append(kGiveUsage);
                return reply;
            }
        } else if (charged) {
            // Nobody of that name: the amount goes back to the giver.
            Credit(giverAccount, amount);
            cQXLoyalty_Account::Save(giverAccount);
        }
        cZKString reply;
        // Without an open transaction there is nothing to commit. That happens only for givers who
        // are not charged, since charging requires one.
        if (transaction.IsOpen() && !transaction.Commit()) {
            // Nothing moved: the chat must not hear of a gift.
            ZKLog(4, kLogDB, "cQXLoyalty::Token_Give() - the gift could not be stored; nothing moved");
            reply.Format("%s: Gift failed! ", giverNick.GetString());
            reply.Append(kGiveUsage);
            return reply;
        }
        if (!named && paid == 0) {
            // Nothing moved (a giver's amount went back): the reply must not tell of a gift.
            if (streamer && toAll && present > 0)
                reply.Format("%s: Gift failed! %s", giverNick.GetString(), kGiveUsage);
            else if (streamer && toAll)
                reply.Format("%s: nobody is in the chat; nothing was given", giverNick.GetString());
            else if (toAll)
                reply.Format("%s: only the streamer gives to all; nothing was given", giverNick.GetString());
            else
                reply.Format("%s: %s was never seen in the chat; nothing was given", giverNick.GetString(),
                             recipientName.GetString());
            return reply;
        }
        // The amount is repeated as the parameter holds it, not as the number that was read from
        // it.
        reply.Format("%s gives %s %s %s", giverNick.GetString(), recipientName.GetString(),
                     parameters->GetString(Key("amount")).GetString(), cZKString(currency.mName.Get()).GetString());
        return reply;
    }
    // Reached when amount stayed 0: nothing was asked for, the giver or the account was not found,
    // the charge was not saved, or the funds fell short. Only the last sets an error text.
    cZKString reply;
    reply.Format("%s: %s! ", giverNick.GetString(), error);
    reply.Append(kGiveUsage);
    return reply;
}

// Exchanges whole blocks of one currency into another that derives from it. The checks and the
// arithmetic work on records in memory, and both accounts are written at the end in one
// transaction.
cZKString cQXLoyalty::Token_Convert(const cZKString&, cIConfig* parameters) {
    if (parameters == nullptr) return cZKString();
    const uint32 amount = parameters->GetUint32(Key("amount"), 0);
    // An amount of 0, which is also the registered default, serves as the request for help.
    if (amount == 0) return ConvertUsage();
    cQXLoyalty_Currency source;
    if (!FindCurrency(source, *parameters, "sourcecurrencyid")) return cZKString("Exchanging FROM an unknown currency");
    cQXLoyalty_Currency target;
    if (!FindCurrency(target, *parameters, "targetcurrencyid")) return cZKString("Exchanging TO an unknown currency");
    // The exchange goes one way only: the target has to name the source as its base, and the rate
    // is read from the target. Going back would need a rate that is not stored there.
    if (target.mBaseCurrency.Get() != source.mCurrencyId.Get())
        return cZKString("Exchanging FROM an incompatible currency");
    // A derived currency without a rate has no block to exchange.
    if (target.mExchangeDomestic.Get() == 0) {
        cZKString reply("Exchange failed. ");
        reply.AppendString(ConvertUsage());
        return reply;
    }
    cQXViewer viewer;
    if (!viewer.SelectById(parameters->GetUint32(Key("viewerid"), 0))) return cZKString("Exchanger not found. huh?");
    cQXLoyalty_Account from;
    if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(from, viewer.GetId(), source.mCurrencyId.Get()))
        return cZKString("Exchange failed. You dont have any of the source currency.");
    if (amount > from.mBalance.Get()) return cZKString("Exchange failed. You dont have enough of the source currency.");
    // Integer division drops the part that fills no block. With a rate of 3 for 100, an amount of
    // 250 makes 2 blocks, uses 200 and yields 6, and the other 50 stay in the source account. The
    // 64-bit products cannot overflow, as each factor fits in 32 bits.
    const uint64 blocks = amount / target.mExchangeDomestic.Get();
    const uint64 used = blocks * target.mExchangeDomestic.Get();
    const uint64 received = blocks * target.mExchangeForeign.Get();
    cQXLoyalty_Account to;
    // A viewer without an account in the target currency starts from 0.
    if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(to, viewer.GetId(), target.mCurrencyId.Get()))
        cQXLoyalty_Account::Set(to, viewer.GetId(), target.mCurrencyId.Get(), 0);
    // Tested before any write, so a refusal at the limit leaves both stored accounts alone.
    if (!Credit(to, received)) return cZKString("Exchange failed. The target balance would pass its limit.");
    // Cannot go below 0: used is at most amount, and amount was found to be no larger than the
    // balance.
    from.mBalance.Set(from.mBalance.Get() - static_cast<uint32>(used));
    qxdb::cTransaction transaction("qxloyalty");
    // The order matters: the commit is tried only after both saves, and a failure before it leaves
    // the transaction uncommitted, so one side is never stored without the other.
    if (!transaction.IsOpen() || !cQXLoyalty_Account::Save(from) || !cQXLoyalty_Account::Save(to) ||
        !transaction.Commit())
        return cZKString("Exchange failed. Nothing changed.");
    cZKString reply;
    reply.Format("Exchanged %u %s for %u %s.", static_cast<uint32>(used), cZKString(source.mName.Get()).GetString(),
                 static_cast<uint32>(received), cZKString(target.mName.Get()).GetString());
    return reply;
}

int32 cQXLoyalty::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// Adds to the record in memory only; the caller has to save it. A refused credit leaves the record
// unchanged, and nothing is credited in part.
bool cQXLoyalty::Credit(cQXLoyalty_Account& record, uint64 amount) {
    // Added in 64 bits so the limit test sees the true sum: 4294967290 plus 10 is 4294967300 here,
    // where 32 bits would wrap to 4.
    const uint64 sum = static_cast<uint64>(record.mBalance.Get()) + amount;
    if (sum > kMaxBalance) {
        ZKLog(3, kLogDB, "cQXLoyalty - a credit of %llu would pass the largest balance; refused",
              static_cast<unsigned long long>(amount));
        return false;
    }
    record.mBalance.Set(static_cast<uint32>(sum));
    return true;
}

// An empty text stands for both the id 0 and an id without a row.
cZKString cQXLoyalty::GetCurrencyName(uint32 currencyId) {
    cQXLoyalty_Currency currency;
    if (currencyId == 0 || !cQXLoyalty_Currency::SelectByCurrencyId(currency, currencyId)) return cZKString();
    return cZKString(currency.mName.Get());
}

// Returns true when there is nothing to pay, that is for an amount of 0 or no currency. False
// means no account, too small a balance or a failed save; an amount is taken whole or not at all.
bool cQXLoyalty::Withdraw(uint32 viewerId, uint32 currencyId, uint32 amount) {
    if (currencyId == 0 || amount == 0) return true;
    qxdb::cKeptScope kept(mChargeStatements);
    cQXLoyalty_Account account;
    if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(account, viewerId, currencyId)) return false;
    if (amount > account.mBalance.Get()) return false;
    account.mBalance.Set(account.mBalance.Get() - amount);
    return cQXLoyalty_Account::Save(account);
}

// The first deposit in a currency opens the account, starting from 0. With no currency or an
// amount of 0 it returns true early, so no empty account is created.
bool cQXLoyalty::Deposit(uint32 viewerId, uint32 currencyId, uint32 amount) {
    if (currencyId == 0 || amount == 0) return true;
    qxdb::cKeptScope kept(mChargeStatements);
    cQXLoyalty_Account account;
    if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(account, viewerId, currencyId))
        cQXLoyalty_Account::Set(account, viewerId, currencyId, 0);
    // The save is skipped when Credit refuses, so a deposit past the limit neither changes an
    // account nor opens one.
    return Credit(account, amount) && cQXLoyalty_Account::Save(account);
}

// Moves the balances of one viewer to another for the currencies of channel 0. Merging a viewer
// with itself has to stop here: the deposit would go to the very row that is then deleted.
void cQXLoyalty::MergeAccounts(uint32 fromViewerId, uint32 toViewerId) {
    if (fromViewerId == toViewerId) return;
    // The ids are collected first so the selection is finished before the loop reads and writes
    // accounts.
    std::vector<uint32> currencies;
    cQXLoyalty_Currency currency;
    cQXLoyalty_Currency::SelectByChannelId(currency, 0,
                                           [&]() { currencies.push_back(currency.mCurrencyId.Get()); });
    qxdb::cTransaction transaction("qxloyalty");
    // Without a transaction a failure between the deposit and the delete would leave the balance
    // in both accounts, so nothing is begun.
    if (!transaction.IsOpen()) {
        ZKLog(3, kLogDB, "cQXLoyalty::MergeAccounts() - no transaction; nothing merged");
        return;
    }
    for (const uint32 currencyId : currencies) {
        cQXLoyalty_Account from;
        // No account in this currency means nothing to move. For an account with a balance of 0,
        // Deposit returns true without writing, and only the source row is deleted.
        if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(from, fromViewerId, currencyId)) continue;
        // The source row goes only once its balance is safely in the target account.
        if (!Deposit(toViewerId, currencyId, from.mBalance.Get()) || !cQXLoyalty_Account::Delete(from.mAccountId.Get())) {
            ZKLog(3, kLogDB, "cQXLoyalty::MergeAccounts(%u, %u) - currency %u failed; nothing merged", fromViewerId,
                  toViewerId, currencyId);
            // Leaving before the commit drops the currencies already moved in this call as well,
            // so the merge takes effect for all of them or for none.
            return;
        }
    }
    if (!transaction.Commit()) ZKLog(3, kLogDB, "cQXLoyalty::MergeAccounts() - commit failed; nothing merged");
}
