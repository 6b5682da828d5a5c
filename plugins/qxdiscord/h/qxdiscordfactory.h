#pragma once
// The Discord connector's packet framing: a factory named "discord" that serves class 405, a line
// framing that cuts a byte stream into packets of whole text lines exactly as the telnet framing
// does and differs from it only in the class id it reports. Nothing asks for class 405 by a
// protocol code; it is there for CreateObject by id.
#include "zkfactory.h"
#include "zkpacketheadertelnet.h"

enum eQXDiscordClassId : uint32 {
    kCID_cQXDiscordPacketHeader = 405,
};

class cQXDiscordPacketHeader : public cZKPacketHeaderTelnet {
public:
    static constexpr uint32 kClassId = kCID_cQXDiscordPacketHeader;
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return kClassId; }
};

class cQXDiscordFactory : public cZKFactory {
public:
    // The first call registers class 405 and answers true; later calls answer false.
    bool Init() override;
    // False when Init has not run; the class stays registered.
    bool Shutdown() override;
    const char* GetName() override { return "discord"; }

    bool IsInitialised() const { return mInitialised; }

private:
    bool mInitialised = false;
};

// A new Discord packet header with count 0, or null when the memory is not there.
cIObject* CreateDiscordPacketHeader();

// Hands a Discord factory to the framework of the process unless that framework holds one
// already (a plugin made again registers nothing again). The framework's answer; true when it
// holds one already; false without a framework.
bool RegisterDiscordFactory();
