#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QIODevice;

namespace quillby {

// One field as CSV writes it: UTF-8; a field holding a comma, a double quote, CR or LF is enclosed in
// double quotes with each inner quote doubled, any other field is written as it is.
[[nodiscard]] QByteArray csv_field(const QString& value);
// One record: the fields separated by commas, ended by CR LF.
[[nodiscard]] QByteArray csv_record(const QStringList& fields);

// Writes one CSV document to a device record by record, so that a document of any length needs little
// memory: the UTF-8 byte-order mark and the header record first, then each record as it comes.
class CsvWriter {
public:
    // Writes the byte-order mark and the header. Throws FileSystemError when the device refuses.
    CsvWriter(QIODevice& out, const QStringList& header);
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // Throws FileSystemError when the device refuses the bytes.
    void write(const QStringList& fields);

private:
    void put(const QByteArray& bytes);

    QIODevice& m_out;
};

} // namespace quillby
