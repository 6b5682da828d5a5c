#pragma once
// The factory of the web server library ("vqweb"): the HTTP server (class 363) and the
// websocket server (class 409).
#include "zkfactory.h"

enum eVQWebClassId : uint32 {
    kCID_cVQHttpd = 363,
    kCID_cVQWebSocketD = 409,
};

class cVQWebFactory : public cZKFactory {
public:
    cVQWebFactory();
    ~cVQWebFactory() override;

    // Registers the classes of the library once; false when it already did.
    bool Init() override;
    bool Shutdown() override;
    const char* GetName() override { return "vqweb"; }

    bool IsRegistered() const { return mRegistered; }

private:
    bool mRegistered;
};

// Makes a web factory and hands it to the framework of the process. False when no framework
// runs or it refused the factory.
bool RegisterVQWebFactory();
