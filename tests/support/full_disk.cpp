#include "full_disk.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quillby::test {

namespace {

QByteArray tmpfs_options(qint64 bytes)
{
    return "size=" + QByteArray::number(bytes) + ",mode=0777";
}

// The seam's state. The interposed calls read it on every write, from any thread.
struct Seam {
    std::atomic_bool active{false};
    std::atomic<qint64> room{0};
    std::atomic_int error{0};
    std::atomic_int refused{0};
    std::mutex mutex;  // guards folder
    QByteArray folder; // with a final '/'
};

Seam& seam()
{
    static Seam instance;
    return instance;
}

// Whether descriptor fd names a file under the seam's folder.
bool under_seam(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    const std::lock_guard lock(seam().mutex);
    return QByteArray(target, static_cast<qsizetype>(length)).startsWith(seam().folder);
}

// false, with errno set, when a write of bytes to fd is to be refused.
bool admitted(int fd, size_t bytes)
{
    Seam& s = seam();
    if (!s.active.load() || bytes == 0 || !under_seam(fd))
        return true;
    qint64 room = s.room.load();
    while (true) {
        if (room < static_cast<qint64>(bytes)) {
            ++s.refused;
            errno = s.error.load();
            return false;
        }
        if (s.room.compare_exchange_weak(room, room - static_cast<qint64>(bytes)))
            return true;
    }
}

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

SmallFileSystem::SmallFileSystem(qint64 bytes)
{
    const QByteArray target = QFile::encodeName(m_dir.path());
    if (::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, tmpfs_options(bytes).constData()) == 0) {
        m_mounted = true;
        return;
    }
    m_why =
        QString(QStringLiteral("mounting a tmpfs is refused here: ") + QString::fromLocal8Bit(std::strerror(errno)));
}

SmallFileSystem::~SmallFileSystem()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
}

void SmallFileSystem::grow(qint64 bytes)
{
    if (!m_mounted)
        throw std::runtime_error("no file system of its own to grow");
    if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                tmpfs_options(bytes).constData()) != 0)
        throw std::runtime_error(std::string("cannot grow the tmpfs: ") + std::strerror(errno));
}

FullDiskSeam::FullDiskSeam(const QString& folder, qint64 room, int error)
{
    Seam& s = seam();
    if (s.active.load())
        throw std::logic_error("one FullDiskSeam at a time");
    {
        const std::lock_guard lock(s.mutex);
        s.folder = QFile::encodeName(QDir(folder).canonicalPath()) + '/';
    }
    s.room.store(room);
    s.error.store(error);
    s.refused.store(0);
    s.active.store(true);
}

FullDiskSeam::~FullDiskSeam()
{
    seam().active.store(false);
}

void FullDiskSeam::grow()
{
    seam().room.store(std::numeric_limits<qint64>::max() / 2);
}

int FullDiskSeam::refused() const
{
    return seam().refused.load();
}

} // namespace quillby::test

// The interposed calls. The program's own definitions come first in the lookup, so Qt, SQLite and the
// application's libraries reach these; each hands over to the C library's own unless it refuses.
extern "C" {

ssize_t write(int fd, const void* data, size_t bytes)
{
    static const auto next = quillby::test::real<ssize_t (*)(int, const void*, size_t)>("write");
    if (!quillby::test::admitted(fd, bytes))
        return -1;
    return next(fd, data, bytes);
}

ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset)
{
    static const auto next = quillby::test::real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (!quillby::test::admitted(fd, bytes))
        return -1;
    return next(fd, data, bytes, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset)
{
    static const auto next = quillby::test::real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (!quillby::test::admitted(fd, bytes))
        return -1;
    return next(fd, data, bytes, offset);
}

ssize_t writev(int fd, const struct iovec* pieces, int count)
{
    static const auto next = quillby::test::real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    size_t bytes = 0;
    for (int i = 0; i < count; ++i)
        bytes += pieces[i].iov_len;
    if (!quillby::test::admitted(fd, bytes))
        return -1;
    return next(fd, pieces, count);
}

} // extern "C"
