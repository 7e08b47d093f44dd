// fuzz-sources: p2p/LKGuiProtocol.cpp
// The P2P core's byte stream: cut into frames, each decoded. Nothing may read outside its frame,
// allocate beyond it, or accept a length outside the bounds.
#include "p2p/LKGuiProtocol.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LKGuiFrameReader frames;
    // Feed in two pieces so that frames split across reads are exercised too.
    const qsizetype half = qsizetype(size / 2);
    frames.append(QByteArray(reinterpret_cast<const char*>(data), half));
    QByteArray body;
    for (int piece = 0; piece < 2; ++piece) {
        for (;;) {
            const auto result = frames.next(body);
            if (result == LKGuiFrameReader::Result::BadLength)
                return 0;
            if (result == LKGuiFrameReader::Result::NeedMore)
                break;
            if (body.size() < LKGui::kMinFrameLength || body.size() > LKGui::kMaxFrameLength)
                __builtin_trap();
            const LKGuiCoreMessage m = LKGuiProtocol::decode(body);
            // every decoded file took more than 64 bytes of its frame (a progress report, its number,
            // bytes, rate and time, 20), every text no more than it
            const qint64 perFile = m.kind == LKGuiCoreMessage::Kind::FileDownloaded ? 20 : 64;
            if (qint64(m.files.size()) * perFile > body.size() || m.text.size() > body.size() || m.clients.size() * 4 > body.size())
                __builtin_trap();
            if (m.kind == LKGuiCoreMessage::Kind::Console && m.error == LKGuiReader::Error::None) {
                // what decodes as a text encodes and decodes to the same text
                const QByteArray again = LKGuiWriter(LKGui::InConsole).string(m.text).frame().mid(4);
                if (LKGuiProtocol::decode(again).text != m.text)
                    __builtin_trap();
            }
        }
        if (piece == 0)
            frames.append(QByteArray(reinterpret_cast<const char*>(data) + half, qsizetype(size) - half));
    }
    return 0;
}
