// The ASIO driver object as a host drives it, with its streaming thread, inside the test
// program. A machine with one VQ36 gives the object a device to open; the kernel's side of the
// I/O controls is played by a fake kernel in this program (the recorder in front of
// DeviceIoControl answers in the driver's place), so that block boundaries, block-size changes,
// late wake-ups and priority negotiations happen exactly when a test makes them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/record_mapping.h"
#include "asio_driver.h"
#include "link_fixture.h"
#include "output_delivery.h"

namespace {

using asiotest::eventually;
using asiotest::IoCall;
using asiotest::LinkTest;
using asiotest::setIoHook;

// A FakeKernel answers every I/O control the driver object sends through the hook it installs, and
// owns the shared record, capture planes and playback ring whose addresses it hands back at
// registration. A test moves the kernel's state by calling boundary, signal or remove, or by
// writing record fields directly, and the streaming thread reacts through the callbacks of the
// single TestHost. Each switch stamps output channel 0 with its own number, so reading a ring
// block shows which switch's output reached it. The fixture must start the machine before
// installing the hook; startStreaming must then run init, createBuffers and start, and wait until
// the thread waits for a boundary, before step is used.
constexpr DWORD kClientId = 41;
// Returned as the client slot in the registration result; the deadline test reads clientDeadline
// at this index.
constexpr std::uint32_t kClientSlot = 3;
// Interleave stride of the playback ring: each frame holds one float per output channel, matching
// the ten outputs that getChannels reports.
constexpr std::uint32_t kChannels = 10;

// Converts steady_clock nanoseconds to 100 ns units, the unit of lastBlockTime; the deadline test
// adds 10000 of these units to it.
std::uint64_t now100ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count() /
                                      100);
}

// ---- The kernel's side ----------------------------------------------------------------------

struct NegotiationCall {
    // The first word of a negotiation request, as the request carried it.
    DWORD timeCritical;
    // The second word; a nonzero value with a non-restart reply marks the offset as known.
    DWORD lastRound;
};

class FakeKernel {
  public:
    // Sizes each vector as its region's bytes divided by four, one float per slot, and fills the
    // record with a running 48 kHz stream and one joined client. The defaults of 48 frames and 10
    // ring blocks are what every test here uses.
    FakeKernel(std::uint32_t blockFrames = 48, std::uint32_t ringBlocks = 10)
        : record_(MakeRecordMapping()),
          capture_(vq36::kCapturePlanesBytes / 4, 0.0f),
          clipped_(vq36::kPlaybackRegionBytes / 4, 0.0f),
          unclipped_(vq36::kPlaybackRegionBytes / 4, 0.0f) {
        vq36::Store32(&info()->blockFrames, blockFrames);
        vq36::Store32(&info()->ringBlocks, ringBlocks);
        vq36::Store32(&info()->sampleRate, 48000);
        vq36::Store32(&info()->isStreamingEnabled, 1);
        vq36::Store32(&info()->joinedClientCount, 1);
        vq36::Store8(&info()->settingsInitialized, 1);
        // The laps of blocks 0 to n - 1 are open, as if the kernel had opened each.
        for (std::uint32_t k = 0; k < ringBlocks; ++k)
            vq36::OpenLap(info(), (k + 3) % ringBlocks, k);
    }
    // The event exists only once signal has opened it by name.
    ~FakeKernel() {
        if (event_ != nullptr) CloseHandle(event_);
    }

    // The lambda captures this, so the kernel must outlive every request the driver makes; as a
    // fixture member it lasts the whole test. answer returns true for every request code.
    void install() {
        setIoHook([this](const IoCall& call, void* out, DWORD outSize, BOOL* result, DWORD* error) {
            return answer(call, out, outSize, result, error);
        });
    }

    // Points into the record mapping; all record loads and stores go through it.
    vq36::AsioInfo* info() { return record_.get(); }
    // Base of the capture planes; createBuffers points input halves into it.
    float* capture() { return capture_.data(); }
    // The device reads the ring and the kernel clears it without the library's knowing: these
    // accesses stand for those and are left out of a thread sanitizer's race checks.
    float ringSample(std::uint32_t block, std::uint32_t frame, std::uint32_t channel) {
        const std::uint32_t s = vq36::Load32(&info()->blockFrames);
        VQ36_UNCHECKED_READ_BEGIN();
        const float v =
            clipped_[(static_cast<std::size_t>(block) * s + frame) * kChannels + channel];
        VQ36_UNCHECKED_READ_END();
        return v;
    }
    // Overwrites the first samples floats of the ring; 10 * 48 * kChannels = 4800 covers all ten
    // blocks at 48 frames.
    void fillRing(float value, std::size_t samples) {
        VQ36_UNCHECKED_WRITE_BEGIN();
        std::fill_n(clipped_.begin(), samples, value);
        VQ36_UNCHECKED_WRITE_END();
    }
    std::uint64_t blockCount() { return vq36::Load64(&info()->asioBlockCount); }

    // A block boundary (or `blocks` of them at once, as a late wake-up sees them).
    void boundary(std::uint64_t blocks = 1) {
        // For each new count k it closes the lap in ring block k mod n and opens ring block (k +
        // 3) mod n as lap k. For example, with count 2, one block and n = 10, k = 3 closes ring
        // block 3 and opens ring block 6 as lap 3. With n of 3 or less no lap changes and only the
        // count moves. The loop bound rereads blockCount, but the count is stored only after the
        // loop, so the bound stays fixed.
        const std::uint32_t n = vq36::Load32(&info()->ringBlocks);
        for (std::uint64_t k = blockCount() + 1; k <= blockCount() + blocks && n > 3; ++k) {
            vq36::CloseLap(info(), static_cast<std::uint32_t>(k % n));
            vq36::OpenLap(info(), static_cast<std::uint32_t>((k + 3) % n), k);
        }
        // Laps first, then the count, the time and the event, so a thread that wakes sees the
        // finished state; several blocks at once look like one late wake-up.
        vq36::Store64(&info()->asioBlockCount, blockCount() + blocks);
        vq36::Store64(&info()->lastBlockTime, now100ns());
        signal();
    }
    // The event set without a new block.
    void signal() {
        // The event is opened lazily by a name built from the client id and is not created here,
        // so it must already exist when a test signals.
        if (event_ == nullptr) {
            char name[64];
            std::snprintf(name, sizeof name, "VexaVq36AsioBufferReady%u", kClientId);
            event_ = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
        }
        // ASSERT_NE fails the test and returns from signal, so SetEvent is not reached with a null
        // handle.
        ASSERT_NE(event_, nullptr) << "the client's buffer-ready event does not exist";
        SetEvent(event_);
    }

    // The device went away: the record says so and every request fails as the kernel fails
    // those of a removed device.
    void remove() {
        // Sets both the record's flag, which the thread can read, and gone_, which makes answer
        // fail every later request.
        vq36::Store8(&info()->deviceGone, 1);
        gone_.store(true);
    }

    // Behaviour of the next requests.
    std::atomic<bool> failInitBuffers{false};
    // Sleep in milliseconds inside the registration request, on the thread that sent it.
    std::atomic<int> initBuffersDelayMs{0};
    // Step (call number) of the negotiation that asks for a loop restart, or -1; the first call
    // that fails (it and every later one), or -1.
    std::atomic<int> restartAtCall{-1};
    // A call fails when its index is at or past this value, so every call from there on fails.
    std::atomic<int> failAtCall{-1};

    // Returns a copy taken under the mutex, because the streaming thread appends while tests read.
    std::vector<NegotiationCall> negotiations() {
        std::lock_guard lock(mutex_);
        return negotiations_;
    }
    // Number of save-offset requests seen.
    int saves() { return saves_.load(); }
    // Counts every registration attempt, failed or delayed ones included.
    int initBuffersCalls() { return initCalls_.load(); }
    // The streaming messages (8) with their values, in order.
    std::vector<DWORD> streamingMessages() {
        std::lock_guard lock(mutex_);
        return streaming_;
    }

  private:
    // result starts as TRUE and is cleared only on the failing paths; a removed device fails every
    // code before the switch is reached.
    bool answer(const IoCall& call, void* out, DWORD outSize, BOOL* result, DWORD* error) {
        *result = TRUE;
        if (gone_.load()) {
            *result = FALSE;
            *error = ERROR_INVALID_HANDLE;
            return true;
        }
        switch (call.code) {
            case vq36::kIoCtlGetClientId:
                // The id is written only when the output buffer can hold four bytes.
                if (out != nullptr && outSize >= 4) std::memcpy(out, &kClientId, 4);
                return true;
            case vq36::kIoCtlInitBuffers: {
                // Counted before the delay and the failure check, so failed attempts count too.
                ++initCalls_;
                // The sleep holds the caller's request open, which lets a test delay registration
                // past createBuffers' wait.
                if (initBuffersDelayMs.load() > 0)
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(initBuffersDelayMs.load()));
                if (failInitBuffers.load()) {
                    *result = FALSE;
                    *error = ERROR_GEN_FAILURE;
                    return true;
                }
                // The result carries the addresses of this object's own vectors and record, so the
                // driver reads and writes the same memory the tests inspect.
                vq36::InitBuffersResult r{};
                r.captureBuffers = reinterpret_cast<std::uintptr_t>(capture_.data());
                r.fSharedJoinedPlaybackBuffersClipped =
                    reinterpret_cast<std::uintptr_t>(clipped_.data());
                r.fSharedJoinedPlaybackBuffersUnclipped =
                    reinterpret_cast<std::uintptr_t>(unclipped_.data());
                r.asioInfo = reinterpret_cast<std::uintptr_t>(info());
                r.clientSlot = kClientSlot;
                // Copied only when the whole result fits; a smaller buffer gets nothing.
                if (out != nullptr && outSize >= sizeof r) std::memcpy(out, &r, sizeof r);
                return true;
            }
            case vq36::kIoCtlGetAsioInfo: {
                // Answers with the record's address as eight bytes.
                const std::uint64_t address = reinterpret_cast<std::uintptr_t>(info());
                if (out != nullptr && outSize >= 8) std::memcpy(out, &address, 8);
                return true;
            }
            case vq36::kIoCtlNegotiatePriority: {
                // index is the number of earlier calls, that is this call's zero-based step; it is
                // recorded under the mutex before the failure check, so failed calls are listed
                // too.
                int index = 0;
                {
                    std::lock_guard lock(mutex_);
                    index = static_cast<int>(negotiations_.size());
                    negotiations_.push_back({call.words[0], call.words[1]});
                }
                // With failAtCall 0 every negotiation fails, so only attempts at step 0 are ever
                // recorded.
                if (failAtCall.load() >= 0 && index >= failAtCall.load()) {
                    *result = FALSE;
                    *error = ERROR_INVALID_PARAMETER;
                    return true;
                }
                // Word 0 asks for a loop restart only on the one call whose index equals
                // restartAtCall; word 1 is the offset that the restart test expects in the log as
                // 0x1b0.
                std::uint32_t reply[2] = {index == restartAtCall.load() ? 1u : 0u, 0x1B0};
                // Only a normal reply to a call with a nonzero second word marks the offset known.
                if (reply[0] == 0 && call.words[1] != 0)
                    vq36::Store8(&info()->priorityOffsetKnown, 1);
                if (out != nullptr && outSize >= 8) std::memcpy(out, reply, 8);
                return true;
            }
            // Only counted; no reply data is written.
            case vq36::kIoCtlSavePriorityOffset:
                ++saves_;
                return true;
            case vq36::kIoCtlSendMessage:
                // Only streaming messages with operation 1 are kept, in arrival order; all
                // messages get a zeroed reply.
                if (call.message == vq36::kDeviceMsgStreaming && call.operation == 1) {
                    std::lock_guard lock(mutex_);
                    streaming_.push_back(call.value);
                }
                if (out != nullptr) std::memset(out, 0, outSize);
                return true;
            // Any other request succeeds with its output zeroed.
            default:
                if (out != nullptr) std::memset(out, 0, outSize);
                return true;
        }
    }

    // Holds the shared record that info returns.
    RecordMapping record_;
    // Capture planes and the two playback regions; only clipped_ is read back by the tests.
    std::vector<float> capture_, clipped_, unclipped_;
    // Opened by the first signal and closed in the destructor.
    HANDLE event_ = nullptr;
    // Guards negotiations_ and streaming_, which the streaming thread appends to.
    std::mutex mutex_;
    std::vector<NegotiationCall> negotiations_;
    std::vector<DWORD> streaming_;
    std::atomic<int> saves_{0};
    std::atomic<int> initCalls_{0};
    // Set once by remove and never cleared.
    std::atomic<bool> gone_{false};
};

// ---- The host ------------------------------------------------------------------------------
// ASIO callbacks carry no context: one host for the program.

struct TestHost {
    // onSwitch uses this to find the playback buffers; while it is null a switch writes nothing.
    std::atomic<AAsio*> driver{nullptr};
    // The answer hostMessage gives to kAsioSupportsTimeInfo.
    std::atomic<bool> supportsTimeInfo{false};
    // When set, onSwitch calls outputReady itself after filling its half.
    std::atomic<bool> callOutputReady{false};
    // When set, the half is overwritten with -1 after outputReady returns, to show that later
    // writes do not reach the ring.
    std::atomic<bool> overwriteAfterOutputReady{false};
    // Incremented only after a switch's writes and index record are done, so a test that sees n
    // can read the nth switch's data.
    std::atomic<int> switches{0};
    // Reset requests received through hostMessage.
    std::atomic<int> resets{0};
    // Guards indices and times.
    std::mutex mutex;
    std::vector<LONG> indices;
    std::vector<ASIOTime> times;

    // Called in both SetUp and TearDown so no state passes between tests; the atomics are cleared
    // before the lock is taken for the vectors.
    void reset() {
        driver = nullptr;
        supportsTimeInfo = false;
        callOutputReady = false;
        overwriteAfterOutputReady = false;
        switches = 0;
        resets = 0;
        std::lock_guard lock(mutex);
        indices.clear();
        times.clear();
    }
    // Copy taken under the lock.
    std::vector<LONG> switchIndices() {
        std::lock_guard lock(mutex);
        return indices;
    }
};
TestHost gHost;

// Output channel 0 of each block carries the switch's number in every frame.
void onSwitch(LONG index) {
    // number is the count before this switch plus one, so the first switch writes 1.0 and the
    // test's expected value equals switches after it.
    const int number = gHost.switches.load() + 1;
    if (AAsio* d = gHost.driver.load()) {
        const LONG s = d->blockSize;
        // Output channel c, half h, starts at playbackBuffers + (2c + h) * blockSize; for channel
        // 0 that is index * blockSize.
        float* half = d->playbackBuffers + static_cast<std::size_t>(index) * s;  // channel 0
        for (LONG f = 0; f < s; ++f) half[f] = static_cast<float>(number);
        if (gHost.callOutputReady.load()) {
            static_cast<IASIO*>(d)->outputReady();
            if (gHost.overwriteAfterOutputReady.load())
                for (LONG f = 0; f < s; ++f) half[f] = -1.0f;
        }
    }
    {
        std::lock_guard lock(gHost.mutex);
        // Recorded before switches is bumped, so once switches reaches n the list holds n entries.
        gHost.indices.push_back(index);
    }
    gHost.switches.fetch_add(1);
}

// Plain switch used when the host does not support time info.
void hostBufferSwitch(LONG index, ASIOBool) {
    onSwitch(index);
}

// The time record is copied before the shared switch work; returning nullptr hands nothing back to
// the driver.
ASIOTime* hostBufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool) {
    {
        std::lock_guard lock(gHost.mutex);
        gHost.times.push_back(*time);
    }
    onSwitch(index);
    return nullptr;
}

// Every other selector, and the time-info query when unsupported, answers 0.
LONG hostMessage(LONG selector, LONG, void*, double*) {
    if (selector == kAsioSupportsTimeInfo) return gHost.supportsTimeInfo.load() ? 1 : 0;
    // Counts each reset request and accepts it by returning 1.
    if (selector == kAsioResetRequest) {
        gHost.resets.fetch_add(1);
        return 1;
    }
    return 0;
}

// The sample-rate-change slot is null; the other three are this host's functions.
ASIOCallbacks gCallbacks = {hostBufferSwitch, nullptr, hostMessage, hostBufferSwitchTimeInfo};

// A driver object as a host holds it: through IASIO.
class Driver {
  public:
    // Creates the object and asks it for IASIO with the class id as the interface id; if the query
    // fails asio_ stays null.
    Driver() {
        HRESULT hr = S_OK;
        CUnknown* unknown = AAsio::CreateInstance(nullptr, &hr);
        object_ = static_cast<AAsio*>(unknown);
        if (unknown != nullptr) {
            unknown->NonDelegatingQueryInterface(CLSID_VexaAsioVq36,
                                                 reinterpret_cast<void**>(&asio_));
        }
    }
    ~Driver() { release(); }
    // Releasing once ends the object when this holds its only reference; both pointers are then
    // cleared, so the destructor's later call does nothing.
    void release() {
        if (asio_ != nullptr) asio_->Release();
        asio_ = nullptr;
        object_ = nullptr;
    }
    // Every call here goes through the interface, as a host makes it.
    IASIO* operator->() { return asio_; }
    // The concrete object, for reading and setting its fields directly.
    AAsio* object() { return object_; }

  private:
    AAsio* object_ = nullptr;
    IASIO* asio_ = nullptr;
};

class DriverObjectTest : public LinkTest {
  protected:
    // The host is cleared first, then the machine starts, and only then is the hook installed, so
    // every request the driver object sends reaches kernel.
    void SetUp() override {
        LinkTest::SetUp();
        gHost.reset();
        startMachine();
        kernel.install();
    }
    // Also clears the monitor restart counter that the monitor test increments.
    void TearDown() override {
        gHost.reset();
        gMonitorRestartCount.store(0);
        LinkTest::TearDown();
    }

    // init, createBuffers for outputs 0 and 1 at the kernel's size, start.
    void startStreaming(Driver& d, LONG blockSize = 48) {
        // Set before start so the first switch can find the playback buffers.
        gHost.driver = d.object();
        ASSERT_EQ(d->init(nullptr), ASIOTrue);
        // Two output channels, 0 and 1, with nothing for the driver to fill beyond the halves.
        ASIOBufferInfo buffers[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(d->createBuffers(buffers, 2, blockSize, &gCallbacks), ASE_OK);
        ASSERT_EQ(d->start(), ASE_OK);
        // The thread has told the kernel that it streams and waits for the next boundary.
        ASSERT_TRUE(eventually([&] { return !kernel.streamingMessages().empty(); }));
        ASSERT_TRUE(eventually([&] { return logHas("clientProcessedBlockCount ("); }));
    }

    // One boundary and the switch it brings.
    void step() {
        // Waits for exactly one more switch than before the boundary.
        const int before = gHost.switches.load();
        kernel.boundary();
        ASSERT_TRUE(eventually([&] { return gHost.switches.load() == before + 1; }));
    }

    // Constructed before SetUp runs, with 48 frames and 10 ring blocks.
    FakeKernel kernel;
};

// ---- Queries and the order of calls --------------------------------------------------------

TEST_F(DriverObjectTest, QueriesAnswerTheDevicesFixedFormat) {
    Driver d;
    char name[32] = {};
    d->getDriverName(name);
    // The fixed name, version and channel counts of the device.
    EXPECT_STREQ(name, "Vexa VQ36");
    EXPECT_EQ(d->getDriverVersion(), 1);
    LONG inputs = 0, outputs = 0;
    EXPECT_EQ(d->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 12);
    EXPECT_EQ(outputs, 10);

    // Rates the device is not running at are refused as ASE_NoClock and logged as non-master.
    EXPECT_EQ(d->canSampleRate(44100.0), ASE_NoClock);
    EXPECT_TRUE(logHas("canSampleRate: 44100 unavailable (non-master)"));
    EXPECT_EQ(d->canSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(d->setSampleRate(48000.0), ASE_OK);
    // Setting the current rate is accepted and logged as no change.
    EXPECT_TRUE(logHas("setSampleRate: no change, already 48000"));
    EXPECT_EQ(d->setSampleRate(96000.0), ASE_NoClock);
    EXPECT_TRUE(logHas("Can't set sample rate to invalid value: 96000"));
    ASIOSampleRate rate = 0;
    EXPECT_EQ(d->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);

    ASIOClockSource clocks[4] = {};
    LONG count = 4;
    EXPECT_EQ(d->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clocks[0].name, "Internal");
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_EQ(d->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(d->setClockSource(0), ASE_OK);
    // Setting the one clock source sets kClockSourceChanged in the object's time record.
    EXPECT_EQ(d.object()->asioTime.timeInfo.flags & kClockSourceChanged,
              ULONG{kClockSourceChanged});

    ASIOChannelInfo info{};
    // Channel numbers start at 0 while names start at 1, so input 11 is named Input 12.
    info.channel = 11;
    info.isInput = ASIOTrue;
    EXPECT_EQ(d->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "VQ36 Input 12");
    EXPECT_EQ(info.type, ASIOSTFloat32LSB);
    EXPECT_EQ(info.isActive, ASIOFalse);
    info.channel = 9;
    info.isInput = ASIOFalse;
    EXPECT_EQ(d->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "VQ36 Output 10");
    // Input 12, output 10 and -1 on both sides are out of range; the name staying unchanged shows
    // that nothing is written before the refusal.
    for (auto [channel, input] : {std::pair{12, true}, {10, false}, {-1, true}, {-1, false}}) {
        ASIOChannelInfo bad{};
        bad.channel = channel;
        bad.isInput = input ? ASIOTrue : ASIOFalse;
        std::strcpy(bad.name, "untouched");
        EXPECT_EQ(d->getChannelInfo(&bad), ASE_InvalidParameter) << channel;
        EXPECT_STREQ(bad.name, "untouched");
    }
    EXPECT_EQ(d->getChannelInfo(nullptr), ASE_InvalidParameter);
}

TEST_F(DriverObjectTest, FutureSelectorsAndTheirResults) {
    Driver d;
    // Enabling and disabling time-code reading flips tcRead between 1 and 0.
    EXPECT_EQ(d->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    EXPECT_EQ(d.object()->tcRead, 1);
    EXPECT_EQ(d->future(kAsioDisableTimeCodeRead, nullptr), ASE_SUCCESS);
    EXPECT_EQ(d.object()->tcRead, 0);
    for (LONG s : {kAsioSetInputMonitor, kAsioCanInputMonitor, kAsioCanTimeInfo, kAsioCanTimeCode})
        EXPECT_EQ(d->future(s, nullptr), ASE_SUCCESS) << s;
    // Other selectors, including ones between the supported values, answer ASE_NotPresent.
    for (LONG s : {0, 4, 5, 6, 7, 8, 12, 13, 1000})
        EXPECT_EQ(d->future(s, nullptr), ASE_NotPresent) << s;
    EXPECT_EQ(d.object()->useBuiltInDialog, 0);
    EXPECT_EQ(d->future(kAsioFutureUseBuiltInDialog, nullptr), ASE_SUCCESS);
    EXPECT_EQ(d.object()->useBuiltInDialog, 1);
    // With the built-in dialog flag set, controlPanel returns ASE_OK without logging a launch
    // path.
    EXPECT_EQ(d->controlPanel(), ASE_OK);
    EXPECT_FALSE(logHas("CP launch path"));
}

TEST_F(DriverObjectTest, SamplePositionAboveFourBillionUsesBothWords) {
    Driver d;
    // 6000000000 = 1 * 4294967296 + 1705032704, so hi is 1 and lo is 1705032704.
    d.object()->samplePosition = 6000000000.0;
    d.object()->systemTimeHi = 7;
    d.object()->systemTimeLo = 8;
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(d->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi, 1u);
    EXPECT_EQ(position.lo, 1705032704u);
    EXPECT_EQ(stamp.hi, 7u);
    EXPECT_EQ(stamp.lo, 8u);
    // 4294967295 fits in lo alone, leaving hi at 0.
    d.object()->samplePosition = 4294967295.0;
    EXPECT_EQ(d->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi, 0u);
    EXPECT_EQ(position.lo, 4294967295u);
}

TEST_F(DriverObjectTest, BufferSizeFollowsTheSettingWhileTheBlockSizeKeepsTheHostsSize) {
    Driver d;
    // Here a setting of 6 reports 96 frames, and 9 reports 144, as minimum, maximum and preferred
    // alike.
    storeSetting("BufferSizeMillisecs", 6);
    LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(d->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minimum, 96);
    EXPECT_EQ(maximum, 96);
    EXPECT_EQ(preferred, 96);
    EXPECT_EQ(granularity, 1);
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASIOBufferInfo buffer{ASIOFalse, 0, {}};
    // A size other than the setting's is accepted and only logged.
    ASSERT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_OK);
    EXPECT_TRUE(logHas("Tried to create buffers with wrong/old buffer size (96, 48)"));
    // The block size is the host's 48 even though the setting asks for 96.
    EXPECT_EQ(d.object()->blockSize, 48);
    LONG in = 0, out = 0;
    d->getLatencies(&in, &out);
    // Input latency follows the block size; output latency follows the setting.
    EXPECT_EQ(in, 48);
    EXPECT_EQ(out, 96);
    storeSetting("BufferSizeMillisecs", 9);
    EXPECT_EQ(d->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 144);
    // A later change of the setting moves the preferred size but not the block size in use.
    EXPECT_EQ(d.object()->blockSize, 48);
}

TEST_F(DriverObjectTest, CallsOutOfOrderAreRefused) {
    Driver d;
    // start before createBuffers.
    EXPECT_EQ(d->start(), ASE_NotPresent);
    // createBuffers before init: no thread to map the buffers; buffersCreated stays set.
    ASIOBufferInfo buffer{ASIOFalse, 0, {}};
    const auto t0 = std::chrono::steady_clock::now();
    // Without init no thread registers the buffers; the call still returns within 1.5 s, with
    // buffersCreated left set and the callbacks not kept.
    EXPECT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_InvalidMode);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(d.object()->buffersCreated, 1);
    EXPECT_EQ(d.object()->callbacks, nullptr);
    // After a dispose, start is refused again.
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASSERT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_OK);
    EXPECT_EQ(d->start(), ASE_OK);
    // Dispose clears started, so a start after it is refused while stop still succeeds.
    EXPECT_EQ(d->disposeBuffers(), ASE_OK);
    EXPECT_EQ(d.object()->started, 0);
    EXPECT_EQ(d->start(), ASE_NotPresent);
    EXPECT_EQ(d->stop(), ASE_OK);
    // Sizes no buffer region holds, and a host without callbacks, are refused up front.
    EXPECT_EQ(d->createBuffers(&buffer, 1, 0, &gCallbacks), ASE_InvalidParameter);
    EXPECT_EQ(d->createBuffers(&buffer, 1, 3001, &gCallbacks), ASE_InvalidParameter);
    EXPECT_EQ(d->createBuffers(&buffer, 1, 48, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(d->createBuffers(nullptr, 1, 48, &gCallbacks), ASE_InvalidParameter);
}

TEST_F(DriverObjectTest, CreateBuffersHandsOutHalvesAndRefusesTheThirteenthInput) {
    Driver d;
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    std::vector<ASIOBufferInfo> buffers;
    for (LONG c = 0; c < 12; ++c) buffers.push_back({ASIOTrue, c, {}});
    // A thirteenth entry repeats input 5, which fails the whole call.
    buffers.push_back({ASIOTrue, 5, {}});
    EXPECT_EQ(d->createBuffers(buffers.data(), 13, 48, &gCallbacks), ASE_InvalidParameter);
    EXPECT_EQ(d.object()->callbacks, nullptr);
    float* record = kernel.capture();
    for (LONG c = 0; c < 12; ++c) {
        // The halves of the first twelve inputs were filled before the refusal: input c, half h,
        // is at capture + (2c + h) * 48.
        EXPECT_EQ(buffers[c].buffers[0], record + 2 * c * 48) << c;
        EXPECT_EQ(buffers[c].buffers[1], record + (2 * c + 1) * 48) << c;
    }

    ASIOBufferInfo good[3] = {{ASIOTrue, 2, {}}, {ASIOFalse, 9, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(d->createBuffers(good, 3, 48, &gCallbacks), ASE_OK);
    // Input 2, half 1, is at (2 * 2 + 1) * 48 = 5 * 48.
    EXPECT_EQ(good[0].buffers[1], record + 5 * 48);
    // Output 9, half 0, is at (2 * 9 + 0) * 48 = 18 * 48 in the playback buffers.
    EXPECT_EQ(good[1].buffers[0], d.object()->playbackBuffers + 18 * 48);
    ASIOChannelInfo info{};
    info.channel = 2;
    info.isInput = ASIOTrue;
    d->getChannelInfo(&info);
    // Only channels named in the accepted call are active.
    EXPECT_EQ(info.isActive, ASIOTrue);
    info.channel = 3;
    d->getChannelInfo(&info);
    EXPECT_EQ(info.isActive, ASIOFalse);
    ASIOBufferInfo badOutput{ASIOFalse, 10, {}};
    // Output 10 is past the last of the ten outputs.
    EXPECT_EQ(d->createBuffers(&badOutput, 1, 48, &gCallbacks), ASE_InvalidParameter);
}

TEST_F(DriverObjectTest, ControlPanelStartsTheProgramFromTheInstallFolder) {
    Driver d;
    // Without the install folder value the launch path is the program name alone.
    EXPECT_EQ(d->controlPanel(), ASE_OK);
    EXPECT_TRUE(logHas("CP launch path: \\VexaDeck.exe"));

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vexa\\VQ36", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char folder[] = "c:\\Program Files\\Vexa";
    // sizeof folder includes the terminating null, as REG_SZ data needs.
    RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                   sizeof folder);
    EXPECT_EQ(d->controlPanel(), ASE_OK);
    EXPECT_TRUE(logHas("CP launch path: c:\\Program Files\\Vexa\\VexaDeck.exe"));

    // A folder that leaves no room for the program's name within 260 characters starts nothing.
    const std::string longFolder = "c:\\" + std::string(250, 'x');
    // The folder is 253 characters; with the 13 of \VexaDeck.exe that makes 266, past 260.
    RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(longFolder.c_str()),
                   static_cast<DWORD>(longFolder.size() + 1));
    EXPECT_EQ(d->controlPanel(), ASE_OK);
    EXPECT_TRUE(logHas("CP launch path too long"));
    RegCloseKey(key);
    // The key is removed so that later tests see no install folder.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Vexa\\VQ36");
}

// ---- The streaming thread ------------------------------------------------------------------

TEST_F(DriverObjectTest, TheThreadDeliversEveryBlockWhenTheHostDoesNot) {
    Driver d;
    startStreaming(d);
    // The first streaming message the thread sends says 1.
    EXPECT_EQ(kernel.streamingMessages().front(), 1u);
    for (int i = 0; i < 6; ++i) {
        step();
        const std::uint64_t q = kernel.blockCount();
        // The switch count after a step equals the number that the step's switch wrote.
        const float expected = static_cast<float>(gHost.switches.load());
        ASSERT_TRUE(eventually([&] {
            // Frame 7 checks the middle of the block, not only its first frame; the block is the
            // ring target of count q.
            return kernel.ringSample(targetRingBlock(q, 10), 7, 0) == expected;
        })) << "block "
            << q;
        EXPECT_EQ(d.object()->blockCounter, q);
        // The toggle is the low bit of the block count.
        EXPECT_EQ(d.object()->toggle, static_cast<LONG>(q & 1));
    }
    // The position advances by a block before each switch.
    EXPECT_EQ(d.object()->samplePosition, 6.0 * 48);
    // Ending the object ends the thread, whose last message says 0.
    d.release();
    // The end of the thread tells the kernel that the client stopped streaming.
    EXPECT_EQ(kernel.streamingMessages().back(), 0u);
}

TEST_F(DriverObjectTest, AHostThatDeliversInsideItsSwitchDeliversEachBlockOnce) {
    Driver d;
    gHost.callOutputReady = true;
    gHost.overwriteAfterOutputReady = true;
    startStreaming(d);
    for (int i = 0; i < 4; ++i) {
        step();
        const std::uint64_t q = kernel.blockCount();
        const float expected = static_cast<float>(gHost.switches.load());
        // What the host had when it called outputReady is in the ring; its later overwrite is
        // not, because the thread's own call for the block returns at once.
        ASSERT_TRUE(eventually(
            [&] { return kernel.ringSample(targetRingBlock(q, 10), 0, 0) == expected; }));
        // After 30 ms the host's -1 overwrite has still not reached the ring.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(kernel.ringSample(targetRingBlock(q, 10), 0, 0), expected);
    }
}

TEST_F(DriverObjectTest, ALateThreadCatchesUpWithoutOutputForTheOldestBlocks) {
    Driver d;
    startStreaming(d);
    step();
    const std::uint64_t q0 = kernel.blockCount();
    // Marks the whole ring with -7, so blocks that got no output keep it.
    kernel.fillRing(-7.0f, 10 * 48 * kChannels);
    // The kernel is five blocks ahead when the thread wakes.
    kernel.boundary(5);
    // One switch from the earlier step plus five for the late wake-up.
    ASSERT_TRUE(eventually([&] { return gHost.switches.load() == 6; }));
    const auto indices = gHost.switchIndices();
    ASSERT_EQ(indices.size(), 6u);
    // Each caught-up switch uses the half index of its own block count.
    for (std::uint64_t k = 1; k <= 5; ++k) EXPECT_EQ(indices[k], static_cast<LONG>((q0 + k) & 1));
    // Blocks q0+1 .. q0+3 were switched without output; q0+4 and q0+5 were delivered.
    ASSERT_TRUE(
        eventually([&] { return kernel.ringSample(targetRingBlock(q0 + 5, 10), 0, 0) == 6.0f; }));
    // Block q0 + 4 got the fifth switch's number and q0 + 5 the sixth's.
    EXPECT_EQ(kernel.ringSample(targetRingBlock(q0 + 4, 10), 0, 0), 5.0f);
    for (std::uint64_t k = 1; k <= 3; ++k)
        EXPECT_EQ(kernel.ringSample(targetRingBlock(q0 + k, 10), 0, 0), -7.0f) << k;
    // The three blocks left without output are counted as pending slips.
    EXPECT_EQ(vq36::Load32(&kernel.info()->pendingUserSlips), 3u);
}

TEST_F(DriverObjectTest, ABlockSizeChangeGivesOneMoreSwitchAndRepeatedResetRequests) {
    Driver d;
    startStreaming(d);
    step();
    step();
    const std::uint64_t q = kernel.blockCount();
    // The kernel's frame count changes without a new block.
    vq36::Store32(&kernel.info()->blockFrames, 96);
    kernel.signal();
    // One more switch with the current index, and reset requests from the bail-out and from
    // the first stopped pass.
    ASSERT_TRUE(eventually([&] { return gHost.switches.load() == 3 && gHost.resets.load() == 2; }));
    EXPECT_EQ(gHost.switchIndices().back(), static_cast<LONG>(q & 1));
    EXPECT_TRUE(logHas("Bailing, because block frames changed from 48 to 96"));
    EXPECT_EQ(gHost.resets.load(), 2);
    // Then one about every second, and no more switches.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_GE(gHost.resets.load(), 3);
    EXPECT_LE(gHost.resets.load(), 5);
    // Once bailed out, a later boundary brings no switch.
    kernel.boundary();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gHost.switches.load(), 3);
}

TEST_F(DriverObjectTest, KernelStoppingAsksForAResetAndNoSwitchFollows) {
    Driver d;
    startStreaming(d);
    step();
    // The kernel stops streaming; a signal wakes the thread to see it.
    vq36::Store32(&kernel.info()->isStreamingEnabled, 0);
    kernel.signal();
    ASSERT_TRUE(eventually([&] { return gHost.resets.load() >= 1; }));
    kernel.boundary();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Only the switch from the step before the stop happened.
    EXPECT_EQ(gHost.switches.load(), 1);
    EXPECT_TRUE(logHas("isStreamingStopped:"));
}

TEST_F(DriverObjectTest, ADeviceGoneBeforeTheFirstNotificationStillAsksForResets) {
    // Registered, then the device leaves before start: the kernel never hears that the client
    // started, and the thread must not wait for that for ever.
    Driver d;
    gHost.driver = d.object();
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASIOBufferInfo buffers[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(d->createBuffers(buffers, 2, 48, &gCallbacks), ASE_OK);
    // The device is removed before start, so the start notification and every later request fail.
    kernel.remove();
    ASSERT_EQ(d->start(), ASE_OK);
    ASSERT_TRUE(eventually([&] { return gHost.resets.load() >= 2; }, 10000))
        << "resets " << gHost.resets.load();
    EXPECT_TRUE(logHas("Failed to notify driver of starting streaming"));
    EXPECT_EQ(gHost.switches.load(), 0);
}

TEST_F(DriverObjectTest, AStatusMonitorRestartAsksForOneResetPerChange) {
    Driver d;
    startStreaming(d);
    step();
    // A monitor restart is shown to the thread only by this counter and a wake-up.
    gMonitorRestartCount.fetch_add(1);
    kernel.signal();  // the thread wakes without a new block
    ASSERT_TRUE(eventually([&] { return gHost.resets.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several timed-out waits
    // Timed-out waits without a new change add no reset.
    EXPECT_EQ(gHost.resets.load(), 1);
    // A second change brings a second reset, without any signal.
    gMonitorRestartCount.fetch_add(1);
    ASSERT_TRUE(eventually([&] { return gHost.resets.load() == 2; }));
    // Streaming goes on.
    step();
}

TEST_F(DriverObjectTest, AWakeWithoutABlockResynchronisesAlsoDownwards) {
    Driver d;
    startStreaming(d);
    step();
    step();
    const int switches = gHost.switches.load();
    // 250 ms without a signal gives only timed-out waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(gHost.switches.load(), switches) << "a timed-out wait makes no switch";
    // The kernel reset its counters: the thread adopts 0, and block 1 comes next.
    vq36::Store64(&kernel.info()->asioBlockCount, 0);
    kernel.signal();
    ASSERT_TRUE(eventually(
        [&] { return logHas("clientProcessedBlockCount (2) >= asioInfo->asioBlockCount (0)"); }));
    // The next boundary is count 1, so the counter is 1 and the half index is 1 & 1 = 1.
    step();
    EXPECT_EQ(d.object()->blockCounter, 1u);
    EXPECT_EQ(gHost.switchIndices().back(), 1);
}

TEST_F(DriverObjectTest, TimeInformationCarriesPositionTimeCodeAndChangeFlags) {
    Driver d;
    // With time info supported, the thread reports timeInfoMode 1 and switches arrive through
    // hostBufferSwitchTimeInfo.
    gHost.supportsTimeInfo = true;
    ASSERT_EQ(d->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    startStreaming(d);
    EXPECT_EQ(d.object()->timeInfoMode, 1);
    step();
    ASSERT_EQ(d->setClockSource(0), ASE_OK);
    step();
    step();
    std::vector<ASIOTime> times;
    {
        std::lock_guard lock(gHost.mutex);
        times = gHost.times;
    }
    ASSERT_EQ(times.size(), 3u);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const ASIOTime& t = times[i];
        // The i-th switch sees a position of 48 * (i + 1), since the position moves before each
        // switch.
        EXPECT_EQ(t.timeInfo.samplePosition.lo, 48u * (i + 1));
        EXPECT_EQ(t.timeInfo.sampleRate, 48000.0);
        EXPECT_EQ(t.timeCode.timeCodeSamples.hi, 0u);
        // The time code is the sample position plus a fixed 28800000 samples.
        EXPECT_EQ(t.timeCode.timeCodeSamples.lo, 48u * (i + 1) + 28800000u);
        EXPECT_EQ(t.timeCode.flags, ULONG{kTcValid | kTcRunning});
    }
    // The first switch carries only the system-time, position and rate flags.
    EXPECT_EQ(times[0].timeInfo.flags,
              ULONG{kSystemTimeValid | kSamplePositionValid | kSampleRateValid});
    // The clock-source change is reported once, at the next switch.
    EXPECT_NE(times[1].timeInfo.flags & kClockSourceChanged, 0u);
    EXPECT_EQ(times[2].timeInfo.flags & kClockSourceChanged, 0u);
}

TEST_F(DriverObjectTest, SwitchBuffersBeforeStartChangesNothing) {
    Driver d;
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASIOBufferInfo buffer{ASIOFalse, 0, {}};
    ASSERT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_OK);
    // Before start a switch changes neither toggle nor position and reaches no host callback.
    d.object()->switchBuffers(1);
    EXPECT_EQ(d.object()->toggle, 0);
    EXPECT_EQ(d.object()->samplePosition, 0.0);
    EXPECT_EQ(gHost.switches.load(), 0);
}

TEST_F(DriverObjectTest, ARegistrationThatComesTooLateFailsCreateBuffersAfterAboutTwoSeconds) {
    // Registration takes 3000 ms, longer than createBuffers waits.
    kernel.initBuffersDelayMs = 3000;
    Driver d;
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASIOBufferInfo buffer{ASIOFalse, 0, {}};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_InvalidMode);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // createBuffers gives up between 1.9 and 2.9 s, before the 3 s registration ends.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(2900));
    // Once the thread has the buffers, a second createBuffers returns at once.
    ASSERT_TRUE(eventually([&] { return d.object()->buffersReady == 1; }));
    EXPECT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_OK);
}

TEST_F(DriverObjectTest, AFailedRegistrationClearsTheBuffersAndIsTriedAgain) {
    kernel.failInitBuffers = true;
    Driver d;
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASIOBufferInfo buffer{ASIOFalse, 0, {}};
    // A failed registration returns ASE_InvalidMode and clears buffersCreated.
    EXPECT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_InvalidMode);
    EXPECT_EQ(d.object()->buffersCreated, 0);
    EXPECT_TRUE(logHas("Failure in kIoCtlInitBuffers, so bailing"));
    kernel.failInitBuffers = false;
    EXPECT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_OK);
    // The device link tries a failing request a few times; the thread tries again only when
    // the host creates buffers again.
    const int failed = kernel.initBuffersCalls() - 1;
    EXPECT_GE(failed, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // No further attempts follow by themselves.
    EXPECT_EQ(kernel.initBuffersCalls(), failed + 1);
}

TEST_F(DriverObjectTest, DestroyingWithoutDisposeAsksTheHostForAReset) {
    Driver d;
    startStreaming(d);
    step();
    // Releasing while streaming, without dispose, gives one reset request and leaves no open
    // wrapper.
    d.release();
    EXPECT_EQ(gHost.resets.load(), 1);
    EXPECT_TRUE(logHas("Finished disposing of AAsio instance"));
    EXPECT_EQ(uGetOpenWrapperCount(), 0u);
}

// ---- Priority negotiation ------------------------------------------------------------------

TEST_F(DriverObjectTest, AKnownPriorityOffsetIsOnlySaved) {
    // With the offset already known, no negotiation runs; the offset is saved once.
    vq36::Store8(&kernel.info()->priorityOffsetKnown, 1);
    Driver d;
    startStreaming(d);
    step();
    EXPECT_TRUE(kernel.negotiations().empty());
    EXPECT_EQ(kernel.saves(), 1);
    // The deadline of the client's slot is 1.5 blocks after the last boundary, in 32-bit
    // integer steps: 72 samples / 48 per millisecond = 1 ms = 10,000 units of 100 ns.
    ASSERT_TRUE(eventually([&] {
        return vq36::Load64(&kernel.info()->clientDeadline[kClientSlot]) ==
               vq36::Load64(&kernel.info()->lastBlockTime) + 10000;
    }));
}

TEST_F(DriverObjectTest, ARestartAtStepSevenRunsStepsOneToNineteenAgain) {
    // A restart on the eighth call, index 7: calls 0 to 7 come first, then steps 1 to 19 at
    // indices 8 to 26, 27 calls in all.
    kernel.restartAtCall = 7;
    Driver d;
    startStreaming(d);
    step();
    const auto calls = kernel.negotiations();
    ASSERT_EQ(calls.size(), 8u + 19u);
    for (std::size_t i = 0; i < 8; ++i) {
        // Before the restart, time-critical alternates with the step's low bit and no call is the
        // last round.
        EXPECT_EQ(calls[i].timeCritical, i & 1) << i;
        EXPECT_EQ(calls[i].lastRound, 0u) << i;
    }
    for (std::size_t step = 1; step <= 19; ++step) {
        EXPECT_EQ(calls[7 + step].timeCritical, step & 1) << step;
        // After the restart the alternation starts again at step 1, and only step 19 is the last
        // round.
        EXPECT_EQ(calls[7 + step].lastRound, step == 19 ? 1u : 0u) << step;
    }
    EXPECT_TRUE(logHas("Negotiating elevated priority: needs loop restart"));
    EXPECT_TRUE(logHas("successfully found _KTHREAD.Priority at offset: 0x1b0"));
    EXPECT_EQ(kernel.saves(), 1);
    // The thread ends up at time-critical priority.
    EXPECT_EQ(GetThreadPriority(d.object()->streamingThread), THREAD_PRIORITY_TIME_CRITICAL);
}

TEST_F(DriverObjectTest, AFailedFirstStepLeavesNormalPriorityAndSavesNothing) {
    // Every negotiation call fails, from the first on.
    kernel.failAtCall = 0;
    Driver d;
    startStreaming(d);
    step();
    // Only step 0 was tried (the device link repeats a failing request a few times).
    for (const auto& call : kernel.negotiations()) EXPECT_EQ(call.timeCritical, 0u);
    EXPECT_FALSE(kernel.negotiations().empty());
    EXPECT_EQ(kernel.saves(), 0);
    EXPECT_TRUE(logHas("Bad result from negotiate thread priority IOCTL"));
    // Without a successful negotiation the thread stays at normal priority.
    EXPECT_EQ(GetThreadPriority(d.object()->streamingThread), THREAD_PRIORITY_NORMAL);
}

TEST_F(DriverObjectTest, RealTimeOffMeansNoNegotiationAndNoDeadline) {
    // Turning real time off skips negotiation and saving and leaves the slot's deadline 0.
    storeSetting("IsRealTimeEnabled", 0);
    Driver d;
    startStreaming(d);
    step();
    EXPECT_TRUE(kernel.negotiations().empty());
    EXPECT_EQ(kernel.saves(), 0);
    EXPECT_EQ(vq36::Load64(&kernel.info()->clientDeadline[kClientSlot]), 0u);
}

// ---- The statistics thread -------------------------------------------------------------------

TEST_F(DriverObjectTest, StatisticsAreTakenOutOfTheRecordAndPrinted) {
    // Statistics are set in the record before the object exists, so the first pass of the
    // statistics thread finds them.
    vq36::Store32(&kernel.info()->statistics.readsOk, 1234);
    vq36::Store32(&kernel.info()->statistics.rdReqError, 0xC0DE);
    vq36::Store32(&kernel.info()->statistics.estSampleRate, 48000);
    vq36::Store32(&kernel.info()->statistics.uframeSamples.values[2], 77);
    Driver d;
    startStreaming(d);
    ASSERT_TRUE(eventually([&] { return logHas("(THIS RUN)"); }));
    // Reads are printed as three numbers, the two not set here as 0.
    EXPECT_TRUE(logHas("reads:               1234/0/0"));
    // The error is printed in lowercase hexadecimal.
    EXPECT_TRUE(logHas("rd req error:        c0de"));
    EXPECT_TRUE(logHas("est. sample rate:    48000"));
    // Every printed piece is a whole line of the log, prefix and line end included.
    EXPECT_TRUE(logHas("VQ36: \nuframe samples: 0,0,77,0,0,0,0,0,0,0,\n"));
    EXPECT_TRUE(logHas("VQ36: \nread req samples: 0,0,0,0,0,0,0,0,0,0,\n"));
    EXPECT_TRUE(logHas("VQ36: \n\n\nVQ36: (THIS RUN)"));
    // The block in the record was cleared.
    EXPECT_EQ(vq36::Load32(&kernel.info()->statistics.readsOk), 0u);
}

// ---- outputReady on the object ------------------------------------------------------------

TEST_F(DriverObjectTest, OutputReadyBeforeRegistrationIsInvalidModeAndOncePerBlock) {
    Driver d;
    // Before registration there are no buffers to deliver.
    EXPECT_EQ(d->outputReady(), ASE_InvalidMode);
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASIOBufferInfo buffer{ASIOFalse, 3, {}};
    ASSERT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_OK);
    AAsio* o = d.object();
    // Counter 2 maps to ring block (2 + 3) mod 10 = 5, and being even to half 0.
    o->blockCounter = 2;  // ring block 5, half 0
    // The first sample of half 0 of output channel 3.
    static_cast<float*>(buffer.buffers[0])[0] = 0.5f;
    // Clearing the flag allows one delivery for the block.
    o->outputDelivered = 0;
    EXPECT_EQ(d->outputReady(), ASE_OK);
    EXPECT_EQ(kernel.ringSample(5, 0, 3), 0.5f);
    static_cast<float*>(buffer.buffers[0])[0] = 0.25f;
    EXPECT_EQ(d->outputReady(), ASE_OK);
    // The second call copies nothing, so 0.25 does not reach the ring.
    EXPECT_EQ(kernel.ringSample(5, 0, 3), 0.5f);
}

TEST_F(DriverObjectTest, OutputReadyFromTwoThreadsAtOnceDeliversTheBlockOnce) {
    Driver d;
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASIOBufferInfo buffer{ASIOFalse, 0, {}};
    ASSERT_EQ(d->createBuffers(&buffer, 1, 48, &gCallbacks), ASE_OK);
    AAsio* o = d.object();
    o->blockCounter = 2;  // ring block 5
    // Three joined clients: this one's delivery never completes the block, so the block's
    // delivery count shows how often it was delivered.
    vq36::Store32(&kernel.info()->joinedClientCount, 3);
    std::uint32_t* count = &kernel.info()->blockDeliveryCount[5];

    // The host's thread and the streaming thread's call, released together each round by one
    // store that both spin on (so that they meet within the check of the flag).
    constexpr int kRounds = 20000;
    // go is the number of the round released; calls counts the outputReady calls finished across
    // both threads.
    std::atomic<int> go{0};
    std::atomic<int> calls{0};
    auto caller = [&] {
        for (int r = 1; r <= kRounds; ++r) {
            while (go.load(std::memory_order_acquire) < r) __builtin_ia32_pause();
            d->outputReady();
            calls.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::thread host(caller), streaming(caller);
    int twice = 0;
    for (int r = 1; r <= kRounds; ++r) {
        // Each round clears the flag and opens a fresh lap before releasing both callers.
        o->outputDelivered = 0;
        vq36::OpenLap(kernel.info(), 5, 2);  // a fresh lap, its count 0
        go.store(r, std::memory_order_release);
        while (calls.load(std::memory_order_acquire) < 2 * r) __builtin_ia32_pause();
        // Any count other than 1 means this round's block was delivered more or less than once.
        if (vq36::Load32(count) != 1) ++twice;
    }
    host.join();
    streaming.join();
    EXPECT_EQ(twice, 0) << "rounds whose block was delivered twice";
}

}  // namespace
