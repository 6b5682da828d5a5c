/*
 * Ties a session record to one network connection. SetConnection copies the record's id into the
 * connection's user value, so the id must be set first; Matches later accepts a connection when
 * both the pointer and that value agree. Ids come from an automatic counter in the configuration.
 */
#include "zklogin.h"

#include "assetkey.h"
#include "connectiontcp.h"
#include "vqwebsocket.h"
#include "zkcom_api.h"
#include "zkfile.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zkprocess.h"

cZKLogin::cZKLogin() : mId(0), mStartTime(0), mLastActivityTime(0), mExpireTime(0), mValue(0) {}

cZKLogin::~cZKLogin() {
    mProtocols.clear();
    mpFile.Release();
    mpWebSocket.Release();
    mpConnection.Release();
}

void cZKLogin::SetLastActivity(uint64 time) { mLastActivityTime = time; }

void cZKLogin::SetConnection(cIZKConnection* connection) {
    mStartTime = ZKNetNowMs();
    mpConnection = connection;
    if (connection != nullptr) connection->SetUserValue(static_cast<int32>(mId));
    SetLastActivity(ZKNetNowMs());
}

void cZKLogin::Reset() {
    mpConnection.Release();
    mpFile.Release();
}

bool cZKLogin::Matches(cIZKConnection* connection) const {
    return connection != nullptr && mId != 0 && connection == mpConnection.Get() &&
           static_cast<uint32>(connection->GetUserValue()) == mId;
}

uint32 cZKLogin::NextId(cIConfig& config) {
    const cAssetKey& key = kKey_LoginId;
    // A login without an id holds 0 and Matches refuses it, so a drawn 0 is thrown away.
    uint32 id = config.GetAutoUint32(key);
    while (id == 0) id = config.GetAutoUint32(key);
    return id;
}

uint32 cZKLogin::NextId() {
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* fw = com != nullptr ? com->Framework() : nullptr;
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    return config != nullptr ? NextId(*config) : 0;
}
