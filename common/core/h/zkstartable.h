#pragma once
// The interface of objects that own worker threads.
#include "zkthread.h"

class cIZKStartable : public cISynchronized {
public:
    static constexpr uint32 kIID = kIID_cIZKStartable;
    virtual bool StartThreads(uint32 count) = 0;
    virtual bool StopThreads() = 0;
    virtual void OnThreadInit(cIZKThread* thread, uint32 index) = 0;
    virtual bool AreThreadsInState(uint32 state) = 0;
    // What every worker thread runs: finds its thread object, runs Run, then Exit.
    virtual bool ThreadMain() = 0;
    virtual uint32 Run(cIZKThread* thread) = 0;
    virtual uint32 GetInstanceId() = 0;
    virtual bool AddThread(cIZKThread* thread) = 0;
    virtual bool RemoveThread(cIZKThread* thread) = 0;
};
