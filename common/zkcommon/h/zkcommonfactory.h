#pragma once
// The factory of the common library ("common").
#include "zkfactory.h"

// Class ids the common factory serves.
enum eZKCommonClassId : uint32 {
    kCID_cZKEventHandler = 62,
    kCID_cZKEvent_OnChar = 63,
    kCID_cZKEvent_OnKey = 96,
    kCID_cConfig = 122,
    kCID_cZKFont = 248,
    kCID_cZKFontMan = 250,
};

class cZKCommonFactory : public cZKFactory {
public:
    cZKCommonFactory();
    ~cZKCommonFactory() override;

    // Registers the common classes (today 122, cConfig); false when it already did.
    bool Init() override;
    // False when Init has not run; the class map keeps its entries.
    bool Shutdown() override;
    const char* GetName() override { return "common"; }

    bool IsRegistered() const { return mRegistered; }

private:
    bool mRegistered;
};

// Makes a common factory and hands it to the framework of the process, which keeps it and
// runs its Init. False when no framework runs or the framework refused it.
bool RegisterCommonFactory();
