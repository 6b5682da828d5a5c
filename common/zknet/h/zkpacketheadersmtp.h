#pragma once
// SMTP framing: the line framing with 64 KiB parts.
#include "zkpacketheadertelnet.h"

class cZKPacketHeaderSMTP : public cZKPacketHeaderLine {
public:
    static constexpr uint32 kClassId = 319;
    cZKPacketHeaderSMTP() : cZKPacketHeaderLine(65536) {}
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return kClassId; }
};
