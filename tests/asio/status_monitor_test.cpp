// The status monitor thread on the machine: deliveries to every open handle, disconnects, lost
// packets, settings re-syncs, the heartbeat restart, the marker files and the firmware idle.

#include <filesystem>
#include <fstream>

#include "control_fixture.h"

namespace {

using asiotest::Bytes;
using asiotest::ControlTest;
using asiotest::eventually;
using asiotest::gDelivered;
using asiotest::openRecorded;
using Ports = std::vector<std::array<int, 2>>;
using Packets = std::vector<Bytes>;

// Fixture that starts the machine before each test and records every handle it opens in `open`, so
// each test ends with those handles closed even when an assertion returns early.
class MonitorTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        startMachine();
    }
    void TearDown() override {
        // Closes only the handles still listed; a test that closes a handle itself must drop it
        // from `open` first, or it would be closed twice here.
        for (auto* w : open) VQ36_close(w);
        ControlTest::TearDown();
    }

    template <int N>
    AudioDeviceInterfaceWrapper* openHandle() {
        // Opens the handle through the recording helper for slot N and remembers it for TearDown.
        AudioDeviceInterfaceWrapper* w = openRecorded<N>();
        open.push_back(w);
        return w;
    }
    void closeHandle(AudioDeviceInterfaceWrapper* w) {
        VQ36_close(w);
        // Removes the handle from `open` after closing it, so TearDown does not close it a second
        // time.
        open.erase(std::find(open.begin(), open.end(), w));
    }
    // These three helpers read the recorded deliveries through `gDelivered.of` with the handle
    // number and one of its lists.
    Ports ports(int handle) { return gDelivered.of(handle, gDelivered.ports); }
    Packets packets(int handle) { return gDelivered.of(handle, gDelivered.packets); }
    std::vector<std::array<int, 2>> channels(int handle) {
        return gDelivered.of(handle, gDelivered.channels);
    }
    // Waits until the monitor runs normally: the device opened and the settings pushed.
    void awaitNormalPasses(int handle = 0) {
        // Each step waits on the one before: first a port notice, then the record's settings flag,
        // then the channel push.
        ASSERT_TRUE(eventually([&] { return !ports(handle).empty(); }));
        ASSERT_TRUE(eventually([&] { return vq36::Load8(&record()->settingsInitialized) == 1; }));
        ASSERT_TRUE(eventually([&] { return !channels(handle).empty(); }));
    }
    // The machine sleeps six seconds while the monitor waits: the tick count jumps while the
    // monitor is held in the firmware update's idle second (a gap is the time it waited).
    void sleepSixSeconds() {
        // Counts the idle log lines first, so the wait below ends only after a new idle pass has
        // started, not on an old one.
        const std::size_t idles = logCount("(blocked by fw u-d)");
        gFirmwareUpdateInProgress.store(1);
        ASSERT_TRUE(eventually([&] { return logCount("(blocked by fw u-d)") > idles; }));
        // Moves the tick count forward while the monitor idles, so the pass that follows sees a
        // six-second gap.
        standin::win32::addTickCountOffset(6000);
        gFirmwareUpdateInProgress.store(0);
    }
    // Lets about `passes` normal passes (100 ms each) of the monitor go by.
    void awaitPasses(int passes) {
        // Waits 150 ms per pass, half a pass of margin on the 100 ms period; for example,
        // awaitPasses(3) sleeps 450 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * passes));
    }

    std::vector<AudioDeviceInterfaceWrapper*> open;
};

TEST_F(MonitorTest, TheFirstOpenDeliversPresenceAndPushesTheBufferLength) {
    openHandle<0>();
    openHandle<1>();
    awaitNormalPasses(0);
    ASSERT_TRUE(eventually([&] { return !channels(1).empty(); }));
    EXPECT_EQ(ports(0), (Ports{{1, 0}}));
    EXPECT_EQ(ports(1), (Ports{{1, 0}}));
    EXPECT_EQ(channels(0), (std::vector<std::array<int, 2>>{{0, 1}}));
    EXPECT_EQ(channels(1), (std::vector<std::array<int, 2>>{{0, 1}}));
    EXPECT_TRUE(logHas("Begin ASIO event notification thread"));
    EXPECT_TRUE(logHas("Created device handle for driver status monitor"));
    EXPECT_TRUE(logHas("Invoking kIoCtlSetupMidiEvent"));
    EXPECT_FALSE(logHas("Error setting up MIDI event"));
    EXPECT_TRUE(
        logHas("Initializing settings to buf msecs 8, sample rate 48000, block samples 96"));
    EXPECT_TRUE(logHas("[D]"));
    EXPECT_TRUE(logHas("Notifying of port status change ([re-]opened device)"));
    // Matches the logged line above: at 8 ms and 48000 Hz the record's block length is 96.
    EXPECT_EQ(vq36::Load32(&record()->blockFrames), 96u);
    // Written at the start of each pass: the next pass starts with the handle.
    EXPECT_TRUE(eventually([] { return gMonitorNoDevice.load() == 0; }));

    // The kernel driver sets the process's MIDI event for each control packet.
    char name[64];
    std::snprintf(name, sizeof name, "VexaVq36MidiDataReady%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
    ASSERT_NE(event, nullptr);
    // Clears any earlier signal, so the wait below can only succeed on the packet this test sends.
    ResetEvent(event);
    ASSERT_TRUE(device()->moveControl(4, 44));
    EXPECT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(event);
    // Each packet goes to every handle before the next one.
    ASSERT_TRUE(device()->moveControl(5, 55));
    ASSERT_TRUE(eventually([&] { return packets(1).size() == 2; }));
    // Holds the delivery lock while reading the shared list directly, since the monitor thread may
    // still be appending to it.
    std::lock_guard lock(gDelivered.mu);
    // Four entries in this order show the walk: packet 44 to handle 0 and then handle 1, and only
    // after that packet 55 to both.
    ASSERT_EQ(gDelivered.packets.size(), 4u);
    EXPECT_EQ(gDelivered.packets[0], (std::pair<int, Bytes>{0, {3, 0xB0, 4, 44}}));
    EXPECT_EQ(gDelivered.packets[1], (std::pair<int, Bytes>{1, {3, 0xB0, 4, 44}}));
    EXPECT_EQ(gDelivered.packets[2], (std::pair<int, Bytes>{0, {3, 0xB0, 5, 55}}));
    EXPECT_EQ(gDelivered.packets[3], (std::pair<int, Bytes>{1, {3, 0xB0, 5, 55}}));
}

TEST_F(MonitorTest, UnplugDeliversAbsenceAndReplugPresence) {
    openHandle<0>();
    awaitNormalPasses();
    // Unplugging the machine's first port should make the monitor report absence, {0, 0}, after
    // the earlier presence, {1, 0}.
    ASSERT_TRUE(machine->unplug(machine->ports().at(0)));
    ASSERT_TRUE(eventually([&] { return ports(0).size() == 2; }));
    EXPECT_EQ(ports(0), (Ports{{1, 0}, {0, 0}}));
    EXPECT_TRUE(logHas("Detected driver disconnect, closing monitor thread device handle"));
    EXPECT_EQ(gMonitorNoDevice.load(), 1);
    // Without a device every pass tries again.
    ASSERT_TRUE(eventually([&] { return logCount("asioInfo is null!") >= 2; }));

    // The plug call returns nonzero when it succeeds; the same handle then sees presence again as
    // the third entry.
    ASSERT_NE(machine->plug(), 0u);
    ASSERT_TRUE(eventually([&] { return ports(0).size() == 3; }));
    EXPECT_EQ(ports(0), (Ports{{1, 0}, {0, 0}, {1, 0}}));
    EXPECT_TRUE(eventually([] { return gMonitorNoDevice.load() == 0; }));
    // The new device's record gets the buffer length.
    EXPECT_TRUE(eventually([&] { return vq36::Load8(&record()->settingsInitialized) == 1; }));
}

TEST_F(MonitorTest, MoreThanAThousandPacketsBetweenPassesLoseTheOldest) {
    openHandle<0>();
    awaitNormalPasses();
    vq36::AsioInfo* info = record();
    // Reads the record's incoming-packet counter before the burst, so the wait below can tell when
    // all 1500 packets are counted.
    const std::uint32_t start = vq36::Load32(&info->hidiInCount);
    gFirmwareUpdateInProgress.store(1);
    // Searches only the log written after this point, so an idle line from before the flag was set
    // cannot satisfy the wait.
    const std::size_t mark = log().size();
    ASSERT_TRUE(
        eventually([&] { return log().find("(blocked by fw u-d)", mark) != std::string::npos; }));
    // Clears earlier deliveries, so only packets from the burst are counted.
    gDelivered.clear();

    // Gives each packet of the burst its own controller and value; for example, k = 500 gives {3,
    // 0xB0, 20, 15} (500 % 32 = 20 and 500 / 32 = 15).
    auto packetFor = [](int k) {
        return Bytes{3, 0xB0, static_cast<BYTE>(k % 32), static_cast<BYTE>((k / 32) % 128)};
    };
    for (int k = 0; k < 1500; ++k)
        ASSERT_TRUE(device()->moveControl(static_cast<std::uint8_t>(k % 32),
                                          static_cast<std::uint8_t>((k / 32) % 128)));
    // The device counts all 1500 packets while the monitor is held idle, so none can have been
    // delivered yet.
    ASSERT_TRUE(eventually([&] { return vq36::Load32(&info->hidiInCount) == start + 1500; }));
    EXPECT_TRUE(packets(0).empty());
    gFirmwareUpdateInProgress.store(0);

    ASSERT_TRUE(eventually([&] { return packets(0).size() >= 1000; }));
    awaitPasses(3);
    const Packets got = packets(0);
    ASSERT_EQ(got.size(), 1000u);
    // Only the newest 1000 are kept, so delivery j is packet 500 + j; j = 0 is the 501st packet
    // sent and j = 999 is the last.
    for (int j = 0; j < 1000; ++j) ASSERT_EQ(got[j], packetFor(500 + j)) << j;
    EXPECT_EQ(logCount("Lost 500 HIDI messages!"), 1u);
}

TEST_F(MonitorTest, APortPacketThatRepeatsTheStateDeliversNothing) {
    openHandle<0>();
    awaitNormalPasses();
    vq36::AsioInfo* info = record();
    const std::uint32_t changes = vq36::Load32(&info->portStatusChangeCount);
    // Port 0 is already off, so setting it off again repeats the state.
    ASSERT_FALSE(device()->portState(0));
    ASSERT_TRUE(device()->setPortState(0, false));
    ASSERT_TRUE(
        eventually([&] { return vq36::Load32(&info->portStatusChangeCount) == changes + 1; }));
    ASSERT_TRUE(eventually([&] { return logHas("(c)"); }));
    awaitPasses(3);
    // No new delivery: the list still holds only the presence from the open.
    EXPECT_EQ(ports(0), (Ports{{1, 0}}));

    // A real change on port 1 delivers presence again, as a second {1, 0} entry.
    ASSERT_TRUE(device()->setPortState(1, true));
    ASSERT_TRUE(eventually([&] { return ports(0).size() == 2; }));
    EXPECT_EQ(ports(0), (Ports{{1, 0}, {1, 0}}));
}

TEST_F(MonitorTest, AChannelChangeInTheRegistryReachesEveryHandleOnce) {
    openHandle<0>();
    openHandle<1>();
    awaitNormalPasses(0);
    ASSERT_TRUE(eventually([&] { return !channels(1).empty(); }));
    storeSetting("MidiOutChannel", 5);
    // Waits for both handles' second push; the extra passes after it show that neither handle gets
    // a third.
    ASSERT_TRUE(eventually([&] { return channels(0).size() == 2 && channels(1).size() == 2; }));
    awaitPasses(3);
    const std::vector<std::array<int, 2>> expected = {{0, 1}, {0, 5}};
    EXPECT_EQ(channels(0), expected);
    EXPECT_EQ(channels(1), expected);
    EXPECT_EQ(vq36::Load32(&record()->midiOutChannel), 5);
}

TEST_F(MonitorTest, ANewBufferLengthIsPublishedThenPushed) {
    openHandle<0>();
    awaitNormalPasses();
    vq36::AsioInfo* info = record();
    EXPECT_EQ(vq36::Load32(&info->blockFrames), 96u);
    // Raising the length to 12 ms should publish 192 block samples; both the length and the block
    // count appear in the logged line.
    storeSetting("BufferSizeMillisecs", 12);
    ASSERT_TRUE(eventually([&] { return logHas("Settings changed, re-looping"); }));
    ASSERT_TRUE(eventually([&] {
        return logHas(
            "Initializing settings to buf msecs 12, sample rate 48000, block samples 192");
    }));
    EXPECT_TRUE(logHas("Setting kernel driver buffer millisecs to 12"));
    EXPECT_EQ(vq36::Load32(&info->blockFrames), 192u);
    EXPECT_EQ(vq36::Load8(&info->settingsInitialized), 1);
    // Published first, pushed at a later pass.
    const std::string text = log();
    // Both find calls return real positions here, since the two lines were seen above, so
    // comparing them checks their order in the log.
    EXPECT_LT(text.find("Settings changed, re-looping"),
              text.find("Setting kernel driver buffer millisecs to 12"));
}

TEST_F(MonitorTest, AHeartbeatGapRestartsStreamingOnce) {
    openHandle<0>();
    awaitNormalPasses();
    // Takes the restart counter before the gap, so the check below compares against this test's
    // starting value.
    const LONG restarts = gMonitorRestartCount.load();
    sleepSixSeconds();
    ASSERT_TRUE(eventually([&] {
        return logHas(
            "Restarting streaming, because heartbeat not seen for too long (usually restore "
            "from sleep).");
    }));
    awaitPasses(5);
    EXPECT_EQ(gMonitorRestartCount.load(), restarts + 1);
    EXPECT_EQ(logCount("Restarting streaming"), 1u);
    const std::string text = log();
    // At 8 ms the restart pushes 11 and then 8; the second find starts at the 11 line, so it only
    // matches an 8 written after it.
    const std::size_t up = text.find("Setting kernel driver buffer millisecs to 11");
    ASSERT_NE(up, std::string::npos);
    EXPECT_NE(text.find("Setting kernel driver buffer millisecs to 8", up), std::string::npos);
    // The stored setting ends at its old value of 8, so the push of 11 changes the setting only
    // for a moment.
    EXPECT_EQ(getBufferSizeMillisecs(), 8u);
}

// A pass whose own work is slow (here a callback during which six seconds go by, as a pass of
// a machine that is busy or refuses connections spends them in retries) is no sleep: restarting
// would stop every client's stream each time one monitor of a crowd is slow.
std::atomic<int> gSlowCallbacks{0};
void CALLBACK slowPacketCallback(vq36::HidiInEntry*) {
    // fetch_add returns the value before the increment, so only the first callback adds the six
    // seconds; later callbacks add nothing.
    if (gSlowCallbacks.fetch_add(1) == 0) standin::win32::addTickCountOffset(6000);
}

TEST_F(MonitorTest, APassSlowedByItsOwnWorkRestartsNothing) {
    AudioDeviceInterfaceWrapper* w = openHandle<0>();
    awaitNormalPasses();
    // Sets the callback after the normal passes, so the slow pass is one that delivers a packet.
    ASSERT_EQ(VQ36_set_hidimsg_callback(w, slowPacketCallback), kVq36Ok);
    const LONG restarts = gMonitorRestartCount.load();
    ASSERT_TRUE(device()->moveControl(4, 44));
    ASSERT_TRUE(eventually([] { return gSlowCallbacks.load() == 1; }));
    awaitPasses(15);  // a restart would have come after its one-second pause
    // The restart counter is unchanged, so the six seconds spent inside the pass did not count as
    // a heartbeat gap.
    EXPECT_EQ(gMonitorRestartCount.load(), restarts);
    EXPECT_EQ(logCount("Restarting streaming"), 0u);
}

TEST_F(MonitorTest, AtFiftyMillisecondsTheRestartGoesDownToFortySeven) {
    // Stored before the handle opens, so the monitor starts at 50 ms; here the restart pushes 47
    // and then 50, where at 8 ms it pushed 11 and then 8.
    storeSetting("BufferSizeMillisecs", 50);
    openHandle<0>();
    awaitNormalPasses();
    sleepSixSeconds();
    ASSERT_TRUE(eventually([&] { return logHas("Restarting streaming"); }));
    const std::string text = log();
    const std::size_t down = text.find("Setting kernel driver buffer millisecs to 47");
    ASSERT_NE(down, std::string::npos);
    EXPECT_NE(text.find("Setting kernel driver buffer millisecs to 50", down), std::string::npos);
    EXPECT_EQ(getBufferSizeMillisecs(), 50u);
}

TEST_F(MonitorTest, TheSchedulingParametersLandInTheRecordOnce) {
    // Three 32-bit words in the order of the three override fields checked below.
    const std::uint32_t words[3] = {2, 10, 100};
    {
        std::ofstream file(asiotest::hostPath("c:\\temp\\VexaOverrideSchedulingParams.flag"),
                           std::ios::binary);
        file.write(reinterpret_cast<const char*>(words), sizeof words);
    }
    gMarkerFilesApplied.store(0);
    openHandle<0>();
    ASSERT_TRUE(eventually([] { return gMarkerFilesApplied.load() == 1; }));
    // The file is deleted once it has been read.
    ASSERT_TRUE(eventually([] {
        return GetFileAttributesA("c:\\temp\\VexaOverrideSchedulingParams.flag") ==
               INVALID_FILE_ATTRIBUTES;
    }));
    vq36::AsioInfo* info = record();
    EXPECT_EQ(vq36::Load32(&info->overrideMaxReadsInFlight), 2u);
    EXPECT_EQ(vq36::Load32(&info->overrideLeadMillisecs), 10u);
    EXPECT_EQ(vq36::Load32(&info->overrideLeadFrames), 100u);
    // The buffer length is nudged so that the driver recomputes its geometry.
    ASSERT_TRUE(eventually([&] { return logHas("Setting kernel driver buffer millisecs to 9"); }));
    EXPECT_EQ(getBufferSizeMillisecs(), 8u);

    // Created later in the same process, it is ignored.
    {
        std::ofstream file(asiotest::hostPath("c:\\temp\\VexaOverrideSchedulingParams.flag"),
                           std::ios::binary);
        // Writes a second file, shorter than three words, to check that it is neither read nor
        // deleted.
        file.write("\x07\x00", 2);
    }
    awaitPasses(4);
    // The file still exists, so the monitor neither read it nor deleted it.
    EXPECT_NE(GetFileAttributesA("c:\\temp\\VexaOverrideSchedulingParams.flag"),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(vq36::Load32(&info->overrideMaxReadsInFlight), 2u);
}

TEST_F(MonitorTest, AShortSchedulingFileChangesOnlyTheWordsItHolds) {
    vq36::AsioInfo* info = record();
    // Sets the third field to 77, so the test can show that a file too short to hold a third word
    // leaves that field alone.
    vq36::Store32(&info->overrideMaxReadsInFlight, 0);
    vq36::Store32(&info->overrideLeadMillisecs, 0);
    vq36::Store32(&info->overrideLeadFrames, 77);
    {
        std::ofstream file(asiotest::hostPath("c:\\temp\\VexaOverrideSchedulingParams.flag"),
                           std::ios::binary);
        // Six bytes: a full first word and only part of a second, with no third word.
        file.write("\x03\x00\x00\x00\x05\x00", 6);
    }
    gMarkerFilesApplied.store(0);
    openHandle<0>();
    ASSERT_TRUE(eventually([] {
        return GetFileAttributesA("c:\\temp\\VexaOverrideSchedulingParams.flag") ==
               INVALID_FILE_ATTRIBUTES;
    }));
    EXPECT_EQ(vq36::Load32(&info->overrideMaxReadsInFlight), 3u);
    // The second field gets 5 even though its word is cut short in the file.
    EXPECT_EQ(vq36::Load32(&info->overrideLeadMillisecs), 5u);
    EXPECT_EQ(vq36::Load32(&info->overrideLeadFrames), 77u);
    vq36::Store32(&info->overrideMaxReadsInFlight, 0);
    vq36::Store32(&info->overrideLeadMillisecs, 0);
    vq36::Store32(&info->overrideLeadFrames, 0);
}

TEST_F(MonitorTest, MarkerFlagsAndTheDiagnosticBatchFile) {
    std::ofstream(asiotest::hostPath("c:\\temp\\VexaKernelLoopback.flag")).close();
    std::ofstream(asiotest::hostPath("c:\\temp\\VexaEraseBuffers.flag")).close();
    std::ofstream(asiotest::hostPath("c:\\temp\\VexaAutoLaunchLog.flag")).close();
    std::filesystem::create_directories(asiotest::hostPath("c:\\temp\\monitor"));
    {
        std::ofstream batch(asiotest::hostPath("c:\\temp\\monitor\\monitor.bat"));
        // The script writes its first argument, with no newline, to launched.txt, so the file can
        // be compared with the log file name as an exact string.
        batch << "printf '%s' \"$1\" > launched.txt\n";
    }
    vq36::AsioInfo* info = record();
    // Preset to 1, so the test can see the marker pass write 0 to it.
    vq36::Store8(&info->asioNotifyTiming, 1);
    gMarkerFilesApplied.store(0);
    openHandle<0>();
    ASSERT_TRUE(eventually([] { return gMarkerFilesApplied.load() == 1; }));
    // Written one after the other.
    EXPECT_TRUE(eventually([&] {
        return vq36::Load8(&info->kernelLoopback) == 1 && vq36::Load8(&info->eraseBuffers) == 1 &&
               vq36::Load8(&info->asioNotifyTiming) == 0;
    }));
    const std::string launched = asiotest::hostPath("c:\\temp\\monitor\\launched.txt");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(launched); }));
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(launched);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The diagnostic script is run with the debug log file name as its argument.
        return text == DebugLogFileName();
    }));
    EXPECT_EQ(gLogLevel.load(), 2);  // the debug-log flag is there
    vq36::Store8(&info->kernelLoopback, 0);
    vq36::Store8(&info->eraseBuffers, 0);
}

TEST_F(MonitorTest, WithoutTheDebugLogFlagTheLogFallsSilent) {
    // The debug-log flag must exist before this test; the assertion fails if there is nothing to
    // delete.
    ASSERT_TRUE(DeleteFileA("c:\\temp\\VexaEnableDebugLog.flag"));
    gMarkerFilesApplied.store(0);
    openHandle<0>();
    // Keeps the result instead of asserting at once, so the flag is put back on the next line even
    // if the wait fails.
    const bool silenced = eventually([] { return gLogLevel.load() == 0; });
    std::ofstream(asiotest::hostPath("c:\\temp\\VexaEnableDebugLog.flag")).close();
    EXPECT_TRUE(silenced);
    const std::size_t size = log().size();
    // With the level at 0, a level-1 message adds nothing to the log.
    DebugLog(1, "not written");
    EXPECT_EQ(log().size(), size);
    gLogLevel.store(2);
}

TEST_F(MonitorTest, TheFirmwareUpdateFlagIdlesTheThread) {
    // Set before the open, so the monitor starts idle and never creates its device handle while
    // the flag is up.
    gFirmwareUpdateInProgress.store(1);
    openHandle<0>();
    ASSERT_TRUE(eventually([&] { return logCount("(blocked by fw u-d)") >= 2; }));
    ASSERT_TRUE(device()->moveControl(1, 2));
    awaitPasses(4);
    // While idle the monitor delivers nothing, not even the presence notice a first open gets.
    EXPECT_TRUE(ports(0).empty());
    EXPECT_TRUE(packets(0).empty());
    EXPECT_FALSE(logHas("Created device handle for driver status monitor"));

    gFirmwareUpdateInProgress.store(0);
    ASSERT_TRUE(eventually([&] { return !ports(0).empty(); }));
    EXPECT_EQ(ports(0), (Ports{{1, 0}}));
    // What arrived before the device handle opened is not delivered.
    awaitPasses(3);
    EXPECT_TRUE(packets(0).empty());
}

TEST_F(MonitorTest, ACloseRequestReopensTheMonitorsHandle) {
    openHandle<0>();
    awaitNormalPasses();
    // The monitor handles the request by closing and reopening its own device handle, which
    // delivers presence a second time and resets the request to 0.
    gMonitorCloseRequest.store(1);
    ASSERT_TRUE(eventually([&] { return ports(0).size() == 2; }));
    EXPECT_EQ(ports(0), (Ports{{1, 0}, {1, 0}}));
    EXPECT_EQ(gMonitorCloseRequest.load(), 0);
    EXPECT_EQ(logCount("Created device handle for driver status monitor"), 2u);
}

std::atomic<int> gCallbacksWhileClosing{0};
std::atomic<AudioDeviceInterfaceWrapper*> gToClose{nullptr};
void CALLBACK closeAnotherHandle(vq36::HidiInEntry*) {
    // Counts every packet this callback receives, including packets sent after the other handle is
    // closed.
    gCallbacksWhileClosing.fetch_add(1);
    // From the monitor thread, during the walk.
    if (AudioDeviceInterfaceWrapper* w = gToClose.load()) {
        VQ36_close(w);
        gToClose.store(nullptr);
    }
}

TEST_F(MonitorTest, ACallbackMayCloseAHandleDuringTheWalk) {
    // Opened without recording and outside `open`, so the test closes it itself at the end.
    AudioDeviceInterfaceWrapper* a = VQ36_open();
    AudioDeviceInterfaceWrapper* b = openHandle<1>();
    gToClose.store(b);
    // Dropped from `open` because the callback closes it; TearDown would otherwise close it again.
    open.erase(std::find(open.begin(), open.end(), b));
    ASSERT_EQ(VQ36_set_hidimsg_callback(a, closeAnotherHandle), 0);
    awaitNormalPasses(1);
    ASSERT_TRUE(device()->moveControl(1, 1));
    ASSERT_TRUE(eventually([] { return gToClose.load() == nullptr; }));
    // Only handle a is still open after the callback closes b.
    EXPECT_EQ(uGetOpenWrapperCount(), 1u);
    ASSERT_TRUE(device()->moveControl(2, 2));
    // A second packet still reaches a's callback after b has been closed, so the walk goes on
    // after a handle is removed in the middle of it.
    ASSERT_TRUE(eventually([] { return gCallbacksWhileClosing.load() == 2; }));
    VQ36_close(a);
}

}  // namespace
