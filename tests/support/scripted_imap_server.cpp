#include "scripted_imap_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>

#include <future>
#include <stdexcept>

namespace quillby::test {

ScriptedImapServer::ScriptedImapServer()
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder for the scripted server");
    m_certs = std::make_unique<TestCertificates>(m_dir.path());
}

ScriptedImapServer::~ScriptedImapServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

ScriptedImapServer& ScriptedImapServer::send(const QByteArray& bytes)
{
    m_steps.push_back({Step::Send, bytes});
    return *this;
}

ScriptedImapServer& ScriptedImapServer::fill(qint64 count, char byte)
{
    m_steps.push_back({Step::Fill, QByteArray(1, byte), 0, count});
    return *this;
}

ScriptedImapServer& ScriptedImapServer::expect(const QByteArray& command)
{
    m_steps.push_back({Step::Expect, command});
    return *this;
}

ScriptedImapServer& ScriptedImapServer::expect_line(const QByteArray& line)
{
    m_steps.push_back({Step::ExpectLine, line});
    return *this;
}

ScriptedImapServer& ScriptedImapServer::close()
{
    m_steps.push_back({Step::Close, {}});
    return *this;
}

ScriptedImapServer& ScriptedImapServer::accept()
{
    m_steps.push_back({Step::Accept, {}});
    return *this;
}

ScriptedImapServer& ScriptedImapServer::pause(int ms)
{
    m_steps.push_back({Step::Pause, {}, ms});
    return *this;
}

void ScriptedImapServer::start()
{
    auto port = std::make_shared<std::promise<int>>();
    std::future<int> ready = port->get_future();
    m_thread = std::thread([this, port] { serve(port); });
    m_port = ready.get();
    if (m_port <= 0)
        throw std::runtime_error("the scripted IMAP server cannot listen on 127.0.0.1");
}

QByteArray ScriptedImapServer::received() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

QStringList ScriptedImapServer::problems() const
{
    QMutexLocker lock(&m_mutex);
    return m_problems;
}

std::vector<QByteArray> ScriptedImapServer::commands() const
{
    QMutexLocker lock(&m_mutex);
    return m_commands;
}

void ScriptedImapServer::serve(std::shared_ptr<std::promise<int>> port)
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 0)) {
        port->set_value(0);
        return;
    }
    port->set_value(listener.serverPort());

    const auto problem = [this](const QString& text) {
        QMutexLocker lock(&m_mutex);
        m_problems << text;
    };
    std::unique_ptr<QSslSocket> connection;
    // Takes the next connection and completes its TLS handshake; false when there is none.
    const auto take_connection = [&]() -> bool {
        connection.reset();
        while (!m_stop && !listener.waitForNewConnection(50)) {
        }
        if (m_stop)
            return false;
        std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
        auto next = std::make_unique<QSslSocket>();
        if (!next->setSocketDescriptor(accepted->socketDescriptor())) {
            problem(QStringLiteral("cannot take the connection"));
            return false;
        }
        accepted->setParent(nullptr);
        (void)accepted.release(); // the descriptor now belongs to the TLS socket
        next->setLocalCertificate(QSslCertificate::fromPath(m_certs->cert_path()).value(0));
        QFile key_file(m_certs->key_path());
        key_file.open(QIODevice::ReadOnly);
        next->setPrivateKey(QSslKey(key_file.readAll(), QSsl::Ec));
        next->setPeerVerifyMode(QSslSocket::VerifyNone);
        next->startServerEncryption();
        if (!next->waitForEncrypted(10000)) {
            problem(QStringLiteral("TLS handshake failed: ") + next->errorString());
            return false;
        }
        connection = std::move(next);
        ++m_connections;
        return true;
    };
    if (!take_connection())
        return;

    QByteArray buffer;
    // Reads more bytes, recording them; false when the client has gone or the server stops.
    const auto more = [&]() -> bool {
        while (!m_stop) {
            QSslSocket& socket = *connection;
            if (socket.bytesAvailable() > 0 || socket.waitForReadyRead(50)) {
                const QByteArray bytes = socket.readAll();
                {
                    QMutexLocker lock(&m_mutex);
                    m_received += bytes;
                }
                buffer += bytes;
                return true;
            }
            if (socket.state() != QAbstractSocket::ConnectedState)
                return false;
        }
        return false;
    };
    const auto read_line = [&](QByteArray* line) -> bool {
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n");
            if (end >= 0) {
                *line = buffer.left(end);
                buffer.remove(0, end + 2);
                return true;
            }
            if (!more())
                return false;
        }
    };
    const auto write = [&](const QByteArray& bytes) {
        QSslSocket& socket = *connection;
        socket.write(bytes);
        while (socket.bytesToWrite() > 0 || socket.encryptedBytesToWrite() > 0)
            if (!socket.waitForBytesWritten(5000))
                break;
    };

    static const QRegularExpression literal(QStringLiteral("\\{(\\d+)\\}$"));
    std::vector<QByteArray> tags; // of the commands read so far, the last one at the back
    bool closed = false;
    for (const Step& step : m_steps) {
        if (m_stop)
            return;
        if (closed && step.kind != Step::Accept)
            continue;
        switch (step.kind) {
        case Step::Accept:
            if (!take_connection())
                return;
            buffer.clear();
            closed = false;
            break;
        case Step::Send: {
            QByteArray bytes = step.data;
            for (std::size_t back = 1; back <= 9 && back < tags.size(); ++back) {
                const QByteArray key = QByteArray("{tag-") + QByteArray::number(qulonglong(back)) + '}';
                bytes.replace(key, tags[tags.size() - 1 - back]);
            }
            bytes.replace("{tag}", tags.empty() ? QByteArray() : tags.back());
            write(bytes);
            break;
        }
        case Step::Fill: {
            const QByteArray chunk(static_cast<qsizetype>(qMin<qint64>(step.count, 64 * 1024)), step.data.at(0));
            for (qint64 left = step.count;
                 left > 0 && !m_stop && connection->state() == QAbstractSocket::ConnectedState; left -= chunk.size())
                write(left >= chunk.size() ? chunk : chunk.left(static_cast<qsizetype>(left)));
            break;
        }
        case Step::Pause: QThread::msleep(static_cast<unsigned long>(step.ms)); break;
        case Step::Close:
            connection->disconnectFromHost();
            if (connection->state() != QAbstractSocket::UnconnectedState)
                connection->waitForDisconnected(2000);
            connection->abort();
            closed = true;
            break;
        case Step::ExpectLine: {
            QByteArray line;
            if (!read_line(&line)) {
                problem(QStringLiteral("the client left before sending: ") + QString::fromUtf8(step.data));
                return;
            }
            {
                QMutexLocker lock(&m_mutex);
                m_commands.push_back(line);
            }
            if (line != step.data)
                problem(QStringLiteral("expected the line '%1', received '%2'")
                            .arg(QString::fromUtf8(step.data), QString::fromUtf8(line)));
            break;
        }
        case Step::Expect: {
            QByteArray command;
            QByteArray line;
            if (!read_line(&line)) {
                problem(QStringLiteral("the client left before sending: ") + QString::fromUtf8(step.data));
                return;
            }
            for (;;) {
                command += line;
                const auto m = literal.match(QString::fromLatin1(line));
                if (!m.hasMatch())
                    break;
                const qsizetype size = m.captured(1).toLongLong();
                command += "\r\n";
                write("+ go ahead\r\n");
                while (buffer.size() < size)
                    if (!more()) {
                        problem(QStringLiteral("the client left inside a literal"));
                        return;
                    }
                command += buffer.left(size);
                buffer.remove(0, size);
                if (!read_line(&line)) {
                    problem(QStringLiteral("the client left inside a command"));
                    return;
                }
            }
            const qsizetype space = command.indexOf(' ');
            const QByteArray tag = space > 0 ? command.left(space) : command;
            tags.push_back(tag);
            const QByteArray body = space > 0 ? command.mid(space + 1) : QByteArray();
            {
                QMutexLocker lock(&m_mutex);
                m_commands.push_back(body);
            }
            if (body != step.data) {
                problem(QStringLiteral("expected '%1', received '%2'")
                            .arg(QString::fromUtf8(step.data), QString::fromUtf8(body)));
                write(tag + " BAD unexpected command\r\n");
            }
            break;
        }
        }
    }
    // Script done: keep listening, answer nothing.
    while (!closed && more()) {
    }
}

} // namespace quillby::test
