#include "documents.h"

#include <QHash>
#include <QtEndian>

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace quillby::test {

namespace {

// A classic PDF file around numbered objects (object 1 the catalog): header, objects, xref, trailer.
QByteArray assemble_pdf(const std::vector<QByteArray>& objects)
{
    QByteArray pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<qsizetype> offsets;
    for (size_t n = 0; n < objects.size(); ++n) {
        offsets.push_back(pdf.size());
        pdf += QByteArray::number(qulonglong(n + 1)) + " 0 obj\n" + objects[n] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(qulonglong(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(qlonglong(offset)).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(qulonglong(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(qlonglong(xref)) + "\n%%EOF\n";
    return pdf;
}

QByteArray xml_escape(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += QStringLiteral("&amp;"); break;
        case u'<': out += QStringLiteral("&lt;"); break;
        case u'>': out += QStringLiteral("&gt;"); break;
        case u'"': out += QStringLiteral("&quot;"); break;
        default: out += c;
        }
    }
    return out.toUtf8();
}

QByteArray column_letters(int column)
{
    QByteArray letters;
    while (column > 0) {
        const int rest = (column - 1) % 26;
        letters.prepend(char('A' + rest));
        column = (column - 1) / 26;
    }
    return letters;
}

QByteArray number_text(double value)
{
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

QByteArray make_zip(const std::vector<std::pair<QString, QByteArray>>& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer)
        throw std::runtime_error("zip_source_buffer_create failed");
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);
        throw std::runtime_error("zip_open_from_source failed");
    }
    zip_source_keep(buffer);
    for (const auto& [name, bytes] : entries) {
        // The data must outlive zip_close, which is when libzip reads it; `entries` does.
        zip_source_t* data = zip_source_buffer(archive, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        const zip_int64_t index =
            data ? zip_file_add(archive, name.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            if (data)
                zip_source_free(data);
            zip_discard(archive);
            zip_source_free(buffer);
            throw std::runtime_error("zip_file_add failed");
        }
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        zip_source_free(buffer);
        throw std::runtime_error("zip_close failed");
    }
    QByteArray out;
    if (zip_source_open(buffer) == 0) {
        zip_source_seek(buffer, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(buffer);
        zip_source_seek(buffer, 0, SEEK_SET);
        out.resize(qsizetype(size));
        if (zip_source_read(buffer, out.data(), zip_uint64_t(size)) != size)
            out.clear();
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    if (out.isEmpty())
        throw std::runtime_error("reading the zip buffer failed");
    return out;
}

// ---------------------------------------------------------------- PDF

QByteArray make_pdf(const QStringList& pages)
{
    // Non-ASCII characters get codes 128.. in a Differences encoding with uniXXXX glyph names, which
    // PDF text extraction maps back to Unicode.
    QHash<char16_t, int> codes;
    QByteArray differences;
    auto encode = [&](const QString& line) {
        QByteArray out;
        for (const QChar c : line) {
            const char16_t u = c.unicode();
            if (u == u'(' || u == u')' || u == u'\\') {
                out += '\\';
                out += char(u);
            } else if (u >= 0x20 && u < 0x7F) {
                out += char(u);
            } else if (u < 0x20 || c.isSurrogate()) {
                out += ' ';
            } else {
                auto it = codes.find(u);
                if (it == codes.end()) {
                    if (codes.size() >= 128)
                        throw std::runtime_error("make_pdf: more than 128 distinct non-ASCII characters");
                    it = codes.insert(u, 128 + int(codes.size()));
                    differences += " /uni" + QByteArray::number(uint(u), 16).toUpper().rightJustified(4, '0');
                }
                out += '\\' + QByteArray::number(it.value(), 8);
            }
        }
        return out;
    };

    std::vector<QByteArray> contents;
    for (const QString& page : pages) {
        QByteArray stream;
        if (!page.isEmpty()) {
            stream = "BT /F1 11 Tf 13 TL 56 780 Td\n";
            const QStringList lines = page.split(QLatin1Char('\n'));
            for (qsizetype i = 0; i < lines.size(); ++i)
                stream += (i ? "T* (" : "(") + encode(lines.at(i)) + ") Tj\n";
            stream += "ET\n";
        }
        contents.push_back(stream);
    }

    std::vector<QByteArray> objects; // object n is objects[n - 1]
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    QByteArray kids;
    const int first_page_object = 4;
    for (qsizetype i = 0; i < pages.size(); ++i)
        kids += QByteArray::number(first_page_object + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) + " >>");
    QByteArray widths;
    for (int i = 0; i < 256; ++i)
        widths += "600 ";
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FirstChar 0 /LastChar 255 /Widths [" +
                      widths + "] /Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [128" +
                      differences + "] >> >>");
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const QByteArray content_ref = QByteArray::number(first_page_object + 2 * i + 1) + " 0 R";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
                          ">> >> /Contents " +
                          content_ref + " >>");
        objects.push_back("<< /Length " + QByteArray::number(contents[size_t(i)].size()) + " >>\nstream\n" +
                          contents[size_t(i)] + "endstream");
    }

    return assemble_pdf(objects);
}

QByteArray make_truncated_pdf()
{
    QStringList pages;
    for (int i = 1; i <= 6; ++i)
        pages << QStringLiteral("Invoice page %1").arg(i);
    const QByteArray whole = make_pdf(pages);
    return whole.left(whole.size() / 2);
}

namespace {

// A one-page PDF in Courier whose content stream is `stream` as stored, with `filters` naming its
// encoding ("" for none).
QByteArray single_page_pdf(const QByteArray& stream, const QByteArray& filters)
{
    const std::vector<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R "
        ">>",
        "<< /Length " + QByteArray::number(stream.size()) + (filters.isEmpty() ? QByteArray() : " /Filter " + filters) +
            " >>\nstream\n" + stream + "\nendstream",
    };
    return assemble_pdf(objects);
}

QByteArray zlib_compress(const QByteArray& bytes)
{
    uLongf size = compressBound(uLong(bytes.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.constData()),
                  uLong(bytes.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(qsizetype(size));
    return out;
}

// Deflates `input` into the running stream; Z_FULL_FLUSH also forgets the history, so that the same
// input compresses to the same bytes again.
QByteArray deflate_piece(z_stream& stream, const QByteArray& input, int flush)
{
    QByteArray out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream.avail_in = uInt(input.size());
    std::array<char, 65536> chunk{};
    do {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = uInt(chunk.size());
        const int result = deflate(&stream, flush);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            throw std::runtime_error("deflate failed");
        out.append(chunk.data(), qsizetype(chunk.size() - stream.avail_out));
    } while (stream.avail_out == 0);
    return out;
}

} // namespace

QByteArray make_pdf_text_operators(int operators)
{
    // Shows scattered over the page, in an order that has nothing to do with their places: the text
    // layout has to sort every word against the others. The same block of 1000 shows is repeated
    // under a slightly moved and shrunk coordinate system, so every word has a place of its own while
    // the compressed stream stays small.
    QByteArrayList shows;
    for (int k = 0; k < 1000; ++k)
        shows << "1 0 0 1 " + QByteArray::number((k * 7919) % 580) + ' ' + QByteArray::number((k * 104729) % 830) +
                     " Tm (w" + QByteArray::number(k % 100) + ") Tj\n";
    const QByteArray block = shows.join();
    QByteArray content;
    for (int done = 0; done < operators; done += 1000) {
        content += "0.999 0 0 0.999 1.3 0.7 cm BT /F1 11 Tf\n";
        content += done + 1000 <= operators ? block : shows.mid(0, operators - done).join();
        content += "ET\n";
    }
    return single_page_pdf(zlib_compress(content), "/FlateDecode");
}

QByteArray make_pdf_flate_bomb(qint64 inflated_bytes)
{
    // The page shows one string that never ends within reach: a reader that buffers the string keeps
    // growing it. The content is deflated as one header, a block of 1 MiB of letters repeated as often
    // as needed (each block compresses to the same bytes after a full flush) and a tail; the zlib
    // checksum is combined arithmetically. That stream is deflated once more, so the file stays small.
    const QByteArray head = "BT /F1 11 Tf 56 780 Td (";
    const QByteArray tail = ") Tj ET\n";
    const QByteArray letters(qsizetype(1) << 20, 'a');
    const qint64 blocks = std::max<qint64>(1, (inflated_bytes + letters.size() - 1) / letters.size());

    z_stream stream{};
    if (deflateInit(&stream, 9) != Z_OK)
        throw std::runtime_error("deflateInit failed");
    const QByteArray head_z = deflate_piece(stream, head, Z_FULL_FLUSH);
    const QByteArray block_z = deflate_piece(stream, letters, Z_FULL_FLUSH);
    QByteArray tail_z = deflate_piece(stream, tail, Z_FINISH);
    deflateEnd(&stream);

    auto adler = [](const QByteArray& bytes) {
        return adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size()));
    };
    uLong checksum = adler(head);
    const uLong block_checksum = adler(letters);
    QByteArray inner = head_z;
    inner.reserve(head_z.size() + block_z.size() * qsizetype(blocks) + tail_z.size());
    for (qint64 i = 0; i < blocks; ++i) {
        inner += block_z;
        checksum = adler32_combine(checksum, block_checksum, letters.size());
    }
    checksum = adler32_combine(checksum, adler(tail), tail.size());
    tail_z.chop(4);
    inner += tail_z;
    char trailer[4];
    qToBigEndian(quint32(checksum), trailer);
    inner.append(trailer, 4);
    return single_page_pdf(zlib_compress(inner), "[/FlateDecode /FlateDecode]");
}

// ---------------------------------------------------------------- DOCX

namespace {

constexpr char WORD_NS[] = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr char REL_NS[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

QByteArray docx_runs(const QString& text)
{
    // Several runs per paragraph, as real editors write them (spell checking, formatting changes).
    QByteArray out;
    QString chunk;
    auto flush = [&] {
        if (!chunk.isEmpty())
            out += "<w:r><w:t xml:space=\"preserve\">" + xml_escape(chunk) + "</w:t></w:r>";
        chunk.clear();
    };
    for (const QChar c : text) {
        if (c == u'\t' || c == u'\n') {
            flush();
            out += c == u'\t' ? "<w:r><w:tab/></w:r>" : "<w:r><w:br/></w:r>";
        } else {
            chunk += c;
            if (chunk.size() >= 7)
                flush();
        }
    }
    flush();
    return out;
}

QByteArray docx_paragraph(const QString& text)
{
    return "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>" + docx_runs(text) + "</w:p>";
}

QByteArray docx_part(const char* root, const QByteArray& inner)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:") + root + " xmlns:w=\"" +
           WORD_NS + "\" xmlns:r=\"" + REL_NS + "\">" + inner + "</w:" + root + ">";
}

} // namespace

QByteArray make_docx(const DocxDocument& document)
{
    QByteArray body;
    for (const DocxBlock& block : document.body) {
        if (const auto* paragraph = std::get_if<QString>(&block)) {
            body += docx_paragraph(*paragraph);
            continue;
        }
        body += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr>";
        for (const QStringList& row : std::get<DocxTable>(block).rows) {
            body += "<w:tr>";
            for (const QString& cell : row)
                body +=
                    "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/></w:tcPr>" + docx_paragraph(cell) + "</w:tc>";
            body += "</w:tr>";
        }
        body += "</w:tbl>";
    }
    QByteArray section = "<w:sectPr>";
    QByteArray relationships;
    QByteArray overrides;
    std::vector<std::pair<QString, QByteArray>> parts;
    // Headers and footers are separate parts; text there must not count as body text.
    auto add_part = [&](const char* kind, const char* Kind, const char* root, const QString& text) {
        if (text.isEmpty())
            return;
        const QByteArray id = QByteArray("rId") + Kind + "1";
        const QByteArray file = QByteArray(kind) + "1.xml";
        section += "<w:" + QByteArray(kind) + "Reference w:type=\"default\" r:id=\"" + id + "\"/>";
        relationships += "<Relationship Id=\"" + id +
                         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + kind +
                         "\" Target=\"" + file + "\"/>";
        overrides += "<Override PartName=\"/word/" + file +
                     "\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml." + kind +
                     "+xml\"/>";
        parts.emplace_back(QStringLiteral("word/") + QString::fromLatin1(file), docx_part(root, docx_paragraph(text)));
    };
    add_part("header", "Header", "hdr", document.header);
    add_part("footer", "Footer", "ftr", document.footer);
    section += "<w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";

    parts.emplace_back(
        QStringLiteral("[Content_Types].xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>" +
            overrides + "</Types>");
    parts.emplace_back(QStringLiteral("_rels/.rels"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                       "Target=\"word/document.xml\"/></Relationships>");
    parts.emplace_back(QStringLiteral("word/_rels/document.xml.rels"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                           relationships + "</Relationships>");
    parts.emplace_back(QStringLiteral("word/document.xml"),
                       docx_part("document", "<w:body>" + body + section + "</w:body>"));
    return make_zip(parts);
}

QByteArray make_docx(const QStringList& paragraphs)
{
    DocxDocument document;
    for (const QString& paragraph : paragraphs)
        document.body.emplace_back(paragraph);
    return make_docx(document);
}

QByteArray make_zip_bomb(qint64 inflated_bytes)
{
    const QByteArray head =
        docx_part("document", "<w:body><w:p><w:r><w:t>").chopped(QByteArray("</w:document>").size());
    const QByteArray tail = "</w:t></w:r></w:p></w:body></w:document>";
    QByteArray document(qsizetype(inflated_bytes), 'a');
    document.replace(0, head.size(), head);
    document.replace(document.size() - tail.size(), tail.size(), tail);

    std::vector<std::pair<QString, QByteArray>> parts;
    parts.emplace_back(
        QStringLiteral("[Content_Types].xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>");
    parts.emplace_back(QStringLiteral("_rels/.rels"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                       "Target=\"word/document.xml\"/></Relationships>");
    parts.emplace_back(QStringLiteral("word/document.xml"), document);
    QByteArray zip = make_zip(parts);

    // Make both headers lie about the inflated size of document.xml.
    const QByteArray name = "word/document.xml";
    auto patch = [&](const char* signature, int size_offset, int name_length_offset, int name_offset) {
        for (qsizetype at = zip.indexOf(signature); at >= 0; at = zip.indexOf(signature, at + 4)) {
            const auto* p = reinterpret_cast<const uchar*>(zip.constData() + at);
            const quint16 length = qFromLittleEndian<quint16>(p + name_length_offset);
            if (zip.mid(at + name_offset, length) == name)
                qToLittleEndian<quint32>(1000, reinterpret_cast<uchar*>(zip.data() + at + size_offset));
        }
    };
    patch("PK\x03\x04", 22, 26, 30);
    patch("PK\x01\x02", 24, 28, 46);
    return zip;
}

// ---------------------------------------------------------------- XLSX

namespace {

double excel_serial(const QDateTime& value)
{
    const QDate epoch(1899, 12, 30);
    const qint64 days = epoch.daysTo(value.date());
    const double seconds = QTime(0, 0).secsTo(value.time());
    return double(days) + seconds / 86400.0;
}

} // namespace

QByteArray make_xlsx(const std::vector<XlsxSheet>& sheets)
{
    QStringList shared;
    QHash<QString, int> shared_index;
    auto shared_id = [&](const QString& text) {
        auto it = shared_index.find(text);
        if (it == shared_index.end()) {
            it = shared_index.insert(text, int(shared.size()));
            shared << text;
        }
        return it.value();
    };

    std::vector<std::pair<QString, QByteArray>> parts;
    QByteArray workbook_sheets;
    QByteArray relationships;
    QByteArray overrides;
    const int count = int(sheets.size());
    for (int i = 0; i < count; ++i) {
        const XlsxSheet& sheet = sheets[size_t(i)];
        QByteArray data;
        std::map<int, QByteArray> rows;
        for (const int row : sheet.empty_rows)
            rows[row];
        for (const auto& [row, columns] : sheet.cells) {
            QByteArray& xml = rows[row];
            for (const auto& [column, value] : columns) {
                const QByteArray ref = column_letters(column) + QByteArray::number(row);
                xml += "<c r=\"" + ref + "\"";
                if (const auto* text = std::get_if<QString>(&value)) {
                    xml += " t=\"s\"><v>" + QByteArray::number(shared_id(*text)) + "</v></c>";
                } else if (const auto* inline_text = std::get_if<XlsxInlineString>(&value)) {
                    xml += " t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_escape(inline_text->text) +
                           "</t></is></c>";
                } else if (const auto* number = std::get_if<double>(&value)) {
                    xml += "><v>" + number_text(*number) + "</v></c>";
                } else if (const auto* raw = std::get_if<XlsxRawNumber>(&value)) {
                    xml += "><v>" + raw->stored.toUtf8() + "</v></c>";
                } else if (const auto* logical = std::get_if<bool>(&value)) {
                    xml += QByteArray(" t=\"b\"><v>") + (*logical ? "1" : "0") + "</v></c>";
                } else if (const auto* date = std::get_if<XlsxDate>(&value)) {
                    const bool midnight = date->value.time() == QTime(0, 0);
                    xml += QByteArray(" s=\"") + (midnight ? "1" : "2") + "\"><v>" +
                           number_text(excel_serial(date->value)) + "</v></c>";
                } else {
                    const auto& formula = std::get<XlsxFormula>(value);
                    QByteArray type;
                    QByteArray cached;
                    if (formula.cached) {
                        if (const auto* n = std::get_if<double>(&*formula.cached)) {
                            cached = "<v>" + number_text(*n) + "</v>";
                        } else if (const auto* s = std::get_if<QString>(&*formula.cached)) {
                            type = " t=\"str\"";
                            cached = "<v>" + xml_escape(*s) + "</v>";
                        } else {
                            type = " t=\"b\"";
                            cached = std::get<bool>(*formula.cached) ? "<v>1</v>" : "<v>0</v>";
                        }
                    }
                    xml += type + "><f>" + xml_escape(formula.expression) + "</f>" + cached + "</c>";
                }
            }
        }
        for (const auto& [row, xml] : rows) {
            data += "<row r=\"" + QByteArray::number(row) + "\"";
            data += xml.isEmpty() ? QByteArray(" ht=\"20\" customHeight=\"1\"/>") : QByteArray(">" + xml + "</row>");
        }

        // Part names and ids run backwards to workbook order.
        const QByteArray number = QByteArray::number(count - i);
        const QByteArray part = "worksheets/sheet" + number + ".xml";
        parts.emplace_back(QString::fromLatin1("xl/" + part),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                           "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetData>" +
                               data + "</sheetData></worksheet>");
        workbook_sheets += "<sheet name=\"" + xml_escape(sheet.name) + "\" sheetId=\"" + QByteArray::number(i + 1) +
                           "\" r:id=\"rId" + number + "\"/>";
        relationships += "<Relationship Id=\"rId" + number +
                         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                         "Target=\"" +
                         part + "\"/>";
        overrides += "<Override PartName=\"/xl/" + part +
                     "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    }

    QByteArray strings;
    for (const QString& text : shared)
        strings += "<si><t xml:space=\"preserve\">" + xml_escape(text) + "</t></si>";
    relationships += "<Relationship Id=\"rIdStyles\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                     "Target=\"styles.xml\"/>"
                     "<Relationship Id=\"rIdStrings\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
                     "Target=\"sharedStrings.xml\"/>";

    parts.emplace_back(
        QStringLiteral("[Content_Types].xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
        "<Override PartName=\"/xl/sharedStrings.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>" +
            overrides + "</Types>");
    parts.emplace_back(QStringLiteral("_rels/.rels"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                       "Target=\"xl/workbook.xml\"/></Relationships>");
    parts.emplace_back(QStringLiteral("xl/workbook.xml"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                       "<workbookPr/><sheets>" +
                           workbook_sheets + "</sheets></workbook>");
    parts.emplace_back(QStringLiteral("xl/_rels/workbook.xml.rels"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                           relationships + "</Relationships>");
    parts.emplace_back(
        QStringLiteral("xl/styles.xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\\ hh:mm:ss\"/></numFmts>"
        "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
        "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
        "<borders count=\"1\"><border/></borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
        "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
        "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
        "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
        "</cellXfs></styleSheet>");
    parts.emplace_back(QStringLiteral("xl/sharedStrings.xml"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
                           QByteArray::number(shared.size()) + "\" uniqueCount=\"" + QByteArray::number(shared.size()) +
                           "\">" + strings + "</sst>");
    return make_zip(parts);
}

} // namespace quillby::test
