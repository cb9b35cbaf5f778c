#pragma once
// The contract between Vq36Kernel and its client processes: the shared information record
// AsioInfo, the layout of the shared regions, the I/O-control codes and their buffers, the
// device message request and the 64-byte command packet. Every offset here is binding on both
// sides.
//
// AsioInfo is a packed byte layout with fields at odd offsets, written by the kernel and by
// several client processes without a common lock. Fields are declared with alignment-1 types,
// and every access goes through the accessors below: relaxed atomics where the field is
// aligned, else single plain moves (volatile, so the compiler neither splits nor merges them),
// 64-bit values as two 32-bit stores, low word first. A reader in another process can see a
// torn 64-bit value between the two stores.

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace vq36 {

using UnalignedU16 = std::uint16_t __attribute__((aligned(1), may_alias));
using UnalignedU32 = std::uint32_t __attribute__((aligned(1), may_alias));
using UnalignedI32 = std::int32_t __attribute__((aligned(1), may_alias));

// A 64-bit field of the record: two 32-bit words, low first.
struct UnalignedU64 {
    UnalignedU32 low;
    UnalignedU32 high;
} __attribute__((packed));
static_assert(sizeof(UnalignedU64) == 8);

// ---------------------------------------------------------------------------------------------
// Accessors. A byte, and a 32-bit word at an offset that is a multiple of 4, is read and written
// as a relaxed atomic. A word at an odd offset cannot be an atomic of the language: it is one
// plain move, which this processor family makes whole, and a thread-sanitizer build is told to
// leave that one move out of its race checks (the lock-free protocol between the kernel and its
// clients is what keeps it sound).

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#define VQ36_UNCHECKED_READ_BEGIN() ::vq36::AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define VQ36_UNCHECKED_READ_END() ::vq36::AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#define VQ36_UNCHECKED_WRITE_BEGIN() ::vq36::AnnotateIgnoreWritesBegin(__FILE__, __LINE__)
#define VQ36_UNCHECKED_WRITE_END() ::vq36::AnnotateIgnoreWritesEnd(__FILE__, __LINE__)
#else
#define VQ36_UNCHECKED_READ_BEGIN() ((void)0)
#define VQ36_UNCHECKED_READ_END() ((void)0)
#define VQ36_UNCHECKED_WRITE_BEGIN() ((void)0)
#define VQ36_UNCHECKED_WRITE_END() ((void)0)
#endif

inline bool IsWordAligned(const volatile void* p) {
    return (reinterpret_cast<std::uintptr_t>(p) & 3) == 0;
}
inline std::uint8_t Load8(const volatile std::uint8_t* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
inline void Store8(volatile std::uint8_t* p, std::uint8_t v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
inline std::uint32_t Load32(const volatile UnalignedU32* p) {
    if (IsWordAligned(p)) {
        return __atomic_load_n(reinterpret_cast<const volatile std::uint32_t*>(p),
                               __ATOMIC_RELAXED);
    }
    VQ36_UNCHECKED_READ_BEGIN();
    const std::uint32_t v = *p;
    VQ36_UNCHECKED_READ_END();
    return v;
}
inline void Store32(volatile UnalignedU32* p, std::uint32_t v) {
    if (IsWordAligned(p)) {
        __atomic_store_n(reinterpret_cast<volatile std::uint32_t*>(p), v, __ATOMIC_RELAXED);
        return;
    }
    VQ36_UNCHECKED_WRITE_BEGIN();
    *p = v;
    VQ36_UNCHECKED_WRITE_END();
}
inline std::int32_t Load32(const volatile UnalignedI32* p) {
    return static_cast<std::int32_t>(Load32(reinterpret_cast<const volatile UnalignedU32*>(p)));
}
inline void Store32(volatile UnalignedI32* p, std::int32_t v) {
    Store32(reinterpret_cast<volatile UnalignedU32*>(p), static_cast<std::uint32_t>(v));
}
inline std::uint64_t Load64(const volatile UnalignedU64* p) {
    std::uint32_t lo = Load32(&p->low);
    std::uint32_t hi = Load32(&p->high);
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}
inline void Store64(volatile UnalignedU64* p, std::uint64_t v) {
    Store32(&p->low, static_cast<std::uint32_t>(v));
    Store32(&p->high, static_cast<std::uint32_t>(v >> 32));
}
// Locked (atomic read-modify-write) steps on memory shared between processes never touch a word
// that crosses a 64-byte cache line: such a split lock locks the bus for every processor (and
// processors that detect split locks throttle or end the process that makes them). Every
// locked helper of the kernel and of the library asserts it in a debug build.
inline constexpr std::size_t kCacheLineBytes = 64;
inline constexpr bool CrossesCacheLine(std::uintptr_t address, std::size_t bytes) {
    return address / kCacheLineBytes != (address + bytes - 1) / kCacheLineBytes;
}
inline bool CrossesCacheLine(const volatile void* p, std::size_t bytes) {
    return CrossesCacheLine(reinterpret_cast<std::uintptr_t>(p), bytes);
}
#define VQ36_ASSERT_WITHIN_LINE(p, bytes) assert(!::vq36::CrossesCacheLine((p), (bytes)))

// Atomic exchange on a record word shared between processes (the word may sit at an odd offset,
// which a locked exchange handles on this processor family, but it must not cross a cache
// line). Returns the previous value.
inline std::uint32_t AtomicExchange32(volatile UnalignedU32* p, std::uint32_t v) {
    VQ36_ASSERT_WITHIN_LINE(p, 4);
#if defined(__x86_64__) || defined(__i386__)
    __asm__ __volatile__("xchgl %0, %1" : "+r"(v), "+m"(*p) : : "memory");
    return v;
#else
#error "AtomicExchange32 needs a locked exchange for unaligned words on this processor"
#endif
}

// ---------------------------------------------------------------------------------------------
// Sizes and capacities.
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kCaptureChannels = 12;
inline constexpr std::uint32_t kPlaybackChannels = 10;
inline constexpr std::uint32_t kCaptureFrameBytes = kCaptureChannels * 4;    // 48
inline constexpr std::uint32_t kPlaybackFrameBytes = kPlaybackChannels * 4;  // 40
inline constexpr std::uint32_t kMaxClients = 100;
inline constexpr std::uint32_t kMaxMidiEvents = 100;
inline constexpr std::uint32_t kMaxRingBlocks = 15;
inline constexpr std::uint32_t kHidiInRingEntries = 1000;
inline constexpr std::uint32_t kAuxInRingEntries = 1000;
inline constexpr std::uint32_t kPacketDataBytes = 59;
inline constexpr std::uint32_t kMaxBlockFrames = 3000;  // largest block region A holds

inline constexpr std::size_t kAsioInfoBytes = 123255;
inline constexpr std::size_t kCapturePlanesBytes = 288004;  // 12 x 2 x 3000 x 4 + 4
inline constexpr std::size_t kPlaybackRegionBytes = 1432004;
inline constexpr std::uint32_t kMaxRingBytes = 1432000;
inline constexpr std::size_t kCapturePoolBytes = 2016004;
inline constexpr std::size_t kCapturePoolZeroedBytes = 2016000;
inline constexpr std::uint32_t kCaptureSlotBytes = 134400;  // 400 packets of 336 bytes
inline constexpr std::uint32_t kMaxCapturePacketBytes = 336;
inline constexpr std::uint32_t kNominalCapturePacketBytes = 288;

// ---------------------------------------------------------------------------------------------
// The record.

// One received control packet: the 59 data bytes and the receive time in milliseconds.
struct HidiInEntry {
    std::uint8_t data[kPacketDataBytes];
    UnalignedU32 receiveTimeMs;
} __attribute__((packed));
static_assert(sizeof(HidiInEntry) == 63);

// Word 0: index of the next slot (0 to 9); words 1 to 10: the values.
struct StatisticsRing {
    UnalignedU32 next;
    UnalignedU32 values[10];
} __attribute__((packed));
static_assert(sizeof(StatisticsRing) == 44);

struct AsioInfoStatistics {
    UnalignedU32 readsOk;                // 0
    UnalignedU32 readsFailed;            // 1
    UnalignedU32 readZeroLengthPackets;  // 2
    UnalignedU32 writesOk;               // 3
    UnalignedU32 writesFailed;           // 4
    UnalignedU32 writePacketErrors;      // 5
    UnalignedU32 userSlips;              // 6
    UnalignedU32 kernUnder;              // 7
    UnalignedU32 kernOver;               // 8
    UnalignedU32 rdReqError;             // 9
    UnalignedU32 rdUrbError;             // 10
    UnalignedU32 rdUframeError;          // 11
    UnalignedU32 rdUframeErrorIdxs;      // 12
    UnalignedU32 wrReqError;             // 13
    UnalignedU32 wrUrbError;             // 14
    UnalignedU32 wrUframeError;          // 15
    UnalignedU32 unusedUsbRdBuf;         // 16
    UnalignedU32 pendingRdFrames;        // 17
    UnalignedU32 estSampleRate;          // 18
    UnalignedU32 hidiPackets;            // 19
    UnalignedU32 patternMismatches;      // 20
    UnalignedU32 genericFlags;           // 21
    StatisticsRing uframeSamples;        // 22 to 32
    StatisticsRing usbRdFrames;          // 33 to 43
    StatisticsRing usbLeftoverRdBuf;     // 44 to 54
    StatisticsRing readReqSamples;       // 55 to 65
} __attribute__((packed));
static_assert(sizeof(AsioInfoStatistics) == 66 * 4);

// genericFlags bits.
inline constexpr std::uint32_t kFlagSecondBoundaryInCompletion = 0x4;
inline constexpr std::uint32_t kFlagTailBytesOverwritten = 0x8;
inline constexpr std::uint32_t kFlagPacketNotWholeFrames = 0x10;
inline constexpr std::uint32_t kFlagRingTooLarge = 0x20;
inline constexpr std::uint32_t kFlagLeadHalfRing = 0x40;
inline constexpr std::uint32_t kFlagPacketTooLong = 0x80;
inline constexpr std::uint32_t kFlagSlotBelowPrevious = 0x100;
inline constexpr std::uint32_t kFlagEmptyPacket = 0x200;

struct AsioInfo {
    std::uint8_t priorityOffsetKnown;
    UnalignedU64 lastBlockTime;
    UnalignedU64 clientDeadline[kMaxClients];
    UnalignedU32 pendingUserSlips;
    UnalignedU32 joinedClientCount;
    UnalignedU32 isStreamingEnabled;
    UnalignedU64 asioBlockCount;
    UnalignedU32 blockDeliveryCount[kMaxRingBlocks];
    UnalignedI32 tailBytes;
    UnalignedU32 carryActive;
    UnalignedU32 carryOffset;
    UnalignedU32 carryBytes;
    UnalignedU32 hidiInCount;
    HidiInEntry hidiInRing[kHidiInRingEntries];
    UnalignedU32 auxInCount;
    std::uint8_t auxInRing[kAuxInRingEntries][kPacketDataBytes];
    UnalignedU32 portStatusChangeCount;
    std::uint8_t portStatusFlags[2];
    UnalignedI32 midiInChannel;
    UnalignedI32 midiOutChannel;
    std::uint8_t deviceGone;
    std::uint8_t isBootDevice;
    std::uint8_t bootFlagValid;
    std::uint8_t settingsInitialized;
    std::uint8_t kernelLoopback;
    std::uint8_t asioNotifyTiming;
    std::uint8_t eraseBuffers;
    std::uint8_t disablePriorityBoost;
    UnalignedU32 sampleRate;
    UnalignedU32 blockFrames;
    UnalignedU32 ringBlocks;
    // The three override words are one 12-byte block, filled in one copy.
    UnalignedU32 overrideMaxReadsInFlight;
    UnalignedU32 overrideLeadMillisecs;
    UnalignedU32 overrideLeadFrames;
    UnalignedU32 lastOtherPortControlStatus;
    UnalignedU32 lastFwUp;
    std::uint8_t reserved[24];
    AsioInfoStatistics statistics;
} __attribute__((packed));

#define VQ36_CHECK_OFFSET(field, off) \
    static_assert(offsetof(::vq36::AsioInfo, field) == (off), "AsioInfo." #field)
VQ36_CHECK_OFFSET(priorityOffsetKnown, 0x0);
VQ36_CHECK_OFFSET(lastBlockTime, 0x1);
VQ36_CHECK_OFFSET(clientDeadline, 0x9);
VQ36_CHECK_OFFSET(pendingUserSlips, 0x329);
VQ36_CHECK_OFFSET(joinedClientCount, 0x32D);
VQ36_CHECK_OFFSET(isStreamingEnabled, 0x331);
VQ36_CHECK_OFFSET(asioBlockCount, 0x335);
VQ36_CHECK_OFFSET(blockDeliveryCount, 0x33D);
VQ36_CHECK_OFFSET(tailBytes, 0x379);
VQ36_CHECK_OFFSET(carryActive, 0x37D);
VQ36_CHECK_OFFSET(carryOffset, 0x381);
VQ36_CHECK_OFFSET(carryBytes, 0x385);
VQ36_CHECK_OFFSET(hidiInCount, 0x389);
VQ36_CHECK_OFFSET(hidiInRing, 0x38D);
VQ36_CHECK_OFFSET(auxInCount, 0xF9A5);
VQ36_CHECK_OFFSET(auxInRing, 0xF9A9);
VQ36_CHECK_OFFSET(portStatusChangeCount, 0x1E021);
VQ36_CHECK_OFFSET(portStatusFlags, 0x1E025);
VQ36_CHECK_OFFSET(midiInChannel, 0x1E027);
VQ36_CHECK_OFFSET(midiOutChannel, 0x1E02B);
VQ36_CHECK_OFFSET(deviceGone, 0x1E02F);
VQ36_CHECK_OFFSET(isBootDevice, 0x1E030);
VQ36_CHECK_OFFSET(bootFlagValid, 0x1E031);
VQ36_CHECK_OFFSET(settingsInitialized, 0x1E032);
VQ36_CHECK_OFFSET(kernelLoopback, 0x1E033);
VQ36_CHECK_OFFSET(asioNotifyTiming, 0x1E034);
VQ36_CHECK_OFFSET(eraseBuffers, 0x1E035);
VQ36_CHECK_OFFSET(disablePriorityBoost, 0x1E036);
VQ36_CHECK_OFFSET(sampleRate, 0x1E037);
VQ36_CHECK_OFFSET(blockFrames, 0x1E03B);
VQ36_CHECK_OFFSET(ringBlocks, 0x1E03F);
VQ36_CHECK_OFFSET(overrideMaxReadsInFlight, 0x1E043);
VQ36_CHECK_OFFSET(overrideLeadMillisecs, 0x1E047);
VQ36_CHECK_OFFSET(overrideLeadFrames, 0x1E04B);
VQ36_CHECK_OFFSET(lastOtherPortControlStatus, 0x1E04F);
VQ36_CHECK_OFFSET(lastFwUp, 0x1E053);
VQ36_CHECK_OFFSET(reserved, 0x1E057);
VQ36_CHECK_OFFSET(statistics, 0x1E06F);
#undef VQ36_CHECK_OFFSET
static_assert(sizeof(AsioInfo) == kAsioInfoBytes, "AsioInfo is 123,255 bytes");
static_assert(offsetof(AsioInfo, statistics) + sizeof(AsioInfoStatistics) == kAsioInfoBytes,
              "statistics end at the record's last byte");
static_assert(offsetof(AsioInfo, hidiInRing) + 63 * 1000 == offsetof(AsioInfo, auxInCount));
static_assert(offsetof(AsioInfoStatistics, genericFlags) == 21 * 4);
static_assert(offsetof(AsioInfoStatistics, uframeSamples) == 22 * 4);
static_assert(offsetof(AsioInfoStatistics, usbRdFrames) == 33 * 4);
static_assert(offsetof(AsioInfoStatistics, usbLeftoverRdBuf) == 44 * 4);
static_assert(offsetof(AsioInfoStatistics, readReqSamples) == 55 * 4);

// Stores a value into a statistics ring and moves its index on.
inline void StatisticsRingPush(volatile StatisticsRing* ring, std::uint32_t value) {
    std::uint32_t i = Load32(&ring->next);
    if (i >= 10) i = 0;  // a reader may have written anything here; never index outside
    Store32(&ring->values[i], value);
    Store32(&ring->next, (i + 1) % 10);
}

// ---------------------------------------------------------------------------------------------
// Shared regions.
//
// Region A (capture planes): plane c at c x 8 s bytes, half h of plane c at + h x 4 s.
inline constexpr std::size_t CapturePlaneOffset(std::uint32_t channel, std::uint32_t half,
                                                std::uint32_t blockFrames) {
    return (2u * channel + half) * 4u * blockFrames;
}
// Region B (playback ring) and C (accumulator): block b at b x 40 s, frame f at + 40 f,
// channel ch at + 4 ch. Region B continues past the ring with the overhang area.
inline constexpr std::size_t PlaybackSampleOffset(std::uint32_t block, std::uint32_t frame,
                                                  std::uint32_t channel,
                                                  std::uint32_t blockFrames) {
    return static_cast<std::size_t>(block) * kPlaybackFrameBytes * blockFrames +
           static_cast<std::size_t>(frame) * kPlaybackFrameBytes + 4u * channel;
}

// The mixing laps of the accumulator's blocks (n ring blocks). Block k's ring block, (k + 3) mod
// n, takes the joined clients' sums while the kernel's count is k to k + 2; the boundary that
// makes the count k + 3 closes the lap, and the one that makes it k + n opens the ring block for
// block k + n.
//
// The record's `blockDeliveryCount` entries sit at odd offsets (entry 0 even crosses the cache
// line at 0x340), so an interlocked step on them would be a split lock. The counting is therefore
// done on naturally aligned words in the same shared mapping, beyond the record's 123,255 bytes
// (the mapping is whole pages): one 64-bit lap word per ring block, each on a 64-byte line of its
// own, from the first whole line after the record (0x1E180). Both sides of this protocol ship
// together; the record's entries stay where they are as a mirror of the counts (below).
//
// A lap word: bits 32..63 the lap's tag, the low 32 bits of the block number k whose lap it
// is; bits 0..11 the deliveries counted in the lap; bits 12..23 the clients at work in the
// block (entered and not yet done with the accumulator and the ring); kLapTouched once a client
// has entered; kLapClosed once the kernel has closed the lap (or opened it as a lost lap). Only
// the kernel gives a word a new tag, when it opens the ring block for its next lap, and only the
// kernel clears an accumulator block, at that opening. A client enters a lap (one
// compare-exchange that finds the block's tag and the lap open) before it writes anything, and
// leaves it when it has written its last: so while a client of an earlier lap may still be at
// work in the block, the kernel opens the next lap as a lost one (closed from the start, its sum
// not cleared, the clients at work carried over, kLapLost) instead of clearing what that client
// may still write into; a lap lost that way plays what the ring block holds, as a lap that did
// not complete in time does. A client that never leaves (its process was killed at work) would
// cost the ring block every lap: so once a streaming client has been removed since the block's
// laps began to be lost, the kernel opens it as usual again (a client still held at work then
// leaves nothing behind: its leaving finds a lap that is neither its own nor lost). No client
// therefore writes into a lap that the kernel has opened and cleared, unless another client left
// the device while it was held at work across the opening.
inline constexpr std::size_t kDeliveryLinesOffset = 0x1E180;
inline constexpr std::size_t kAsioInfoMappingBytes = 31 * 4096;  // the record's whole pages
inline constexpr std::uint64_t kLapDoneMask = 0xFFF;
inline constexpr std::uint64_t kLapAtWorkOne = 1ull << 12;
inline constexpr std::uint64_t kLapAtWorkMask = 0xFFFull << 12;
inline constexpr std::uint64_t kLapTouched = 1ull << 24;
inline constexpr std::uint64_t kLapClosed = 1ull << 25;
inline constexpr std::uint64_t kLapLost = 1ull << 26;
static_assert(kDeliveryLinesOffset % kCacheLineBytes == 0 &&
              kDeliveryLinesOffset >= kAsioInfoBytes &&
              kDeliveryLinesOffset - kAsioInfoBytes < kCacheLineBytes);
// The lap lines, then one line of counters that clients add to.
static_assert(kDeliveryLinesOffset + (kMaxRingBlocks + 1) * kCacheLineBytes <=
              kAsioInfoMappingBytes);

inline constexpr std::uint32_t LapTag(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> 32);
}
inline constexpr std::uint64_t OpenLapWord(std::uint64_t block) {
    return (block & 0xFFFFFFFFu) << 32;
}
// The lap word of ring block b (the record must be a whole mapping, not a bare AsioInfo).
inline std::uint64_t* LapWord(AsioInfo* info, std::uint32_t ringBlock) {
    auto* bytes = reinterpret_cast<volatile unsigned char*>(info);
    return const_cast<std::uint64_t*>(reinterpret_cast<volatile std::uint64_t*>(
        bytes + kDeliveryLinesOffset + kCacheLineBytes * ringBlock));
}
// Joined deliveries that came too late for their lap (a statistic of the clients, beside the
// kernel's `userSlips`, which counts the blocks streaming threads skipped); clients add, readers
// only read it.
inline std::uint64_t* LateMixingWord(AsioInfo* info) {
    auto* bytes = reinterpret_cast<volatile unsigned char*>(info);
    return const_cast<std::uint64_t*>(reinterpret_cast<volatile std::uint64_t*>(
        bytes + kDeliveryLinesOffset + kCacheLineBytes * kMaxRingBlocks));
}
inline std::uint64_t LateMixingDeliveries(const AsioInfo* info) {
    return __atomic_load_n(LateMixingWord(const_cast<AsioInfo*>(info)), __ATOMIC_RELAXED);
}
inline std::uint64_t LoadLap(const std::uint64_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
// Compare-exchange of a lap word: when it holds `seen` it takes `next`; otherwise `seen` becomes
// what it holds.
inline bool CompareExchangeLap(std::uint64_t* word, std::uint64_t& seen, std::uint64_t next) {
    VQ36_ASSERT_WITHIN_LINE(word, 8);
    return __atomic_compare_exchange_n(word, &seen, next, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_ACQUIRE);
}

// The kernel's steps on the laps at the boundary that makes its count `count` + 1, n ring
// blocks: the lap of ring block (count + 1) mod n (block count - 2's) is closed, and ring block
// (count + 4) mod n is opened for block count + 1. A client still at work in the block makes
// the lap lost, unless `dropAtWork` (the clients at work are taken to be gone). The record's
// mirror of a count is zeroed as the record always has it.
enum class LapOpening { kClean, kCleared, kLost };
inline void CloseLap(AsioInfo* info, std::uint32_t ringBlock) {
    std::uint64_t* word = LapWord(info, ringBlock);
    VQ36_ASSERT_WITHIN_LINE(word, 8);
    __atomic_fetch_or(word, kLapClosed, __ATOMIC_SEQ_CST);
    Store32(&info->blockDeliveryCount[ringBlock], 0);
}
// kCleared: the opened block's sum must be cleared (touched in a lap before); kLost: the lap is
// lost and nothing may be cleared.
inline LapOpening OpenLap(AsioInfo* info, std::uint32_t ringBlock, std::uint64_t block,
                          bool dropAtWork = false) {
    std::uint64_t* word = LapWord(info, ringBlock);
    std::uint64_t before = LoadLap(word);
    std::uint64_t next;
    bool lost;
    do {
        const std::uint64_t atWork = before & kLapAtWorkMask;
        lost = atWork != 0 && !dropAtWork;
        next = OpenLapWord(block);
        if (lost) next |= atWork | kLapClosed | kLapTouched | kLapLost;
    } while (!CompareExchangeLap(word, before, next));
    if (Load32(&info->blockDeliveryCount[ringBlock]) != 0)
        Store32(&info->blockDeliveryCount[ringBlock], 0);
    if (lost) return LapOpening::kLost;
    return (before & (kLapTouched | kLapAtWorkMask)) != 0 ? LapOpening::kCleared
                                                          : LapOpening::kClean;
}
inline bool IsLapLost(AsioInfo* info, std::uint32_t ringBlock) {
    return (LoadLap(LapWord(info, ringBlock)) & kLapLost) != 0;
}

// ---------------------------------------------------------------------------------------------
// The device interface and its I/O controls (device type FILE_DEVICE_UNKNOWN, METHOD_BUFFERED,
// FILE_ANY_ACCESS: 0x220000 + 4 x function).

// {5B1D8E42-93A7-4C6F-B2E1-7D0A6C39F814}
inline constexpr std::uint32_t kInterfaceGuidData1 = 0x5B1D8E42;
inline constexpr std::uint16_t kInterfaceGuidData2 = 0x93A7;
inline constexpr std::uint16_t kInterfaceGuidData3 = 0x4C6F;
inline constexpr std::uint8_t kInterfaceGuidData4[8] = {0xB2, 0xE1, 0x7D, 0x0A,
                                                        0x6C, 0x39, 0xF8, 0x14};

inline constexpr std::uint32_t kIoCtlNegotiatePriority = 0x220000;
inline constexpr std::uint32_t kIoCtlGetClientId = 0x220004;
inline constexpr std::uint32_t kIoCtlInitBuffers = 0x220008;
inline constexpr std::uint32_t kIoCtlSavePriorityOffset = 0x22000C;
inline constexpr std::uint32_t kIoCtlSendMessage = 0x220010;
inline constexpr std::uint32_t kIoCtlGetAsioInfo = 0x220014;
inline constexpr std::uint32_t kIoCtlDisposeOfBuffers = 0x22001C;
inline constexpr std::uint32_t kIoCtlSetupMidiEvent = 0x220020;

// Reply of kIoCtlInitBuffers. Each address field carries the address in the calling process
// (the whole 64-bit address on a 64-bit machine).
struct InitBuffersResult {
    std::uint64_t captureBuffers;
    std::uint64_t fSharedJoinedPlaybackBuffersClipped;
    std::uint64_t fSharedJoinedPlaybackBuffersUnclipped;
    std::uint64_t asioInfo;
    std::uint32_t clientSlot;
} __attribute__((packed));
static_assert(sizeof(InitBuffersResult) == 36);

// Request of kIoCtlSendMessage; the reply is 64 bytes in the same buffer.
struct DeviceMessage {
    std::uint32_t message;
    std::uint32_t op;  // 0 get, 1 set
    std::uint8_t payload[64];
} __attribute__((packed));
static_assert(sizeof(DeviceMessage) == 72);
inline constexpr std::uint32_t kDeviceMessageReplyBytes = 64;

inline constexpr std::uint32_t kDeviceMsgGet = 0;
inline constexpr std::uint32_t kDeviceMsgSet = 1;
inline constexpr std::uint32_t kDeviceMsgStreaming = 8;
inline constexpr std::uint32_t kDeviceMsgHidiPacket = 32;
inline constexpr std::uint32_t kDeviceMsgDirectHidiPacket = 33;
inline constexpr std::uint32_t kDeviceMsgDeviceWord = 34;
inline constexpr std::uint32_t kDeviceMsgBootDevice = 35;
inline constexpr std::uint32_t kDeviceMsgFlash = 36;
inline constexpr std::uint32_t kDeviceMsgFirmwareUpdateDone = 37;
inline constexpr std::uint32_t kDeviceMsgProductId = 64;
inline constexpr std::uint32_t kDeviceMsgVendorId = 65;
inline constexpr std::uint32_t kDeviceMsgDriverVersion = 66;
inline constexpr std::uint32_t kDeviceMsgUsbSpeed = 67;
inline constexpr std::uint32_t kDeviceMsgFirmwareVersion = 69;
inline constexpr std::uint32_t kDeviceMsgAltProductId = 71;
inline constexpr std::uint32_t kDeviceMsgBufferSamples = 72;
inline constexpr std::uint32_t kDeviceMsgBufferRemainder = 73;

inline constexpr std::uint32_t kDriverVersion = 0x01020000;

// ---------------------------------------------------------------------------------------------
// The 64-byte packet on the device's message pipes.
inline constexpr std::uint32_t kDevicePacketMagic = 0x2E00B713;
struct DeviceCommandPacket {
    std::uint8_t command;   // command byte, or the type of an unsolicited packet
    std::uint8_t magic[4];  // 13 B7 00 2E
    std::uint8_t data[kPacketDataBytes];
} __attribute__((packed));
static_assert(sizeof(DeviceCommandPacket) == 64);

inline constexpr std::uint8_t kDevicePacketHidi = 0x40;
inline constexpr std::uint8_t kDevicePacketAux = 0x43;
inline constexpr std::uint8_t kDevicePacketPortClear = 0x46;
inline constexpr std::uint8_t kDevicePacketPortSet = 0x49;
inline constexpr std::uint8_t kDevicePacketOtherPortControl = 0xFD;

inline constexpr std::uint8_t kDeviceCmdFirmwareVersion = 0x01;
inline constexpr std::uint8_t kDeviceCmdBootFlag = 0x13;
inline constexpr std::uint8_t kDeviceCmdFlashWrite = 0x14;
inline constexpr std::uint8_t kDeviceCmdFlashRead = 0x15;
inline constexpr std::uint8_t kDeviceCmdUpdateFinished = 0x16;
inline constexpr std::uint8_t kDeviceCmdEnterBootLoader = 0x17;
inline constexpr std::uint8_t kDeviceCmdProductIdA = 0x1A;
inline constexpr std::uint8_t kDeviceCmdProductIdB = 0x1B;
inline constexpr std::uint8_t kDeviceCmdPowerUp = 0x36;
inline constexpr std::uint8_t kDeviceCmdHidiPacket = 0x41;
inline constexpr std::uint8_t kDeviceCmdDirectHidiPacket = 0x42;
inline constexpr std::uint8_t kDeviceCmdDeviceWord = 0x45;

}  // namespace vq36
