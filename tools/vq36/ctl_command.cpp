// `vq36 ctl`: the control functions of VexaAsioVq36.dll for a person (see ctl_command.h).

#include "ctl_command.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "asio_library.h"
#include "command_line.h"
#include "control_exports.h"
#include "stream_client.h"
#include "standin/win32/testing.h"
#include "win32/windows.h"

namespace vq36tools {
namespace {

// The outgoing control packets are the status monitor's: the queue exists once the monitor of
// the process has started, and the monitor sends what is queued at its next pass (its passes
// are 100 ms apart at most, and a queued packet wakes it at once). A command that sends waits
// for the monitor's first pass, queues, and keeps its handle open a while so that the packet
// leaves before the handle (and with the last handle, the monitor) goes.
constexpr auto kMonitorReady = std::chrono::seconds(10);
// Send retries every 50 ms while the queue answers kVq36NoRecord, so this allows about 40 tries
// after the first before the last answer is reported.
constexpr auto kQueueRetry = std::chrono::seconds(2);
// Five times the longest gap between monitor passes (500 / 100 ms). The session's handle is closed
// only after send returns, so this is the time the queued packet has to leave.
constexpr auto kSendLinger = std::chrono::milliseconds(500);

// Printed to err with exit code 2 when no command follows the options, and to out with exit code 0
// for `help` or `--help`.
constexpr const char* kUsage =
    "usage: vq36 ctl [--root DIR] [--dll PATH] <command>\n"
    "  versions                  api, driver, firmware and embedded firmware versions,\n"
    "                            vendor and product id, boot device\n"
    "  buffer [MS]               the buffer length in milliseconds (sets it: 1 to 50)\n"
    "  channels [IN OUT]         the MIDI channels (sets them: 0 to 16)\n"
    "  note NOTE VELOCITY        sends a note on (velocity 0: a note off); 0 to 127\n"
    "  cc CONTROL VALUE          sends a control change; 0 to 127\n"
    "  sysex HEX...              sends a system-exclusive message: the bytes between\n"
    "                            F0 17 and F7 (which the library adds), each 00 to 7f\n"
    "  control-point P           selects control point 1 or 2\n"
    "  all-controls              asks the device for the values of all its controls\n"
    "  port                      the USB port status\n"
    "  watch [--seconds S]       prints every control packet, port status change and MIDI\n"
    "                            channel change until Ctrl-C (or for S seconds); when the\n"
    "                            machine goes away it says so and waits up to 30 seconds\n"
    "                            for it to come back, then goes on (else exit code 1)\n"
    "Commands that send print what the device sends back while they run (the answers of\n"
    "all-controls and control-point). The library is PATH, else VexaAsioVq36.dll as the\n"
    "module loader finds it (the program's folder, c:\\Windows\\System32, VQ36_MODULE_PATH),\n"
    "else the one this build makes. The machine root is DIR, else VQ36_MACHINE_ROOT.\n";

// ---- The command line ------------------------------------------------------------------------

struct Command {
    std::string name;
    // Filled by parseCommand's numbers lambda from every word after the name: note and cc give
    // [number, value], channels gives [in, out], and buffer or channels with no arguments leave it
    // empty, which means "read".
    std::vector<long> numbers;       // the command's numbers, in order
    std::vector<std::uint8_t> data;  // sysex: the bytes
    // Set only by `watch --seconds S`, where parseCommand limits S to 1 to 86400.
    long seconds = 0;                // watch: 0 until Ctrl-C
};

// Takes one or two hex digits with an optional 0x prefix, so "7f" and "0x7f" both give 127 and
// "123" is refused. It does not check the 00 to 7f range; parseCommand does.
bool parseHexByte(const std::string& text, std::uint8_t* value) {
    std::string digits = text;
    // The prefix is stripped only when something follows it, so a bare "0x" keeps its 'x' and
    // fails the digit check.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    // With at most two digits the value fits a byte, so the strtoul result never needs a range
    // check.
    if (digits.empty() || digits.size() > 2) return false;
    for (char d : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(d))) return false;
    }
    *value = static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

// The command and its arguments; an error message when they do not fit.
std::optional<std::string> parseCommand(const std::vector<std::string>& words, Command* c) {
    // words is never empty here: runCtlCommand calls this only when a word remains after the
    // options.
    c->name = words[0];
    // n counts the arguments after the command name; each branch below accepts only its own
    // counts.
    const std::size_t n = words.size() - 1;
    // Parses every argument against the same range and stops at the first word parseNumber
    // rejects. Numbers pushed before that stay, but the caller exits with code 2.
    auto numbers = [&](long min, long max, const char* what) -> std::optional<std::string> {
        for (std::size_t i = 1; i < words.size(); ++i) {
            long v = 0;
            if (!parseNumber(words[i], min, max, &v)) {
                return c->name + ": " + what + " (not '" + words[i] + "')";
            }
            c->numbers.push_back(v);
        }
        return std::nullopt;
    };
    if ((c->name == "versions" || c->name == "all-controls" || c->name == "port") && n == 0) {
        return std::nullopt;
    }
    // No argument reads the buffer length; one argument sets it.
    if (c->name == "buffer" && n <= 1) return numbers(1, 50, "milliseconds are 1 to 50");
    // One argument is refused, so a set always supplies both values that channels() reads.
    if (c->name == "channels" && (n == 0 || n == 2)) return numbers(0, 16, "channels are 0 to 16");
    if ((c->name == "note" || c->name == "cc") && n == 2) {
        return numbers(0, 127, "numbers are 0 to 127");
    }
    if (c->name == "control-point" && n == 1) return numbers(1, 2, "the control point is 1 or 2");
    if (c->name == "sysex" && n >= 1) {
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::uint8_t b = 0;
            if (!parseHexByte(words[i], &b)) {
                return "sysex: bytes are hexadecimal, 00 to 7f (not '" + words[i] + "')";
            }
            // Checked before the range test so that "f0" or "f7" get this hint rather than the
            // out-of-range message, although both bytes are above 7f too.
            if (b == 0xF0 || b == 0xF7) {
                return std::string(
                    "sysex: leave out F0 and F7 (and the device byte 17): the "
                    "library adds them");
            }
            if (b > 0x7F) return "sysex: data bytes are 00 to 7f (not '" + words[i] + "')";
            c->data.push_back(b);
        }
        return std::nullopt;
    }
    // Only the exact form `watch --seconds S` is accepted; "watch 5" or a bare "watch --seconds"
    // has n == 1 and reaches the wrong-count message below.
    if (c->name == "watch" && (n == 0 || n == 2)) {
        if (n == 2 && (words[1] != "--seconds" || !parseNumber(words[2], 1, 86400, &c->seconds))) {
            return std::string("watch: --seconds takes 1 to 86400");
        }
        return std::nullopt;
    }
    // Lets a known name with the wrong count get a different message than an unknown name; it must
    // list every name accepted above.
    static const char* const kKnown[] = {
        "versions", "buffer", "channels", "note",          "cc",
        "sysex",    "port",   "watch",    "control-point", "all-controls"};
    for (const char* known : kKnown) {
        if (c->name == known) return c->name + ": wrong number of arguments";
    }
    return "unknown command " + c->name;
}

// ---- Printing from the status monitor's callbacks ----------------------------------------

std::mutex gPrintMutex;
// Callbacks write here. runCtlCommand points it at `out` before the session opens, so the
// callbacks never see it change.
std::FILE* gPrintTo = stdout;
// watch prints the port status and the MIDI channels; the other commands only note them.
std::atomic<bool> gPrintStatus{false};
// Counts onPort calls; send and watch poll it to learn that the monitor's first pass has happened.
std::atomic<int> gPortDeliveries{0};
// -1 until the first port report, then 1 or 0. send refuses only on 0, so after a timeout it still
// goes on with -1.
std::atomic<int> gPortPresent{-1};

// The format attribute lets GCC and Clang check callers' arguments against the format as they do
// for printf.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printLine(const char* format, ...) {
    // Callbacks and the command thread print through here; the lock keeps their lines whole, and
    // the flush makes each line appear at once even on a pipe.
    std::lock_guard lock(gPrintMutex);
    va_list args;
    va_start(args, format);
    std::vfprintf(gPrintTo, format, args);
    va_end(args);
    std::fputc('\n', gPrintTo);
    std::fflush(gPrintTo);
}

std::string hexBytes(const std::uint8_t* data, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        char hex[4];
        // The first byte has no leading space, so {0x01, 0xab} gives "01 ab" and an empty range
        // gives "".
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", data[i]);
        text += hex;
    }
    return text;
}

// An entry's first byte is the packet's length, the messages follow.
void CALLBACK onPacket(vq36::HidiInEntry* entry) {
    // Whatever the length byte says, at most kHidiPacketMaxData bytes are printed; a length byte
    // of 5 prints data[1] to data[5].
    const std::size_t length =
        entry->data[0] > kHidiPacketMaxData ? kHidiPacketMaxData : entry->data[0];
    printLine("packet %s", hexBytes(entry->data + 1, length).c_str());
}

void CALLBACK onPort(std::int32_t* status) {
    // Stored before the count is raised. With the default sequentially consistent atomics, a
    // thread that sees a nonzero count also sees this value.
    gPortPresent.store(status[0] != 0 ? 1 : 0);
    gPortDeliveries.fetch_add(1);
    if (gPrintStatus.load()) printLine("port %d %d", status[0], status[1]);
}

// Registered only by watch, which sets gPrintStatus first, so the check matters only if another
// path registers it.
void CALLBACK onChannels(MidiChannelPair* pair) {
    if (gPrintStatus.load()) {
        printLine("channels in %d out %d", pair->midiInChannel, pair->midiOutChannel);
    }
}

// ---- The commands ----------------------------------------------------------------------

const char* resultName(std::int32_t rc) {
    // Names the nonzero results for succeeded's message; codes not listed here print as "unknown
    // result".
    switch (rc) {
        case kVq36Failed:
            return "device message failed";
        case kVq36NoRecord:
            return "no shared record / no monitor yet";
        case kVq36BadParameter:
            return "bad parameter";
        case kVq36PacketFull:
            return "packet full";
        case kVq36PacketEmpty:
            return "packet empty";
        default:
            return "unknown result";
    }
}

// True for 0; otherwise says which function answered what.
bool succeeded(const char* function, std::int32_t rc, std::FILE* err) {
    if (rc == kVq36Ok) return true;
    std::fprintf(err, "vq36 ctl: %s: %d (%s)\n", function, rc, resultName(rc));
    return false;
}

// Every query is attempted even after one fails; the exit code is 1 if any of them failed.
int versions(ControlSession& s, std::FILE* out, std::FILE* err) {
    bool ok = true;
    VersionRecord v{};
    // The query is an argument, so it runs and fills v before the lambda prints; one v serves all
    // four version calls.
    auto version = [&](const char* label, const char* function, std::int32_t rc) {
        if (succeeded(function, rc, err)) {
            std::fprintf(out, "%s %s\n", label, versionText(v).c_str());
        } else {
            ok = false;
        }
    };
    version("api version", "VQ36_get_api_version", s.x.apiVersion(&v));
    version("driver version", "VQ36_get_driver_version", s.x.driverVersion(s.handle, &v));
    version("firmware version", "VQ36_get_firmware_version", s.x.firmwareVersion(s.handle, &v));
    version("embedded firmware version", "VQ36_get_firmware_embedded_version",
            s.x.embeddedVersion(s.handle, &v));
    std::uint32_t id = 0;
    if (succeeded("VQ36_get_vendor_id", s.x.vendorId(s.handle, &id), err)) {
        std::fprintf(out, "vendor id 0x%04x\n", id);
    } else {
        ok = false;
    }
    if (succeeded("VQ36_get_product_id", s.x.productId(s.handle, &id), err)) {
        std::fprintf(out, "product id 0x%04x\n", id);
    } else {
        ok = false;
    }
    std::int32_t boot = 0;
    if (succeeded("VQ36_is_boot_device", s.x.isBootDevice(s.handle, &boot), err)) {
        std::fprintf(out, "boot device %s\n", boot != 0 ? "yes" : "no");
    } else {
        ok = false;
    }
    return ok ? 0 : 1;
}

// A set prints the requested value as given; it is not read back from the device.
int buffer(ControlSession& s, const Command& c, std::FILE* out, std::FILE* err) {
    std::int32_t milliseconds = 0;
    if (!c.numbers.empty()) {
        milliseconds = static_cast<std::int32_t>(c.numbers[0]);
        if (!succeeded("VQ36_set_buffer_millisecs", s.x.setBuffer(s.handle, milliseconds), err)) {
            return 1;
        }
    } else if (!succeeded("VQ36_get_buffer_millisecs", s.x.getBuffer(s.handle, &milliseconds),
                          err)) {
        return 1;
    }
    std::fprintf(out, "buffer %d ms\n", milliseconds);
    return 0;
}

// A set relies on parseCommand having admitted only zero or two numbers, so numbers[1] exists.
int channels(ControlSession& s, const Command& c, std::FILE* out, std::FILE* err) {
    MidiChannelPair pair{};
    if (!c.numbers.empty()) {
        pair.midiInChannel = static_cast<std::int32_t>(c.numbers[0]);
        pair.midiOutChannel = static_cast<std::int32_t>(c.numbers[1]);
        if (!succeeded("VQ36_set_midi_channels", s.x.setChannels(s.handle, &pair), err)) return 1;
    } else if (!succeeded("VQ36_get_midi_channels", s.x.getChannels(s.handle, &pair), err)) {
        return 1;
    }
    std::fprintf(out, "channels in %d out %d\n", pair.midiInChannel, pair.midiOutChannel);
    return 0;
}

int port(ControlSession& s, std::FILE* out, std::FILE* err) {
    std::int32_t status[kPortStatusWords] = {0, 0};
    if (!succeeded("VQ36_get_usb_port_status", s.x.portStatus(s.handle, status), err)) return 1;
    std::fprintf(out, "port %d %d (%s)\n", status[0], status[1],
                 status[0] != 0 ? "device present" : "no device");
    return 0;
}

// Queues one packet through the status monitor (see kMonitorReady).
int send(ControlSession& s, const Command& c, std::FILE* err) {
    // Both callbacks go in before the wait: the monitor's first pass delivers through onPort, and
    // replies to the sent packet come through onPacket.
    s.x.setPortCallback(s.handle, onPort);
    s.x.setPacketCallback(s.handle, onPacket);
    // The monitor's first pass reports the port status to every handle.
    const auto readyBy = std::chrono::steady_clock::now() + kMonitorReady;
    // Polls every 10 ms for up to 10 s; on timeout it goes on and lets the queue calls report any
    // failure.
    while (gPortDeliveries.load() == 0 && std::chrono::steady_clock::now() < readyBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (gPortPresent.load() == 0) {
        std::fprintf(err, "vq36 ctl: no VQ36 on the machine\n");
        return 1;
    }

    const char* function = nullptr;
    std::string what;
    std::int32_t point = 0;
    // Also records the function's name and a description for the messages. It is re-run as a whole
    // on each retry, so these always match the last call.
    auto queue = [&]() -> std::int32_t {
        // Velocity 0 becomes a note off, as the usage text says.
        if (c.name == "note" && c.numbers[1] == 0) {
            function = "VQ36_send_note_off";
            what = "note off " + std::to_string(c.numbers[0]);
            return s.x.noteOff(s.handle, static_cast<std::int32_t>(c.numbers[0]));
        }
        if (c.name == "note") {
            function = "VQ36_send_note_on";
            what = "note on " + std::to_string(c.numbers[0]) + " " + std::to_string(c.numbers[1]);
            return s.x.noteOn(s.handle, static_cast<std::int32_t>(c.numbers[0]),
                              static_cast<std::int32_t>(c.numbers[1]));
        }
        if (c.name == "cc") {
            function = "VQ36_send_control_change";
            what = "control change " + std::to_string(c.numbers[0]) + " " +
                   std::to_string(c.numbers[1]);
            return s.x.controlChange(s.handle, static_cast<std::int32_t>(c.numbers[0]),
                                     static_cast<std::int32_t>(c.numbers[1]));
        }
        if (c.name == "sysex") {
            function = "VQ36_send_sys_ex";
            what = "sys-ex f0 17 " + hexBytes(c.data.data(), c.data.size()) + " f7";
            return s.x.sysEx(s.handle, c.data.data(), static_cast<std::int32_t>(c.data.size()));
        }
        if (c.name == "control-point") {
            function = "VQ36_set_control_point";
            // point is declared outside the lambda so the pointer handed to controlPoint stays
            // valid.
            point = static_cast<std::int32_t>(c.numbers[0]);
            what = "control point " + std::to_string(point);
            return s.x.controlPoint(s.handle, &point);
        }
        // The only name left: parseCommand admits no others, and runCtlCommand routes the
        // non-sending commands elsewhere.
        function = "VQ36_get_all_controls";
        what = "request for all controls";
        return s.x.allControls(s.handle);
    };
    std::int32_t rc = queue();
    // The queue appears as the monitor starts; a monitor slower than usual is given time.
    const auto retryUntil = std::chrono::steady_clock::now() + kQueueRetry;
    // Only kVq36NoRecord is retried; any other failure is reported at once.
    while (rc == kVq36NoRecord && std::chrono::steady_clock::now() < retryUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rc = queue();
    }
    if (!succeeded(function, rc, err)) return 1;
    // Goes through printLine so this line cannot interleave with packet lines printed by the
    // callbacks.
    printLine("sent %s", what.c_str());
    std::this_thread::sleep_for(kSendLinger);
    return 0;
}

// Returns 0 when Ctrl-C comes during the start-up wait; otherwise followMachine gives the result,
// with c.seconds 0 meaning until Ctrl-C.
int watch(ControlSession& s, const Command& c, StopSignals& stop, std::FILE* err) {
    gPrintStatus.store(true);
    s.x.setPortCallback(s.handle, onPort);
    s.x.setChannelsCallback(s.handle, onChannels);
    s.x.setPacketCallback(s.handle, onPacket);
    printLine("watching control packets, port status and MIDI channels; Ctrl-C stops");
    // What arrives from the monitor's first pass on is delivered (the pass reports the port
    // status): the seconds count from there.
    const auto readyBy = std::chrono::steady_clock::now() + kMonitorReady;
    while (gPortDeliveries.load() == 0 && std::chrono::steady_clock::now() < readyBy) {
        // stop.wait sleeps up to 10 ms and is true once Ctrl-C has been seen, which ends the watch
        // quietly.
        if (stop.wait(10)) return 0;
    }
    // The machine is followed as well: a watcher hears when it goes away and when it is back.
    return followMachine(
        c.seconds, [&stop](long ms) { return stop.wait(ms); },
        [](const char* line) { printLine("%s", line); }, "watching again", "ctl", err);
}

}  // namespace

// Exit codes are 2 for command-line problems and 1 when the machine, library, device or a call
// fails. Options come in pairs and end at the first word that is not one, so a trailing "--root"
// with no value is read as the command and reported as unknown.
int runCtlCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    std::string root, dll;
    std::size_t i = 0;
    for (; i < args.size(); i += 2) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--root" && hasValue) {
            root = args[i + 1];
        } else if (args[i] == "--dll" && hasValue) {
            dll = args[i + 1];
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        std::fputs(kUsage, err);
        return 2;
    }
    if (args[i] == "help" || args[i] == "--help") {
        std::fputs(kUsage, out);
        return 0;
    }
    const std::vector<std::string> words(args.begin() + static_cast<long>(i), args.end());
    Command command;
    if (auto problem = parseCommand(words, &command)) {
        std::fprintf(err, "vq36 ctl: %s\nsee `vq36 ctl help`\n", problem->c_str());
        return 2;
    }
    // Before anything starts a thread (see StopSignals).
    std::optional<StopSignals> stop;
    // Constructed only for watch, before machineAnswers or the session can start another thread.
    if (command.name == "watch") stop.emplace();

    // The machine is checked before the library loads, so a missing machine is reported with its
    // hint rather than as an open failure.
    if (!machineAnswers("vq36 ctl", root, err)) return 1;

    // Set before the session opens, so no callback can run while it changes.
    gPrintTo = out;
    ControlSession session("vq36 ctl", err);
    // The session is destroyed when this returns, closing the handle after the command, including
    // send's linger, has finished.
    if (!session.start(dll)) return 1;
    if (command.name == "versions") return versions(session, out, err);
    if (command.name == "buffer") return buffer(session, command, out, err);
    if (command.name == "channels") return channels(session, command, out, err);
    if (command.name == "port") return port(session, out, err);
    if (command.name == "watch") return watch(session, command, *stop, err);
    return send(session, command, err);
}

}  // namespace vq36tools
