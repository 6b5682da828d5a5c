#pragma once
// The factory of the asset library ("asset").
#include "zkfactory.h"

// Class ids the asset factory serves.
enum eZKAssetClassId : uint32 {
    kCID_cZKAssetManager = 73,
    kCID_cZKFile = 75,
    kCID_cZKRecord_Asset = 106,
    kCID_cDataSource_WexFile = 192,
    kCID_cDataSource_LocalDrive = 193,
    kCID_cZKMemFile = 260,
    kCID_cZKAsyncRequest = 354,
};

class cZKAssetFactory : public cZKFactory {
public:
    cZKAssetFactory();
    ~cZKAssetFactory() override;

    // Registers the asset classes in table order; false when it already did.
    bool Init() override;
    // False when Init has not run; the creators stay until Clear.
    bool Shutdown() override;
    const char* GetName() override { return "asset"; }

    bool IsInitialised() const { return mInitialised; }

private:
    bool mInitialised;
};

// Makes an asset factory and hands it to the framework of the process, which keeps it and runs
// its Init. False when no framework runs or the framework refused it.
bool RegisterAssetFactory();
