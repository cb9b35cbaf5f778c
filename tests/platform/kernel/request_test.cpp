// The harness as Plug and Play and I/O manager, requests of the I/O manager, and requests the
// driver sends to I/O targets.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "internal.h"
#include "test_driver.h"

using namespace standin;
using namespace standin::kernel;

namespace {

// An I/O control code with function number 2 and buffered transfer; the inCaller hook below claims
// requests that carry exactly this code and serves them before any queue sees them.
constexpr ULONG kInCaller = CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Function number 4 differs from kInCaller, so the inCaller hook declines it and the request
// reaches the ioctl handler of the queue.
constexpr ULONG kQueued = CTL_CODE(FILE_DEVICE_UNKNOWN, 4, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Records where echo ran for one kind of request. The irql field starts at 0xFF, a value no run
// writes, so a test can tell that echo has not run yet, as the power-state test does while the
// device sleeps.
struct Seen {
    std::thread::id thread;
    CallerContext* caller = nullptr;
    KIRQL irql = 0xFF;
};

// Echoes the input incremented by one into the output (both are the one system buffer).
void echo(WDFREQUEST request, Seen* seen) {
    seen->thread = std::this_thread::get_id();
    seen->caller = currentCaller();
    seen->irql = KeGetCurrentIrql();
    PVOID in = nullptr;
    PVOID out = nullptr;
    size_t inLength = 0;
    // The request must offer at least 4 input bytes and 8 output bytes; a shorter buffer fails the
    // retrieval, and the request completes with that failing status and no data.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 4, &in, &inLength);
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, 8, &out, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    EXPECT_EQ(in, out);
    ULONG v;
    // memcpy reads the word without assuming the system buffer is aligned for a ULONG.
    std::memcpy(&v, in, 4);
    ++v;
    // The reply goes to bytes 4 to 7, after the input word: input 41 leaves 41 in bytes 0 to 3 and
    // 42 in bytes 4 to 7, and 8 bytes are reported.
    std::memcpy(static_cast<char*>(out) + 4, &v, 4);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 8);
}

// One in-process caller opens a file on a device whose hooks send kInCaller to echo in the
// caller's context and every other code to the queue. A file value of 0 means no file is open.
class Requests : public KernelTest {
  protected:
    InProcessCallerContext process;
    Seen inCaller, queued;
    FileId file = 0;

    WDFDEVICE openDevice() {
        // Returning false lets the request go on to the queue; returning true means the request
        // was handled here.
        hooks().inCaller = [this](WDFDEVICE, WDFREQUEST request) {
            WDF_REQUEST_PARAMETERS p;
            WDF_REQUEST_PARAMETERS_INIT(&p);
            WdfRequestGetParameters(request, &p);
            if (p.Parameters.DeviceIoControl.IoControlCode != kInCaller) return false;
            echo(request, &inCaller);
            return true;
        };
        hooks().ioctl = [this](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
            echo(request, &queued);
        };
        WDFDEVICE device = addDevice();
        EXPECT_EQ(harness().openFile(device, process, &file), STATUS_SUCCESS);
        return device;
    }

    // The value fills the first 4 bytes of a zeroed 16-byte input, so lengths up to 16 are
    // allowed. The reply is read from bytes 4 to 7 whatever the status, so a failed call yields 0
    // there.
    IoResult call(ULONG code, ULONG value, ULONG inLength, ULONG outLength, ULONG* reply) {
        unsigned char in[16] = {};
        std::memcpy(in, &value, 4);
        unsigned char out[16] = {};
        IoResult r = harness().deviceIoControl(file, process, code, in, inLength, out, outLength);
        if (reply) std::memcpy(reply, out + 4, 4);
        return r;
    }

    // Closes the file only while both it and the harness still exist. Tests that close the file
    // themselves set file to 0 so it is not closed twice.
    void TearDown() override {
        if (file && harness_) harness().closeFile(file, process);
        KernelTest::TearDown();
    }
};

TEST_F(Requests, InCallerContextRunsInTheCallingThreadQueuedRequestsOnMachineThreads) {
    openDevice();
    ULONG reply = 0;
    IoResult r = call(kInCaller, 41, 4, 8, &reply);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(reply, 42u);
    // The in-caller path runs on the test's own thread, with the opening process as the current
    // caller, at passive level.
    EXPECT_EQ(inCaller.thread, std::this_thread::get_id());
    EXPECT_EQ(inCaller.caller, &process);
    EXPECT_EQ(inCaller.irql, PASSIVE_LEVEL);

    r = call(kQueued, 9, 4, 8, &reply);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(reply, 10u);
    // On the manual clock the queue runs in the waiting thread, but as the machine's: no caller.
    EXPECT_EQ(queued.caller, nullptr);
    EXPECT_EQ(queued.irql, PASSIVE_LEVEL);
}

TEST_F(Requests, QueuedRequestsRunInTheSendingThreadsAllAtOnce) {
    resetMachine(makeRealClock());  // two passive workers
    openDevice();
    ULONG reply = 0;
    IoResult r = call(kQueued, 1, 4, 8, &reply);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(reply, 2u);
    // Even on the real clock, a queued request runs in the thread that sent it, yet still with no
    // caller context.
    EXPECT_EQ(queued.thread, std::this_thread::get_id());
    EXPECT_EQ(queued.caller, nullptr);

    // Requests that wait in the driver (as for a device's answer) take none of the clock's
    // workers: eight senders are in the driver at once, and each waits for all the others.
    constexpr int kSenders = 8;
    // Counts how many handlers have been entered. Every handler waits until all eight are inside
    // at the same time.
    std::atomic<int> inside{0};
    hooks().ioctl = [&inside](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        inside.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // If handlers only ran on the clock's two workers, at most two could be inside at once.
        // Each would then wait out its 10 seconds and complete with STATUS_IO_TIMEOUT, so
        // succeeded would stay below kSenders.
        while (inside.load() < kSenders && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WdfRequestComplete(request, inside.load() >= kSenders ? STATUS_SUCCESS : STATUS_IO_TIMEOUT);
    };
    std::atomic<int> succeeded{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&] {
            if (call(kQueued, 1, 4, 8, nullptr).status == STATUS_SUCCESS) succeeded.fetch_add(1);
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(succeeded.load(), kSenders);
}

TEST_F(Requests, ShortBuffersAreRefusedAndFailedRepliesAreNotCopied) {
    openDevice();
    ULONG reply = 0xEEEE;
    // An input of 3 bytes is below echo's 4-byte minimum; an output of 7 is below its 8-byte
    // minimum.
    EXPECT_EQ(call(kInCaller, 1, 3, 8, &reply).status, STATUS_BUFFER_TOO_SMALL);
    IoResult r = call(kInCaller, 1, 4, 7, &reply);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    // With no input bytes the queued echo also fails. The reply left as 0 shows the zeroed output
    // buffer was never filled.
    EXPECT_EQ(call(kQueued, 1, 0, 8, &reply).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply, 0u);  // nothing came back
    // Input and output share the system buffer of max(in, out) bytes.
    EXPECT_EQ(call(kInCaller, 5, 16, 8, &reply).status, STATUS_SUCCESS);
    // Input 5 gives a reply of 6, read from bytes 4 to 7 of the 16-byte shared buffer.
    EXPECT_EQ(reply, 6u);
    // Only buffered I/O controls are served.
    EXPECT_EQ(
        call(CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_NEITHER, FILE_ANY_ACCESS), 1, 4, 8, nullptr)
            .status,
        STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(Requests, CompletingTwiceAndReplyingTooMuchAreCaught) {
    openDevice();
    hooks().ioctl = [](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        WdfRequestComplete(request, STATUS_SUCCESS);
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    };
    // Counts the bug checks of each code raised while it exists.
    BugCheckRecorder checks;
    // The caller sees the first completion's status; only the second completion is counted as a
    // violation.
    EXPECT_EQ(call(kQueued, 1, 4, 8, nullptr).status, STATUS_SUCCESS);
    EXPECT_EQ(checks.count(kBugCheckWdfViolation), 1u);

    hooks().ioctl = [](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        // Reports 64 bytes against an 8-byte output buffer.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 64);
    };
    IoResult r = call(kQueued, 1, 4, 8, nullptr);
    EXPECT_EQ(checks.count(kBugCheckIoManagerViolation), 1u);
    // The caller is told only the 8 bytes its output buffer holds, not the 64 claimed.
    EXPECT_EQ(r.information, 8u);

    WDFREQUEST kept = nullptr;
    hooks().ioctl = [&kept](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        // The handler keeps the request without completing it.
        kept = request;  // never completed in time
    };
    // The wait limit is 100 ms in 100-nanosecond units. Past it the call returns STATUS_PENDING,
    // and the wait is counted as a second I/O manager violation.
    harness().setRequestWaitLimit(100 * kUnitsPerMs);
    EXPECT_EQ(call(kQueued, 1, 4, 8, nullptr).status, STATUS_PENDING);
    EXPECT_EQ(checks.count(kBugCheckIoManagerViolation), 2u);
    // Completed late, it no longer holds up the queue (the device's removal waits for it).
    WdfRequestComplete(kept, STATUS_CANCELLED);
}

TEST_F(Requests, TheDeviceGoesThroughItsPowerStates) {
    resetMachine(makeRealClock());  // a request waits in another thread while the device sleeps
    WDFDEVICE device = openDevice();
    EXPECT_EQ(harness().deviceState(device), DeviceState::Working);
    auto interfaces = harness().deviceInterfaces(device);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_TRUE(interfaces[0].enabled);
    EXPECT_EQ(harness().pnpCapabilities(device).SurpriseRemovalOK, WdfTrue);
    // physical is the fixture's physical device, below the device that addDevice created.
    EXPECT_EQ(physicalDeviceOf(device), physical);

    EXPECT_EQ(harness().suspendDevice(device), STATUS_SUCCESS);
    // A power-managed queue holds requests while the device sleeps.
    std::thread caller([this] {
        ULONG reply = 0;
        EXPECT_EQ(call(kQueued, 20, 4, 8, &reply).status, STATUS_SUCCESS);
        EXPECT_EQ(reply, 21u);
    });
    // 30 ms gives a wrongly unheld queue time to run echo; queued.irql still at 0xFF shows echo
    // has not run.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(queued.irql, 0xFF);
    // Resuming releases the held request, so caller's call succeeds and join returns.
    EXPECT_EQ(harness().resumeDevice(device), STATUS_SUCCESS);
    caller.join();

    harness().surpriseRemoveDevice(device);
    // Surprise removal disables the device's one interface.
    EXPECT_FALSE(harness().deviceInterfaces(device)[0].enabled);
    // After removal the queue refuses: the driver completes with the framework's status.
    EXPECT_EQ(call(kQueued, 1, 4, 8, nullptr).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(harness().openFile(device, process, &file), STATUS_DELETE_PENDING);
    // The log holds the hardware prepare and first power entry, the file create, an exit and entry
    // for the suspend and resume, and the final exit and release at removal, in that order.
    EXPECT_EQ(hooks().entries(),
              (std::vector<std::string>{"prepare", "d0entry:5", "create", "d0exit:4", "d0entry:4",
                                        "d0exit:5", "release"}));
}

TEST_F(Requests, CleanupRunsInTheClosingProcessAndTheLastCloseDestroysARemovedDevice) {
    WDFDEVICE device = openDevice();
    InProcessCallerContext second;
    FileId other;
    ASSERT_EQ(harness().openFile(device, second, &other), STATUS_SUCCESS);
    CallerContext* cleanupCaller = nullptr;
    // Records the caller context current while cleanup runs, and checks that the file object leads
    // back to the device and has its context.
    hooks().cleanup = [&](WDFFILEOBJECT f) {
        cleanupCaller = currentCaller();
        EXPECT_EQ(WdfFileObjectGetDevice(f), device);
        EXPECT_NE(GetTestFileContext(f), nullptr);
    };
    harness().removeDevice(device);
    // Removal with two files still open keeps the device object alive.
    EXPECT_TRUE(harness().deviceExists(device));
    harness().closeFile(other, second);
    // Closing the second process's file runs cleanup in that process's context.
    EXPECT_EQ(cleanupCaller, &second);
    EXPECT_TRUE(harness().deviceExists(device));
    harness().closeFile(file, process);
    // Cleared so TearDown does not close the file again.
    file = 0;
    EXPECT_FALSE(harness().deviceExists(device));
    auto log = hooks().entries();
    // The last close ends with the device's destruction.
    EXPECT_EQ(log.back(), "device destroyed");
}

TEST_F(Requests, FailuresToStartReleaseTheHardware) {
    // Every power entry fails, so starting the device fails.
    hooks().d0Entry = [](WDFDEVICE) { return STATUS_DEVICE_CONFIGURATION_ERROR; };
    WDFDEVICE device = addDevice(false);
    EXPECT_EQ(harness().startDevice(device), STATUS_DEVICE_CONFIGURATION_ERROR);
    // After the failed start the device no longer exists; the log shows the hardware released
    // before destruction.
    EXPECT_FALSE(harness().deviceExists(device));
    EXPECT_EQ(hooks().entries(),
              (std::vector<std::string>{"prepare", "d0entry:5", "release", "device destroyed"}));
    // The create hook refuses every open.
    hooks().create = [](WDFDEVICE, WDFREQUEST, WDFFILEOBJECT) { return STATUS_ACCESS_DENIED; };
    hooks().d0Entry = nullptr;
    WDFDEVICE again = addDevice(true);
    FileId f;
    EXPECT_EQ(harness().openFile(again, process, &f), STATUS_ACCESS_DENIED);
    // A refused open leaves no file counted against the device.
    EXPECT_EQ(harness().openFiles(again), 0u);
}

// ---------------------------------------------------------------------------------------------
struct Completion {
    std::atomic<int> calls{0};  // counted last: the fields are complete once it moves
    NTSTATUS status = 0;
    WDF_REQUEST_TYPE type = WdfRequestTypeNoFormat;
    KIRQL irql = 0xFF;
    Time100ns at = 0;
};

// Copies the completion's status, request type, IRQL and interrupt time into the Completion passed
// as context. It also checks that the request's own status matches the one the completion reports.
VOID OnComplete(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                WDFCONTEXT context) {
    auto* c = static_cast<Completion*>(context);
    c->status = params->IoStatus.Status;
    EXPECT_EQ(WdfRequestGetStatus(request), c->status);
    c->type = params->Type;
    c->irql = KeGetCurrentIrql();
    c->at = KeQueryInterruptTime();
    // The increment comes last; tests read the other fields only after calls has changed.
    ++c->calls;
}

// One request, a child of the device, sent to the device's own I/O target. prepare is run before
// each send, because reuse clears the routine and the format.
class Sending : public KernelTest {
  protected:
    WDFDEVICE device = nullptr;
    WDFIOTARGET target = nullptr;
    WDFREQUEST request = nullptr;
    Completion done;

    void SetUp() override {
        KernelTest::SetUp();
        device = addDevice();
        target = WdfDeviceGetIoTarget(device);
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = device;
        ASSERT_EQ(WdfRequestCreate(&a, target, &request), STATUS_SUCCESS);
        prepare();
    }

    // Resets the request to STATUS_SUCCESS, gives it a fresh TestFormat, and attaches OnComplete
    // with done, making it sendable again.
    void prepare() {
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
        ASSERT_EQ(setRequestFormat(request, std::make_shared<TestFormat>()), STATUS_SUCCESS);
        WdfRequestSetCompletionRoutine(request, OnComplete, &done);
    }

    // A timeout of 0 sends with no timeout; any other value is a relative timeout in milliseconds.
    // Returns FALSE when the request was not sent.
    BOOLEAN send(LONGLONG timeoutMs) {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        if (timeoutMs)
            WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
        return WdfRequestSend(request, target, &options);
    }
};

TEST_F(Sending, CompletionRoutinesRunAtDispatchLevelWithTheStatus) {
    // The backend answers after 3 ms with STATUS_DEVICE_REMOVED.
    physical->backend->delay = 3 * kUnitsPerMs;
    physical->backend->status = STATUS_DEVICE_REMOVED;
    Time100ns start = clock->now();
    ASSERT_TRUE(send(500));
    // On the manual clock nothing completes until the clock is advanced.
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_PENDING);
    clock->advance(10 * kUnitsPerMs);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(done.type, WdfRequestTypeDeviceControlInternal);
    EXPECT_EQ(done.irql, DISPATCH_LEVEL);
    // Advancing 10 ms runs the completion at the backend's 3 ms, not at the end of the advance.
    EXPECT_EQ(done.at, start + 3 * kUnitsPerMs);
    EXPECT_EQ(physical->backend->starts, 1);
    EXPECT_EQ(WdfIoTargetGetDevice(target), device);

    // Reuse clears the routine and the format; an unformatted request is refused.
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    WdfRequestReuse(request, &reuse);
    EXPECT_FALSE(send(0));
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(Sending, ASendThatIsNeverAnsweredTimesOut) {
    physical->backend->never = true;
    Time100ns start = clock->now();
    ASSERT_TRUE(send(500));
    // At 499 ms of the 500 ms timeout nothing has completed.
    clock->advance(499 * kUnitsPerMs);
    EXPECT_EQ(done.calls, 0);
    clock->advance(10 * kUnitsPerMs);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_IO_TIMEOUT);
    // Advancing 10 more ms fires the timeout at exactly 500 ms; the backend sees one cancel and
    // keeps nothing.
    EXPECT_EQ(done.at, start + 500 * kUnitsPerMs);
    EXPECT_EQ(physical->backend->cancelled, 1);
    EXPECT_EQ(physical->backend->holding(), 0u);

    // Sending a request that is still in flight is caught.
    prepare();
    ASSERT_TRUE(send(0));
    BugCheckRecorder checks;
    // A second send of the same request while it is in flight fails and is counted as a framework
    // violation.
    EXPECT_FALSE(send(0));
    EXPECT_EQ(checks.count(kBugCheckWdfViolation), 1u);
    // The cancel succeeds while the request is in flight; runDue then runs its completion.
    EXPECT_TRUE(WdfRequestCancelSentRequest(request));
    clock->runDue();
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    // A completed request can no longer be cancelled.
    EXPECT_FALSE(WdfRequestCancelSentRequest(request));
}

TEST_F(Sending, ACancelDuringTheHandOverCompletesOnlyOnceTheBackendLetsGo) {
    // The sender owns its buffers again at completion: a request cancelled while its backend is
    // still taking it must not complete before the backend has it and lets it go again.
    physical->backend->never = true;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    // Holds the backend inside its handover until open is set, and tells the test through entered
    // that it has arrived.
    physical->backend->beforeTaking = [&] {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    };
    std::thread sender([&] { EXPECT_TRUE(send(0)); });
    {
        std::unique_lock lk(mu);
        // Waits until the sender's thread is inside the backend's handover.
        EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
    }
    std::atomic<bool> cancelReturned{false};
    std::thread canceller([&] {
        EXPECT_TRUE(WdfRequestCancelSentRequest(request));
        cancelReturned = true;
    });
    // Gives the cancel up to about 100 ms. Whether it has returned by then is not checked; only
    // the completion's timing matters.
    for (int i = 0; i < 50 && !cancelReturned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::lock_guard lk(mu);
        // Lets the backend finish taking the request, after which it lets the cancelled request
        // go.
        open = true;
        cv.notify_all();
    }
    sender.join();
    canceller.join();
    clock->runDue();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    // Exactly one completion, cancelled, and the backend holds nothing afterwards.
    EXPECT_EQ(physical->backend->holding(), 0u);
}

TEST_F(Sending, StoppingATargetCancelsWhatWasSentAndHoldsNewSends) {
    physical->backend->never = true;
    ASSERT_TRUE(send(0));
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    // The stop returns once the cancelled request's completion has run.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    // The stop reached the backend once.
    EXPECT_EQ(physical->backend->stops, 1);

    // A stopped target accepts a request but delivers it only once started again.
    physical->backend->never = false;
    prepare();
    ASSERT_TRUE(send(0));
    // 10 ms on a stopped target: the new request gets no completion, and the backend has still
    // received only the first submission.
    clock->advance(10 * kUnitsPerMs);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(physical->backend->submitted, 1);
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
    // Restarting the target delivers the held request; runDue runs its completion.
    clock->runDue();
    EXPECT_EQ(done.calls, 2);
    EXPECT_EQ(done.status, STATUS_SUCCESS);

    // A held request still times out.
    WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
    prepare();
    ASSERT_TRUE(send(20));
    // Held on a stopped target, the 20 ms timeout still fires within 30 ms.
    clock->advance(30 * kUnitsPerMs);
    EXPECT_EQ(done.calls, 3);
    EXPECT_EQ(done.status, STATUS_IO_TIMEOUT);

    // Once the device is gone its target refuses (an open handle keeps the device object).
    WdfIoTargetStart(target);
    InProcessCallerContext process;
    FileId file;
    ASSERT_EQ(harness().openFile(device, process, &file), STATUS_SUCCESS);
    // Removal while a file is open; the send is then refused with STATUS_INVALID_DEVICE_STATE.
    harness().surpriseRemoveDevice(device);
    prepare();
    EXPECT_FALSE(send(0));
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_INVALID_DEVICE_STATE);
    harness().closeFile(file, process);
}

TEST_F(Sending, SynchronousSendsWaitForTheirCompletion) {
    physical->backend->delay = 4 * kUnitsPerMs;
    physical->backend->information = 64;
    Time100ns start = clock->now();
    ULONG_PTR information = 0;
    EXPECT_EQ(sendSynchronously(target, std::make_shared<TestFormat>(), WDF_REL_TIMEOUT_IN_MS(100),
                                &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 64u);
    // The synchronous send advances the manual clock by exactly the backend's 4 ms delay.
    EXPECT_EQ(clock->now(), start + 4 * kUnitsPerMs);
    physical->backend->never = true;
    EXPECT_EQ(sendSynchronously(target, std::make_shared<TestFormat>(), WDF_REL_TIMEOUT_IN_MS(100),
                                &information),
              STATUS_IO_TIMEOUT);
    // The second send waits its full 100 ms timeout, from start plus 4 ms to start plus 104 ms.
    EXPECT_EQ(clock->now(), start + 104 * kUnitsPerMs);
}

TEST_F(Sending, TimeOutsAlsoWorkOnTheRealClock) {
    // The harness is dropped before the machine is reset; the device, target and request are then
    // built again on the real clock.
    harness_.reset();
    resetMachine(makeRealClock());
    physical = std::make_shared<TestPhysicalDevice>();
    physical->backend->never = true;
    device = addDevice();
    target = WdfDeviceGetIoTarget(device);
    // Created with no parent, so it is deleted explicitly at the end.
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request), STATUS_SUCCESS);
    prepare();
    auto c = machineClock();
    Time100ns start = c->now();
    ASSERT_TRUE(send(30));
    // Waits on the real clock for up to 5 seconds.
    EXPECT_TRUE(c->waitUntil([this] { return done.calls == 1; }, start + 5 * kUnitsPerSecond));
    EXPECT_EQ(done.status, STATUS_IO_TIMEOUT);
    // The timer may fire late on the real clock, so only a lower bound is checked.
    EXPECT_GE(done.at, start + 30 * kUnitsPerMs);
    WdfObjectDelete(request);
}

TEST_F(Sending, ACompletionsSignalsToProcessesReachThemOnceTheRoutineHasReturned) {
    // A completion on the real clock signals several processes' events, then many (a block
    // boundary with a few clients, then with many); after the routine its thread writes a few
    // and the signalling threads the rest. None is written inside the routine, every waiter
    // wakes, an event's state read inside the routine already shows its own signal, and a
    // signal followed by a reset in the same routine leaves the event reset.
    harness_.reset();
    resetMachine(makeRealClock());
    physical = std::make_shared<TestPhysicalDevice>();
    device = addDevice();
    target = WdfDeviceGetIoTarget(device);
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request), STATUS_SUCCESS);
    InProcessCallerContext process;
    constexpr int kMost = 24;
    struct Signals {
        UserEvent users[kMost];
        PKEVENT events[kMost] = {};
        UserEvent resetOne;
        PKEVENT resetEvent = nullptr;
        int count = 0;
        int setInRoutine = -1;
        LONG secondState = 0;
        std::atomic<bool> returned{false};
    } signals;
    {
        // With process current, the handles that addEvent returns are resolved in that process's
        // table.
        CallerScope inProcess(&process);
        // The loop runs kMost + 1 times; the last pass fills resetOne and resetEvent.
        for (int i = 0; i <= kMost; ++i) {
            UserEvent& user = i < kMost ? signals.users[i] : signals.resetOne;
            PVOID object = nullptr;
            ASSERT_EQ(ObReferenceObjectByHandle(process.addEvent(user.fd()), SYNCHRONIZE,
                                                *ExEventObjectType, UserMode, &object, nullptr),
                      STATUS_SUCCESS);
            (i < kMost ? signals.events[i] : signals.resetEvent) = static_cast<PKEVENT>(object);
        }
    }
    for (int count : {8, kMost}) {
        SCOPED_TRACE(count);
        // Clears every user event so each pass starts with none of them signalled.
        for (auto& user : signals.users) user.reset();
        signals.count = count;
        signals.returned = false;
        prepare();
        WdfRequestSetCompletionRoutine(
            request,
            [](WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT context) {
                auto* s = static_cast<Signals*>(context);
                for (int i = 0; i < s->count; ++i) KeSetEvent(s->events[i], 0, FALSE);
                KeSetEvent(s->resetEvent, 0, FALSE);
                KeResetEvent(s->resetEvent);
                s->secondState = KeReadStateEvent(s->events[1]);
                s->setInRoutine = 0;
                for (int i = 0; i < s->count; ++i)
                    if (i != 1 && s->users[i].isSignalled()) ++s->setInRoutine;
                s->returned = true;
            },
            &signals);
        ASSERT_TRUE(send(0));
        for (int i = 0; i < count; ++i) EXPECT_TRUE(signals.users[i].wait(5000)) << i;
        EXPECT_TRUE(signals.returned);
        EXPECT_EQ(signals.setInRoutine, 0);
        EXPECT_EQ(signals.secondState, 1);
        // Leaves 100 ms for any late write of resetEvent's signal to arrive before checking that
        // it stayed reset.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(signals.resetOne.isSignalled());
    }
    // Drops the references taken by ObReferenceObjectByHandle.
    for (PKEVENT e : signals.events) ObDereferenceObject(e);
    ObDereferenceObject(signals.resetEvent);
    WdfObjectDelete(request);
}

TEST_F(Sending, AMachineThreadHeldWritingAnEventsSignalHoldsNoOtherBehindIt) {
    // The system may hold a write of an event's signal for milliseconds (the woken thread's
    // processor held by the guest's host), and a second write of that event waits behind it.
    // A machine task that signals the same event then hands that signal on and writes its others
    // at once, so the thread that covers the timers is not held too.
    harness_.reset();
    resetMachine(makeRealClock());
    InProcessCallerContext process;
    UserEvent held, other;
    PKEVENT events[2] = {};
    {
        CallerScope inProcess(&process);
        for (int i = 0; i < 2; ++i) {
            PVOID object = nullptr;
            ASSERT_EQ(ObReferenceObjectByHandle(process.addEvent((i == 0 ? held : other).fd()),
                                                SYNCHRONIZE, *ExEventObjectType, UserMode, &object,
                                                nullptr),
                      STATUS_SUCCESS);
            events[i] = static_cast<PKEVENT>(object);
        }
    }
    // Static because the hook below is a lambda without captures, which can be passed as a plain
    // function pointer.
    static std::atomic<int> heldFd{-1};
    static std::atomic<int> entered{0};
    static std::atomic<bool> release{false};
    heldFd = -1;  // the machine's own descriptor of `held`: the first one written
    entered = 0;
    release = false;
    detail::setSignalWriteHook([](int fd) {
        int expected = -1;
        // The first descriptor written is claimed as heldFd. Writes to any other descriptor return
        // at once, while writes to the claimed one block until release is set.
        if (!heldFd.compare_exchange_strong(expected, fd) && expected != fd) return;
        entered.fetch_add(1);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Signals the held event and, when both is true, the other event too, inside a machine task
    // scope; it then marks itself done.
    auto task = [&](bool both, std::atomic<bool>* done) {
        {
            detail::MachineTaskScope scope(true, true);
            KeSetEvent(events[0], 0, FALSE);
            if (both) KeSetEvent(events[1], 0, FALSE);
        }
        done->store(true);
    };
    std::atomic<bool> firstDone{false}, secondDone{false};
    std::thread first(task, false, &firstDone);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (entered.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly one write, the first task's, is blocked in the hook.
    ASSERT_EQ(entered.load(), 1);
    std::thread second(task, true, &secondDone);
    // The second task signals held again, which queues behind the blocked write, and then other.
    // Other must still arrive within 2 seconds.
    EXPECT_TRUE(other.wait(2000));
    for (int i = 0; i < 2000 && !secondDone.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(secondDone.load()) << "the second task's thread waited behind the held write";
    // The first task is still blocked in its write.
    EXPECT_FALSE(firstDone.load());
    // Releasing the hook lets the first write, and the held signal, through.
    release = true;
    EXPECT_TRUE(held.wait(5000));
    first.join();
    second.join();
    // Removes the hook so that later tests write their signals without it.
    detail::setSignalWriteHook(nullptr);
    for (PKEVENT e : events) ObDereferenceObject(e);
}

}  // namespace
