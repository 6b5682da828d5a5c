#pragma once
// The song-metadata plugin ("qxgracenote"): asks the music-metadata web service for the albums of
// a song (artist, album, cover art, year, genre, track) on behalf of other plugins (data queries
// "search_all", "search_title_artist", "search_title" addressed to it, answered with JSON) and of
// the script token `qxgracenote_search`, whose results are said in the chat of the command.
#include <json/value.h>

#include <memory>
#include <string>

#include "qxdataquery.h"
#include "qxrequests.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "zkeventhandler.h"
#include "zknetman.h"
#include "zkplugin.h"

class cQXGracenote : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxgracenote";
    static constexpr const char* kDefaultApiUrl = "https://c284039615.web.cddbp.net/webapi/xml/1.0/";
    static constexpr const char* kDefaultClientId = "284039615-7C2E9A04D1B3F6E8A5C07D92B4E1F3A6";
    static constexpr const char* kDefaultUserId = "60928314752093186-3E5A9C1F07B4D28E6A1C53F9D0B7E24A";
    // The most albums one answer hands on.
    static constexpr uint32 kMaxAlbums = 20;
    // The longest service address and id the settings page takes.
    static constexpr int64 kMaxAddressBytes = 2048;
    static constexpr int64 kMaxIdBytes = 1024;

    // What a search asks: empty texts take no part.
    struct cSearch {
        std::string mArtist, mTitle, mAlbum;
    };
    // Where a chat search's results go: the command's chat (no service: every chat).
    struct cChatTarget {
        cZKString mService, mChannel;
        uint32 mChannelId = 0;
        uint32 mMaxResults = 0;
    };

    cQXGracenote();
    ~cQXGracenote() override;

    // Needs the network manager, the event service and the database (false without one, nothing
    // registered). Writes the defaults at the first start, adds the routes, the data-query
    // subscription and the token, and registers with the service when no user id is stored.
    bool Init(uint32 number) override;
    // Withdraws routes, token and subscription; answers still on the way find no plugin.
    bool Shutdown() override;
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The ALBUM_SEARCH request body for `search` (texts XML-escaped).
    std::string SearchBody(const cSearch& search) const;
    // The REGISTER request body.
    std::string RegisterBody() const;
    // The result of an answer: {"found": true, "gn": [...]}, {"gn": []}, {"found": false, "gn": [...]}
    // for a document that does not parse, {"found": false} for a status other than 200. At most
    // `most` albums (1 to kMaxAlbums).
    static Json::Value ReadAnswer(int32 status, const std::string& body, uint32 most);
    // The chat line of one album.
    static std::string AlbumLine(const Json::Value& album);

    uint32 Outstanding() const { return mRequests.Outstanding(); }

    uint32 OnHttp(cHttpTransaction* t);
    uint32 OnDataQuery(cDataQuery* query);
    cZKString OnSearchToken(const cZKString& name, cIConfig* params);

private:
    std::string Setting(const char* key) const;
    bool ApiRegister();
    bool ApiSearch(const cSearch& search, cQXRequests::tReply reply);
    void AnswerQuery(cDataQuery* reply, const Json::Value& result);
    void SayResults(const cChatTarget& target, const Json::Value& result);
    void Say(const cChatTarget& target, const std::string& text);

    cQXRequests mRequests;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<CallbackBase> mOnDataQuery;
    cZKString mUrlDataPlugin, mUrlConfigPlugin;
};
