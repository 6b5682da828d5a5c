#pragma once
// The login record of one connection: ties the connection to the part of the program that owns
// it. Attaching stamps the connection's user value with the login id, so that the owner
// recognises the connection's events by comparing that value (and the connection) with the
// logins it holds.
#include <list>

#include "zkconnection.h"
#include "zkobject.h"
#include "zkstring.h"
#include "zktypes.h"

class cIConfig;
class cIZKFile;
class cIVQWebSocket;

class cZKLogin : public tAtomicKnown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;

    cZKLogin();
    ~cZKLogin() override;
    cZKLogin(const cZKLogin&) = delete;
    cZKLogin& operator=(const cZKLogin&) = delete;

    virtual void SetLastActivity(uint64 time);
    // Stamps the connection (when not null) with the id; restarts the start time.
    virtual void SetConnection(cIZKConnection* connection);
    // Lets the connection and the file go; the id, the websocket, the times and the value stay.
    virtual void Reset();

    uint32 GetId() const { return mId; }
    void SetId(uint32 id) { mId = id; }
    // True when the connection is this login's own: the attached one, carrying the login id. A
    // user value alone could be any unstamped connection's.
    bool Matches(cIZKConnection* connection) const;

    // The next login id from the configuration counter "LoginId". Never 0: 0 is what every
    // connection carries before anything stamps it, so a login with it would claim them all.
    static uint32 NextId(cIConfig& config);
    // The same with the framework's configuration; 0 only when there is none.
    static uint32 NextId();

    uint32 mId;
    tAutoRefCount<cIZKConnection> mpConnection;
    tAutoRefCount<cIVQWebSocket> mpWebSocket;
    uint64 mStartTime;
    uint64 mLastActivityTime;
    uint64 mExpireTime;
    uint32 mValue;
    tAutoRefCount<cIZKFile> mpFile;
    std::list<cZKString> mProtocols;
};
