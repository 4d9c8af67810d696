#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace quillby::test {

// A private Secret Service for the credential store: a dbus-daemon session bus of our own and
// gnome-keyring-daemon (secrets component, unlocked login collection) on it, with HOME and every
// XDG_* folder of both in a temporary folder.
//
// The constructor returns once the keyring owns org.freedesktop.secrets, and points this process
// at the bus (DBUS_SESSION_BUS_ADDRESS). Qt connects to the session bus once per process, so create
// one KeyringFixture before the first CredentialStore call and keep it for the whole test program,
// e.g. as a GoogleTest environment or a static in main(). Both daemons are stopped by process id
// in the destructor. Missing programs (dbus-daemon, gnome-keyring-daemon, dbus-send) and a daemon
// that does not come up throw std::runtime_error with a clear message.
class KeyringFixture {
public:
    KeyringFixture();
    ~KeyringFixture();
    KeyringFixture(const KeyringFixture&) = delete;
    KeyringFixture& operator=(const KeyringFixture&) = delete;

    [[nodiscard]] const QByteArray& bus_address() const { return m_address; }

private:
    void stop();

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;
    QByteArray m_address;
    QByteArray m_previous_address;
    bool m_had_previous = false;
};

} // namespace quillby::test
