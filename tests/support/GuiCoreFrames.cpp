/*
 * Builds the messages of an MLDonkey core byte by byte, so that the parser can be tested without a
 * running core. Each builder writes its fields in wire order through an LKGuiWriter and strips the
 * front of the finished frame. The fields carry no names, so order and widths must agree with what
 * the parser reads. File records are built once and shared by the single-file message and the
 * download list.
 */
#include "GuiCoreFrames.h"

#include "p2p/LKGuiProtocol.h"

namespace CoreFrames {
namespace {
QByteArray bodyOf(const LKGuiWriter& w)
{
    // Drops the four bytes in front of the opcode.
    return w.frame().mid(4);
}
} // namespace

QByteArray coreProtocol(qint32 version)
{
    return bodyOf(LKGuiWriter(LKGui::InCoreProtocol).int32(version).int32(59).int32(65));
}

QByteArray console(const QByteArray& text)
{
    return bodyOf(LKGuiWriter(LKGui::InConsole).string(text));
}

QByteArray networkInfo()
{
    return bodyOf(LKGuiWriter(LKGui::InNetworkInfo).int32(1).string(QByteArray("Donkey")).int8(1));
}

QByteArray fileInfoPayload(const CoreFile& f)
{
    // The opcode 0 is only a filler; the last line of this function cuts it off.
    LKGuiWriter w(0);
    w.int32(f.id).int32(1);
    w.int16(1).string(f.name);
    w.bytes(QByteArray(16, '\x11'));
    w.int64(f.size).int64(f.downloaded);
    w.int32(4).int32(2);
    w.int8(qint8(f.state));
    // The reason exists in state 6 alone. In other states the field is absent, not empty, and the
    // next string follows at once.
    if (f.state == 6)
        w.string(f.abortReason);
    w.string(QByteArray("0012"));
    w.int16(1).int32(1).string(QByteArray("0112"));
    w.string(f.rate);
    w.int16(1).int32(3);
    w.int32(10);
    // a format of kind 4 with one stream and a few tags, skipped by the parser (audio channels,
    // tag 5, is one int in the core's encoder)
    w.int8(4).int16(1).bytes(QByteArray(5, '\0')).int16(4).int8(0).string(QByteArray("x")).int8(5).int32(1).int8(6).string(QByteArray("1.5")).int8(18).int8(1);
    w.string(f.name);
    w.int32(0).int32(0);
    w.string(QByteArray("comment"));
    // Lists are written as a 16-bit count followed by their items, so the count must match what
    // the loop writes.
    w.int16(qint16(f.uids.size()));
    for (const QString& u : f.uids)
        w.string(u);
    w.int16(qint16(f.subFiles));
    // With subFiles 2 this writes part0 and part1, each with size 1 and an empty string.
    for (int i = 0; i < f.subFiles; ++i)
        w.string(QStringLiteral("part%1").arg(i)).int64(1).string(QByteArray(""));
    w.string(QByteArray(""));
    w.int16(1).int32(1).int8(2).string(QByteArray("bob")).int8(3).string(QByteArray("fine"));
    w.string(QByteArray("admin")).string(QByteArray("mldonkey"));
    // Six bytes go here, the four that bodyOf() drops and the two of the opcode, which leaves a
    // bare record that can be put inside another message.
    return w.frame().mid(6);
}

QByteArray fileInfo(const CoreFile& f)
{
    return bodyOf(LKGuiWriter(LKGui::InFileInfo).bytes(fileInfoPayload(f)));
}

QByteArray fileList(const QList<CoreFile>& files)
{
    LKGuiWriter w(LKGui::InDownloadFiles);
    // The records follow the count back to back with no length of their own, so one misread field
    // shifts all the records after it.
    w.int16(qint16(files.size()));
    for (const CoreFile& f : files)
        w.bytes(fileInfoPayload(f));
    return bodyOf(w);
}

QByteArray clientStats(qint32 tcpUp, qint32 tcpDown, qint32 udpUp, qint32 udpDown)
{
    // The four arguments come after three int64 and one int32 of fixed values, and more fixed
    // fields follow them.
    return bodyOf(LKGuiWriter(LKGui::InClientStats).int64(1).int64(2).int64(3).int32(4)
                      .int32(tcpUp).int32(tcpDown).int32(udpUp).int32(udpDown).int32(1).int32(0)
                      .int16(1).int32(1).int32(1));
}

QByteArray uploaders(const QList<qint32>& ids)
{
    LKGuiWriter w(LKGui::InUploaders);
    w.int16(qint16(ids.size()));
    for (qint32 id : ids)
        w.int32(id);
    return bodyOf(w);
}

QByteArray searchResult(const QString& name, const QString& uid, qint64 size, qint32 sources, bool done)
{
    LKGuiWriter w(LKGui::InResultInfo);
    w.int32(1).int32(1);
    w.int16(2).string(name).string(QStringLiteral("other name"));
    w.int16(1).string(uid);
    w.int64(size);
    w.string(QByteArray("avi")).string(QByteArray("Video"));
    // The 6 counts the tags below and must change with them. Each tag is a name, a kind byte and a
    // value whose shape depends on the kind. With sources 5, availability appears as 1005, then as
    // 5, then in a kind that holds no number, so the expected result is 5.
    w.int16(6)
        .string(QByteArray("availability")).int8(0).int32(sources + 1000) // overridden by the last one
        .string(QByteArray("codec")).int8(2).string(QByteArray("xvid"))
        .string(QByteArray("source")).int8(3).int32(0x0100007f).int8(0)   // an address and its country
        .string(QByteArray("range")).int8(6).int32(1).int32(2)            // a pair
        .string(QByteArray("availability")).int8(0).int32(sources)
        .string(QByteArray("availability")).int8(4).int16(7);             // not a number: passed over
    w.string(QByteArray(""));
    w.int8(done ? 1 : 0);
    w.int32(0);
    return bodyOf(w);
}

QByteArray noPayload(quint16 opcode)
{
    return bodyOf(LKGuiWriter(opcode));
}
} // namespace CoreFrames
