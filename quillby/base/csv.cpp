#include "quillby/base/csv.h"

#include "quillby/base/errors.h"

#include <QFileDevice>
#include <QIODevice>

namespace quillby {

QByteArray csv_field(const QString& value)
{
    QByteArray bytes = value.toUtf8();
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\r') && !bytes.contains('\n'))
        return bytes;
    bytes.replace("\"", "\"\"");
    return QByteArray("\"" + bytes + "\"");
}

QByteArray csv_record(const QStringList& fields)
{
    QByteArray line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += ',';
        line += csv_field(fields.at(i));
    }
    line += "\r\n";
    return line;
}

CsvWriter::CsvWriter(QIODevice& out, const QStringList& header) : m_out(out)
{
    put(QByteArray("\xEF\xBB\xBF") + csv_record(header));
}

void CsvWriter::write(const QStringList& fields)
{
    put(csv_record(fields));
}

void CsvWriter::put(const QByteArray& bytes)
{
    if (m_out.write(bytes) == bytes.size())
        return;
    // A file names itself in the message: the user sees which target could not be written.
    const auto* file = qobject_cast<const QFileDevice*>(&m_out);
    throw FileSystemError(file ? QString(file->fileName() + QStringLiteral(": ") + m_out.errorString())
                               : m_out.errorString());
}

} // namespace quillby
