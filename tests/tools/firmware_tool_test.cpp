// `vq36 firmware` against a machine daemon: versions, images made for the device model, updates
// with their progress lines and exit codes, files and images refused with their reasons, an
// update that leaves the device in its boot loader, and a second update refused while one runs
// (also across the device's restart into its boot loader, and after a killed updater). The
// library's fixed waits are shortened to a tenth (VQ36_TEST_FIRMWARE_WAIT_DIVISOR, inherited by
// the tool's processes).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "standin/vq36/firmware.h"
#include "standin/win32/machine.h"
#include "tool_fixture.h"

namespace {

using tooltest::Child;
using tooltest::Run;
using tooltest::ToolTest;
using Bytes = std::vector<std::uint8_t>;
namespace model = standin::vq36;

void put(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void putBe(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}
std::uint32_t le(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

[[maybe_unused]] const int kShortWaits = setenv("VQ36_TEST_FIRMWARE_WAIT_DIVISOR", "10", 1);

// The percent lines of an update, in order.
std::vector<int> percents(const Run& r) {
    std::vector<int> out;
    for (const auto& l : r.lines)
        if (l.size() > 2 && l.substr(l.size() - 2) == " %") out.push_back(std::stoi(l));
    return out;
}

class FirmwareTool : public ToolTest {
  protected:
    // A file below the machine's c:\temp (made when needed).
    std::string file(const std::string& name) {
        std::string folder;
        standin::win32::toHostPath("c:\\temp", &folder);
        std::filesystem::create_directories(folder);
        return folder + "/" + name;
    }
    // An image of firmware 1.5 with one code section of `codeBytes` at 0x20000.
    std::string image15(std::size_t codeBytes, char fill) {
        const std::string code = file("code.bin");
        std::ofstream(code, std::ios::binary) << std::string(codeBytes, fill);
        const std::string image = file("fw15.bin");
        const auto made = tooltest::run(
            {"firmware", "make", "--version", "1.5", "--section", "0x20000:" + code, "-o", image});
        EXPECT_EQ(made.code, 0) << made.text;
        return image;
    }
};

TEST_F(FirmwareTool, MakesAnImageAndUpdatesTheDeviceFromItWithProgressLines) {
    // Bad usage and unreadable files give 2; a file that is no image 1, before any device traffic.
    const std::string code = file("code.bin");
    std::ofstream(code, std::ios::binary) << std::string(1000, 'x');
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"firmware"},
             {"firmware", "update"},
             {"firmware", "version", "extra"},
             {"firmware", "update", file("missing.bin")},
             {"firmware", "make", "--version", "1.5"},
             {"firmware", "make", "--version", "one", "-o", file("x.bin")},
             {"firmware", "make", "--version", "1.5", "--section", "0x4010:" + code, "-o",
              file("x.bin")},
             {"firmware", "make", "--version", "1.5", "--section", "0xFFFF0:" + code, "-o",
              file("x.bin")}})
        EXPECT_EQ(tooltest::run(args).code, 2) << args.back();
    const auto bad = tooltest::run({"firmware", "update", code});
    EXPECT_EQ(bad.code, 1) << bad.text;
    EXPECT_TRUE(bad.has("vq36 firmware: " + code +
                        " cannot be written into the device: the file is not a VQ36 firmware "
                        "image (its header lacks the maker's copyright text)"))
        << bad.text;
    EXPECT_EQ(bad.text.find("restarts twice"), std::string::npos) << bad.text;

    const auto before = tooltest::run({"firmware", "version"});
    ASSERT_EQ(before.code, 0) << before.text;
    EXPECT_TRUE(before.has("device firmware 1.2.345")) << before.text;
    EXPECT_TRUE(before.has("device in boot loader no")) << before.text;
    EXPECT_TRUE(before.has("built-in image 1.4.0")) << before.text;

    const std::string image = file("fw15.bin");
    const auto made = tooltest::run(
        {"firmware", "make", "--version", "1.5", "--section", "0x20000:" + code, "-o", image});
    ASSERT_EQ(made.code, 0) << made.text;
    // 64 + a 96-byte table + 32 (version) + 1024 (the code, in whole chunks).
    EXPECT_TRUE(made.has("wrote " + image + ": firmware 1.5, 2 section(s), 1216 bytes"))
        << made.text;

    const auto updated = tooltest::run({"firmware", "update", image});
    ASSERT_EQ(updated.code, 0) << updated.text;
    const auto p = percents(updated);
    ASSERT_FALSE(p.empty()) << updated.text;
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(std::adjacent_find(p.begin(), p.end()), p.end()) << "one line per new value";
    EXPECT_EQ(p.back(), 100);
    EXPECT_TRUE(updated.has("firmware updated; the device runs 1.5.0")) << updated.text;

    EXPECT_TRUE(tooltest::run({"firmware", "version"}).has("device firmware 1.5.0"));
    EXPECT_TRUE(tooltest::run({"machine", "status"}).text.find("firmware 1.5.0") !=
                std::string::npos);
}

// The machine's status text.
std::string status() {
    return tooltest::run({"machine", "status"}).text;
}
bool shows(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
// Waits up to `ms` for `ready`, asking every 50 ms.
bool eventually(const std::function<bool()>& ready, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST_F(FirmwareTool, RefusesWhatIsNoRegularFileOrNoSoundImageAndSaysWhy) {
    const std::string image = image15(64, 'c');
    ASSERT_FALSE(HasFailure());
    std::ifstream in(image, std::ios::binary);
    const Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto write = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    Bytes damaged = good;
    damaged[200] ^= 1;
    // Section 1 (the version section) made longer than what follows it, the image resealed.
    Bytes pastEnd = good;
    const std::uint32_t tableLength = le(pastEnd, 68);
    put(pastEnd, 64 + 16, 0x10000);
    put(pastEnd, 64 + 8, model::crcRegister(std::span(pastEnd).subspan(64 + 12, tableLength - 12)));
    putBe(pastEnd, 60, model::crc32(std::span(pastEnd).subspan(64)));

    const std::string fifo = file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = file("huge.bin");  // sparse: 4 GiB and one byte
    std::ofstream(huge).close();
    ASSERT_EQ(truncate(huge.c_str(), 0x100000000LL), 0);

    const struct {
        std::string path;
        int code;
        std::string reason;
    } cases[] = {
        {file(""), 2, "is a directory, not a regular file"},
        {fifo, 2, "is a fifo, not a regular file"},
        {"/dev/zero", 2, "is a device, not a regular file"},
        {huge, 2, "is larger than a firmware image can be (4 GiB)"},
        {write("empty.bin", {}), 1, "cannot be written into the device: the file is empty"},
        {write("short.bin", Bytes(good.begin(), good.end() - 100)), 1,
         "cannot be written into the device: the image is truncated: its header announces"},
        {write("damaged.bin", damaged), 1,
         "cannot be written into the device: the image is damaged: its checksum does not match "
         "its contents"},
        {write("pastend.bin", pastEnd), 1,
         "cannot be written into the device: section 1 of the image runs past the end of the "
         "file"},
    };
    for (const auto& c : cases) {
        const auto r = tooltest::run({"firmware", "update", c.path});
        EXPECT_EQ(r.code, c.code) << c.path << "\n" << r.text;
        EXPECT_TRUE(shows(r.text, c.reason)) << c.path << "\n" << r.text;
        EXPECT_FALSE(shows(r.text, "restarts twice")) << c.path << "\n" << r.text;
    }
    EXPECT_TRUE(tooltest::run({"firmware", "version"}).has("device firmware 1.2.345"));
}

TEST_F(FirmwareTool, AnImageThatLeavesTheDeviceInItsBootLoaderIsAFailure) {
    // 101 sections: a section table of 1248 bytes, more than the device's 1200 hold, which its
    // boot loader does not start.
    const std::string code = file("code.bin");
    std::ofstream(code, std::ios::binary) << std::string(32, 'c');
    std::vector<std::string> args = {"firmware", "make", "--version", "1.6"};
    for (int k = 0; k < 101; ++k) {
        char at[32];
        std::snprintf(at, sizeof at, "0x%x:", 0x20000 + 0x100 * k);
        args.insert(args.end(), {"--section", at + code});
    }
    const std::string image = file("fw16.bin");
    args.insert(args.end(), {"-o", image});
    ASSERT_EQ(tooltest::run(args).code, 0);
    const auto r = tooltest::run({"firmware", "update", image});
    EXPECT_EQ(r.code, 1) << r.text;
    EXPECT_TRUE(
        r.has("vq36 firmware: the update did not take: the device stayed in its boot "
              "loader (0.9.1) instead of starting firmware 1.6"))
        << r.text;
    EXPECT_FALSE(shows(r.text, "firmware updated")) << r.text;
}

TEST_F(FirmwareTool, ASecondUpdateAfterTheFirstSwitchedToTheBootLoaderIsRefused) {
    const std::string image = image15(1000, 'x');
    ASSERT_FALSE(HasFailure());
    // The first update waits 1.5 s in the boot loader before its next step: the second starts
    // in that time, on the device object that the boot loader's arrival made.
    setenv("VQ36_TEST_FIRMWARE_WAIT_DIVISOR", "2", 1);
    Child first({"firmware", "update", image});
    setenv("VQ36_TEST_FIRMWARE_WAIT_DIVISOR", "10", 1);
    ASSERT_TRUE(
        eventually([] { return shows(status(), ": VQ36 normal, on the bus, boot loader"); }, 20000))
        << first.output();
    EXPECT_TRUE(shows(status(), "firmware update in progress (latest step ")) << status();
    const auto second = tooltest::run({"firmware", "update", "--embedded"});
    EXPECT_EQ(second.code, 1) << second.text;
    EXPECT_TRUE(shows(second.text,
                      "vq36 firmware: another firmware update is running on this machine; wait "))
        << second.text;
    EXPECT_FALSE(shows(second.text, "restarts twice")) << second.text;

    first.rest(180000);
    EXPECT_EQ(first.wait(), 0) << first.output();
    EXPECT_TRUE(shows(first.output(), "firmware updated; the device runs 1.5.0")) << first.output();
    EXPECT_TRUE(tooltest::run({"firmware", "version"}).has("device firmware 1.5.0"));
}

TEST_F(FirmwareTool, AKilledUpdaterBlocksOthersForTenSecondsOnly) {
    Child killed({"firmware", "update", "--embedded"});
    ASSERT_TRUE(killed.waitFor("1 %", 60000)) << killed.output();
    killed.kill9();
    EXPECT_TRUE(shows(status(), "firmware update in progress")) << status();
    const auto refused = tooltest::run({"firmware", "update", "--embedded"});
    EXPECT_EQ(refused.code, 1) << refused.text;
    EXPECT_TRUE(shows(refused.text, "another firmware update is running on this machine; wait "))
        << refused.text;
    // The stamp it left grows old: no update in progress after 10 s, and an update runs (the
    // device, left in its boot loader, gets every section).
    EXPECT_TRUE(eventually([] { return !shows(status(), "firmware update in progress"); }, 15000));
    const auto updated = tooltest::run({"firmware", "update", "--embedded"});
    EXPECT_EQ(updated.code, 0) << updated.text;
    EXPECT_TRUE(updated.has("firmware updated; the device runs 1.4.0")) << updated.text;
}

}  // namespace
