// The ASIO driver object: its life cycle and the IASIO methods hosts call (the streaming side is
// in streaming_thread.cpp, output delivery in output_delivery.cpp).
//
// Every IASIO method from init to future enters the library's module state. No method takes a
// lock: the streaming thread polls the members it shares with them (see asio_driver.h).

#include "asio_driver.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "control_exports.h"
#include "device_link.h"
#include "library.h"
#include "output_delivery.h"
#include "setup/setup_dialog.h"
#include "ui/afx.h"

namespace {

// getDriverName copies this with strcpy and no length limit, so the name and its terminator must
// fit the host's name buffer.
constexpr const char* kDriverName = "Vexa VQ36";
// controlPanel reads the InstallPath value under this key of HKEY_LOCAL_MACHINE and appends
// kControlPanelProgram to it; that name's leading backslash joins the two into one path.
constexpr const char* kInstallKey = "Software\\Vexa\\VQ36";
constexpr const char* kControlPanelProgram = "\\VexaDeck.exe";
// Size of controlPanel's path buffer, terminator included: an install path plus program name must
// come to 259 characters or fewer.
constexpr DWORD kLaunchPathChars = 260;
// How long init sleeps, once, when the device link has no open device handle yet; init goes on and
// succeeds whether or not a handle appeared.
constexpr DWORD kHandleWaitMs = 500;
// How long the destructor waits for the streaming thread after clearing initialized; on a timeout
// it logs, closes the handle all the same and carries on with teardown.
constexpr DWORD kThreadEndWaitMs = 20000;
// 2^32, the weight of the high word of ASIOSamples; getSamplePosition splits the double position
// by it.
constexpr double kTwoTo32 = 4294967296.0;

// The block size of the "BufferSizeMillisecs" setting.
LONG settingBlockSize() {
    // Converts at the fixed vq36::kSampleRate; getBufferSize converts the same setting at
    // uDeviceSampleRate, which returns that same constant, so both give one count.
    return uBufferMillisecsToAsioSamples(static_cast<std::int32_t>(getBufferSizeMillisecs()),
                                         vq36::kSampleRate);
}

}  // namespace

// ---- Construction and destruction ----------------------------------------------------------

AAsio::AAsio(LPUNKNOWN outer, HRESULT* result) : CUnknown("VEXAASIO", outer, result) {
    DebugLog(3, "AAsio constructing");
    samplePosition = 0.0;
    // The object opens its own device link; if that fails deviceWrapper stays null and init tries
    // once more.
    deviceWrapper = uVexaAudioOpen();
    // blockSize starts at the configured size so getLatencies has an answer before createBuffers,
    // which later replaces it with the host's size.
    blockSize = settingBlockSize();
    // Every flag, pointer and active entry starts clear (member initialisers). The output
    // halves are zeroed by the streaming thread when it maps the shared buffers.
    playbackBuffers = new (std::nothrow) float[kPlaybackBuffersBytes / sizeof(float)];
}

AAsio::~AAsio() {
    DebugLog(2, "Starting disposing of AAsio instance");
    initialized = 0;  // the streaming thread ends at its next look
    // stop clears started; disposeBuffers below clears it again along with the callbacks.
    stop();
    // The handle is read once into a local so the wait and the close act on the same value, and
    // streamingThread is cleared only after the close.
    if (HANDLE thread = streamingThread; thread != nullptr) {
        if (WaitForSingleObject(thread, kThreadEndWaitMs) != WAIT_OBJECT_0) {
            DebugLog(1, "Error, kernel IO thread is still running");
        }
        CloseHandle(thread);
        streamingThread = nullptr;
    }
    // disposeBuffers drops the host callbacks and buffersCreated before playbackBuffers, which the
    // host's buffer records point into, is freed.
    disposeBuffers();
    delete[] playbackBuffers;
    playbackBuffers = nullptr;
    if (AudioDeviceInterfaceWrapper* w = deviceWrapper; w != nullptr) {
        // The link is closed inside the library's module state, as every IASIO call runs, and
        // deviceWrapper is cleared only after the close.
        AFX_MANAGE_STATE(AfxGetStaticModuleState());
        uCloseVexaAudioDevice(w);
        deviceWrapper = nullptr;
    }
    DebugLog(2, "Finished disposing of AAsio instance");
}

// ---- IUnknown ------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE AAsio::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    // Only this id yields the IASIO part of the object; every other id, IUnknown included, is
    // answered by CUnknown.
    if (IsEqualIID(riid, CLSID_VexaAsioVq36)) return GetInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE AAsio::QueryInterface(REFIID riid, void** ppv) {
    // When aggregated the owner is the outer object, so a query through IASIO can return the outer
    // object's interfaces and counts stay in one place.
    return GetOwner()->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE AAsio::AddRef() {
    return GetOwner()->AddRef();
}

ULONG STDMETHODCALLTYPE AAsio::Release() {
    return GetOwner()->Release();
}

// ---- IASIO -----------------------------------------------------------------------------------

ASIOBool AAsio::init(void* /*sysHandle*/) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    DebugLog(3, "AAsio init");
    // The constructor's open may have failed; init retries once and refuses only if this second
    // open fails too.
    if (deviceWrapper == nullptr) {
        deviceWrapper = uVexaAudioOpen();
        if (deviceWrapper == nullptr) {
            DebugLog(1, "Failing ASIO init, because no device handle.");
            return ASIOFalse;
        }
    }
    AudioDeviceInterfaceWrapper* w = deviceWrapper;
    // A link without a device handle gets a single 500 ms grace period before init carries on.
    if (w->deviceHandle.load() == INVALID_HANDLE_VALUE) Sleep(kHandleWaitMs);
    // initialized is set before the thread is started; the destructor later clears it to end that
    // thread.
    initialized = 1;
    // timerOn starts a thread only when none runs, so a repeated init does not start a second one.
    timerOn();
    return ASIOTrue;
}

void AAsio::getDriverName(char* name) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // A null buffer is ignored; otherwise the whole name is copied.
    if (name != nullptr) std::strcpy(name, kDriverName);
}

LONG AAsio::getDriverVersion() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    return 1;
}

void AAsio::getErrorMessage(char* string) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // Writes at most sizeof errorMessage (124) bytes, terminator included, so the host's buffer
    // must hold that many; with no message the host gets an empty string.
    if (string != nullptr) std::snprintf(string, sizeof errorMessage, "%s", errorMessage);
}

ASIOError AAsio::start() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    DebugLog(2, "AAsio::start");
    // start is refused until createBuffers has stored host callbacks; disposeBuffers clears them
    // again.
    if (callbacks == nullptr) return ASE_NotPresent;
    // Time stamp, position and half index restart from zero at each start.
    systemTimeHi = 0;
    systemTimeLo = 0;
    samplePosition = 0.0;
    toggle = 0;
    // started is stored last: its release store makes the zeroed values above visible to a thread
    // that then sees started set.
    started = 1;
    return ASE_OK;
}

ASIOError AAsio::stop() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    DebugLog(2, "AAsio::stop");
    // stop only clears the flag; buffers and callbacks stay, so start may follow directly.
    started = 0;
    return ASE_OK;
}

ASIOError AAsio::getChannels(LONG* numInputChannels, LONG* numOutputChannels) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // Either pointer may be null; the counts are the fixed 12 inputs and 10 outputs.
    if (numInputChannels != nullptr) *numInputChannels = kAsioInputs;
    if (numOutputChannels != nullptr) *numOutputChannels = kAsioOutputs;
    return ASE_OK;
}

ASIOError AAsio::getLatencies(LONG* inputLatency, LONG* outputLatency) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // blockSize is read once so both answers use one value; with 128-sample blocks the host is
    // told 128 in and 256 out.
    const LONG s = blockSize;
    if (inputLatency != nullptr) *inputLatency = s;
    if (outputLatency != nullptr) *outputLatency = 2 * s;
    return ASE_OK;
}

ASIOError AAsio::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize,
                               LONG* granularity) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // The setting is read anew at every call: a host can only ask for the size it gives.
    const LONG size = uBufferMillisecsToAsioSamples(
        static_cast<std::int32_t>(getBufferSizeMillisecs()), uDeviceSampleRate(deviceWrapper));
    // Min, max and preferred are equal, leaving the host exactly one size to choose.
    if (minSize != nullptr) *minSize = size;
    if (maxSize != nullptr) *maxSize = size;
    if (preferredSize != nullptr) *preferredSize = size;
    if (granularity != nullptr) *granularity = 1;
    return ASE_OK;
}

ASIOError AAsio::canSampleRate(ASIOSampleRate sampleRate) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // Only the exact fixed rate passes; any other value, even one off by a fraction, gets
    // ASE_NoClock.
    const bool ok = sampleRate == static_cast<double>(vq36::kSampleRate);
    DebugLog(2, "canSampleRate: %.0f %s (non-master)", sampleRate, ok ? "OK" : "unavailable");
    return ok ? ASE_OK : ASE_NoClock;
}

ASIOError AAsio::getSampleRate(ASIOSampleRate* sampleRate) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // uDeviceSampleRate returns the fixed kSampleRate whatever the link, so this answer never
    // changes.
    if (sampleRate != nullptr) *sampleRate = uDeviceSampleRate(deviceWrapper);
    return ASE_OK;
}

ASIOError AAsio::setSampleRate(ASIOSampleRate sampleRate) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // Asking for the fixed rate succeeds with nothing to do; there is no other rate to switch to.
    if (sampleRate == static_cast<double>(vq36::kSampleRate)) {
        DebugLog(2, "setSampleRate: no change, already %.0f", sampleRate);
        return ASE_OK;
    }
    DebugLog(2, "Can't set sample rate to invalid value: %.0f", sampleRate);
    return ASE_NoClock;
}

ASIOError AAsio::getClockSources(ASIOClockSource* clocks, LONG* numSources) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // The host must supply both pointers; one entry is always written, so the array needs room for
    // at least one.
    if (clocks == nullptr || numSources == nullptr) return ASE_InvalidParameter;
    clocks[0].index = 0;
    // -1 for channel and group ties the clock to neither.
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    std::snprintf(clocks[0].name, sizeof clocks[0].name, "%s", "Internal");
    *numSources = 1;
    return ASE_OK;
}

ASIOError AAsio::setClockSource(LONG reference) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // Only source 0, the single one getClockSources lists, is accepted.
    if (reference != 0) return ASE_NotPresent;
    // The bit is set with an atomic or, since the streaming thread also changes these flags.
    timeInfoFlags().fetch_or(kClockSourceChanged);
    return ASE_OK;
}

ASIOError AAsio::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // Each output may be null; the two are filled independently.
    if (tStamp != nullptr) {
        tStamp->hi = systemTimeHi;
        tStamp->lo = systemTimeLo;
    }
    if (sPos != nullptr) {
        // The position is read once so both words come from one value.
        const double position = samplePosition;
        if (position >= kTwoTo32) {
            // Example: 6442450944 (1.5 x 2^32) gives hi = 1 and lo = 6442450944 - 4294967296 =
            // 2147483648.
            const auto hi = static_cast<ULONG>(position * (1.0 / kTwoTo32));
            sPos->hi = hi;
            sPos->lo = static_cast<ULONG>(position - hi * kTwoTo32);
        } else {
            // Below 2^32 the whole position fits the low word.
            sPos->hi = 0;
            sPos->lo = static_cast<ULONG>(position);
        }
    }
    return ASE_OK;
}

ASIOError AAsio::getChannelInfo(ASIOChannelInfo* info) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    if (info == nullptr) return ASE_InvalidParameter;
    const LONG c = info->channel;
    const bool input = info->isInput != ASIOFalse;
    // The channel is checked against the count for its own direction: output 10 is refused while
    // input 10 is valid.
    if (c < 0 || c >= (input ? kAsioInputs : kAsioOutputs)) return ASE_InvalidParameter;
    // Every channel is 32-bit little-endian float, matching the float regions createBuffers hands
    // out.
    info->type = ASIOSTFloat32LSB;
    info->channelGroup = 0;
    // isActive reflects the records of the last createBuffers; before any call every channel reads
    // inactive.
    info->isActive = (input ? inputActive[c] : outputActive[c]) != 0 ? ASIOTrue : ASIOFalse;
    // Names count from 1: output channel 0 is named Output 1.
    std::snprintf(info->name, sizeof info->name, "VQ36 %s %d", input ? "Input" : "Output",
                  static_cast<int>(c + 1));
    return ASE_OK;
}

ASIOError AAsio::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                               ASIOCallbacks* hostCallbacks) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // The configured size is read only to compare with the host's; the host's size is used either
    // way.
    const LONG s = settingBlockSize();
    // Both buffer regions hold 3000 samples per half and channel; a size outside 1..3000, a
    // host without callbacks or a missing record array is refused before anything changes.
    if (bufferSize < 1 || bufferSize > kAsioMaxBufferSize) {
        DebugLog(1, "Refusing buffers of %d samples (1 to %d)", static_cast<int>(bufferSize),
                 static_cast<int>(kAsioMaxBufferSize));
        return ASE_InvalidParameter;
    }
    if (hostCallbacks == nullptr || numChannels < 0 ||
        (numChannels > 0 && bufferInfos == nullptr)) {
        DebugLog(1, "Refusing buffers without callbacks or buffer records");
        return ASE_InvalidParameter;
    }
    // A mismatch is logged, not refused.
    if (bufferSize != s) {
        DebugLog(1, "Tried to create buffers with wrong/old buffer size (%d, %d)",
                 static_cast<int>(s), static_cast<int>(bufferSize));
    }
    // blockSize and buffersCreated are set before waiting, because waitForKernelBuffers returns
    // early once buffersCreated is cleared.
    blockSize = bufferSize;
    buffersCreated = 1;
    DebugLog(1, "Setting up buffer of %d samples", static_cast<int>(bufferSize));
    // Blocks up to about 2000 ms for the streaming thread to map the shared buffers; buffersReady
    // tells whether it did.
    waitForKernelBuffers();
    // On failure blockSize and buffersCreated stay set but callbacks does not, so start still
    // refuses.
    if (buffersReady == 0) {
        // The host hears why through getErrorMessage; a refusal for capacity names the limit.
        switch (const DWORD error = attachError) {
            case ERROR_NOT_ENOUGH_QUOTA:
                std::snprintf(errorMessage, sizeof errorMessage, "%s",
                              "the machine refused a connection: this user's programs hold as "
                              "many as it serves");
                break;
            case ERROR_NO_SYSTEM_RESOURCES:
                std::snprintf(errorMessage, sizeof errorMessage, "%s",
                              "the machine refused a connection: it serves no more at once");
                break;
            case ERROR_INVALID_FUNCTION:
                std::snprintf(errorMessage, sizeof errorMessage, "%s",
                              "the kernel driver took no further streaming client (it takes "
                              "100 at once)");
                break;
            default:
                std::snprintf(errorMessage, sizeof errorMessage,
                              "the kernel driver did not register the client (error %lu)",
                              static_cast<unsigned long>(error));
                break;
        }
        return ASE_InvalidMode;
    }
    // A success clears any message left by an earlier failure.
    errorMessage[0] = '\0';

    // Active flags are rebuilt from this call's records alone; channels not listed stay inactive.
    for (auto& flag : inputActive) flag = 0;
    for (auto& flag : outputActive) flag = 0;
    LONG inputs = 0;
    LONG outputs = 0;
    // recordBuffers is read once, after buffersReady confirmed the mapping, so every input record
    // points into the same region.
    float* const record = recordBuffers;
    for (LONG i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& b = bufferInfos[i];
        const LONG c = b.channelNum;
        if (b.isInput != ASIOFalse) {
            if (c < 0 || c >= kAsioInputs) return ASE_InvalidParameter;
            inputActive[c] = 1;
            // Channel c owns two consecutive halves of bufferSize samples: with 256-sample buffers
            // input 2 gets offsets 1024 and 1280.
            b.buffers[0] = record + static_cast<std::size_t>(2 * c) * bufferSize;
            b.buffers[1] = record + static_cast<std::size_t>(2 * c + 1) * bufferSize;
            if (++inputs > kAsioInputs) return ASE_InvalidParameter;
        } else {
            if (c < 0 || c >= kAsioOutputs) return ASE_InvalidParameter;
            outputActive[c] = 1;
            // Outputs are laid out the same way in the driver's own playbackBuffers.
            b.buffers[0] = playbackBuffers + static_cast<std::size_t>(2 * c) * bufferSize;
            b.buffers[1] = playbackBuffers + static_cast<std::size_t>(2 * c + 1) * bufferSize;
            if (++outputs > kAsioOutputs) return ASE_InvalidParameter;
        }
    }
    // Callbacks are stored only after every record is filled; their presence is what lets start
    // succeed.
    callbacks = hostCallbacks;

    // The host is asked once whether it takes time information; a null asioMessage counts as no.
    const bool supportsTimeInfo =
        hostCallbacks->asioMessage != nullptr &&
        hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
    if (supportsTimeInfo) {
        // With time information asioTime is seeded: normal speed, zero time and position, the
        // fixed rate, and a running, valid time code.
        timeInfoMode = 1;
        AsioTimeInfo& t = asioTime.timeInfo;
        t.speed = 1.0;
        t.systemTime = {0, 0};
        t.samplePosition = {0, 0};
        t.sampleRate = static_cast<double>(vq36::kSampleRate);
        // store replaces the whole flag word, dropping any kClockSourceChanged set earlier by
        // setClockSource.
        timeInfoFlags().store(kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
        asioTime.timeCode.speed = 1.0;
        asioTime.timeCode.timeCodeSamples = {0, 0};
        asioTime.timeCode.flags = kTcValid | kTcRunning;
    } else {
        timeInfoMode = 0;
    }
    return ASE_OK;
}

ASIOError AAsio::disposeBuffers() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // Clearing buffersCreated also ends a waitForKernelBuffers in progress, and with callbacks
    // null start is refused again.
    buffersCreated = 0;
    callbacks = nullptr;
    // Returns stop's result, which is ASE_OK.
    return stop();
}

ASIOError AAsio::controlPanel() {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    // Chosen only after the host sent kAsioFutureUseBuiltInDialog through future; nothing clears
    // the flag for the object's life.
    if (useBuiltInDialog != 0) {
        // The module state switch above makes the library's resources the ones the dialog's
        // template and images are found in.
        AAsioSetupDialog* dialog = new AAsioSetupDialog(nullptr);
        // DoModal blocks this call until the dialog closes; the dialog is freed right after.
        dialog->DoModal();
        delete dialog;
        return ASE_OK;
    }
    // The buffer starts zero-filled, so it holds a terminated string even if the read writes
    // nothing.
    char path[kLaunchPathChars] = {};
    readRegistryString(HKEY_LOCAL_MACHINE, kInstallKey, "InstallPath", path, sizeof path);
    // An install path that leaves no room for the program's name starts nothing.
    const std::size_t length = std::strlen(path);
    // The program name is 13 characters, so a 250-character path (263 >= 260) is refused and at
    // most 246 characters fit.
    if (length + std::strlen(kControlPanelProgram) >= sizeof path) {
        DebugLog(1, "CP launch path too long: %s%s", path, kControlPanelProgram);
        // The host still gets ASE_OK and is not told nothing was started.
        return ASE_OK;
    }
    std::strcat(path, kControlPanelProgram);
    DebugLog(2, "CP launch path: %s", path);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The path is also the command line, so the program sees its own path as its first argument; a
    // failed start is ignored.
    if (CreateProcessA(path, path, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        // The program runs on by itself; its handles are not needed here.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    return ASE_OK;
}

ASIOError AAsio::future(LONG selector, void* /*opt*/) {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    switch (selector) {
        // tcRead records whether the host wants time code read; these two selectors only set and
        // clear it.
        case kAsioEnableTimeCodeRead:
            tcRead = 1;
            return ASE_SUCCESS;
        case kAsioDisableTimeCodeRead:
            tcRead = 0;
            return ASE_SUCCESS;
        // These queries and the input-monitor request are accepted with nothing done.
        case kAsioSetInputMonitor:
        case kAsioCanInputMonitor:
        case kAsioCanTimeInfo:
        case kAsioCanTimeCode:
            return ASE_SUCCESS;
        // Turns on the built-in dialog for controlPanel; no selector turns it off.
        case kAsioFutureUseBuiltInDialog:
            useBuiltInDialog = 1;
            return ASE_SUCCESS;
        // Any other selector is reported as not present.
        default:
            return ASE_NotPresent;
    }
}

// Unlike the other IASIO calls this one does not switch module state.
ASIOError AAsio::outputReady() {
    vq36::AsioInfo* info = asioInfo;
    // asioInfo stays null until the streaming thread maps the shared buffers, so an early call is
    // refused.
    if (info == nullptr) return ASE_InvalidMode;
    // The host may call from its own thread while the streaming thread makes its call: the
    // flag is taken in one exchange, so the block is delivered once.
    if (outputDelivered.exchange(1) != 0) return ASE_OK;
    // Each field is read once from the shared members, so deliverOutputBlock works on a single
    // snapshot.
    OutputBlock block;
    block.info = info;
    block.ring = fSharedJoinedPlaybackBuffersClipped;
    block.accumulator = fSharedJoinedPlaybackBuffersUnclipped;
    block.halves = playbackBuffers;
    for (LONG c = 0; c < kAsioOutputs; ++c) {
        // Bit c marks output c active: outputs 0 and 3 give a mask of 9.
        if (outputActive[c] != 0) block.activeMask |= 1u << c;
    }
    block.blockCounter = blockCounter;
    block.blockSize = blockSize;
    // clientSlot is this client's slot in the kernel, which spreads the joined mixing.
    block.lane = clientSlot;
    deliverOutputBlock(block);
    return ASE_OK;
}
