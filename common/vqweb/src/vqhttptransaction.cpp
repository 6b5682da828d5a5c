#include "vqhttptransaction.h"

#include "zklogin.h"

namespace {

// Copies the entries of a store into another (the stores themselves cannot be copied).
void CopyEntries(const cConfig& from, cConfig& to) { to.Merge(const_cast<cConfig&>(from)); }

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
    CopyEntries(other.mResponse.mHeaders, mResponse.mHeaders);
    mResponse.mHeaderSize = other.mResponse.mHeaderSize;
    mResponse.mStatusCode = other.mResponse.mStatusCode;
    mResponse.mFirstTag = other.mResponse.mFirstTag;
    mResponse.mSecondTag = other.mResponse.mSecondTag;
    mResponse.mContentType = other.mResponse.mContentType;
    mResponse.mContentLength = other.mResponse.mContentLength;
    mResponse.mHeadOnly = other.mResponse.mHeadOnly;
    mResponseBody = other.mResponseBody;
    mServerOwn = other.mServerOwn;
}

cHttpTransaction::~cHttpTransaction() = default;

void cHttpTransaction::SetRequest(const cZKHttpRequest& r) {
    mRequest.mRequestId = r.mRequestId;
    mRequest.mUserValue = r.mUserValue;
    mRequest.mTransport = r.mTransport;
    mRequest.mFlags = r.mFlags;
    mRequest.mPacketRate = r.mPacketRate;
    mRequest.mpConnection = r.mpConnection;
    mRequest.mHost = r.mHost;
    mRequest.mProtocol = r.mProtocol;
    mRequest.mMethod = r.mMethod;
    mRequest.mUrl = r.mUrl;
    mRequest.mQueryText = r.mQueryText;
    mRequest.mCreated = r.mCreated;
    mRequest.mContentType = r.mContentType;
    mRequest.mContentLength = r.mContentLength;
    mRequest.mHeaderSize = r.mHeaderSize;
    mRequest.mMethodText = r.mMethodText;
    mRequest.mVersion = r.mVersion;
    mRequest.mpHeaders = r.mpHeaders;
    CopyEntries(r.mQuery, mRequest.mQuery);
    mRequest.mBody = r.mBody;
    mRequest.mRawBody = r.mRawBody;
    mRequest.mLoginId = r.mLoginId;
}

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
    mResponse.mHeaders.SetString(CacheControlKey(), cZKString("no-cache"));
    mResponse.SetContentType(kVQContentJson);
    mResponseBody.AssignJson(value);
    return 1;
}

int32 cHttpTransaction::SetRedirect(const cZKString& url) {
    mResponse.SetContentType(kVQContentHtml);
    mResponseBody = mResponse.RedirectToAdmin(url);
    return 1;
}

cZKEvent_OnLogin::cZKEvent_OnLogin() : cZKEvent(kIID) {}

cZKEvent_OnLogin::~cZKEvent_OnLogin() { mLogin = nullptr; }
