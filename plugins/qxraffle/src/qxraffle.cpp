/*
 * Runs the raffle plugin: viewers enter a draw through a script command, and web routes read,
 * change and delete the stored records. Init creates the tables and registers the routes, the
 * command and the viewer watch; Shutdown takes these registrations back. EnterDraw goes from the
 * draw to the entry to the charge and keeps the last two in one transaction. Posted rows of draws
 * and prizes pass through SaveRows, which puts a whole post in one transaction. The routes share
 * OnHttp, which picks the handler by method and by the beginning of the path.
 */
#include "qxraffle.h"

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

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
#include "qxviewer_columns.h"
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
// The services are looked up at each use and not held; the callers test the reference first, as
// the web server or the script engine may not be there.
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
    // The value 0 of this first choice is the same 0 that UpdateDraws takes as no prize pool, so a
    // chosen option can be posted back as it is.
    Json::Value none(Json::objectValue);
    none["text"] = "None";
    none["value"] = 0;
    list.append(none);
    fill(list);
    return list;
}

void Option(Json::Value& list, const cZKString& text, uint32 value) {
    Json::Value option(Json::objectValue);
    // jsoncpp copies the C string here, which the callers rely on: they pass the name of a record
    // that SelectAll overwrites with the next row.
    option["text"] = text.GetString();
    option["value"] = value;
    list.append(option);
}

// The posted rows "<kind>_0", "<kind>_1", ... up to the first without its "<row>__key", each
// with its id (-1: a new record) handed to `save` with the row's own members under their field
// names, all in one transaction: stored only when there was a row and every one was saved. A row
// `save` refuses sets `message` (naming the posted member); nothing is kept then.
enum class eRows { kSaved, kRefused, kNotStored };
// Gathers the rows first and opens the transaction only when there is one. With kind "prize" and
// the members prize_0__key, prize_0_name and prize_2__key, only row 0 is taken: the search stops
// at the absent prize_1__key, so the rows must be numbered without a gap.
eRows SaveRows(const Json::Value& body, const char* kind, std::string& message,
               const std::function<eRows(int64, const std::string&, const Json::Value&)>& save) {
    std::vector<std::pair<std::string, Json::Value>> rows;
    for (int n = 0;; ++n) {
        const std::string row = std::string(kind) + "_" + std::to_string(n);
        if (!body.isMember(row + "__key")) break;
        Json::Value fields(Json::objectValue);
        // Matching on the row name plus "_" keeps prize_1 apart from prize_10. The member
        // prize_0_name becomes fields["name"]; prize_0__key is skipped here, since cutting it the
        // same way would give "_key", and is put in under its full "__key" below.
        for (const std::string& name : body.getMemberNames())
            if (name.size() > row.size() + 1 && name.compare(0, row.size() + 1, row + "_") == 0 && name[row.size() + 1] != '_')
                fields[name.substr(row.size() + 1)] = body[name];
        fields["__key"] = body[row + "__key"];
        rows.emplace_back(row, fields);
    }
    if (rows.empty()) {
        message = std::string(kind) + "_0__key must be given: the post holds no row";
        return eRows::kRefused;
    }
    qxdb::cTransaction transaction;
    if (!transaction.IsOpen()) return eRows::kNotStored;
    for (const auto& [row, fields] : rows) {
        const Json::Value& key = fields["__key"];
        // Kept in 64 bits so that -1 for a new row stays apart from the id 4294967295, which has
        // the same bits in a 32-bit value. The rule below allows -1 to 4294967295; 0 lies inside
        // that range and is refused on its own.
        const int64 id = qxweb::PostedNumber(key);
        std::string check;
        if (!qxweb::CheckFields(fields, {qxweb::IntField("__key", -1, 0xFFFFFFFFll)}, check) || id == 0) {
            message = row + "__key must be -1 (a new row) or the id of a stored one";
            return eRows::kRefused;
        }
        const eRows saved = save(id, row, fields);
        // The first row that is not saved ends the post. If row 2 is refused, rows 0 and 1 go as
        // well, because this return leaves the transaction uncommitted.
        if (saved != eRows::kSaved) return saved;
    }
    return transaction.Commit() ? eRows::kSaved : eRows::kNotStored;
}

// The answer of a row route: the refusal (400 naming the member), the answer of a save the store
// could not take, or the title's "Successful".
Json::Value RowsAnswer(cHttpTransaction* transaction, const char* title, eRows result, const std::string& message) {
    if (result == eRows::kRefused) {
        ZKLog(4, kLogMAIN, "cQXRaffle - %s: %s; nothing changed", title, message.c_str());
        return qxweb::Refusal(transaction, title, message);
    }
    if (result == eRows::kNotStored) {
        ZKLog(3, kLogDB, "cQXRaffle - %s: the rows could not be stored; nothing changed", title);
        Json::Value answer = qxweb::Result(title, false);
        answer["message"] = ZKWeb::kNotStoredMessage;
        transaction->mResponse.SetStatusCode(503);
        return answer;
    }
    return qxweb::Result(title, true);
}

// A row's fields checked against their rules; false with `message` naming the posted member.
bool CheckRow(const std::string& row, const Json::Value& fields, std::initializer_list<qxweb::cFieldRule> rules,
              std::string& message) {
    std::string said;
    if (qxweb::CheckFields(fields, rules, said)) return true;
    // The rule check sees only the short field name, so the row is put in front again: "name" in
    // row prize_0 is reported as prize_0_name, the member that was posted.
    message = row + "_" + said;
    return false;
}

// A currency a draw may be paid in: none (0), the one it holds already, or one the loyalty plugin
// keeps; any while the currencies cannot be read (the loyalty plugin is not running).
bool CurrencyTaken(uint32 id, uint32 stored) {
    // The stored id is accepted without a lookup, so a draw whose currency has since been removed
    // can still be saved with its other fields changed.
    if (id == 0 || id == stored) return true;
    tAutoRefCount<cIQXAccount> account = FindQXAccount();
    return account.Get() == nullptr || account->GetCurrencyName(id).Length() > 0;
}
}  // namespace

// EnterDraw takes the time from mClock and not from the system directly, so the state of a draw
// depends on this one source. The paths set here are compared as prefixes in OnHttp; a new path
// that begins with another one, as config/prizepool does with config/prize, needs its test placed
// first there.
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
    qxviewercolumns::Declare("qxraffle_entry", "viewerid");
    qxviewercolumns::Declare("qxraffle_prize", "awardedtoviewerid");
    // With into 0 there is no viewer to move the rows to, so the answer is true with nothing done;
    // otherwise the result of MergeViewer is passed back. The callback holds this, so the watch
    // must end before the object does, which Shutdown sees to.
    cQXViewer::WatchRows(this, [this](uint32 id, uint32 into) { return into == 0 || MergeViewer(id, into); });

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    // When no stored setup can be loaded, one is written with the plugin switched off, so that the
    // switch has a definite value from the first start.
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
        // The callback holds this, so the token must be erased before the object goes; Shutdown
        // does so by the same kTokenName.
        script->GetTokens()[Key(kTokenName)] =
            cToken(help, params, [this](const cZKString& name, cIConfig* parameters) { return EnterDraw(name, parameters); });
    }
    return true;
}

// The ways in, the command and the routes, are removed before the entering object is closed, so
// that a later use of the command does not meet it closed. Each service is looked up anew and
// skipped when it is already gone.
bool cQXRaffle::Shutdown() {
    if (tAutoRefCount<cIVQScript> script = FindScript()) script->GetTokens().erase(Key(kTokenName));
    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) httpd->RemoveUrlHandlers(this);
    mEntering->Close();
    cQXViewer::UnwatchRows(this);
    return true;
}

// Hands the raffle rows of viewer from over to viewer to. Entries that would collide are settled
// first, then the remaining entries and the awarded prizes are moved; the result is false at the
// first step that fails.
bool cQXRaffle::MergeViewer(uint32 from, uint32 to) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    std::vector<qxviewercolumns::cHeld> held;
    if (!qxviewercolumns::HeldBy(connection.Get(), "qxraffle_entry", "entryid", "drawid", "viewerid", from, to, held))
        return false;
    // A draw of one entry per viewer keeps the earlier entry; each later one goes with its cost
    // given back to the merged viewer.
    tAutoRefCount<cIQXAccount> account = FindQXAccount();
    // Say viewers 7 and 3 hold entries 10 and 12 in draw 5, which allows one entry each. Entry 12
    // is the later one: it is deleted and its cost paid to the viewer who stays. Moved as they
    // are, both would belong to one viewer.
    for (const qxviewercolumns::cHeld& row : qxviewercolumns::LaterOfTwo(held, from, to)) {
        cQXRaffle_Draw draw;
        // A draw that cannot be read counts as one of a single entry and no cost: its later entry
        // is deleted and nothing is paid back.
        const bool known = draw.SelectById(row.mGroup);
        if (known && draw.mIsMultiEntry.Get()) continue;
        if (!qxviewercolumns::DeleteRow(connection.Get(), "qxraffle_entry", "entryid", row.mRowId)) return false;
        const uint32 currency = known ? draw.mCurrencyId.Get() : 0, cost = known ? draw.mCurrencyCost.Get() : 0;
        // A cost that cannot be paid back stops the merge, also when the loyalty plugin is not
        // running; a draw without a currency or cost needs no account.
        if (currency != 0 && cost != 0 && (account.Get() == nullptr || !account->Deposit(to, currency, cost))) {
            ZKLog(3, kLogDB, "cQXRaffle - the cost of viewer %u's later entry in draw %u could not be given back",
                  row.mViewer, row.mGroup);
            return false;
        }
    }
    // Comes after the loop, when no single-entry draw holds an entry of both viewers any more. The
    // prizes are left alone if the entries could not be moved.
    return qxviewercolumns::Move(connection.Get(), "qxraffle_entry", "viewerid", from, to) &&
           qxviewercolumns::Move(connection.Get(), "qxraffle_prize", "awardedtoviewerid", from, to);
}

int32 cQXRaffle::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

cZKString cQXRaffle::EnterDraw(const cZKString&, cIConfig* parameters) {
    if (parameters == nullptr || !IsEnabled()) return cZKString();
    const cAssetKey drawKey = Key("draw");
    const cZKString asked = parameters->GetString(drawKey);
    // The one parameter is read both as a number and as the text that was typed, and FindDraw gets
    // both; the text is also what the reply quotes when no draw is found.
    cQXRaffle_Draw* found = mEntering->FindDraw(parameters->GetUint32(drawKey, 0), asked);
    if (found == nullptr) return cZKString::Formatted("unknown raffle: %s", asked.GetString());
    // A reference and not a copy: the status text below is updated on the very record that
    // FindDraw handed out.
    cQXRaffle_Draw& draw = *found;
    // A draw that is not open is answered with its status text before the transaction is opened,
    // so no entry is stored and nothing is charged for it.
    if (draw.GetState(mClock()) != cQXRaffle_Draw::kOpen) return draw.UpdateStatusText(mClock());

    const uint32 viewerId = parameters->GetUint32(kKey_viewerid, 0);
    if (viewerId == 0) return cZKString(kNoViewer);
    const uint32 drawId = draw.mDrawId.Get();
    // The draw's own cost when it names a currency, else the plugin's.
    uint32 currency = draw.mCurrencyId.Get();
    uint32 cost = draw.mCurrencyCost.Get();
    // Currency and cost are replaced as a pair: for a draw with currency 0 and cost 30, and a
    // plugin setup of currency 2 and cost 50, the viewer pays 50 of currency 2. A draw that names
    // a currency but has cost 0 is free, whatever the plugin's cost.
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
        // Without the loyalty plugin a draw that costs something cannot be entered, and the viewer
        // gets the same reply as with too little money. Leaving here without a commit takes the
        // entry just stored back out.
        if (account.Get() == nullptr || !account->Withdraw(viewerId, currency, cost)) return cZKString(kNoFunds);
    }
    // The success reply waits for the commit, so a viewer is not told of an entry that was not
    // kept.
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
            // One member per draw under its id as text, such as "12". jsoncpp orders members by
            // name, so "10" comes before "9" and a reader must not take the order as numeric.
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
    // Pool before prize here as well: config/prizepool begins with config/prize, and with the
    // tests the other way round a posted pool would end up in UpdatePrizes.
    if (is(mRoutePrizePoolConfig)) return qxweb::Answer(transaction, qxweb::Result("Update Prize Pool", false));
    if (is(mRoutePrizeConfig)) return qxweb::Answer(transaction, UpdatePrizes(transaction));
    if (is(mRouteDrawConfig)) return qxweb::Answer(transaction, UpdateDraws(transaction));
    if (is(mRouteDrawDelete)) return AnswerDelete(transaction, "Delete Raffle", &cQXRaffle_Draw::DeleteById);
    if (is(mRouteEntryDelete)) return AnswerDelete(transaction, "Delete Raffle Entry", &cQXRaffle_Entry::DeleteById);
    // Tested before delete/prize for the same reason; otherwise a request to delete pool 4 would
    // delete prize 4.
    if (is(mRoutePrizePoolDelete))
        return AnswerDelete(transaction, "Delete Prize Pool", &cQXRaffle_PrizePool::DeleteById);
    if (is(mRoutePrizeDelete)) return AnswerDelete(transaction, "Delete Prize", &cQXRaffle_Prize::DeleteById);
    return qxweb::Answer(transaction, Json::Value());
}

Json::Value cQXRaffle::UpdatePrizes(cHttpTransaction* transaction) {
    const char* const title = "Update Prize";
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, "cQXRaffle::UpdatePrizes()", body))
        return qxweb::Refusal(transaction, title, transaction->mBodyRefusal);
    std::string message;
    const eRows result = SaveRows(body, "prize", message, [&](int64 id, const std::string& row, const Json::Value& f) {
        // The fields are checked before the record is touched, so that the conversions further
        // down (asCString, asBool, the cast to 32 bits) meet values of the right type and range.
        // The 19 is the length of YYYY-MM-DD hh:mm:ss.
        if (!CheckRow(row, f,
                      {qxweb::TextField("name", cQXRaffle_Prize::kNameBytes),
                       qxweb::TextField("desc", cQXRaffle_Prize::kDescBytes),
                       qxweb::TextField("detail", cQXRaffle_Prize::kDetailBytes), qxweb::FlagField("isenabled"),
                       qxweb::FlagField("isvirtual"), qxweb::IntField("awardedtoviewerid", 0, 0xFFFFFFFFll),
                       qxweb::TextField("awardedts", 19)},
                      message))
            return eRows::kRefused;
        // A stored prize keeps what the post leaves out.
        cQXRaffle_Prize prize;
        bool found = id == -1;
        if (id != -1) {
            cQXRaffle_Prize each;
            // The prize model has no select by id, so the prizes are all read and the matching one
            // is copied out; without the copy it would be lost, as each is overwritten by the next
            // row.
            each.SelectAll([&] {
                if (each.mPrizeId.Get() == static_cast<uint32>(id)) {
                    prize = each;
                    found = true;
                }
            });
        }
        if (!found) {
            message = row + "__key must be -1 (a new row) or the id of a stored one";
            return eRows::kRefused;
        }
        // A new prize gets its switches, viewer and time here, since the insert writes them
        // whether they were posted or not. The NULL id is what makes Save insert.
        if (id == -1) {
            prize.mPrizeId.SetNull();
            prize.mIsEnabled.Set(false);
            prize.mIsVirtual.Set(false);
            prize.mAwardedToViewerId.Set(0);
            qxraffle::ReadDate(prize.mAwardedTs, cZKString());
        }
        if (f.isMember("awardedts") && !qxraffle::ReadDate(prize.mAwardedTs, cZKString(f["awardedts"].asCString()))) {
            message = row + "_awardedts must be a time as YYYY-MM-DD hh:mm:ss, or empty";
            return eRows::kRefused;
        }
        // The isMember tests tell a posted false or empty text, which is stored, from a member
        // left out, which keeps the value the record has.
        if (f.isMember("isenabled")) prize.mIsEnabled.Set(f["isenabled"].asBool());
        if (f.isMember("isvirtual")) prize.mIsVirtual.Set(f["isvirtual"].asBool());
        if (f.isMember("name")) prize.mName.Set(cZKString(f["name"].asCString()));
        if (f.isMember("desc")) prize.mDesc.Set(cZKString(f["desc"].asCString()));
        if (f.isMember("detail")) prize.mDetail.Set(cZKString(f["detail"].asCString()));
        if (f.isMember("awardedtoviewerid"))
            prize.mAwardedToViewerId.Set(static_cast<uint32>(qxweb::PostedNumber(f["awardedtoviewerid"])));
        return prize.Save() ? eRows::kSaved : eRows::kNotStored;
    });
    return RowsAnswer(transaction, title, result, message);
}

Json::Value cQXRaffle::UpdateDraws(cHttpTransaction* transaction) {
    const char* const title = "Update Draw";
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, "cQXRaffle::UpdateDraws()", body))
        return qxweb::Refusal(transaction, title, transaction->mBodyRefusal);
    std::string message;
    const eRows result = SaveRows(body, "draws", message, [&](int64 id, const std::string& row, const Json::Value& f) {
        if (!CheckRow(row, f,
                      {qxweb::TextField("name", cQXRaffle_Draw::kNameBytes),
                       qxweb::TextField("keyword", cQXRaffle_Draw::kKeywordBytes),
                       qxweb::TextField("desc", cQXRaffle_Draw::kDescBytes), qxweb::TextField("startts", 19),
                       qxweb::TextField("stopts", 19), qxweb::FlagField("isenabled"), qxweb::FlagField("ismultientry"),
                       qxweb::FlagField("isbeheretowin"), qxweb::FlagField("isautoentered"),
                       qxweb::IntField("currencyId", 0, 0xFFFFFFFFll), qxweb::IntField("currencyCost", 0, 0xFFFFFFFFll),
                       qxweb::IntField("prizepoolid", 0, 0xFFFFFFFFll)},
                      message))
            return eRows::kRefused;
        // A stored draw keeps what the post leaves out: a post of its keyword alone changes
        // nothing else (its name, its switch, its cost).
        cQXRaffle_Draw draw;
        if (id != -1 && !draw.SelectById(static_cast<uint32>(id))) {
            message = row + "__key must be -1 (a new row) or the id of a stored one";
            return eRows::kRefused;
        }
        if (id == -1) {
            draw.mDrawId.SetNull();
            for (auto* flag : {&draw.mIsEnabled, &draw.mIsMultiEntry, &draw.mIsBeHereToWin, &draw.mIsAutoEntered})
                flag->Set(false);
            qxraffle::ReadDate(draw.mStartTs, cZKString());
            qxraffle::ReadDate(draw.mStopTs, cZKString());
            draw.mCurrencyId.Set(0);
            draw.mCurrencyCost.Set(0);
            draw.mPrizePoolId.Set(0);
        }
        // Taken before the posted values replace them. For a new draw 0 gives no extra allowance,
        // as 0 is accepted as none anyway.
        const uint32 storedCurrency = id == -1 ? 0 : draw.mCurrencyId.Get();
        const uint32 storedPool = id == -1 ? 0 : draw.mPrizePoolId.Get();
        for (const char* time : {"startts", "stopts"}) {
            if (!f.isMember(time)) continue;
            // Compared as a std::string, because == on two char pointers would compare addresses
            // and not the text.
            auto& date = std::string(time) == "startts" ? draw.mStartTs : draw.mStopTs;
            if (!qxraffle::ReadDate(date, cZKString(f[time].asCString()))) {
                message = row + "_" + time + " must be a time as YYYY-MM-DD hh:mm:ss, or empty";
                return eRows::kRefused;
            }
        }
        if (f.isMember("currencyId")) {
            const uint32 currency = static_cast<uint32>(qxweb::PostedNumber(f["currencyId"]));
            if (!CurrencyTaken(currency, storedCurrency)) {
                message = row + "_currencyId must be 0 (none) or a currency of the loyalty plugin";
                return eRows::kRefused;
            }
            draw.mCurrencyId.Set(currency);
        }
        if (f.isMember("prizepoolid")) {
            const uint32 pool = static_cast<uint32>(qxweb::PostedNumber(f["prizepoolid"]));
            cQXRaffle_PrizePool stored;
            // A pool is looked up only when its id is neither 0 nor the one the draw holds
            // already, so a draw whose pool can no longer be found can still be edited.
            if (pool != 0 && pool != storedPool && !stored.SelectById(pool)) {
                message = row + "_prizepoolid must be 0 (none) or a stored prize pool";
                return eRows::kRefused;
            }
            draw.mPrizePoolId.Set(pool);
        }
        if (f.isMember("currencyCost")) draw.mCurrencyCost.Set(static_cast<uint32>(qxweb::PostedNumber(f["currencyCost"])));
        if (f.isMember("isenabled")) draw.mIsEnabled.Set(f["isenabled"].asBool());
        if (f.isMember("ismultientry")) draw.mIsMultiEntry.Set(f["ismultientry"].asBool());
        if (f.isMember("isbeheretowin")) draw.mIsBeHereToWin.Set(f["isbeheretowin"].asBool());
        if (f.isMember("isautoentered")) draw.mIsAutoEntered.Set(f["isautoentered"].asBool());
        if (f.isMember("name")) draw.mName.Set(cZKString(f["name"].asCString()));
        if (f.isMember("keyword")) draw.mKeyword.Set(cZKString(f["keyword"].asCString()));
        if (f.isMember("desc")) draw.mDesc.Set(cZKString(f["desc"].asCString()));
        // Viewers enter a draw by its name: two of one name could not both be entered.
        cQXRaffle_Draw same;
        // A new draw has no id, so a draw found by the name is another one. A stored draw with an
        // unchanged name may find itself, and comparing the ids lets that pass. The test follows
        // the setting of the posted name, so it also catches a rename to the name of another draw.
        if (same.SelectByName(draw.mName.Get()) && (draw.mDrawId.IsNull() || same.mDrawId.Get() != draw.mDrawId.Get())) {
            message = row + "_name is taken: a draw \"" + same.mName.c_str() + "\" exists";
            return eRows::kRefused;
        }
        return draw.Save() ? eRows::kSaved : eRows::kNotStored;
    });
    return RowsAnswer(transaction, title, result, message);
}

// The argument remove is the static DeleteById of a record class, so the four delete routes differ
// only in title and function; what it returns becomes the success of the answer.
uint32 cQXRaffle::AnswerDelete(cHttpTransaction* transaction, const char* title, bool (*remove)(uint32)) {
    // A body that is there but no JSON is no request to act on.
    if (transaction->mRequest.mBody.Length() > 0 && qxweb::ReadBody(transaction, title).Get() == nullptr)
        return qxweb::Answer(transaction, qxweb::Result(title, false));
    // A request with an empty body gets here too. For prizes and pools an id of 0 makes DeleteById
    // return false, so such a request is answered as failed and deletes nothing.
    return qxweb::Answer(transaction, qxweb::Result(title, remove(qxweb::RequestId(transaction))));
}

uint32 cQXRaffle::AnswerEntries(cHttpTransaction* transaction) {
    const uint32 drawId = qxweb::DecimalOrZero(transaction->mRequest.mQuery.GetString(Key("drawid")));
    return qxweb::Grid(transaction, {"entryid", "nick", "addedts"}, [drawId](cDBPredicate& predicate, Json::Value& rows) {
        cQXRaffle_Entry entry;
        cZKString nick;
        uint32 count = 0;
        // The count is filled by SelectPageOfDraw through the pointer and not by counting the rows
        // appended here, so it is returned only after the call. The nick is handed out beside the
        // entry, as it is no member of the entry record.
        entry.SelectPageOfDraw(drawId, predicate, &count, nick, [&] {
            rows.append(qxweb::GridRow(entry.mEntryId.Get(), [&](Json::Value& cells) {
                // The cells must follow the column list given to Grid: entryid, nick, addedts. The
                // nick is HTML-escaped, so that a "<" in it is shown as text and not read as
                // markup.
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
