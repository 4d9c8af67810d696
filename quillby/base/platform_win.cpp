/*
 * Carries out file, stream and process work on Windows through the C runtime, Win32 and Qt. The
 * raw file writing, opening, closing and renaming calls return 0 or an errno value, while folder
 * creation and time copying throw, with a full disk kept apart as DiskFullError when a folder is
 * made. A ChildProcess is born in start(), which keeps the parent's ends of two pipes; requests go
 * in through write_all(), answers come back through read_some(), and finish() or the destructor
 * ends the child. Its exit code may be read only after reap() has set m_reaped. Some functions
 * have nothing to do here and return a neutral value.
 */
#include "quillby/base/platform.h"

#include "quillby/base/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include <fcntl.h>
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace quillby::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

} // namespace

// Takes an errno value, not a GetLastError() code. The text goes into a local buffer, so threads
// do not share it, and it is in the ANSI code page, hence fromLocal8Bit.
QString system_message(int error)
{
    char text[256] = {};
    if (strerror_s(text, sizeof text, error) != 0)
        return QString(QStringLiteral("error ") + QString::number(error));
    return QString::fromLocal8Bit(text);
}

bool is_disk_full(int error)
{
    return error == ENOSPC;
}

bool is_disk_full(const std::error_code& error)
{
    // ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL map to this condition.
    return error.default_error_condition() == std::errc::no_space_on_device;
}

// Does not return. On a full disk the exception carries the folder and `what` is dropped;
// otherwise it carries `what` and the folder is unused.
void throw_file_error(const QString& what, const QString& folder, int error)
{
    if (is_disk_full(error))
        throw DiskFullError(QDir::toNativeSeparators(folder), system_message(error));
    throw FileSystemError(QString(what + QStringLiteral(": ") + system_message(error)));
}

void throw_file_error(const QString& what, const QString& folder, const std::error_code& error)
{
    const QString text = QString::fromLocal8Bit(error.message().c_str());
    if (is_disk_full(error))
        throw DiskFullError(QDir::toNativeSeparators(folder), text);
    throw FileSystemError(QString(what + QStringLiteral(": ") + text));
}

void create_folders(const QString& folder)
{
    std::error_code error;
    // The overload with an error code does not throw on file system errors, and a folder that
    // already exists leaves the code clear.
    std::filesystem::create_directories(fs_path(folder), error);
    if (error)
        throw_file_error(QString(QStringLiteral("Cannot create the folder ") + QDir::toNativeSeparators(folder)),
                         folder, error);
}

int write_all(int handle, const char* data, qint64 size)
{
    while (size > 0) {
        // _write() returns an int, so a piece must stay below 2 GiB. 2.5 GiB goes out as 1 GiB, 1
        // GiB and 0.5 GiB, or in more pieces when a write takes less than asked.
        const unsigned piece = static_cast<unsigned>(std::min<qint64>(size, qint64(1) << 30));
        const int written = _write(handle, data, piece);
        if (written < 0)
            return errno;
        // No progress without an error would repeat this loop forever, and errno says nothing
        // about it, so it counts as an I/O error.
        if (written == 0)
            return EIO;
        data += written;
        size -= written;
    }
    return 0;
}

OutputFile::~OutputFile()
{
    close();
}

int OutputFile::open(const QString& path, bool exclusive)
{
    // An object can be reused: the file it held is closed first, and an error from that close is
    // dropped.
    close();
    // Binary mode keeps "\n" from becoming "\r\n". No-inherit keeps the file out of children,
    // which start() launches with handle inheritance on. An exclusive open fails with EEXIST on an
    // existing file; any other open empties it.
    const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : _O_TRUNC);
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    m_handle = _wopen(name.c_str(), flags, _S_IREAD | _S_IWRITE);
    return m_handle < 0 ? errno : 0;
}

int OutputFile::sync()
{
    // As sync_file_data: the system's cache is trusted here.
    return 0;
}

int OutputFile::close()
{
    if (m_handle < 0)
        return 0;
    const int handle = m_handle;
    // Forgotten before the close, even if that fails: a second call, such as the destructor's,
    // must not close a descriptor number that has since been given to another file.
    m_handle = -1;
    return _close(handle) == 0 ? 0 : errno;
}

std::filesystem::path fs_path(const QString& path)
{
    return std::filesystem::path(path.toStdWString());
}

// Counts UTF-16 units, the measure NTFS uses for name lengths; a character outside the basic plane
// counts as two.
qsizetype name_units(const QString& name)
{
    return name.size();
}

// Expects an absolute path with forward slashes. The root always ends in a slash and the rest
// never begins with the separator: "//server/share/a/b" has its slashes found at 8 and 14 and
// gives "//server/share/" and "a/b"; "C:/a/b" gives "C:/" and "a/b".
RootedPath split_root(const QString& absolute)
{
    if (absolute.startsWith(QLatin1String("//"))) {
        const qsizetype server_end = absolute.indexOf(QLatin1Char('/'), 2);
        const qsizetype share_end = server_end < 0 ? -1 : absolute.indexOf(QLatin1Char('/'), server_end + 1);
        if (share_end < 0)
            return {QString(absolute + QLatin1Char('/')), QString()};
        return {absolute.left(share_end + 1), absolute.mid(share_end + 1)};
    }
    // A bare "C:" also gets the root "C:/"; mid(3) is past its end and leaves the rest empty.
    if (absolute.size() >= 2 && absolute.at(1) == QLatin1Char(':'))
        return {QString(absolute.left(2) + QLatin1Char('/')), absolute.mid(3)};
    return {QStringLiteral("/"), absolute.mid(1)};
}

bool sync_file_data(int handle)
{
    Q_UNUSED(handle);
    return true;
}

void sync_folder(const QString& folder)
{
    Q_UNUSED(folder);
}

// The target must be open, as setFileTime() requires. Call this after the contents are written,
// since a later write moves the modification time again.
void copy_file_times(const QString& source, QFile& target)
{
    const QFileInfo info(source);
    if (!target.setFileTime(info.lastRead(), QFileDevice::FileAccessTime) ||
        !target.setFileTime(info.lastModified(), QFileDevice::FileModificationTime))
        throw FileSystemError(QString(QStringLiteral("Cannot set the times of ") +
                                      QDir::toNativeSeparators(target.fileName()) + QStringLiteral(": ") +
                                      target.errorString()));
}

// With no flags the move fails if the target exists, and does not fall back to copying a file to
// another volume. Only an existing target is told apart, as EEXIST; other failures are EIO.
int rename_no_replace(const QString& from, const QString& to)
{
    if (MoveFileExW(reinterpret_cast<const wchar_t*>(from.utf16()), reinterpret_cast<const wchar_t*>(to.utf16()), 0))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EIO;
}

QString prepare_trash()
{
    return {};
}

QString executable_name(const QString& stem)
{
    return QString(stem + QStringLiteral(".exe"));
}

QString credential_key(const QString& service, const QString& user)
{
    return QString(service + QLatin1Char('/') + user);
}

ProtocolDescriptors take_standard_streams()
{
    // Set before duplicating, so that the copies carry binary mode too and neither line ends nor a
    // Ctrl-Z byte are altered in the protocol's data.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    ProtocolDescriptors taken;
    taken.requests = _dup(0);
    taken.answers = _dup(1);
    // Only after the real output has been duplicated: from here on, stray prints to standard
    // output go to standard error and cannot mix with the answers.
    _dup2(2, 1);
    const int null_input = _open("NUL", _O_RDONLY);
    if (null_input >= 0)
        _dup2(null_input, 0);
    return taken;
}

// Reads at most 1 MiB a call and may return less than asked; 0 means the end and -1 an error with
// errno set.
qint64 read_descriptor(int descriptor, char* into, qint64 bytes)
{
    return _read(descriptor, into, unsigned(std::min<qint64>(bytes, 1 << 20)));
}

qint64 write_descriptor(int descriptor, const char* from, qint64 bytes)
{
    return _write(descriptor, from, unsigned(std::min<qint64>(bytes, 1 << 20)));
}

QString limit_process_memory(qint64 bytes)
{
    // A job of our own; nested jobs work from Windows 8 on.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // The flag puts ProcessMemoryLimit into force; without it the value set below would be
    // ignored.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = SIZE_T(bytes);
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
        !AssignProcessToJobObject(job, GetCurrentProcess()))
        return QStringLiteral("the memory limit could not be applied");
    return {};
}

qint64 address_space_in_use()
{
    return 0; // the job object's limit counts committed memory, not reservations
}

void end_with_parent() {}

void limit_allocation_arenas(int arenas)
{
    Q_UNUSED(arenas);
}

// Returns null on failure with the reason in `error`, which must not be null. On success the
// object owns the process handle and the parent's two pipe ends.
std::unique_ptr<ChildProcess> ChildProcess::start(const QString& program, const QStringList& arguments, QString* error,
                                                  const QStringList& environment)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0)) {
        *error = QStringLiteral("CreatePipe failed (%1)").arg(GetLastError());
        return nullptr;
    }
    // The parent's ends must not reach the child: if it held a copy of its own input's write end,
    // closing ours would never show it the end of input.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    QString command = QLatin1Char('"') + QDir::toNativeSeparators(program) + QLatin1Char('"');
    for (const QString& argument : arguments)
        command += QStringLiteral(" \"") + argument + QLatin1Char('"');
    // CreateProcessW may write into the command line, so it needs a mutable buffer.
    std::wstring line = command.toStdWString();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The variables given replace those of the same name; without any the child inherits ours.
    std::wstring block;
    if (!environment.isEmpty()) {
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        for (const QString& variable : environment) {
            const qsizetype equals = variable.indexOf(QLatin1Char('='));
            // Entries without "=" or with an empty name are skipped. Only the first "=" splits, so
            // "A=b=c" sets A to "b=c".
            if (equals > 0)
                variables.insert(variable.left(equals), variable.mid(equals + 1));
        }
        for (const QString& name : variables.keys())
            block += (name + QLatin1Char('=') + variables.value(name)).toStdWString() + L'\0';
        // Each entry ends with a null and one more ends the block: "A=1\0B=2\0\0".
        block += L'\0';
    }
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                       block.empty() ? nullptr : block.data(), nullptr, &startup, &info);
    // The child has its own copies by now. If our copy of out_write stayed open, read_some() would
    // never see the pipe close after the child exits.
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!started) {
        *error = QStringLiteral("CreateProcess failed (%1)").arg(GetLastError());
        CloseHandle(in_write);
        CloseHandle(out_read);
        return nullptr;
    }
    CloseHandle(info.hThread);
    auto helper = std::make_unique<ChildProcess>();
    helper->m_pid = info.dwProcessId;
    helper->m_process = info.hProcess;
    helper->m_input = in_write;
    helper->m_output = out_read;
    return helper;
}

ChildProcess::~ChildProcess()
{
    if (!m_reaped) {
        kill();
        reap(milliseconds(1000));
    }
    if (m_input)
        CloseHandle(m_input);
    if (m_output)
        CloseHandle(m_output);
    if (m_process)
        CloseHandle(m_process);
}

// Blocks while the pipe is full, until the child reads. False may come after part of the bytes
// were delivered, and is the result for non-empty data once finish() has closed the input.
bool ChildProcess::write_all(const QByteArray& bytes)
{
    const char* at = bytes.constData();
    DWORD left = DWORD(bytes.size());
    while (left > 0) {
        DWORD written = 0;
        if (!m_input || !WriteFile(m_input, at, left, &written, nullptr))
            return false;
        at += written;
        left -= written;
    }
    return true;
}

// Appends to `into`. Peeking first keeps ReadFile from blocking past the deadline; the pipe is
// looked at once even with a zero wait, and data left by an ended child is delivered before
// Closed.
ChildProcess::Read ChildProcess::read_some(QByteArray& into, milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    while (true) {
        DWORD available = 0;
        if (!PeekNamedPipe(m_output, nullptr, 0, nullptr, &available, nullptr))
            return Read::Closed;
        if (available > 0) {
            const qsizetype old = into.size();
            // At most 256 KiB a call: with 300000 bytes waiting, this takes 262144 and the next
            // call the remaining 37856.
            into.resize(old + qsizetype(std::min<DWORD>(available, 1 << 18)));
            DWORD got = 0;
            if (!ReadFile(m_output, into.data() + old, DWORD(into.size() - old), &got, nullptr)) {
                into.resize(old);
                return Read::Closed;
            }
            into.resize(old + qsizetype(got));
            return Read::Data;
        }
        if (Clock::now() >= deadline)
            return Read::Timeout;
        Sleep(1);
    }
}

void ChildProcess::finish(milliseconds wait)
{
    // The end of its input is the child's cue to leave by itself; it is killed only if it outlasts
    // the wait.
    if (m_input) {
        CloseHandle(m_input);
        m_input = nullptr;
    }
    if (!reap(wait)) {
        kill();
        reap(milliseconds(1000));
    }
}

// Termination is only requested here, so callers follow with reap() to wait for it. A child ended
// this way has exit code 1.
void ChildProcess::kill()
{
    if (m_process && !m_reaped)
        TerminateProcess(m_process, 1);
}

// Once it has succeeded, later calls return at once and m_exit_code stays fixed. False means the
// child was not seen to end within the wait.
bool ChildProcess::reap(milliseconds wait)
{
    if (m_reaped)
        return true;
    if (WaitForSingleObject(m_process, DWORD(wait.count())) != WAIT_OBJECT_0)
        return false;
    GetExitCodeProcess(m_process, &m_exit_code);
    m_reaped = true;
    return true;
}

QString ChildProcess::ending()
{
    // A child that has just closed its pipe gets a moment to exit with its own code. One killed
    // here reports "exit code 0x1" instead.
    if (!reap(milliseconds(500))) {
        kill();
        reap(milliseconds(1000));
    }
    return m_reaped ? QStringLiteral("exit code 0x%1").arg(qulonglong(m_exit_code), 0, 16)
                    : QStringLiteral("still running");
}

QString ChildProcess::unexpected_ending()
{
    // Must come before the tests below, because it reaps the child and so fills m_exit_code.
    const QString text = ending();
    if (!m_reaped)
        return QStringLiteral("ended (%1)").arg(text);
    // Exceptions (an access violation 0xC0000005, a stack overflow, an abort 0xC0000409) end a process
    // with an NTSTATUS error code; TerminateProcess from a task manager gives whatever code it names.
    if ((m_exit_code & 0xF0000000u) == 0xC0000000u)
        return QStringLiteral("ended by %1 (crashed)").arg(text);
    return QStringLiteral("exited with %1 (killed from outside, or it left by itself)").arg(text);
}

bool local_wall_time(qint64 seconds, WallTime& out)
{
    const auto moment = static_cast<__time64_t>(seconds);
    struct tm local {};
    if (_localtime64_s(&local, &moment) != 0)
        return false;
    // struct tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1. On failure
    // `out` is left untouched.
    out = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
    return true;
}

} // namespace quillby::platform
