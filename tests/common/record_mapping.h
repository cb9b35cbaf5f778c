#pragma once
// A stand-alone shared record for tests and benchmarks: the record's whole pages, zeroed and
// page-aligned, as the kernel maps it (the mixing laps' aligned words lie past the record's
// 123,255 bytes, vq36::LapWord).

#include <cstdlib>
#include <cstring>
#include <memory>

#include "public/vq36_shared.h"

struct RecordMappingFree {
    void operator()(vq36::AsioInfo* p) const { std::free(p); }
};
using RecordMapping = std::unique_ptr<vq36::AsioInfo, RecordMappingFree>;

inline RecordMapping MakeRecordMapping() {
    void* p = std::aligned_alloc(4096, vq36::kAsioInfoMappingBytes);
    if (p == nullptr) std::abort();
    std::memset(p, 0, vq36::kAsioInfoMappingBytes);
    return RecordMapping(static_cast<vq36::AsioInfo*>(p));
}

// Zeroes the whole mapping again.
inline void ClearRecordMapping(vq36::AsioInfo* info) {
    std::memset(static_cast<void*>(info), 0, vq36::kAsioInfoMappingBytes);
}
