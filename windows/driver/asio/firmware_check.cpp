// The checks of a firmware image (see firmware_image.h). Nothing here logs or touches the
// platform: the front door compiles this file as well, to say why an image is refused.

#include <cstdint>

#include "firmware_image.h"

namespace {

// The header's text; the two '?' (offsets 12 and 13, the year's last two digits) match any
// byte. Compared over its 31 characters and the NUL.
constexpr char kCopyrightPattern[] = "Copyright 20?? Vexa Corporation";
static_assert(sizeof(kCopyrightPattern) == 32);
// File type, vendor and product id, device id.
constexpr std::uint8_t kFileTypeAndIds[] = {0x02, 0x13, 0xB7, 0x00, 0x2E, 0x01, 0x00};

std::uint32_t getBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

std::uint32_t getLe32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Entries of a table of `tableLength` bytes: the length divided by 12 as a signed number (a
// length below 12, or one that reads negative, gives none).
std::int32_t entryCount(std::uint32_t tableLength) {
    const std::int32_t count = static_cast<std::int32_t>(tableLength) / 12;
    return count < 0 ? 0 : count;
}

}  // namespace

FirmwareImageCheck uCheckFirmwareImage(const std::uint8_t* image, std::uint32_t imageSize) {
    FirmwareImageCheck c;
    auto fail = [&c](FirmwareImageFault fault) {
        c.fault = fault;
        return c;
    };
    if (imageSize < kFirmwareHeaderSize + kFirmwareEntrySize)
        return fail(FirmwareImageFault::TooSmall);
    for (std::uint32_t i = 0; i < sizeof(kCopyrightPattern); ++i) {
        if (kCopyrightPattern[i] == '?') continue;
        if (image[kFirmwareHeaderCopyright + i] != static_cast<std::uint8_t>(kCopyrightPattern[i]))
            return fail(FirmwareImageFault::Copyright);
    }
    for (std::uint32_t i = 0; i < sizeof(kFileTypeAndIds); ++i) {
        if (image[kFirmwareHeaderFileType + i] != kFileTypeAndIds[i])
            return fail(FirmwareImageFault::FileTypeOrIds);
    }
    c.major = image[kFirmwareHeaderMajor];
    c.minor = image[kFirmwareHeaderMinor];

    c.declared = getBe32(image + kFirmwareHeaderPayloadSize);
    c.found = imageSize - kFirmwareHeaderSize;
    if (c.declared != c.found) return fail(FirmwareImageFault::PayloadSize);
    const std::uint8_t* payload = image + kFirmwareHeaderSize;
    if (uFirmwareCrc32(payload, c.declared, 1) != getBe32(image + kFirmwareHeaderPayloadCrc))
        return fail(FirmwareImageFault::Checksum);

    // Sizes are added in 64 bits: a length that would carry an end past 4 GiB exceeds the image.
    const std::uint32_t tableLength = getLe32(payload + 4);
    if (std::uint64_t{tableLength} + kFirmwareHeaderSize > imageSize)
        return fail(FirmwareImageFault::TableSpace);
    std::uint64_t walked = 0;
    const std::int32_t entries = entryCount(tableLength);
    for (std::int32_t i = 0; i < entries; ++i) {
        const std::uint8_t* entry = payload + static_cast<std::uint32_t>(i) * kFirmwareEntrySize;
        if (getLe32(entry) == 0) break;
        const std::uint32_t length = getLe32(entry + 4);
        c.section = i;
        if (kFirmwareHeaderSize + walked + length > imageSize)
            return fail(FirmwareImageFault::SectionPastEnd);
        // Section 0 is the table: its CRC leaves out the table's own entry.
        const std::uint32_t skip = i == 0 ? kFirmwareEntrySize : 0;
        c.stored = getLe32(entry + 8);
        c.computed = uFirmwareCrc32(payload + walked + skip, length - skip, 0);
        if (c.computed != c.stored) return fail(FirmwareImageFault::SectionCrc);
        walked += length;
    }
    c.section = -1;
    c.stored = c.computed = 0;
    return c;
}

std::int32_t uFirstUnevenFirmwareSection(const std::uint8_t* image, std::uint32_t imageSize) {
    if (image == nullptr || imageSize < kFirmwareHeaderSize + kFirmwareEntrySize) return -1;
    const std::uint8_t* payload = image + kFirmwareHeaderSize;
    const std::int32_t entries = entryCount(getLe32(payload + 4));
    for (std::int32_t i = 0; i < entries; ++i) {
        const std::uint64_t end = (static_cast<std::uint64_t>(i) + 1) * kFirmwareEntrySize;
        if (end > imageSize - kFirmwareHeaderSize) break;  // never read past the image
        const std::uint8_t* entry = payload + static_cast<std::uint32_t>(i) * kFirmwareEntrySize;
        if (getLe32(entry) == 0) break;
        if (getLe32(entry + 4) % kFirmwareWriteChunk != 0) return i;
    }
    return -1;
}
