#include "qxhost.h"

#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxplugin_registry.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "zkkeys.h"
#include "zkprocess.h"
#include "zkservice.h"

cQXHost::cQXHost() : mUrlDataPlugin("/plugin/qxhost/data/plugin"), mUrlConfigPlugin("/plugin/qxhost/config/plugin") {}

cQXHost::~cQXHost() = default;

bool cQXHost::Init(uint32 number) {
    mNumber = number;
    if (qxdb::FindDatabase().Get() == nullptr) return false;
    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr && !config->Load(cAssetKey::FromText(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->Save();
    }
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        web->AddUrlHandler(mUrlDataPlugin, NewCallback<cQXHost, cHttpTransaction>(
                                               this, &cQXHost::OnHttp, qxweb::Only(cZKHttpRequest::kMethodGet),
                                               "cQXHost::OnHttp"));
        web->AddUrlHandler(mUrlConfigPlugin, NewCallback<cQXHost, cHttpTransaction>(
                                                 this, &cQXHost::OnHttp, qxweb::Only(cZKHttpRequest::kMethodPost),
                                                 "cQXHost::OnHttp"));
    }
    return true;
}

bool cQXHost::Shutdown() {
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    return true;
}

int32 cQXHost::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

uint32 cQXHost::OnHttp(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodGet && path.StartsWith(mUrlDataPlugin)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = mConfig.Get() != nullptr && mConfig->GetBool(kKey_pluginEnabled, false);
        return qxweb::Answer(t, answer);
    }
    if (method == cZKHttpRequest::kMethodPost && path.StartsWith(mUrlConfigPlugin))
        return qxweb::PostSwitches(t, "Update Host Plugin Setup", mConfig.Get(), {"pluginEnabled"});
    return 0;
}

namespace {
cIPlugin* CreatecQXHost() { return new ZK_NEW(kMemMisc, "cQXHost") cQXHost(); }
const cQXPluginRegistration kRegistration(cQXHost::kPluginId, &CreatecQXHost);
}  // namespace
