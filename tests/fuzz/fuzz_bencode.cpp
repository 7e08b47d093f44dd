// fuzz-sources: platform/Bencode.cpp
#include "platform/Bencode.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    if (auto value = Bencode::decode(input)) {
        // What decodes must encode again, and a canonical encoding must survive a second trip.
        const QByteArray again = Bencode::encode(*value);
        auto second = Bencode::decode(again);
        if (!second || Bencode::encode(*second) != again)
            __builtin_trap();
        if (value->rawOffset() != 0 || value->rawLength() != input.size())
            __builtin_trap();
    }
    return 0;
}
