#include "quillby/ui/message_box.h"

#include "quillby/ui/window_layout.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QUrl>

namespace quillby {

QMessageBox::StandardButton Prompter::question(QWidget* parent, const QString& title, const QString& text)
{
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No);
}

void Prompter::information(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::information(parent, title, text);
}

void Prompter::warning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text);
}

void Prompter::critical(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::critical(parent, title, text);
}

QString Prompter::save_file_name(QWidget* parent, const QString& caption, const QString& proposed,
                                 const QString& filter)
{
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

QString Prompter::existing_directory(QWidget* parent, const QString& caption, const QString& start)
{
    return QFileDialog::getExistingDirectory(parent, caption, start);
}

int Prompter::run_dialog(QDialog& dialog)
{
    fit_to_screen(dialog);
    return dialog.exec();
}

bool Prompter::open_file(QWidget*, const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool Prompter::open_folder(QWidget*, const QString& folder)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace quillby
