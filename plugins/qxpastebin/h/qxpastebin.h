#pragma once
// The Pastebin plugin ("qxpastebin"): logs in to the streamer's Pastebin account, creates pastes
// for its script tokens and for other plugins' "create" data queries (the new paste's address
// goes into the application settings under the name the asker chose, and into chat), keeps the
// account's paste list for the admin grid and deletes pastes from it.
#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "qxdataquery.h"
#include "qxrequests.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "xmlsp.h"
#include "zkeventhandler.h"
#include "zknetman.h"
#include "zkplugin.h"

// One paste of the account as the list answer gives it.
struct cQXPastebinPaste {
    std::string mKey;  // the paste's identifier, which delete takes
    std::string mUrl;
    std::string mTitle;
    uint64 mExpireDate = 0;  // seconds since 1970; 0: never expires
};

// Reads the list answer. The service sends its <paste> elements without an enclosing element,
// so the answer is read inside an added root.
class cXmlPastebin : public XMLSP::Parser {
public:
    explicit cXmlPastebin(std::function<void(const cQXPastebinPaste&)> onPaste) : mOnPaste(std::move(onPaste)) {}
    // False when the answer is no well-formed list; the pastes read before the fault were handed on.
    bool ReadList(const std::string& answer);

    bool on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap& attributes) override;
    bool on_text(XMLSP::string text) override;
    bool on_tag_close(XMLSP::string name) override;

private:
    bool mInPaste = false;
    std::string mElement;
    cQXPastebinPaste mPaste;
    std::function<void(const cQXPastebinPaste&)> mOnPaste;
};

class cQXPastebin : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxpastebin";
    static constexpr const char* kDefaultApiUrl = "https://pastebin.com/api/api_post.php";
    static constexpr const char* kDefaultLoginUrl = "https://pastebin.com/api/api_login.php";
    static constexpr uint64 kMinListIntervalMs = 60ull * 1000;
    static constexpr uint64 kMaxListIntervalMs = 24ull * 3600 * 1000;
    static constexpr int64 kPasteGapSeconds = 5;

    cQXPastebin();
    ~cQXPastebin() override;

    // Needs the network manager, the event service and the database (false without one, nothing
    // registered). Writes the defaults at the first start, adds the routes, the data-query
    // subscription and the two script tokens.
    bool Init(uint32 number) override;
    // Withdraws routes, tokens and the subscription; answers still on the way find no plugin.
    bool Shutdown() override;
    // Lists the pastes when the list is due (enabled only).
    int32 Update(uint32, float) override;
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Reads the clipboard text; false when there is none. The platform has no clipboard of its
    // own: the default reads nothing; tests put a reader in.
    std::function<bool(std::string&)> mClipboard;

    // The service calls. Failures are logged, never reported.
    // Copies the posted settings (members present only; an empty secret keeps the stored one),
    // saves, and logs in when an account value changed or no user key is stored.
    bool ApplyPluginConfig(const Json::Value& posted);
    // `settingsKey`: the application setting that receives the new paste's address ("" none).
    void CreatePaste(const std::string& title, const std::string& text, uint32 privacy, int32 expiry,
                     const std::string& settingsKey);
    void DeletePaste(const std::string& pasteKey);
    void ListPastes();
    // The service's text for an expiry code (0..8; any other: "10M").
    static const char* ExpiryText(int32 code);

    const std::vector<cQXPastebinPaste>& Pastes() const { return mPastes; }
    uint64 ListInterval() const { return mListInterval; }
    uint64 NextList() const { return mNextList; }
    // Requests sent and not answered yet.
    uint32 Outstanding() const { return mRequests.Outstanding(); }

    uint32 OnHttp(cHttpTransaction* t);
    uint32 OnDataQuery(cDataQuery* query);
    cZKString TokenTest(const cZKString& name, cIConfig* params);
    cZKString TokenClipboard(const cZKString& name, cIConfig* params);

private:
    std::string Setting(const char* key) const;
    void SetSetting(const char* key, const std::string& value);
    void Post(const std::string& url, const std::string& form, cQXRequests::tReply reply);
    void Login();
    // The form's first pairs: the developer key and the user key.
    std::string AccountForm() const;
    void OnListAnswer(int32 status, const std::string& body);
    uint32 AnswerPlugin(cHttpTransaction* t);
    uint32 AnswerConfig(cHttpTransaction* t);
    uint32 AnswerPastes(cHttpTransaction* t);
    uint32 AnswerDelete(cHttpTransaction* t);
    uint32 AnswerEmpty(cHttpTransaction* t);

    std::vector<cQXPastebinPaste> mPastes;
    uint64 mListInterval = kMaxListIntervalMs;
    uint64 mNextList = 0;  // framework ms; the largest value while a list request is out
    int64 mNextPaste = 0;  // seconds since 1970
    cQXRequests mRequests;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<CallbackBase> mOnDataQuery;
    cZKString mUrlDataPlugin, mUrlConfigPlugin, mUrlDataPastes, mUrlDataPaste, mUrlDeletePaste, mUrlCreatePaste;
};
