#include "test_ca.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>

#include <signal.h>

#include <stdexcept>

namespace quillby::test {

QByteArray run_program(const QString& program, const QStringList& arguments, const QByteArray& input, int timeout_ms)
{
    if (QStandardPaths::findExecutable(program).isEmpty() && !QFile::exists(program))
        throw std::runtime_error("the program '" + program.toStdString() + "' is not installed");
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForStarted(timeout_ms))
        throw std::runtime_error("cannot start " + program.toStdString());
    if (!input.isEmpty())
        p.write(input);
    p.waitForBytesWritten(timeout_ms);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(1000);
        throw std::runtime_error(program.toStdString() + " did not finish");
    }
    const QByteArray output = p.readAll();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " " + arguments.join(QLatin1Char(' ')).toStdString() +
                                 " failed: " + output.toStdString());
    return output;
}

TestCertificates::TestCertificates(const QString& folder, const QString& subject_alt_names)
{
    QDir().mkpath(folder);
    const QDir dir(folder);
    m_ca = dir.filePath(QStringLiteral("ca.pem"));
    m_cert = dir.filePath(QStringLiteral("server.pem"));
    m_key = dir.filePath(QStringLiteral("server.key"));
    const QString ca_key = dir.filePath(QStringLiteral("ca.key"));
    const QString csr = dir.filePath(QStringLiteral("server.csr"));
    const QString ext = dir.filePath(QStringLiteral("server.ext"));
    const QString openssl = QStringLiteral("openssl");
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};

    run_program(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                             QStringList{QStringLiteral("-keyout"), ca_key, QStringLiteral("-out"), m_ca,
                                         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                         QStringLiteral("/CN=Quillby Test CA"), QStringLiteral("-addext"),
                                         QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                         QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    run_program(openssl, QStringList{QStringLiteral("req")} + ec +
                             QStringList{QStringLiteral("-keyout"), m_key, QStringLiteral("-out"), csr,
                                         QStringLiteral("-subj"), QStringLiteral("/CN=Quillby test server")});
    QFile f(ext);
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + ext.toStdString());
    f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
            "subjectAltName=" +
            subject_alt_names.toUtf8() + "\n");
    f.close();
    run_program(openssl,
                {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
                 m_ca, QStringLiteral("-CAkey"), ca_key, QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                 m_cert, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext});
}

QSslConfiguration TestCertificates::client_configuration() const
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromPath(m_ca));
    return conf;
}

} // namespace quillby::test

namespace quillby::test {

void stop_process(QProcess& process, int term_wait_ms)
{
    if (process.state() == QProcess::NotRunning)
        return;
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!process.waitForFinished(term_wait_ms)) {
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        process.waitForFinished(3000);
    }
}

} // namespace quillby::test
