#pragma once

#include "quillby/base/models.h"

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace quillby {

// Shows what was found in one attachment and lets the user correct where it goes before filing.
class PreviewDialog : public QDialog {
    Q_OBJECT

public:
    // item: the record after rule evaluation.
    PreviewDialog(const Attachment& item, QWidget* parent);

    [[nodiscard]] QLineEdit* folder() const { return m_folder; }
    [[nodiscard]] QLineEdit* filename() const { return m_filename; }
    [[nodiscard]] QPushButton* apply() const { return m_apply; }

private:
    QLineEdit* m_folder = nullptr;
    QLineEdit* m_filename = nullptr;
    QPushButton* m_apply = nullptr;
};

} // namespace quillby
