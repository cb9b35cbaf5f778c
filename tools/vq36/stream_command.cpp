// `vq36 machine stream` (see stream_command.h).

#include "stream_command.h"

#include <chrono>

#include "command_line.h"
#include "standin/host/wire.h"
#include "standin/win32/machine.h"
#include "stream_client.h"

namespace vq36tools {
namespace {

// Used when --block is absent; --block accepts kMinBlockFrames up to vq36::kMaxBlockFrames.
constexpr long kDefaultBlockFrames = 96;
constexpr long kMinBlockFrames = 48;

constexpr const char* kUsage =
    "usage: vq36 machine stream [--root DIR] [--block FRAMES] [--seconds S]\n"
    "  streams from the machine's first VQ36 as an audio program does, with blocks of FRAMES\n"
    "  (48 to 3000, default 96), until Ctrl-C or for S seconds; prints once a second the\n"
    "  blocks streamed, blocks a second and the shared record's statistics\n";

// The block count and time of the previous report, so that report can compute the rate over the
// interval since then.
struct Totals {
    std::uint64_t blocks = 0;
    std::chrono::steady_clock::time_point at;
};

// Reads the shared counter and statistics through the Load helpers, prints one line, and then
// moves `last` forward, so each rate covers one interval; 500 more blocks over 1.0 s print 500.0 a
// second.
void report(std::FILE* out, const vq36::AsioInfo* info, long second, Totals* last) {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t blocks = vq36::Load64(&info->asioBlockCount);
    const double elapsed = std::chrono::duration<double>(now - last->at).count();
    // The count starts again when the block size changes (another client may change it).
    const double rate = blocks >= last->blocks && elapsed > 0
                            ? static_cast<double>(blocks - last->blocks) / elapsed
                            : 0.0;
    const vq36::AsioInfoStatistics& s = info->statistics;
    std::fprintf(out,
                 "%lds: blocks %llu (%.1f a second), block %u frames, reads ok %u failed %u, "
                 "estimated rate %u Hz, slips %u, late mixing %llu\n",
                 second, static_cast<unsigned long long>(blocks), rate,
                 vq36::Load32(&info->blockFrames), vq36::Load32(&s.readsOk),
                 vq36::Load32(&s.readsFailed), vq36::Load32(&s.estSampleRate),
                 vq36::Load32(&s.userSlips),
                 static_cast<unsigned long long>(vq36::LateMixingDeliveries(info)));
    std::fflush(out);
    last->blocks = blocks;
    last->at = now;
}

}  // namespace

int runStreamCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    long blockFrames = kDefaultBlockFrames;
    long seconds = 0;
    std::string root;
    // Options come in any order; a valued option in last place, or an unknown word, ends with code
    // 2, and `help` prints the usage with code 0 when no earlier option failed.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "help" || a == "--help") {
            std::fputs(kUsage, out);
            return 0;
        } else if (a == "--root" && hasValue) {
            root = args[++i];
        } else if (a == "--block" && hasValue) {
            if (!parseNumber(args[++i], kMinBlockFrames, vq36::kMaxBlockFrames, &blockFrames)) {
                std::fprintf(err, "vq36 machine stream: --block takes %ld to %u frames\n",
                             kMinBlockFrames, vq36::kMaxBlockFrames);
                return 2;
            }
        } else if (a == "--seconds" && hasValue) {
            if (!parseNumber(args[++i], 1, 86400, &seconds)) {
                std::fprintf(err, "vq36 machine stream: --seconds takes 1 to 86400\n");
                return 2;
            }
        } else {
            std::fprintf(err, "vq36 machine stream: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Before anything starts a thread (see StopSignals).
    StopSignals stop;

    // The root is applied before machineRoot is read, so the connection check uses it.
    if (!root.empty()) standin::win32::setMachineRoot(root);
    const std::string machine = standin::win32::machineRoot();
    // The temporary connection serves only as a check that something answers at the root.
    if (!standin::host::wire::Fd(standin::host::wire::connectTo(machine)).valid()) {
        std::fprintf(err,
                     "vq36 machine stream: no machine runs on %s (start one with `vq36 machine "
                     "run`)\n",
                     machine.c_str());
        return 1;
    }
    const std::vector<std::string> paths = vq36InterfacePaths();
    if (paths.empty()) {
        std::fprintf(err, "vq36 machine stream: no VQ36 on the machine\n");
        return 1;
    }
    // Only the first interface path is streamed from.
    StreamClient client;
    if (!client.open(paths[0])) {
        std::fprintf(err, "vq36 machine stream: %s does not open\n", paths[0].c_str());
        return 1;
    }
    // GetLastError supplies the reason printed when start fails.
    if (!client.start(static_cast<std::uint32_t>(blockFrames))) {
        std::fprintf(err, "vq36 machine stream: the driver refused to stream (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::fprintf(out, "streaming from %s with blocks of %ld frames; Ctrl-C stops\n",
                 paths[0].c_str(), blockFrames);
    std::fflush(out);

    const auto begin = std::chrono::steady_clock::now();
    // Counting starts from the current counter rather than zero, so the first rate counts only
    // blocks since streaming began.
    Totals last{vq36::Load64(&client.info->asioBlockCount), begin};
    long second = 0;
    int code = 0;
    // Each pass waits up to a second for a boundary, then checks for device loss, a due report and
    // Ctrl-C; stop.wait(0) only polls.
    for (;;) {
        // Boundaries come every few milliseconds; a second without one is worth a word.
        if (client.next(1000) < 0) {
            std::fprintf(out, "no block boundary within a second\n");
            std::fflush(out);
            // A word with the driver finds out whether the device (or its machine) is still
            // there: a lost connection leaves the device marked gone, as a removal does.
            client.message(vq36::kDeviceMsgStreaming, vq36::kDeviceMsgGet, 0);
        }
        if (vq36::Load8(&client.info->deviceGone) != 0) {
            std::fprintf(err, "vq36 machine stream: the device went away\n");
            code = 1;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // A report is due at each whole second after begin; each pass reports at most one second,
        // so after a stall the missed seconds follow on the next passes.
        if (now - begin >= std::chrono::seconds(second + 1)) {
            ++second;
            report(out, client.info, second, &last);
            // With --seconds S the loop ends after report S; without it, only Ctrl-C or device
            // loss ends it.
            if (seconds > 0 && second >= seconds) break;
        }
        if (stop.wait(0)) break;
    }
    // Reached on every exit from the loop, so the client is closed after streaming started.
    client.close();
    return code;
}

}  // namespace vq36tools
