// Joined clients as processes of their own, free-running against a kernel that closes and opens
// the mixing laps as the driver does, with random holds of the clients between the steps of
// their deliveries. Every ring block is checked when the kernel closes its lap (when the device
// plays it): each sample is the block's exact clipped sum or still the mark the kernel left when
// it opened the block (a lap that did not complete in time), never anything else.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../common/record_mapping.h"
#include "output_delivery.h"

namespace {

constexpr std::uint32_t kS = 48;
constexpr std::uint32_t kN = 10;
constexpr std::uint32_t kClients = 3;
constexpr std::uint32_t kChannels = vq36::kPlaybackChannels;
constexpr std::uint64_t kBlocks = 1'000'000;
constexpr auto kPeriod = std::chrono::microseconds(20);

// Client k's sample of block b: a multiple of 1/8 up to +-0.5, so that every sum of the three
// is exact in any order of additions.
float sampleOf(std::uint32_t k, std::uint64_t b, std::uint32_t c, std::uint32_t f) {
    return static_cast<float>(static_cast<int>((b * 7 + f * 3 + c + k * 5) % 9) - 4) / 8.0f;
}
float expected(std::uint64_t b, std::uint32_t c, std::uint32_t f) {
    float sum = 0;
    for (std::uint32_t k = 0; k < kClients; ++k) sum += sampleOf(k, b, c, f);
    return sum > 1.0f ? 1.0f : (sum < -1.0f ? -1.0f : sum);
}
// What the kernel leaves in a ring block it opens for block b: no clipped sum is ever that.
float mark(std::uint64_t b) {
    return 100.0f + static_cast<float>(b % 1000);
}

struct Shared {
    std::atomic<int> stop{0};
    std::atomic<std::uint64_t> delivered[kClients];
};

std::size_t pages(std::size_t bytes) {
    return (bytes + 4095) / 4096 * 4096;
}

thread_local std::mt19937 tRandom;
void holdSometimes(const OutputBlock&, DeliveryStep) {
    // About one step in 1000 is held, for up to 600 µs (up to 30 boundaries): long enough for the
    // kernel to close the lap and open the ring block again.
    if (tRandom() % 1000 != 0) return;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(tRandom() % 600);
    if (tRandom() % 2 == 0) {
        std::this_thread::sleep_until(until);
    } else {
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

void clientMain(std::uint32_t k, vq36::AsioInfo* info, float* ring, float* accumulator,
                Shared* shared) {
    tRandom.seed(1234 + k);
    setDeliveryStepHook(&holdSometimes);
    // Block b's samples depend on b mod 9 alone: the nine patterns are made once.
    std::vector<std::vector<float>> patterns(9, std::vector<float>(kChannels * kS));
    for (std::uint64_t m = 0; m < 9; ++m)
        for (std::uint32_t c = 0; c < kChannels; ++c)
            for (std::uint32_t f = 0; f < kS; ++f) patterns[m][c * kS + f] = sampleOf(k, m, c, f);
    std::vector<float> halves(2 * kChannels * kS);
    OutputBlock b;
    b.info = info;
    b.ring = ring;
    b.accumulator = accumulator;
    b.halves = halves.data();
    b.activeMask = 0x3FF;
    b.blockSize = kS;
    b.lane = k;
    std::uint64_t last = 0;
    std::uint64_t count = 0;
    while (shared->stop.load(std::memory_order_relaxed) == 0) {
        const std::uint64_t now = vq36::Load64(&info->asioBlockCount);
        if (now <= last) continue;
        // A client far behind catches up to the last blocks still open.
        std::uint64_t q = now > last + 3 ? now - 2 : last + 1;
        for (; q <= now; ++q) {
            const auto h = static_cast<std::uint32_t>(q & 1);
            const std::vector<float>& pattern = patterns[q % 9];
            for (std::uint32_t c = 0; c < kChannels; ++c)
                std::memcpy(&halves[(2 * c + h) * kS], &pattern[c * kS], kS * 4);
            b.blockCounter = q;
            deliverOutputBlock(b);
            ++count;
        }
        last = now;
    }
    shared->delivered[k].store(count);
}

TEST(LapStress, FreeRunningClientsWithRandomHoldsNeverCorruptABlock) {
    const std::size_t bytes = pages(vq36::kAsioInfoMappingBytes) +
                              2 * pages(vq36::kPlaybackRegionBytes) + pages(sizeof(Shared));
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* base = static_cast<unsigned char*>(p);
    auto* info = reinterpret_cast<vq36::AsioInfo*>(base);
    auto* ring = reinterpret_cast<float*>(base + pages(vq36::kAsioInfoMappingBytes));
    auto* accumulator = ring + pages(vq36::kPlaybackRegionBytes) / 4;
    auto* shared = new (accumulator + pages(vq36::kPlaybackRegionBytes) / 4) Shared();
    vq36::Store32(&info->ringBlocks, kN);
    vq36::Store32(&info->blockFrames, kS);
    vq36::Store32(&info->joinedClientCount, kClients);
    for (std::uint32_t r = 0; r < kN; ++r)
        for (std::uint32_t i = 0; i < kS * kChannels; ++i)
            ring[r * kS * kChannels + i] = mark(r + kN);  // matches no block's check

    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (std::uint32_t k = 0; k < kClients; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            clientMain(k, info, ring, accumulator, shared);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }

    // The kernel: a boundary every period (catching up without sleeping when late).
    std::uint64_t exact = 0, untouched = 0, partial = 0, corrupt = 0, lost = 0;
    bool lostLap[kN] = {};  // the ring block's lap was opened lost (a client was at work)
    std::uint64_t firstCorrupt = 0;
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t count = 0; count < kBlocks; ++count) {
        next += kPeriod;
        while (std::chrono::steady_clock::now() < next) {
        }
        // The boundary to count + 1: ring block (count + 1) mod n is played and its lap closed.
        const auto played = static_cast<std::uint32_t>((count + 1) % kN);
        vq36::CloseLap(info, played);
        if (count >= kN + 2 && lostLap[played]) {
            ++lost;  // no promise: what the ring block holds is played
        } else if (count >= kN + 2) {
            const std::uint64_t block = count - 2;
            std::uint32_t sums = 0, marks = 0, other = 0;
            for (std::uint32_t f = 0; f < kS; ++f) {
                for (std::uint32_t c = 0; c < kChannels; ++c) {
                    const std::uint32_t word =
                        __atomic_load_n(reinterpret_cast<const std::uint32_t*>(ring) +
                                            played * kS * kChannels + f * kChannels + c,
                                        __ATOMIC_RELAXED);
                    float v;
                    std::memcpy(&v, &word, 4);
                    if (v == expected(block, c, f)) {
                        ++sums;
                    } else if (v == mark(block)) {
                        ++marks;
                    } else {
                        ++other;
                    }
                }
            }
            if (other != 0) {
                if (corrupt++ == 0) {
                    firstCorrupt = block;
                    for (std::uint32_t f = 0; f < kS; ++f)
                        for (std::uint32_t c = 0; c < kChannels; ++c) {
                            const float v = ring[played * kS * kChannels + f * kChannels + c];
                            if (v != expected(block, c, f) && v != mark(block))
                                std::printf("frame %u ch %u: %g (exact %g, lap before %g)\n", f, c,
                                            v, expected(block, c, f), expected(block - kN, c, f));
                        }
                }
            } else if (marks == 0) {
                ++exact;
            } else if (sums == 0) {
                ++untouched;
            } else {
                ++partial;  // its completion was still being copied when the device played it
            }
        }
        // Ring block (count + 4) mod n is opened for block count + 1.
        const auto open = static_cast<std::uint32_t>((count + 4) % kN);
        if (vq36::OpenLap(info, open, count + 1) == vq36::LapOpening::kCleared)
            std::memset(accumulator + open * kS * kChannels, 0, kS * kChannels * 4);
        lostLap[open] = (vq36::LoadLap(vq36::LapWord(info, open)) & vq36::kLapClosed) != 0;
        if (!lostLap[open]) {
            for (std::uint32_t i = 0; i < kS * kChannels; ++i)
                __atomic_store_n(reinterpret_cast<std::uint32_t*>(ring) + open * kS * kChannels + i,
                                 std::bit_cast<std::uint32_t>(mark(count + 1)), __ATOMIC_RELAXED);
        }
        vq36::Store64(&info->asioBlockCount, count + 1);
    }
    shared->stop.store(1);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::uint64_t deliveries = 0;
    for (auto& d : shared->delivered) deliveries += d.load();
    std::printf(
        "blocks %llu: lost %llu (a client held at work in the block), checked: exact "
        "%llu, not completed in time %llu, partly copied %llu, corrupt %llu; deliveries "
        "%llu, late %llu\n",
        static_cast<unsigned long long>(exact + untouched + partial + corrupt + lost),
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(exact),
        static_cast<unsigned long long>(untouched), static_cast<unsigned long long>(partial),
        static_cast<unsigned long long>(corrupt), static_cast<unsigned long long>(deliveries),
        static_cast<unsigned long long>(*vq36::LateMixingWord(info)));
    EXPECT_EQ(corrupt, 0u) << "first at block " << firstCorrupt;
    EXPECT_GE(exact + untouched + partial + corrupt + lost, kBlocks - kN - 2);
    // The clients completed blocks in time (how many depends on the machine's load: on a busy
    // machine most laps close before all three delivered).
    EXPECT_GT(exact, 1000u);
    munmap(p, bytes);
}

}  // namespace
