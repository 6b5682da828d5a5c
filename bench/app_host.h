#pragma once
// The application's own handlers of channel events, for benchmarks that time joins the way the
// program handles them: the statistics row, the present-viewer list and the viewers widget's
// message (with one dashboard client). The framework's database, event handler and websocket
// server are the caller's and must be in place.
#include <json/value.h>

#include "chirpadoo_app.h"
#include "config.h"
#include "zkmemory.h"
#include "zknetevents.h"

inline tAutoRefCount<cChirpadoo_App> StartJoinHandlers() {
    tAutoRefCount<cChirpadoo_App> app(new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App());
    app->InitServices();
    tAutoRefCount<cPluginConfig> settings(cPluginConfig::Create());
    settings->Load(cAssetKey("chirpadoo"));
    settings->SetBool(cAssetKey("enableWidget_viewers"), true);
    app->UseAppConfig(settings.Get());
    Json::Value widget;
    widget["name"] = "qxviewers";
    widget["src"] = "/widgets/viewers.html";
    app->SetViewersWidget(widget);
    app->RegisterWebSocket();
    cZKEvent_OnConnection connect;
    connect.mResult = cZKEvent_OnConnection::kSuccess;
    connect.mRetryCount = static_cast<int32>(cZKString("ChirpadooWS").GetHash());
    app->OnWSProtocolFlowControl(&connect);
    return app;
}
