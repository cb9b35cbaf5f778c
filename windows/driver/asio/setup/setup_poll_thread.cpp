// The setup dialog's poll thread: keeps the dialog's view of the device current, asks the device
// for all its controls until it answers, requests repaints and runs firmware updates (the one
// the user starts, and the automatic one when the device comes up in its boot loader); and the
// dialog's firmware progress and port status callbacks.

#include <algorithm>
#include <mutex>
#include <vector>

#include "device_link.h"
#include "firmware_update.h"
#include "library.h"
#include "setup_dialog.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The hand-over between a dialog and the process's poll thread (there is one at a time). Every
// use of the dialog object by the poll thread and the callbacks happens under this lock while
// activeDialog is set; a closing dialog clears activeDialog under it, a new dialog may take over
// a poll thread whose dialog went first, and the thread decides to end under it.
std::mutex gDialogLock;
struct PollThreadSlot {
    bool running = false;     // a poll thread is between its start and its decision to end
    bool detached = false;    // its dialog went first: it ends after its pass (or its update)
    HANDLE thread = nullptr;  // a detached thread's handle, which its dialog left here
    AudioDeviceInterfaceWrapper* device = nullptr;  // the device handle the thread works on
    bool ownsDevice = false;  // the thread closes `device` when it ends (no dialog holds it)
};
PollThreadSlot gPollThread;
// Handles of detached threads that have decided to end (they only close their device handle).
std::vector<HANDLE> gEndingPollThreads;

void InvalidateDialog(AAsioSetupDialog* dialog, void*) {
    dialog->Invalidate(TRUE);
}

void Repaint() {
    WithActiveDialog(InvalidateDialog, nullptr);
}

// The device handle for the poll thread: the dialog's, or one the thread opens itself. A handle
// the thread opened goes to the dialog it serves when that dialog still has none (the dialog
// closes it); otherwise (the dialog went, or a dialog that took the thread over has its own) the
// thread keeps it and closes it when it ends.
AudioDeviceInterfaceWrapper* AcquirePollDevice() {
    AudioDeviceInterfaceWrapper* current = nullptr;
    {
        std::lock_guard lock(gDialogLock);
        if (AAsioSetupDialog* d = activeDialog.load()) current = d->deviceHandle.load();
        if (current != nullptr) {
            gPollThread.device = current;
            gPollThread.ownsDevice = false;
            return current;
        }
    }
    // Not under the lock: the open takes the link's lock, and a dialog may close meanwhile.
    current = RH_open();
    if (current == nullptr) return nullptr;
    std::lock_guard lock(gDialogLock);
    AAsioSetupDialog* d = activeDialog.load();
    const bool toDialog = d != nullptr && d->deviceHandle.load() == nullptr;
    if (toDialog) d->deviceHandle.store(current);
    gPollThread.device = current;
    gPollThread.ownsDevice = !toDialog;
    return current;
}

// Under gDialogLock: closes the handles of ended threads that have finished (without waiting).
void ReapEndedPollThreads() {
    auto finished = [](HANDLE thread) {
        if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) return false;
        CloseHandle(thread);
        return true;
    };
    gEndingPollThreads.erase(
        std::remove_if(gEndingPollThreads.begin(), gEndingPollThreads.end(), finished),
        gEndingPollThreads.end());
}

}  // namespace

bool WithActiveDialog(void (*use)(AAsioSetupDialog* dialog, void* context), void* context) {
    std::lock_guard lock(gDialogLock);
    AAsioSetupDialog* dialog = activeDialog.load();
    if (dialog == nullptr) return false;
    use(dialog, context);
    return true;
}

HANDLE StartSetupDialogPollThread(AAsioSetupDialog* dialog) {
    std::lock_guard lock(gDialogLock);
    ReapEndedPollThreads();
    if (gPollThread.running) {
        if (!gPollThread.detached || gPollThread.thread == nullptr) {
            // Another dialog of this process is open: the two would share the process-wide
            // state, so this one gets no poll thread of its own.
            DebugLog(1, "Setup dialog: another dialog's poll thread is running");
            return nullptr;
        }
        // Choice: the poll thread of a dialog closed during an update is still at work. The new
        // dialog takes it over instead of waiting for it: the window appears at once in its
        // updating state (isUpdating and the progress are process-wide), the update's progress
        // repaints it, and the thread goes on serving it afterwards. The thread keeps the device
        // handle it was left; this dialog keeps its own.
        gPollThread.detached = false;
        stopPollThread.store(0);
        activeDialog.store(dialog);
        HANDLE thread = gPollThread.thread;
        gPollThread.thread = nullptr;
        DebugLog(2, "Setup dialog takes over the running update");
        return thread;
    }
    // The thread serves the dialog from its start; set here, under the lock, so that a thread
    // that starts late never names a dialog that has gone.
    stopPollThread.store(0);
    activeDialog.store(dialog);
    gPollThread = PollThreadSlot{};
    gPollThread.running = true;
    HANDLE thread = CreateThread(nullptr, 0, SetupDialogPollThread, dialog, 0, nullptr);
    if (thread == nullptr) {
        activeDialog.store(nullptr);
        gPollThread.running = false;
    }
    return thread;
}

bool DetachSetupDialogPollThread(AAsioSetupDialog* dialog, HANDLE thread, bool* keepDevice) {
    std::lock_guard lock(gDialogLock);
    if (activeDialog.load() == dialog) activeDialog.store(nullptr);
    *keepDevice = true;
    if (!gPollThread.running) return true;
    gPollThread.detached = true;
    gPollThread.thread = thread;
    // The thread works on the dialog's handle: it is left to the thread, which closes it.
    if (gPollThread.device != nullptr && gPollThread.device == dialog->deviceHandle.load()) {
        gPollThread.ownsDevice = true;
        *keepDevice = false;
    }
    if (isUpdating.load() != 0) {
        DebugLog(2, "Setup dialog closed during an update; the update goes on");
    } else {
        DebugLog(2, "Setup dialog closed; its poll thread ends after its pass");
    }
    return false;
}

void WaitForDetachedSetupPollThread() {
    std::vector<HANDLE> threads;
    {
        std::lock_guard lock(gDialogLock);
        threads.swap(gEndingPollThreads);
        if (gPollThread.thread != nullptr) threads.push_back(gPollThread.thread);
        gPollThread.thread = nullptr;
    }
    // An update ends by itself (every device message has its time-out).
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

DWORD SetupDialogWait(DWORD ms) {
    // Test-only: the firmware update's test setting (VQ36_TEST_FIRMWARE_WAIT_DIVISOR) shortens
    // these waits as it shortens the update's own; without it they are exact.
    return uFirmwareFixedWait(ms);
}

void CALLBACK OnFirmwareUpdateProgress(BYTE* percent) {
    if (activeDialog.load() == nullptr || percent == nullptr) return;
    if (*percent == updateProgress.load(relaxed)) return;
    updateProgress.store(*percent, relaxed);
    Repaint();
}

void CALLBACK OnUsbPortStatus(std::int32_t* /*status*/) {
    if (activeDialog.load() == nullptr) return;
    AudioDeviceInterfaceWrapper* handle = nullptr;
    WithActiveDialog(
        [](AAsioSetupDialog* dialog, void* out) {
            dialog->Invalidate(TRUE);
            *static_cast<AudioDeviceInterfaceWrapper**>(out) = dialog->deviceHandle.load();
        },
        &handle);
    // Maps the record anew when the cached one is marked as gone.
    if (controlPoint.load(relaxed) != 2 && handle != nullptr) uGetAsioInfo(handle);
}

DWORD WINAPI SetupDialogPollThread(LPVOID /*dialog*/) {
    // The dialog it serves is activeDialog, set when the thread was started (or taken over).
    AudioDeviceInterfaceWrapper* handle = nullptr;
    DWORD lastTick = 0;
    bool requestedAll = false;
    bool bootSeen = false;
    bool ownsHandle = false;

    for (;;) {
        // The decision to end is taken under the hand-over's lock, so that a new dialog either
        // takes the thread over before it or starts a thread of its own after it. The callbacks
        // go first: after the decision the thread no longer touches a handle its dialog holds.
        if (stopPollThread.load() != 0) {
            VQ36_set_hidimsg_callback(handle, nullptr);
            VQ36_set_usb_port_status_callback(handle, nullptr);
            bool ending = false;
            {
                std::lock_guard lock(gDialogLock);
                if (stopPollThread.load() != 0) {
                    if (!gPollThread.detached) activeDialog.store(nullptr);
                    ownsHandle = gPollThread.ownsDevice;
                    if (gPollThread.thread != nullptr)
                        gEndingPollThreads.push_back(gPollThread.thread);
                    gPollThread = PollThreadSlot{};
                    ending = true;
                }
            }
            if (ending) break;
            if (handle != nullptr) {  // taken over by a new dialog meanwhile
                VQ36_set_hidimsg_callback(handle, AAsioSetupDialog::OnDeviceHidiMessage);
                VQ36_set_usb_port_status_callback(handle, OnUsbPortStatus);
            }
        }

        // 1. The device handle: the dialog's, or a new one when it has none yet.
        if (handle == nullptr) {
            handle = AcquirePollDevice();
            if (handle != nullptr) {
                VQ36_set_hidimsg_callback(handle, AAsioSetupDialog::OnDeviceHidiMessage);
                VQ36_set_usb_port_status_callback(handle, OnUsbPortStatus);
            }
        }

        // 2. This pass.
        bool otherPortActive = false;
        bool updateRecently = true;
        bool versionsDue = false;
        DWORD now = GetTickCount();
        bool tickDue = now - lastTick > 500;
        std::int32_t isBoot = 0;

        // 3. The 500 ms step.
        if (tickDue) {
            lastTick = now;
            searchLedIndex.store((searchLedIndex.load(relaxed) + 1) % 14, relaxed);
            isConnected.store(gMonitorNoDevice.load() == 0 ? 1 : 0, relaxed);
            bool stepDone = isConnected.load(relaxed) == 0;
            if (stepDone) requestedAll = false;
            if (!stepDone && RH_is_boot_device(handle, &isBoot) != 0) {
                isConnected.store(0, relaxed);
                requestedAll = false;
                stepDone = true;
            }
            if (!stepDone) {
                if (isBoot == 0) uGetAsioInfo(handle);
                if (vq36::AsioInfo* record = uGetAsioInfo(handle)) {
                    const DWORD other = vq36::Load32(&record->lastOtherPortControlStatus);
                    const DWORD fwUp = vq36::Load32(&record->lastFwUp);
                    DebugLog(2, "asioinfo lastotherportcontrolstatus: %d, last fwup: %d",
                             static_cast<int>(other), static_cast<int>(fwUp));
                    otherPortActive = other != 0 && now - other < 120000;
                    updateRecently = now - fwUp < 10000;
                    versionsDue = true;
                }
                if (isBoot == 0) {
                    if (bootSeen) {
                        // Back from the boot loader: the next I/O control re-opens the handle
                        // and maps the new device's record.
                        uDropDeviceHandle(handle);
                        Sleep(SetupDialogWait(3000));
                    }
                    bootSeen = false;
                } else if (!bootSeen) {
                    DWORD savedFwUp = 0, savedOther = 0;
                    if (vq36::AsioInfo* record = uGetAsioInfo(handle)) {
                        savedFwUp = vq36::Load32(&record->lastFwUp);
                        savedOther = vq36::Load32(&record->lastOtherPortControlStatus);
                    }
                    bootSeen = true;
                    uDropDeviceHandle(handle);
                    Sleep(SetupDialogWait(5000));
                    // Re-opens the device and maps the boot loader's record.
                    vq36::AsioInfo* record = uGetAsioInfo(handle);
                    if (record != nullptr &&
                        vq36::Load32(&record->lastOtherPortControlStatus) == 0) {
                        vq36::Store32(&record->lastFwUp, savedFwUp);
                        vq36::Store32(&record->lastOtherPortControlStatus, savedOther);
                    }
                    continue;  // the next pass at once
                } else if (uGetAsioInfo(handle) != nullptr && !otherPortActive && !updateRecently) {
                    isUpdating.store(1, relaxed);  // the automatic update
                }
                if (versionsDue) {
                    VersionRecord version = deviceFirmwareVersion.load();
                    RH_get_firmware_version(handle, &version);
                    deviceFirmwareVersion.store(version);
                    VersionRecord builtIn = embeddedFirmwareVersion.load();
                    RH_get_firmware_embedded_version(handle, &builtIn);
                    embeddedFirmwareVersion.store(builtIn);
                    // The boot loader offers the update unless another port has the device;
                    // otherwise the versions decide.
                    const bool newer =
                        (isBoot == 1 && !otherPortActive) ||
                        static_cast<std::int32_t>(version.major * 100 + version.minor) <
                            static_cast<std::int32_t>(builtIn.major * 100 + builtIn.minor);
                    isNewerFirmwareAvailable.store(newer ? 1 : 0, relaxed);
                }
            }
        }

        // 4. The request of all controls, repeated every 2 s until a control change arrives.
        const DWORD requestTick = allControlsRequestTick.load(relaxed);
        const bool stale = requestTick != 0 && now - requestTick > 2000;
        if (isConnected.load(relaxed) != 0 && (!requestedAll || stale)) {
            DebugLog(2, "Requesting all controls");
            if (VQ36_get_all_controls(handle) == 0) {
                requestedAll = true;
                allControlsRequestTick.store(now, relaxed);
            } else {
                DebugLog(1, "Failed to request all controls");
            }
            tickDue = true;
        }

        // 5. Repaint decision.
        const auto sincePending = static_cast<std::int32_t>(now - repaintPendingTick.load(relaxed));
        if (repaintPending.load(relaxed) != 0 && (sincePending > 200 || sincePending < -200)) {
            repaintPendingTick.store(now, relaxed);
            repaintPending.store(0, relaxed);
            Repaint();
        } else if (!tickDue && isConnected.load(relaxed) == 1 && isUpdating.load(relaxed) == 0) {
            Sleep(200);
            continue;
        } else {
            Repaint();
        }

        // 6. The update, the user's or the automatic one, on this thread.
        if (isUpdating.load(relaxed) != 0) {
            const std::int32_t r =
                VQ36_set_update_firmware_from_embedded(handle, OnFirmwareUpdateProgress);
            isUpdating.store(0, relaxed);
            if (r != 0) Sleep(1000);
            requestedAll = false;
            gMonitorCloseRequest.store(1);
        }

        // 7.
        Sleep(200);
    }

    // No dialog holds the handle (its dialog went first and left it, or it was opened after the
    // dialog had gone): it goes with the thread.
    if (ownsHandle && handle != nullptr) VQ36_close(handle);
    return 0;
}
