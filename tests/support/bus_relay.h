#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace quillby::test {

// A relay between this process and a session bus that can hold back what the bus sends, so that a
// service on it (the keyring) looks slow or silent to this process while the requests still reach it.
//
// The constructor points this process at the relay (DBUS_SESSION_BUS_ADDRESS); the destructor
// restores the previous address. Like the bus itself, the relay must be in place before the first
// D-Bus connection of the process and stay for the whole program. Only unix:path= addresses.
// The bytes are copied on a thread of the relay's own, so a blocked test thread does not stall it.
class BusRelay {
public:
    explicit BusRelay(const QByteArray& bus_address);
    ~BusRelay();
    BusRelay(const BusRelay&) = delete;
    BusRelay& operator=(const BusRelay&) = delete;

    // From now on, what the bus sends waits in the relay.
    void hold();
    // Sends what waited and lets everything after it through at once.
    void release();
    // How many bytes from the bus are waiting.
    [[nodiscard]] std::size_t held_bytes() const;

private:
    struct Link {
        int client = -1;
        int bus = -1;
        QByteArray to_client;
        QByteArray to_bus;
    };

    void loop();
    void wake() const;

    QTemporaryDir m_dir;
    QByteArray m_bus_path;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::vector<Link> m_links; // owned by the relay thread; to_client sizes read under m_mutex
    bool m_hold = false;
    std::atomic_bool m_quit{false};
    std::thread m_thread;
    QByteArray m_previous_address;
    bool m_had_previous = false;
};

} // namespace quillby::test
