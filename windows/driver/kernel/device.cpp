// Device set-up: driver entry, device creation, USB configuration, power transitions,
// release and destruction.

#include "driver.h"

namespace {

// {5B1D8E42-93A7-4C6F-B2E1-7D0A6C39F814}
const GUID kVq36InterfaceGuid = {vq36::kInterfaceGuidData1,
                                 vq36::kInterfaceGuidData2,
                                 vq36::kInterfaceGuidData3,
                                 {0xB2, 0xE1, 0x7D, 0x0A, 0x6C, 0x39, 0xF8, 0x14}};

constexpr ULONG kMaxRemovalWaits = 50;           // 50 x 20 ms = 1,000 ms
constexpr LONGLONG kRemovalWaitUnits = -200000;  // 20 ms, relative

// Returns the pipe at `index` of an interface that the selection found, and fills `info` with that
// pipe's information. A null interface (its interface number never came up in the loop) gives a
// null pipe and leaves `info` as it was, and SelectUsbConfiguration then reports a configuration
// error.
WDFUSBPIPE ConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR index,
                          WDF_USB_PIPE_INFORMATION* info) {
    if (usbInterface == nullptr) return nullptr;
    WDF_USB_PIPE_INFORMATION_INIT(info);
    return WdfUsbInterfaceGetConfiguredPipe(usbInterface, index, info);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    // EvtDeviceAdd is the only callback set here. The driver object is created without object
    // attributes, so no context type is attached to it at this point.
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}

// Every WdfDeviceInit* call must come before WdfDeviceCreate, because that call consumes
// deviceInit. After creation the context is zeroed, and then come the default queue, the device
// interface, the stream timer, both spin locks and the shared record. Any failure returns its
// status. The framework then deletes the device object, and EvtDeviceContextDestroy frees whatever
// had been allocated by then.
NTSTATUS EvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
    UNREFERENCED_PARAMETER(driver);

    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    pnpPower.EvtDeviceD0Entry = EvtDeviceD0Entry;
    pnpPower.EvtDeviceD0Exit = EvtDeviceD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnpPower);

    // EvtIoInCallerContext sees each request in the sending thread before the request reaches the
    // default queue.
    WdfDeviceInitSetIoInCallerContextCallback(deviceInit, EvtIoInCallerContext);

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate, WDF_NO_EVENT_CALLBACK,
                               EvtFileCleanup);
    // Each handle still gets its own FileContext through fileAttributes below.
    fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FileContext);
    WdfDeviceInitSetFileObjectConfig(deviceInit, &fileConfig, &fileAttributes);

    WdfDeviceInitSetIoType(deviceInit, WdfDeviceIoDirect);

    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, DeviceContext);
    deviceAttributes.EvtDestroyCallback = EvtDeviceContextDestroy;
    // Callbacks of the device may run at DISPATCH_LEVEL and in parallel. The driver serialises its
    // own state through stateLock.
    deviceAttributes.ExecutionLevel = WdfExecutionLevelDispatch;
    deviceAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&deviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status)) return status;

    DeviceContext* ctx = GetDeviceContext(device);
    // The code relies on this zeroing. EvtDevicePrepareHardware creates usbDevice only while it is
    // null. CreateIsoRequests fills only null slots. A nextStartFrame of 0 makes the first capture
    // request ask for a fresh start frame.
    RtlZeroMemory(ctx, sizeof(*ctx));
    ctx->device = device;
    // A notification event stays signalled until it is reset, so every thread waiting for a reply
    // wakes.
    KeInitializeEvent(&ctx->replyArrived, NotificationEvent, FALSE);

    WDF_IO_QUEUE_CONFIG queueConfig;
    // Parallel dispatch: several device controls may run at once.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &ctx->defaultQueue);
    if (!NT_SUCCESS(status)) return status;

    status = WdfDeviceCreateDeviceInterface(device, &kVq36InterfaceGuid, nullptr);
    if (!NT_SUCCESS(status)) return status;

    WDF_TIMER_CONFIG timerConfig;
    WDF_TIMER_CONFIG_INIT(&timerConfig, EvtStreamTimer);
    // No framework serialisation: EvtStreamTimer takes stateLock itself.
    timerConfig.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES timerAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&timerAttributes);
    // The timer is parented to the device and is deleted with it. EvtDeviceReleaseHardware stops
    // it and waits for it before that happens.
    timerAttributes.ParentObject = device;
    status = WdfTimerCreate(&timerConfig, &timerAttributes, &ctx->streamTimer);
    if (!NT_SUCCESS(status)) return status;

    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    lockAttributes.ParentObject = device;
    status = WdfSpinLockCreate(&lockAttributes, &ctx->stateLock);
    if (!NT_SUCCESS(status)) return status;
    // The same attributes serve the second lock, which is a separate object. replyRingLock guards
    // the reply ring, and stateLock guards everything else.
    status = WdfSpinLockCreate(&lockAttributes, &ctx->replyRingLock);
    if (!NT_SUCCESS(status)) return status;

    // The record's whole pages: the mixing laps' aligned words live past its 123,255 bytes, in
    // the same mapping (vq36::LapWord).
    status = AllocateSharedArea(vq36::kAsioInfoMappingBytes, &ctx->asioInfoMdl, &ctx->asioInfoView);
    // Any failure of the shared area is reported as STATUS_INSUFFICIENT_RESOURCES, whatever status
    // came back. The record sits at the start of the system view and stays non-null until
    // EvtDeviceContextDestroy.
    if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
    ctx->infoRecord = static_cast<vq36::AsioInfo*>(ctx->asioInfoView);

    WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
    // Lets the device be unplugged without a removal query, and Windows shows no unsafe-removal
    // notice for it.
    pnpCaps.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &pnpCaps);
    return STATUS_SUCCESS;
}

// Runs at every start of the device. It creates the USB target once, copies both descriptors,
// selects the configuration and then refuses any device that is not at high speed.
NTSTATUS EvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resources,
                                  WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resources);
    UNREFERENCED_PARAMETER(resourcesTranslated);
    DeviceContext* ctx = GetDeviceContext(device);
    NTSTATUS status;

    // On later prepares the existing target is reused. EvtDeviceReleaseHardware tests usbDevice
    // for null to learn whether there is anything to undo.
    if (ctx->usbDevice == nullptr) {
        status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &ctx->usbDevice);
        if (!NT_SUCCESS(status)) return status;
    }
    WdfUsbTargetDeviceGetDeviceDescriptor(ctx->usbDevice, &ctx->deviceDescriptor);

    USHORT configBytes = 0;
    // A query with a null buffer is expected to fail with STATUS_BUFFER_TOO_SMALL and put the
    // needed length into configBytes. Any other result, success included, leaves the length
    // unknown, and success is then turned into STATUS_UNSUCCESSFUL.
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(ctx->usbDevice, nullptr, &configBytes);
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;

    // A repeated prepare replaces the descriptor copy of the previous one.
    if (ctx->configDescriptorMemory != nullptr) {
        WdfObjectDelete(ctx->configDescriptorMemory);
        ctx->configDescriptorMemory = nullptr;
        ctx->configDescriptor = nullptr;
    }
    WDF_OBJECT_ATTRIBUTES memoryAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&memoryAttributes);
    // The memory is parented to the USB target, so it goes with the target. configDescriptor
    // points into it.
    memoryAttributes.ParentObject = ctx->usbDevice;
    PVOID configBuffer = nullptr;
    status = WdfMemoryCreate(&memoryAttributes, NonPagedPool, VQ36_POOL_TAG, configBytes,
                             &ctx->configDescriptorMemory, &configBuffer);
    if (!NT_SUCCESS(status)) {
        // The handle is cleared so that a later prepare does not try to delete a handle that was
        // never created.
        ctx->configDescriptorMemory = nullptr;
        return status;
    }
    ctx->configDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configBuffer);
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(ctx->usbDevice, ctx->configDescriptor,
                                                        &configBytes);
    if (!NT_SUCCESS(status)) return status;

    // lowerTarget is set even when the selection fails. Capture and playback requests are later
    // sent to this default I/O target.
    NTSTATUS selectStatus = SelectUsbConfiguration(device);
    ctx->lowerTarget = WdfDeviceGetIoTarget(device);
    if (!NT_SUCCESS(selectStatus)) return selectStatus;

    WDF_USB_DEVICE_INFORMATION info;
    WDF_USB_DEVICE_INFORMATION_INIT(&info);
    status = WdfUsbTargetDeviceRetrieveInformation(ctx->usbDevice, &info);
    // isHighSpeed is also 0 when the information cannot be retrieved.
    ctx->isHighSpeed =
        (NT_SUCCESS(status) && (info.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED)) ? 1 : 0;
    // The streaming engine builds 8 packets per millisecond, one per high-speed microframe, so a
    // device at any other speed fails the start.
    if (!ctx->isHighSpeed) return STATUS_INVALID_DEVICE_STATE;
    return STATUS_SUCCESS;
}

// Chooses one of two paths by interface count. A single interface gets the single-interface
// selection and alternate setting 1, with no pipes looked up and singleInterfaceMode set.
// singleInterfaceMode makes D0Entry, D0Exit and ReleaseHardware skip all streaming work. Otherwise
// every interface gets a setting chosen by its interface number, all of them are selected in one
// call, the pipes are fetched, and the continuous reader is configured on the message-in pipe.
NTSTATUS SelectUsbConfiguration(WDFDEVICE device) {
    DeviceContext* ctx = GetDeviceContext(device);
    const UCHAR interfaceCount = WdfUsbTargetDeviceGetNumInterfaces(ctx->usbDevice);
    ctx->singleInterfaceMode = (interfaceCount == 1) ? 1 : 0;

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    if (ctx->singleInterfaceMode) {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
        NTSTATUS status =
            WdfUsbTargetDeviceSelectConfig(ctx->usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS settingParams;
        // The result of this setting selection is ignored. Only the status of the configuration
        // selection is returned.
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&settingParams, 1);
        WDFUSBINTERFACE only = WdfUsbTargetDeviceGetInterface(ctx->usbDevice, 0);
        if (only != nullptr) {
            (void)WdfUsbInterfaceSelectSetting(only, WDF_NO_OBJECT_ATTRIBUTES, &settingParams);
        }
        return status;
    }

    // A repeated prepare replaces the previous array and forgets the previous pipes.
    if (ctx->interfaceSettings != nullptr) {
        ExFreePoolWithTag(ctx->interfaceSettings, VQ36_POOL_TAG);
        ctx->interfaceSettings = nullptr;
    }
    // One pair per interface. The array is freed on the next prepare or in
    // EvtDeviceContextDestroy.
    ctx->interfaceSettings = static_cast<WDF_USB_INTERFACE_SETTING_PAIR*>(ExAllocatePoolWithTag(
        PagedPool, sizeof(WDF_USB_INTERFACE_SETTING_PAIR) * interfaceCount, VQ36_POOL_TAG));
    if (ctx->interfaceSettings == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The roles are cleared so that any interface or pipe the new selection does not find reads as
    // null below.
    ctx->captureInterface = nullptr;
    ctx->playbackInterface = nullptr;
    ctx->messageInterface = nullptr;
    ctx->capturePipe = nullptr;
    ctx->playbackPipe = nullptr;
    ctx->messageInPipe = nullptr;
    ctx->messageOutPipe = nullptr;

    for (UCHAR i = 0; i < interfaceCount; ++i) {
        WDFUSBINTERFACE usbInterface = WdfUsbTargetDeviceGetInterface(ctx->usbDevice, i);
        USB_INTERFACE_DESCRIPTOR descriptor;
        RtlZeroMemory(&descriptor, sizeof(descriptor));
        // 0xFF matches no case of the switch, so a missing interface object falls to the default
        // case with setting 0 and no role.
        descriptor.bInterfaceNumber = 0xFF;
        if (usbInterface != nullptr) WdfUsbInterfaceGetDescriptor(usbInterface, 0, &descriptor);
        UCHAR setting = 0;
        switch (descriptor.bInterfaceNumber) {
            // Interface 2 is capture and interface 1 is playback, both at alternate setting 1.
            // Interface 3 is the message interface at setting 0. If an interface number appears
            // twice, the later interface takes the role.
            case 2:
                setting = 1;
                ctx->captureInterface = usbInterface;
                break;
            case 1:
                setting = 1;
                ctx->playbackInterface = usbInterface;
                break;
            case 3:
                ctx->messageInterface = usbInterface;
                break;
            default:
                break;
        }
        ctx->interfaceSettings[i].UsbInterface = usbInterface;
        ctx->interfaceSettings[i].SettingIndex = setting;
    }

    // A failed selection shows as missing pipes below.
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, interfaceCount,
                                                                 ctx->interfaceSettings);
    (void)WdfUsbTargetDeviceSelectConfig(ctx->usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);

    // Capture and playback use pipe index 0. The message interface gives the in pipe at index 0
    // and the out pipe at index 1.
    ctx->capturePipe = ConfiguredPipe(ctx->captureInterface, 0, &ctx->capturePipeInfo);
    ctx->playbackPipe = ConfiguredPipe(ctx->playbackInterface, 0, &ctx->playbackPipeInfo);
    ctx->messageInPipe = ConfiguredPipe(ctx->messageInterface, 0, &ctx->messageInPipeInfo);
    ctx->messageOutPipe = ConfiguredPipe(ctx->messageInterface, 1, &ctx->messageOutPipeInfo);
    // A missing message interface shows up here as null message pipes, so it is not tested
    // separately.
    if (ctx->playbackInterface == nullptr || ctx->captureInterface == nullptr ||
        ctx->capturePipe == nullptr || ctx->playbackPipe == nullptr ||
        ctx->messageInPipe == nullptr || ctx->messageOutPipe == nullptr) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    WDF_USB_CONTINUOUS_READER_CONFIG readerConfig;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&readerConfig, EvtMessageReadComplete, ctx,
                                          kMessagePacketBytes);
    // Fifteen 64-byte reads are kept pending, and each completion reaches EvtMessageReadComplete
    // with ctx. The reader does not run until D0Entry starts the pipe's I/O target.
    readerConfig.NumPendingReads = 15;
    return WdfUsbTargetPipeConfigContinuousReader(ctx->messageInPipe, &readerConfig);
}

// Power-up fails only if the request slots cannot be made. If the reader cannot start,
// readerStarted stays 0 and the power-up command is still sent.
NTSTATUS EvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    UNREFERENCED_PARAMETER(previousState);
    DeviceContext* ctx = GetDeviceContext(device);
    if (ctx->singleInterfaceMode) return STATUS_SUCCESS;

    (void)WdfUsbTargetPipeResetSynchronously(ctx->capturePipe, WDF_NO_HANDLE, nullptr);
    (void)WdfUsbTargetPipeResetSynchronously(ctx->playbackPipe, WDF_NO_HANDLE, nullptr);
    NTSTATUS status = CreateIsoRequests(ctx);
    if (!NT_SUCCESS(status)) return status;
    // 10000 is in 100 ns units, so this asks for a 1 ms system timer resolution. EvtDeviceD0Exit
    // releases it with FALSE, and the two calls pair.
    ExSetTimerResolution(10000, TRUE);

    status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(ctx->messageInPipe));
    ctx->readerStarted = NT_SUCCESS(status) ? 1 : 0;
    SendDeviceCommandByte(ctx, vq36::kDeviceCmdPowerUp, 1);
    return STATUS_SUCCESS;
}

// Stops the reader first, which cancels its pending reads. In single-interface mode readerStarted
// is always 0, because D0Entry returns before it sets the flag.
NTSTATUS EvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    UNREFERENCED_PARAMETER(targetState);
    DeviceContext* ctx = GetDeviceContext(device);
    if (ctx->readerStarted) {
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(ctx->messageInPipe), WdfIoTargetCancelSentIo);
        ctx->readerStarted = 0;
    }
    if (!ctx->singleInterfaceMode) {
        WdfSpinLockAcquire(ctx->stateLock);
        // isStreaming and the client events are read by EvtStreamTimer and by the completions
        // under this same lock.
        SetStreamingEnabled(ctx, FALSE);
        WdfSpinLockRelease(ctx->stateLock);
        ExSetTimerResolution(0, FALSE);
    }
    return STATUS_SUCCESS;
}

// The order matters. First streaming is switched off and the device marked removed. Then the timer
// is stopped and waited for, the record is marked gone, and block-size work items get up to 50 ×
// 20 ms to finish. Only then is I/O cancelled and the configuration deselected.
NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resourcesTranslated);
    DeviceContext* ctx = GetDeviceContext(device);
    // A null usbDevice means the prepare failed before it created the target.
    if (ctx->usbDevice == nullptr) return STATUS_SUCCESS;

    WdfSpinLockAcquire(ctx->stateLock);
    SetStreamingEnabled(ctx, FALSE);
    // Marked removed in the same step: a buffer initialisation running now cannot switch
    // streaming on again (or start the timer's scheduling) after the timer is stopped below.
    if (!ctx->singleInterfaceMode) __atomic_store_n(&ctx->isRemoved, 1, __ATOMIC_RELEASE);
    WdfSpinLockRelease(ctx->stateLock);
    // With streaming off the stream timer re-arms no more; a pass that is running finishes
    // before the device's objects (its spin locks among them) can go.
    WdfTimerStop(ctx->streamTimer, TRUE);

    if (!ctx->singleInterfaceMode) {
        // The record stays invalid for ever: an arriving device gets a new device object.
        WdfSpinLockAcquire(ctx->stateLock);
        if (ctx->infoRecord != nullptr) vq36::Store8(&ctx->infoRecord->deviceGone, 1);
        __atomic_store_n(&ctx->isRemoved, 1, __ATOMIC_RELEASE);
        WdfSpinLockRelease(ctx->stateLock);

        // The wait timer lives in the context and is set up again at each release.
        KeInitializeTimer(&ctx->removalWaitTimer);
        for (ULONG wait = 0; wait < kMaxRemovalWaits; ++wait) {
            WdfSpinLockAcquire(ctx->stateLock);
            // The count is read under stateLock because QueueBlockSizeWorkItem and
            // EvtBlockSizeWorkItem change it under that lock.
            const ULONG outstanding = ctx->outstandingWorkItems;
            WdfSpinLockRelease(ctx->stateLock);
            // The loop stops as soon as no work item is left. After 50 rounds, about one second,
            // release goes on regardless.
            if (outstanding == 0) break;
            LARGE_INTEGER due;
            due.QuadPart = kRemovalWaitUnits;
            KeSetTimer(&ctx->removalWaitTimer, due, nullptr);
            (void)KeWaitForSingleObject(&ctx->removalWaitTimer, Executive, KernelMode, FALSE, &due);
        }
    }

    // Cancels what was sent through the device's I/O target before the deconfigure. The
    // deconfigure's status is what the callback returns.
    WdfIoTargetStop(WdfUsbTargetDeviceGetIoTarget(ctx->usbDevice), WdfIoTargetCancelSentIo);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_DECONFIG(&params);
    return WdfUsbTargetDeviceSelectConfig(ctx->usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
}

// Runs when the device object is deleted, including after EvtDeviceAdd failed part way. The pool
// blocks are freed only when they are non-null, so fields that stayed zero are skipped.
void EvtDeviceContextDestroy(WDFOBJECT object) {
    DeviceContext* ctx = GetDeviceContext(object);
    // Nothing else reaches the device any more: no lock.
    SetStreamingEnabled(ctx, FALSE);
    FreeSharedArea(&ctx->capturePlanesMdl, &ctx->capturePlanesView);
    // infoRecord is cleared before the view it points into is freed.
    ctx->infoRecord = nullptr;
    FreeSharedArea(&ctx->asioInfoMdl, &ctx->asioInfoView);
    if (ctx->capturePool != nullptr) {
        ExFreePoolWithTag(ctx->capturePool, VQ36_POOL_TAG);
        ctx->capturePool = nullptr;
    }
    FreeSharedArea(&ctx->playbackClippedMdl, &ctx->playbackClippedView);
    FreeSharedArea(&ctx->playbackUnclippedMdl, &ctx->playbackUnclippedView);
    if (ctx->interfaceSettings != nullptr) {
        ExFreePoolWithTag(ctx->interfaceSettings, VQ36_POOL_TAG);
        ctx->interfaceSettings = nullptr;
    }
}
