#pragma once
// The application object a program hands to the framework, and its do-nothing base.
// The framework's start-up stages, frame loop and shutdown phases call it back; a program
// derives from cZKApplication and overrides only what it needs.
#include "zkobject.h"
#include "zktypes.h"

class cIAssetKey;
class cIPlugin;
class cZKString;

// The frame passes an application takes part in (cIApplication::GetFramePasses).
enum eZKFramePass : uint32 {
    kFramePassTick = 1,
    kFramePassPostTick = 2,
    kFramePassIdle = 4,
    kFramePassAll = 7,
};

// The slot order below is the binary interface that separately built modules rely on: new
// operations go at the end.
class cIApplication : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIApplication;

    // The module instance the program was started with (null on Linux unless a program sets one).
    virtual void SetInstanceHandle(void* instance) = 0;
    virtual void* GetInstanceHandle() = 0;
    // Start-up stages; false fails the stage.
    virtual bool AddLibraries() = 0;
    virtual bool AddFactories() = 0;
    virtual bool AddServices() = 0;
    virtual bool InitPreFramework() = 0;
    // After a library loaded; the framework ignores the result.
    virtual bool OnAddLibrary(const cIAssetKey* name) = 0;
    // After every factory's PostInit; the framework ignores the result.
    virtual bool OnFactoriesAdded() = 0;
    // Between the services' Init and PostInit passes; event callbacks are subscribed here.
    virtual bool InitServices() = 0;
    virtual bool InitApplication() = 0;
    virtual bool DeactivatePlugin(cIPlugin* plugin) = 0;
    // Another plugin's interface by interface id; `out` takes a reference on success.
    virtual bool QueryPluginInterface(uint32 iid, void** out) = 0;
    // A plugin by id; `out` may be null when only presence matters.
    virtual bool GetPlugin(const cZKString& id, cIPlugin** out) = 0;
    // Frame passes: any result other than 0 ends the frame loop with that value.
    virtual int32 OnTick(uint32 tick, float& elapsed) = 0;
    virtual int32 OnPostTick(uint32 tick, float& elapsed) = 0;
    virtual int32 OnIdle(uint32 frame, float& elapsed) = 0;
    virtual void ReportProfile() = 0;
    // Shutdown phases; false ends the shutdown chain.
    virtual bool ShutdownApplication() = 0;
    virtual bool ShutdownServices() = 0;
    virtual bool ShutdownFactories() = 0;
    virtual bool ShutdownLibraries() = 0;
    virtual bool ShutdownPostFramework() = 0;
    // The frame passes whose operation (OnTick, OnPostTick, OnIdle) does anything, as
    // eZKFramePass bits: the loop does not call the others. Read when the application is set.
    virtual uint32 GetFramePasses() = 0;
};

// Every operation does nothing: stages succeed, lookups find nothing, frame passes go on.
// Allocate with new ZK_NEW(kMemSystem, "<class name>") and hand out through QueryInterface.
class cZKApplication : public tUnknown<cIApplication> {
public:
    void SetInstanceHandle(void* instance) override;
    void* GetInstanceHandle() override;
    bool AddLibraries() override;
    bool AddFactories() override;
    bool AddServices() override;
    bool InitPreFramework() override;
    bool OnAddLibrary(const cIAssetKey* name) override;
    bool OnFactoriesAdded() override;
    bool InitServices() override;
    bool InitApplication() override;
    bool DeactivatePlugin(cIPlugin* plugin) override;
    bool QueryPluginInterface(uint32 iid, void** out) override;
    bool GetPlugin(const cZKString& id, cIPlugin** out) override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnPostTick(uint32 tick, float& elapsed) override;
    int32 OnIdle(uint32 frame, float& elapsed) override;
    void ReportProfile() override;
    bool ShutdownApplication() override;
    bool ShutdownServices() override;
    bool ShutdownFactories() override;
    bool ShutdownLibraries() override;
    bool ShutdownPostFramework() override;
    // All three: a program that overrides fewer says so.
    uint32 GetFramePasses() override;
};
