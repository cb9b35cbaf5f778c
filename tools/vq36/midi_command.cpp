// `vq36 midi`: a MIDI application through the multimedia layer (see midi_command.h).

#include "midi_command.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "asio_library.h"
#include "command_line.h"
#include "standin/win32/machine.h"
#include "standin/winmm/layer.h"
#include "stream_client.h"
#include "win32/windows.h"
#include "winmm/mmsystem.h"

namespace vq36tools {
namespace {

#ifndef VQ36_DEFAULT_MIDI_DLL
#define VQ36_DEFAULT_MIDI_DLL ""
#endif

constexpr const char* kDriverFile = "VexaMidiVq36.dll";
constexpr const char* kSystemCopy = "c:\\Windows\\System32\\VexaMidiVq36.dll";
constexpr const wchar_t* kPortName = L"Vexa VQ36 MIDI";

// The outgoing packets leave through the ASIO driver library's status monitor, which the first
// open starts: a sender keeps the port open a while after it sent, so that the packets leave
// before the port (and with it the monitor) goes.
constexpr auto kSendLinger = std::chrono::milliseconds(500);

// Printed to out for `help` and `--help`, and to err with exit code 2 when no command word is
// given.
constexpr const char* kUsage =
    "usage: vq36 midi [--root DIR] <command>\n"
    "  install [--driver PATH]   lists VexaMidiVq36.dll as a MIDI driver (copied to\n"
    "                            c:\\Windows\\System32; PATH, else the one this build makes)\n"
    "  uninstall                 unlists it\n"
    "  list                      the MIDI ports, with their capabilities\n"
    "  monitor [--seconds S]     prints each message of the VQ36 input port until Ctrl-C\n"
    "                            (or for S seconds); when the machine goes away it says\n"
    "                            so and waits up to 30 seconds for it to come back, then\n"
    "                            goes on (else ends with exit code 1)\n"
    "  send note|off|cc CHANNEL DATA1 DATA2\n"
    "                            a note on, note off or control change (channel 1 to 16,\n"
    "                            data 0 to 127) through the VQ36 output port\n"
    "  send --hex BYTES...       a long message (hexadecimal bytes) through the output port\n"
    "The machine root is DIR, else VQ36_MACHINE_ROOT.\n";

// Prints the problem and a pointer to the help, then returns 2, the exit code for bad arguments,
// so each caller can simply write `return usage(...)`.
int usage(std::FILE* err, const std::string& problem) {
    std::fprintf(err, "vq36 midi: %s\nsee `vq36 midi help`\n", problem.c_str());
    return 2;
}

// Passes the command's prefix and err to machineAnswers and returns its answer; monitor and send
// end with exit code 1 when it is false.
bool machineRuns(std::FILE* err) {
    return machineAnswers("vq36 midi", "", err);
}

std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text != L'\0'; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// Only the part after the last slash or backslash is compared, so a value with any directory
// before it, in any letter case, matches; the length check comes first so that strncasecmp never
// accepts a mere prefix such as a longer file name.
bool namesOurDriver(const std::string& value) {
    std::size_t slash = value.find_last_of("\\/");
    std::string base = slash == std::string::npos ? value : value.substr(slash + 1);
    return base.size() == std::strlen(kDriverFile) &&
           strncasecmp(base.c_str(), kDriverFile, base.size()) == 0;
}

// Creates the key if it is missing and opens it with full access; a failure gives null, which
// install reports and uninstall treats as nothing to remove.
HKEY openDrivers32() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, standin::winmm::kDrivers32Key, 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// The size passed is one less than the buffer, so the zeroed last byte always ends the string; a
// missing value or one that is not REG_SZ reads as empty, which install's second pass takes as a
// free slot.
std::string slotValue(HKEY key, const std::string& slot) {
    char value[MAX_PATH] = {};
    DWORD type = 0, size = sizeof value - 1;
    if (RegQueryValueExA(key, slot.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(value),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return value;
}

// The driver is copied first and the registry written only afterwards, so a failed copy leaves
// every slot as it was.
int install(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    std::string driver = VQ36_DEFAULT_MIDI_DLL;
    // Only the exact form `--driver PATH` is accepted; any other arguments are a usage error.
    if (args.size() == 2 && args[0] == "--driver") {
        driver = args[1];
    } else if (!args.empty()) {
        return usage(err, "install takes only --driver PATH");
    }
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing, so it is reported
    // like an empty default path.
    if (driver.empty() || !std::filesystem::is_regular_file(driver, ec)) {
        std::fprintf(err, "vq36 midi: no driver file at '%s'\n", driver.c_str());
        return 1;
    }
    std::string target;
    standin::win32::toHostPath(kSystemCopy, &target);
    // Any error from creating the directory is replaced by the result of copy_file, which clears
    // or sets the same ec, so only the copy decides.
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    std::filesystem::copy_file(driver, target, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) {
        std::fprintf(err, "vq36 midi: cannot copy the driver to %s: %s\n", kSystemCopy,
                     ec.message().c_str());
        return 1;
    }
    HKEY key = openDrivers32();
    if (key == nullptr) {
        std::fprintf(err, "vq36 midi: cannot open the Drivers32 key\n");
        return 1;
    }
    std::string chosen;
    // First pass: a slot that already names the driver is reused, so installing twice still
    // occupies a single slot.
    for (int slot = 0; slot < standin::winmm::kMidiDriverSlots && chosen.empty(); ++slot) {
        const std::string name = standin::winmm::midiSlotName(slot);
        if (namesOurDriver(slotValue(key, name))) chosen = name;
    }
    // Second pass, which runs only when the first found nothing: the lowest slot whose value reads
    // as empty is taken.
    for (int slot = 0; slot < standin::winmm::kMidiDriverSlots && chosen.empty(); ++slot) {
        const std::string name = standin::winmm::midiSlotName(slot);
        if (slotValue(key, name).empty()) chosen = name;
    }
    if (chosen.empty()) {
        RegCloseKey(key);
        std::fprintf(err, "vq36 midi: every MIDI driver slot (midi to midi9) is taken\n");
        return 1;
    }
    // The length counts the terminating NUL, as REG_SZ data expects.
    const LONG rc =
        RegSetValueExA(key, chosen.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(kDriverFile),
                       static_cast<DWORD>(std::strlen(kDriverFile) + 1));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        std::fprintf(err, "vq36 midi: cannot write the value %s\n", chosen.c_str());
        return 1;
    }
    std::fprintf(out, "installed %s as %s\n", kDriverFile, chosen.c_str());
    return 0;
}

// Every slot naming the driver is deleted, not just the first, and the host copy is removed
// whatever the registry held; the result is 1 only when no slot was removed.
int uninstall(std::FILE* out, std::FILE* err) {
    HKEY key = openDrivers32();
    int removed = 0;
    if (key != nullptr) {
        for (int slot = 0; slot < standin::winmm::kMidiDriverSlots; ++slot) {
            const std::string name = standin::winmm::midiSlotName(slot);
            if (namesOurDriver(slotValue(key, name)) &&
                RegDeleteValueA(key, name.c_str()) == ERROR_SUCCESS) {
                std::fprintf(out, "removed %s\n", name.c_str());
                ++removed;
            }
        }
        RegCloseKey(key);
    }
    std::string copy;
    std::error_code ec;
    // Errors from removing the copy go to ec and are not reported, so a copy that is already gone
    // is not an error.
    if (standin::win32::toHostPath(kSystemCopy, &copy)) std::filesystem::remove(copy, ec);
    if (removed == 0) {
        std::fprintf(err, "vq36 midi: %s is not installed\n", kDriverFile);
        return 1;
    }
    return 0;
}

// Output devices are printed before input devices, each by id; a device whose capabilities query
// fails is skipped, so the printed ids can have gaps.
int list(std::FILE* out, std::FILE* err) {
    const UINT outs = midiOutGetNumDevs(), ins = midiInGetNumDevs();
    if (outs == 0 && ins == 0) {
        std::fprintf(err, "vq36 midi: no MIDI driver is installed (`vq36 midi install`)\n");
        return 1;
    }
    for (UINT id = 0; id < outs; ++id) {
        MIDIOUTCAPSW c = {};
        if (midiOutGetDevCapsW(id, &c, sizeof c) != MMSYSERR_NOERROR) continue;
        // vDriverVersion holds the major version in its high byte and the minor version in its low
        // byte, so 0x0105 prints as 1.5.
        std::fprintf(out,
                     "out %u: %s  manufacturer %u product %u version %u.%u technology %u voices %u "
                     "notes %u channels %04x support %x\n",
                     id, narrow(c.szPname).c_str(), c.wMid, c.wPid, c.vDriverVersion >> 8,
                     c.vDriverVersion & 0xFF, c.wTechnology, c.wVoices, c.wNotes, c.wChannelMask,
                     c.dwSupport);
    }
    for (UINT id = 0; id < ins; ++id) {
        MIDIINCAPSW c = {};
        if (midiInGetDevCapsW(id, &c, sizeof c) != MMSYSERR_NOERROR) continue;
        std::fprintf(out, "in %u: %s  manufacturer %u product %u version %u.%u support %x\n", id,
                     narrow(c.szPname).c_str(), c.wMid, c.wPid, c.vDriverVersion >> 8,
                     c.vDriverVersion & 0xFF, c.dwSupport);
    }
    return 0;
}

// The device id of the VQ36 port each way, or nothing (with the reason said).
std::optional<UINT> findPort(bool input, std::FILE* err) {
    // Ids are scanned from 0, and the first whose name equals kPortName exactly is returned; a 0
    // result from the capabilities call is MMSYSERR_NOERROR.
    const UINT count = input ? midiInGetNumDevs() : midiOutGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        if (input) {
            MIDIINCAPSW c = {};
            if (midiInGetDevCapsW(id, &c, sizeof c) == 0 && std::wcscmp(c.szPname, kPortName) == 0)
                return id;
        } else {
            MIDIOUTCAPSW c = {};
            if (midiOutGetDevCapsW(id, &c, sizeof c) == 0 && std::wcscmp(c.szPname, kPortName) == 0)
                return id;
        }
    }
    // Reached both when there are no devices at all and when no device has the name; both cases
    // print the same message.
    std::fprintf(err, "vq36 midi: the VQ36 MIDI driver is not installed (`vq36 midi install`)\n");
    return std::nullopt;
}

// The output port passes one channel: the setting "MidiInChannel" (missing: 0, none).
// A channel setting of the library (its default when missing).
DWORD channelSetting(const char* name, DWORD missing) {
    // A missing key, a missing value or a type other than REG_DWORD all give `missing`.
    DWORD value = 0, type = 0, size = sizeof value;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Vexa\\VQ36", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return missing;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        value = missing;
    RegCloseKey(key);
    return value;
}

// The output port passes the first of the pair (`vq36 ctl channels IN OUT` calls it IN).
DWORD outputPortChannel() {
    return channelSetting("MidiInChannel", 0);
}

// Reads "MidiOutChannel", defaulting to 1; send uses it only in its notice about channels.
DWORD inputPortChannel() {
    return channelSetting("MidiOutChannel", 1);
}

// The messages of a long message that the driver passes to the device: each byte of the kind
// 8n, 9n or Bn with two bytes after it starts one, sent when n is the output port's channel.
// `dropped` lists the rest, each with why.
std::size_t passedMessages(const std::vector<char>& bytes, DWORD channel, std::string* dropped) {
    std::size_t passed = 0;
    std::size_t coveredUpTo = 0;  // bytes before this index belong to a message
    auto note = [dropped](const std::string& what) {
        if (!dropped->empty()) *dropped += ", ";
        *dropped += what;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const unsigned kind = b & 0xF0;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", b);
        // Example, channel 1 with bytes 90 3c 40: the kind is 0x90, i+2 is 2, which is less than
        // 3, and (0x90&0x0F)+1 is 1, so one message passes and coveredUpTo becomes 3. With channel
        // 0 nothing passes, since the byte's channel is at least 1.
        if (kind == 0x80 || kind == 0x90 || kind == 0xB0) {
            // A status byte in one of the last two positions lacks its data, and coveredUpTo is
            // not advanced, so in 90 3c both bytes are reported: the 90 here and the 3c as a stray
            // data byte.
            if (i + 2 >= bytes.size()) {
                note(std::string(hex) + " (its two data bytes are missing)");
            } else if ((b & 0x0F) + 1u != channel) {
                note(std::string(hex) + " (channel " + std::to_string((b & 0x0F) + 1) +
                     "; the output port passes channel " + std::to_string(channel) +
                     " only, 0: none)");
                // The two data bytes of a message on another channel are covered as well, so they
                // are not reported a second time as stray data.
                coveredUpTo = std::max(coveredUpTo, i + 3);
            } else {
                ++passed;
                coveredUpTo = std::max(coveredUpTo, i + 3);
            }
        } else if (b >= 0x80) {
            note(std::string(hex) + " (not a note off, note on or control change)");
            // Its data bytes go with it.
            std::size_t j = i + 1;
            while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
            coveredUpTo = std::max(coveredUpTo, j);
        } else if (i >= coveredUpTo) {
            note(std::string(hex) + " (a data byte without a status byte before it)");
        }
    }
    return passed;
}

bool devicePresent(std::FILE* err) {
    // An empty list of interface paths means that no device is plugged in; callers then return 1.
    if (!vq36InterfacePaths().empty()) return true;
    std::fprintf(err, "vq36 midi: no VQ36 is plugged into the machine\n");
    return false;
}

// Serializes the callback's lines with monitor's own prints, since the callback can run on a
// different thread from monitor's.
std::mutex gPrintMutex;
// Set by monitor before midiInOpen, so even the first callback writes to the caller's stream.
std::FILE* gMonitorOut = stdout;

// For MIM_DATA, word packs the status in its low byte and the two data bytes above it, and stamp
// is milliseconds since midiInStart; so 0x00403C90 prints channel 1, note-on, 60, 64. Every other
// message is ignored.
void CALLBACK onInput(HMIDI, UINT message, DWORD_PTR, DWORD_PTR word, DWORD_PTR stamp) {
    if (message != MIM_DATA) return;
    const unsigned status = word & 0xFF, data1 = (word >> 8) & 0xFF, data2 = (word >> 16) & 0xFF;
    const char* kind = "other";
    switch (status & 0xF0) {
        case 0x80:
            kind = "note-off";
            break;
        case 0x90:
            kind = "note-on";
            break;
        case 0xB0:
            kind = "control";
            break;
    }
    std::lock_guard lock(gPrintMutex);
    std::fprintf(gMonitorOut, "%10lu ms  ch %2u  %-8s %3u %3u\n", static_cast<unsigned long>(stamp),
                 (status & 0x0F) + 1, kind, data1, data2);
    std::fflush(gMonitorOut);
}

int monitor(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    long seconds = 0;
    if (args.size() == 2 && args[0] == "--seconds") {
        // Seconds must lie between 1 and 86400; seconds stays 0 when the option is absent.
        if (!parseNumber(args[1], 1, 86400, &seconds))
            return usage(err, "monitor: --seconds takes 1 to 86400");
    } else if (!args.empty()) {
        return usage(err, "monitor takes only --seconds S");
    }
    StopSignals stop;  // before the layer starts any thread
    // The machine and the device are checked before the port lookup, so each failure prints its
    // own message.
    if (!machineRuns(err) || !devicePresent(err)) return 1;
    auto id = findPort(true, err);
    if (!id) return 1;
    gMonitorOut = out;
    HMIDIIN in = nullptr;
    // With CALLBACK_FUNCTION and instance data 0, onInput receives every message for this handle
    // and uses none of its context.
    MMRESULT rc = midiInOpen(&in, *id, reinterpret_cast<DWORD_PTR>(onInput), 0, CALLBACK_FUNCTION);
    if (rc != MMSYSERR_NOERROR) {
        std::fprintf(err, "vq36 midi: midiInOpen failed (%u)\n", rc);
        return 1;
    }
    // Messages reach the callback only after midiInStart; its result is not checked.
    midiInStart(in);
    {
        std::lock_guard lock(gPrintMutex);
        std::fprintf(out, "monitoring Vexa VQ36 MIDI (in %u); Ctrl-C stops\n", *id);
        std::fflush(out);
    }
    // followMachine gets the seconds (0 when none were given), waits through stop.wait, and prints
    // its own status lines under the same lock; its result becomes the exit code.
    const int code = followMachine(
        seconds, [&stop](long ms) { return stop.wait(ms); },
        [out](const char* line) {
            std::lock_guard lock(gPrintMutex);
            std::fprintf(out, "%s\n", line);
            std::fflush(out);
        },
        "monitoring again", "midi", err);
    // After a successful open, input is stopped and the handle then closed, whatever followMachine
    // returned.
    midiInStop(in);
    midiInClose(in);
    return code;
}

// Arguments and the channel notice are handled before the machine is contacted, so usage errors
// and notices about dropped bytes appear even when no machine runs.
int send(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    DWORD shortMessage = 0;
    std::vector<char> bytes;
    if (!args.empty() && args[0] == "--hex") {
        if (args.size() < 2) return usage(err, "send --hex takes one or more bytes");
        for (std::size_t i = 1; i < args.size(); ++i) {
            long v = 0;
            char* end = nullptr;
            const std::string& t = args[i];
            // The token must have at most two hex digits, be consumed whole and not be negative,
            // so "7f" gives 127, while "100", "xy" and "-1" are rejected.
            v = std::strtol(t.c_str(), &end, 16);
            if (t.empty() || t.size() > 2 || end == nullptr || *end != '\0' || v < 0)
                return usage(err, "send --hex: bytes are hexadecimal, 00 to ff (not '" + t + "')");
            bytes.push_back(static_cast<char>(v));
        }
    } else if (args.size() == 4 && (args[0] == "note" || args[0] == "off" || args[0] == "cc")) {
        long channel = 0, d1 = 0, d2 = 0;
        if (!parseNumber(args[1], 1, 16, &channel)) return usage(err, "send: channels are 1 to 16");
        if (!parseNumber(args[2], 0, 127, &d1) || !parseNumber(args[3], 0, 127, &d2))
            return usage(err, "send: data are 0 to 127");
        const DWORD kind = args[0] == "note" ? 0x90 : args[0] == "off" ? 0x80 : 0xB0;
        // The status goes in the low byte, data 1 in the next and data 2 in the third, the layout
        // midiOutShortMsg takes; `note 1 60 100` gives 0x00643C90.
        shortMessage = (kind | static_cast<DWORD>(channel - 1)) | (static_cast<DWORD>(d1) << 8) |
                       (static_cast<DWORD>(d2) << 16);
        // This is only a notice: the message is still sent when the port passes another channel.
        if (const DWORD passed = outputPortChannel(); passed != static_cast<DWORD>(channel)) {
            // `vq36 ctl channels IN OUT`: the output port passes IN; OUT (the input port's) stays.
            std::fprintf(err,
                         "vq36 midi: note: the VQ36 output port passes channel %u only (0: "
                         "none), so the device will not get this; `vq36 ctl channels %ld OUT` "
                         "changes it (OUT: the input port's channel, now %u)\n",
                         passed, channel, inputPortChannel());
        }
    } else {
        return usage(err, "send note|off|cc CHANNEL DATA1 DATA2, or send --hex BYTES...");
    }
    if (!bytes.empty()) {
        // What the driver drops is said here, and a message of which nothing would reach the
        // device is not sent at all.
        std::string dropped;
        // The check uses the output port's channel setting, the same one the short-message notice
        // reads.
        const std::size_t messages = passedMessages(bytes, outputPortChannel(), &dropped);
        if (!dropped.empty()) {
            std::fprintf(err,
                         "vq36 midi: %s: dropped %s (the output port sends only note off, note "
                         "on and control change, 8n 9n Bn with two data bytes, on its channel)\n",
                         messages == 0 ? "nothing sent" : "note", dropped.c_str());
        }
        // Exit code 1 without opening the port when nothing in the message would pass.
        if (messages == 0) return 1;
    }
    if (!machineRuns(err) || !devicePresent(err)) return 1;
    auto id = findPort(false, err);
    if (!id) return 1;
    HMIDIOUT port = nullptr;
    // Auto-reset and initially unsignaled; with CALLBACK_EVENT the driver signals it for MOM_OPEN,
    // MOM_DONE and MOM_CLOSE.
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    MMRESULT rc = midiOutOpen(&port, *id, reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT);
    if (rc != MMSYSERR_NOERROR) {
        CloseHandle(done);
        std::fprintf(err, "vq36 midi: midiOutOpen failed (%u)\n", rc);
        return 1;
    }
    // A zero timeout consumes an open notification that is already signaled, so the wait below is
    // for MOM_DONE and not for the open.
    WaitForSingleObject(done, 0);  // MOM_OPEN
    if (bytes.empty()) {
        rc = midiOutShortMsg(port, shortMessage);
        std::fprintf(out, "sent %02x %02x %02x (%u)\n", shortMessage & 0xFF,
                     (shortMessage >> 8) & 0xFF, (shortMessage >> 16) & 0xFF, rc);
    } else {
        // The buffer is `bytes` itself; the header is prepared before midiOutLongMsg and
        // unprepared only when the send was accepted.
        MIDIHDR header = {};
        header.lpData = bytes.data();
        header.dwBufferLength = static_cast<DWORD>(bytes.size());
        rc = midiOutPrepareHeader(port, &header, sizeof header);
        if (rc == MMSYSERR_NOERROR) rc = midiOutLongMsg(port, &header, sizeof header);
        if (rc == MMSYSERR_NOERROR) {
            // The wait ends after at most 5 seconds, and the header is unprepared whether or not
            // MOM_DONE arrived.
            WaitForSingleObject(done, 5000);  // MOM_DONE
            midiOutUnprepareHeader(port, &header, sizeof header);
        }
        std::fprintf(out, "sent %zu bytes (%u)\n", bytes.size(), rc);
    }
    std::this_thread::sleep_for(kSendLinger);
    midiOutClose(port);
    CloseHandle(done);
    // The exit code follows the last multimedia result, so a failed prepare or send gives 1.
    return rc == MMSYSERR_NOERROR ? 0 : 1;
}

}  // namespace

// `--root DIR` is honored only as the very first pair, before the command word; the next argument
// picks the command, and the rest go to it.
int runMidiCommand(const std::vector<std::string>& input, std::FILE* out, std::FILE* err) {
    std::vector<std::string> args = input;
    if (args.size() >= 2 && args[0] == "--root") {
        standin::win32::setMachineRoot(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::fputs(kUsage, err);
        return 2;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "help" || command == "--help") {
        std::fputs(kUsage, out);
        return 0;
    }
    if (command == "install") return install(args, out, err);
    if (command == "uninstall") {
        if (!args.empty()) return usage(err, "uninstall takes no arguments");
        return uninstall(out, err);
    }
    if (command == "list") {
        if (!args.empty()) return usage(err, "list takes no arguments");
        return list(out, err);
    }
    if (command == "monitor") return monitor(args, out, err);
    if (command == "send") return send(args, out, err);
    return usage(err, "unknown command " + command);
}

}  // namespace vq36tools
