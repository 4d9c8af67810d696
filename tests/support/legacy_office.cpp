#include "legacy_office.h"

#include <QtEndian>

#include <utility>

namespace quillby::test {

namespace {

constexpr quint32 END_OF_CHAIN = 0xFFFFFFFE;
constexpr quint32 FREE_SECTOR = 0xFFFFFFFF;
constexpr quint32 FAT_SECTOR = 0xFFFFFFFD;
constexpr int SECTOR = 512;

void put16(QByteArray& out, qsizetype at, quint16 value)
{
    qToLittleEndian(value, out.data() + at);
}

void put32(QByteArray& out, qsizetype at, quint32 value)
{
    qToLittleEndian(value, out.data() + at);
}

QByteArray le16(quint16 value)
{
    QByteArray out(2, '\0');
    put16(out, 0, value);
    return out;
}

QByteArray le32(quint32 value)
{
    QByteArray out(4, '\0');
    put32(out, 0, value);
    return out;
}

QByteArray utf16(const QString& text)
{
    QByteArray out(text.size() * 2, '\0');
    qToLittleEndian<quint16>(text.utf16(), text.size(), out.data());
    return out;
}

QByteArray directory_entry(const QString& name, quint8 type, quint32 right, quint32 child, quint32 start, quint32 size)
{
    QByteArray entry(128, '\0');
    const QByteArray encoded = utf16(name + QChar(u'\0'));
    entry.replace(0, encoded.size(), encoded);
    put16(entry, 64, quint16(encoded.size()));
    entry[66] = char(type);
    entry[67] = 1; // black
    put32(entry, 68, FREE_SECTOR);
    put32(entry, 72, right);
    put32(entry, 76, child);
    put32(entry, 116, start);
    put32(entry, 120, size);
    return entry;
}

// Sector 0 is the FAT, sector 1 the directory, the streams follow in order.
QByteArray compound_file(const std::vector<std::pair<QString, QByteArray>>& streams)
{
    std::vector<quint32> fat = {FAT_SECTOR, END_OF_CHAIN};
    QByteArray data;
    QByteArray directory;
    quint32 next = 2;
    std::vector<std::pair<quint32, quint32>> placed; // start sector, size
    for (const auto& [name, bytes] : streams) {
        QByteArray padded = bytes;
        if (padded.size() < 4096)
            padded.append(QByteArray(4096 - padded.size(), '\0'));
        const auto size = quint32(padded.size());
        padded.append(QByteArray((SECTOR - padded.size() % SECTOR) % SECTOR, '\0'));
        const auto sectors = quint32(padded.size() / SECTOR);
        placed.emplace_back(next, size);
        for (quint32 i = 0; i < sectors; ++i)
            fat.push_back(i + 1 < sectors ? next + i + 1 : END_OF_CHAIN);
        next += sectors;
        data.append(padded);
    }
    fat.resize(SECTOR / 4, FREE_SECTOR);

    directory.append(directory_entry(QStringLiteral("Root Entry"), 5, FREE_SECTOR, streams.empty() ? FREE_SECTOR : 1,
                                     END_OF_CHAIN, 0));
    for (size_t i = 0; i < streams.size(); ++i)
        directory.append(directory_entry(streams[i].first, 2, i + 1 < streams.size() ? quint32(i + 2) : FREE_SECTOR,
                                         FREE_SECTOR, placed[i].first, placed[i].second));
    while (directory.size() % SECTOR != 0) {
        QByteArray unused(128, '\0');
        put32(unused, 68, FREE_SECTOR);
        put32(unused, 72, FREE_SECTOR);
        put32(unused, 76, FREE_SECTOR);
        directory.append(unused);
    }

    QByteArray header(SECTOR, '\0');
    header.replace(0, 8, QByteArray::fromHex("D0CF11E0A1B11AE1"));
    put16(header, 24, 0x3E);
    put16(header, 26, 3);
    put16(header, 28, 0xFFFE);
    put16(header, 30, 9);
    put16(header, 32, 6);
    put32(header, 44, 1); // FAT sectors
    put32(header, 48, 1); // first directory sector
    put32(header, 56, 4096);
    put32(header, 60, END_OF_CHAIN);
    put32(header, 68, END_OF_CHAIN);
    put32(header, 76, 0); // DIFAT[0]: the FAT
    for (int i = 1; i < 109; ++i)
        put32(header, 76 + 4 * i, FREE_SECTOR);
    QByteArray fat_bytes;
    for (const quint32 entry : fat)
        fat_bytes.append(le32(entry));
    return header + fat_bytes + directory + data;
}

QByteArray record(quint16 type, const QByteArray& body)
{
    return le16(type) + le16(quint16(body.size())) + body;
}

QByteArray bof(quint16 kind)
{
    return record(0x0809, le16(0x0600) + le16(kind) + le16(0x0DBB) + le16(0x07CC) + le32(0) + le32(6));
}

} // namespace

QByteArray make_doc(const QString& text)
{
    QString body = text;
    body.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    if (!body.endsWith(QLatin1Char('\r')))
        body += QLatin1Char('\r'); // Word ends the text with a paragraph mark
    const QByteArray encoded = utf16(body);
    QByteArray fib(0x800, '\0');
    put16(fib, 0x00, 0xA5EC); // wIdent
    put16(fib, 0x02, 0x00C1); // nFib: Word 97
    put16(fib, 0x04, 0x6027);
    put16(fib, 0x06, 0x0419);          // Russian
    put16(fib, 0x0A, 0x1000 | 0x0200); // fExtChar, fWhichTblStm
    put32(fib, 0x18, 0x800);           // fcMin
    put32(fib, 0x1C, quint32(0x800 + encoded.size()));
    return compound_file(
        {{QStringLiteral("WordDocument"), fib + encoded}, {QStringLiteral("1Table"), QByteArray(16, '\0')}});
}

QByteArray make_xls(const std::vector<XlsCell>& cells)
{
    const QString sheet_name = QStringLiteral("Лист1");
    const QByteArray eof = record(0x000A, {});
    const QByteArray codepage = record(0x0042, le16(1200));
    const auto boundsheet = [&](quint32 at) {
        return record(0x0085, le32(at) + le16(0) + QByteArray(1, char(sheet_name.size())) + QByteArray(1, 1) +
                                  utf16(sheet_name));
    };
    const QByteArray globals_without = bof(0x0005) + codepage + boundsheet(0) + eof;
    const QByteArray globals = bof(0x0005) + codepage + boundsheet(quint32(globals_without.size())) + eof;
    QByteArray sheet = bof(0x0010);
    for (const XlsCell& cell : cells) {
        const QByteArray place = le16(quint16(cell.row)) + le16(quint16(cell.column)) + le16(0);
        if (const auto* text = std::get_if<QString>(&cell.value)) {
            sheet += record(0x0204, place + le16(quint16(text->size())) + QByteArray(1, 1) + utf16(*text));
        } else {
            QByteArray number(8, '\0');
            qToLittleEndian(std::get<double>(cell.value), number.data());
            sheet += record(0x0203, place + number);
        }
    }
    sheet += eof;
    return compound_file({{QStringLiteral("Workbook"), globals + sheet}});
}

} // namespace quillby::test
