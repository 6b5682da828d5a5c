#pragma once
// The news plugin ("qxnews"): the streamer's short news articles, recalled in chat through the
// token "$(qxnews_news, $articleid)" (by id, by name, else a random enabled article; optionally
// only while the stream is live). The admin routes under "/plugin/qxnews/" keep the articles and
// the settings; the settings page shows the timer "qxnews timer" of the timer plugin, which it
// creates when missing. The shipped articles (default_news.json) are imported at the first start.
#include <json/value.h>

#include "qxevents.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "zkeventhandler.h"
#include "zkplugin.h"

class cQXNews : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxnews";
    static constexpr const char* kDefaultsFile = "default_news.json";
    static constexpr const char* kTimerName = "qxnews timer";

    cQXNews();
    ~cQXNews() override;

    // Needs the database (false without it): creates the table, loads the settings (all off at
    // the first start), adds the routes, the stream-state subscription and the token when their
    // services are there, and imports the shipped articles once.
    bool Init(uint32 number) override;
    // Removes the token, the routes and the subscription; safe to call twice.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The handler of qxnews_news ("articleid"): the article's text; "" while the plugin is off,
    // while it waits for a live stream, without parameters, or when no article is found.
    cZKString OnTokenNews(const cZKString& text, cIConfig* params);
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnStreamInfo(cStreamInfo* info);

    // Adds (id -1, missing, 0 or unknown) or updates an article from the form's "id",
    // "isenabled", "article" and "name": {"title", "result"}.
    Json::Value SaveArticle(cIConfig& form);
    // Imports the shipped articles in one transaction; "loadedDefaultNews" is set only when that
    // succeeded, so a failed import is tried again at the next start. False when nothing came in.
    bool LoadDefaultNews();
    bool IsStreaming() const { return mIsStreaming; }

private:
    void RegisterTokens();
    Json::Value PluginSetup();
    // config/plugin: the posted switches (JSON true or false), each set and saved.
    Json::Value UpdatePluginSetup(cHttpTransaction* transaction);
    // config/article: a new article (id -1, none, or one no article has) or a change of a stored
    // one, each field checked; what the post leaves out keeps its value.
    Json::Value PostArticle(cHttpTransaction* transaction);

    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<CallbackBase> mStreamInfoCallback;
    bool mIsStreaming = false;
    cZKString mUrlDataPlugin, mUrlConfigPlugin, mUrlDataArticle, mUrlConfigArticle, mUrlDataArticles,
        mUrlDeleteArticle;
};
