// The shared record's layout and accessors, and the streaming geometry derived from the block
// size, on a bare device context (no framework objects needed).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "../common/record_mapping.h"
#include "driver.h"
#include "standin/kernel/machine.h"

namespace {

// Owns a zeroed device context and a cleared shared record, linked through infoRecord, so the
// geometry functions can run with no framework objects; the override words and the ring-block
// count they read or write live in that record.
struct BareContext {
    std::unique_ptr<DeviceContext> ctx = std::make_unique<DeviceContext>();
    RecordMapping info = MakeRecordMapping();

    BareContext() {
        std::memset(ctx.get(), 0, sizeof(DeviceContext));
        ClearRecordMapping(info.get());
        ctx->infoRecord = info.get();
    }
    void setBlock(ULONG s) {
        ctx->currentBlockFrames = s;
        // Four bytes per sample, so a block of 96 frames gives 384 bytes per channel.
        ctx->blockBytesPerChannel = 4 * s;
        ComputeBufferGeometry(ctx.get());
    }
    ULONG flags() const { return vq36::Load32(&info->statistics.genericFlags); }
};

// asioBlockCount sits at the unaligned offset 0x335: byte 0x88 there and 0x44 four bytes on show
// the low 32-bit word is stored first. Each ring entry is 63 bytes from 909, with the receive time
// 59 bytes into it.
TEST(SharedRecord, FieldsSitAtTheirOffsetsAndSixtyFourBitValuesSplitLowWordFirst) {
    RecordMapping info = MakeRecordMapping();
    std::memset(info.get(), 0, sizeof(*info));
    auto* bytes = reinterpret_cast<unsigned char*>(info.get());
    vq36::Store64(&info->asioBlockCount, 0x1122334455667788ull);
    EXPECT_EQ(bytes[0x335], 0x88);
    EXPECT_EQ(bytes[0x335 + 4], 0x44);
    EXPECT_EQ(vq36::Load64(&info->asioBlockCount), 0x1122334455667788ull);
    vq36::Store32(&info->statistics.readReqSamples.values[9], 0xA1B2C3D4u);
    // The last statistics word ends on the record's last byte, so its high byte 0xA1 lands at
    // kAsioInfoBytes - 1.
    EXPECT_EQ(bytes[vq36::kAsioInfoBytes - 1], 0xA1);  // statistics end at the last byte
    vq36::Store32(&info->hidiInRing[999].receiveTimeMs, 0x01020304u);
    EXPECT_EQ(bytes[909 + 63 * 999 + 59], 0x04);
    vq36::Store32(&info->pendingUserSlips, 2);
    EXPECT_EQ(vq36::AtomicExchange32(&info->pendingUserSlips, 0), 2u);
    // After the exchange hands back 2, the byte at 0x329 must read zero.
    EXPECT_EQ(bytes[0x329], 0);
}

TEST(SharedRecord, NoLockedStepTouchesAWordAcrossACacheLine) {
    // Every locked step on shared memory, by its offset in its mapping (each mapping starts on a
    // page): the record's pending slips (the kernel's exchange), the lap words and the late
    // deliveries' word (compare-exchanges and adds), and the accumulator's samples (4-byte,
    // 8-byte and 16-byte compare-exchanges, each made only at its own alignment). The record's
    // own delivery counts could not be used: entry 0 crosses the line at 0x340.
    using vq36::CrossesCacheLine;
    EXPECT_TRUE(CrossesCacheLine(std::uintptr_t{offsetof(vq36::AsioInfo, blockDeliveryCount)}, 4));
    EXPECT_FALSE(CrossesCacheLine(std::uintptr_t{offsetof(vq36::AsioInfo, pendingUserSlips)}, 4));
    RecordMapping info = MakeRecordMapping();
    const auto base = reinterpret_cast<std::uintptr_t>(info.get());
    // With the mapping on a page boundary, an offset from base lines up with cache lines as it
    // would in any page-aligned mapping.
    ASSERT_EQ(base % 4096, 0u);
    std::set<std::uintptr_t> lines;
    // The loop runs one step past the last block: that step checks the late-mixing word in place
    // of a lap word.
    for (std::uint32_t b = 0; b <= vq36::kMaxRingBlocks; ++b) {
        const auto at = reinterpret_cast<std::uintptr_t>(b < vq36::kMaxRingBlocks
                                                             ? vq36::LapWord(info.get(), b)
                                                             : vq36::LateMixingWord(info.get())) -
                        base;
        EXPECT_GE(at, vq36::kAsioInfoBytes) << b;  // past the record
        EXPECT_LE(at + 8, vq36::kAsioInfoMappingBytes) << b;
        EXPECT_EQ(at % 8, 0u) << b;
        EXPECT_FALSE(CrossesCacheLine(at, 8)) << b;
        lines.insert(at / vq36::kCacheLineBytes);  // one line each
    }
    // A count of kMaxRingBlocks + 1 lines holds only if no two of these words share a cache line.
    EXPECT_EQ(lines.size(), vq36::kMaxRingBlocks + 1u);
    // Stepping by 4 with at + 16 kept inside the region, the 8-byte and 16-byte widths are checked
    // only at their own alignments.
    for (std::uintptr_t at = 0; at + 16 <= vq36::kPlaybackRegionBytes; at += 4) {
        ASSERT_FALSE(CrossesCacheLine(at, 4)) << at;
        if (at % 8 == 0) {
            ASSERT_FALSE(CrossesCacheLine(at, 8)) << at;
        }
        if (at % 16 == 0) {
            ASSERT_FALSE(CrossesCacheLine(at, 16)) << at;
        }
    }
}

// Ten slots: values 1 to 10 fill them, 11 and 12 wrap into slots 0 and 1, next ends at 2 and slot
// 2 still holds 3. An out-of-range next is handled as 0: the push writes slot 0 and leaves next at
// 1.
TEST(SharedRecord, StatisticsRingWrapsAfterTenAndSurvivesAGarbledIndex) {
    RecordMapping info = MakeRecordMapping();
    std::memset(info.get(), 0, sizeof(*info));
    auto& ring = info->statistics.usbRdFrames;
    for (ULONG v = 1; v <= 12; ++v) vq36::StatisticsRingPush(&ring, v);
    EXPECT_EQ(vq36::Load32(&ring.next), 2u);
    EXPECT_EQ(vq36::Load32(&ring.values[0]), 11u);
    EXPECT_EQ(vq36::Load32(&ring.values[1]), 12u);
    EXPECT_EQ(vq36::Load32(&ring.values[2]), 3u);
    vq36::Store32(&ring.next, 0xFFFFFFFF);  // a reader may scribble here
    vq36::StatisticsRingPush(&ring, 77);
    EXPECT_EQ(vq36::Load32(&ring.values[0]), 77u);
    EXPECT_EQ(vq36::Load32(&ring.next), 1u);
}

// One block size and the geometry expected for it; ringBytes is checked as ringBlocks x s x 40,
// e.g. 15 x 96 x 40 = 57600.
struct GeometryRow {
    ULONG s;
    ULONG shortBlock;
    ULONG ringBlocks;
    ULONG ringBytes;
    ULONG leadMs;
    ULONG leadFrames;
    ULONG leadBytes;
    bool halfRingFlag;
};

TEST(Geometry, DefaultsForTheBlockSizesInUse) {
    // leadFrames is leadMs x 48 and leadBytes is leadFrames x 40 in every row. The half-ring flag
    // is set in exactly the rows where leadBytes equals half of ringBytes (96: 28800 of 57600;
    // 144: 42240 is under 43200). Only 48 is a short block, and only 3000 gets 11 ring blocks.
    const GeometryRow rows[] = {
        {48, 1, 15, 28800, 7, 336, 13440, false},
        {96, 0, 15, 57600, 15, 720, 28800, true},
        {144, 0, 15, 86400, 22, 1056, 42240, false},
        {384, 0, 15, 230400, 60, 2880, 115200, true},
        {768, 0, 15, 460800, 120, 5760, 230400, true},
        {3000, 0, 11, 1320000, 343, 16464, 658560, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.s);
        BareContext b;
        b.setBlock(row.s);
        EXPECT_EQ(b.ctx->shortBlockMode, row.shortBlock);
        EXPECT_EQ(b.ctx->ringBlockCount, row.ringBlocks);
        EXPECT_EQ(vq36::Load32(&b.info->ringBlocks), row.ringBlocks);
        EXPECT_EQ(row.ringBlocks * row.s * 40, row.ringBytes);
        EXPECT_EQ(b.ctx->leadMillisecs, row.leadMs);
        EXPECT_EQ(b.ctx->leadFrames, row.leadFrames);
        EXPECT_EQ(b.ctx->leadBytes, row.leadBytes);
        EXPECT_EQ((b.flags() & vq36::kFlagLeadHalfRing) != 0, row.halfRingFlag);
        EXPECT_EQ(b.flags() & vq36::kFlagRingTooLarge, 0u);
        EXPECT_EQ(b.ctx->maxReadsInFlight, 4u);
    }
}

// A lead of 10 ms at 96 frames gives 480 lead frames. When both lead overrides are set, the frame
// count wins: 100 frames x 40 = 4000 bytes, and the 33 ms is not used.
TEST(Geometry, OverrideWordsReplaceTheDefaults) {
    BareContext a;
    vq36::Store32(&a.info->overrideLeadMillisecs, 10);
    a.setBlock(96);
    EXPECT_EQ(a.ctx->leadMillisecs, 10u);
    EXPECT_EQ(a.ctx->leadFrames, 480u);

    BareContext b;
    vq36::Store32(&b.info->overrideLeadFrames, 100);
    vq36::Store32(&b.info->overrideLeadMillisecs, 33);
    b.setBlock(384);
    EXPECT_EQ(b.ctx->leadBytes, 4000u);

    BareContext c;
    vq36::Store32(&c.info->overrideMaxReadsInFlight, 2);
    c.setBlock(96);
    EXPECT_EQ(c.ctx->maxReadsInFlight, 2u);
}

// With a block size of zero, the geometry is left at zero and no ring-block count is written to
// the record.
TEST(Geometry, NoBlockSizeChangesNothing) {
    BareContext b;
    ComputeBufferGeometry(b.ctx.get());
    EXPECT_EQ(b.ctx->shortBlockMode, 0u);
    EXPECT_EQ(b.ctx->maxReadsInFlight, 0u);
    EXPECT_EQ(b.ctx->leadBytes, 0u);
    EXPECT_EQ(vq36::Load32(&b.info->ringBlocks), 0u);
}

// The block count 0x100000005 has a nonzero high word, so both halves must be cleared to read back
// 0. readsInFlight and lastBlockTime are set before the reset to show it leaves them as they were.
TEST(Geometry, ResetWithNoClientsZeroesTheCountersAndKeepsTheRest) {
    BareContext b;
    vq36::Store64(&b.info->asioBlockCount, 0x100000005ull);
    vq36::Store32(&b.info->pendingUserSlips, 3);
    vq36::Store64(&b.info->lastBlockTime, 1234);
    b.ctx->nextStartFrame = 99;
    b.ctx->blockPosition = 17;
    b.ctx->readsInFlight = 2;
    ResetBlockCounters(b.ctx.get());
    EXPECT_EQ(vq36::Load64(&b.info->asioBlockCount), 0u);
    EXPECT_EQ(vq36::Load32(&b.info->pendingUserSlips), 0u);
    EXPECT_EQ(b.ctx->nextStartFrame, 0u);
    EXPECT_EQ(b.ctx->blockPosition, 0u);
    EXPECT_EQ(b.ctx->readsInFlight, 2u);
    EXPECT_EQ(vq36::Load64(&b.info->lastBlockTime), 1234u);
}

}  // namespace
