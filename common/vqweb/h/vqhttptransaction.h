#pragma once
// One HTTP exchange as route handlers see it: the received request, the response they fill and
// the body text that goes out with it. The server builds one per request on its stack; a handler
// gets a pointer valid only during its call and answers within it.
#include <json/value.h>

#include <string>

#include "zkevent.h"
#include "zkhttprequest.h"
#include "zkhttpresponse.h"
#include "zkstring.h"

// Content-type codes the answer operations use (the network layer's numbering).
enum eVQContentType : uint32 {
    kVQContentHtml = 3,
    kVQContentText = 8,
    kVQContentJson = 14,
};

class cHttpTransaction : public cZKEvent {
public:
    static constexpr uint32 kIID = 366;

    cHttpTransaction();
    // Member by member; the request's header bag is shared, its query copied.
    cHttpTransaction(const cHttpTransaction& other);
    cHttpTransaction& operator=(const cHttpTransaction& other) = delete;
    ~cHttpTransaction() override;
    const char* GetName() override { return "cHttpTransaction"; }

    // Copies every field of a received request into mRequest.
    void SetRequest(const cZKHttpRequest& request);

    // The answer operations return 1, so that a handler can return their result.
    int32 SetContent(int32 contentType, const cZKString& body);
    int32 SetHtml(const cZKString& html);
    int32 SetJson(const Json::Value& value);
    // JSON already written as text (`length` bytes), answered as SetJson answers a value.
    int32 SetJsonText(const char* text, size_t length);
    int32 SetRedirect(const cZKString& url);

    cZKHttpRequest mRequest;
    cZKHttpResponse mResponse;
    cZKString mResponseBody;
    // Made by the server itself (an upload's PUT), not received from a client.
    bool mServerOwn = false;
    // Why a reader refused the request's body, for an answer of 400 that gives no reason of its
    // own; empty while none did.
    std::string mBodyRefusal;
};

// Posted after a connection was upgraded to the websocket protocol; the websocket server takes
// the connection over when it arrives.
class cZKLogin;
class cZKEvent_OnLogin : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnLogin;

    cZKEvent_OnLogin();
    ~cZKEvent_OnLogin() override;
    const char* GetName() override { return "cZKEvent_OnLogin"; }

    tAutoRefCount<cZKLogin> mLogin;
};
