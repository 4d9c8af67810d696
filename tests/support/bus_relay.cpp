#include "bus_relay.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillby::test {

namespace {

sockaddr_un unix_address(const QByteArray& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof(address.sun_path)))
        throw std::runtime_error("socket path too long: " + path.toStdString());
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return address;
}

void set_nonblocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there into buffer; false when the peer has gone.
bool read_into(int fd, QByteArray& buffer)
{
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.append(chunk, n);
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Writes as much of buffer as the socket takes; false when the peer has gone.
bool write_from(int fd, QByteArray& buffer)
{
    while (!buffer.isEmpty()) {
        const ssize_t n = ::send(fd, buffer.constData(), static_cast<std::size_t>(buffer.size()), MSG_NOSIGNAL);
        if (n > 0) {
            buffer.remove(0, n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

} // namespace

BusRelay::BusRelay(const QByteArray& bus_address)
    : m_dir(QDir(QDir::tempPath()).filePath(QStringLiteral("quillby-relay-XXXXXX")))
{
    // unix:path=/some/bus,guid=...
    const QByteArray prefix = "unix:path=";
    if (!bus_address.startsWith(prefix))
        throw std::runtime_error("the relay takes unix:path= addresses only: " + bus_address.toStdString());
    m_bus_path = bus_address.mid(prefix.size());
    if (const qsizetype comma = m_bus_path.indexOf(','); comma >= 0)
        m_bus_path.truncate(comma);
    (void)unix_address(m_bus_path); // checks its length before the relay thread relies on it
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a folder for the relay's socket");
    const QByteArray own_path = QDir(m_dir.path()).filePath(QStringLiteral("bus")).toLocal8Bit();

    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unix_address(own_path);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 16) != 0 || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string reason = std::strerror(errno);
        if (m_listen >= 0)
            ::close(m_listen);
        throw std::runtime_error("cannot listen for the relay: " + reason);
    }
    set_nonblocking(m_listen);
    m_thread = std::thread([this] { loop(); });

    m_had_previous = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    m_previous_address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=" + own_path));
}

BusRelay::~BusRelay()
{
    m_quit.store(true);
    wake();
    if (m_thread.joinable())
        m_thread.join();
    for (const Link& link : m_links) {
        ::close(link.client);
        ::close(link.bus);
    }
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    if (m_had_previous)
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_previous_address);
    else
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void BusRelay::hold()
{
    std::lock_guard lock(m_mutex);
    m_hold = true;
}

void BusRelay::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_hold = false;
    }
    wake();
}

std::size_t BusRelay::held_bytes() const
{
    std::lock_guard lock(m_mutex);
    if (!m_hold)
        return 0;
    std::size_t total = 0;
    for (const Link& link : m_links)
        total += static_cast<std::size_t>(link.to_client.size());
    return total;
}

void BusRelay::wake() const
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
}

void BusRelay::loop()
{
    while (!m_quit.load()) {
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        bool hold = false;
        {
            std::lock_guard lock(m_mutex);
            hold = m_hold;
            for (const Link& link : m_links) {
                const bool send_client = !hold && !link.to_client.isEmpty();
                fds.push_back({link.client, static_cast<short>(POLLIN | (send_client ? POLLOUT : 0)), 0});
                fds.push_back({link.bus, static_cast<short>(POLLIN | (link.to_bus.isEmpty() ? 0 : POLLOUT)), 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }

        std::lock_guard lock(m_mutex);
        hold = m_hold;
        std::vector<Link> kept;
        for (std::size_t i = 0; i < m_links.size(); ++i) {
            Link& link = m_links[i];
            const short client_events = fds[2 + 2 * i].revents;
            const short bus_events = fds[3 + 2 * i].revents;
            bool alive = true;
            if (client_events & (POLLIN | POLLHUP | POLLERR))
                alive = read_into(link.client, link.to_bus) && alive;
            if (bus_events & (POLLIN | POLLHUP | POLLERR))
                alive = read_into(link.bus, link.to_client) && alive;
            alive = write_from(link.bus, link.to_bus) && alive;
            if (!hold)
                alive = write_from(link.client, link.to_client) && alive;
            if (alive) {
                kept.push_back(std::move(link));
            } else {
                ::close(link.client);
                ::close(link.bus);
            }
        }
        m_links = std::move(kept);

        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0)
                    break;
                const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_un address = unix_address(m_bus_path);
                if (bus < 0 || ::connect(bus, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                    ::close(client);
                    if (bus >= 0)
                        ::close(bus);
                    continue;
                }
                set_nonblocking(bus);
                m_links.push_back({client, bus, {}, {}});
            }
        }
    }
}

} // namespace quillby::test
