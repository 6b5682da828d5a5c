#pragma once
// The sound-effect plugin ("qxsfx"): a streamer's command such as "!horn" = "$(qxsfx_play, horn)"
// plays one of the effects of qxsfx_sfx on the audio service's effect system (system 2) and
// takes its price from the viewer's loyalty balance. The admin routes keep the effects, their
// media files (uploaded to "/media/qxsfx", recorded in the media library) and the output.
#include <json/value.h>

#include <string>

#include "qxsfx_model.h"
#include "vqhttptransaction.h"
#include "zkaudioservice.h"
#include "zkplugin.h"

class cIVQScript;

namespace qxsfx {
constexpr const char* kPluginId = "qxsfx";
constexpr const char* kTokenName = "qxsfx_play";
// audioDevice: no output (nothing is played, the system is left alone); an id posted for a new
// effect.
constexpr uint32 kNoDriver = 0xFFFFFFFFu;
constexpr uint32 kNewRecord = 0xFFFFFFFFu;
}  // namespace qxsfx

class cQXSfx : public cZKPlugin {
public:
    cQXSfx();
    ~cQXSfx() override;

    // Needs the database, audio and script services (false without one, nothing set up).
    // Creates the table, loads the settings (the first start stores switched off, the first
    // driver and volume 100), puts system 2 on the chosen driver and volume, adds the routes
    // (with a web server) and the token.
    bool Init(uint32 number) override;
    // Removes the token and the routes; safe to call twice.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    // "enabled", "sfx" (rows of the table), "usage" (plays since the start).
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(qxsfx::kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The routes: data, test, delete and set/config; config/plugin and config/sfx; the media
    // folder's PUT and DELETE (refused, 400, for a sound that another effect or an alert plays).
    // 0 for a request that is not theirs.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnHttpMedia(cHttpTransaction* transaction);

    // The handler of qxsfx_play: plays the effect named by "id" (its id, else its exact name)
    // for the viewer "viewerid", charging its price; "" when played or silently refused, a
    // message or the listing of the effects otherwise.
    cZKString PlaySfx(const cZKString& name, cIConfig* parameters);

    uint32 GetUsage() const { return mUsage; }

private:
    // Plays the effect's file at `path` on system 2 and counts the play (row and plugin).
    void Play(cQXSfx_Sfx& sfx, const std::string& path);
    // "Available SFX : [ sfx-name (cost) ] -- " and the listed effects.
    cZKString Listing();
    void SetUpAudio();
    uint32 Device();
    Json::Value SaveSetup(cIConfig& form);
    // The effect form: an update changes only the members posted and its id must name a stored
    // effect (-1 adds one); a refusal (400) names the field and stores nothing.
    uint32 SaveSfx(cHttpTransaction* transaction);
    Json::Value TestPlay(uint32 id);
    Json::Value SetConfig(cHttpTransaction* transaction);
    // Deletes the effect, and with it its sound when RemoveUnusedUpload lets it go.
    uint32 DeleteSfx(cHttpTransaction* transaction);
    // Removes media row `mediaId` and its file when the row is a file of this plugin's upload
    // folder that no effect or alert names any more; any other row and its file stay.
    static void RemoveUnusedUpload(uint32 mediaId);
    uint32 RecordUpload(cHttpTransaction* transaction, cIConfig& form);

    uint32 mUsage = 0;
    tAutoRefCount<cIZKAudio> mAudio;
    tAutoRefCount<cIVQScript> mScript;
    cZKString mRoutePluginData, mRouteEffects, mRouteDelete, mRouteSfxData, mRoutePluginConfig, mRouteSfxConfig,
        mRouteMedia, mRouteTest, mRouteSetConfig;
    cAssetKey mKeyDevice;
};
