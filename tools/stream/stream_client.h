#pragma once
// A raw client of Vq36Kernel, as an audio program is one: it opens the driver's device
// interface (found through SetupAPI) and uses only Win32 calls and the driver's I/O controls:
// client id, block size (device message 72), buffers with its event, streaming on (device
// message 8), then waits on the event for each block boundary.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "public/vq36_shared.h"
#include "win32/windows.h"

namespace vq36tools {

// The VQ36 device interface class.
GUID vq36InterfaceClass();
// The present device interfaces of the class `guid`, through SetupAPI (none when no machine
// answers).
std::vector<std::string> interfacePaths(const GUID& guid);
// The present device interfaces of the VQ36 class.
std::vector<std::string> vq36InterfacePaths();

class StreamClient {
  public:
    StreamClient() = default;
    ~StreamClient() { close(); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Opens a device interface path; false when it does not open.
    bool open(const std::string& path);

    // Device message `number` with operation `op` and one 32-bit value as its payload.
    bool message(std::uint32_t number, std::uint32_t op, std::uint32_t value);

    // Client id, block size, buffers with the event, then streaming on. The shared regions
    // (below) are mapped once this succeeds.
    bool start(std::uint32_t blockFrames);

    // Waits for the next block boundary; the block count then, or -1 when none came within
    // `timeoutMs`.
    std::int64_t next(DWORD timeoutMs = 1000);

    std::uint32_t blockFrames() const { return vq36::Load32(&info->blockFrames); }
    std::uint32_t ringBlocks() const { return vq36::Load32(&info->ringBlocks); }

    // Closes the event and the handle: the driver forgets the client and unmaps its views.
    void close();

    // The shared record, the capture planes and the playback ring (null before start).
    vq36::AsioInfo* info = nullptr;
    unsigned char* capture = nullptr;
    unsigned char* ring = nullptr;

  private:
    bool control(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength);

    HANDLE device_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    vq36::InitBuffersResult buffers_{};
};

// The first VQ36's shared record through a handle of its own that maps nothing else: the record
// and *handle, or null with *handle INVALID_HANDLE_VALUE when none opens.
vq36::AsioInfo* openRecordView(HANDLE* handle);

// The process that serves the machine of the root (a probe connection, closed at once), or 0 when
// none answers. A machine that died and was started again is served by another process.
pid_t machineServer();

// Follows the machine for a program that hears from it only through a monitor (a MIDI input,
// the control functions' callbacks): a handle of its own on the VQ36's shared record, which the
// platform marks gone the moment the machine's connection ends. poll() says once that the
// machine went away (the record is gone, and no machine answers or another process serves it
// now) and once that it came back (a machine answers again with a VQ36); a VQ36 unplugged from a
// machine that still runs is no change (the watch follows it to its return without a word).
class MachineWatch {
  public:
    enum class Change { None, WentAway, CameBack };
    // Without a VQ36 at first, the watch takes the first one that comes.
    MachineWatch() { open(); }
    ~MachineWatch() { close(); }
    MachineWatch(const MachineWatch&) = delete;
    MachineWatch& operator=(const MachineWatch&) = delete;

    // Looks again; call it about every 100 ms.
    Change poll();
    bool away() const { return away_; }

  private:
    bool open();
    void close();

    HANDLE device_ = INVALID_HANDLE_VALUE;
    const vq36::AsioInfo* info_ = nullptr;
    bool away_ = false;
    pid_t server_ = 0;    // the machine's process when the record was opened
    DWORD nextLook_ = 0;  // tick count of the next look for the machine and its VQ36
};

// How long a program that follows its machine waits for it to come back.
inline constexpr long kMachineWaitSeconds = 30;

// Waits out a program's `seconds` (0: until `stopped`, asked about every 100 ms, says so) while
// following the machine: says through `say` when it goes away and when it is back (the line
// "the machine is back; " then `resumed`). 0 at the end or at a stop; 1, with the reason on
// `err` behind "vq36 `tool`: ", when the machine stays away kMachineWaitSeconds or is away at
// the end.
int followMachine(long seconds, const std::function<bool(long ms)>& stopped,
                  const std::function<void(const char* line)>& say, const char* resumed,
                  const char* tool, std::FILE* err);

}  // namespace vq36tools
