#pragma once
// The lyrics plugin ("qxlyrics"): the script token `qxlyrics_search` asks the lyrics web service
// for a song's lyrics; a found song's reply is kept (served at data/current) and the dashboard's
// "qxlyrics" widget is told to open the lyrics viewer. A refused key or an unknown song is a
// local chat notice.
#include <json/value.h>

#include <string>

#include "qxdataquery.h"
#include "qxrequests.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zknetman.h"
#include "zkplugin.h"

class cQXLyrics : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxlyrics";
    static constexpr const char* kDefaultApiUrl = "https://orion.apiseeds.com";
    static constexpr const char* kViewerPage = "/plugin/qxlyrics/lyricsviewer.html";
    // The longest service address and key the settings page takes.
    static constexpr int64 kMaxAddressBytes = 2048;
    static constexpr int64 kMaxKeyBytes = 1024;

    cQXLyrics();
    ~cQXLyrics() override;

    // Needs the network manager, the event service, the websocket server and the database (false
    // without one, nothing registered). Writes the defaults at the first start, adds the routes,
    // the data-query subscription and the token.
    bool Init(uint32 number) override;
    // Withdraws routes, token and subscription; replies still on the way find no plugin.
    bool Shutdown() override;
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Asks the service for the lyrics of `title` by `artist`.
    void SearchLyrics(const std::string& artist, const std::string& title);
    // The last reply of a found song (null before one).
    const Json::Value& Current() const { return mCurrent; }
    uint32 Outstanding() const { return mRequests.Outstanding(); }

    uint32 OnHttp(cHttpTransaction* t);
    uint32 OnDataQuery(cDataQuery* query);
    cZKString TokenSearch(const cZKString& name, cIConfig* params);

private:
    std::string Setting(const char* key) const;
    void OnReply(int32 status, const std::string& body);
    void PostNotice(const std::string& text);

    Json::Value mCurrent;
    cQXRequests mRequests;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<CallbackBase> mOnDataQuery;
    cZKString mUrlDataPlugin, mUrlConfigPlugin, mUrlDataCurrent;
};
