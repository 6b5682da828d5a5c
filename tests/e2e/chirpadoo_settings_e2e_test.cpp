// What a settings page saves is what is stored: typed secrets and texts reach the services byte
// for byte across restarts, and every POST config route the server lists either refuses a value
// (400, nothing stored) or stores exactly what was posted.
#include <map>
#include <regex>
#include <set>

#include "chat_e2e_support.h"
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
    Json::Value on;
    on["pluginEnabled"] = true;
    install.PostOk("/plugin/qxpaypal/config/plugin", on);
    install.PostOk("/plugin/qxquote/config/plugin", on);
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
            if (reply.status == 400)
                EXPECT_TRUE(answer["message"].isString() && !answer["message"].asString().empty()) << where;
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
                if (other != member && !ShownOnly(route, other))
                    EXPECT_TRUE(after[other] == before[other])
                        << where << ": " << other << " changed as well, to " << Short(after[other]);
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

}  // namespace
