#pragma once

#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

namespace quillby {

// The one seam for modal boxes, file choosers and modal dialogs: the window asks through it, and
// tests answer through a recorder instead of a real modal loop.
class Prompter {
public:
    virtual ~Prompter() = default;

    virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text);
    virtual void information(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void critical(QWidget* parent, const QString& title, const QString& text);
    virtual QString save_file_name(QWidget* parent, const QString& caption, const QString& proposed,
                                   const QString& filter);
    virtual QString existing_directory(QWidget* parent, const QString& caption, const QString& start);
    // Runs a dialog modally; returns QDialog::Accepted or QDialog::Rejected.
    virtual int run_dialog(QDialog& dialog);
    // Opens a local file in the program the system associates with it; false when none could.
    virtual bool open_file(QWidget* parent, const QString& path);
    // Shows a local folder in the system's file manager; false when it could not.
    virtual bool open_folder(QWidget* parent, const QString& folder);
};

} // namespace quillby
