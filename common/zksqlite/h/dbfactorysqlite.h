#pragma once
// The factory of the database library ("sqlite"): class 333 is the SQLite connection service.
#include "zkfactory.h"

enum eZKSQLiteClassId : uint32 {
    kCID_cDBConnectionSQLite = 333,
};

class cSQLiteFactory : public cZKFactory {
public:
    cSQLiteFactory();
    ~cSQLiteFactory() override;

    // Registers class 333; false when it already did.
    bool Init() override;
    bool Shutdown() override;
    const char* GetName() override { return "sqlite"; }

private:
    bool mInitialised;
};

// Makes the factory and hands it to the framework of the process; false when no framework runs
// or it refused the factory.
bool RegisterSQLiteFactory();
