// The raw kernel client (see stream_client.h).

#include "stream_client.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "standin/host/trust.h"
#include "standin/win32/machine.h"

namespace vq36tools {

// The GUID is assembled field by field from the shared header's constants; Data4 is a byte array,
// so it is copied whole with memcpy instead of assigned.
GUID vq36InterfaceClass() {
    GUID guid{};
    guid.Data1 = vq36::kInterfaceGuidData1;
    guid.Data2 = vq36::kInterfaceGuidData2;
    guid.Data3 = vq36::kInterfaceGuidData3;
    std::memcpy(guid.Data4, vq36::kInterfaceGuidData4, sizeof guid.Data4);
    return guid;
}

// SetupAPI's two-call pattern: the first detail call passes no buffer and only reports the size
// needed, and the second fills a buffer of exactly that size. The index counts up until
// enumeration fails, which ends the list. A class set that cannot be made gives an empty vector.
std::vector<std::string> interfacePaths(const GUID& guid) {
    std::vector<std::string> paths;
    HDEVINFO set =
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) break;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        // A reported size below the fixed header cannot hold a path, so that interface is skipped
        // and enumeration goes on with the next index.
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        std::vector<char> buffer(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // cbSize must be the size of the fixed structure, not of the whole buffer; SetupAPI checks
        // it against the structure it expects.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    // The set is destroyed only after the loop, because every path has already been copied into a
    // std::string.
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::vector<std::string> vq36InterfacePaths() {
    return interfacePaths(vq36InterfaceClass());
}

bool StreamClient::open(const std::string& path) {
    // Closing first means a second open releases the earlier handle and event instead of leaking
    // them.
    close();
    device_ =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return device_ != INVALID_HANDLE_VALUE;
}

bool StreamClient::control(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength) {
    DWORD bytes = 0;
    // Only success comes back; the count of bytes returned is dropped, so callers cannot tell a
    // short reply from a full one.
    return DeviceIoControl(device_, code, in, inLength, out, outLength, &bytes, nullptr) != FALSE;
}

// The value fills the first four payload bytes in host byte order. The message is copied into one
// byte buffer that serves as both input and output, and the reply may use at most
// kDeviceMessageReplyBytes of it.
bool StreamClient::message(std::uint32_t number, std::uint32_t op, std::uint32_t value) {
    vq36::DeviceMessage m{};
    m.message = number;
    m.op = op;
    std::memcpy(m.payload, &value, sizeof value);
    unsigned char buffer[sizeof m];
    std::memcpy(buffer, &m, sizeof m);
    return control(vq36::kIoCtlSendMessage, buffer, sizeof buffer, buffer,
                   vq36::kDeviceMessageReplyBytes);
}

// The steps run in a fixed order: client id, block size, event, buffers, streaming on. Any failure
// returns false at once and leaves the earlier steps in effect. The event is manual-reset and
// starts unsignalled; it is created once and kept for later starts.
bool StreamClient::start(std::uint32_t blockFrames) {
    std::uint32_t id = 0;
    if (!control(vq36::kIoCtlGetClientId, nullptr, 0, &id, sizeof id)) return false;
    if (!message(vq36::kDeviceMsgBufferSamples, vq36::kDeviceMsgSet, blockFrames)) return false;
    if (event_ == nullptr) event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) return false;
    // The event goes to the driver as a 32-bit word.
    std::uint32_t in[2] = {static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(event_)), 0};
    if (!control(vq36::kIoCtlInitBuffers, in, sizeof in, &buffers_, sizeof buffers_)) return false;
    // The three pointers are valid only after InitBuffers succeeded; on an earlier failure they
    // keep their previous values.
    info = reinterpret_cast<vq36::AsioInfo*>(buffers_.asioInfo);
    capture = reinterpret_cast<unsigned char*>(buffers_.captureBuffers);
    ring = reinterpret_cast<unsigned char*>(buffers_.fSharedJoinedPlaybackBuffersClipped);
    return message(vq36::kDeviceMsgStreaming, vq36::kDeviceMsgSet, 1);
}

std::int64_t StreamClient::next(DWORD timeoutMs) {
    if (event_ == nullptr || info == nullptr) return -1;
    // A timeout or a failed wait gives -1. The event is manual-reset, so it must be reset here, or
    // the next wait would return at once for the same block.
    if (WaitForSingleObject(event_, timeoutMs) != WAIT_OBJECT_0) return -1;
    ResetEvent(event_);
    return static_cast<std::int64_t>(vq36::Load64(&info->asioBlockCount));
}

void StreamClient::close() {
    // Every field is cleared, so calling close again does nothing and next() returns -1 until the
    // next start.
    if (event_ != nullptr) CloseHandle(event_);
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
    event_ = nullptr;
    device_ = INVALID_HANDLE_VALUE;
    info = nullptr;
    capture = nullptr;
    ring = nullptr;
}

// The probe connection serves only to read the peer's credentials and is closed straight away.
// Both a failed connection and a lookup without a positive pid give 0.
pid_t machineServer() {
    const int probe = standin::win32::connectToMachine();
    if (probe < 0) return 0;
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    const bool known = standin::host::trust::peerCredentials(probe, &uid, &gid, &pid);
    ::close(probe);
    return known && pid > 0 ? pid : 0;
}

vq36::AsioInfo* openRecordView(HANDLE* handle) {
    // The paths are tried in order. The first one whose GetAsioInfo reply is a full, non-zero
    // 8-byte address wins, and its handle stays open in *handle.
    for (const std::string& path : vq36InterfacePaths()) {
        *handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        if (*handle == INVALID_HANDLE_VALUE) continue;
        std::uint64_t address = 0;
        DWORD bytes = 0;
        if (DeviceIoControl(*handle, vq36::kIoCtlGetAsioInfo, nullptr, 0, &address, sizeof address,
                            &bytes, nullptr) &&
            bytes == sizeof address && address != 0)
            return reinterpret_cast<vq36::AsioInfo*>(static_cast<std::uintptr_t>(address));
        CloseHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
    return nullptr;
}

bool MachineWatch::open() {
    close();
    // The server is recorded before the record is opened, so poll() can later notice that another
    // process took over.
    server_ = machineServer();
    if (server_ == 0) return false;
    info_ = openRecordView(&device_);
    return info_ != nullptr;
}

void MachineWatch::close() {
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
    device_ = INVALID_HANDLE_VALUE;
    info_ = nullptr;
}

MachineWatch::Change MachineWatch::poll() {
    if (info_ != nullptr) {
        if (vq36::Load8(&info_->deviceGone) == 0) return Change::None;
        close();  // the record of a device (or machine) that went away
    }
    // No record: the machine went away (none answers, or another process serves it now), or
    // only the device did. Looked at four times a second.
    const DWORD now = GetTickCount();
    // The signed difference keeps the comparison right when the 32-bit tick count wraps around.
    if (static_cast<std::int32_t>(now - nextLook_) < 0) return Change::None;
    nextLook_ = now + 250;
    const pid_t server = machineServer();
    // away_ makes WentAway come only once. A change of serving process counts only when the
    // process at open time is known (server_ non-zero).
    if (!away_ && (server == 0 || (server_ != 0 && server != server_))) {
        away_ = true;
        server_ = 0;
        return Change::WentAway;
    }
    if (server == 0) return Change::None;
    // open() also stores the new server's pid, so the next restart is measured against this
    // process.
    if (!open()) return Change::None;  // a machine answers: the record of its VQ36
    if (!away_) return Change::None;
    away_ = false;
    return Change::CameBack;
}

int followMachine(long seconds, const std::function<bool(long ms)>& stopped,
                  const std::function<void(const char* line)>& say, const char* resumed,
                  const char* tool, std::FILE* err) {
    MachineWatch machine;
    const auto start = std::chrono::steady_clock::now();
    const auto bound = std::chrono::seconds(kMachineWaitSeconds);
    auto awaySince = start;
    for (;;) {
        // stopped(100) both paces the loop at about ten rounds a second and ends it with 0 when
        // asked.
        if (stopped(100)) return 0;
        const auto now = std::chrono::steady_clock::now();
        switch (machine.poll()) {
            case MachineWatch::Change::WentAway: {
                const std::string line = "the machine went away; waiting up to " +
                                         std::to_string(kMachineWaitSeconds) +
                                         " seconds for it to come back";
                say(line.c_str());
                // The wait bound counts from the moment WentAway was reported, not from the start
                // of the run.
                awaySince = now;
                break;
            }
            case MachineWatch::Change::CameBack:
                say((std::string("the machine is back; ") + resumed).c_str());
                break;
            case MachineWatch::Change::None:
                break;
        }
        if (machine.away() && now - awaySince >= bound) {
            std::fprintf(err, "vq36 %s: the machine did not come back within %ld seconds\n", tool,
                         kMachineWaitSeconds);
            return 1;
        }
        // With seconds 0 this never ends the loop, so only a stop or the away bound does.
        if (seconds > 0 && now - start >= std::chrono::seconds(seconds)) {
            if (!machine.away()) return 0;
            std::fprintf(err, "vq36 %s: the machine was still away at the end\n", tool);
            return 1;
        }
    }
}

}  // namespace vq36tools
