/*
 * Sends HTTP requests for an owner that may close or go away before the replies arrive. The public
 * calls all end in Send, which ties each reply to a shared state object. A reply reaches its
 * handler only while that state exists and is open.
 */
#include "qxrequests.h"

#include "zkhttprequest.h"
#include "zknetevents.h"

void cQXRequests::Open() {
    // Opening twice keeps the state. After a Close a new state is made, so replies to requests
    // from before it are dropped and the count starts afresh.
    if (mState && mState->mOpen) return;
    mState = std::make_shared<cState>();
}

void cQXRequests::Close() {
    // The state is kept, so late replies still count down although their handlers no longer run.
    if (mState) mState->mOpen = false;
}

bool cQXRequests::PostForm(cIZKNetMan* net, const std::string& url, const std::string& form, tReply reply,
                           cIZKNetMan::tCustomiser customiser) {
    return Send(net, cZKHttpRequest::kMethodPost, url, "", form, "application/x-www-form-urlencoded;charset=UTF-8",
                std::move(reply), std::move(customiser));
}

bool cQXRequests::Post(cIZKNetMan* net, const std::string& url, const std::string& body, const char* contentType,
                       tReply reply) {
    return Send(net, cZKHttpRequest::kMethodPost, url, "", body, contentType, std::move(reply), {});
}

bool cQXRequests::PostJson(cIZKNetMan* net, const std::string& url, const std::string& json, tReply reply) {
    return Post(net, url, json, "application/json", std::move(reply));
}

bool cQXRequests::Get(cIZKNetMan* net, const std::string& url, const std::string& query, tReply reply) {
    return Send(net, cZKHttpRequest::kMethodGet, url, query, "", "", std::move(reply), {});
}

bool cQXRequests::Send(cIZKNetMan* net, uint32 method, const std::string& url, const std::string& query,
                       const std::string& body, const char* contentType, tReply reply,
                       cIZKNetMan::tCustomiser customiser) {
    if (net == nullptr || !mState || !mState->mOpen) return false;
    // The callback holds the state weakly and does not capture `this`: it neither keeps the state
    // alive nor touches a destroyed object.
    std::weak_ptr<cState> state = mState;
    const bool sent = net->SendHTTP(
        customiser, method, cZKString(url.c_str()), cZKString(query.c_str()),
        cZKString(body.data(), body.size()), cZKString(contentType),
        [state, reply](cZKEvent_OnPacket* e) {
            std::shared_ptr<cState> live = state.lock();
            if (!live) return 1;
            // The check keeps the count from falling below zero.
            if (live->mOutstanding > 0) --live->mOutstanding;
            if (!live->mOpen) return 1;
            std::string body;
            // Copied by size, so zero bytes in the payload survive. Without an event the handler
            // gets status 0 and an empty body.
            if (e != nullptr && e->GetPayload() != nullptr)
                body.assign(reinterpret_cast<const char*>(e->GetPayload()), e->GetPayloadSize());
            reply(e != nullptr ? e->GetStatusCode() : 0, body);
            return 1;
        },
        tAutoRefCount<cIObject>(), false);
    if (sent) ++mState->mOutstanding;
    return sent;
}
