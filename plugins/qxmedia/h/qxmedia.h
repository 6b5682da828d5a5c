#pragma once
// The media library plugin ("qxmedia"): the admin pages of the media table (qxmedia_media,
// media_model.h), the picker lists other plugins' pages offer media from, the recording of files
// the web server stored from an upload to "/media/qxmedia", and the shipped default media
// (default_media.json beside the plugin's manifest), loaded at the first start and on a reset.
#include <json/value.h>

#include <string>

#include "vqhttptransaction.h"
#include "zkplugin.h"

class cMedia;

namespace qxmedia {
constexpr const char* kPluginId = "qxmedia";
constexpr const char* kTokenName = "qxmedia_add";
constexpr const char* kDefaultList = "default_media.json";
}  // namespace qxmedia

class cQXMedia : public cZKPlugin {
public:
    cQXMedia();
    ~cQXMedia() override;

    // Needs the database service (false without it). The first start loads the default media
    // and then stores the settings; a failed load stores nothing, so the next start tries again.
    // Routes and the token are added when their services are there.
    bool Init(uint32 number) override;
    // Removes the token and the routes; safe to call twice.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    // "name", "enabled", "assets" (0).
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(qxmedia::kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The routes: GET data and options; POST config, reset and delete; the media folder's PUT.
    // 0 for a request that is not theirs.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnHttpReset(cHttpTransaction* transaction);
    uint32 OnHttpMedia(cHttpTransaction* transaction);

    // Adds every entry of the shipped default list as a new row, all or none (one transaction).
    // False, with a log line, when the list is missing or unreadable, its root is not an object
    // or an entry could not be stored; a root without "media" stores nothing and succeeds.
    bool LoadDefaultMedia();
    // At a later start: a shipped entry whose file is in the media folder but that no row names
    // (the streamer deleted it, and the start put the file back) is added again as a new row.
    void RestoreDefaultRows();

private:
    // The shipped list's "media" entries (an empty list when it has none); false, with a log line,
    // when the list is missing or unreadable or its root is not an object.
    static bool ReadDefaultList(Json::Value& list);
    // The form of one entry as a new row; false for an entry that is no object of texts and sizes.
    static bool FillDefault(cIConfig& form, const Json::Value& entry);
    uint32 AnswerOptions(cHttpTransaction* transaction);
    uint32 AnswerDelete(cHttpTransaction* transaction);
    // Why the library keeps the row rather than delete it (a file of another page's, or one an
    // effect or an alert uses, named); empty when it may go.
    static std::string WhyKept(const cMedia& media);
    uint32 StoreMedia(cHttpTransaction* transaction);

    cZKString mRoutePluginData, mRoutePluginConfig, mRouteMedias, mRouteMedia, mRouteReset, mRouteConfigMedia,
        mRouteOptions, mRouteDelete, mRouteUpload;
};
