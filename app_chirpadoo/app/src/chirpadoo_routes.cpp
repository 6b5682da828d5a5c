// The application's admin routes and its websocket registrations. The table's order is the
// registration order; a route's method filter lets a request of another method fall through to
// the web server's later stages.
#include "chirpadoo_app.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "zkhttprequest.h"

namespace {

// Turns a constant table into URL handlers on the web server and connects the websocket server to
// the application's member functions. RegisterRoutes walks the table, takes each path from this
// instance's mUrls or from a literal, and wraps handler and method filter in one callback.
// RegisterWebSocket puts one shared callback under two protocols, then adds the feeds and the two
// gates. The feed and gate lambdas hold a plain this pointer, so they are valid only while the
// application object lives.
enum eRouteMethod : int32 { kAny = 0, kGet = 1, kPost = 2 };

// A pointer to member carries no object; RegisterRoutes supplies this when it builds the callback.
// A handler returning 0 leaves the request to later stages.
typedef uint32 (cChirpadoo_App::*tHandler)(cHttpTransaction*);

// Rows are filled by position through the macros below, so the field order must match what they
// expand to.
struct cRoute {
    // The path from the application's own path list, or the literal text when that is null.
    const cZKString cChirpadoo_App::cUrls::*mUrl;
    const char* mLiteral;
    eRouteMethod mMethod;
    tHandler mHandler;
    const char* mName;
};

// Expands to two initialisers, mUrl and mLiteral: QX_URL(version) gives
// &cChirpadoo_App::cUrls::version, nullptr. QX_PATH fills the same pair the other way round.
#define QX_URL(member) &cChirpadoo_App::cUrls::member, nullptr
#define QX_PATH(text) nullptr, text
// Builds pointer and name from one token, so the name given to the callback cannot drift from the
// handler.
#define QX_HANDLER(name) &cChirpadoo_App::name, "cChirpadoo_App::" #name

// Pointers to members let the table be constant, without an application instance. Rows may share a
// handler, as the viewer rows do with OnHTTPViewers; it receives only the transaction, not the row
// that matched.
const cRoute kRoutes[] = {
    {QX_URL(pluginDefinition), kGet, QX_HANDLER(OnPluginDef)},
    {QX_URL(pluginClearCache), kGet, QX_HANDLER(OnHttpPluginClearCache)},
    {QX_URL(sections), kGet, QX_HANDLER(OnUrlSections)},
    {QX_URL(adminDataAdmin), kGet, QX_HANDLER(OnHttpGetAdmin)},
    {QX_URL(adminConfigAdmin), kPost, QX_HANDLER(OnHttpPostAdmin)},
    {QX_URL(adminDataGeneral), kGet, QX_HANDLER(OnHttpGetGeneral)},
    {QX_URL(adminConfigGeneral), kPost, QX_HANDLER(OnHttpPostGeneral)},
    {QX_URL(adminDataHttpd), kGet, QX_HANDLER(OnHttpGetHttpd)},
    {QX_URL(adminConfigHttpd), kPost, QX_HANDLER(OnHttpPostHttpd)},
    {QX_URL(adminDataSyslog), kGet, QX_HANDLER(OnHttpGetSyslog)},
    {QX_URL(adminConfigSyslog), kPost, QX_HANDLER(OnHttpPostSyslog)},
    {QX_URL(pluginsData), kGet, QX_HANDLER(OnHttpGetPlugins)},
    {QX_URL(pluginData), kGet, QX_HANDLER(OnHttpGetPlugin)},
    {QX_URL(pluginConfig), kPost, QX_HANDLER(OnHTTPConfigPlugin)},
    {QX_URL(adminTheme), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(adminOptionsThemes), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(adminTelemetry), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(adminSendTelemetry), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(viewerOptionsViewerTypes), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(adminOptionsSyslogLevels), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(profile), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(version), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(news), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(audioOptionsOutputDrivers), kGet, QX_HANDLER(OnHttpGet)},
    {QX_URL(installData), kGet, QX_HANDLER(OnHttpGetInstall)},
    {QX_URL(installConfig), kPost, QX_HANDLER(OnHttpPostInstall)},
    {QX_URL(pluginOverlay), kGet, QX_HANDLER(OnPluginOverlay)},
    {QX_URL(update), kGet, QX_HANDLER(OnHTTPUpdate)},
    {QX_URL(viewersDataSearch), kAny, QX_HANDLER(OnHTTPViewers)},
    {QX_URL(viewersDataTypeahead), kAny, QX_HANDLER(OnHTTPViewers)},
    {QX_URL(viewersDataViewer), kGet, QX_HANDLER(OnHTTPViewers)},
    {QX_URL(viewersConfigViewer), kPost, QX_HANDLER(OnHTTPViewers)},
    {QX_URL(viewersDataStats), kGet, QX_HANDLER(OnHTTPViewerStats)},
    {QX_URL(viewersOptionsStats), kGet, QX_HANDLER(OnHTTPViewerStats)},
    {QX_PATH("/shutdown"), kGet, QX_HANDLER(OnHTTPShutdown)},
    {QX_PATH("/restart"), kGet, QX_HANDLER(OnHTTPRestart)},
    {QX_PATH("/test"), kGet, QX_HANDLER(OnHTTPTest)},
    {QX_PATH("/sitemap"), kGet, QX_HANDLER(OnHTTPSitemap)},
};

#undef QX_URL
#undef QX_PATH
#undef QX_HANDLER

std::function<bool(cHttpTransaction*)> MethodFilter(eRouteMethod method) {
    switch (method) {
        case kGet:
            return [](cHttpTransaction* t) { return t->mRequest.mMethod == cZKHttpRequest::kMethodGet; };
        case kPost:
            return [](cHttpTransaction* t) { return t->mRequest.mMethod == cZKHttpRequest::kMethodPost; };
        default:
            // An empty function means no filter for kAny. Calling it would throw
            // std::bad_function_call, so it must be tested before use.
            return {};
    }
}

}  // namespace

void cChirpadoo_App::RegisterRoutes(cIVQHttpd* httpd) {
    if (httpd == nullptr) return;
    for (const cRoute& route : kRoutes) {
        // The path is read here, once per row, so mUrls must be filled before registration.
        const cZKString path = route.mUrl != nullptr ? mUrls.*(route.mUrl) : cZKString(route.mLiteral);
        httpd->AddUrlHandler(path, NewCallback<cChirpadoo_App, cHttpTransaction>(this, route.mHandler,
                                                                                 MethodFilter(route.mMethod), route.mName));
    }
}

void cChirpadoo_App::RegisterWebSocket() {
    if (mWebSocketD.Get() == nullptr) return;
    // Kept in a member because both protocols below register this same callback; the empty braces
    // mean no filter.
    mProtocolCallback = NewCallback<cChirpadoo_App, cZKEvent_OnConnection>(
        this, &cChirpadoo_App::OnWSProtocolFlowControl, {}, "cChirpadoo_App::OnWSProtocolFlowControl");
    // Must stay the same text as kProtocol in the presence code, which sends the join and part
    // messages under it.
    mWebSocketD->AddProtocolHandler(cZKString("ChirpadooWS"), mProtocolCallback);
    // Overlay pages take broadcasts from the start, whether or not an overlay plugin runs yet;
    // the handler counts only the dashboard's clients.
    mWebSocketD->AddProtocolHandler(cZKString("QXWSOverlay"), mProtocolCallback);
    // The message arrives as a non-const reference, so a feed handler can change it in place.
    mWebSocketD->RegisterFeed(cZKString("dashboard"), [this](Json::Value& message) { OnDashboardFeed(message); });
    mWebSocketD->RegisterFeed(cZKString("qxviewers"), [this](Json::Value& message) { OnViewersWidgetFeed(message); });
    // Beside the token guard: a switched-off plugin's feeds take nothing from a widget either.
    mWebSocketD->SetFeedGate([this](const cZKString& feed) { return IsFeedOpen(feed); });
    // ... and no widget of it is on a dashboard.
    mWebSocketD->SetSendGate(
        [this](const cZKString& protocol, const Json::Value& message) { return PassWidgetMessage(protocol, message); });
}
