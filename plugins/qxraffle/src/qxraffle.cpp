#include "qxraffle.h"

#include <json/value.h>

#include "config.h"
#include "pluginconfig.h"
#include "qxaccount_iface.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxraffle_draw_model.h"
#include "qxraffle_entering.h"
#include "qxraffle_entry_model.h"
#include "qxraffle_form.h"
#include "qxraffle_prize_model.h"
#include "qxraffle_prizepool_model.h"
#include "qxviewer_model.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkkeyname.h"

namespace {
const char* const kTokenName = "qxraffle_entry";
const char* const kNoFunds = "qxraffle: unable to enter raffle. insufficient funds.";
const char* const kNotEntered = "qxraffle: unable to enter raffle.";
const char* const kNoViewer = "qxraffle: missing viewer.";

using zkkeyname::Key;
tAutoRefCount<cIVQHttpd> FindWebServer() { return ZKServiceRef<cIVQHttpd>(kSID_WebServer); }
tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kSID_Script); }

// The name a reply gives the viewer: the command's, else the viewer table's.
cZKString NickOf(uint32 viewerId, cIConfig* parameters) {
    cZKString nick = parameters->GetString(kKey_viewername);
    if (nick.Length() > 0) return nick;
    cQXViewer viewer;
    viewer.SelectById(viewerId);
    return viewer.GetNick();
}

// An options list: "None" first, then what `fill` appends with Option().
Json::Value Options(const std::function<void(Json::Value&)>& fill) {
    Json::Value list(Json::arrayValue);
    Json::Value none(Json::objectValue);
    none["text"] = "None";
    none["value"] = 0;
    list.append(none);
    fill(list);
    return list;
}

void Option(Json::Value& list, const cZKString& text, uint32 value) {
    Json::Value option(Json::objectValue);
    option["text"] = text.GetString();
    option["value"] = value;
    list.append(option);
}

// The posted rows "<kind>_0", "<kind>_1", ... up to the first without its "<row>__key", each
// with its id (-1: a new record) handed to `save`, all in one transaction: true only when there
// was a row and every one was saved; otherwise nothing is kept.
bool SaveRows(cIConfig* form, const char* kind, const std::function<bool(int32, const char*)>& save) {
    qxdb::cTransaction transaction;
    if (form == nullptr || !transaction.IsOpen()) return false;
    int32 rows = 0;
    for (;; ++rows) {
        const cZKString row = cZKString::Formatted("%s_%d", kind, rows);
        const cAssetKey key = qxraffle::FormKey(row.GetString(), "_key");
        if (!form->IsSwitchPresent(key)) break;
        if (!save(form->GetSint32(key, 0), row.GetString())) return false;
    }
    return rows > 0 && transaction.Commit();
}
}  // namespace

cQXRaffle::cQXRaffle()
    : mClock([] { return ZKTime::GetSystemTime(); }),
      mEntering(std::make_unique<cQXRaffle_Entering>()),
      mRoutePluginData("/plugin/qxraffle/data/plugin"),
      mRoutePluginConfig("/plugin/qxraffle/config/plugin"),
      mRoutePrizeData("/plugin/qxraffle/data/prize"),
      mRoutePrizeConfig("/plugin/qxraffle/config/prize"),
      mRoutePrizeOptions("/plugin/qxraffle/options/prizes"),
      mRoutePrizePoolData("/plugin/qxraffle/data/prizepool"),
      mRoutePrizePoolConfig("/plugin/qxraffle/config/prizepool"),
      mRoutePrizePoolOptions("/plugin/qxraffle/options/prizepools"),
      mRouteDrawData("/plugin/qxraffle/data/draw"),
      mRouteDrawConfig("/plugin/qxraffle/config/draw"),
      mRouteDrawDelete("/plugin/qxraffle/delete/draw"),
      mRouteEntryDelete("/plugin/qxraffle/delete/entry"),
      mRoutePrizeDelete("/plugin/qxraffle/delete/prize"),
      mRoutePrizePoolDelete("/plugin/qxraffle/delete/prizepool"),
      mRouteEntries("/plugin/qxraffle/data/entries") {}

cQXRaffle::~cQXRaffle() = default;

bool cQXRaffle::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    // The prize pools after the prizes their entries name.
    cQXRaffle_Draw::CreateTable(connection);
    cQXRaffle_Prize::CreateTable(connection);
    cQXRaffle_PrizePool::CreateTable(connection);
    cQXRaffle_PrizePoolEntry::CreateTable(connection);
    cQXRaffle_Entry::CreateTable(connection);

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(Key("qxraffle"))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->Save();
    }

    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) {
        // Each route takes its one method; the server answers 405 to the others.
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        const char* const name = "cQXRaffle::OnHttp";
        qxweb::AddRoutes<cQXRaffle>(httpd.Get(), this,
                                    {{&mRoutePluginData, get, &cQXRaffle::OnHttp, name},
                                     {&mRoutePluginConfig, post, &cQXRaffle::OnHttp, name},
                                     {&mRoutePrizeData, get, &cQXRaffle::OnHttp, name},
                                     {&mRoutePrizeConfig, post, &cQXRaffle::OnHttp, name},
                                     {&mRoutePrizeOptions, get, &cQXRaffle::OnHttp, name},
                                     {&mRoutePrizePoolData, get, &cQXRaffle::OnHttp, name},
                                     {&mRoutePrizePoolConfig, post, &cQXRaffle::OnHttp, name},
                                     {&mRoutePrizePoolOptions, get, &cQXRaffle::OnHttp, name},
                                     {&mRouteDrawData, get, &cQXRaffle::OnHttp, name},
                                     {&mRouteDrawConfig, post, &cQXRaffle::OnHttp, name},
                                     {&mRouteDrawDelete, post, &cQXRaffle::OnHttp, name},
                                     {&mRouteEntryDelete, post, &cQXRaffle::OnHttp, name},
                                     {&mRoutePrizeDelete, post, &cQXRaffle::OnHttp, name},
                                     {&mRoutePrizePoolDelete, post, &cQXRaffle::OnHttp, name},
                                     {&mRouteEntries, get, &cQXRaffle::OnHttp, name}});
    }

    if (tAutoRefCount<cIVQScript> script = FindScript()) {
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() != nullptr) {
            params->SetUint32(kKey_argc, 2);
            params->SetString(kKey_arg0, "draw");
            params->SetString(kKey_arg1, "info");
            params->SetUint32(Key("draw"), 0);
            params->SetString(Key("info"), "");
        }
        cTokenHelp help;
        help.mDesc = "enter a raffle to win cool schtuff";
        help.mReturns = "{whispered}: $(name) entered raffle $(raffleId)";
        script->GetTokens()[Key(kTokenName)] =
            cToken(help, params, [this](const cZKString& name, cIConfig* parameters) { return EnterDraw(name, parameters); });
    }
    return true;
}

bool cQXRaffle::Shutdown() {
    if (tAutoRefCount<cIVQScript> script = FindScript()) script->GetTokens().erase(Key(kTokenName));
    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) httpd->RemoveUrlHandlers(this);
    mEntering->Close();
    return true;
}

int32 cQXRaffle::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

cZKString cQXRaffle::EnterDraw(const cZKString&, cIConfig* parameters) {
    if (parameters == nullptr || !IsEnabled()) return cZKString();
    const cAssetKey drawKey = Key("draw");
    const cZKString asked = parameters->GetString(drawKey);
    cQXRaffle_Draw* found = mEntering->FindDraw(parameters->GetUint32(drawKey, 0), asked);
    if (found == nullptr) return cZKString::Formatted("unknown raffle: %s", asked.GetString());
    cQXRaffle_Draw& draw = *found;
    if (draw.GetState(mClock()) != cQXRaffle_Draw::kOpen) return draw.UpdateStatusText(mClock());

    const uint32 viewerId = parameters->GetUint32(kKey_viewerid, 0);
    if (viewerId == 0) return cZKString(kNoViewer);
    const uint32 drawId = draw.mDrawId.Get();
    // The draw's own cost when it names a currency, else the plugin's.
    uint32 currency = draw.mCurrencyId.Get();
    uint32 cost = draw.mCurrencyCost.Get();
    if (currency == 0 && mConfig.Get() != nullptr) {
        currency = mConfig->GetUint32(Key("currencyId"), 0);
        cost = mConfig->GetUint32(Key("currencyCost"), 0);
    }
    // The entry and its charge are kept together or not at all: the entry is stored first, so
    // that a charge is taken only for an entry that is there; a refused charge rolls it back.
    qxdb::cTransaction transaction;
    if (!transaction.IsOpen()) {
        ZKLog(3, kLogDB, "cQXRaffle::EnterDraw(%u) - no transaction; viewer %u not entered", drawId, viewerId);
        return cZKString(kNotEntered);
    }
    // The check for the viewer and an earlier entry and the insert run in this transaction.
    const cQXRaffle_Entering::eStored stored = mEntering->Enter(drawId, viewerId, draw.mIsMultiEntry.Get());
    switch (stored) {
        case cQXRaffle_Entering::kStored: break;
        case cQXRaffle_Entering::kNoViewer:
        case cQXRaffle_Entering::kEnteredAlready:
            // Nothing was written: the commit ends the transaction without the rollback's
            // statement and leaves valid the viewer rows other parts keep (a rollback marks them
            // stale), as viewers who entered already type the command again and again.
            transaction.Commit();
            if (stored == cQXRaffle_Entering::kNoViewer) return cZKString(kNoViewer);
            return cZKString::Formatted("%s has already entered the draw", NickOf(viewerId, parameters).GetString());
        case cQXRaffle_Entering::kFailed:
            ZKLog(3, kLogDB, "cQXRaffle::EnterDraw(%u) - the entry of viewer %u was not stored; nothing charged",
                  drawId, viewerId);
            return cZKString(kNotEntered);
    }
    if (currency != 0 && cost != 0) {
        tAutoRefCount<cIQXAccount> account = FindQXAccount();
        if (account.Get() == nullptr || !account->Withdraw(viewerId, currency, cost)) return cZKString(kNoFunds);
    }
    if (!transaction.Commit()) {
        ZKLog(3, kLogDB, "cQXRaffle::EnterDraw(%u) - the entry of viewer %u was not kept; nothing charged", drawId,
              viewerId);
        return cZKString(kNotEntered);
    }
    return cZKString::Formatted("%s has entered the draw.", NickOf(viewerId, parameters).GetString());
}

uint32 cQXRaffle::OnHttp(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    const auto is = [&path](const cZKString& route) { return path.StartsWith(route); };
    const int32 method = transaction->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodGet) {
        // A longer route that begins with a shorter one is tested first.
        if (is(mRoutePrizePoolOptions)) {
            cQXRaffle_PrizePool pool;
            return qxweb::Answer(transaction, Options([&pool](Json::Value& list) {
                                     pool.SelectAll([&] { Option(list, pool.mName.Get(), pool.mPrizePoolId.Get()); });
                                 }));
        }
        if (is(mRoutePrizeOptions)) {
            cQXRaffle_Prize prize;
            return qxweb::Answer(transaction, Options([&prize](Json::Value& list) {
                                     prize.SelectAll([&] { Option(list, prize.mName.Get(), prize.mPrizeId.Get()); });
                                 }));
        }
        if (is(mRoutePluginData)) {
            Json::Value answer(Json::objectValue);
            answer["pluginEnabled"] = IsEnabled();
            return qxweb::Answer(transaction, answer);
        }
        // data/prize answers data/prizepool too: both are null.
        if (is(mRoutePrizeData) || is(mRoutePrizePoolData)) return qxweb::Answer(transaction, Json::Value());
        if (is(mRouteDrawData)) {
            Json::Value draws(Json::objectValue);
            cQXRaffle_Draw draw;
            draw.SelectAll([&] { draw.ToJson(draws[cZKString::Formatted("%u", draw.mDrawId.Get()).GetString()]); });
            Json::Value answer(Json::objectValue);
            answer["draws"] = draws;
            return qxweb::Answer(transaction, answer);
        }
        if (is(mRouteEntries)) return AnswerEntries(transaction);
        return 0;
    }
    // Every change is a POST, which the server's cross-site check has passed.
    if (method != cZKHttpRequest::kMethodPost) return 0;
    if (is(mRoutePluginConfig))
        return qxweb::PostSwitches(transaction, "Update Raffle Plugin Setup", mConfig.Get(), {"pluginEnabled"});
    if (is(mRoutePrizePoolConfig)) return qxweb::Answer(transaction, qxweb::Result("Update Prize Pool", false));
    if (is(mRoutePrizeConfig))
        return qxweb::Answer(transaction, UpdatePrizes(qxweb::ReadBody(transaction, "cQXRaffle::UpdatePrizes()")));
    if (is(mRouteDrawConfig)) {
        const Json::Value answer = UpdateDraws(qxweb::ReadBody(transaction, "cQXRaffle::UpdateDraws()"));
        // A draw refused for a field says which: a refusal, nothing stored.
        if (answer.isMember("message")) transaction->mResponse.SetStatusCode(400);
        return qxweb::Answer(transaction, answer);
    }
    if (is(mRouteDrawDelete)) return AnswerDelete(transaction, "Delete Raffle", &cQXRaffle_Draw::DeleteById);
    if (is(mRouteEntryDelete)) return AnswerDelete(transaction, "Delete Raffle Entry", &cQXRaffle_Entry::DeleteById);
    if (is(mRoutePrizePoolDelete))
        return AnswerDelete(transaction, "Delete Prize Pool", &cQXRaffle_PrizePool::DeleteById);
    if (is(mRoutePrizeDelete)) return AnswerDelete(transaction, "Delete Prize", &cQXRaffle_Prize::DeleteById);
    return qxweb::Answer(transaction, Json::Value());
}

Json::Value cQXRaffle::UpdatePrizes(cIConfig* form) {
    cQXRaffle_Prize prize;
    const bool saved = SaveRows(form, "prize", [&](int32 id, const char* row) {
        if (id == -1)
            prize.mPrizeId.SetNull();
        else
            prize.mPrizeId.Set(static_cast<uint32>(id));
        return prize.FromConfig(form, row) && prize.Save();
    });
    return qxweb::Result("Update Prize", saved);
}

Json::Value cQXRaffle::UpdateDraws(cIConfig* form) {
    cQXRaffle_Draw draw;
    std::string refused;
    const bool saved = SaveRows(form, "draws", [&](int32 id, const char* row) {
        if (id == -1)
            draw.mDrawId.SetNull();
        else
            draw.mDrawId.Set(static_cast<uint32>(id));
        if (!draw.FromConfig(form, row)) return false;
        // A cost is 0 or more: "-5" would be stored as 4294967291 and refuse every viewer.
        const cZKString cost(form->GetString(qxraffle::FormKey(row, "currencyCost")));
        if (cost.Length() > 0 && !(cost == cZKString("0")) && qxweb::DecimalOrZero(cost) == 0) {
            refused = "currencyCost must be a whole number of 0 or more";
            return false;
        }
        // Viewers enter a draw by its name: two of one name could not both be entered.
        cQXRaffle_Draw same;
        if (same.SelectByName(draw.mName.Get()) && (draw.mDrawId.IsNull() || same.mDrawId.Get() != draw.mDrawId.Get())) {
            refused = std::string("name is taken: a draw \"") + same.mName.c_str() + "\" exists";
            return false;
        }
        return draw.Save();
    });
    Json::Value answer = qxweb::Result("Update Draw", saved);
    if (!refused.empty()) answer["message"] = refused;
    return answer;
}

uint32 cQXRaffle::AnswerDelete(cHttpTransaction* transaction, const char* title, bool (*remove)(uint32)) {
    // A body that is there but no JSON is no request to act on.
    if (transaction->mRequest.mBody.Length() > 0 && qxweb::ReadBody(transaction, title).Get() == nullptr)
        return qxweb::Answer(transaction, qxweb::Result(title, false));
    return qxweb::Answer(transaction, qxweb::Result(title, remove(qxweb::RequestId(transaction))));
}

uint32 cQXRaffle::AnswerEntries(cHttpTransaction* transaction) {
    const uint32 drawId = qxweb::DecimalOrZero(transaction->mRequest.mQuery.GetString(Key("drawid")));
    return qxweb::Grid(transaction, {"entryid", "nick", "addedts"}, [drawId](cDBPredicate& predicate, Json::Value& rows) {
        cQXRaffle_Entry entry;
        cZKString nick;
        uint32 count = 0;
        entry.SelectPageOfDraw(drawId, predicate, &count, nick, [&] {
            rows.append(qxweb::GridRow(entry.mEntryId.Get(), [&](Json::Value& cells) {
                cells.append(entry.mEntryId.Get());
                // A viewer deleted since the entry has no nick left.
                cells.append(nick.Length() > 0 ? ZKNet::HtmlEscape(nick).GetString() : "unknown");
                cells.append(entry.mAddedTs.c_str());
            }));
            return true;
        });
        return count;
    });
}
