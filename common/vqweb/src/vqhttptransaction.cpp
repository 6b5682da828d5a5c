#include "vqhttptransaction.h"

#include "zklogin.h"

namespace {

const cAssetKey& CacheControlKey() {
    static const cAssetKey key = cAssetKey::FromText("cache-control");
    return key;
}

}  // namespace

cHttpTransaction::cHttpTransaction() : cZKEvent(kIID), mRequest(0) {}

cHttpTransaction::cHttpTransaction(const cHttpTransaction& other) : cZKEvent(kIID), mRequest(0) {
    cHttpTransaction& source = const_cast<cHttpTransaction&>(other);
    SetPriority(source.GetPriority());
    SetData(source.GetData());
    SetRequest(other.mRequest);
    mResponse.CopyFrom(other.mResponse);
    mResponseBody = other.mResponseBody;
    mServerOwn = other.mServerOwn;
    mBodyRefusal = other.mBodyRefusal;
}

cHttpTransaction::~cHttpTransaction() = default;

void cHttpTransaction::SetRequest(const cZKHttpRequest& r) { mRequest.CopyFrom(r); }

int32 cHttpTransaction::SetContent(int32 contentType, const cZKString& body) {
    mResponse.SetContentType(static_cast<uint32>(contentType));
    mResponseBody = body;
    return 1;
}

int32 cHttpTransaction::SetHtml(const cZKString& html) {
    mResponse.mHeaders.SetString(CacheControlKey(), cZKString("no-cache"));
    mResponse.SetContentType(kVQContentHtml);
    mResponseBody = html;
    return 1;
}

int32 cHttpTransaction::SetJson(const Json::Value& value) {
    SetJsonText(nullptr, 0);
    mResponseBody.AssignJson(value);
    return 1;
}

int32 cHttpTransaction::SetJsonText(const char* text, size_t length) {
    mResponse.mHeaders.SetString(CacheControlKey(), cZKString("no-cache"));
    mResponse.SetContentType(kVQContentJson);
    mResponseBody.Assign(text, length);
    return 1;
}

int32 cHttpTransaction::SetRedirect(const cZKString& url) {
    mResponse.SetContentType(kVQContentHtml);
    mResponseBody = mResponse.RedirectToAdmin(url);
    return 1;
}

cZKEvent_OnLogin::cZKEvent_OnLogin() : cZKEvent(kIID) {}

cZKEvent_OnLogin::~cZKEvent_OnLogin() { mLogin = nullptr; }
