#pragma once
// The HTTP requests a plugin sends to an outside service: each answer reaches the plugin on the
// main thread with its status and body, unless the plugin has closed its requests (at Shutdown)
// before it came; the count of requests still waiting lets tests wait for the answers.
#include <functional>
#include <memory>
#include <string>

#include "zknetman.h"

class cQXRequests {
public:
    typedef std::function<void(int32 status, const std::string& body)> tReply;

    cQXRequests() { Open(); }
    ~cQXRequests() { Close(); }
    cQXRequests(const cQXRequests&) = delete;
    cQXRequests& operator=(const cQXRequests&) = delete;

    // Answers reach their replies again (a plugin's Init after a Shutdown).
    void Open();
    // Answers still on the way are dropped.
    void Close();
    // POSTs the form (application/x-www-form-urlencoded, UTF-8) to `url` through `net`; the
    // customiser may add headers or refuse (nothing is sent). False when nothing went out.
    bool PostForm(cIZKNetMan* net, const std::string& url, const std::string& form, tReply reply,
                  cIZKNetMan::tCustomiser customiser = {});
    // POSTs `body` of `contentType` to `url` through `net`.
    bool Post(cIZKNetMan* net, const std::string& url, const std::string& body, const char* contentType,
              tReply reply);
    // POSTs a JSON text (application/json) to `url`.
    bool PostJson(cIZKNetMan* net, const std::string& url, const std::string& json, tReply reply);
    // GETs `url` with `query` (already encoded, without '?').
    bool Get(cIZKNetMan* net, const std::string& url, const std::string& query, tReply reply);
    uint32 Outstanding() const { return mState ? mState->mOutstanding : 0; }

private:
    bool Send(cIZKNetMan* net, uint32 method, const std::string& url, const std::string& query,
              const std::string& body, const char* contentType, tReply reply, cIZKNetMan::tCustomiser customiser);

    struct cState {
        bool mOpen = true;
        uint32 mOutstanding = 0;
    };
    std::shared_ptr<cState> mState;
};
