#pragma once
// Helpers for test programs.
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>

#include "zkcom_api.h"
#include "zkexit.h"
#include "zkservice.h"

// A test drops the singleton as a program's clean exit does.
inline void ZKTestDropSingleton() { ZKForgetAndFreeSingleton(); }

// The process singleton and its framework, as a program has them, for the life of the object; the
// framework and the singleton are dropped afterwards.
class cZKTestProcessFramework {
public:
    cZKTestProcessFramework() {
        ZKTestDropSingleton();
        cIZKCOM* com = VQ(cIZKCOM::kCreate);
        mFramework = com != nullptr ? com->Framework() : nullptr;
    }
    ~cZKTestProcessFramework() {
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
    }
    cZKTestProcessFramework(const cZKTestProcessFramework&) = delete;
    cZKTestProcessFramework& operator=(const cZKTestProcessFramework&) = delete;
    // Null when the singleton or the framework could not be made.
    cIFramework* Get() const { return mFramework; }

private:
    cIFramework* mFramework = nullptr;
};

// Sets (or, with null, removes) an environment variable for the life of the object and puts the
// old value back afterwards; a change of TZ also resets the C library's zone.
class cZKScopedEnv {
public:
    cZKScopedEnv(const char* name, const char* value) : mName(name) {
        const char* old = getenv(name);
        mHad = old != nullptr;
        if (mHad) mOld = old;
        Apply(mName.c_str(), value);
    }
    ~cZKScopedEnv() { Apply(mName.c_str(), mHad ? mOld.c_str() : nullptr); }
    cZKScopedEnv(const cZKScopedEnv&) = delete;
    cZKScopedEnv& operator=(const cZKScopedEnv&) = delete;

private:
    static void Apply(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        if (std::strcmp(name, "TZ") == 0) tzset();
    }
    std::string mName;
    std::string mOld;
    bool mHad = false;
};

// Sets TZ for the life of the object.
class cZKZoneGuard : public cZKScopedEnv {
public:
    explicit cZKZoneGuard(const char* zone) : cZKScopedEnv("TZ", zone) {}
};

// A service whose every operation does nothing and succeeds; test fakes derive from it (with
// their own reference counting) and override what they need.
template <class I>
class tZKTestService : public I {
public:
    bool Init() override { return true; }
    bool PostInit() override { return true; }
    bool Shutdown() override { return true; }
    int32 OnTick(uint32, float&) override { return 0; }
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return 1; }
    uint32 GetTickPriority() override { return 1; }
    const char* GetName() override { return "test service"; }
    void SetRegistered(bool) override {}
    bool IsRegistered() override { return true; }
};
