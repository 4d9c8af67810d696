#pragma once

#include "quillby/analysis/document_reader.h"
#include "quillby/analysis/extraction.h"
#include "quillby/analysis/parsing.h"
#include "quillby/base/models.h"
#include "quillby/base/worker_thread.h"
#include "quillby/ui/preview_explanation.h"

#include <QDialog>
#include <QImage>

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace quillby {

class Prompter;

// What the preview reads from the staged file, off the GUI thread.
struct PreviewContent {
    ExtractedText text;
    QImage picture;          // the first PDF page or the image itself, at most MAX_RENDER_SIDE on a side
    QString failure;         // why there is no picture when one was expected
    bool recognised = false; // the text is what recognition read from the scan at intake
    // An exchange-format e-document as its XML says; it has no text of its own.
    std::optional<DocumentReading> structured;
};

// Shows what was found in one attachment and lets the user correct its values and where it goes before
// filing.
class PreviewDialog : public QDialog {
    Q_OBJECT

public:
    // Characters of the extracted text shown in the excerpt.
    static constexpr int EXCERPT_CHARS = 4000;

    // item: the record after rule evaluation. The staged file is read by a helper process (text,
    // PDF page) or, for images, decoded within size limits; nothing in it is run.
    PreviewDialog(const Attachment& item, QWidget* parent);
    // prompter: where the folder chooser and the system viewer go.
    // suggest: fills the record's suggested_folder and suggested_name (and what else the rules decide)
    // anew after the user corrected one of its values; without it the suggestion stays as given.
    // own: the user's organisations, which decide the counterparty when the document is read again.
    using Suggest = std::function<void(Attachment&)>;
    PreviewDialog(const Attachment& item, QWidget* parent, Prompter& prompter,
                  TextExtractorOptions extraction = preview_extraction(), Suggest suggest = {},
                  std::vector<OwnOrganisation> own = {});
    ~PreviewDialog() override;
    PreviewDialog(const PreviewDialog&) = delete;
    PreviewDialog& operator=(const PreviewDialog&) = delete;

    [[nodiscard]] QLineEdit* folder() const { return m_folder; }
    [[nodiscard]] QLineEdit* filename() const { return m_filename; }
    [[nodiscard]] QPushButton* apply() const { return m_apply; }
    // Offered once the folder or the name differs from the suggestion; unchecked until the user asks.
    [[nodiscard]] QCheckBox* make_rule() const { return m_make_rule; }
    // The record with the user's corrections in their stored form, and the suggestion that follows them.
    [[nodiscard]] Attachment corrected() const { return m_item; }

    // Says that a filed document looks like this one (same counterparty, number and date in other
    // bytes); filing stays possible. Empty text takes the warning away.
    void warn_filed_before(const QString& text);
    [[nodiscard]] QLabel* filed_before() const { return m_filed_before; }

    // True once the staged file has been read (or given up) and the rows show the analysis.
    [[nodiscard]] bool is_loaded() const { return m_loaded; }

    // Helper limits for the preview: shorter than intake's, and never unprotected in this process.
    [[nodiscard]] static TextExtractorOptions preview_extraction();

Q_SIGNALS:
    void loaded();

private:
    // Reads the staged file (on the loader thread); stop ends it early.
    [[nodiscard]] static PreviewContent load(const QString& path, TextExtractorOptions extraction,
                                             const std::vector<OwnOrganisation>& own, const std::atomic_bool* stop);
    void build(TextExtractorOptions extraction);
    class PictureLabel;
    // The values the user can correct, in the order of their rows.
    enum Value { Company, Inn, Number, Date, Amount, VALUE_COUNT };
    struct ValueField {
        QLineEdit* edit = nullptr;
        QLabel* error = nullptr;
        bool valid = true;
    };
    // The parts of the dialog, in the order they are laid out.
    void build_rows(QFormLayout* form);
    [[nodiscard]] QLineEdit* value_edit(Value value, const char* name, const char* error_name, const QString& hint);
    // One form row: the edits side by side, the status line under them, then the errors.
    void value_row(QFormLayout* form, const QString& title, std::initializer_list<std::pair<QLineEdit*, int>> edits,
                   QLabel* status, std::initializer_list<Value> values);
    void build_destination(QFormLayout* form);
    void build_sources(QVBoxLayout* left);
    void build_document_side(QVBoxLayout* left, QVBoxLayout* right, const QString& suffix);
    void build_buttons(QVBoxLayout* left, QVBoxLayout* right);
    // Starts the loader thread when the staged file can be read; else says why nothing will show.
    void start_loading(TextExtractorOptions extraction, const QString& suffix, bool dangerous, bool staged);
    // evidence.final: the staged file has been read; before that the rows are explained from the names
    // alone. The evidence is gathered where the content was read, so the GUI thread analyses nothing.
    void show_content(const PreviewContent& content, PreviewEvidence evidence);
    // The start of the text, page marks between PDF pages, the found values highlighted.
    void show_excerpt(const PreviewContent& content, bool final);
    // The rows' marks, tool tips and "Откуда значения" for the values as they are now.
    void describe();
    [[nodiscard]] bool changed(Value value) const;
    void value_edited(Value value);
    void resuggest();
    void update_offer();
    void update_destination();
    void choose_folder();
    void open_staged();

    Attachment m_original; // as given: what "исправлено вручную" is measured against
    Attachment m_item;     // with the user's valid corrections
    Suggest m_suggest;
    std::vector<OwnOrganisation> m_own;
    PreviewEvidence m_explained;
    std::array<ValueField, VALUE_COUNT> m_values;
    // Set once the user typed or chose a folder or a name of their own: a new suggestion leaves it be.
    bool m_folder_by_hand = false;
    bool m_name_by_hand = false;
    QString m_suggest_failure;
    Prompter* m_prompter = nullptr;
    std::unique_ptr<Prompter> m_own_prompter;
    QLineEdit* m_folder = nullptr;
    QLineEdit* m_filename = nullptr;
    QPushButton* m_apply = nullptr;
    QCheckBox* m_make_rule = nullptr;
    QPushButton* m_open = nullptr;
    PictureLabel* m_picture = nullptr;
    QPlainTextEdit* m_excerpt = nullptr;
    QLabel* m_legend = nullptr;
    QLabel* m_category = nullptr;
    QLabel* m_company = nullptr;
    QLabel* m_number_date = nullptr;
    QLabel* m_amount = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_filed_before = nullptr;
    QLabel* m_sources = nullptr;
    QTimer* m_note_timer = nullptr;
    bool m_loaded = false;
    // Set when the dialog goes: the loader stops reading. Declared before the loader, which uses it.
    std::atomic_bool m_stop = false;
    WorkerThread m_loader;
};

} // namespace quillby
