/*
 * Implements the platform functions with POSIX calls: file writing and renaming, error texts,
 * process limits, and the helper process with its channel. File calls hand back errno values,
 * which throw_file_error() turns into exceptions. ChildProcess::start() spawns the helper with one
 * end of a socket pair as its standard input and output; write_all() and read_some() then use the
 * other end, and finish(), ending() and the destructor all go through reap() to collect its exit
 * status. Once reap() has succeeded the process id is not signalled again.
 */
#include "quillby/base/platform.h"

#include "quillby/base/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <malloc.h>
#include <sys/prctl.h>
#endif

// POSIX has the program declare this itself; start() reads it to build the helper's environment.
extern char** environ;

namespace quillby::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

} // namespace

QString system_message(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool is_disk_full(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// The numbers of other categories are not errno values, so an equal number there would mean
// something else.
bool is_disk_full(const std::error_code& error)
{
    return (error.category() == std::generic_category() || error.category() == std::system_category()) &&
           is_disk_full(error.value());
}

// The folder is used just for a full disk; in the other case `what` must already carry the path.
void throw_file_error(const QString& what, const QString& folder, int error)
{
    if (is_disk_full(error))
        throw DiskFullError(QDir::toNativeSeparators(folder), system_message(error));
    throw FileSystemError(QString(what + QStringLiteral(": ") + system_message(error)));
}

void throw_file_error(const QString& what, const QString& folder, const std::error_code& error)
{
    if (is_disk_full(error))
        throw DiskFullError(QDir::toNativeSeparators(folder), system_message(error.value()));
    throw FileSystemError(QString(what + QStringLiteral(": ") + QString::fromLocal8Bit(error.message().c_str())));
}

void create_folders(const QString& folder)
{
    // Passing an error_code keeps std::filesystem from throwing its own exception type. A folder
    // that already exists is no error.
    std::error_code error;
    std::filesystem::create_directories(fs_path(folder), error);
    if (error)
        throw_file_error(QString(QStringLiteral("Cannot create the folder ") + QDir::toNativeSeparators(folder)),
                         folder, error);
}

// The system may take less than was offered: if 4096 of 10000 bytes go, the next round offers the
// remaining 5904 from where it stopped. A size of 0 succeeds without a call.
int write_all(int handle, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(handle, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A regular file that takes nothing and names no reason: stop rather than spin.
        if (written == 0)
            return EIO;
        data += written;
        size -= written;
    }
    return 0;
}

// The result is lost here, so a caller who must know that the data was accepted calls close()
// itself beforehand.
OutputFile::~OutputFile()
{
    close();
}

int OutputFile::open(const QString& path, bool exclusive)
{
    // An object can be reused; the earlier descriptor would leak if it were overwritten.
    close();
    // O_EXCL makes the check for an existing file and its creation one step, so no other process
    // can slip in between. O_CLOEXEC keeps the descriptor out of a spawned helper. The process's
    // umask narrows the mode 0666.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    do {
        m_handle = ::open(QFile::encodeName(path).constData(), flags, 0666);
    } while (m_handle < 0 && errno == EINTR);
    return m_handle < 0 ? errno : 0;
}

int OutputFile::sync()
{
    // fdatasync() leaves out metadata such as timestamps but does flush a changed file size, which
    // reading the data back needs. On a closed file the handle is -1 and EBADF comes back.
    return ::fdatasync(m_handle) == 0 ? 0 : errno;
}

int OutputFile::close()
{
    if (m_handle < 0)
        return 0;
    // The member is reset before the call, so a second close() or the destructor does nothing.
    // Closing the same number twice could hit a file another thread has opened since.
    const int result = ::close(std::exchange(m_handle, -1));
    // After EINTR the descriptor is gone on Linux; nothing is to be retried.
    return result == 0 || errno == EINTR ? 0 : errno;
}

std::filesystem::path fs_path(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Counts what UTF-8 would take without encoding the name: "aЖ€" gives 1 + 2 + 3 = 6.
qsizetype name_units(const QString& name)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name.at(i).unicode();
        if (u < 0x80)
            bytes += 1;
        else if (u < 0x800)
            bytes += 2;
        else if (QChar::isHighSurrogate(u) && i + 1 < name.size() && QChar::isLowSurrogate(name.at(i + 1).unicode())) {
            // A surrogate pair is one character of four bytes, so its second half is skipped. A
            // lone surrogate falls to the three-byte case, the size of the replacement character.
            bytes += 4;
            ++i;
        } else
            bytes += 3;
    }
    return bytes;
}

RootedPath split_root(const QString& absolute)
{
    // The first character is taken to be the slash without a check: "/a/b" gives "/" and "a/b".
    return {QStringLiteral("/"), absolute.mid(1)};
}

bool sync_file_data(int handle)
{
    return ::fdatasync(handle) == 0;
}

void sync_folder(const QString& folder)
{
    // Done as far as it goes: a folder that cannot be opened or synced is passed over silently, so
    // callers get no promise that a rename has reached the disk.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

void copy_file_times(const QString& source, QFile& target)
{
    struct stat st {};
    if (::stat(QFile::encodeName(source).constData(), &st) != 0)
        throw FileSystemError(QString(QStringLiteral("Cannot read the times of ") + QDir::toNativeSeparators(source) +
                                      QStringLiteral(": ") + system_message(errno)));
    // Nanosecond values are carried over as they are. Data written to the target afterwards would
    // move its modification time again, so this belongs after the last write.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(target.handle(), times) != 0)
        throw FileSystemError(QString(QStringLiteral("Cannot set the times of ") +
                                      QDir::toNativeSeparators(target.fileName()) + QStringLiteral(": ") +
                                      system_message(errno)));
}

int rename_no_replace(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
    // The kernel tests the target and renames in one step; checking first and renaming afterwards
    // would leave a gap in which another file could be replaced.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // Some file systems do not know the flag; a hard link gives the same guarantee there.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
#endif
    // link() fails with EEXIST when the target name is taken. The new name exists before the old
    // one is removed, so an interruption in between leaves the file under both names, not under
    // neither.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
}

QString prepare_trash()
{
#ifndef Q_OS_DARWIN
    // Qt moves the file into "./files" under the working folder, and reports success, when the home
    // trash cannot be set up; a fresh account has no ~/.local/share yet. Make sure the trash exists.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return QStringLiteral("there is no data folder for the trash");
    const QString trash = QDir(data).filePath(QStringLiteral("Trash"));
    if (!QFileInfo(trash).isDir()) {
        std::error_code error;
        std::filesystem::create_directories(fs_path(trash), error);
        if (error)
            return QString(QStringLiteral("cannot create the trash folder ") + trash + QStringLiteral(": ") +
                           QString::fromLocal8Bit(error.message().c_str()));
        // Only a trash folder made here is restricted to its owner; one that already stood keeps
        // its permissions.
        std::filesystem::permissions(fs_path(trash), std::filesystem::perms::owner_all, error);
    }
#endif
    return {};
}

QString executable_name(const QString& stem)
{
    return stem;
}

QString credential_key(const QString& service, const QString& user)
{
    Q_UNUSED(service);
    return user;
}

ProtocolDescriptors take_standard_streams()
{
    ProtocolDescriptors taken;
    // Both duplicates must be taken before descriptors 0 and 1 are redirected, or the channel to
    // the caller would be lost. Asking for numbers from 3 up keeps them clear of the standard
    // streams.
    taken.requests = fcntl(0, F_DUPFD_CLOEXEC, 3);
    taken.answers = fcntl(1, F_DUPFD_CLOEXEC, 3);
    // From here on, stray output of a library lands in standard error and cannot mix with the
    // answers.
    dup2(2, 1);
    const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_input >= 0)
        dup2(null_input, 0);
    return taken;
}

// Gives 0 at the end of the input and a negative count on failure, with errno set.
qint64 read_descriptor(int descriptor, char* into, qint64 bytes)
{
    while (true) {
        const ssize_t n = ::read(descriptor, into, size_t(bytes));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// May write less than asked, unlike write_all(), so the caller has to go on with the rest.
qint64 write_descriptor(int descriptor, const char* from, qint64 bytes)
{
    while (true) {
        const ssize_t n = ::write(descriptor, from, size_t(bytes));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

QString limit_process_memory(qint64 bytes)
{
    // Soft and hard limit are set alike, so an unprivileged process cannot raise the cap again. It
    // counts reserved address space, not just memory in use.
    const rlimit limit{rlim_t(bytes), rlim_t(bytes)};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return QString(QStringLiteral("setrlimit: ") + system_message(errno));
    return {};
}

qint64 address_space_in_use()
{
#ifdef __linux__
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    // The first field: the whole virtual size, in pages.
    const qint64 pages = statm.readLine().split(' ').value(0).toLongLong();
    // With 4096-byte pages, a first field of 5000 gives 20480000 bytes. A field that is not a
    // number gives 0.
    return pages * qint64(sysconf(_SC_PAGESIZE));
#else
    return 0;
#endif
}

void end_with_parent()
{
#ifdef __linux__
    // Linux ties this signal to the thread that created the process, so it also comes when that
    // thread ends before the rest of the parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

void limit_allocation_arenas(int arenas)
{
#ifdef __linux__
    mallopt(M_ARENA_MAX, arenas);
#else
    Q_UNUSED(arenas);
#endif
}

std::unique_ptr<ChildProcess> ChildProcess::start(const QString& program, const QStringList& arguments, QString* error,
                                                  const QStringList& environment)
{
    // A socket pair rather than pipes: send() with MSG_NOSIGNAL cannot raise SIGPIPE in this process
    // when the helper has died.
    int ends[2];
    // Close-on-exec on both ends keeps the pair out of other programs started meanwhile; the
    // helper gets its end through the dup2 actions below.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    const int parent = ends[0];
    int child = ends[1];
    // dup2 onto the descriptor itself would leave its close-on-exec flag set.
    if (child < 3) {
        // A low number comes up when this process runs with a standard stream closed. If the move
        // fails, child is negative and nothing is spawned.
        const int moved = fcntl(child, F_DUPFD_CLOEXEC, 3);
        ::close(child);
        child = moved;
    }
    const QByteArray program_bytes = QFile::encodeName(program);
    std::vector<QByteArray> argument_bytes{program_bytes};
    for (const QString& argument : arguments)
        argument_bytes.push_back(argument.toLocal8Bit());
    // These pointers lead into argument_bytes, which must not grow or change until the spawn is
    // done.
    std::vector<char*> argv;
    for (QByteArray& bytes : argument_bytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);
    // The variables given replace those of the same name.
    std::vector<QByteArray> added;
    for (const QString& variable : environment)
        added.push_back(variable.toLocal8Bit());
    std::vector<char*> envp;
    for (char** variable = environ; *variable; ++variable) {
        const QByteArrayView current(*variable);
        // The comparison includes the equals sign, so "PATH=/x" replaces "PATH=/bin" but not
        // "PATHS=/bin". An entry without a name before the sign replaces nothing, yet is still
        // added.
        const bool replaced = std::any_of(added.begin(), added.end(), [&](const QByteArray& a) {
            const qsizetype equals = a.indexOf('=');
            return equals > 0 && current.startsWith(QByteArrayView(a).first(equals + 1));
        });
        if (!replaced)
            envp.push_back(*variable);
    }
    for (QByteArray& variable : added)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so streams 0 and 1 survive the exec while the
    // original socket closes. Standard error is not redirected.
    posix_spawn_file_actions_adddup2(&actions, child, 0);
    posix_spawn_file_actions_adddup2(&actions, child, 1);
    // Whatever this process ignores or blocks must not carry over to the helper.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and the default set prepared above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    const int result =
        child < 0 ? errno
                  : posix_spawn(&pid, program_bytes.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The helper must hold the only copy of its end. With one left open here, read_some() would
    // not see the channel close when the helper dies.
    if (child >= 0)
        ::close(child);
    if (result != 0) {
        ::close(parent);
        *error = QString::fromLocal8Bit(std::strerror(result));
        return nullptr;
    }
    // Lets write_all() wait with a time limit instead of blocking in send(). The flag belongs to
    // this end of the pair, so the helper's streams stay blocking.
    fcntl(parent, F_SETFL, fcntl(parent, F_GETFL) | O_NONBLOCK);
    auto helper = std::make_unique<ChildProcess>();
    helper->m_pid = pid;
    helper->m_channel = parent;
    return helper;
}

ChildProcess::~ChildProcess()
{
    if (!m_reaped) {
        kill();
        // A process in an uninterruptible wait may outlast this; it then stays a zombie until we exit.
        reap(milliseconds(1000));
    }
    if (m_channel >= 0)
        ::close(m_channel);
}

// False can come after part of the bytes has gone out, so the helper may be left with half a
// message.
bool ChildProcess::write_all(const QByteArray& bytes)
{
    const char* at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::send(m_channel, at, size_t(left), MSG_NOSIGNAL);
        if (n > 0) {
            at += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Requests are far smaller than the socket buffer; a full one means the helper is stuck.
            pollfd entry{m_channel, POLLOUT, 0};
            // The second is allowed anew for each wait, not for the whole message. An error or
            // hang-up also wakes the poll and must not lead to another attempt.
            if (::poll(&entry, 1, 1000) > 0 && !(entry.revents & (POLLERR | POLLHUP)))
                continue;
        }
        return false;
    }
    return true;
}

ChildProcess::Read ChildProcess::read_some(QByteArray& into, milliseconds wait)
{
    pollfd entry{m_channel, POLLIN, 0};
    const int ready = ::poll(&entry, 1, int(wait.count()));
    if (ready <= 0)
        return Read::Timeout; // EINTR included: the caller's loop comes back
    const qsizetype old = into.size();
    // Room for 256 KiB is added, then cut back to what came: 100 bytes held and 4096 received
    // leave 4196. On failure the cut restores the old size, so earlier data is kept.
    into.resize(old + (qsizetype(1) << 18));
    const ssize_t n = ::recv(m_channel, into.data() + old, size_t(into.size() - old), 0);
    into.resize(old + std::max<qsizetype>(n, 0));
    if (n > 0)
        return Read::Data;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return Read::Timeout;
    return Read::Closed;
}

// Shutting down the sending side lets the helper read the end of its input, its cue to leave; the
// channel itself stays open until the destructor.
void ChildProcess::finish(milliseconds wait)
{
    ::shutdown(m_channel, SHUT_WR);
    if (!reap(wait)) {
        kill();
        reap(milliseconds(1000));
    }
}

void ChildProcess::kill()
{
    // After reaping, the system may give the id to an unrelated process, which the signal would
    // then hit. An id of 0 would address this process's whole group.
    if (m_pid > 0 && !m_reaped)
        ::kill(pid_t(m_pid), SIGKILL);
}

// True means there is nothing left to wait for, though the status may be unknown. A wait of 0
// still looks once, and later calls return at once with the stored status.
bool ChildProcess::reap(milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    while (!m_reaped) {
        // WNOHANG gives 0 while the child runs, which leads to the deadline test and a sleep of 2
        // ms, so the wait can end in time.
        const pid_t result = ::waitpid(pid_t(m_pid), &m_status, WNOHANG);
        if (result == pid_t(m_pid)) {
            m_reaped = m_status_known = true;
        } else if (result < 0 && errno != EINTR) {
            m_reaped = true; // reaped elsewhere; how it ended is unknown
        } else if (Clock::now() >= deadline) {
            return false;
        } else {
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    return true;
}

QString ChildProcess::ending()
{
    // A child that is just going down gets half a second to finish, so its own exit code or signal
    // is reported and not the SIGKILL sent here.
    if (!reap(milliseconds(500))) {
        kill();
        reap(milliseconds(1000));
    }
    if (!m_reaped)
        return QStringLiteral("still running");
    if (!m_status_known)
        return QStringLiteral("unknown status");
    if (WIFSIGNALED(m_status))
        return QStringLiteral("signal %1").arg(WTERMSIG(m_status));
    return QStringLiteral("exit code %1").arg(WEXITSTATUS(m_status));
}

QString ChildProcess::unexpected_ending()
{
    // This must come first, as it reaps the process and fills the status read below. An exit code
    // of 3 becomes "exited with exit code 3".
    const QString text = ending();
    if (!m_reaped || !m_status_known || !WIFSIGNALED(m_status))
        return text == QLatin1String("still running") || text == QLatin1String("unknown status")
                   ? QStringLiteral("ended (%1)").arg(text)
                   : QStringLiteral("exited with %1").arg(text);
    const int signal = WTERMSIG(m_status);
    // A fault of its own; any other signal (SIGKILL from the OOM killer or a task manager, SIGTERM)
    // came from another process.
    const bool crashed = signal == SIGSEGV || signal == SIGABRT || signal == SIGBUS || signal == SIGFPE ||
                         signal == SIGILL || signal == SIGTRAP || signal == SIGSYS;
    return QStringLiteral("ended by signal %1 (%2)")
        .arg(signal)
        .arg(crashed ? QStringLiteral("crashed") : QStringLiteral("killed from outside"));
}

bool local_wall_time(qint64 seconds, WallTime& out)
{
    // localtime_r, unlike localtime and Qt's local conversions, does not call tzset() every time.
    const auto moment = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&moment, &local) == nullptr)
        return false;
    // The C fields count years from 1900 and months from 0, so 124 and 0 become 2024 and 1. When
    // the conversion fails, out is left untouched.
    out = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
    return true;
}

} // namespace quillby::platform
