/*
 * Keeps one plugin's widget in step with the open dashboards over a websocket channel. Attach
 * supplies the sockets, settings and contents callback, and TakeDefinition supplies the widget's
 * description; Add sends nothing until there is a description, a client and a switch that is on.
 * Connections, switch changes and the first description lead to Add or Remove. In the other
 * direction, Listen routes feed messages to OnFeed, which stores a moved or resized widget under
 * the same settings keys that Add reads.
 */
#include "qxdashboard_widget.h"

#include "config_model.h"
#include "qxkeys.h"
#include "qxweb.h"
#include "zklog.h"

namespace {
cZKString Channel() { return cZKString(kKey_ChirpadooWS.GetKeyName()); }
}  // namespace

// The short form uses the plugin id as the widget name too and builds the enable setting from it:
// the id "clock" gives "enableWidget_clock".
cQXDashboardWidget::cQXDashboardWidget(const char* pluginId)
    : cQXDashboardWidget(pluginId, pluginId, cAssetKey("enableWidget_%s", pluginId).GetKeyName()) {}

cQXDashboardWidget::cQXDashboardWidget(const char* pluginId, const char* name, const char* enableSetting)
    : mId(pluginId),
      mName(name),
      mEnable(cAssetKey::FromText(enableSetting)),
      mPosXKey(kKey_widgetPosX),
      mPosYKey(kKey_widgetPosY),
      mWidthKey(kKey_widgetW),
      mHeightKey(kKey_widgetH),
      mDefinition(Json::nullValue) {}

// Besides giving the widget geometry keys of its own, this makes Add put the place inside the add
// message instead of sending position and size after it.
void cQXDashboardWidget::SetPlaceInAdd(const char* keyPrefix) {
    SetPlaceKeys(keyPrefix);
    mPlaceInAdd = true;
}

// With the prefix "clock" the first key becomes "clock_widgetPosX". Add and OnFeed share these
// four keys, so a place stored under the earlier keys is no longer read.
void cQXDashboardWidget::SetPlaceKeys(const char* keyPrefix) {
    mPosXKey = cAssetKey("%s_widgetPosX", keyPrefix);
    mPosYKey = cAssetKey("%s_widgetPosY", keyPrefix);
    mWidthKey = cAssetKey("%s_widgetW", keyPrefix);
    mHeightKey = cAssetKey("%s_widgetH", keyPrefix);
}

void cQXDashboardWidget::Attach(cIVQWebSocketD* sockets, cIConfig* settings, std::function<void()> sendContents) {
    mSockets = sockets;
    mSettings = settings;
    mSendContents = std::move(sendContents);
    // Dashboards open before this plugin (loaded again in the plugin list) are clients already.
    mClients = sockets != nullptr ? static_cast<int32>(sockets->GetClientCount(Channel())) : 0;
}

void cQXDashboardWidget::Detach() {
    // A plugin unloaded takes its widget off every open dashboard, as its switch does.
    Remove();
    // The sockets may go only after Remove, which sends through them; Send drops a message
    // silently once they are null.
    mSockets = nullptr;
    mSettings = nullptr;
    mSendContents = nullptr;
}

bool cQXDashboardWidget::IsShown() const { return HasClients() && IsSwitchedOn() && !mDefinition.isNull(); }

void cQXDashboardWidget::TakeDefinition(Json::Value& widgets) {
    if (!widgets.isArray()) return;
    // Read before the loop fills mDefinition, so a repeated definition refreshes the kept copy
    // without adding the widget a second time.
    const bool known = !mDefinition.isNull();
    for (Json::Value& widget : widgets) {
        if (!widget.isObject() || !widget["name"].isString() || widget["name"].asString() != mName.GetString()) continue;
        // The switch state goes into the caller's array as well as into the copy kept below.
        widget["enabled"] = IsSwitchedOn();
        mDefinition = widget;
    }
    // The first definition of a plugin loaded while dashboards are open: its widget goes to
    // them at once, with its contents.
    if (!known && !mDefinition.isNull()) Add();
}

void cQXDashboardWidget::OnConnection(const cZKEvent_OnConnection* event) {
    // The channel is recognised by its name's hash, carried in mRetryCount; events of other
    // channels must not touch the client count.
    if (event == nullptr || static_cast<uint32>(event->mRetryCount) != Channel().GetHash()) return;
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        // Counted before Add, which sends nothing while there are no clients.
        ++mClients;
        Add();
    } else if (event->mResult == cZKEvent_OnConnection::kDisconnect && mClients > 0) {
        // A leave without its arrival (the plugin started late) is no client.
        --mClients;
    }
}

Json::Value cQXDashboardWidget::DashboardMessage(const char* control) const {
    Json::Value message(Json::objectValue);
    message["service"] = mId.GetString();
    message["feed"] = GetDashboardString()->GetString();
    message["widget"] = mDefinition["name"];
    message["control"] = control;
    return message;
}

// Differs from DashboardMessage only in the feed: the widget's own name, where the other names the
// dashboard.
Json::Value cQXDashboardWidget::ContentsMessage(const char* control) const {
    Json::Value message = DashboardMessage(control);
    message["feed"] = mName.GetString();
    return message;
}

void cQXDashboardWidget::Listen(tAutoRefCount<CallbackBase> onConnection) {
    if (mSockets.Get() == nullptr) return;
    mSockets->AddProtocolHandler(Channel(), onConnection);
    // The handler captures this, so the feed has to be unregistered before the widget is
    // destroyed; StopListening does that.
    mSockets->RegisterFeed(mName, [this](const Json::Value& message) { OnFeed(message); });
}

void cQXDashboardWidget::StopListening(cIObject* owner) {
    if (mSockets.Get() != nullptr) {
        mSockets->UnregisterFeed(mName);
        mSockets->RemoveProtocolHandlers(owner);
    }
    // Detach comes last because it clears mSockets, which the two calls above need.
    Detach();
}

Json::Value cQXDashboardWidget::StatusMessage(bool plugin, bool comms, bool stream) const {
    Json::Value message = ContentsMessage("status");
    message.removeMember("control");
    message["plugin"] = plugin ? "Ready" : "Disabled";
    message["comms"] = comms ? "Ready" : "Disabled";
    message["stream"] = stream ? "Ready" : "Disabled";
    return message;
}

void cQXDashboardWidget::Send(const Json::Value& message) const {
    if (mSockets.Get() != nullptr) mSockets->SendJson(Channel(), message);
}

void cQXDashboardWidget::Add() {
    if (!IsShown()) return;
    Json::Value add = DashboardMessage("add");
    add["data"]["src"] = mDefinition["src"];
    if (mPlaceInAdd) {
        Json::Value& place = add["data"]["settings"];
        place["top"] = qxweb::StoredWidgetGeometry(mSettings.Get(), mPosXKey, true);
        place["left"] = qxweb::StoredWidgetGeometry(mSettings.Get(), mPosYKey, true);
        place["width"] = qxweb::StoredWidgetGeometry(mSettings.Get(), mWidthKey, false);
        place["height"] = qxweb::StoredWidgetGeometry(mSettings.Get(), mHeightKey, false);
        Send(add);
    } else {
        // The add goes first, so that the position and size after it concern a widget the
        // dashboard has been told of.
        Send(add);
        Json::Value position = DashboardMessage("widgetPosition");
        position["data"]["top"] = qxweb::StoredWidgetGeometry(mSettings.Get(), mPosXKey, true);
        position["data"]["left"] = qxweb::StoredWidgetGeometry(mSettings.Get(), mPosYKey, true);
        Send(position);
        Json::Value size = DashboardMessage("widgetSize");
        size["data"]["width"] = qxweb::StoredWidgetGeometry(mSettings.Get(), mWidthKey, false);
        size["data"]["height"] = qxweb::StoredWidgetGeometry(mSettings.Get(), mHeightKey, false);
        Send(size);
    }
    // Contents follow the add for the same reason, in both forms of placing.
    if (mSendContents) mSendContents();
}

void cQXDashboardWidget::Remove() {
    // IsShown would not do here: OnSwitch calls this for a widget that has been switched off, and
    // the dashboards must still be told.
    if (!HasClients() || mDefinition.isNull()) return;
    Send(DashboardMessage("remove"));
}

void cQXDashboardWidget::OnSwitch(uint8 change) {
    if (change == cIConfig::kChangeOff)
        Remove();
    else if (change == cIConfig::kChangeOn)
        Add();
    else if (mSendContents && IsShown())
        mSendContents();
}

void cQXDashboardWidget::OnFeed(const Json::Value& message) {
    // A message that is no object yields an empty control and returns below, so message["message"]
    // is read only from an object.
    const Json::Value& control = message.isObject() ? message["control"] : Json::Value::nullSingleton();
    const std::string what = control.isString() ? control.asString() : std::string();
    const bool position = what == "widgetPosition";
    if (!position && what != "widgetSize") {
        ZKLog(6, kLogNETW, "%s feed: unknown control: %s; nothing stored", mName.GetString(), what.c_str());
        return;
    }
    int32 a = 0, b = 0;
    if (!qxweb::ReadWidgetGeometry(message["message"], position, a, b, mName.GetString(), mDroppedGeometry)) return;
    if (mSettings.Get() == nullptr) return;
    // For a position of a = 120 and b = 40, 120 goes under mPosXKey and 40 under mPosYKey, which
    // Add reads back as top and left.
    mSettings->SetSint32(position ? mPosXKey : mWidthKey, a);
    mSettings->SetSint32(position ? mPosYKey : mHeightKey, b);
    mSettings->Save();
}
