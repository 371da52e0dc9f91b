// The function list's byte layout: on i386 every operation sits at its byte
// offset of the 32-bit interface; on x86-64 the slots are pointer wide.
#include <gtest/gtest.h>

#include <cstddef>

#include "corvane/middleware.h"

namespace {

struct Member {
    const char* name;
    size_t offset;    // offsetof in this build
    size_t offset32;  // byte offset of the 32-bit interface
};

#define M(name, o) {#name, offsetof(SlotFunctionList, name), o}
const Member kMembers[] = {
    M(SlotInitialize, 8),       M(SlotEnumerate, 16),       M(SlotBeginExchange, 20),
    M(SlotEndExchange, 24),     M(SlotGetInfo, 36),         M(ContainerCreate, 88),
    M(ContainerControl, 92),    M(ContainerEnumerate, 96),  M(KeyPairGenerate, 100),
    M(CertificateWrite, 104),   M(CertificateRead, 108),    M(DeviceAuthenticate, 148),
    M(SlotControl, 216),        M(GetChallenge, 244),       M(GetDeviceInfo, 268),
    M(SlotGetSerialNumber, 324), M(SignRequest, 332),       M(KeyPairGetState, 352),
    M(Transmit, 360),           M(SelectFile, 364),         M(PublicKeyExport, 508),
};
#undef M

TEST(FunctionListLayout, OperationsAtTheirSlots) {
    for (const Member& m : kMembers) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.offset, 8 + (m.offset32 - 8) / 4 * sizeof(void*));
        if (sizeof(void*) == 4) {
            EXPECT_EQ(m.offset, m.offset32);
        }
    }
    if (sizeof(void*) == 4) {
        EXPECT_EQ(sizeof(SlotFunctionList), 588u);
    } else {
        EXPECT_EQ(sizeof(SlotFunctionList), 8 + 145 * sizeof(void*));
    }
}

TEST(FunctionListLayout, SharedRecordSizes) {
    EXPECT_EQ(sizeof(PublicKeyRecord), 2828u);
    EXPECT_EQ(sizeof(SlotInfoRecord), 576u);
    EXPECT_EQ(offsetof(SlotInfoRecord, serial), 48u);
    EXPECT_EQ(offsetof(SlotInfoRecord, serialLength), 76u);
    EXPECT_EQ(sizeof(DeviceInfoRecord), 516u);
    EXPECT_EQ(offsetof(DeviceInfoRecord, deviceNumber), 196u);
    if (sizeof(void*) == 4) {
        EXPECT_EQ(sizeof(SigningParameters), 2620u);
    }
}

}  // namespace
