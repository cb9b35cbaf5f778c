// The isochronous streaming engine: capture requests kept in flight on the capture pipe, each
// good capture completion paired with a playback request of the same duration, and the drain
// and restart when the block size or the playback delay changes.

#include "driver.h"

namespace {

// The framework cancels any sent capture or playback request that has not completed within 500 ms.
constexpr LONGLONG kRequestTimeoutMs = 500;
constexpr ULONG kFramesPerMs = 48;
// 48 frames per millisecond, so a sample rate of 48,000, and one packet per high-speed microframe,
// so 8 per millisecond.
constexpr ULONG kPacketsPerMs = 8;
// A fresh chain starts 50 bus frames past the current frame number.
constexpr ULONG kStartFrameLead = 50;
constexpr ULONG kFailuresBeforeFreshStart = 20;
// Past 20 failures, every send picks a fresh start frame. Past 100, streaming stops.
constexpr ULONG kFailuresBeforeStop = 100;

// Thread-safe read of a flag that is written under the state lock.
UCHAR PeekFlag(const UCHAR* flag) { return __atomic_load_n(flag, __ATOMIC_RELAXED); }

// Completion routines get no context, so the device context is found through the target's device.
DeviceContext* ContextOfTarget(WDFIOTARGET target) {
    return GetDeviceContext(WdfIoTargetGetDevice(target));
}

// False means the send failed and no completion will run, so the caller undoes its bookkeeping.
bool SendWithTimeout(WDFREQUEST request, WDFIOTARGET target) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(kRequestTimeoutMs));
    return WdfRequestSend(request, target, &options) != FALSE;
}

// Starting a timer that is already queued replaces its due time.
void StartStreamTimer(DeviceContext* ctx, LONGLONG ms) {
    WdfTimerStart(ctx->streamTimer, WDF_REL_TIMEOUT_IN_MS(ms));
}

// The request is parented to usbDevice and carries its slot, which the completion routines use to
// find the URB storage. The memory object wraps the slot's fixed storage inside DeviceContext and
// is parented to the request. If the memory cannot be made, the request itself is left in
// *request, so callers test both handles.
NTSTATUS CreateIsoRequest(ULONG slot, DeviceContext* ctx, PUCHAR urbStorage, WDFREQUEST* request,
                          WDFMEMORY* memory, BOOLEAN capture) {
    UNREFERENCED_PARAMETER(capture);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, RequestSlotContext);
    requestAttributes.ParentObject = ctx->usbDevice;
    NTSTATUS status = WdfRequestCreate(&requestAttributes,
                                       WdfUsbTargetDeviceGetIoTarget(ctx->usbDevice), request);
    if (!NT_SUCCESS(status)) {
        *request = nullptr;
        return status;
    }
    GetRequestSlotContext(*request)->slot = slot;

    WDF_OBJECT_ATTRIBUTES memoryAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&memoryAttributes);
    memoryAttributes.ParentObject = *request;
    status = WdfMemoryCreatePreallocated(&memoryAttributes, urbStorage, kUrbStorageBytes, memory);
    if (!NT_SUCCESS(status)) *memory = nullptr;
    return status;
}

}  // namespace

// The first failure returns. Later slots stay null until BuildIsoUrb fills them at their use.
NTSTATUS CreateIsoRequests(DeviceContext* ctx) {
    // Only missing requests are made, so a later power-up also replaces a slot whose request
    // was lost when formatting it failed.
    for (ULONG r = 0; r < kRequestSlots; ++r) {
        if (ctx->captureRequests[r] == nullptr || ctx->captureUrbMemory[r] == nullptr) {
            NTSTATUS status = CreateIsoRequest(r, ctx, ctx->captureUrbs[r], &ctx->captureRequests[r],
                                               &ctx->captureUrbMemory[r], TRUE);
            if (!NT_SUCCESS(status)) return status;
        }
        if (ctx->playbackRequests[r] == nullptr || ctx->playbackUrbMemory[r] == nullptr) {
            NTSTATUS status =
                CreateIsoRequest(r, ctx, ctx->playbackUrbs[r], &ctx->playbackRequests[r],
                                 &ctx->playbackUrbMemory[r], FALSE);
            if (!NT_SUCCESS(status)) return status;
        }
    }
    return STATUS_SUCCESS;
}

// The shown callers hold stateLock. The URB holds 8 packets per millisecond: the cap of 50 ms
// gives 400 packets, the count kUrbStorageBytes is sized for.
NTSTATUS BuildIsoUrb(DeviceContext* ctx, ULONG slot, ULONG capture, ULONG millisecs) {
    WDFREQUEST* request = capture ? &ctx->captureRequests[slot] : &ctx->playbackRequests[slot];
    WDFMEMORY* memory = capture ? &ctx->captureUrbMemory[slot] : &ctx->playbackUrbMemory[slot];
    PUCHAR storage = capture ? ctx->captureUrbs[slot] : ctx->playbackUrbs[slot];
    WDFUSBPIPE pipe = capture ? ctx->capturePipe : ctx->playbackPipe;

    // A slot whose request was lost to a failed format is given a new request here, at its
    // next use.
    if (*request == nullptr || *memory == nullptr) {
        if (*request != nullptr) WdfObjectDelete(*request);
        *request = nullptr;
        *memory = nullptr;
        NTSTATUS status = CreateIsoRequest(slot, ctx, storage, request, memory, capture != 0);
        if (!NT_SUCCESS(status)) {
            if (*request != nullptr) WdfObjectDelete(*request);
            *request = nullptr;
            *memory = nullptr;
            return status;
        }
    }

    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    (void)WdfRequestReuse(*request, &reuse);

    const ULONG packets = kPacketsPerMs * millisecs;
    const ULONG urbBytes = GET_ISO_URB_SIZE(packets);
    // Only the URB's own bytes are cleared. SendCaptureRequest writes StartFrame after this
    // returns.
    RtlZeroMemory(storage, urbBytes);
    _URB_ISOCH_TRANSFER* urb = &reinterpret_cast<PURB>(storage)->UrbIsochronousTransfer;
    urb->Hdr.Length = static_cast<USHORT>(urbBytes);
    urb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->NumberOfPackets = packets;
    urb->PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
    if (capture) {
        urb->TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        // Each slot has its own kCaptureSlotBytes region of capturePool. Packet k sits at k ×
        // kMaxCapturePacketBytes. On completion each packet's Length holds what arrived, and
        // EvtCaptureUrbComplete counts a Length of 0 as an empty packet.
        urb->TransferBuffer = ctx->capturePool + slot * vq36::kCaptureSlotBytes;
        urb->TransferBufferLength = packets * vq36::kMaxCapturePacketBytes;
        for (ULONG k = 0; k < packets; ++k) {
            urb->IsoPacket[k].Offset = vq36::kMaxCapturePacketBytes * k;
            urb->IsoPacket[k].Length = vq36::kMaxCapturePacketBytes;
        }
    } else {
        urb->TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    }

    NTSTATUS status = WdfUsbTargetPipeFormatRequestForUrb(pipe, *request, *memory, nullptr);
    // Deleting the request also deletes its child memory, leaving the slot null so its next use
    // creates a new request.
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(*request);
        *request = nullptr;
        *memory = nullptr;
        return status;
    }
    WdfRequestSetCompletionRoutine(*request,
                                   capture ? EvtCaptureUrbComplete : EvtPlaybackUrbComplete,
                                   WDF_NO_CONTEXT);
    return STATUS_SUCCESS;
}

NTSTATUS GetCurrentFrameNumber(DeviceContext* ctx, ULONG* frame) {
    return WdfUsbTargetDeviceRetrieveCurrentFrameNumber(ctx->usbDevice, frame);
}

// The caller has already marked captureBusy[slot]. stateLock is taken here and released around the
// frame-number query and around the send.
NTSTATUS SendCaptureRequest(DeviceContext* ctx, ULONG slot) {
    WdfSpinLockAcquire(ctx->stateLock);
    ULONG start = ctx->nextStartFrame;
    // A fresh start is taken when there is no chain yet or failures exceed 20. If the frame query
    // fails, start keeps its old value, which is 0 when no chain exists.
    if (start == 0 || ctx->captureFailures > kFailuresBeforeFreshStart) {
        WdfSpinLockRelease(ctx->stateLock);
        ULONG frame = 0;
        NTSTATUS frameStatus = GetCurrentFrameNumber(ctx, &frame);
        WdfSpinLockAcquire(ctx->stateLock);
        if (NT_SUCCESS(frameStatus)) {
            start = frame + kStartFrameLead;
            ctx->freshStartFrame = start;
        }
    }

    ULONG ms;
    const ULONG s = ctx->currentBlockFrames;
    // Worked example: s = 480 frames, inFlight = 3 ms, position = 100. Then (144 + 100) / 480 + 1
    // = 1, frames = 480 − 100 = 380, total = 429 / 48 = 8, and ms = 8 − 3 = 5. The cap is 480 / 48
    // + 5 = 15, so it does not apply.
    if (ctx->shortBlockMode || s == 0) {
        ms = 1;
    } else {
        // Frames from the block position to the first block boundary beyond everything in
        // flight, rounded up to whole milliseconds.
        const ULONG inFlight = ctx->millisecsInFlight;
        const ULONG position = ctx->blockPosition;
        const ULONG frames = s * ((inFlight * kFramesPerMs + position) / s + 1) - position;
        const ULONG total = (frames + kFramesPerMs + 1) / kFramesPerMs;
        ms = total > inFlight ? total - inFlight : 1;
        if (ms > s / kFramesPerMs + 5) ms = s / kFramesPerMs;
        if (ms > 50) ms = 50;
        if (ms == 0) ms = 1;
    }

    NTSTATUS status = BuildIsoUrb(ctx, slot, 1, ms);
    if (!NT_SUCCESS(status)) {
        // No request to send in this slot: release it.
        ctx->captureBusy[slot] = 0;
        WdfSpinLockRelease(ctx->stateLock);
        return status;
    }
    WDFREQUEST request = ctx->captureRequests[slot];
    // StartFrame is 0 when no frame number was ever obtained.
    reinterpret_cast<PURB>(ctx->captureUrbs[slot])->UrbIsochronousTransfer.StartFrame = start;
    ctx->millisecsInFlight += ms;
    // Each millisecond is one bus frame, so the next request starts right after this one.
    if (start != 0) ctx->nextStartFrame = start + ms;
    ctx->readsInFlight += 1;
    ctx->lastSentSlot = slot;
    WdfSpinLockRelease(ctx->stateLock);

    vq36::StatisticsRingPush(&ctx->infoRecord->statistics.usbRdFrames, ms);

    // A failed send gives back the in-flight counts and frees the slot. nextStartFrame and
    // lastSentSlot keep their new values.
    if (!SendWithTimeout(request, ctx->lowerTarget)) {
        status = WdfRequestGetStatus(request);
        WdfSpinLockAcquire(ctx->stateLock);
        ctx->readsInFlight -= 1;
        ctx->captureBusy[slot] = 0;
        ctx->millisecsInFlight -= ms;
        WdfSpinLockRelease(ctx->stateLock);
        return status;
    }
    return STATUS_SUCCESS;
}

// Counts only the first clientCount entries of the table.
ULONG CountJoinedClients(DeviceContext* ctx) {
    ULONG joined = 0;
    for (ULONG i = 0; i < ctx->clientCount; ++i) {
        if (ctx->clientTable[i].streamingStarted) ++joined;
    }
    if (ctx->infoRecord != nullptr) vq36::Store32(&ctx->infoRecord->joinedClientCount, joined);
    return joined;
}

// Called with stateLock held; the lock is dropped and retaken around each send. schedulingActive
// keeps any other caller out while the lock is dropped, and restartPending blocks sends during a
// drain. Returns the number of slots handed to SendCaptureRequest, whether or not each send
// succeeded.
ULONG ScheduleCaptureRequests(DeviceContext* ctx) {
    if (ctx->schedulingActive || ctx->restartPending) return 0;

    const ULONG joined = CountJoinedClients(ctx);

    if (!ctx->isStreaming) {
        SignalAllClients(ctx);
        return 0;
    }
    if (joined == 0) return 0;

    ctx->schedulingActive = 1;
    ULONG sent = 0;
    // Walks the slots after lastSentSlot with wraparound: from lastSentSlot 14 it tries 0, 1, 2
    // and so on. It stops at the first busy slot, or once readsInFlight reaches maxReadsInFlight.
    for (ULONG i = ctx->lastSentSlot + 1; i < ctx->lastSentSlot + kRequestSlots + 1; ++i) {
        if (ctx->readsInFlight >= ctx->maxReadsInFlight) break;
        const ULONG slot = i % kRequestSlots;
        if (ctx->captureBusy[slot]) break;
        ctx->captureBusy[slot] = 1;
        ++sent;
        WdfSpinLockRelease(ctx->stateLock);
        (void)SendCaptureRequest(ctx, slot);
        WdfSpinLockAcquire(ctx->stateLock);
    }
    ctx->schedulingActive = 0;
    return sent;
}

// Under stateLock: accounts for the returned request, checks its packets, builds the slot's
// playback request and processes the capture. After the lock is released: sends the playback,
// applies a pending block size, schedules more captures, and falls back on the timer when nothing
// goes out.
void EvtCaptureUrbComplete(WDFREQUEST request, WDFIOTARGET target,
                           PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    UNREFERENCED_PARAMETER(context);
    DeviceContext* ctx = ContextOfTarget(target);
    const ULONG slot = GetRequestSlotContext(request)->slot;
    _URB_ISOCH_TRANSFER* urb =
        &reinterpret_cast<PURB>(ctx->captureUrbs[slot])->UrbIsochronousTransfer;
    const NTSTATUS requestStatus = params->IoStatus.Status;
    const USBD_STATUS urbStatus = urb->Hdr.Status;
    const bool good = NT_SUCCESS(requestStatus) && USBD_SUCCESS(urbStatus);
    UCHAR restartNoted = PeekFlag(&ctx->restartPending);
    vq36::AsioInfoStatistics& stats = ctx->infoRecord->statistics;

    WdfSpinLockAcquire(ctx->stateLock);
    // The slot above this one completed first, so completions are out of order. Example: slot 4
    // completes right after slot 5.
    if (ctx->lastCompletedSlot == slot + 1) {
        vq36::Store32(&stats.genericFlags,
                      vq36::Load32(&stats.genericFlags) | vq36::kFlagSlotBelowPrevious);
    }
    ctx->lastCompletedSlot = slot;
    ctx->readsInFlight -= 1;
    ctx->lastCaptureStartFrame = urb->StartFrame;
    // Gives back the milliseconds this request added, its packets divided by 8.
    ctx->millisecsInFlight -= urb->NumberOfPackets / kPacketsPerMs;
    bool streaming = ctx->isStreaming != 0;

    bool playbackInFlight = false;
    bool playbackBuilt = false;
    bool processed = false;
    if (good) {
        bool sawEmpty = false;
        // The index mask is cleared at the first empty packet, so it describes the latest
        // completion that had any. Each bit is the packet index modulo 32.
        for (ULONG k = 0; k < urb->NumberOfPackets; ++k) {
            if (urb->IsoPacket[k].Length != 0) continue;
            if (!sawEmpty) {
                vq36::Store32(&stats.rdUframeErrorIdxs, 0);
                sawEmpty = true;
            }
            vq36::Store32(&stats.readZeroLengthPackets,
                          vq36::Load32(&stats.readZeroLengthPackets) + 1);
            vq36::Store32(&stats.rdUframeError, urb->IsoPacket[k].Status);
            vq36::Store32(&stats.rdUframeErrorIdxs,
                          vq36::Load32(&stats.rdUframeErrorIdxs) | (1u << (k % 32)));
        }
        if (streaming) {
            playbackInFlight = ctx->playbackBusy[slot] != 0;
            if (!playbackInFlight) {
                // The playback request has the same duration as the capture. It is not rebuilt
                // while the slot's previous playback is still in flight.
                playbackBuilt = NT_SUCCESS(
                    BuildIsoUrb(ctx, slot, 0, urb->NumberOfPackets / kPacketsPerMs));
            }
            (void)ProcessCapturePacket(ctx, slot, ctx->isStreaming && !ctx->restartPending);
            processed = true;
        }
    } else {
        // A request of the chain from before the last fresh start that comes back refused
        // (its frames passed while it waited) leaves the fresh chain alone: starting afresh
        // again would send the next request over the frames of those already on their way.
        if (urbStatus == USBD_STATUS_BAD_START_FRAME &&
            (ctx->freshStartFrame == 0 ||
             static_cast<LONG>(urb->StartFrame - ctx->freshStartFrame) >= 0))
            ctx->nextStartFrame = 0;
        if (streaming) {
            vq36::Store32(&stats.rdReqError, static_cast<ULONG>(requestStatus));
            vq36::Store32(&stats.rdUrbError, static_cast<ULONG>(urbStatus));
            vq36::Store32(&stats.rdUframeError,
                          urb->NumberOfPackets ? urb->IsoPacket[0].Status : 0);
        }
    }
    if (!processed) {
        // A failed completion, or a good one that arrived while the engine is not streaming.
        ctx->captureFailures += 1;
        if (ctx->captureFailures > kFailuresBeforeStop) {
            ctx->isStreaming = 0;
            streaming = false;
        }
    }

    ctx->captureBusy[slot] = 0;
    // The slot's playback request is marked in flight only when one is about to be sent; a
    // request still in flight from before stays marked until its own completion.
    const bool sendPlayback = good && streaming && !playbackInFlight && playbackBuilt;
    if (sendPlayback) ctx->playbackBusy[slot] = 1;

    if (good) {
        vq36::Store32(&stats.readsOk, vq36::Load32(&stats.readsOk) + 1);
    } else {
        vq36::Store32(&stats.readsFailed, vq36::Load32(&stats.readsFailed) + 1);
    }
    // A scheduling pass in progress has dropped the lock to send. This completion then leaves
    // further sending to that pass.
    const bool schedulingWasActive = ctx->schedulingActive != 0;
    WdfSpinLockRelease(ctx->stateLock);

    if (!streaming) return;

    if (sendPlayback && !SendWithTimeout(ctx->playbackRequests[slot], ctx->lowerTarget)) {
        WdfSpinLockAcquire(ctx->stateLock);
        ctx->playbackBusy[slot] = 0;
        WdfSpinLockRelease(ctx->stateLock);
    }

    ULONG sent = 0;
    if (!schedulingWasActive) {
        WdfSpinLockAcquire(ctx->stateLock);
        restartNoted = ctx->restartPending;
        ApplyPendingBlockSize(ctx);
        if (!ctx->schedulingActive && !restartNoted) sent = ScheduleCaptureRequests(ctx);
        WdfSpinLockRelease(ctx->stateLock);
    }
    // Retries in 3 ms when a restart is pending or a failed completion sent nothing.
    if (restartNoted || (!good && sent == 0)) StartStreamTimer(ctx, 3);
}

// Counts the write outcome under stateLock and frees playbackBusy[slot], so the slot's next
// capture completion can build a new playback. A negative packet status is a USBD error.
void EvtPlaybackUrbComplete(WDFREQUEST request, WDFIOTARGET target,
                            PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    UNREFERENCED_PARAMETER(context);
    DeviceContext* ctx = ContextOfTarget(target);
    const ULONG slot = GetRequestSlotContext(request)->slot;
    _URB_ISOCH_TRANSFER* urb =
        &reinterpret_cast<PURB>(ctx->playbackUrbs[slot])->UrbIsochronousTransfer;
    const NTSTATUS requestStatus = params->IoStatus.Status;
    const USBD_STATUS urbStatus = urb->Hdr.Status;
    const bool good = NT_SUCCESS(requestStatus) && USBD_SUCCESS(urbStatus);
    vq36::AsioInfoStatistics& stats = ctx->infoRecord->statistics;

    // The statistics are written under the state lock like every other engine field, so
    // completions on several processors do not lose counts.
    WdfSpinLockAcquire(ctx->stateLock);
    if (good) {
        for (ULONG k = 0; k < urb->NumberOfPackets; ++k) {
            const USBD_STATUS packetStatus = urb->IsoPacket[k].Status;
            if (static_cast<LONG>(packetStatus) < 0 || urb->IsoPacket[k].Length == 0) {
                vq36::Store32(&stats.writePacketErrors,
                              vq36::Load32(&stats.writePacketErrors) + 1);
                vq36::Store32(&stats.wrUframeError, packetStatus);
            }
        }
        vq36::Store32(&stats.writesOk, vq36::Load32(&stats.writesOk) + 1);
    } else {
        vq36::Store32(&stats.wrReqError, static_cast<ULONG>(requestStatus));
        vq36::Store32(&stats.wrUrbError, static_cast<ULONG>(urbStatus));
        vq36::Store32(&stats.wrUframeError, urb->NumberOfPackets ? urb->IsoPacket[0].Status : 0);
        vq36::Store32(&stats.writesFailed, vq36::Load32(&stats.writesFailed) + 1);
    }
    ctx->playbackBusy[slot] = 0;
    WdfSpinLockRelease(ctx->stateLock);
}

// Restarts the chain only while streaming with nothing in flight and the device not removed. It
// re-arms after 3 ms when idle or failing, otherwise after 100 ms. It stops re-arming once
// streaming is off or the device is removed, which lets EvtDeviceReleaseHardware stop it for good.
void EvtStreamTimer(WDFTIMER timer) {
    DeviceContext* ctx = GetDeviceContext(WdfTimerGetParentObject(timer));
    WdfSpinLockAcquire(ctx->stateLock);
    // A timer started by a request that raced the device's release sends nothing to its pipes.
    if (ctx->isStreaming && ctx->readsInFlight == 0 && !ctx->isRemoved) {
        ApplyPendingBlockSize(ctx);
        if (!ctx->restartPending) (void)ScheduleCaptureRequests(ctx);
    }
    // Failures count only in that same idle streaming state.
    const ULONG failures = (ctx->isStreaming && ctx->readsInFlight == 0 && !ctx->restartPending)
                               ? ctx->captureFailures
                               : 0;
    const bool streaming = ctx->isStreaming != 0;
    const bool removed = ctx->isRemoved != 0;
    const ULONG inFlight = ctx->readsInFlight;
    WdfSpinLockRelease(ctx->stateLock);
    if (streaming && !removed) StartStreamTimer(ctx, (failures != 0 || inFlight == 0) ? 3 : 100);
}

void SignalAllClients(DeviceContext* ctx) {
    for (ULONG i = 0; i < ctx->clientCount; ++i) {
        if (ctx->clientTable[i].bufferReadyEvent != nullptr) {
            KeSetEvent(ctx->clientTable[i].bufferReadyEvent, IO_NO_INCREMENT, FALSE);
        }
    }
}

// Callers hold stateLock, except EvtDeviceContextDestroy.
void SetStreamingEnabled(DeviceContext* ctx, UCHAR on) {
    ctx->isStreaming = on ? 1 : 0;
    if (ctx->infoRecord == nullptr) return;
    vq36::Store32(&ctx->infoRecord->isStreamingEnabled, on ? 1 : 0);
    // Output delivery chooses between the single-client path and mixing by the joined count:
    // it follows the table when streaming stops too, not only at the next scheduling pass.
    CountJoinedClients(ctx);
    if (!on) SignalAllClients(ctx);
}

// Called with stateLock held, and may drop and retake it to queue the work item, so callers read
// state again afterwards. A pendingBlockFrames of 0 means no change was asked for, and the value
// is left as it is. The record gets the new size at once. With reads in flight, a new size sets
// restartPending, and the first call after the drain queues the work item.
void ApplyPendingBlockSize(DeviceContext* ctx) {
    const ULONG pending = ctx->pendingBlockFrames;
    if (pending == 0) return;
    vq36::Store32(&ctx->infoRecord->blockFrames, pending);
    vq36::Store32(&ctx->infoRecord->sampleRate, vq36::kSampleRate);
    if (pending == ctx->currentBlockFrames && ctx->readsInFlight != 0) return;
    if (ctx->readsInFlight != 0) {
        ctx->restartPending = 1;  // drain first
        return;
    }
    WdfSpinLockRelease(ctx->stateLock);
    (void)QueueBlockSizeWorkItem(ctx);
    WdfSpinLockAcquire(ctx->stateLock);
}

// Refuses once isRemoved is set. The count is raised before enqueueing, so
// EvtDeviceReleaseHardware's wait sees the item.
NTSTATUS QueueBlockSizeWorkItem(DeviceContext* ctx) {
    if (PeekFlag(&ctx->isRemoved)) return STATUS_DEVICE_REMOVED;
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, EvtBlockSizeWorkItem);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WorkItemContext);
    attributes.ParentObject = ctx->device;
    WDFWORKITEM workItem;
    NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (!NT_SUCCESS(status)) return status;
    GetWorkItemContext(workItem)->deviceContext = ctx;
    WdfSpinLockAcquire(ctx->stateLock);
    ctx->outstandingWorkItems += 1;
    WdfSpinLockRelease(ctx->stateLock);
    WdfWorkItemEnqueue(workItem);
    return STATUS_SUCCESS;
}

// Applies the size only with nothing in flight and the device present. There are 4 bytes per frame
// per channel, so 256 frames give 1024 bytes. Then it sets the geometry, resets the counters,
// schedules captures and starts the timer in 3 ms. The count is lowered last, after the item is
// deleted, using ctx rather than the item.
void EvtBlockSizeWorkItem(WDFWORKITEM workItem) {
    DeviceContext* ctx = GetWorkItemContext(workItem)->deviceContext;
    WdfSpinLockAcquire(ctx->stateLock);
    if (ctx->readsInFlight == 0 && !ctx->isRemoved) {
        ctx->currentBlockFrames = ctx->pendingBlockFrames;
        ctx->restartPending = 0;
        ctx->blockBytesPerChannel = 4 * ctx->currentBlockFrames;
        ComputeBufferGeometry(ctx);
        ResetBlockCounters(ctx);
        (void)ScheduleCaptureRequests(ctx);
        WdfSpinLockRelease(ctx->stateLock);
        StartStreamTimer(ctx, 3);
    } else {
        // Requests are in flight (a later completion queues a new work item) or the device
        // is gone.
        WdfSpinLockRelease(ctx->stateLock);
    }
    WdfObjectDelete(workItem);
    WdfSpinLockAcquire(ctx->stateLock);
    ctx->outstandingWorkItems -= 1;
    WdfSpinLockRelease(ctx->stateLock);
}
