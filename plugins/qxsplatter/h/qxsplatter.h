#pragma once
// The splatter plugin ("qxsplatter"): viewers throw splats (images of the splat table) onto the
// browser overlays through the token qxsplatter_splat, optionally with their name; the streamer
// keeps the splats through the admin routes or from chat with qxsplatter_action.
#include <json/value.h>

#include "assetkey.h"
#include "tcallback.h"
#include "zkplugin.h"

class cHttpTransaction;
class cIVQScript;
class cIVQWebSocketD;
class cQXSplatter_Splat;

namespace qxsplatter {
constexpr const char* kPluginId = "qxsplatter";
constexpr const char* kOverlayProtocol = "QXWSOverlay";
}  // namespace qxsplatter

class cQXSplatter : public cZKPlugin {
public:
    cQXSplatter();
    ~cQXSplatter() override;
    // Needs the websocket server, the database and the script service (false at the first one
    // missing). Creates the table, loads the settings (a first run stores the plugin off),
    // registers the routes and the two tokens.
    bool Init(uint32 number) override;
    // Removes routes and both tokens; safe to call twice.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    // "enabled" and "splatters" (the splats sent).
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(qxsplatter::kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // One overlay message with the splat at a random spot; nothing without an overlay client
    // or for a disabled splat. True when it was sent.
    bool ShowSplat(cQXSplatter_Splat& splat, const cZKString& splatterer);
    cZKString OnTokenSplat(cIConfig* params);
    cZKString OnTokenAction(cIConfig* params);

    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnHttpTest(cHttpTransaction* transaction);

    uint32 GetSplatters() const { return mSplatters; }

protected:
    bool HasOverlayClients();
    void RegisterTokens();
    // "Available SPLATS : " and the enabled splats' names by name.
    static cZKString AvailableList();

    uint32 mSplatters = 0;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIVQScript> mScript;
    bool mTokensRegistered = false;
    const cZKString mUrlDataPlugin{"/plugin/qxsplatter/data/plugin"};
    const cZKString mUrlConfigPlugin{"/plugin/qxsplatter/config/plugin"};
    const cZKString mUrlTest{"/plugin/qxsplatter/test"};
    const cZKString mUrlDataSplatters{"/plugin/qxsplatter/data/splatters"};
    const cZKString mUrlDataSplat{"/plugin/qxsplatter/data/splat"};
    const cZKString mUrlConfigSplat{"/plugin/qxsplatter/config/splat"};
    const cZKString mUrlDeleteSplat{"/plugin/qxsplatter/delete/splat"};
};
