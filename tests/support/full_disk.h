#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace quillby::test {

// A file system with little room, for the disk-full trials: a tmpfs of the given size mounted on a
// temporary folder. Mounting needs root and a kernel (or container) that allows it; when it is refused,
// mounted() is false and why() says why, and the folder is an ordinary one.
class SmallFileSystem {
public:
    explicit SmallFileSystem(qint64 bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    [[nodiscard]] bool mounted() const { return m_mounted; }
    [[nodiscard]] const QString& why() const { return m_why; }
    [[nodiscard]] QString path() const { return m_dir.path(); }
    // Makes room: the file system grows to `bytes`, keeping what it holds. Throws std::runtime_error.
    void grow(qint64 bytes);

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_why;
};

// The same trial anywhere: while one of these is alive, this process's writes (write, pwrite, writev)
// into files under `folder` fail with `error` (ENOSPC, EDQUOT) once `room` bytes have been written
// there, as a full disk's would; a write that does not fit is refused whole. Every other write goes
// on as usual. The system calls are interposed in the test program itself, so the code under test, Qt
// and SQLite meet the failure exactly where the system would give it. One at a time.
class FullDiskSeam {
public:
    FullDiskSeam(const QString& folder, qint64 room, int error);
    ~FullDiskSeam();
    FullDiskSeam(const FullDiskSeam&) = delete;
    FullDiskSeam& operator=(const FullDiskSeam&) = delete;

    // Makes room: every later write fits.
    void grow();
    // Writes refused so far.
    [[nodiscard]] int refused() const;
};

} // namespace quillby::test
