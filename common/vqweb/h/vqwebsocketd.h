#pragma once
// What the HTTP server needs of the websocket server (service 409, interface 410): the protocol
// names it serves, offered in its own order to the server's chooser during an upgrade.
#include <functional>

#include "zkservice.h"
#include "zkstring.h"

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIVQWebSocketD : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIVQWebSocketD;

    typedef std::function<bool(const cZKString&)> tProtocolChooser;
    // Offers each registered protocol name until the chooser returns true.
    virtual void ForEachProtocol(const tProtocolChooser& chooser) = 0;
};
