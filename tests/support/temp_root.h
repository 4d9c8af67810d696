#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

namespace quillby::test {

// A temporary folder removed with the object; path() is absolute.
class TempRoot {
public:
    TempRoot() { dir.setAutoRemove(true); }
    [[nodiscard]] QString path() const { return dir.path(); }
    [[nodiscard]] QString file(const QString& name) const { return QDir(dir.path()).filePath(name); }
    [[nodiscard]] bool valid() const { return dir.isValid(); }

private:
    QTemporaryDir dir;
};

// Writes bytes to a file, creating missing folders; returns the path.
QString write_file(const QString& path, const QByteArray& bytes);

} // namespace quillby::test
