#include "quillby/ui/preview_dialog.h"

#include "quillby/analysis/exchange_xml.h"
#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"
#include "quillby/base/file_kinds.h"
#include "quillby/base/text.h"
#include "quillby/filing/processor.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/palette_colours.h"
#include "quillby/ui/preview_explanation.h"
#include "quillby/ui/value_checks.h"
#include "quillby/ui/window_layout.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillby {

namespace {

// The first PDF page is rendered to fit this box; about 100 dots per inch for A4.
constexpr int PAGE_WIDTH = 900;
constexpr int PAGE_HEIGHT = 1200;
// Images whose header promises more than this are not decoded at all.
constexpr int MAX_IMAGE_SIDE = 30000;
constexpr qint64 MAX_IMAGE_PIXELS = qint64(64) << 20;
// Typing in the folder or name looks at the disk once the user pauses.
constexpr int NOTE_DELAY_MS = 250;

// Read-only text that wraps and can be selected, so a long subject is neither clipped nor lost.
QLabel* text_label(const QString& text, const char* name)
{
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The line under a value's edit: the value as it will be stored, with the analysis's marks.
QLabel* status_label(const char* name)
{
    QLabel* label = text_label(QString(), name);
    keep_readable(label, QPalette::Window,
                  [](const QPalette& palette) { return secondary_text(palette, QPalette::Window); });
    return label;
}

// A tool tip is shown as rich text whenever it looks like markup; its lines are escaped and the whole
// is always rich text, so nothing from the document can become a tag or a link.
QString tip(const QStringList& lines)
{
    QStringList escaped;
    for (const QString& line : lines)
        escaped << line.toHtmlEscaped();
    return QStringLiteral("<p style='white-space:pre-wrap'>") + escaped.join(QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

bool has_text_suffix(const QString& suffix)
{
    return has_file_trait(suffix, TextReadable);
}

// Decodes an image within limits: the format must be one of the picture formats, the header's size is
// checked before any pixel is decoded, and large pictures are decoded straight to a reduced size.
QImage read_image(const QString& path, QString* failure)
{
    if (!QFileInfo(path).isFile()) {
        *failure = QStringLiteral("файл не найден");
        return {};
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // Qt names its picture formats as the extensions of the picture kinds.
    if (!reader.canRead() ||
        !has_file_trait(QLatin1Char('.') + QString::fromLatin1(reader.format().toLower()), Picture)) {
        *failure = QStringLiteral("формат изображения не поддерживается");
        return {};
    }
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > MAX_IMAGE_SIDE || size.height() > MAX_IMAGE_SIDE ||
        qint64(size.width()) * size.height() > MAX_IMAGE_PIXELS) {
        *failure = QStringLiteral("изображение слишком велико для предпросмотра");
        return {};
    }
    if (size.width() > MAX_RENDER_SIDE || size.height() > MAX_RENDER_SIDE)
        reader.setScaledSize(size.scaled(MAX_RENDER_SIDE, MAX_RENDER_SIDE, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        *failure = reader.errorString();
    return image;
}

// Pixels arrive as little-endian 0xAARRGGBB words, whatever this machine's byte order.
QImage page_picture(const PageImage& page)
{
    QImage picture(page.width, page.height, QImage::Format_ARGB32);
    const char* at = page.pixels.constData();
    for (int y = 0; y < page.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < page.width; ++x, at += 4)
            line[x] = qFromLittleEndian<quint32>(at);
    }
    return picture;
}

// The corrected values' places in the record and their checks, in the order of PreviewDialog::Value.
constexpr QString Attachment::*VALUE_MEMBERS[] = {&Attachment::company, &Attachment::company_inn,
                                                  &Attachment::document_number, &Attachment::document_date,
                                                  &Attachment::amount};
constexpr CheckedValue (*VALUE_CHECKS[])(const QString&) = {check_company, check_inn, check_document_number,
                                                            check_document_date, check_amount};
// What a screen reader calls each value's edit.
constexpr const char16_t* VALUE_NAMES[] = {u"Компания", u"ИНН", u"Номер документа", u"Дата документа", u"Сумма"};

} // namespace

// A picture scaled to the label's size whenever that changes.
class PreviewDialog::PictureLabel : public QLabel {
public:
    PictureLabel()
    {
        setObjectName(QStringLiteral("picture"));
        setAlignment(Qt::AlignCenter);
        setMinimumSize(320, 420);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setFrameShape(QFrame::StyledPanel);
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
    }
    void set_image(const QImage& image)
    {
        m_image = image;
        rescale();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        rescale();
    }

private:
    void rescale()
    {
        if (m_image.isNull())
            return;
        const QSize room = contentsRect().size() - QSize(8, 8);
        setPixmap(QPixmap::fromImage(
            m_image.scaled(room.expandedTo(QSize(16, 16)), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }

    QImage m_image;
};

// The loader on a thread of its own: reads the staged file once and hands what it found to the dialog.
class PreviewLoader : public QObject {
    Q_OBJECT

public:
    struct Result {
        PreviewContent content;
        PreviewEvidence evidence;
    };
    using Load = std::function<Result()>;

    PreviewLoader(Load load, const std::atomic_bool& stop) : m_load(std::move(load)), m_stop(stop) {}

    void run()
    {
        Result result = m_load();
        // A stopped load belongs to a dialog that is going away.
        if (!m_stop.load())
            Q_EMIT read(result.content, result.evidence);
        Q_EMIT ended();
    }

Q_SIGNALS:
    void read(const quillby::PreviewContent& content, const quillby::PreviewEvidence& evidence);
    void ended();

private:
    Load m_load;
    const std::atomic_bool& m_stop;
};

TextExtractorOptions PreviewDialog::preview_extraction()
{
    TextExtractorOptions options;
    options.time_limit = std::chrono::milliseconds(10000);
    options.memory_limit_mib = 768;
    return options;
}

PreviewContent PreviewDialog::load(const QString& path, TextExtractorOptions extraction,
                                   const std::vector<OwnOrganisation>& own, const std::atomic_bool* stop)
{
    PreviewContent out;
    const QString suffix = lower_suffix(path);
    if (suffix == QLatin1String(".xml")) {
        out.structured = read_exchange_xml(path, own);
        return out;
    }
    // What intake recognised in a scan is shown from its remembered text; the preview never recognises.
    const auto use_recognised = [&] {
        if (extraction.recognition_cache.isEmpty() || !wants_recognition(path, out.text.text))
            return;
        if (const std::optional<QString> known = recognised_text(extraction.recognition_cache, file_sha256(path));
            known && !known->isEmpty()) {
            out.text = {*known, {}};
            out.recognised = true;
        }
    };
    if (is_image_suffix(suffix)) {
        out.picture = read_image(path, &out.failure);
        use_recognised();
        return out;
    }
    if (!has_text_suffix(suffix))
        return out;
    TextExtractor extractor(extraction);
    out.text = extractor.extract_document(path, stop);
    use_recognised();
    if (suffix == QLatin1String(".pdf")) {
        const PageImage page = extractor.render_first_page(path, PAGE_WIDTH, PAGE_HEIGHT, stop);
        if (page.empty())
            out.failure = QStringLiteral("страницу не удалось отрисовать");
        else
            out.picture = page_picture(page);
    }
    return out;
}

PreviewDialog::PreviewDialog(const Attachment& item, QWidget* parent)
    : QDialog(parent), m_original(item), m_item(item), m_own_prompter(std::make_unique<Prompter>())
{
    m_prompter = m_own_prompter.get();
    build(preview_extraction());
}

PreviewDialog::PreviewDialog(const Attachment& item, QWidget* parent, Prompter& prompter,
                             TextExtractorOptions extraction, Suggest suggest, std::vector<OwnOrganisation> own)
    : QDialog(parent), m_original(item), m_item(item), m_suggest(std::move(suggest)), m_own(std::move(own)),
      m_prompter(&prompter)
{
    build(std::move(extraction));
}

void PreviewDialog::build(TextExtractorOptions extraction)
{
    const Attachment& item = m_item;
    setWindowTitle(QStringLiteral("Preview — проверьте действие"));
    // Wider and taller than the rows alone need: the picture of the document sits beside them. Still
    // inside a 1280x800 screen with its panel and the window's frame, and never beyond a smaller one.
    fit_to_screen(*this, QSize(1120, 720));

    const QString suffix = lower_suffix(item.staging_path.isEmpty() ? item.original_filename : item.staging_path);
    const bool dangerous = item.status == AttachmentStatus::Dangerous || is_dangerous_extension(suffix);
    const bool staged = QFileInfo(item.staging_path).isFile();

    auto* columns = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    columns->addLayout(left, 5);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    left->addLayout(form);
    build_rows(form);
    build_destination(form);
    build_sources(left);
    auto* right = new QVBoxLayout;
    columns->addLayout(right, 4);
    build_document_side(left, right, suffix);
    build_buttons(left, right);

    m_note_timer = new QTimer(this);
    m_note_timer->setSingleShot(true);
    m_note_timer->setInterval(NOTE_DELAY_MS);
    connect(m_note_timer, &QTimer::timeout, this, &PreviewDialog::update_destination);
    connect(m_folder, &QLineEdit::textChanged, m_note_timer, qOverload<>(&QTimer::start));
    connect(m_filename, &QLineEdit::textChanged, m_note_timer, qOverload<>(&QTimer::start));
    update_destination();

    // Rows and tool tips from the names alone first; the text refines them when it arrives.
    show_content({}, gather_evidence(m_original, {}, {}, std::nullopt, false, false, m_own));
    start_loading(std::move(extraction), suffix, dangerous, staged);
}

QLineEdit* PreviewDialog::value_edit(Value value, const char* name, const char* error_name, const QString& hint)
{
    auto* edit = new QLineEdit(m_original.*VALUE_MEMBERS[value]);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(hint);
    edit->setAccessibleName(QString::fromUtf16(VALUE_NAMES[value]));
    edit->setAccessibleDescription(hint);
    auto* error = text_label(QString(), error_name);
    keep_readable(error, QPalette::Window, error_text);
    error->hide();
    m_values[value] = {edit, error, true};
    connect(edit, &QLineEdit::textChanged, this, [this, value] { value_edited(value); });
    return edit;
}

void PreviewDialog::value_row(QFormLayout* form, const QString& title,
                              std::initializer_list<std::pair<QLineEdit*, int>> edits, QLabel* status,
                              std::initializer_list<Value> values)
{
    auto* line = new QHBoxLayout;
    for (const auto& [edit, stretch] : edits)
        line->addWidget(edit, stretch);
    auto* cell = new QVBoxLayout;
    cell->setSpacing(1);
    cell->addLayout(line);
    if (status)
        cell->addWidget(status);
    for (const Value value : values)
        cell->addWidget(m_values[value].error);
    form->addRow(title, cell);
}

void PreviewDialog::build_rows(QFormLayout* form)
{
    const Attachment& item = m_item;
    form->addRow(QStringLiteral("Найдено"), text_label(item.original_filename, "found"));
    form->addRow(QStringLiteral("Отправитель"), text_label(item.sender, "sender"));
    form->addRow(QStringLiteral("Тема"), text_label(item.subject, "subject"));
    m_category = text_label(category_row(item), "category");
    form->addRow(QStringLiteral("Категория / confidence"), m_category);
    // Each value is corrected in its edit; the line beside it shows it as it will be stored, with the
    // marks of the analysis, and why it cannot be stored when it cannot.
    m_company = status_label("company");
    value_row(form, QStringLiteral("Компания"),
              {{value_edit(Company, "company_edit", "company_error", QStringLiteral("ООО «Название»")), 3}}, m_company,
              {Company});
    value_row(form, QStringLiteral("ИНН"),
              {{value_edit(Inn, "inn_edit", "inn_error", QStringLiteral("10 или 12 цифр")), 3}}, nullptr, {Inn});
    m_number_date = status_label("number_date");
    value_row(form, QStringLiteral("Номер / дата"),
              {{value_edit(Number, "number_edit", "number_error", QStringLiteral("номер")), 2},
               {value_edit(Date, "date_edit", "date_error", QStringLiteral("ДД.ММ.ГГГГ")), 1}},
              m_number_date, {Number, Date});
    // A whole date in either form stays readable however narrow the number leaves it.
    m_values[Date].edit->setMinimumWidth(
        m_values[Date].edit->fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000")) + 24);
    m_amount = status_label("amount");
    value_row(form, QStringLiteral("Сумма"),
              {{value_edit(Amount, "amount_edit", "amount_error", QStringLiteral("12 345,67")), 3}}, m_amount,
              {Amount});
}

void PreviewDialog::build_destination(QFormLayout* form)
{
    const Attachment& item = m_item;
    m_folder = new QLineEdit(item.suggested_folder);
    m_folder->setObjectName(QStringLiteral("folder"));
    m_folder->setAccessibleName(QStringLiteral("Сохранить в папку"));
    auto* choose = new QPushButton(QStringLiteral("…"));
    choose->setObjectName(QStringLiteral("choose_folder"));
    choose->setToolTip(QStringLiteral("Выбрать папку"));
    choose->setAccessibleName(QStringLiteral("Выбрать папку"));
    connect(choose, &QPushButton::clicked, this, &PreviewDialog::choose_folder);
    auto* folder_row = new QHBoxLayout;
    choose->setFixedWidth(choose->fontMetrics().horizontalAdvance(QStringLiteral("…")) + 24);
    folder_row->addWidget(m_folder, 1);
    folder_row->addWidget(choose);
    form->addRow(QStringLiteral("Сохранить в"), folder_row);
    m_filename = new QLineEdit(item.suggested_name);
    m_filename->setObjectName(QStringLiteral("filename"));
    m_filename->setAccessibleName(QStringLiteral("Имя файла"));
    form->addRow(QStringLiteral("Имя файла"), m_filename);
    m_note = text_label(QString(), "destination_note");
    m_note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_note->setVisible(false);
    form->addRow(QString(), m_note);
    m_filed_before = text_label(QString(), "filed_before");
    m_filed_before->setStyleSheet(QStringLiteral("QLabel { color: palette(link); }"));
    m_filed_before->setVisible(false);
    form->addRow(QString(), m_filed_before);
    m_make_rule = new QCheckBox(QStringLiteral("Создать правило из исправления"));
    m_make_rule->setObjectName(QStringLiteral("make_rule"));
    m_make_rule->setAccessibleName(QStringLiteral("Создать правило из исправления"));
    m_make_rule->setEnabled(false);
    m_make_rule->setToolTip(QStringLiteral("Следующие письма от этого отправителя лягут так же, как вы исправили. "
                                           "Правило покажется перед сохранением."));
    m_make_rule->setAccessibleDescription(m_make_rule->toolTip());
    connect(m_folder, &QLineEdit::textChanged, this, &PreviewDialog::update_offer);
    connect(m_filename, &QLineEdit::textChanged, this, &PreviewDialog::update_offer);
    // Only typing counts as the user's own choice; a new suggestion put in by resuggest() does not.
    // Typing the suggestion back lets the edit follow again.
    connect(m_folder, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_folder_by_hand = text != m_item.suggested_folder; });
    connect(m_filename, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_name_by_hand = text != m_item.suggested_name; });
    form->addRow(QString(), m_make_rule);
}

void PreviewDialog::build_sources(QVBoxLayout* left)
{
    // Where each value came from, readable without hovering over every row.
    auto* sources_box = new QGroupBox(QStringLiteral("Откуда значения"));
    auto* sources_layout = new QVBoxLayout(sources_box);
    m_sources = text_label(QString(), "sources");
    sources_layout->addWidget(m_sources);
    left->addWidget(sources_box);
}

void PreviewDialog::build_document_side(QVBoxLayout* left, QVBoxLayout* right, const QString& suffix)
{
    m_excerpt = new QPlainTextEdit;
    m_excerpt->setObjectName(QStringLiteral("excerpt"));
    m_excerpt->setReadOnly(true);
    m_excerpt->setAccessibleName(QStringLiteral("Текст документа"));
    m_excerpt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_excerpt->setPlaceholderText(QStringLiteral("Загрузка текста…"));
    m_legend = new QLabel(QStringLiteral("Выделено: ") + [this] {
        // The legend's swatches are the excerpt's own colours, with the excerpt's text on them.
        const QPalette palette = m_excerpt->palette();
        QStringList parts;
        for (const ExcerptMark& mark : EXCERPT_MARKS)
            parts << QStringLiteral("<span style='background:%1; color:%2'>&nbsp;%3&nbsp;</span>")
                         .arg(tinted_background(QColor(QLatin1String(mark.colour)), palette).name(),
                              palette.color(QPalette::Text).name(), QString::fromUtf8(mark.name));
        return parts.join(QLatin1Char(' '));
    }());
    m_legend->setObjectName(QStringLiteral("excerpt_legend"));
    m_legend->setTextFormat(Qt::RichText);
    auto* text_box = new QVBoxLayout;
    text_box->addWidget(m_excerpt, 1);
    text_box->addWidget(m_legend);

    m_picture = new PictureLabel;
    m_picture->setText(QStringLiteral("Загрузка…"));
    right->addWidget(m_picture, 1);
    if (suffix == QLatin1String(".pdf")) {
        // The page on the right; its text below the rows, to see where values came from.
        left->addLayout(text_box, 1);
    } else if (is_image_suffix(suffix)) {
        // An image has text only when intake recognised it; the excerpt shows then.
        left->addLayout(text_box, 1);
        m_excerpt->hide();
        m_legend->hide();
        left->addStretch(1);
    } else {
        // Office and text files: the start of their text is the picture.
        m_picture->hide();
        right->addLayout(text_box, 1);
        left->addStretch(1);
    }
}

void PreviewDialog::build_buttons(QVBoxLayout* left, QVBoxLayout* right)
{
    // Opening belongs to the document shown, so it sits under it, apart from the decision buttons.
    m_open = new QPushButton(QStringLiteral("Открыть"));
    m_open->setObjectName(QStringLiteral("open"));
    m_open->setAccessibleName(QStringLiteral("Открыть полученный файл"));
    auto* open_row = new QHBoxLayout;
    open_row->addStretch(1);
    open_row->addWidget(m_open);
    right->addLayout(open_row);

    auto* buttons = new QDialogButtonBox;
    buttons->setObjectName(QStringLiteral("buttons"));
    m_apply = buttons->addButton(QStringLiteral("Применить"), QDialogButtonBox::AcceptRole);
    m_apply->setObjectName(QStringLiteral("apply"));
    m_apply->setAccessibleName(QStringLiteral("Применить: подшить"));
    QPushButton* skip = buttons->addButton(QStringLiteral("Пропустить"), QDialogButtonBox::RejectRole);
    skip->setObjectName(QStringLiteral("skip"));
    skip->setAccessibleName(QStringLiteral("Пропустить"));
    const QString refusal = staged_open_refusal(m_item);
    m_open->setEnabled(refusal.isEmpty());
    m_open->setToolTip(refusal.isEmpty() ? QStringLiteral("Открыть полученную копию в программе просмотра") : refusal);
    m_open->setAccessibleDescription(m_open->toolTip());
    connect(m_open, &QPushButton::clicked, this, &PreviewDialog::open_staged);
    // Enter in an edit presses the default button too: an invalid value is never accepted.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (m_apply->isEnabled())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    left->addWidget(buttons);
}

void PreviewDialog::start_loading(TextExtractorOptions extraction, const QString& suffix, bool dangerous, bool staged)
{
    if (dangerous || !staged) {
        m_picture->setText(dangerous ? QStringLiteral("Исполняемый файл — не открывается и не показывается")
                                     : QStringLiteral("Полученная копия не найдена"));
        m_excerpt->setPlaceholderText(QStringLiteral("Текст недоступен"));
        m_loaded = true;
        return;
    }
    const bool exchange_xml = suffix == QLatin1String(".xml");
    if (exchange_xml)
        m_excerpt->setPlaceholderText(QStringLiteral("Электронный документ: значения — из его XML"));
    if (!has_text_suffix(suffix) && !is_image_suffix(suffix) && !exchange_xml) {
        m_excerpt->setPlaceholderText(QStringLiteral("Текст из файлов этого типа не извлекается"));
        m_loaded = true;
        return;
    }
    const QString path = m_item.staging_path;
    auto* loader = new PreviewLoader(
        [path, extraction = std::move(extraction), own = m_own, original = m_original, stop = &m_stop]() mutable {
            PreviewLoader::Result result;
            try {
                result.content = load(path, std::move(extraction), own, stop);
                result.evidence = gather_evidence(original, result.content.text.text, result.content.text.page_starts,
                                                  result.content.structured, result.content.recognised, true, own);
            } catch (const std::exception& e) {
                result.content.failure = message_of(e);
                result.evidence = gather_evidence(original, {}, {}, std::nullopt, false, true, own);
            }
            return result;
        },
        m_stop);
    // Queued from the loader's thread; a dialog that is gone hears nothing.
    connect(loader, &PreviewLoader::read, this, [this](const PreviewContent& content, const PreviewEvidence& evidence) {
        show_content(content, evidence);
    });
    m_loader.start(loader, &PreviewLoader::run, &PreviewLoader::ended);
}

PreviewDialog::~PreviewDialog()
{
    // The reading ends within moments of the stop; the thread must be done before the dialog goes.
    m_stop = true;
    m_loader.wait();
}

void PreviewDialog::show_content(const PreviewContent& content, PreviewEvidence evidence)
{
    const bool final = evidence.final;
    m_explained = std::move(evidence);
    describe();

    if (!content.picture.isNull())
        m_picture->set_image(content.picture);
    else if (!content.failure.isEmpty())
        m_picture->setText(QString(QStringLiteral("Предпросмотр недоступен: ") + content.failure));
    show_excerpt(content, final);

    if (final) {
        m_loaded = true;
        Q_EMIT loaded();
    }
}

void PreviewDialog::show_excerpt(const PreviewContent& content, bool final)
{
    if (content.recognised) {
        m_excerpt->show();
        m_legend->show();
    }
    const PreviewExcerpt excerpt = preview_excerpt(content.text.text, content.text.page_starts, content.recognised,
                                                   content.structured, EXCERPT_CHARS);
    m_excerpt->setPlainText(excerpt.text);
    if (final && content.text.text.isEmpty() && !content.structured)
        m_excerpt->setPlaceholderText(QStringLiteral("Текст не извлечён"));
    QList<QTextEdit::ExtraSelection> selections;
    for (const HighlightSpan& span : highlight_spans(excerpt.segments, m_original, m_explained)) {
        QTextEdit::ExtraSelection selection;
        selection.cursor = QTextCursor(m_excerpt->document());
        selection.cursor.setPosition(int(span.start));
        selection.cursor.setPosition(int(span.end), QTextCursor::KeepAnchor);
        selection.format.setBackground(tinted_background(QColor(QLatin1String(span.colour)), m_excerpt->palette()));
        selection.format.setForeground(m_excerpt->palette().color(QPalette::Text));
        selections << selection;
    }
    m_excerpt->setExtraSelections(selections);
}

void PreviewDialog::describe()
{
    const PreviewExplanation x =
        explain_preview(m_original, m_item, m_explained,
                        {changed(Company), changed(Inn), changed(Number), changed(Date), changed(Amount)});
    m_category->setText(x.category_row);
    m_company->setText(x.company_row);
    m_number_date->setText(x.number_date_row);
    m_amount->setText(x.amount_row);
    m_category->setToolTip(tip(x.category));
    m_company->setToolTip(tip(x.company.lines));
    m_values[Inn].edit->setToolTip(tip(x.inn));
    m_number_date->setToolTip(tip(x.number_date.lines));
    m_amount->setToolTip(tip(x.amount.lines));
    m_sources->setText(x.sources.join(QLatin1Char('\n')));
}

bool PreviewDialog::changed(Value value) const
{
    return m_item.*VALUE_MEMBERS[value] != m_original.*VALUE_MEMBERS[value];
}

void PreviewDialog::value_edited(Value value)
{
    ValueField& field = m_values[value];
    QString Attachment::*const member = VALUE_MEMBERS[value];
    const QString text = field.edit->text();
    // The stored value is taken back as it is: filing it was possible before anything was corrected.
    const CheckedValue checked = text == m_original.*member ? CheckedValue{text, {}} : VALUE_CHECKS[value](text);
    field.valid = checked.error.isEmpty();
    field.error->setText(checked.error);
    field.error->setVisible(!field.valid);
    m_apply->setEnabled(std::all_of(m_values.begin(), m_values.end(), [](const ValueField& f) { return f.valid; }));
    if (!field.valid || m_item.*member == checked.value)
        return;
    m_item.*member = checked.value;
    if (value == Amount) {
        // An amount typed where none was read is in roubles, as the analysis assumes for one without a currency.
        m_item.currency = checked.value == m_original.amount ? m_original.currency
                          : checked.value.isEmpty()          ? QString()
                          : m_original.currency.isEmpty()    ? QStringLiteral("RUB")
                                                             : m_original.currency;
    }
    resuggest();
    describe();
}

void PreviewDialog::resuggest()
{
    if (!m_suggest)
        return;
    Attachment next = m_item;
    try {
        m_suggest(next);
    } catch (const std::exception& e) {
        // The last suggestion stays; the note says why it no longer follows.
        m_suggest_failure = message_of(e);
        update_destination();
        return;
    }
    const bool failed_before = !m_suggest_failure.isEmpty();
    m_suggest_failure.clear();
    m_item = next;
    if (!m_folder_by_hand)
        m_folder->setText(m_item.suggested_folder);
    if (!m_name_by_hand)
        m_filename->setText(m_item.suggested_name);
    update_offer();
    if (failed_before)
        update_destination();
}

void PreviewDialog::update_offer()
{
    const bool corrected = m_folder->text() != m_item.suggested_folder || m_filename->text() != m_item.suggested_name;
    m_make_rule->setEnabled(corrected);
    if (!corrected)
        m_make_rule->setChecked(false);
}

void PreviewDialog::update_destination()
{
    QString note;
    QString detail;
    try {
        const DestinationPlan plan = plan_destination(m_folder->text(), m_filename->text());
        QStringList lines;
        if (!m_suggest_failure.isEmpty())
            lines << QString(QStringLiteral("Предложение не обновлено: ") + m_suggest_failure);
        const QString identical = find_identical(plan.folder, m_item.checksum, m_item.size);
        if (!identical.isEmpty()) {
            lines << QStringLiteral("Такой же файл уже лежит в этой папке");
            detail = QDir::toNativeSeparators(identical);
        }
        if (plan.destination != plan.wanted)
            lines << QString(QStringLiteral("Файл с таким именем уже есть — будет сохранён как «") +
                             file_name(plan.destination) + QStringLiteral("»"));
        note = lines.join(QLatin1Char('\n'));
    } catch (const std::exception& e) {
        note = message_of(e);
    }
    m_note->setText(note);
    m_note->setToolTip(detail.isEmpty() ? QString() : tip({detail}));
    m_note->setVisible(!note.isEmpty());
}

void PreviewDialog::warn_filed_before(const QString& text)
{
    m_filed_before->setText(text);
    m_filed_before->setVisible(!text.isEmpty());
}

void PreviewDialog::choose_folder()
{
    const QString folder = m_prompter->existing_directory(this, QStringLiteral("Сохранить в"), m_folder->text());
    if (folder.isEmpty())
        return;
    m_folder->setText(QDir::toNativeSeparators(folder));
    m_folder_by_hand = m_folder->text() != m_item.suggested_folder;
}

void PreviewDialog::open_staged()
{
    if (!m_open->isEnabled())
        return;
    if (!m_prompter->open_file(this, m_item.staging_path))
        m_prompter->warning(this, QStringLiteral("Открыть"),
                            QString(QStringLiteral("Нет программы для просмотра этого файла: ") +
                                    QDir::toNativeSeparators(m_item.staging_path)));
}

} // namespace quillby

#include "preview_dialog.moc"
