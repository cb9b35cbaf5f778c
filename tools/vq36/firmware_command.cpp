// `vq36 firmware`: the device's firmware version, updates through the library, and images for
// the device model (see firmware_command.h).

#include "firmware_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "asio_library.h"
#include "control_exports.h"
#include "firmware_image.h"
#include "machine_command.h"
#include "standin/vq36/firmware.h"
#include "standin/win32/machine.h"
#include "win32/windows.h"

namespace vq36tools {
namespace {

// The library's log of this process, when "c:\temp\VexaEnableDebugLog.flag" exists.
constexpr const char* kLogFormat = "c:\\temp\\VexaAsioLog\\VexaAsioLogDLL_%06x.log";
// Width of the progress bar in characters. The literal of '#' in showProgress must be at least
// this long, because the bar prints a prefix of it.
constexpr int kBarWidth = 40;

// Goes to the error stream with exit code 2 when no command follows the options, and to the output
// stream for help.
constexpr const char* kUsage =
    "usage: vq36 firmware [--root DIR] [--dll PATH] <command>\n"
    "  version                     the device's firmware, the library's built-in image, and\n"
    "                              whether the device runs its boot loader\n"
    "  update FILE                 writes the firmware image in FILE into the device\n"
    "  update --embedded           writes the library's built-in image into the device\n"
    "  make --version MAJOR.MINOR [--section OFFSET:FILE]... -o FILE\n"
    "                              writes an image that the device model starts: the version\n"
    "                              section, and each FILE at its flash OFFSET (hex with 0x)\n"
    "An update takes the device through its boot loader and back and lasts at least 11 s.\n"
    "An update is refused, with the reason, for an image the device cannot take and while\n"
    "another update runs on the machine; afterwards the device must run the image's version.\n"
    "Exit codes: 0 done (the device runs the image), 1 the image was refused, the update or the\n"
    "device failed, 2 bad usage or a FILE that is not a readable regular file of at most 4 GiB.\n"
    "The library is PATH, else VexaAsioVq36.dll as the module loader finds it, else the one\n"
    "this build makes. The machine root is DIR, else VQ36_MACHINE_ROOT.\n";

// ---- Progress ---------------------------------------------------------------------------------

std::FILE* gProgressTo = stdout;
// update sets this from whether its output stream is a terminal. The callback reads globals
// because the library hands it only the percentage.
bool gProgressBar = false;  // a terminal: one line, rewritten
// Stays -1 until the first callback. update uses it to learn whether the library reported any
// progress and whether a bar line needs ending.
int gLastPercent = -1;

// On a terminal a bar rewritten in place; otherwise a line for each new value.
void CALLBACK showProgress(BYTE* percent) {
    // Values above 100 are shown as 100.
    const int p = *percent > 100 ? 100 : *percent;
    // A repeated value prints nothing, so a library that reports the same percentage many times
    // gives one line per distinct value.
    if (p == gLastPercent) return;
    gLastPercent = p;
    if (gProgressBar) {
        // For 57 %, 57*40/100 = 22: the precision in %.*s prints the first 22 '#', and the width
        // in %*s pads with 18 spaces. The leading \r returns to the start of the line, so each
        // call overwrites the last.
        const int filled = p * kBarWidth / 100;
        std::fprintf(gProgressTo, "\rupdating [%.*s%*s] %3d %%", filled,
                     "########################################", kBarWidth - filled, "", p);
    } else {
        std::fprintf(gProgressTo, "%d %%\n", p);
    }
    // Without the flush the percentage could sit in the buffer while the library keeps working.
    std::fflush(gProgressTo);
}

// The library's last log line about the update that says what failed (else its last line);
// empty when the log is off.
std::string lastLogLine() {
    char name[MAX_PATH];
    // The log name carries this process's id in hex, so only the log of this run is read.
    std::snprintf(name, sizeof name, kLogFormat, static_cast<unsigned>(GetCurrentProcessId()));
    std::string path;
    // The Windows-style name is mapped to a host path; if that fails the result is empty.
    if (!standin::win32::toHostPath(name, &path)) return {};
    // A missing log leaves the stream failed, getline reads nothing, and the result is empty.
    std::ifstream in(path, std::ios::binary);
    std::string line, last, failed;
    while (std::getline(in, line)) {
        // Only the text after the last marker on a line is kept; 6 is the length of "VQ36: ".
        // Lines without the marker are skipped.
        const std::size_t at = line.rfind("VQ36: ");
        if (at == std::string::npos) continue;
        line = line.substr(at + 6);
        last = line;
        // Later lines overwrite earlier ones, so the result is the latest line that mentions
        // "failed", else the latest marked line.
        if (line.find("failed") != std::string::npos) failed = line;
    }
    return failed.empty() ? last : failed;
}

// ---- Commands -------------------------------------------------------------------------------

int version(ControlSession& lib, std::FILE* out, std::FILE* err) {
    // The exit code stays 0 only when both the version query and the boot-loader query answer. The
    // built-in image is printed in every case.
    int code = 0;
    VersionRecord v{};
    if (lib.x.firmwareVersion(lib.handle, &v) == kVq36Ok) {
        std::fprintf(out, "device firmware %s\n", versionText(v).c_str());
    } else {
        std::fprintf(err, "vq36 firmware: the device does not answer (no VQ36 on the machine?)\n");
        code = 1;
    }
    std::int32_t boot = 0;
    if (lib.x.isBootDevice(lib.handle, &boot) == kVq36Ok) {
        std::fprintf(out, "device in boot loader %s\n", boot != 0 ? "yes" : "no");
    } else {
        code = 1;
    }
    // v is reused here; the built-in version overwrites whatever the device query left in it.
    lib.x.embeddedVersion(lib.handle, &v);
    std::fprintf(out, "built-in image %s\n", versionText(v).c_str());
    return code;
}

// Milliseconds since the latest step of a firmware update that runs on the machine (as
// `vq36 machine status` shows it), when one ran within the last 10 s.
std::optional<unsigned> runningUpdateAgeMs() {
    char* text = nullptr;
    std::size_t size = 0;
    // The status output is captured in memory, with both its output and its error stream going
    // into the same buffer.
    std::FILE* f = open_memstream(&text, &size);
    if (f == nullptr) return std::nullopt;
    const int code = runMachineCommand({"status"}, f, f);
    // text and size hold the whole output only after fclose. The string is then built from size.
    std::fclose(f);
    const std::string status(text != nullptr ? text : "", size);
    std::free(text);
    // A failing status, for instance when no machine answers, counts as no update running.
    if (code != 0) return std::nullopt;
    std::optional<unsigned> youngest;
    constexpr const char* kMark = "firmware update in progress (latest step ";
    // Each marker is one running update, and the number right after it is its age in ms. The
    // smallest age is kept, that is, the latest step: with "(latest step 4200" and "(latest step
    // 800" the result is 800.
    for (std::size_t at = status.find(kMark); at != std::string::npos;
         at = status.find(kMark, at + 1)) {
        const unsigned age = static_cast<unsigned>(
            std::strtoul(status.c_str() + at + std::strlen(kMark), nullptr, 10));
        if (!youngest || age < *youngest) youngest = age;
    }
    return youngest;
}

// "an update already running: wait N s" when another update ran on the machine within 10 s.
bool refusedForRunningUpdate(std::FILE* err) {
    const std::optional<unsigned> age = runningUpdateAgeMs();
    if (!age) return false;
    // An age of 3500 leaves 6500 ms, shown as (6500+999)/1000 = 7 s. An age of 10000 or more
    // leaves 0, and the message still says 1 s.
    const unsigned left = *age < 10000 ? 10000 - *age : 0;
    std::fprintf(err,
                 "vq36 firmware: another firmware update is running on this machine; wait %u s "
                 "and try again (longer while it goes on)\n",
                 (left + 999) / 1000 > 0 ? (left + 999) / 1000 : 1);
    // True whenever status reports an update in progress, whatever its age.
    return true;
}

// Why the library would refuse the image, in a person's words; empty when it would take it.
std::string imageProblem(const std::vector<std::uint8_t>& image) {
    // readFile refuses files over 0xFFFFFFFF bytes, so the size fits in 32 bits.
    const auto size = static_cast<std::uint32_t>(image.size());
    const FirmwareImageCheck c = uCheckFirmwareImage(image.data(), size);
    // Built before the switch for the two faults that name a section; c.section is the index the
    // check reports.
    const std::string section = "section " + std::to_string(c.section) + " of the image";
    switch (c.fault) {
        // A clean check falls through to the test for whole 32-byte blocks below.
        case FirmwareImageFault::None:
            break;
        case FirmwareImageFault::TooSmall:
            return image.empty() ? "the file is empty"
                                 : "the file is too short for a firmware image (" +
                                       std::to_string(size) + " bytes; an image has at least 76)";
        case FirmwareImageFault::Copyright:
            return "the file is not a VQ36 firmware image (its header lacks the maker's "
                   "copyright text)";
        case FirmwareImageFault::FileTypeOrIds:
            return "the image is not for the VQ36 (its file type or device ids differ)";
        case FirmwareImageFault::PayloadSize:
            // When fewer bytes follow the header than it declares, both counts are shown.
            // Otherwise the surplus is found − declared: a header declaring 1000 with 1200 present
            // gives "200 bytes more".
            return c.found < c.declared
                       ? "the image is truncated: its header announces " +
                             std::to_string(c.declared) + " bytes after the header, the file " +
                             "holds " + std::to_string(c.found)
                       : "the image has " + std::to_string(c.found - c.declared) +
                             " bytes more than its header announces";
        case FirmwareImageFault::Checksum:
            return "the image is damaged: its checksum does not match its contents";
        case FirmwareImageFault::TableSpace:
            return "the image's section table runs past the end of the file";
        case FirmwareImageFault::SectionPastEnd:
            return section + " runs past the end of the file";
        case FirmwareImageFault::SectionCrc:
            return section + " is damaged: its checksum does not match its contents";
    }
    // A negative result means every section is a whole number of 32-byte blocks.
    const std::int32_t uneven = uFirstUnevenFirmwareSection(image.data(), size);
    if (uneven >= 0) {
        return "section " + std::to_string(uneven) +
               " of the image is not a whole number of 32-byte blocks, which the device cannot "
               "take";
    }
    return {};
}

// What the device runs once it has come back from the update: its version and whether it is
// in its boot loader. It restarts at the end of the update: it is asked for up to 10 s until it
// answers, and while it answers from its boot loader, for 2 s more.
struct DeviceState {
    // Stays false when no attempt got both answers, and then the other fields keep their defaults.
    bool answered = false;
    bool bootLoader = false;
    VersionRecord version{};
};

// Makes up to 50 attempts 200 ms apart, about 10 s in all. An attempt counts only when both
// queries succeed; a failed one keeps the previous state. The first answer from outside the boot
// loader ends the loop. Ten answers from the boot loader, about 2 s of them, also end it, and
// bootLoader then stays true.
DeviceState deviceAfterUpdate(ControlSession& lib) {
    DeviceState state;
    int bootLoaderAnswers = 0;
    for (int attempt = 0; attempt < 50 && bootLoaderAnswers < 10; ++attempt) {
        // The first attempt is made at once; only later attempts wait.
        if (attempt > 0) Sleep(200);
        std::int32_t boot = 0;
        VersionRecord v{};
        if (lib.x.isBootDevice(lib.handle, &boot) != kVq36Ok ||
            lib.x.firmwareVersion(lib.handle, &v) != kVq36Ok)
            continue;
        state = {true, boot != 0, v};
        if (!state.bootLoader) break;
        ++bootLoaderAnswers;  // still starting, or for good: asked for 2 s more
    }
    return state;
}

// Steps in order: the version the device must reach, a refusal if another update is seen, the
// library call with progress, then a check of the device's state. Every failure returns 1.
int update(ControlSession& lib, const std::vector<std::uint8_t>* image, const std::string& from,
           std::FILE* out, std::FILE* err) {
    // The version the device must run afterwards.
    VersionRecord expected{};
    // The version is read straight from the image header. The command path runs imageProblem on
    // the file before it gets here.
    if (image != nullptr) {
        expected.major = (*image)[kFirmwareHeaderMajor];
        expected.minor = (*image)[kFirmwareHeaderMinor];
    } else {
        lib.x.embeddedVersion(lib.handle, &expected);
    }
    // Checked before anything is written into the device.
    if (refusedForRunningUpdate(err)) return 1;

    // Set before the call because showProgress reads these globals.
    gProgressTo = out;
    gProgressBar = isatty(fileno(out)) != 0;
    std::fprintf(out, "updating the firmware from %s; the device restarts twice\n", from.c_str());
    std::fflush(out);
    const std::int32_t rc = image != nullptr
                                ? lib.x.update(lib.handle, image->data(),
                                               static_cast<DWORD>(image->size()), showProgress)
                                : lib.x.updateEmbedded(lib.handle, showProgress);
    // Ends the rewritten bar line only if one was drawn; line mode already ends each line itself.
    if (gProgressBar && gLastPercent >= 0) std::fputc('\n', out);
    if (rc != kVq36Ok) {
        // Refused at its start because another update had just stamped the device?
        if (gLastPercent < 0 && refusedForRunningUpdate(err)) return 1;
        std::fprintf(err, "vq36 firmware: the update failed (%s gave %d)\n",
                     image != nullptr ? "VQ36_set_update_firmware"
                                      : "VQ36_set_update_firmware_from_embedded",
                     rc);
        // When the library's log is on, its own reason is added to the message.
        const std::string line = lastLogLine();
        if (!line.empty())
            std::fprintf(err, "vq36 firmware: the library's log: %s\n", line.c_str());
        return 1;
    }
    const DeviceState after = deviceAfterUpdate(lib);
    const std::string wanted =
        std::to_string(expected.major) + "." + std::to_string(expected.minor);
    if (!after.answered) {
        std::fprintf(err,
                     "vq36 firmware: the device does not answer after the update; it may not run "
                     "firmware %s\n",
                     wanted.c_str());
        return 1;
    }
    if (after.bootLoader) {
        std::fprintf(err,
                     "vq36 firmware: the update did not take: the device stayed in its boot "
                     "loader (%s) instead of starting firmware %s\n",
                     versionText(after.version).c_str(), wanted.c_str());
        return 1;
    }
    // Both parts must match: an image of 2.5 with a device that answers 2.4 exits with 1.
    if (after.version.major != expected.major || after.version.minor != expected.minor) {
        std::fprintf(err,
                     "vq36 firmware: the update did not take: the device runs %s, not the "
                     "image's %s\n",
                     versionText(after.version).c_str(), wanted.c_str());
        return 1;
    }
    std::fprintf(out, "firmware updated; the device runs %s\n", versionText(after.version).c_str());
    return 0;
}

// The format's limit: the library takes an image's size as an unsigned 32-bit number.
constexpr std::uint64_t kMaxImageBytes = 0xFFFFFFFFu;

// Reads a regular file of at most kMaxImageBytes. Anything else (a directory, a fifo, a
// device) is refused before a byte is read: opened without blocking, looked at with fstat, and
// read only as far as the size it had then.
bool readFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::FILE* err) {
    // O_NONBLOCK makes opening a fifo that has no writer return at once instead of waiting, and
    // fstat then refuses it. O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(err, "vq36 firmware: cannot read %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    struct stat st {};
    // fstat on the open descriptor describes the same file that is read afterwards.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        std::fprintf(err, "vq36 firmware: cannot read %s: %s\n", path.c_str(),
                     std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        std::fprintf(err, "vq36 firmware: %s is %s, not a regular file\n", path.c_str(),
                     S_ISDIR(st.st_mode)                          ? "a directory"
                     : S_ISFIFO(st.st_mode)                       ? "a fifo"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                  : "something else");
        ok = false;
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
        std::fprintf(err, "vq36 firmware: %s is larger than a firmware image can be (4 GiB)\n",
                     path.c_str());
        ok = false;
    }
    if (ok) {
        // The buffer takes the size from fstat, so bytes added to the file later are not read. An
        // empty regular file gives an empty vector and true.
        bytes->assign(static_cast<std::size_t>(st.st_size), 0);
        std::size_t done = 0;
        while (ok && done < bytes->size()) {
            // read may return fewer bytes than asked, so the loop continues from done. EINTR
            // retries the read.
            const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // A result of 0 before the buffer is full means the file shrank after fstat.
                std::fprintf(err, "vq36 firmware: cannot read %s: %s\n", path.c_str(),
                             n < 0 ? std::strerror(errno) : "it became shorter while it was read");
                ok = false;
            }
        }
    }
    // Reached on every path after a successful open.
    close(fd);
    return ok;
}

// `make`: the sections must lie inside the flash, clear of the section table and the version
// section (0x4000 to 0x441F) and of each other.
int make(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
    namespace model = standin::vq36;
    // Required. When an option is repeated, the last --version and the last -o win, while
    // --section options accumulate.
    std::optional<model::FirmwareVersion> version;
    std::vector<model::FirmwareSection> sections;
    std::string output;
    auto usage = [&](const std::string& problem) {
        std::fprintf(err, "vq36 firmware make: %s\nsee `vq36 firmware help`\n", problem.c_str());
        return 2;
    };
    // words[0] is "make" itself.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const bool hasValue = i + 1 < words.size();
        if (words[i] == "--version" && hasValue) {
            const std::string& text = words[++i];
            unsigned major = 0, minor = 0;
            char extra = 0;
            // sscanf returns 3 when anything follows the minor, so "1.2" passes while "1.2b" and
            // "1" are refused. A part over 255 is refused too.
            if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major > 255 ||
                minor > 255)
                return usage("the version is MAJOR.MINOR, each 0 to 255 (not '" + text + "')");
            version = model::FirmwareVersion{static_cast<std::uint8_t>(major),
                                             static_cast<std::uint8_t>(minor), 0};
        } else if (words[i] == "--section" && hasValue) {
            const std::string& text = words[++i];
            const std::size_t colon = text.find(':');
            char* end = nullptr;
            // Base 0 reads "0x8000" as hex, a leading 0 as octal, and anything else as decimal.
            // end must stop exactly at the colon: "0x8000:app.bin" gives 32768 and the file
            // app.bin, while "8k:app.bin" is refused.
            const unsigned long offset =
                colon == std::string::npos ? 0 : std::strtoul(text.c_str(), &end, 0);
            if (colon == std::string::npos || end != text.c_str() + colon || offset == 0 ||
                offset >= model::kFlashSize)
                return usage(
                    "a section is OFFSET:FILE with an offset inside the 1 MiB flash (not '" + text +
                    "')");
            model::FirmwareSection s;
            s.flashOffset = static_cast<std::uint32_t>(offset);
            // readFile has already printed its reason.
            if (!readFile(text.substr(colon + 1), &s.bytes, err)) return 2;
            if (s.bytes.empty())
                return usage("the section file " + text.substr(colon + 1) + " is empty");
            sections.push_back(std::move(s));
        } else if (words[i] == "-o" && hasValue) {
            output = words[++i];
        } else {
            return usage("unknown or incomplete option " + words[i]);
        }
    }
    if (!version) return usage("--version MAJOR.MINOR is needed");
    if (output.empty()) return usage("-o FILE is needed");

    // Flash ranges, as the update writes them (sections are padded to whole 32-byte chunks).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used = {
        {model::kSectionTableOffset, model::kVersionSectionOffset + 32}};
    // Sections are checked in command-line order, each against the table and version range and
    // against every earlier section.
    for (const auto& s : sections) {
        const std::uint64_t begin = s.flashOffset;
        // Lengths are rounded up to 32: 100 bytes at 0x8000 take 0x8000 up to, but not including,
        // 0x8080.
        const std::uint64_t end = begin + (s.bytes.size() + 31) / 32 * 32;
        if (end > model::kFlashSize)
            return usage("the section at " + std::to_string(begin) + " runs past the flash");
        // The ranges are half-open, so sections that only touch are allowed.
        for (const auto& [b, e] : used)
            if (begin < e && b < end)
                return usage("the section at " + std::to_string(begin) +
                             " overlaps the table, the version section or another section");
        used.push_back({begin, end});
    }
    const std::vector<std::uint8_t> image = model::buildFirmwareImage(*version, sections);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    file.close();
    // close runs first, so a failure to open, write or flush at close all show in the stream
    // state.
    if (!file) {
        std::fprintf(err, "vq36 firmware make: cannot write %s\n", output.c_str());
        return 2;
    }
    // The count adds one for the version section.
    std::fprintf(out, "wrote %s: firmware %u.%u, %zu section(s), %zu bytes\n", output.c_str(),
                 unsigned(version->major), unsigned(version->minor), sections.size() + 1,
                 image.size());
    return 0;
}

}  // namespace

// --root and --dll come in pairs before the command. The loop stops at the first word that is not
// one of them.
int runFirmwareCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    std::string root, dll;
    std::size_t i = 0;
    for (; i + 1 < args.size(); i += 2) {
        if (args[i] == "--root") {
            root = args[i + 1];
        } else if (args[i] == "--dll") {
            dll = args[i + 1];
        } else {
            break;
        }
    }
    // With nothing left after the options, the usage text is printed and the exit code is 2.
    if (i >= args.size()) {
        std::fputs(kUsage, err);
        return 2;
    }
    const std::vector<std::string> words(args.begin() + static_cast<long>(i), args.end());
    const std::string& command = words[0];
    if (command == "help" || command == "--help") {
        std::fputs(kUsage, out);
        return 0;
    }
    // make never contacts the machine or the library.
    if (command == "make") return make(words, out, err);

    std::vector<std::uint8_t> image;
    std::string from;
    // Only exactly "update --embedded" selects the built-in image.
    const bool embedded = command == "update" && words.size() == 2 && words[1] == "--embedded";
    if (embedded) {
        from = "the library's built-in image";
    } else if (command == "update" && words.size() == 2 && words[1][0] != '-') {
        if (!readFile(words[1], &image, err)) return 2;
        from = words[1];
        const std::string problem = imageProblem(image);
        if (!problem.empty()) {
            std::fprintf(err, "vq36 firmware: %s cannot be written into the device: %s\n",
                         words[1].c_str(), problem.c_str());
            return 1;
        }
    } else if (command != "version" || words.size() != 1) {
        std::fprintf(err, "vq36 firmware: %s\nsee `vq36 firmware help`\n",
                     command == "update"    ? "update takes FILE or --embedded"
                     : command == "version" ? "version takes no arguments"
                                            : ("unknown command " + command).c_str());
        return 2;
    }

    // The machine is checked before the library is loaded.
    if (!machineAnswers("vq36 firmware", root, err)) return 1;
    ControlSession lib("vq36 firmware", err);
    if (!lib.start(dll)) return 1;
    if (command == "version") return version(lib, out, err);
    // A null image selects the built-in one.
    return update(lib, embedded ? nullptr : &image, from, out, err);
}

}  // namespace vq36tools
