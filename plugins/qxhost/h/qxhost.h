#pragma once
// The host plugin ("qxhost"): a switch kept for the streamer's page. It subscribes to nothing;
// host and raid events are written to the chat log's events file by the chat log plugin.
#include <json/value.h>

#include "vqhttptransaction.h"
#include "zkplugin.h"

class cQXHost : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxhost";

    cQXHost();
    ~cQXHost() override;

    // Needs the database service (false without it, nothing registered). Loads the settings
    // (switched off at the first start) and registers the two routes when there is a web server.
    bool Init(uint32 number) override;
    // Withdraws the routes; safe to call twice.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    // "enabled".
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Both routes: 1 answered, 0 not this handler's method and path.
    uint32 OnHttp(cHttpTransaction* t);

private:
    cZKString mUrlDataPlugin;
    cZKString mUrlConfigPlugin;
};
