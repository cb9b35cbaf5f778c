// The checks a firmware image passes before an update sends anything to the device.

#include <cstdint>

#include "firmware_image.h"
#include "library.h"

// Only a success writes the outputs; every failure logs one line and returns 0. The byte checks
// themselves are in uCheckFirmwareImage, so this routine and the front door refuse the same
// images.
std::uint8_t uVerifyFirmwareImage(const std::uint8_t* image, std::uint32_t imageSize,
                                  std::uint32_t* payloadOffset, std::uint32_t* payloadLength) {
    // The output pointers are tested before the size, so a missing output is reported even for an
    // empty image.
    if (payloadOffset == nullptr || payloadLength == nullptr) {
        DebugLog(1, "Firmware load failed -- programmer error, pointer(s) not properly provided");
        return 0;
    }
    // A null image is the caller's mistake like a null output; it is looked at after the size
    // test, so that an empty image (whose pointer may well be null) gets the size line, and
    // before anything is read from it.
    if (imageSize >= kFirmwareHeaderSize + kFirmwareEntrySize && image == nullptr) {
        DebugLog(1, "Firmware load failed -- programmer error, pointer(s) not properly provided");
        return 0;
    }
    // Past the guard above, a non-null image is only needed when imageSize reaches 76. A shorter
    // image returns TooSmall before any byte is read.
    const FirmwareImageCheck c = uCheckFirmwareImage(image, imageSize);
    using F = FirmwareImageFault;
    if (c.fault != F::TooSmall && c.fault != F::Copyright && c.fault != F::FileTypeOrIds) {
        DebugLog(1, "Firmware to be loaded major.minor version: %d.%d", c.major, c.minor);
    }
    switch (c.fault) {
        // The PayloadSize check already made declared equal to imageSize - 64, so the payload runs
        // exactly to the image's end.
        case F::None:
            *payloadOffset = kFirmwareHeaderSize;
            *payloadLength = c.declared;
            return 1;
        case F::TooSmall:
            DebugLog(1,
                     "Firmware load failed -- obvious error, firmare image smaller than or eq to "
                     "header size plus table section size");
            break;
        case F::Copyright:
            DebugLog(1, "Firmware load failed -- mismatch on copyright string");
            break;
        case F::FileTypeOrIds:
            DebugLog(1, "Firmware load failed -- mismatch on file type or USB VID/PID/DID");
            break;
        case F::PayloadSize:
            DebugLog(1,
                     "Firmware load failed -- data payload declared size of %d mismatches to "
                     "discovered size of %d",
                     static_cast<int>(c.declared), static_cast<int>(c.found));
            break;
        case F::Checksum:
            DebugLog(1, "Firmware load failed -- mismatch on checksum");
            break;
        case F::TableSpace:
            DebugLog(1, "Firmware load failed -- not enough space for table");
            break;
        case F::SectionPastEnd:
            DebugLog(1, "Firmware load failed -- length exceeds available");
            break;
        case F::SectionCrc:
            // Index 0 is the section table itself, whose CRC leaves out its own 12-byte entry.
            DebugLog(1,
                     "Firmware load failed -- sub-section checksum mismatch on section index: %d, "
                     "static CRC %08x, calc CRC %08x",
                     c.section, c.stored, c.computed);
            break;
    }
    return 0;
}

std::uint8_t uCheckFirmwareSectionLengths(const std::uint8_t* image, std::uint32_t imageSize) {
    // A null or short image fails here without a log line.
    if (image == nullptr || imageSize < kFirmwareHeaderSize + kFirmwareEntrySize) return 0;
    // Example: a section of length 100 leaves 100 % 32 = 4, so its index is logged and the update
    // is refused.
    const std::int32_t uneven = uFirstUnevenFirmwareSection(image, imageSize);
    if (uneven >= 0) {
        DebugLog(1,
                 "Firmware load failed -- section length not a multiple of 32 at section index: "
                 "%d",
                 uneven);
        return 0;
    }
    return 1;
}
