// What a settings page saves is what is stored: typed secrets and texts reach the services byte
// for byte across restarts, and every POST config route the server lists either refuses a value
// (400, nothing stored) or stores exactly what was posted.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "chat_e2e_support.h"
#include "store_print.h"
#include "ui_e2e_support.h"
#include "webservices_standin.h"

namespace {

using namespace e2e;

// The value of `name` in a form-encoded body, decoded as a form ('+' a space, %xx a byte).
std::string FormValue(const std::string& body, const std::string& name) {
    std::string out;
    size_t at = ("&" + body).find("&" + name + "=");
    if (at == std::string::npos) return "(missing)";
    for (size_t i = at + name.size() + 1; i < body.size() && body[i] != '&'; ++i) {
        if (body[i] == '+') {
            out += ' ';
        } else if (body[i] == '%' && i + 2 < body.size()) {
            out += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += body[i];
        }
    }
    return out;
}

std::unique_ptr<cProgram> Restart(cChatInstall& install, std::unique_ptr<cProgram> program, const cTestCerts& certs) {
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
    program = install.Start(certs);
    EXPECT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    return program;
}

TEST(ChirpadooSettingsE2E, TypedSecretsAndTextsSurviveSavesAndRestartsByteForByte) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    cWebServicesStandIn services(install.Folder() + "/services", certs.mCert, certs.mKey);
    ASSERT_TRUE(services.Up()) << services.ReadFile(install.Folder() + "/services/standin.out");
    ASSERT_TRUE(services.Answer("/v1/oauth/token", 200, R"({"access_token":"e2e-token","expires_in":3600})"));
    install.FirstRun();
    if (HasFatalFailure()) return;
    install.SetSettings("qxpaypal", {{"api_url", services.Url() + "/v1"}});

    // What a person may type: a '+', a %-escape and a space, each meant as typed.
    const std::string secret = "pp+secret2%41 x";
    const std::string quote = "1+1=2, 100% sure";
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SwitchOn("qxpaypal");
    install.SwitchOn("qxquote");
    Json::Value paypal;
    paypal["client_id"] = "e2e+client";
    paypal["client_secret"] = secret;
    install.PostOk("/plugin/qxpaypal/config/paypal", paypal);
    Json::Value added;
    added["id"] = -1;
    added["isenabled"] = true;
    added["quote"] = quote;
    install.PostOk("/plugin/qxquote/config/quote", added);

    program = Restart(install, std::move(program), certs);
    program = Restart(install, std::move(program), certs);
    if (HasFatalFailure()) return;

    const Json::Value quotes = ParseJson(Curl(install.Url("/plugin/qxquote/data/quotes")).body);
    ASSERT_TRUE(quotes.isArray() && quotes.size() == 1u) << quotes;
    EXPECT_EQ(quotes[0]["quote"].asString(), quote);
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxpaypal/data/paypal")).body)["client_id"].asString(), "e2e+client");

    // The sign-in's code exchange carries the secret to the token endpoint.
    const std::string location = Capture("curl -s --max-time 60 -o /dev/null -w '%{redirect_url}' '" +
                                         install.Url("/plugin/qxpaypal/auth") + "'");
    std::smatch state;
    ASSERT_TRUE(std::regex_search(location, state, std::regex("[?&]state=([0-9a-f]+)"))) << location;
    EXPECT_EQ(Curl(install.Url("/plugin/qxpaypal/token?code=e2e-code&state=" + state[1].str())).status, 200);
    ASSERT_TRUE(WaitFor([&] { return !services.Requests("/v1/oauth/token").empty(); }, kChatDeadline))
        << program->Output();
    const std::string body = services.Requests("/v1/oauth/token")[0]["body"].asString();
    EXPECT_EQ(FormValue(body, "client_secret"), secret);
    EXPECT_EQ(FormValue(body, "client_id"), "e2e+client");

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(ReadFile(install.Folder() + "/logs/chirpadoo.syslog").find(secret), std::string::npos);
}

// --- The walk over every config route ------------------------------------------------------------

// Routes the walk leaves alone, each with why.
const std::map<std::string, std::string>& SkippedRoutes() {
    static const std::map<std::string, std::string> skipped = {
        // A changed port moves the web server; the walk would lose the program.
        {"/admin/config/httpd", "moves the web server"},
        // Answers with a redirect to the home page; its page is the first start's.
        {"/install/config", "the first start's page"},
        // Exchange rates are edited through the grid only; this route is recognised and left
        // unanswered, and stores nothing.
        {"/plugin/qxloyalty/config/exchange", "left unanswered"},
        // Switches plugins on and off by name; no settings of its own.
        {"/plugin/config", "plugin switches"},
    };
    return skipped;
}

// Members of a data route that a post does not store (actions sent to a peer, shown states).
bool ShownOnly(const std::string& route, const std::string& member) {
    // The sign-in's state and links: the sign-in sets them, never a post; so do the connection's
    // states in words.
    // An overlay's address is made by the program for the streaming program to load.
    static const std::set<std::string> states = {"auth_status",     "authorize_url",    "authorize-url",
                                                 "access_token",    "refresh_token",    "token",
                                                 "overlayAddress",  "connectionState",  "connectionStatus",
                                                 "gateway_status",  "voice_status"};
    static const std::set<std::pair<std::string, std::string>> shown = {
        // OBS's outputs and scene are asked of OBS, not stored; the page shows OBS's answer.
        {"/plugin/qxobs/config/plugin", "stream"},
        {"/plugin/qxobs/config/plugin", "record"},
        {"/plugin/qxobs/config/plugin", "scene"},
        {"/plugin/qxobs/config/plugin", "transition"},
        // The service's address is set by the install, not on the connection page.
        {"/plugin/qxdiscord/config/discord", "api_url"},
        // The account's key and sign-in state: the sign-in sets them, never a post.
        {"/plugin/qxpastebin/config/plugin", "api_user_key"},
        {"/plugin/qxpastebin/config/plugin", "signed_in"},
        // The overlay's address, made by the program for the streaming program to load.
        {"/plugin/qxalert/config/plugin", "overlay"},
        // A count of the chat lines read, not a setting.
        {"/plugin/qxchat/config/plugin", "telemetryMsgsReceived"},
        // The program's log folder, shown beside the switches.
        {"/plugin/qxlog/config/plugin", "logPath"},
        // The return address to register with the Twitch application and the developer
        // console's link: made by the program.
        {"/plugin/qxtwitch/config/twitch", "redirect_url"},
        {"/plugin/qxtwitch/config/twitch", "registerboturl"},
        // The bot's sign-in in words, from how the last sign-in ended.
        {"/plugin/qxtwitch/config/twitch", "signin"},
        // The return addresses to register with the Google client and the Discord application.
        {"/plugin/qxyoutube/config/auth", "redirect_url"},
        {"/plugin/qxdiscord/config/discord", "redirect_url"},
        // The stream's title, game and communities as Twitch reports them.
        {"/plugin/qxtwitch/config/stream", "title"},
        {"/plugin/qxtwitch/config/stream", "playing"},
        {"/plugin/qxtwitch/config/stream", "communities"},
        // Google's address is set by the install, not on the connection page.
        {"/plugin/qxyoutube/config/auth", "api_url"},
        // The import page's folder (set by the import), the player script's address (set by the
        // install) and the overlay's alert (made by the overlay).
        {"/plugin/qxmusic/config/plugin", "LastImportPath"},
        {"/plugin/qxmusic/config/plugin", "ytApiUrl"},
        {"/plugin/qxmusic/config/plugin", "overlayId"},
        // Which filters act, in words, made from the settings.
        {"/plugin/qxmod/config/plugin", "acting"},
        // The bridge found on the network: discovery sets it, not the settings page.
        {"/plugin/qxhue/config/plugin", "hub_id"},
        {"/plugin/qxhue/config/plugin", "hub_ipaddr"},
    };
    return states.count(member) > 0 || shown.count({route, member}) > 0;
}

// The routes named in the sitemap page's links.
std::vector<std::string> SitemapRoutes(const std::string& page) {
    std::vector<std::string> out;
    static const std::regex link(">(/[^<]*)</a>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// The data route that shows what a config route stores: "/config" becomes "/data".
std::string DataRoute(const std::string& config) {
    std::string data = config;
    const size_t at = data.find("/config");
    if (at != std::string::npos) data.replace(at, 7, "/data");
    return data;
}

// A value as a failure message shows it: its first 200 characters.
std::string Short(const Json::Value& value) { return Json::FastWriter().write(value).substr(0, 200); }

class cWalk {
public:
    explicit cWalk(cChatInstall& install) : mInstall(install) {}

    Json::Value Shown(const std::string& route) const {
        const cHttpReply reply = Curl(mInstall.Url(DataRoute(route)));
        return reply.status == 200 ? ParseJson(reply.body) : Json::Value();
    }
    cHttpReply Post(const std::string& route, const std::string& text) const {
        std::string host, target;
        int port = 0;
        LocalAddress(mInstall.Url(route), host, port, target);
        return LocalHttp(host, port, "POST", target, text, "application/json");
    }
    cHttpReply Send(const std::string& route, const std::string& method) const {
        std::string host, target;
        int port = 0;
        LocalAddress(mInstall.Url(route), host, port, target);
        return LocalHttp(host, port, method, target);
    }

    // Posts `text`; the answer is a refusal with nothing changed, or a success with `posted`
    // shown by the data route (`member` "" for a post of the whole body).
    void Check(const std::string& route, const std::string& what, const std::string& text, const std::string& member,
               const Json::Value& posted) {
        const Json::Value before = mShown[route];
        const cHttpReply reply = Post(route, text);
        const Json::Value answer = ParseJson(reply.body);
        const Json::Value after = Shown(route);
        const std::string where = route + " " + what + " " + text.substr(0, 80) + " -> " + std::to_string(reply.status) +
                                  " " + reply.body.substr(0, 200);
        // A refusal: 400 with the reason, or a save the store refused; nothing changed.
        if (reply.status == 400 || (answer.isObject() && answer["result"].asString() == "Failed")) {
            EXPECT_EQ(answer["result"].asString(), "Failed") << where;
            if (reply.status == 400) {
                EXPECT_TRUE(answer["message"].isString() && !answer["message"].asString().empty()) << where;
            }
            EXPECT_TRUE(after == before) << where << ": a refusal changed the stored settings to " << Short(after);
            return;
        }
        EXPECT_EQ(reply.status, 200) << where;
        if (member.empty()) {
            EXPECT_TRUE(after == before) << where << ": a post naming nothing changed the settings to " << Short(after);
        } else if (before.isMember(member + "_set")) {
            EXPECT_TRUE(after[member + "_set"].asBool()) << where << ": the secret was not stored";
        } else {
            EXPECT_TRUE(after[member] == posted) << where << ": stored " << Short(after[member]);
            for (const std::string& other : before.getMemberNames()) {
                if (other != member && !ShownOnly(route, other)) {
                    EXPECT_TRUE(after[other] == before[other])
                        << where << ": " << other << " changed as well, to " << Short(after[other]);
                }
            }
        }
        mShown[route] = after;
    }

    void Walk(const std::string& route) {
        mShown[route] = Shown(route);
        // Changes take only their method.
        for (const char* method : {"GET", "DELETE"})
            EXPECT_EQ(Send(route, method).status, 405) << method << " " << route;
        // Bodies that are no object.
        for (const char* body : {"[]", "null", "\"text\"", "5", "{\"a\":"}) Check(route, "body", body, "", Json::Value());
        Check(route, "partial", "{}", "", Json::Value());
        const Json::Value shown = mShown[route];
        if (!shown.isObject()) return;
        const std::string tooLong(70000, 'x');
        for (const std::string& member : shown.getMemberNames()) {
            const Json::Value& value = shown[member];
            if (member == "id" || ShownOnly(route, member) || value.isObject() || value.isArray() ||
                (member.size() > 4 && member.compare(member.size() - 4, 4, "_set") == 0))
                continue;
            auto post = [&](const std::string& what, const std::string& raw, const Json::Value& posted) {
                Check(route, member + " " + what, "{" + Json::valueToQuotedString(member.c_str()) + ":" + raw + "}", member,
                      posted);
            };
            auto json = [](const Json::Value& v) { return Json::FastWriter().write(v); };
            if (shown.isMember(member + "_set")) {
                const std::string secret = "e2e+s%41 x";
                post("secret", json(secret), secret);
                post("too long", json(tooLong), tooLong);
            } else if (value.isBool()) {
                post("in range", json(value), value);
                post("wrong type", "\"maybe\"", "maybe");
            } else if (value.isNumeric()) {
                post("in range", json(value), value);
                post("below", "-5", -5);
                post("above", "99999999999999999999", Json::Value(99999999999999999999.0));
                post("fraction", "0.5", 0.5);
                post("wrong type", "\"abc\"", "abc");
            } else if (value.isString()) {
                post("in range", json(value), value);
                post("too long", json(tooLong), tooLong);
                post("wrong type", "[1]", Json::Value());
            }
        }
    }

    const std::map<std::string, Json::Value>& ShownSoFar() const { return mShown; }

private:
    cChatInstall& mInstall;
    std::map<std::string, Json::Value> mShown;
};

// The program started in a first-run install; null (with the failure recorded) when it did not
// come up.
std::unique_ptr<cProgram> StartInstalled(cChatInstall& install, cTestCerts& certs) {
    if (!certs.Make(install.Folder())) {
        ADD_FAILURE() << "no test certificates";
        return nullptr;
    }
    install.FirstRun();
    if (::testing::Test::HasFatalFailure()) return nullptr;
    std::unique_ptr<cProgram> program = install.Start(certs);
    if (!program->WaitForHttp(install.Port())) {
        ADD_FAILURE() << program->Output();
        return nullptr;
    }
    return program;
}

TEST(ChirpadooSettingsE2E, EveryConfigRouteRefusesAValueOrStoresExactlyWhatWasPosted) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    std::unique_ptr<cProgram> program = StartInstalled(install, certs);
    if (!program) return;

    std::vector<std::string> routes;
    for (const std::string& route : SitemapRoutes(Curl(install.Url("/sitemap")).body))
        // The change routes: ".../config" and ".../config/<page>" ("/config" alone is a page).
        if (route != "/config" && route.find("/config") != std::string::npos && SkippedRoutes().count(route) == 0)
            routes.push_back(route);
    ASSERT_FALSE(routes.empty());
    cWalk walk(install);
    for (const std::string& route : routes) {
        SCOPED_TRACE(route);
        walk.Walk(route);
    }

    // What was stored is what a restart reads back.
    program = Restart(install, std::move(program), certs);
    if (HasFatalFailure()) return;
    for (const auto& [route, shown] : walk.ShownSoFar())
        EXPECT_TRUE(walk.Shown(route) == shown) << route << " changed across a restart to " << Short(walk.Shown(route));
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// A grid's page and page size are whole numbers in their ranges: anything else is refused, not
// wrapped to page 2147483647 or read as every row.
TEST(ChirpadooSettingsE2E, GridsRefuseAPageOrPageSizeOutsideItsRange) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    std::unique_ptr<cProgram> program = StartInstalled(install, certs);
    if (!program) return;
    for (const std::string grid : {"/viewers/data/search", "/plugin/qxcmds/data/commands", "/plugin/qxmusic/data/playlists"}) {
        const cHttpReply fine = Curl(install.Url(grid + "?page=1&rows=5"));
        EXPECT_EQ(fine.status, 200) << grid << " " << fine.body;
        EXPECT_EQ(ParseJson(fine.body)["page"].asInt(), 1) << grid;
        for (const std::string query : {"page=-3&rows=-1", "rows=-1", "rows=0", "rows=1001", "page=0", "page=2147483648",
                                        "page=two"}) {
            const cHttpReply reply = Curl(install.Url(grid + "?" + query));
            const Json::Value answer = ParseJson(reply.body);
            const std::string where = grid + "?" + query + " -> " + reply.body.substr(0, 200);
            EXPECT_EQ(reply.status, 400) << where;
            EXPECT_EQ(answer["result"].asString(), "Failed") << where;
            EXPECT_EQ(answer["message"].asString().rfind(query.substr(0, 4), 0), 0u) << where;
        }
    }
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// --- Every form of every page, as the page posts it ------------------------------------------------

// A text member of an answer; empty when the answer is no object or has no such text.
std::string Said(const std::string& answer, const char* member) {
    const Json::Value value = ParseJson(answer);
    return value.isObject() && value[member].isString() ? value[member].asString() : std::string();
}

// The words the routes answer a stored change with (each route's own, as its page shows it).
bool SaidStored(const std::string& answer) {
    static const std::set<std::string> words = {"Successful", "successful", "success", "Succeeded", "No Change",
                                                "Plugin Enabled", "Plugin Disabled", "Updated MIDI device(s)"};
    // The music library's song count after the word, as its page reads it.
    return words.count(Said(answer, "result")) > 0 || Said(answer, "result").rfind("Successful. ", 0) == 0;
}

// The admin page's own answer to a saved post is null (a refused one says why).
bool SavedAsNull(const std::string& route, const std::string& answer) {
    return route == "/admin/config/admin" && answer == "null";
}

// The first-install page's answer to a saved post is a redirect home (a refused one says why).
bool SavedAsRedirect(const std::string& route, const cHttpReply& reply) {
    return route == "/install/config" && reply.status == 303;
}

// A field of a page's form, as its definition gives it.
struct sFormField {
    std::string key;
    std::string kind;
    Json::Value min, max, maxlength, options;
};

// A form of a page: where it reads and posts, and whether it edits a row of a grid.
struct sPageForm {
    std::string page;
    std::string id;
    std::string data;
    std::string config;
    std::string list;  // the grid that lists its rows; empty for a settings form
    bool addable = false;
    bool texts = false;
    std::string moves;
    std::string remove;  // the grid's delete route; empty without one
    std::vector<sFormField> fields;
    // A page that is no form of a definition (a module's page): the member its row's id is posted
    // under ("id" when empty), and its data route's answer as the fields' keys name its values.
    std::string idKey;
    std::function<Json::Value(const Json::Value& data, const std::string& id)> view;
    // The ids of the rows the data route's answer holds (a module's page).
    std::function<std::vector<std::string>(const Json::Value& data)> rows;
};

// The kinds a form posts (the others show, link or upload).
bool PostedKind(const std::string& kind) {
    static const std::set<std::string> posted = {"text", "textarea", "secret", "number", "switch", "select", "colour", "suggest"};
    return posted.count(kind) > 0;
}

void ReadFields(const Json::Value& fields, std::vector<sFormField>& out) {
    for (const Json::Value& f : fields) {
        if (f["kind"].asString() == "section") {
            ReadFields(f["fields"], out);
            continue;
        }
        // A read-only field the page posts goes with its shown value as it is (null when the data
        // route shows none): the streamer cannot type there.
        const bool postedAsShown = f["kind"].asString() == "readonly" && f["post"].asBool();
        if ((!PostedKind(f["kind"].asString()) && !postedAsShown) || !f.isMember("key")) continue;
        out.push_back({f["key"].asString(), f["kind"].asString(), f["min"], f["max"], f["maxlength"], f["options"]});
    }
}

// Every form of every shipped page that posts to a route.
std::vector<sPageForm> PageForms() {
    std::vector<sPageForm> forms;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(zktest::SourcePath("htlocal")))
        if (entry.path().filename() == "definition.json") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        const Json::Value definition = ParseJson(ReadFile(file));
        // A definition of the program's own pages lists them under "plugins".
        std::vector<Json::Value> pages;
        if (definition["plugins"].isArray())
            for (const Json::Value& page : definition["plugins"]) pages.push_back(page);
        else
            pages.push_back(definition);
        for (const Json::Value& page : pages) {
            std::map<std::string, std::string> gridOf;  // a row form's id -> its grid's list route
            std::set<std::string> addable;              // row forms the page can add rows through
            std::map<std::string, std::string> removeOf;  // a row form's id -> its grid's delete route
            // The quotes' grid is drawn by the page's own module from the list of all quotes.
            gridOf["quote"] = "/plugin/qxquote/data/quotes";
            addable.insert("quote");
            std::function<void(const Json::Value&)> grids = [&](const Json::Value& parts) {
                for (const Json::Value& part : parts) {
                    if (part["kind"].asString() == "grid")
                        for (const char* opens : {"add", "open"})
                            if (part[opens].isString()) {
                                gridOf[part[opens].asString()] = part["list"].asString();
                                if (part["add"].isString()) addable.insert(part["add"].asString());
                                if (part["delete"]["route"].isString())
                                    removeOf[part[opens].asString()] = part["delete"]["route"].asString();
                            }
                    if (part["parts"].isArray()) grids(part["parts"]);
                }
            };
            grids(page["content"]);
            if (page["name"].asString() != "qxquote") gridOf.erase("quote");
            std::vector<Json::Value> parts;
            // A part inside a section goes by the section's id when it has none of its own.
            std::function<void(const Json::Value&, const std::string&)> collect = [&](const Json::Value& list,
                                                                                     const std::string& outer) {
                for (const Json::Value& part : list) {
                    parts.push_back(part);
                    if (!part.isMember("id")) parts.back()["id"] = outer;
                    if (part["parts"].isArray()) collect(part["parts"], part["id"].asString());
                }
            };
            collect(page["content"], "");
            for (const Json::Value& part : parts) {
                if (part["kind"].asString() != "form" || !part["config"].isString()) continue;
                if (part.isMember("method") && part["method"].asString() != "POST") continue;
                // Forms that act (a lamp switched, a bridge paired) rather than store.
                if (part["config"].asString().find("/config") == std::string::npos) continue;
                sPageForm form;
                form.page = file.substr(file.find("htlocal"));
                form.id = part["id"].asString();
                form.data = part["data"].asString();
                form.config = part["config"].asString();
                form.list = gridOf.count(form.id) > 0 ? gridOf[form.id] : "";
                form.addable = addable.count(form.id) > 0;
                form.texts = part["texts"].asBool();
                form.moves = part["moves"].asString();
                form.remove = removeOf.count(form.id) > 0 ? removeOf[form.id] : "";
                ReadFields(part["fields"], form.fields);
                forms.push_back(form);
            }
        }
    }
    return forms;
}

// A member as the pages read it: "a[b][0]" steps into objects and lists.
Json::Value Member(const Json::Value& data, const std::string& key) {
    if (data.isObject() && data.isMember(key)) return data[key];
    const size_t open = key.find('[');
    if (open == std::string::npos || !data.isObject() || !data.isMember(key.substr(0, open))) return Json::Value();
    Json::Value value = data[key.substr(0, open)];
    for (size_t at = open; at < key.size() && key[at] == '[';) {
        const size_t close = key.find(']', at);
        const std::string step = key.substr(at + 1, close - at - 1);
        if (value.isArray() && !step.empty() && std::isdigit(static_cast<unsigned char>(step[0])))
            value = value[static_cast<Json::ArrayIndex>(std::stoul(step))];
        else if (value.isObject() && value.isMember(step))
            value = value[step];
        else
            return Json::Value();
        at = close + 1;
    }
    return value;
}

// The same value as the page shows it: numbers by value, texts as texts.
bool SameValue(const Json::Value& shown, const Json::Value& posted) {
    if (shown == posted) return true;
    if (shown.isNumeric() && posted.isNumeric() && !shown.isBool() && !posted.isBool())
        return shown.asDouble() == posted.asDouble();
    // A switch some data routes show as the text "true" or "false", which the pages read alike.
    if (posted.isBool() && shown.isString()) return shown.asString() == (posted.asBool() ? "true" : "false");
    // Numbers a form of texts posts as decimal texts, which a data route may show padded ("05").
    const auto decimal = [](const Json::Value& v) {
        if (!v.isString() || v.asString().empty() || v.asString().size() > 15) return false;
        const std::string t = v.asString();
        return std::all_of(t.begin() + (t[0] == '-' ? 1 : 0), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    if (decimal(shown) && decimal(posted)) return std::stoll(shown.asString()) == std::stoll(posted.asString());
    if (decimal(posted) && shown.isIntegral()) return shown.asLargestInt() == std::stoll(posted.asString());
    // An emptied condition of a form of texts is cleared.
    if (posted.isString() && posted.asString().empty() && shown.isNull()) return true;
    // A texts form posts what the data route shows as a number or a switch as its text.
    if (posted.isString() && (shown.isNumeric() || shown.isBool()) && !shown.isNull())
        return Json::FastWriter().write(shown) == posted.asString() + "\n";
    return false;
}

class cFormWalk {
public:
    explicit cFormWalk(cChatInstall& install) : mInstall(install) {}

    cHttpReply Post(const std::string& route, const std::string& text, const char* type = "application/json") const {
        std::string host, target;
        int port = 0;
        LocalAddress(mInstall.Url(route), host, port, target);
        return LocalHttp(host, port, "POST", target, text, type);
    }
    Json::Value Get(const std::string& route) const {
        const cHttpReply reply = Curl(mInstall.Url(route));
        return reply.status == 200 ? ParseJson(reply.body) : Json::Value();
    }
    // What the form shows for row `id` (or its settings).
    Json::Value Shown(const sPageForm& form, const std::string& id) const {
        const Json::Value data = Get(DataOf(form, id));
        return form.view ? form.view(data, id) : data;
    }
    std::string IdKey(const sPageForm& form) const { return form.idKey.empty() ? "id" : form.idKey; }
    std::string DataOf(const sPageForm& form, const std::string& id) const {
        return id.empty() ? form.data : form.data + (form.data.find('?') == std::string::npos ? "?" : "&") + "id=" + id;
    }
    // The ids a grid lists.
    std::set<std::string> Ids(const std::string& list) const {
        std::set<std::string> ids;
        const Json::Value page = Get(list + (list.find('?') == std::string::npos ? "?" : "&") + "page=1&rows=1000");
        if (!page.isArray() && !page.isObject()) return ids;
        const Json::Value& rows = page.isArray() ? page : page["rows"];
        if (!rows.isArray()) return ids;
        for (const Json::Value& row : rows)
            if (row.isObject()) ids.insert(Json::FastWriter().write(row["id"]));
        return ids;
    }
    // The first value a select offers that is not its "none" (0 or empty).
    Json::Value FirstOption(const sFormField& field) const {
        const Json::Value options = field.options.isString() ? Get(field.options.asString()) : field.options;
        std::vector<Json::Value> values;
        if (options.isArray())
            for (const Json::Value& o : options) values.push_back(o.isObject() ? o["value"] : o);
        if (options.isObject())
            for (const std::string& name : options.getMemberNames()) values.push_back(name);
        for (const Json::Value& v : values)
            if (!(v.isNumeric() && v.asDouble() == 0) && !(v.isString() && (v.asString().empty() || v.asString() == "0")))
                return v;
        return values.empty() ? Json::Value() : values[0];
    }

    // The body the page posts for what `shown` holds: every field's value (the row's id first).
    Json::Value Body(const sPageForm& form, const Json::Value& shown, const std::string& id) const {
        Json::Value body(Json::objectValue);
        if (!id.empty()) body[IdKey(form)] = form.texts ? Json::Value(id) : Json::Value(static_cast<Json::Int64>(std::stoll(id)));
        for (const sFormField& f : form.fields) {
            Json::Value v = Member(shown, f.key);
            if (f.kind == "secret") continue;  // left empty: the stored secret stays
            if (f.kind == "readonly") {
                body[f.key] = v;
                continue;
            }
            if (v.isNull()) continue;
            if (f.kind == "switch" && !v.isBool()) v = v.isString() ? Json::Value(v.asString() == "true") : Json::Value(v.asBool());
            body[f.key] = form.texts ? Json::Value(v.isString() ? v.asString() : Json::FastWriter().write(v).substr(0, Json::FastWriter().write(v).size() - 1)) : v;
        }
        return body;
    }

    // A new row through the form's "Add": its defaults, with a text for an empty text field and
    // the first choice of an empty select. The new row's id; empty (with the failure recorded)
    // when none was made.
    std::string Add(const sPageForm& form) {
        const std::set<std::string> before = Ids(form.list);
        const Json::Value shown = Get(DataOf(form, "-1"));
        Json::Value body = Body(form, shown, "");
        body["id"] = form.texts ? Json::Value("-1") : Json::Value(-1);
        int n = 0;
        // Texts a new row must hold in a given form.
        static const std::map<std::string, std::string> hints = {{"startts", "2030-01-01 10:00:00"},
                                                                 {"endts", "2030-01-01 11:00:00"},
                                                                 {"yturl", "M7lc1UVf-VE"},
                                                                 {"localpath", ""}};
        for (const sFormField& f : form.fields) {
            if (f.kind == "readonly") continue;
            const Json::Value& had = Member(body, f.key);
            const bool none = had.isNull() || (had.isString() && had.asString().empty()) ||
                              (f.kind == "select" && had.isNumeric() && had.asDouble() == 0);
            if (!none && hints.count(f.key) == 0) continue;
            Json::Value v;
            if (hints.count(f.key) > 0) v = hints.at(f.key);
            if (v.isNull() && (f.kind == "text" || f.kind == "textarea" || f.kind == "suggest")) v = "walk" + std::to_string(++n);
            if (f.kind == "select" && v.isNull()) v = FirstOption(f);
            if (f.kind == "number") v = f.min.isNumeric() ? f.min : Json::Value(1);
            if (f.kind == "switch") v = true;
            if (f.kind == "colour") v = "#123456";
            if (!v.isNull()) body[f.key] = form.texts && !v.isString() ? Json::Value(Json::FastWriter().write(v).substr(0, Json::FastWriter().write(v).size() - 1)) : v;
        }
        const cHttpReply reply = Post(form.config, Json::FastWriter().write(body));
        std::string made;
        for (const std::string& id : Ids(form.list))
            if (before.count(id) == 0) made = id;
        if (made.empty())
            ADD_FAILURE() << form.page << " " << form.id << ": the form's Add made no row: " << reply.status << " "
                          << reply.body.substr(0, 300) << " for " << Json::FastWriter().write(body).substr(0, 300);
        if (!made.empty() && made.back() == '\n') made.pop_back();
        if (made.size() > 1 && made.front() == '"') made = made.substr(1, made.size() - 2);
        return made;
    }

    // Posts the whole form with `key` changed to `raw` (JSON text): a refusal naming the field
    // with nothing changed, or "Successful" with exactly that value shown. `mustTake` / `mustRefuse`
    // say which of the two the field's rule on the page calls for.
    void Try(const sPageForm& form, const std::string& id, const sFormField& field, const std::string& what,
             const std::string& raw, const Json::Value& posted, int must) {
        const Json::Value before = Shown(form, id);
        Json::Value body = Body(form, before, id);
        body[field.key] = Json::Value("\x01");
        std::string text = Json::FastWriter().write(body);
        const std::string placeholder = "\"\\u0001\"";
        text.replace(text.find(placeholder), placeholder.size(), raw);
        const cHttpReply reply = Post(form.config, text);
        const Json::Value after = Shown(form, id);
        const std::string where = form.page + " " + form.id + " " + field.key + " " + what + " -> " + std::to_string(reply.status) +
                                  " " + reply.body.substr(0, 200);
        const bool refused = reply.status == 400;
        if (refused) {
            // A value the page's bounds allow may still break a rule of its meaning (an id that names
            // no row, a folder that does not exist); what the bounds say is never the reason.
            const std::string said = Said(reply.body, "message");
            const bool bound = said.find("between") != std::string::npos || said.find("at most") != std::string::npos ||
                               said.find("at least") != std::string::npos || said.find("whole number") != std::string::npos ||
                               said.find("true or false") != std::string::npos || said.find("must be a text") != std::string::npos;
            EXPECT_FALSE(must == kTake && bound) << where << ": the page allows it";
            EXPECT_EQ(Said(reply.body, "result"), "Failed") << where;
            EXPECT_EQ(Said(reply.body, "message").rfind(field.key + " ", 0), 0u) << where << ": the message names no field";
            EXPECT_TRUE(after == before) << where << ": a refusal changed " << Short(after);
            return;
        }
        EXPECT_NE(must, kRefuse) << where << ": the page refuses it";
        const bool redirected = SavedAsRedirect(form.config, reply);
        EXPECT_TRUE(reply.status == 200 || redirected) << where;
        EXPECT_TRUE(SaidStored(reply.body) || SavedAsNull(form.config, reply.body) || redirected) << where;
        if (field.kind == "secret") {
            EXPECT_TRUE(after.isObject() && after[field.key + "_set"].asBool()) << where << ": the secret was not stored";
            return;
        }
        EXPECT_TRUE(SameValue(Member(after, field.key), posted)) << where << ": stored " << Short(Member(after, field.key));
        for (const sFormField& other : form.fields)
            if (other.key != field.key && other.kind != "secret") {
                EXPECT_TRUE(Member(after, other.key) == Member(before, other.key))
                    << where << ": " << other.key << " changed as well, to " << Short(Member(after, other.key));
            }
    }

    static constexpr int kEither = 0, kTake = 1, kRefuse = 2;

    void Walk(const sPageForm& form) {
        SCOPED_TRACE(form.page + " " + form.id);
        std::string id;
        if (!form.list.empty() && !form.addable) {
            // Rows another program gives (a bridge's lamps): the first one listed, if any.
            std::set<std::string> ids = Ids(form.list);
            // A fresh install has no viewer: the streamer's own is made through the admin page
            // (the program's record of the streamer), so that the note is walked too.
            if (ids.empty() && form.config == "/viewers/config/viewer") {
                Json::Value admin(Json::objectValue);
                admin["streamer_nick"] = "walkstreamer";
                Post("/admin/config/admin", Json::FastWriter().write(admin));
                ids = Ids(form.list);
            }
            // The Hue bridge's lamps, groups and scenes come from the bridge, a peer this walk runs
            // without (the Hue tests walk them against the bridge's stand-in).
            static const std::set<std::string> peerRows = {"/plugin/qxhue/config/bridge", "/plugin/qxhue/config/group",
                                                           "/plugin/qxhue/config/scene"};
            if (ids.empty() && peerRows.count(form.config) != 0) return;
            if (ids.empty()) {
                ADD_FAILURE() << form.page << " " << form.id << ": its grid lists no row to walk";
                return;
            }
            id = *ids.begin();
            if (!id.empty() && id.back() == '\n') id.pop_back();
        } else if (!form.list.empty()) {
            id = Add(form);
            if (id.empty()) return;
        } else if (form.view) {
            id = form.idKey.empty() ? "" : AddModuleRow(form);
            if (!form.idKey.empty() && id.empty()) return;
        }
        const auto json = [](const Json::Value& v) {
            std::string t = Json::FastWriter().write(v);
            return t.substr(0, t.size() - 1);
        };
        // Bodies that are no object, and one that names nothing.
        const Json::Value start = Shown(form, id);
        const std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
        for (const std::string& body : {std::string("[]"), std::string("null"), std::string("\"text\""), std::string("5"),
                                         std::string("{\"a\":"), deep}) {
            const cHttpReply reply = Post(form.config, body);
            EXPECT_EQ(reply.status, 400) << form.config << " " << body.substr(0, 40) << " -> " << reply.body.substr(0, 200);
            EXPECT_FALSE(Said(reply.body, "message").empty()) << form.config << " " << body.substr(0, 40);
        }
        const cHttpReply formPost = Post(form.config, "a=1&b=2", "application/x-www-form-urlencoded");
        EXPECT_EQ(formPost.status, 400) << form.config << " form-encoded -> " << formPost.body.substr(0, 200);
        const cHttpReply none =
            Post(form.config, id.empty() ? "{}" : "{\"" + IdKey(form) + "\":" + (form.texts ? "\"" + id + "\"" : id) + "}");
        EXPECT_TRUE(none.status == 400 || SaidStored(none.body) || SavedAsNull(form.config, none.body) ||
                    SavedAsRedirect(form.config, none))
            << form.config << " {} -> " << none.body.substr(0, 200);
        EXPECT_TRUE(Shown(form, id) == start) << form.config << ": a post naming nothing changed "
                                              << Short(Shown(form, id));
        // Text after the object, a second object and a comment are no object either.
        for (const std::string& body : {std::string("{}xyz"), std::string("{}{}"), std::string("{/* c */}")}) {
            const cHttpReply reply = Post(form.config, body);
            EXPECT_EQ(reply.status, 400) << form.config << " " << body << " -> " << reply.body.substr(0, 200);
        }
        EXPECT_TRUE(Shown(form, id) == start) << form.config << ": a body that is no object changed "
                                              << Short(Shown(form, id));

        const std::string mib(1 << 20, 'x');
        // Fields that send an action to a peer, whose answer the page shows: nothing to store.
        static const std::set<std::pair<std::string, std::string>> actions = {
            {"/plugin/qxobs/config/plugin", "stream"},
            {"/plugin/qxobs/config/plugin", "record"},
            {"/plugin/qxobs/config/plugin", "scene"},
            {"/plugin/qxobs/config/plugin", "transition"},
        };
        for (const sFormField& f : form.fields) {
            if (f.key == form.moves || f.key == "id" || f.kind == "readonly" || actions.count({form.config, f.key}) > 0)
                continue;
            auto tryRaw = [&](const std::string& what, const std::string& raw, const Json::Value& posted, int must) {
                Try(form, id, f, what, raw, posted, must);
            };
            auto tryValue = [&](const std::string& what, const Json::Value& v, int must) {
                const Json::Value sent = form.texts && !v.isString() && !v.isNull() ? Json::Value(json(v)) : v;
                tryRaw(what, json(sent), sent, must);
            };
            if (f.kind == "number") {
                if (!f.min.isNumeric() || !f.max.isNumeric()) {
                    ADD_FAILURE() << form.page << " " << form.id << " " << f.key << ": the page shows no min and max";
                } else {
                    tryValue("min", f.min, kTake);
                    tryValue("max", f.max, kTake);
                    tryValue("below min", f.min.asDouble() - 1, kRefuse);
                    if (f.max.asDouble() < 9e15) tryValue("above max", f.max.asDouble() + 1, kRefuse);
                }
                tryValue("-5", -5, f.min.isNumeric() && f.min.asDouble() > -5 ? kRefuse : kEither);
                tryRaw("1e20", "1e20", Json::Value(1e20), kRefuse);
                tryValue("1.5", 1.5, kRefuse);
                tryValue("abc", "abc", kRefuse);
                // A form of texts empties a number to clear it.
                tryValue("empty", "", form.texts ? kEither : kRefuse);
                tryRaw("null", "null", Json::Value(), kRefuse);
            } else if (f.kind == "switch") {
                tryValue("true", true, kTake);
                tryValue("false", false, kTake);
                if (!form.texts) {
                    tryValue("\"true\"", "true", kRefuse);
                    tryValue("1", 1, kRefuse);
                }
                tryValue("yes", "yes", kRefuse);
            } else if (f.kind == "select") {
                // A row's id must name a stored row; other choices may be any the field's rule takes.
                const bool rowId = f.key.size() > 2 && (f.key.compare(f.key.size() - 2, 2, "Id") == 0 ||
                                                        f.key.compare(f.key.size() - 2, 2, "id") == 0);
                tryValue("abc", "abc", rowId ? kRefuse : kEither);
                tryValue("987654", 987654, rowId ? kRefuse : kEither);
                tryValue("-5", -5, rowId ? kRefuse : kEither);
            } else {
                if (f.kind != "secret" && f.kind != "colour") {
                    if (!f.maxlength.isNumeric()) {
                        ADD_FAILURE() << form.page << " " << form.id << " " << f.key << ": the page shows no maxlength";
                    } else {
                        const std::string longest(f.maxlength.asUInt(), 'y');
                        tryValue("maxlength", longest, kTake);
                        tryValue("maxlength+1", longest + "y", kRefuse);
                    }
                }
                if (f.kind == "secret") tryValue("secret", "e2e+s%41 x", kTake);
                tryRaw("NUL", "\"a\\u0000b\"", Json::Value(std::string("a\0b", 3)), kRefuse);
                tryRaw("invalid UTF-8", "\"a\xff\xfe" "b\"", Json::Value("a\xff\xfe" "b"), kRefuse);
                tryValue("1 MiB", mib, kRefuse);
                if (!form.texts) tryValue("42", 42, kRefuse);
            }
        }
        mShown[form.page + " " + form.id] = {DataOf(form, id), Shown(form, id)};
        mForms[form.page + " " + form.id] = {form, id};
    }

    // A new row of a module's page: the post of a new row's name ("<row>_name", the id member
    // -1), then the id the data route shows for that name; empty (with the failure recorded)
    // when none was made.
    std::string AddModuleRow(const sPageForm& form) {
        const std::string row = form.idKey.substr(0, form.idKey.size() - std::string("__key").size());
        Json::Value body(Json::objectValue);
        body[form.idKey] = -1;
        body[row + "_name"] = "walkrow";
        const cHttpReply reply = Post(form.config, Json::FastWriter().write(body));
        const Json::Value data = Get(form.data);
        for (const std::string& id : form.rows ? form.rows(data) : std::vector<std::string>())
            if (form.view(data, id)[row + "_name"].asString() == "walkrow") return id;
        ADD_FAILURE() << form.page << " " << form.id << ": no row was made: " << reply.status << " " << reply.body;
        return "";
    }

    // What each walked form showed at its end, read again as the walk read it.
    Json::Value ShownAgain(const std::string& key) const {
        const auto& [form, id] = mForms.at(key);
        return Shown(form, id);
    }

    const std::map<std::string, std::pair<std::string, Json::Value>>& Shown() const { return mShown; }

private:
    cChatInstall& mInstall;
    std::map<std::string, std::pair<std::string, Json::Value>> mShown;
    std::map<std::string, std::pair<sPageForm, std::string>> mForms;
};

// The pages a plugin's own module draws instead of a definition's form, with the fields as the
// module posts them: the raffle's rows as "<row>_<field>" beside their id "<row>__key", a
// playlist as the library page posts it. No route shows a prize's fields but its name (the raffle
// page lists the prizes by name): with `db` (the program's database file) the walk reads the
// others from the prize's stored row; without it, a prize's name alone is walked.
std::vector<sPageForm> ModuleForms(const std::string& db = "") {
    sPageForm draws;
    draws.page = "htlocal/plugin/qxraffle/raffle.js";
    draws.id = "draws";
    draws.data = "/plugin/qxraffle/data/draw";
    draws.config = "/plugin/qxraffle/config/draw";
    draws.idKey = "draws_0__key";
    draws.view = [](const Json::Value& data, const std::string& id) {
        Json::Value shown(Json::objectValue);
        const Json::Value draw = data.isObject() && data["draws"].isObject() ? data["draws"][id] : Json::Value();
        if (draw.isObject())
            for (const std::string& name : draw.getMemberNames()) shown["draws_0_" + name] = draw[name];
        return shown;
    };
    draws.rows = [](const Json::Value& data) {
        return data.isObject() && data["draws"].isObject() ? data["draws"].getMemberNames() : std::vector<std::string>();
    };
    const auto field = [](const std::string& row, const char* key, const char* kind, Json::Value min = {},
                          Json::Value max = {}, Json::Value maxlength = {}, Json::Value options = {}) {
        return sFormField{row + "_0_" + key, kind, min, max, maxlength, options};
    };
    draws.fields = {field("draws", "name", "text", {}, {}, 64),
                    field("draws", "isenabled", "switch"),
                    field("draws", "ismultientry", "switch"),
                    field("draws", "keyword", "text", {}, {}, 16),
                    field("draws", "desc", "textarea", {}, {}, 512),
                    field("draws", "startts", "text", {}, {}, 19),
                    field("draws", "stopts", "text", {}, {}, 19),
                    field("draws", "currencyId", "select", {}, {}, {}, "/plugin/qxloyalty/options/currencies"),
                    field("draws", "currencyCost", "number", 0, 4294967295.0),
                    field("draws", "prizepoolid", "select", {}, {}, {}, "/plugin/qxraffle/options/prizepools"),
                    field("draws", "isbeheretowin", "switch"),
                    field("draws", "isautoentered", "switch")};

    // The prizes: raffle.js posts a new prize as "prize_0_<field>"; the page lists them by name.
    sPageForm prizes;
    prizes.page = "htlocal/plugin/qxraffle/raffle.js";
    prizes.id = "prizes";
    prizes.data = "/plugin/qxraffle/options/prizes";
    prizes.config = "/plugin/qxraffle/config/prize";
    prizes.idKey = "prize_0__key";
    prizes.remove = "/plugin/qxraffle/delete/prize";
    prizes.rows = [](const Json::Value& options) {
        std::vector<std::string> ids;
        for (const Json::Value& o : options.isArray() ? options : Json::Value(Json::arrayValue))
            if (o.isObject() && o["value"].asString() != "0") ids.push_back(o["value"].asString());
        return ids;
    };
    prizes.view = [db](const Json::Value& options, const std::string& id) {
        Json::Value shown(Json::objectValue);
        for (const Json::Value& o : options.isArray() ? options : Json::Value(Json::arrayValue))
            if (o.isObject() && o["value"].asString() == id) shown["prize_0_name"] = o["text"];
        if (db.empty() || !shown.isMember("prize_0_name")) return shown;
        // The rest as the prize's row holds it: its texts, its switches as 0 or 1.
        for (const char* text : {"desc", "detail"}) {
            const std::vector<std::string> v =
                Column(db, ("SELECT " + std::string(text) + " FROM qxraffle_prize WHERE prizeid=?").c_str(), id.c_str());
            if (!v.empty()) shown[std::string("prize_0_") + text] = v[0];
        }
        for (const char* flag : {"isenabled", "isvirtual"}) {
            const std::vector<std::string> v =
                Column(db, ("SELECT " + std::string(flag) + " FROM qxraffle_prize WHERE prizeid=?").c_str(), id.c_str());
            if (!v.empty()) shown[std::string("prize_0_") + flag] = v[0] != "0";
        }
        return shown;
    };
    prizes.fields = {field("prize", "name", "text", {}, {}, 256)};
    if (!db.empty())
        for (const sFormField& f : {field("prize", "desc", "textarea", {}, {}, 512), field("prize", "detail", "text", {}, {}, 256),
                                    field("prize", "isenabled", "switch"), field("prize", "isvirtual", "switch")})
            prizes.fields.push_back(f);

    // A playlist: library.js posts its "id", "name", "isenabled" (and its songs, a list of titles
    // the value table has no row for, left as stored); the library's grid lists the playlists.
    sPageForm playlist;
    playlist.page = "htlocal/plugin/qxmusic/library.js";
    playlist.id = "playlist";
    playlist.data = "/plugin/qxmusic/data/playlist";
    playlist.config = "/plugin/qxmusic/config/playlist";
    playlist.list = "/plugin/qxmusic/data/playlists";
    playlist.addable = true;
    playlist.remove = "/plugin/qxmusic/delete/playlist";
    playlist.fields = {sFormField{"name", "text", {}, {}, 64, {}}, sFormField{"isenabled", "switch", {}, {}, {}, {}}};
    return {draws, prizes, playlist};
}

// The routes that change one setting named in the post ({"field", "value"}, or the same in the
// query): a field the route does not change is refused naming it, with nothing stored.
const std::vector<std::string>& FieldRoutes() {
    static const std::vector<std::string> routes = {"/plugin/qxmusic/set/config", "/plugin/qxsfx/set/config",
                                                    "/plugin/qxcsgo/set/config", "/plugin/qxalert/set/config"};
    return routes;
}

// Storing routes (POST or PUT in the route table) that no walk covers, each with why.
const std::map<std::string, std::string>& LeftOutRoutes() {
    static const std::map<std::string, std::string> leftOut = {
        // Deletes: a row goes, no value is stored.
        {"/plugin/qxalert/delete/alert", "a delete"},
        {"/plugin/qxcmds/delete/command", "a delete"},
        {"/plugin/qxcmds/delete/event", "a delete"},
        {"/plugin/qxgreet/delete/greeting", "a delete"},
        {"/plugin/qxhue/delete/device", "a delete"},
        {"/plugin/qxhue/delete/group", "a delete"},
        {"/plugin/qxhue/delete/scene", "a delete"},
        {"/plugin/qxloyalty/delete/currency", "a delete"},
        {"/plugin/qxloyalty/delete/exchange", "a delete"},
        {"/plugin/qxloyalty/delete/grant", "a delete"},
        {"/plugin/qxmedia/delete/media", "a delete"},
        {"/plugin/qxmidi/delete/channel", "a delete"},
        {"/plugin/qxmusic/delete/playlist", "a delete"},
        {"/plugin/qxmusic/delete/song", "a delete"},
        {"/plugin/qxnews/delete/article", "a delete"},
        {"/plugin/qxpastebin/delete/paste", "a delete"},
        {"/plugin/qxpoll/delete/question", "a delete"},
        {"/plugin/qxquote/delete/quote", "a delete"},
        {"/plugin/qxraffle/delete/draw", "a delete"},
        {"/plugin/qxraffle/delete/entry", "a delete"},
        {"/plugin/qxraffle/delete/prize", "a delete"},
        {"/plugin/qxraffle/delete/prizepool", "a delete"},
        {"/plugin/qxsfx/delete/sfx", "a delete"},
        {"/plugin/qxspeech/delete/grammar", "a delete"},
        {"/plugin/qxsplatter/delete/splat", "a delete"},
        {"/plugin/qxtimer/delete/timer", "a delete"},
        // Actions: a table put back to its first rows, a test shown on the overlays or played, a
        // scan started, a song's details asked for again, a paste sent to Pastebin.
        {"/plugin/qxalert/reset/alerts", "an action: the alerts put back to the first ones"},
        {"/plugin/qxcmds/reset/cmds", "an action: the commands put back to the first ones"},
        {"/plugin/qxmedia/reset/media", "an action: the media library put back to the first files"},
        {"/plugin/qxalert/test", "an action: a test alert shown"},
        {"/plugin/qxcsgo/test", "an action: a test shown on the overlay"},
        {"/plugin/qxmusic/test", "an action: a video played in the player"},
        {"/plugin/qxsfx/test", "an action: an effect played"},
        {"/plugin/qxsplatter/test", "an action: a test splat shown"},
        {"/plugin/qxhue/test", "an action sent to the Hue bridge (no method filter: any method asks)"},
        {"/plugin/qxmusic/import/local", "an action: a folder scanned for music"},
        {"/plugin/qxmusic/refresh/song", "an action: a song's details asked for again"},
        {"/plugin/qxpastebin/create/paste", "an action sent to Pastebin, a peer"},
        // Actions sent to the Hue bridge, a peer: the lamps, groups and scenes are the bridge's.
        {"/plugin/qxhue/set/bridge", "an action sent to the Hue bridge"},
        {"/plugin/qxhue/set/group", "an action sent to the Hue bridge"},
        {"/plugin/qxhue/set/light", "an action sent to the Hue bridge"},
        {"/plugin/qxhue/set/scene", "an action sent to the Hue bridge"},
        // Posts of peers, not of a page: each has its peer's tests.
        {"/plugin/qxcsgo/gamestate", "the game's own reports (a peer)"},
        {"/plugin/qxpaypal/ipn", "PayPal's notifications (a peer)"},
        // Sign-ins and the web server's own routes.
        {"/basic_auth", "a sign-in (no method filter: the web server's own)"},
        {"/config", "the web server's own report of its settings (no method filter); stores nothing"},
        {"/memory", "the web server's own memory report (no method filter); stores nothing"},
        // Uploads: a file stored by the web server, whose row the plugin records.
        {"/media", "uploads (no method filter: PUT stores a file, DELETE removes one)"},
        {"/media/qxalert", "uploads (no method filter)"},
        {"/media/qxcsgo", "uploads (no method filter)"},
        {"/media/qxmedia", "uploads (no method filter)"},
        {"/media/qxpoll", "uploads"},
        {"/media/qxqueue", "uploads"},
        {"/media/qxsfx", "uploads (no method filter)"},
        // Data routes registered without a method filter: any method reads, none stores.
        {"/viewers/data/search", "a grid's data (no method filter); stores nothing"},
        {"/viewers/data/typeahead", "a list's data (no method filter); stores nothing"},
        {"/plugin/qxhue/data/device", "data (no method filter); stores nothing"},
        {"/plugin/qxhue/data/devices", "data (no method filter); stores nothing"},
        {"/plugin/qxhue/data/group", "data (no method filter); stores nothing"},
        {"/plugin/qxhue/data/groups", "data (no method filter); stores nothing"},
        {"/plugin/qxhue/data/plugin", "data (no method filter); stores nothing"},
        {"/plugin/qxhue/data/scene", "data (no method filter); stores nothing"},
        {"/plugin/qxhue/data/scenes", "data (no method filter); stores nothing"},
        {"/plugin/qxhue/options/groupclass", "a list (no method filter); stores nothing"},
        {"/plugin/qxhue/options/grouptype", "a list (no method filter); stores nothing"},
        // Storing routes of module pages the walk does not cover yet: each plugin's tests hold
        // their rules.
        {"/plugin/qxcmds/config/selectshelf",
         "no page posts to it: it answers every post \"Failed\" and stores nothing (the shelf's buttons are fixed)"},
        {"/plugin/qxcmds/config/shelf",
         "no page posts to it: it answers every post \"Failed\" and stores nothing (the shelf's buttons are fixed)"},
        {"/plugin/qxmusic/config/addtoplaylist",
         "adds songs to a playlist: what it stores is the playlist's songs, not the posted values (qxmusic tests)"},
        {"/plugin/qxraffle/config/prizepool", "answers Failed to every post: pools are not edited through it"},
        {"/plugin/qxloyalty/config/exchange", "left unanswered: exchange rates are edited through their grid"},
    };
    return leftOut;
}

// Forms the walk leaves alone, each with why.
const std::map<std::string, std::string>& SkippedForms() {
    static const std::map<std::string, std::string> skipped = {
        // A changed port moves the web server; the walk would lose the program.
        {"/admin/config/httpd", "moves the web server"},
        // The plugin list's switch (its rows are the plugins): checked above by its own rule, and
        // walking it would switch the plugins the walk goes on to off.
        {"/plugin/config", "the plugin list's switch, checked above"},
    };
    return skipped;
}

TEST(ChirpadooFormWalkE2E, EveryFieldOfEveryFormKeepsThePagesRuleAndStoresExactlyWhatWasPosted) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    std::unique_ptr<cProgram> program = StartInstalled(install, certs);
    if (!program) return;
    // The plugins that are off at the first start too.
    for (const char* plugin : {"qxdlive", "qxsteam", "qxsmashcast"}) {
        Json::Value load(Json::objectValue);
        load["name"] = plugin;
        load["isloaded"] = true;
        install.Post("/plugin/config", load);
    }
    // The plugin list's switch: JSON true or false only.
    for (const std::string body : {R"({"name":"qxhost","isloaded":"yes"})", R"({"name":"qxhost","isloaded":1})", "[]",
                                   "null", "{\"name\":"}) {
        const cHttpReply reply = cFormWalk(install).Post("/plugin/config", body);
        EXPECT_EQ(reply.status, 400) << body << " -> " << reply.body;
        EXPECT_TRUE(Member(cFormWalk(install).Get("/plugin/data?id=qxhost"), "isloaded").asBool()) << body;
    }

    std::vector<sPageForm> forms = PageForms();
    ASSERT_GT(forms.size(), 30u);
    for (const sPageForm& form : ModuleForms(install.Db())) forms.push_back(form);
    cFormWalk walk(install);
    for (const sPageForm& form : forms)
        if (SkippedForms().count(form.config) == 0) walk.Walk(form);

    // The one-setting routes: a field they do not change is refused by name.
    for (const std::string& route : FieldRoutes()) {
        const cHttpReply reply = walk.Post(route + "?field=zzwalk&value=1", R"({"field":"zzwalk","value":"1"})");
        EXPECT_EQ(reply.status, 400) << route << " -> " << reply.body;
        EXPECT_EQ(Said(reply.body, "message").rfind("zzwalk ", 0), 0u) << route << " -> " << reply.body;
    }

    // Every route of the program's table that takes a body that may store is walked above or
    // named with why it is not; one added later without either fails here.
    std::set<std::string> walked(FieldRoutes().begin(), FieldRoutes().end());
    for (const sPageForm& form : forms) walked.insert(form.config.substr(0, form.config.find('?')));
    for (const auto& [route, why] : SkippedForms()) walked.insert(route);
    const std::vector<cRoute> storing = StoringRoutes(install.Url(""));
    ASSERT_GT(storing.size(), 30u);
    std::set<std::string> listed;
    for (const cRoute& route : storing) {
        listed.insert(route.path);
        // The table lists every method for a route registered without a method filter.
        const bool unfiltered = route.methods.count("GET") != 0 && route.methods.count("POST") != 0 &&
                                route.methods.count("PUT") != 0 && route.methods.count("DELETE") != 0;
        if (walked.count(route.path) != 0) continue;
        // The memory report of each of the web server's pools, one route per pool.
        if (route.path.rfind("/memory/", 0) == 0 && LeftOutRoutes().count("/memory") != 0) continue;
        EXPECT_EQ(LeftOutRoutes().count(route.path), 1u)
            << route.path << (unfiltered ? " (no method filter)" : "") << " takes a body that may store, and is neither walked nor left out with why";
    }
    for (const auto& [route, why] : LeftOutRoutes())
        EXPECT_EQ(listed.count(route), 1u) << route << " is left out (" << why << ") but the program has no such storing route";

    // What was stored is what a restart reads back.
    program = Restart(install, std::move(program), certs);
    if (HasFatalFailure()) return;
    for (const auto& [form, shown] : walk.Shown())
        EXPECT_TRUE(walk.ShownAgain(form) == shown.second)
            << form << " changed across a restart to " << Short(walk.ShownAgain(form));
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// --- Every form's save with its commit failing ---------------------------------------------------

// A change of one field the form would store: a switch turned, a number moved to a bound, a text
// or colour of its own, another offered choice; null when the field offers none.
Json::Value ChangedValue(const cFormWalk& walk, const sPageForm& form, const sFormField& f, const Json::Value& now,
                         int n) {
    Json::Value v;
    if (f.kind == "switch") v = !(now.isBool() ? now.asBool() : now.asString() == "true");
    if (f.kind == "number" && f.min.isNumeric() && f.max.isNumeric())
        v = SameValue(now, f.max) ? f.min : f.max;
    if ((f.kind == "text" || f.kind == "textarea" || f.kind == "suggest") &&
        (!f.maxlength.isNumeric() || f.maxlength.asUInt() >= 8))
        v = "swept" + std::to_string(n);
    if (f.kind == "colour") v = SameValue(now, Json::Value("#123456")) ? "#654321" : "#123456";
    if (f.kind == "select") {
        const Json::Value options = f.options.isString() ? walk.Get(f.options.asString()) : f.options;
        if (options.isArray())
            for (const Json::Value& o : options) {
                const Json::Value value = o.isObject() ? o["value"] : o;
                if (!SameValue(now, value) && !(value.isString() && value.asString().empty())) {
                    v = value;
                    break;
                }
            }
    }
    if (form.texts && !v.isNull() && !v.isString()) {
        const std::string t = Json::FastWriter().write(v);
        v = t.substr(0, t.size() - 1);
    }
    return v;
}

// The storing routes a page's own module posts to (not a definition's form), each as its module
// posts it: "{draw}" and the like stand for a row's id, read from the file when the post is made.
// `stores` is false for a route that changes no row (its save is the page's form, or it answers
// every post "Failed").
struct sModulePost {
    std::string route, query, body;
    bool stores = true;
};

const std::vector<sModulePost>& ModulePosts() {
    static const std::vector<sModulePost> posts = {
        // The raffle's draws and prizes (raffle.js), then the deletes of its rows.
        {"/plugin/qxraffle/config/draw", "",
         R"({"draws_0__key":-1,"draws_0_name":"swept","draws_0_keyword":"swk","draws_0_isenabled":true})"},
        {"/plugin/qxraffle/config/draw", "", R"({"draws_0__key":{draw},"draws_0_desc":"a swept description"})"},
        {"/plugin/qxraffle/config/prize", "", R"({"prize_0__key":-1,"prize_0_name":"a swept prize","prize_0_isenabled":true})"},
        {"/plugin/qxraffle/config/prizepool", "", R"({"id":{pool},"name":"swept"})", false},
        {"/plugin/qxraffle/delete/entry", "id={entry}", R"({"id":{entry}})"},
        {"/plugin/qxraffle/delete/prize", "id={prize}", R"({"id":{prize}})"},
        {"/plugin/qxraffle/delete/prizepool", "id={pool}", R"({"id":{pool}})"},
        {"/plugin/qxraffle/delete/draw", "id={draw}", R"({"id":{draw}})"},
        // The one-setting routes of the alerts' live editor, the music and the effects pages.
        {"/plugin/qxalert/set/config", "field=enableLiveEditor&value=true", R"({"field":"enableLiveEditor","value":"true"})"},
        {"/plugin/qxmusic/set/config", "field=volume&value=37", R"({"field":"volume","value":"37"})"},
        {"/plugin/qxsfx/set/config", "field=volume&value=37", R"({"field":"volume","value":"37"})"},
        // The command shelf's editing routes answer every post "Failed".
        {"/plugin/qxcmds/config/shelf", "", "{}", false},
        {"/plugin/qxcmds/config/selectshelf", "", "{}", false},
        // The music library's playlist pages (library.js).
        {"/plugin/qxmusic/config/playlist", "", R"({"id":{playlist},"name":"swept list","isenabled":true,"songs":["One"]})"},
        {"/plugin/qxmusic/config/addtoplaylist", "", R"({"playlist":{playlist},"songs":"{song}"})"},
        {"/plugin/qxmusic/delete/playlist", "id={playlist}", R"({"id":{playlist}})"},
        // The grids' deletes of rows the pages do not add: an uploaded file, a viewer's quote.
        {"/plugin/qxmedia/delete/media", "id={media}", R"({"id":{media}})"},
        {"/plugin/qxquote/delete/quote", "id={quote}", R"({"id":{quote}})"},
    };
    return posts;
}

// Storing routes of the route table that no page's form posts to, each with why the sweep leaves
// it out. A storing route added later without a form fails the sweep until it is named here.
const std::map<std::string, std::string>& RoutesWithoutAForm() {
    static const std::string readsOnly = "its handler takes any method and only reads";
    static const std::string peer = "sends an action to a device or service, or tests one; stores nothing";
    static const std::map<std::string, std::string> named = {
        {"/admin/config/httpd", "moves the web server: the sweep would lose the program"},
        {"/plugin/qxdiscord/config/channels", "its choices are the channels Discord lists; none here"},
        {"/plugin/qxhue/config/bridge", "edits rows the Hue bridge gives, none here: the Hue tests refuse its saves"},
        {"/plugin/qxhue/config/group", "edits rows the Hue bridge gives, none here: the Hue tests refuse its saves"},
        {"/plugin/qxhue/config/scene", "edits rows the Hue bridge gives, none here: the Hue tests refuse its saves"},
        {"/plugin/qxmedia/config/media", "an upload: the full-disk test covers it"},
        {"/basic_auth", "the sign-in"},
        {"/config", readsOnly},
        {"/plugin/config", "loads and unloads plugins by name"},
        {"/memory", readsOnly},
        {"/memory/audio", readsOnly},
        {"/memory/database", readsOnly},
        {"/memory/events", readsOnly},
        {"/memory/fileio", readsOnly},
        {"/memory/main", readsOnly},
        {"/memory/misc", readsOnly},
        {"/memory/network", readsOnly},
        {"/memory/stl", readsOnly},
        {"/memory/strings", readsOnly},
        {"/memory/system", readsOnly},
        {"/viewers/data/search", readsOnly},
        {"/viewers/data/typeahead", readsOnly},
        {"/plugin/qxhue/data/device", readsOnly},
        {"/plugin/qxhue/data/devices", readsOnly},
        {"/plugin/qxhue/data/group", readsOnly},
        {"/plugin/qxhue/data/groups", readsOnly},
        {"/plugin/qxhue/data/plugin", readsOnly},
        {"/plugin/qxhue/data/scene", readsOnly},
        {"/plugin/qxhue/data/scenes", readsOnly},
        {"/plugin/qxhue/options/groupclass", readsOnly},
        {"/plugin/qxhue/options/grouptype", readsOnly},
        // Uploads: the full-disk test posts files to them with the media folder on the full disk.
        {"/media", "uploads: the full-disk test covers them"},
        {"/media/qxalert", "uploads: the full-disk test covers them"},
        {"/media/qxcsgo", "uploads: the full-disk test covers them"},
        {"/media/qxmedia", "uploads: the full-disk test covers them"},
        {"/media/qxpoll", "uploads: the full-disk test covers them"},
        {"/media/qxqueue", "uploads: the full-disk test covers them"},
        {"/media/qxsfx", "uploads: the full-disk test covers them"},
        {"/plugin/qxalert/test", peer},
        {"/plugin/qxcsgo/test", peer},
        {"/plugin/qxhue/test", peer},
        {"/plugin/qxmusic/test", peer},
        {"/plugin/qxsfx/test", peer},
        {"/plugin/qxsplatter/test", peer},
        {"/plugin/qxhue/set/bridge", peer},
        {"/plugin/qxhue/set/group", peer},
        {"/plugin/qxhue/set/light", peer},
        {"/plugin/qxhue/set/scene", peer},
        // Rows another program gives (the bridge's): none here to delete.
        {"/plugin/qxhue/delete/device", "deletes rows the bridge gives; none here"},
        {"/plugin/qxhue/delete/group", "deletes rows the bridge gives; none here"},
        {"/plugin/qxhue/delete/scene", "deletes rows the bridge gives; none here"},
        {"/plugin/qxpastebin/create/paste", "posts to Pastebin, a service not here"},
        {"/plugin/qxpastebin/delete/paste", "deletes at Pastebin, a service not here"},
        {"/plugin/qxcsgo/gamestate", "the game's own reports, kept in memory"},
        {"/plugin/qxpaypal/ipn", "PayPal's notifications, answered by the payments test"},
        {"/plugin/qxloyalty/config/exchange", "left unanswered: rates are edited through the grid"},
        {"/plugin/qxloyalty/delete/exchange", "left unanswered: rates are edited through the grid"},
        {"/plugin/qxmusic/import/local", "reads a folder of songs; its own test covers a failing store"},
        {"/plugin/qxmusic/refresh/song", "asks the metadata service again"},
        {"/plugin/qxcsgo/set/config", "changes a running setting until the restart and stores nothing, by design: no commit to fail"},
    };
    return named;
}

// The pages' actions that post to a "/reset/" route, with the grids of the same page.
struct sPageAction {
    std::string page, route;
    std::vector<std::string> lists;
};

std::vector<sPageAction> ResetActions() {
    std::vector<sPageAction> actions;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(zktest::SourcePath("htlocal"))) {
        if (entry.path().filename() != "definition.json") continue;
        const Json::Value page = ParseJson(ReadFile(entry.path().string()));
        std::vector<std::string> lists, routes;
        std::function<void(const Json::Value&)> collect = [&](const Json::Value& parts) {
            for (const Json::Value& part : parts) {
                if (part["kind"].asString() == "grid" && part["list"].isString()) lists.push_back(part["list"].asString());
                if (part["kind"].asString() == "action" && part["method"].asString() == "POST" &&
                    part["route"].asString().find("/reset/") != std::string::npos)
                    routes.push_back(part["route"].asString());
                if (part["parts"].isArray()) collect(part["parts"]);
            }
        };
        collect(page["content"]);
        for (const std::string& route : routes) actions.push_back({entry.path().string(), route, lists});
    }
    return actions;
}

// Every form of every page saved with its commit failing (each write of the write-ahead log
// refused, as a full disk refuses it): the answer is 503 with the pages' message and nothing
// changed; the same save once writing works again is stored. A field whose value the route refuses
// (400) is passed over for the next one of the form.
TEST(ChirpadooFormWalkE2E, EveryFormsSaveWhoseCommitFailsAnswers503AndChangesNothing) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    install.FirstRun();
    if (HasFatalFailure()) return;
    const cRefusedWrites writes(install.Folder());
    std::unique_ptr<cProgram> program = install.Start(certs, writes.Environment());
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    for (const char* plugin : {"qxdlive", "qxsteam", "qxsmashcast"}) install.LoadPlugin(plugin);
    const auto refusing = [&](bool on) { writes.Refuse(on); };

    cFormWalk walk(install);
    std::set<std::string> formRoutes;
    int swept = 0, n = 0;
    std::set<std::string> removeRoutes;
    for (const sPageForm& form : PageForms()) {
        if (SkippedForms().count(form.config) > 0) continue;
        SCOPED_TRACE(form.page + " " + form.id);
        std::string id;
        if (!form.list.empty() && !form.addable) {
            const std::set<std::string> ids = walk.Ids(form.list);
            if (ids.empty()) continue;  // rows another program gives: none here
            id = *ids.begin();
            if (!id.empty() && id.back() == '\n') id.pop_back();
        } else if (!form.list.empty()) {
            id = walk.Add(form);
            if (id.empty()) continue;
        }
        const Json::Value before = walk.Get(walk.DataOf(form, id));
        bool done = false;
        std::vector<std::string> passed;
        for (const sFormField& f : form.fields) {
            if (done || f.kind == "secret" || f.key == "id" || f.key == form.moves || ShownOnly(form.config, f.key))
                continue;
            const Json::Value changed = ChangedValue(walk, form, f, Member(before, f.key), ++n);
            if (changed.isNull()) continue;
            Json::Value body = walk.Body(form, before, id);
            body[f.key] = changed;
            const std::string text = Json::FastWriter().write(body);
            const std::string where = form.config + " " + f.key + " = " + Short(changed);
            refusing(true);
            const cHttpReply refused = walk.Post(form.config, text);
            refusing(false);
            if (refused.status == 400) {
                passed.push_back(f.key + ": " + Said(refused.body, "message"));
                continue;
            }
            done = true;
            EXPECT_EQ(refused.status, 503) << where << " -> " << refused.body.substr(0, 300);
            EXPECT_EQ(Said(refused.body, "result"), "Failed") << where;
            EXPECT_EQ(Said(refused.body, "message"),
                      "The change could not be stored (is the disk full?); nothing was saved")
                << where;
            EXPECT_TRUE(walk.Get(walk.DataOf(form, id)) == before)
                << where << ": a save that was not stored changed " << Short(walk.Get(walk.DataOf(form, id)));
            const cHttpReply stored = walk.Post(form.config, text);
            // The admin page answers a stored change with null, the first-install page with a redirect.
            const bool redirected = SavedAsRedirect(form.config, stored);
            EXPECT_TRUE(stored.status == 200 || redirected) << where << " -> " << stored.body.substr(0, 300);
            EXPECT_TRUE(SaidStored(stored.body) || stored.body == "null" || redirected)
                << where << " -> " << stored.body.substr(0, 300);
            EXPECT_TRUE(SameValue(Member(walk.Get(walk.DataOf(form, id)), f.key), changed)) << where;
            ++swept;
        }
        // The grid's delete of the row: refused with the message and the row still listed, then done.
        if (!form.remove.empty() && form.addable && !id.empty()) {
            const std::string target = form.remove + (form.remove.find('?') == std::string::npos ? "?" : "&") + "id=" + id;
            const std::string body = "{\"id\":" + (form.texts ? "\"" + id + "\"" : id) + "}";
            const auto listed = [&] {
                for (std::string shown : walk.Ids(form.list)) {
                    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
                    if (shown == id || shown == "\"" + id + "\"") return true;
                }
                return false;
            };
            refusing(true);
            const cHttpReply refused = walk.Post(target, body);
            refusing(false);
            EXPECT_EQ(refused.status, 503) << target << " -> " << refused.body.substr(0, 300);
            EXPECT_EQ(Said(refused.body, "message"),
                      "The change could not be stored (is the disk full?); nothing was saved")
                << target;
            EXPECT_TRUE(listed()) << target << ": a delete that was not stored took the row from the list";
            const cHttpReply deleted = walk.Post(target, body);
            EXPECT_EQ(deleted.status, 200) << target << " -> " << deleted.body.substr(0, 300);
            EXPECT_FALSE(listed()) << target << ": the row is still listed after " << deleted.body.substr(0, 200);
            removeRoutes.insert(form.remove);
        }
        if (done) formRoutes.insert(form.config.substr(0, form.config.find('?')));
        // Forms whose every choice another program gives (Discord's channels) or that upload files:
        // named with the routes left out.
        if (!done && passed.empty() && RoutesWithoutAForm().count(form.config) > 0) continue;
        if (!done) {
            std::string why;
            for (const std::string& p : passed) why += "\n  " + p;
            ADD_FAILURE() << form.page << " " << form.id << " (" << form.config
                          << "): no field of the form could be saved to see its failing commit" << why;
        }
    }
    EXPECT_GT(swept, 30);

    // The pages' resets: refused with the message and every grid of the page as it was, then done.
    for (const sPageAction& action : ResetActions()) {
        SCOPED_TRACE(action.route);
        std::vector<std::set<std::string>> before;
        for (const std::string& list : action.lists) before.push_back(walk.Ids(list));
        refusing(true);
        const cHttpReply refused = walk.Post(action.route, "{}");
        refusing(false);
        EXPECT_EQ(refused.status, 503) << action.route << " -> " << refused.body.substr(0, 300);
        EXPECT_EQ(Said(refused.body, "message"), "The change could not be stored (is the disk full?); nothing was saved")
            << action.route;
        for (size_t i = 0; i < action.lists.size(); ++i)
            EXPECT_TRUE(walk.Ids(action.lists[i]) == before[i]) << action.route << ": a reset that was not stored changed "
                                                                << action.lists[i];
        const cHttpReply done = walk.Post(action.route, "{}");
        EXPECT_EQ(done.status, 200) << action.route << " -> " << done.body.substr(0, 300);
        formRoutes.insert(action.route);
    }

    // The route table's storing routes: each one a form's, or named with why it is left out.
    std::set<std::string> storingRoutes;
    for (const cRoute& route : StoringRoutes(install.Url(""))) {
        storingRoutes.insert(route.path);
        const bool aForm = formRoutes.count(route.path) > 0 || removeRoutes.count(route.path) > 0 ||
                           std::any_of(ModulePosts().begin(), ModulePosts().end(),
                                       [&](const sModulePost& post) { return post.route == route.path; });
        EXPECT_TRUE(aForm || RoutesWithoutAForm().count(route.path) > 0)
            << route.path << " takes POST or PUT, is no page's form and is not named in RoutesWithoutAForm()";
        EXPECT_FALSE(aForm && RoutesWithoutAForm().count(route.path) > 0)
            << route.path << " is swept but named in RoutesWithoutAForm() as left out";
    }
    for (const auto& [route, why] : RoutesWithoutAForm())
        EXPECT_EQ(storingRoutes.count(route), 1u) << route << " is named (" << why << ") but the program has no such storing route";
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// Every route a page's own module posts to, with its commit failing: the answer is 503 with the
// pages' message and nothing the program keeps changed (no row, no data route's answer, no file);
// the same post once writing works again is stored and answered as stored.
TEST(ChirpadooModuleRouteSweepE2E, EveryModulePostWhoseCommitFailsAnswers503AndChangesNothing) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    install.FirstRun();
    if (HasFatalFailure()) return;
    // The rows the posts change: a draw with an entry, a prize pool, songs with a playlist, a quote.
    const std::string db = install.Db();
    SeedTwitchViewer(db, "sweeper", 80200, 0);
    Exec(db, "INSERT INTO qxraffle_draw (isenabled, name, currencyid, currencycost) VALUES (1, 'seeded', 1, 0)");
    Exec(db, "INSERT INTO qxraffle_entry (drawid, viewerid, addedts) SELECT (SELECT drawid FROM qxraffle_draw WHERE "
             "name='seeded'), qxviewerid, '2026-01-01 10:00:00' FROM qxviewer WHERE nick='sweeper'");
    Exec(db, "INSERT INTO qxraffle_prizepool (name) VALUES ('seeded pool')");
    Exec(db, "INSERT INTO qxmusic_song (title, artist, yturl, ytisvalid) VALUES ('One', 'E2E', 'e2eVideo001', 1), "
             "('Two', 'E2E', 'e2eVideo002', 1)");
    Exec(db, "INSERT INTO qxmusic_playlist (name, isenabled) VALUES ('seeded list', 0)");
    Exec(db, "INSERT INTO qxquote_quote (isenabled, quote, seencount, addedbyviewerid, addedts) VALUES "
             "(1, 'a seeded quote', 0, 0, '2026-01-01 10:00:00')");
    const std::map<std::string, std::string> ids = {
        {"{draw}", "SELECT drawid FROM qxraffle_draw WHERE name='seeded'"},
        {"{entry}", "SELECT max(entryid) FROM qxraffle_entry"},
        {"{pool}", "SELECT prizepoolid FROM qxraffle_prizepool WHERE name='seeded pool'"},
        {"{prize}", "SELECT max(prizeid) FROM qxraffle_prize WHERE name='a swept prize'"},
        {"{playlist}", "SELECT id FROM qxmusic_playlist WHERE name IN ('seeded list', 'swept list')"},
        {"{song}", "SELECT id FROM qxmusic_song WHERE title='Two'"},
        {"{media}", "SELECT id FROM qxmedia_media WHERE filename LIKE '%swept%'"},
        {"{quote}", "SELECT quoteid FROM qxquote_quote WHERE quote='a seeded quote'"},
    };

    const cRefusedWrites writes(install.Folder());
    std::unique_ptr<cProgram> program = install.Start(certs, writes.Environment());
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    const auto refusing = [&](bool on) { writes.Refuse(on); };
    // A file of the media library's own, uploaded as its page uploads one.
    const std::string coin = zktest::SourcePath("htlocal/media/qxmedia/coin.png");
    ASSERT_EQ(Curl(install.Url("/media/qxmedia"), "-F 'image_files=@" + coin + ";filename=swept.png;type=image/png'").status, 200);

    const std::string media = install.Folder() + "/media";
    const std::vector<std::string> dataRoutes = DataRoutes(install.Url(""));
    ASSERT_GT(dataRoutes.size(), 20u);
    const auto print = [&] { return Print(db, install.Url(""), dataRoutes, media); };
    // What changes on its own (clocks, counters): left out of the comparison.
    std::set<std::string> noise;
    for (int i = 0; i < 3; ++i) {
        const tPrint before = print();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        for (const std::string& n : Changed(before, print())) noise.insert(n);
    }
    const auto kept = [&] {
        tPrint p = print();
        for (const std::string& n : noise) p.erase(n);
        return p;
    };
    const auto filled = [&](std::string text) {
        for (const auto& [mark, sql] : ids)
            for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), Scalar(db, sql));
        return text;
    };

    cFormWalk walk(install);
    for (const sModulePost& post : ModulePosts()) {
        const std::string target = post.route + (post.query.empty() ? "" : "?" + filled(post.query));
        const std::string body = filled(post.body);
        SCOPED_TRACE(target + " " + body);
        const tPrint before = kept();
        refusing(true);
        const cHttpReply refused = walk.Post(target, body);
        refusing(false);
        const tPrint afterRefused = kept();
        const cHttpReply stored = walk.Post(target, body);
        const tPrint afterStored = kept();
        const std::set<std::string> changed = Changed(afterRefused, afterStored);
        const bool storedSomething =
            AnyTable(changed) || std::any_of(changed.begin(), changed.end(), [](const std::string& n) { return n.rfind("file ", 0) == 0; });
        EXPECT_EQ(storedSomething, post.stores)
            << (post.stores ? "stored nothing once writing worked: " : "changed a row or file: ") << stored.status << " "
            << stored.body.substr(0, 300) << " (changed: " << Joined(changed) << ")";
        for (const std::string& name : Changed(before, afterRefused))
            ADD_FAILURE() << "a post whose commit failed changed " << name << "\n  before: "
                          << (before.count(name) ? before.at(name).substr(0, 300) : "(none)") << "\n  after:  "
                          << (afterRefused.count(name) ? afterRefused.at(name).substr(0, 300) : "(gone)");
        if (!post.stores) continue;
        EXPECT_EQ(refused.status, 503) << refused.body.substr(0, 300);
        EXPECT_EQ(Said(refused.body, "message"), "The change could not be stored (is the disk full?); nothing was saved")
            << refused.body.substr(0, 300);
        EXPECT_EQ(stored.status, 200) << stored.body.substr(0, 300);
        EXPECT_TRUE(SaidStored(stored.body)) << stored.body.substr(0, 300);
    }
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// A suite of its own: CTest runs each suite as one process under one time limit.
class SettingsUiE2E : public ChirpadooUiE2E {};

// A refused save keeps the page as typed and says what was wrong beside the field.
TEST_F(SettingsUiE2E, ARefusedSaveKeepsTheTypedValuesAndShowsTheReasonBesideTheField) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    const Json::Value stored = Route("/plugin/qxobs/data/plugin");

    Show("#/plugins/qxobs/plugin");
    ASSERT_TRUE(B().Type(Input("obshost"), "obs.example"));
    ASSERT_TRUE(B().Type(Input("obsport"), "99999"));
    ASSERT_TRUE(Save());
    const std::string message = "obsport must be between 1 and 65535";
    ASSERT_TRUE(mRun->Notice(message)) << B().Error();
    EXPECT_EQ(Value(Input("obshost")), "obs.example");
    EXPECT_EQ(Value(Input("obsport")), "99999");
    EXPECT_EQ(B().Eval("document.querySelector(" + JsText(Input("obsport")) +
                       ").closest('.field').querySelector('.field-error').textContent")
                  .asString(),
              message);
    EXPECT_EQ(B().Eval("document.querySelectorAll('main .field-error').length").asInt(), 1);
    EXPECT_EQ(Route("/plugin/qxobs/data/plugin"), stored) << "nothing stored";

    // Mended and saved again: the reason goes, the values stay.
    ASSERT_TRUE(B().Type(Input("obsport"), "4456"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update OBS: Successful")) << B().Error();
    EXPECT_EQ(B().Eval("document.querySelectorAll('main .field-error').length").asInt(), 0);
    EXPECT_EQ(Route("/plugin/qxobs/data/plugin")["obsport"].asInt(), 4456);
    EXPECT_EQ(Route("/plugin/qxobs/data/plugin")["obshost"].asString(), "obs.example");
}


// A refused row save (a timer's name over its limit in bytes, which the page's character limit
// lets through) and a refused word list keep the form as typed, the reason beside the field.
TEST_F(SettingsUiE2E, ARefusedRowOrWordListSaveKeepsTheTypedValuesAndShowsTheReason) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    const auto reasonBeside = [this](const std::string& key) {
        return B().Eval("(() => { const f = document.querySelector(" + JsText(Input(key)) +
                        ").closest('.field'); const e = f && f.querySelector('.field-error'); return e ? e.textContent : ''; })()")
            .asString();
    };

    const size_t timers = Route("/plugin/qxtimer/data/timers?page=1&rows=100")["records"].asUInt();
    Show("#/plugins/qxtimer/timer?id=-1");
    const std::string name = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 10 characters, 20 bytes
    ASSERT_TRUE(B().Type(Input("name"), name));
    ASSERT_TRUE(B().Type(Input("period"), "90"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("name must be at most 16 bytes long")) << B().Error();
    EXPECT_EQ(reasonBeside("name"), "name must be at most 16 bytes long");
    EXPECT_EQ(Value(Input("name")), name);
    EXPECT_EQ(Value(Input("period")), "90");
    EXPECT_EQ(Route("/plugin/qxtimer/data/timers?page=1&rows=100")["records"].asUInt(), timers) << "nothing stored";

    const Json::Value stored = Route("/plugin/qxmod/data/plugin");
    Show("#/plugins/qxmod/plugin");
    ASSERT_TRUE(B().Type(Input("ews[ewsWordList]"), "swatting, doxx"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("ews[ewsWordList]")) << B().Error();
    EXPECT_EQ(reasonBeside("ews[ewsWordList]").rfind("ews[ewsWordList] ", 0), 0u) << reasonBeside("ews[ewsWordList]");
    EXPECT_EQ(Value(Input("ews[ewsWordList]")), "swatting, doxx");
    EXPECT_EQ(Route("/plugin/qxmod/data/plugin"), stored) << "nothing stored";
}

}  // namespace
