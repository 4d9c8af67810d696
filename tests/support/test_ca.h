#pragma once

#include <QProcess>
#include <QSslConfiguration>
#include <QString>

namespace quillby::test {

// A throwaway certificate authority and one server certificate signed by it (EC P-256, made with
// the openssl command at test time) in `folder`. Throws std::runtime_error when openssl fails.
class TestCertificates {
public:
    static constexpr const char* DEFAULT_NAMES = "DNS:localhost,IP:127.0.0.1";

    // subject_alt_names: the server certificate's subjectAltName value.
    explicit TestCertificates(const QString& folder, const QString& subject_alt_names = QLatin1String(DEFAULT_NAMES));

    [[nodiscard]] const QString& ca_path() const { return m_ca; }
    [[nodiscard]] const QString& cert_path() const { return m_cert; }
    [[nodiscard]] const QString& key_path() const { return m_key; }

    // The default client configuration (system roots) with this CA added.
    [[nodiscard]] QSslConfiguration client_configuration() const;

private:
    QString m_ca;
    QString m_cert;
    QString m_key;
};

// Runs a program to its end; throws std::runtime_error with its output when it fails.
QByteArray run_program(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                       int timeout_ms = 30000);

// Ends a server a test started: SIGTERM to its pid, SIGKILL if it is still there after term_wait_ms.
void stop_process(QProcess& process, int term_wait_ms);

} // namespace quillby::test
