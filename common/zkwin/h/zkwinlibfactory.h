#pragma once
// The factory of the window library ("win"): the window service (20), the input service (86)
// and the mouse (82).
#include "zkfactory.h"

class cZKWinLibFactory : public cZKFactory {
public:
    cZKWinLibFactory();
    ~cZKWinLibFactory() override;

    // Registers the three classes; false when it already did.
    bool Init() override;
    // False when Init has not run.
    bool Shutdown() override;
    const char* GetName() override { return "win"; }

private:
    bool mInitialised;
};

// Makes a window-library factory and hands it to the framework of the process.
bool RegisterWinLibFactory();
