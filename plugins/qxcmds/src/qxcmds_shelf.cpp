// The command shelf: a dashboard widget of command buttons, driven over the dashboard's websocket
// channel, and its administration routes. Its buttons are two fixed samples for now.
#include <json/value.h>

#include "config_model.h"
#include "qxcmds.h"
#include "qxcmds_keys.h"
#include "qxkeys.h"
#include "qxweb.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zkmemory.h"

namespace {

using namespace qxcmds;

const cAssetKey kKeyPosX(cAssetKey::kConstant, "widgetPosX");
const cAssetKey kKeyPosY(cAssetKey::kConstant, "widgetPosY");
const cAssetKey kKeyWidth(cAssetKey::kConstant, "widgetW");
const cAssetKey kKeyHeight(cAssetKey::kConstant, "widgetH");

cZKString Protocol() { return cZKString(kKey_ChirpadooWS.GetKeyName()); }

// What every button press says in chat as the streamer.
constexpr const char* kShelfCommand = "!horn";

Json::Value Item(uint32 order, const char* label) {
    Json::Value item(Json::objectValue);
    item["cmdid"] = 1;
    item["order"] = Json::UInt(order);
    item["label"] = label;
    item["icon"] = "/images/icons/chirpadoo-64.png";
    // The page shows the command a button runs.
    item["cmd"] = kShelfCommand;
    return item;
}

}  // namespace

uint32 cQXCmds::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    cZKString protocol = Protocol();
    if (event == nullptr || static_cast<uint32>(event->mRetryCount) != protocol.GetHash()) return 0;
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        ++mWidgetClients;
        SendShelfWidget();
    } else if (event->mResult == cZKEvent_OnConnection::kDisconnect) {
        // Never below 0: a leave without its arrival (the plugin started late) is not a client.
        if (mWidgetClients > 0) --mWidgetClients;
    }
    return 0;
}

void cQXCmds::SendWidgetMessage(Json::Value& message, const char* control, const Json::Value* data) {
    message["control"] = control;
    if (data != nullptr)
        message["data"] = *data;
    else
        message.removeMember("data");
    if (mWebSocket.Get() != nullptr) mWebSocket->SendJson(Protocol(), message);
}

void cQXCmds::SendShelfWidget() {
    if (mWidgetClients <= 0 || mConfig.Get() == nullptr || !mConfig->GetBool(kKeyEnableShelf, false) ||
        mWidgetDefinition.isNull())
        return;
    Json::Value message(Json::objectValue);
    message["service"] = kPluginId;
    message["feed"] = GetDashboardString()->GetString();
    message["widget"] = mWidgetDefinition["name"];
    Json::Value data(Json::objectValue);
    data["src"] = mWidgetDefinition["src"];
    SendWidgetMessage(message, "add", &data);
    data = Json::Value(Json::objectValue);
    // Read signed and within bounds: an earlier version stored -5 as 4294967291.
    data["top"] = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyPosX, true);
    data["left"] = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyPosY, true);
    SendWidgetMessage(message, "widgetPosition", &data);
    data = Json::Value(Json::objectValue);
    data["width"] = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyWidth, false);
    data["height"] = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyHeight, false);
    SendWidgetMessage(message, "widgetSize", &data);
    SendShelfItems();
}

void cQXCmds::RemoveShelfWidget() {
    if (mWidgetClients <= 0 || mWidgetDefinition.isNull()) return;
    Json::Value message(Json::objectValue);
    message["service"] = kPluginId;
    message["feed"] = GetDashboardString()->GetString();
    message["widget"] = mWidgetDefinition["name"];
    SendWidgetMessage(message, "remove", nullptr);
}

void cQXCmds::SendShelfItems() {
    Json::Value message(Json::objectValue);
    message["service"] = kPluginId;
    message["feed"] = kPluginId;
    message["widget"] = mWidgetDefinition.isObject() ? mWidgetDefinition["name"] : Json::Value();
    SendWidgetMessage(message, "clear", nullptr);
    Json::Value data(Json::objectValue);
    data["id"] = 1;
    data["name"] = "test";
    data["items"] = Json::Value(Json::arrayValue);
    data["items"].append(Item(0, "label 1"));
    data["items"].append(Item(1, "label 2"));
    SendWidgetMessage(message, "items", &data);
}

void cQXCmds::OnShelfMessage(const Json::Value& message) {
    if (!message.isObject() || !message["control"].isString()) return;
    const std::string control = message["control"].asString();
    const Json::Value& body = message["message"];
    if (control == "widgetPosition" || control == "widgetSize") {
        if (mConfig.Get() == nullptr) return;
        const bool position = control == "widgetPosition";
        int32 a = 0, b = 0;
        if (!qxweb::ReadWidgetGeometry(body, position, a, b, kWidgetName, mDroppedGeometry)) return;
        mConfig->SetSint32(position ? kKeyPosX : kKeyWidth, a);
        mConfig->SetSint32(position ? kKeyPosY : kKeyHeight, b);
        mConfig->Save();
    } else if (control == "prevshelf" || control == "nextshelf") {
        SendShelfItems();
    } else if (control == "exe") {
        // The websocket server takes feed messages only from clients that passed the dashboard
        // login; the press runs as the streamer's own chat line.
        if (mEvents.Get() == nullptr) return;
        cIFramework* fw = VQ() != nullptr ? VQ()->Framework() : nullptr;
        cIConfig* app = fw != nullptr ? fw->GetConfig() : nullptr;
        tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
        if (m.Get() == nullptr) return;
        m->mFlags = kChannelMsgModerated;
        m->mService = *GetQXString();
        m->mTargetService = kPluginId;
        if (app != nullptr) {
            m->mNick = app->GetString(kKey_streamer_nick);
            m->mViewerId = app->GetUint32(kKey_streamer_viewerid, 0);
        }
        m->mText = kShelfCommand;
        mEvents->PostEvent(m.Get());
    }
    // The shelf-editing controls and anything else change nothing.
}

uint32 cQXCmds::OnHttpShelves(cHttpTransaction* t) {
    struct cAnswer {
        const char* path;
        const char* title;  // null: {"id": -1}
    };
    static const cAnswer kAnswers[] = {
        {"/plugin/qxcmds/data/shelf", nullptr},
        {"/plugin/qxcmds/config/shelf", "Shelf Updated"},
        {"/plugin/qxcmds/delete/shelf", "Delete Shelf"},
        {"/plugin/qxcmds/options/selectshelf", ""},
        {"/plugin/qxcmds/data/selectshelf", nullptr},
        {"/plugin/qxcmds/config/selectshelf", "Shelf Carosel Updated"},
        {"/plugin/qxcmds/delete/selectshelf", "Delete Shelf"},
    };
    for (const cAnswer& a : kAnswers) {
        if (!t->mRequest.mUrl.StartsWith(cZKString(a.path))) continue;
        Json::Value answer(Json::objectValue);
        if (a.title == nullptr) {
            answer["id"] = -1;
        } else if (a.title[0] == '\0') {
            answer["1"] = "QXOBS";
            answer["2"] = "QXAlert";
            answer["3"] = "QXSFX";
        } else {
            answer["title"] = a.title;
            answer["result"] = "Failed";
        }
        return t->SetJson(answer);
    }
    return 0;
}
