#pragma once
// The factory of the script expansion library ("vqscript").
#include "zkfactory.h"

// Class ids the script factory serves.
enum eVQScriptClassId : uint32 {
    kCID_cVQScript = 389,
};

class cVQScriptFactory : public cZKFactory {
public:
    cVQScriptFactory();
    ~cVQScriptFactory() override;

    // Registers 389 (cVQScript, the script expansion service); false when it already did.
    bool Init() override;
    // False when Init has not run; the creator stays until Clear.
    bool Shutdown() override;
    const char* GetName() override { return "vqscript"; }

    bool IsInitialised() const { return mInitialised; }

private:
    bool mInitialised;
};

// Makes a script factory and hands it to the framework of the process, which keeps it and runs
// its Init. False when no framework runs or the framework refused it. The application then
// creates class 389 as interface 54 and adds it as service 387 (kSID_Script).
bool RegisterVQScriptFactory();
