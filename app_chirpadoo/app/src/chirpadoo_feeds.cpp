// The dashboard's websocket channel "ChirpadooWS": the client count, the offline page answer and
// the viewers widget (add, geometry, list refresh), whose position and size the browser reports
// back and the application stores.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "chirpadoo_app.h"
#include "qxweb.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkprocess.h"
#include "chirpadoo_fw.h"

namespace {

constexpr const char* kProtocol = "ChirpadooWS";
constexpr const char* kDashboardFeed = "dashboard";
// The widget's feed name; its geometry keys are "qxviewers_<word>".
constexpr const char* kViewersFeed = "qxviewers";
// How often an offline dashboard tries the program again; the setting "offlineRetrySeconds" may
// shorten or lengthen it within these bounds.
constexpr uint32 kOfflineRetrySeconds = 15;
constexpr uint32 kOfflineRetryMin = 1;
constexpr uint32 kOfflineRetryMax = 3600;
// A browser drag reports many positions: at most one save per this many milliseconds.
constexpr uint64 kWidgetSaveIntervalMs = 1000;


cAssetKey GeometryKey(const char* word) { return cAssetKey("%s_%s", kViewersFeed, word); }

Json::Value WidgetMessage(const Json::Value& widget, const char* control) {
    Json::Value msg(Json::objectValue);
    msg["service"] = "qx";
    msg["feed"] = kDashboardFeed;
    msg["widget"] = widget["name"];
    msg["control"] = control;
    return msg;
}

}  // namespace

uint64 cChirpadoo_App::NowMs() const { return mClock ? mClock() : GetFrameworkTime(); }

uint32 cChirpadoo_App::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    if (event == nullptr) return 0;
    if (static_cast<uint32>(event->mRetryCount) != cZKString(kProtocol).GetHash()) return 0;
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        ++mWSClientCount;
        SendViewersWidget();
    } else if (event->mResult == cZKEvent_OnConnection::kDisconnect) {
        if (mWSClientCount > 0) --mWSClientCount;
    }
    return 0;
}

void cChirpadoo_App::OnDashboardFeed(const Json::Value& message) {
    if (!message.isObject()) {
        ZKLog(4, kLogNETW, "dashboard feed: the message is not a JSON object; ignored");
        return;
    }
    const Json::Value& control = message["control"];
    if (!control.isString() || control.asString() != "reqoffline") return;
    if (mWebSocketD.Get() == nullptr) return;
    cIConfig* fw = FwConfig();
    // The browser opens the offline page from the disk: it needs the absolute path.
    std::string folder = fw->GetString(kKey_AppUserPath).GetString();
    if (folder.empty() || folder[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) folder = folder.empty() ? std::string(cwd) : std::string(cwd) + "/" + folder;
    }
    Json::Value msg(Json::objectValue);
    msg["service"] = "qx";
    msg["feed"] = kDashboardFeed;
    msg["control"] = "rspoffline";
    Json::Value data(Json::objectValue);
    data["online"] = fw->GetString(kKey_HTTPD).GetString();
    data["offline"] = "file://" + folder + "/htlocal/offline.html";
    const uint32 retry = fw->GetUint32(cAssetKey("offlineRetrySeconds"), kOfflineRetrySeconds);
    data["retry"] = std::clamp(retry, kOfflineRetryMin, kOfflineRetryMax);
    msg["data"] = data;
    mWebSocketD->SendJson(cZKString(kProtocol), msg);
}

void cChirpadoo_App::OnViewersWidgetFeed(const Json::Value& message) {
    if (!message.isObject()) {
        ZKLog(4, kLogNETW, "qxviewers feed: the message is not a JSON object; ignored");
        return;
    }
    // Only the widget's own geometry: a feed text from the browser never names a setting.
    const Json::Value& feed = message["feed"];
    if (!feed.isString() || feed.asString() != kViewersFeed) {
        ZKLog(4, kLogNETW, "qxviewers feed: a message for another feed; ignored");
        return;
    }
    const Json::Value& control = message["control"];
    if (!control.isString()) return;
    const Json::Value& body = message["message"];
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return;
    const std::string what = control.asString();
    const bool position = what == "widgetPosition";
    if (!position && what != "widgetSize") return;
    int32 a = 0, b = 0;
    if (!qxweb::ReadWidgetGeometry(body, position, a, b, kViewersFeed, mDroppedGeometry)) return;
    c->SetSint32(GeometryKey(position ? "widgetPosX" : "widgetW"), a);
    c->SetSint32(GeometryKey(position ? "widgetPosY" : "widgetH"), b);
    mWidgetSavePending = true;
    SaveWidgetGeometry();
}

void cChirpadoo_App::SaveWidgetGeometry() {
    if (!mWidgetSavePending || mAppConfig.Get() == nullptr) return;
    const uint64 now = NowMs();
    if (mWidgetSaves > 0 && now < mNextWidgetSave) return;  // the tick saves the latest value later
    mWidgetSavePending = false;
    mNextWidgetSave = now + kWidgetSaveIntervalMs;
    if (mConfigNoSave) return;  // unreadable at start: kept in memory only
    ++mWidgetSaves;
    mAppConfig->Save();
}

bool cChirpadoo_App::ViewersWidgetOn() const {
    const cIConfig* c = mAppConfig.Get();
    return mWSClientCount > 0 && c != nullptr &&
           const_cast<cIConfig*>(c)->GetBool(cAssetKey("enableWidget_viewers"), false) && !mViewersWidget.isNull() &&
           mWebSocketD.Get() != nullptr;
}

Json::Value cChirpadoo_App::ViewersListMessage(const char* control) const {
    const Json::Value& widget = mViewersWidget;
    Json::Value msg(Json::objectValue);
    msg["service"] = "qx";
    msg["feed"] = widget["name"];
    msg["widget"] = widget["name"];
    msg["control"] = control;
    msg["items"] = Json::Value(Json::arrayValue);
    return msg;
}

void cChirpadoo_App::SendViewersWidget() {
    if (mViewersWidgetOverride) {
        mViewersWidgetOverride(true);
        return;
    }
    if (!ViewersWidgetOn()) return;
    cIConfig* c = mAppConfig.Get();
    const Json::Value& widget = mViewersWidget;
    const cZKString protocol(kProtocol);
    Json::Value msg = WidgetMessage(widget, "add");
    Json::Value data(Json::objectValue);
    data["src"] = widget["src"];
    msg["data"] = data;
    mWebSocketD->SendJson(protocol, msg);

    msg["control"] = "widgetPosition";
    data = Json::Value(Json::objectValue);
    data["top"] = qxweb::StoredWidgetGeometry(c, GeometryKey("widgetPosX"), true);
    data["left"] = qxweb::StoredWidgetGeometry(c, GeometryKey("widgetPosY"), true);
    msg["data"] = data;
    mWebSocketD->SendJson(protocol, msg);

    msg["control"] = "widgetSize";
    data = Json::Value(Json::objectValue);
    data["width"] = qxweb::StoredWidgetGeometry(c, GeometryKey("widgetW"), false);
    data["height"] = qxweb::StoredWidgetGeometry(c, GeometryKey("widgetH"), false);
    msg["data"] = data;
    mWebSocketD->SendJson(protocol, msg);

    mNextViewersRefresh = 0;
    RefreshViewersWidget();
}

void cChirpadoo_App::RemoveViewersWidget() {
    if (mViewersWidgetOverride) {
        mViewersWidgetOverride(false);
        return;
    }
    const Json::Value& widget = mViewersWidget;
    if (mWSClientCount <= 0 || widget.isNull() || mWebSocketD.Get() == nullptr) return;
    mWebSocketD->SendJson(cZKString(kProtocol), WidgetMessage(widget, "remove"));
}

void cChirpadoo_App::RefreshViewersWidget() {
    if (!ViewersWidgetOn()) return;
    const uint64 now = NowMs();
    if (!(now > mNextViewersRefresh)) return;
    mNextViewersRefresh = now + mViewersRefreshInterval;
    Json::Value msg = ViewersListMessage("refresh");
    for (const auto& [id, viewer] : mPresentViewers) msg["items"].append(PresentEntry(id, viewer));
    mWebSocketD->SendJson(cZKString(kProtocol), msg);
}
