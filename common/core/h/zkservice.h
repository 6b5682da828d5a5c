#pragma once
// The interface of every service the framework keeps by service id: start-up, shutdown and the
// three frame passes.
#include <atomic>

#include "zkobject.h"

// The slot order is the binary interface separately built modules rely on.
class cIZKService : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKService;

    // Called once, in ascending GetPriority. A service that wants per-frame calls registers
    // here with RegisterOnTick, RegisterOnPostTick or RegisterOnIdle and its own service id.
    virtual bool Init() = 0;
    // After every service's Init and the application's InitServices.
    virtual bool PostInit() = 0;
    // Called once, in descending GetPriority.
    virtual bool Shutdown() = 0;
    // Frame passes: 0 goes on, any other value ends the frame loop with that value.
    virtual int32 OnTick(uint32 tick, float& elapsed) = 0;
    virtual int32 OnPostTick(uint32 tick, float& elapsed) = 0;
    virtual int32 OnIdle(uint32 frame, float& elapsed) = 0;
    // Start-up order: lower values start first and stop last.
    virtual uint32 GetPriority() = 0;
    // Order within the frame passes: lower values run first.
    virtual uint32 GetTickPriority() = 0;
    // Used in the log lines of the stages.
    virtual const char* GetName() = 0;
    virtual void SetRegistered(bool value) = 0;
    virtual bool IsRegistered() = 0;
};

// How the frame loop reads a service's work word (cIFramework::RegisterOnTickGated and
// RegisterOnIdleGated) before it enters the service on a frame. Whoever gives the service work
// sets the word, so a frame with nothing to do does not enter the service at all.
enum eZKPassGate : uint32 {
    // Entered while the word is not 0: a count of queued work (events, messages, clients).
    kGateWhileSet = 1,
    // Entered once the pass's number reached the word: the next tick (or frame) with work.
    // Compared as the counter wraps, so a word up to 2^31 numbers ahead is "not yet".
    kGateFromNumber = 2,
    // Never entered: the loop writes the pass's number into the word, at the service's place in
    // the pass (a service whose only per-frame duty is to note the number).
    kGateStampOnly = 3,
};

// Service ids the rest of the system fetches with GetService.
enum eZKServiceId : uint32 {
    kSID_Window = 19,
    kSID_Audio = 70,
    kSID_AssetManager = 72,
    kSID_Input = 85,
    kSID_NetMan = 88,
    kSID_EventHandler = 92,
    kSID_Database = 326,
    kSID_WebServer = 363,
    kSID_Script = 387,
    kSID_WebSocketServer = 409,
};
