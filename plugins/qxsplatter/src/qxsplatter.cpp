// The splatter plugin: splats sent to the overlays, the chat splat editor and the admin routes.
#include "qxsplatter.h"

#include <string>

#include "config.h"
#include "dbpredicate.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxpluginweb.h"
#include "qxsplatter_model.h"
#include "qxsplatter_queries.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "zktime.h"
#include "zkkeyname.h"

using namespace qxsplatter;

namespace {

// Also the whole answer when no splat is enabled: the names are appended after it.
constexpr const char* kAvailable = "Available SPLATS : ";
// One token call throws at most this many splats.
constexpr uint32 kMaxQty = 10;
// RegisterTokens stores the tokens under these keys and Shutdown erases them by the same ones.
const cAssetKey kTokenSplat = cAssetKey::FromText("qxsplatter_splat");
const cAssetKey kTokenAction = cAssetKey::FromText("qxsplatter_action");

using zkkeyname::Key;

cZKString Arg(cIConfig* params, const char* name) { return params->GetString(Key(name)); }

}  // namespace

// Holds the by-name lookup that OnTokenSplat uses again from call to call. The chat editor does
// not use it; it calls the SelectByName without a kept query.
struct cQXSplatter::cKept {
    qxdb::cKeptQuery<cDBQuerySelectByName_Splat> mByName{cDBQuerySelectByName_Splat::kName};
};

// Made here and not in Init, because Shutdown uses mKept without a test and also runs from the
// destructor when Init failed or was never called.
cQXSplatter::cQXSplatter() : mKept(std::make_unique<cKept>()) {}

// The routes and token callbacks hold this pointer, so they have to be gone before the members are
// destroyed.
cQXSplatter::~cQXSplatter() { Shutdown(); }

// Looks up all required services before it registers anything, so a failed start has only the
// websocket reference to give back. Tokens come last, when the table and the settings they depend
// on have been dealt with.
bool cQXSplatter::Init(uint32 number) {
    mNumber = number;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mWebSocketD.Get() == nullptr || connection.Get() == nullptr || script.Get() == nullptr) {
        ZKLog(3, kLogMAIN, "cQXSplatter::Init - a required service (websocket, database, script) is missing");
        mWebSocketD = nullptr;
        return false;
    }
    // Set only after the check above, so a Shutdown after a failed Init finds no script service
    // and leaves the tokens alone.
    mScript = script;
    cQXSplatter_Splat::CreateTable(connection.Get());

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    // A Load that returns false counts as the first run: the plugin is stored as off until the
    // streamer turns it on.
    if (config != nullptr && !config->Load(Key(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->Save();
    }

    // The web server is optional: without it the plugin still starts and its tokens work, but
    // there are no admin routes.
    if (tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        // OnHttpGet and OnHttpPost each serve three routes and tell them apart by path, so a new
        // route needs an entry here and a branch in its handler.
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        // Every change is a POST, which the server checks for its origin.
        qxweb::AddRoutes<cQXSplatter>(httpd.Get(), this,
                                      {{&mUrlDataPlugin, get, &cQXSplatter::OnHttpGet, "cQXSplatter::OnHttpGet"},
                                       {&mUrlConfigPlugin, post, &cQXSplatter::OnHttpPost, "cQXSplatter::OnHttpPost"},
                                       {&mUrlTest, post, &cQXSplatter::OnHttpTest, "cQXSplatter::OnHttpTest"},
                                       {&mUrlDataSplatters, get, &cQXSplatter::OnHttpGet, "cQXSplatter::OnHttpGet"},
                                       {&mUrlDataSplat, get, &cQXSplatter::OnHttpGet, "cQXSplatter::OnHttpGet"},
                                       {&mUrlConfigSplat, post, &cQXSplatter::OnHttpPost, "cQXSplatter::OnHttpPost"},
                                       {&mUrlDeleteSplat, post, &cQXSplatter::OnHttpPost, "cQXSplatter::OnHttpPost"}});
    }
    RegisterTokens();
    return true;
}

// Each step tolerates work already done, so the destructor can call this again after an explicit
// shutdown. The script reference is dropped only after the tokens are erased through it.
bool cQXSplatter::Shutdown() {
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    // Both tokens go: neither may run on a plugin that stopped.
    if (mScript.Get() != nullptr && mTokensRegistered) {
        mScript->GetTokens().erase(kTokenSplat);
        mScript->GetTokens().erase(kTokenAction);
    }
    mTokensRegistered = false;
    // Before the database service goes.
    mKept->mByName.Close();
    mScript = nullptr;
    // From here on HasOverlayClients is false, so a late ShowSplats sends nothing.
    mWebSocketD = nullptr;
    return true;
}

// mSplatters lives in memory only, so the number starts at 0 with each new plugin object.
int32 cQXSplatter::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    out["splatters"] = mSplatters;
    return 0;
}

// The pointer is null before Init, after a failed one and after Shutdown; all of these count as no
// clients.
bool cQXSplatter::HasOverlayClients() {
    return mWebSocketD.Get() != nullptr && mWebSocketD->GetClientCount(cZKString(kOverlayProtocol)) > 0;
}

// The single-splat form, used by the test route; the token calls ShowSplats with its quantity.
bool cQXSplatter::ShowSplat(cQXSplatter_Splat& splat, const cZKString& splatterer) {
    return ShowSplats(splat, splatterer, 1) > 0;
}

// All or nothing: returns count when the messages were handed to the server, or 0 when there is no
// overlay client, the splat is disabled or count is 0.
uint32 cQXSplatter::ShowSplats(cQXSplatter_Splat& splat, const cZKString& splatterer, uint32 count) {
    if (count == 0 || !HasOverlayClients() || !splat.mEnabled.Get()) return 0;
    // One message made, then sent once per splat with its own spot.
    Json::Value data(Json::objectValue);
    data["duration"] = 4000;
    // This reference and txt below point into data. They stay valid while other members are added
    // or removed, so the loop can change the position in place.
    Json::Value& img = data["img"];
    img["source"] = splat.mImgUrl.c_str();
    img["x"] = 0;
    img["y"] = 0;
    img["xScale"] = 10;
    img["yScale"] = 10;
    img["rot"] = 0;
    img["fromCenter"] = false;
    // Stays null when the splat hides names or no name came; the message then has no "txt" member
    // at all.
    Json::Value* txt = nullptr;
    if (splat.mShowSplatterer.Get() && splatterer.Length() > 0) {
        txt = &data["txt"];
        (*txt)["text"] = splatterer.GetString();
        (*txt)["textEffect"] = "bounce";
        (*txt)["x"] = 0;
        (*txt)["y"] = 0;
        // The overlay's own sans-serif: no display font is shipped.
        (*txt)["fontFamily"] = "sans-serif";
        (*txt)["fontSize"] = 50;
        (*txt)["fillStyle"] = "white";
        (*txt)["strokeStyle"] = "black";
        (*txt)["strokeWidth"] = 1;
        (*txt)["fromCenter"] = false;
        (*txt)["align"] = "left";
    }
    const cZKString protocol(kOverlayProtocol), plugin(kPluginId);
    for (uint32 i = 0; i < count; ++i) {
        // Image and name get the same spot, and each round draws a new one: a count of 3 sends
        // three messages with three positions.
        const uint32 x = ZKRandom::Range(0, 1600);
        const uint32 y = ZKRandom::Range(0, 800);
        img["x"] = x;
        img["y"] = y;
        if (txt != nullptr) {
            (*txt)["x"] = x;
            (*txt)["y"] = y;
        }
        // The server numbers each message it sends without an id of its own.
        data.removeMember("id");
        mWebSocketD->SendPluginData(protocol, plugin, data);
    }
    // Counts splats, not calls: a throw of 3 adds 3.
    mSplatters += count;
    return count;
}

// --- Tokens --------------------------------------------------------------------------------------

void cQXSplatter::RegisterTokens() {
    if (mScript.Get() == nullptr) return;
    tAutoRefCount<cIConfig> splat(cConfig::Create());
    if (splat.Get() != nullptr) {
        // argc and the arg entries name the arguments in the order they are given; the entries
        // after them are the defaults, under the names OnTokenSplat reads.
        splat->SetUint32(kKey_argc, 2);
        splat->SetString(kKey_arg0, "id");
        splat->SetString(kKey_arg1, "qty");
        splat->SetUint32(Key("id"), 0);
        splat->SetUint32(Key("qty"), 1);
    }
    cTokenHelp splatHelp;
    splatHelp.mDesc = "overlay splatter fun";
    // Assigning through the index replaces an entry already stored under this key. The callback
    // captures this, which is why Shutdown has to erase it.
    mScript->GetTokens()[kTokenSplat] =
        cToken(splatHelp, splat, [this](const cZKString&, cIConfig* params) { return OnTokenSplat(params); });

    tAutoRefCount<cIConfig> action(cConfig::Create());
    if (action.Get() != nullptr) {
        // The count has to match the names array and the loop bound. Round i = 2, for example,
        // stores "arg2" = "enabled".
        action->SetUint32(kKey_argc, 5);
        const char* const names[] = {"action", "id", "enabled", "shownick", "url"};
        for (int i = 0; i < 5; ++i) action->SetString(Key(("arg" + std::to_string(i)).c_str()), names[i]);
        action->SetString(Key("action"), "info");
        action->SetString(Key("id"), "");
        action->SetBool(Key("enabled"), true);
        action->SetBool(Key("shownick"), true);
        action->SetString(Key("url"), "");
    }
    cTokenHelp actionHelp;
    actionHelp.mDesc = "splat editor: info|add|update|delete";
    mScript->GetTokens()[kTokenAction] =
        cToken(actionHelp, action, [this](const cZKString&, cIConfig* params) { return OnTokenAction(params); });
    // Tells Shutdown that there are tokens to erase; the early return above leaves it false.
    mTokensRegistered = true;
}

// Reads the table on each call, so a splat just added or disabled shows at once. With "egg" and
// "pie" enabled the answer is "Available SPLATS : egg, pie".
cZKString cQXSplatter::AvailableList() {
    cZKString list(kAvailable);
    cQXSplatter_Splat splat;
    cDBPredicate byName;
    byName.mWhere = cZKString("enabled<>0");
    byName.mSortColumn = cZKString("name");
    byName.mSortOrder = cZKString("asc");
    bool first = true;
    // SelectAll loads each row into splat before it calls the lambda, so the name has to be copied
    // out there; returning true asks for the next row.
    splat.SelectAll(byName, [&] {
        if (!first) list.Append(", ");
        list.Append(splat.mName.c_str());
        first = false;
        return true;
    });
    return list;
}

// Answers with the list of names when no splat matches, and with empty text otherwise.
cZKString cQXSplatter::OnTokenSplat(cIConfig* params) {
    if (params == nullptr) return cZKString();
    const cZKString id = Arg(params, "id");
    cQXSplatter_Splat splat;
    // A number names the splat of that id first; otherwise (or when there is none) it is a name.
    if (!splat.SelectById(qxweb::DecimalOrZero(id)) && !splat.SelectByName(id, mKept->mByName)) return AvailableList();
    // A qty of 25 is cut to 10; a 0 goes through and ShowSplats then throws nothing.
    uint32 qty = qxweb::DecimalOrZero(Arg(params, "qty"));
    if (qty > kMaxQty) qty = kMaxQty;
    // The viewer's name comes with the call and is not one of the arguments declared in
    // RegisterTokens.
    const cZKString viewer = params->GetString(kKey_viewername);
    // The result is not passed on: a disabled splat or a missing overlay gets the same empty
    // answer as a throw.
    ShowSplats(splat, viewer, qty);
    return cZKString();
}

// Looks the splat up by name first, because what each action may do depends on whether it exists:
// add needs it missing, the other three need it found.
cZKString cQXSplatter::OnTokenAction(cIConfig* params) {
    if (params == nullptr) return cZKString();
    const cZKString action = Arg(params, "action");
    const cZKString name = Arg(params, "id");
    cQXSplatter_Splat splat;
    // The name column ignores case, so with "pie" stored an add of "PIE" counts as a duplicate.
    const bool found = splat.SelectByName(name);
    // Shared by add and update. It sets all three values, so an update also replaces those the
    // caller left out, unlike the admin route, which keeps them.
    const auto apply = [&] {
        splat.mEnabled.Set(params->GetBool(Key("enabled"), true));
        splat.mShowSplatterer.Set(params->GetBool(Key("shownick"), true));
        splat.mImgUrl.Set(Arg(params, "url"));
    };
    const auto text = [](const char* head, const cZKString& tail) {
        cZKString out(head);
        out.Append(tail.GetString());
        return out;
    };
    if (action == cZKString("info") && found) {
        cZKString out(splat.mName.c_str());
        out.Append(" | enabled ");
        out.Append(splat.mEnabled.Get() ? "VoteYea" : "VoteNay");
        out.Append(" | ShowNick ");
        out.Append(splat.mShowSplatterer.Get() ? "VoteYea" : "VoteNay");
        out.Append(" | ");
        out.Append(splat.mImgUrl.c_str());
        return out;
    }
    if (action == cZKString("add")) {
        if (found) return cZKString("duplicate splat name not allowed");
        // Starts from a new record, so nothing the failed lookup left in splat gets into the new
        // row.
        cQXSplatter_Splat fresh;
        splat = fresh;
        splat.mName.Set(name);
        apply();
        // The answer tells only of a stored change.
        if (!splat.Save()) {
            ZKLog(3, kLogDB, "cQXSplatter - the splat %s could not be added", name.GetString());
            return text("splat not added: ", name);
        }
        return text("splat added: ", splat.mName.Get());
    }
    if (action == cZKString("update")) {
        if (!found) return text("splat update failed (not found): ", name);
        // The name is not touched: an update of "PIE" keeps the stored spelling and answers "splat
        // updated: pie".
        apply();
        if (!splat.Save()) {
            ZKLog(3, kLogDB, "cQXSplatter - the splat %s could not be updated", name.GetString());
            return text("splat not updated: ", name);
        }
        return text("splat updated: ", splat.mName.Get());
    }
    if (action == cZKString("delete") && found) {
        // Deletes by the id the lookup found, not by the typed name.
        if (!cQXSplatter_Splat::Delete(splat.mId.Get())) return text("splat not deleted: ", name);
        return text("splat deleted: ", splat.mName.Get());
    }
    // Reached by an unknown action, and by info or delete when the name was not found.
    return cZKString();
}

// --- Routes --------------------------------------------------------------------------------------

uint32 cQXSplatter::OnHttpGet(cHttpTransaction* transaction) {
    // Routes are matched by prefix, so the order of the tests matters when one route begins with
    // another. A path that matches none returns 0.
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mUrlDataPlugin)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        // The address the streamer gives the streaming software's browser source.
        answer["overlayAddress"] = QXPluginWeb::OverlayAddress().GetString();
        return qxweb::Answer(transaction, answer);
    }
    // The list route begins with the single splat's, so it is tested first.
    if (path.StartsWith(mUrlDataSplatters)) {
        return qxweb::Grid(transaction, {"name", "enabled", "imgurl"}, [](cDBPredicate& predicate, Json::Value& rows) {
            cQXSplatter_Splat splat;
            // One record serves all rows, so its cells are written into the answer before the next
            // row overwrites it.
            splat.SelectAll(predicate, [&] {
                rows.append(qxweb::GridRow(splat.mId.Get(), [&splat](Json::Value& cells) { splat.ToJsonCells(cells); }));
                return true;
            });
            // The number of all rows in the table, not of the rows on this page.
            return splat.mCount;
        });
    }
    if (path.StartsWith(mUrlDataSplat)) {
        cQXSplatter_Splat splat;
        Json::Value answer(Json::objectValue);
        // The result is not tested: an id without a row still gets a JSON answer, not a refusal.
        splat.SelectById(qxweb::QueryId(transaction));
        splat.ToJson(answer);
        return qxweb::Answer(transaction, answer);
    }
    return 0;
}

uint32 cQXSplatter::OnHttpPost(cHttpTransaction* transaction) {
    const cZKString& path = transaction->mRequest.mUrl;
    if (path.StartsWith(mUrlConfigPlugin))
        return qxweb::PostSwitches(transaction, "Update Plugin Setup", mConfig.Get(), {"pluginEnabled"});
    if (path.StartsWith(mUrlConfigSplat)) {
        // A new splat has the id -1 (or none); an update names a splat that exists and changes
        // only what it names.
        const uint32 id = qxweb::RequestId(transaction);
        // The id is unsigned, so -1 arrives as 0xFFFFFFFF.
        const bool adding = id == 0 || id == 0xFFFFFFFFu;
        const char* const title = adding ? "Add Splat" : "Update Splat";
        cQXSplatter_Splat splat;
        if (!adding && !splat.SelectById(id))
            return qxweb::Refuse(transaction, title, "no splat has the id " + std::to_string(id));
        // Holds the present values of the splat as settings. They are the base for the posted
        // form, so a field the request leaves out keeps its value; a new splat has no base and
        // passes null.
        tAutoRefCount<cIConfig> stored(cConfig::Create());
        if (stored.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
        Json::Value shown;
        splat.ToJson(shown);
        stored->LoadJSON(shown, nullptr);
        Json::Value refusal;
        tAutoRefCount<cIConfig> form = qxweb::ReadSettings(
            transaction, title,
            {qxweb::IntField("id", -1, 0xFFFFFFFFll), qxweb::FlagField("enabled"), qxweb::FlagField("showsplatterer"),
             qxweb::TextField("name", cQXSplatter_Splat::kNameBytes), qxweb::TextField("imgurl", cQXSplatter_Splat::kUrlBytes)},
            adding ? nullptr : stored.Get(), refusal);
        // No form means the input was refused; the refusal is sent and neither the record nor the
        // table is changed.
        if (form.Get() == nullptr) return qxweb::Answer(transaction, refusal);
        // Works on the record loaded above, so an update is saved under the id it was selected by.
        splat.FromConfig(*form);
        return qxweb::Answer(transaction, qxweb::Result(title, splat.Save()));
    }
    if (path.StartsWith(mUrlDeleteSplat)) {
        const char* const title = "Delete Splat";
        // The body may be empty, but one that is present and cannot be read as an object stops the
        // request before anything is deleted.
        if (transaction->mRequest.mBody.Length() > 0 && qxweb::ReadObjectBody(transaction, title).Get() == nullptr)
            return qxweb::Answer(transaction, qxweb::Result(title, false));
        return qxweb::Answer(transaction, qxweb::Result(title, cQXSplatter_Splat::Delete(qxweb::RequestId(transaction))));
    }
    return 0;
}

// Throws one splat for the admin page. It reports success once the splat is found, even if no
// overlay was there to show it.
uint32 cQXSplatter::OnHttpTest(cHttpTransaction* transaction) {
    const char* const title = "CreateSplatter";
    tAutoRefCount<cIConfig> form = qxweb::ReadObjectBody(transaction, "cQXSplatter::OnHttpTest()");
    if (form.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
    cQXSplatter_Splat splat;
    // A form without an id looks up 0 here.
    if (!splat.SelectById(form->GetUint32(Key("id"), 0))) return qxweb::Answer(transaction, qxweb::Result(title, false));
    // The posted name stands in for the viewer's and shows only if the splat has names switched
    // on.
    ShowSplat(splat, form->GetString(Key("name")));
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}
