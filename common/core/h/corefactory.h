#pragma once
// The factory of the core library ("core").
#include "zkfactory.h"

// Class ids the core factory serves.
enum eZKCoreClassId : uint32 {
    kCID_cZKRecord = 106,
    kCID_cAssetKey = 123,
    kCID_cZKLibrary = 318,
};

class cCoreFactory : public cZKFactory {
public:
    cCoreFactory();
    ~cCoreFactory() override;

    // Registers 123 (cAssetKey, invalid), 318 (cZKLibrary), 106 (cZKRecord); false when it
    // already did.
    bool Init() override;
    // False when Init has not run; the class map keeps its entries.
    bool Shutdown() override;
    const char* GetName() override { return "core"; }

    bool IsRegistered() const { return mRegistered; }

private:
    bool mRegistered;
};

// Makes a core factory and hands it to the framework of the process, which keeps it and runs
// its Init. False when no framework runs or the framework refused it.
bool RegisterCoreFactory();
