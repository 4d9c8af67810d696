#pragma once

// What differs between operating systems, behind one set of functions: platform_posix.cpp or
// platform_win.cpp is built, never both, so no other file asks which system it is on.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

class QFile;

namespace quillby::platform {

// --- Files ---

// The file-system name of a path, as QFile would open it.
[[nodiscard]] std::filesystem::path fs_path(const QString& path);

// How long a name is in the units a file name's length limit counts: bytes of UTF-8 on POSIX,
// UTF-16 code units on Windows.
[[nodiscard]] qsizetype name_units(const QString& name);

// An absolute path ("/"-separated) split into its root ("/", "C:/", "//server/share/") and the rest.
struct RootedPath {
    QString root;
    QString rest;
};
[[nodiscard]] RootedPath split_root(const QString& absolute);

// The system's own words for an errno value ("No space left on device").
[[nodiscard]] QString system_message(int error);

// Whether an errno value, or an error code of std::filesystem, says that the disk, or the user's
// quota on it, is full.
[[nodiscard]] bool is_disk_full(int error);
[[nodiscard]] bool is_disk_full(const std::error_code& error);

// The failure of a file operation: DiskFullError naming `folder` when the disk is full, otherwise
// FileSystemError "<what>: <the system's words>". `what` names the operation and its path.
[[noreturn]] void throw_file_error(const QString& what, const QString& folder, int error);
[[noreturn]] void throw_file_error(const QString& what, const QString& folder, const std::error_code& error);

// Creates a folder with its missing ancestors; throws as throw_file_error() does, naming the folder.
void create_folders(const QString& folder);

// Writes all of data to an open descriptor, piece by piece as the system takes it. 0 or the errno value.
[[nodiscard]] int write_all(int handle, const char* data, qint64 size);

// A file written through the system's own calls, so that every failure comes with its errno (Qt's
// file classes keep only a text, and at times none). Closed when it goes.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates path, emptying a file that stands there, or, when exclusive, only when nothing does
    // (EEXIST then). 0 or the errno value.
    [[nodiscard]] int open(const QString& path, bool exclusive = false);
    // write_all() on this file.
    [[nodiscard]] int write(const char* data, qint64 size) { return write_all(m_handle, data, size); }
    // Forces the data to the disk where the system offers it. 0 or the errno value.
    [[nodiscard]] int sync();
    // 0 or the errno value; the descriptor is let go either way.
    int close();
    [[nodiscard]] bool is_open() const { return m_handle >= 0; }
    // The C runtime's descriptor, -1 when closed.
    [[nodiscard]] int handle() const { return m_handle; }

private:
    int m_handle = -1;
};

// Forces an open file's data to the disk; true where the system offers no such call.
[[nodiscard]] bool sync_file_data(int handle);

// Forces a folder's entries (renames into it) to the disk where the system allows it.
void sync_folder(const QString& folder);

// Gives `target` the access and modification times of `source`; throws FileSystemError.
void copy_file_times(const QString& source, QFile& target);

// Renames without ever replacing what stands at the target. Returns 0 or an errno value (EEXIST
// when the name was taken meanwhile).
[[nodiscard]] int rename_no_replace(const QString& from, const QString& to);

// Sets up the user's trash where QFile::moveToTrash needs it to exist already. Returns the empty
// text, or why it could not.
[[nodiscard]] QString prepare_trash();

// The file name of a program called `stem` ("quillby-extract" or "quillby-extract.exe").
[[nodiscard]] QString executable_name(const QString& stem);

// --- Time ---

// A moment's wall-clock time in the local zone, to the minute.
struct WallTime {
    int year = 0;
    int month = 0; // 1..12
    int day = 0;
    int hour = 0;
    int minute = 0;
};
// The local time of `seconds` since the epoch as the C runtime converts it, in the zone it last read:
// the files of the zone are not looked at again for each moment. False when it cannot convert it.
[[nodiscard]] bool local_wall_time(qint64 seconds, WallTime& out);

// --- Credential store ---

// The key a secret is stored under for `user`. The Windows store keys entries by target alone, so
// there it names the service too and cannot collide with another program's "account:N".
[[nodiscard]] QString credential_key(const QString& service, const QString& user);

// --- Inside the extraction helper process ---

struct ProtocolDescriptors {
    int requests = -1; // read from
    int answers = -1;  // written to
};

// Moves standard input and output to private descriptors and returns them; standard output then goes
// to standard error and standard input reads nothing. A descriptor is negative when that failed.
[[nodiscard]] ProtocolDescriptors take_standard_streams();

// One read or write on a descriptor, retried when a signal interrupts it; the system's count.
[[nodiscard]] qint64 read_descriptor(int descriptor, char* into, qint64 bytes);
[[nodiscard]] qint64 write_descriptor(int descriptor, const char* from, qint64 bytes);

// Caps the memory this process may use. Returns the empty text, or what failed.
[[nodiscard]] QString limit_process_memory(qint64 bytes);

// The address space this process holds now, in bytes, as the memory limit counts it; 0 where the
// system does not tell.
[[nodiscard]] qint64 address_space_in_use();

// Asks to be killed when the parent process dies, where the system offers it.
void end_with_parent();

// Bounds the allocator's per-thread arenas, whose reserved address space would otherwise count
// against the memory limit, where the allocator has them.
void limit_allocation_arenas(int arenas);

// --- The extraction helper, seen from its caller ---

// A child process and the channel (a socket pair on POSIX, pipes on Windows) to its standard input
// and output. Not a QObject, so it does not care which thread uses it.
class ChildProcess {
public:
    enum class Read { Data, Timeout, Closed };

    // nullptr, with `error` set, when the program cannot be started. The child gets this process's
    // environment with each "NAME=value" of `environment` put in.
    [[nodiscard]] static std::unique_ptr<ChildProcess> start(const QString& program, const QStringList& arguments,
                                                             QString* error, const QStringList& environment = {});

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] qint64 pid() const { return m_pid; }
    [[nodiscard]] bool write_all(const QByteArray& bytes);
    // Appends what arrives within `wait` to `into`.
    [[nodiscard]] Read read_some(QByteArray& into, std::chrono::milliseconds wait);
    // Ends the input, gives the child `wait` to leave by itself, then kills it.
    void finish(std::chrono::milliseconds wait);
    void kill();
    // How the process ended ("signal 6", "exit code 3"); kills it first if it still runs.
    [[nodiscard]] QString ending();
    // The same said for a log line about a process that was not meant to end: "ended by signal 9
    // (killed from outside)", "ended by signal 11 (crashed)", "exited with exit code 3".
    [[nodiscard]] QString unexpected_ending();

    QByteArray inbox; // bytes received and not yet taken by the caller

private:
    bool reap(std::chrono::milliseconds wait);

    qint64 m_pid = 0;
    bool m_reaped = false;
#ifdef _WIN32
    void* m_process = nullptr; // HANDLEs
    void* m_input = nullptr;
    void* m_output = nullptr;
    unsigned long m_exit_code = 0; // DWORD
#else
    int m_channel = -1;
    int m_status = 0;
    bool m_status_known = false;
#endif
};

} // namespace quillby::platform
