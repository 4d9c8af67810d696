#pragma once

#include "test_ca.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace quillby::test {

// An IMAP server that replays a script, for answers a real server will not give. It listens with
// TLS (a throwaway CA, see certificates()) on 127.0.0.1 at a free port, takes one connection and
// plays the steps in order on its own thread:
//
//   ScriptedImapServer server;
//   server.send("* OK ready\r\n")
//         .expect("LOGIN \"u\" \"p\"").send("{tag} OK done\r\n")
//         .expect("LOGOUT").send("* BYE\r\n{tag} OK\r\n");
//   server.start();   // then connect to 127.0.0.1:server.port() trusting server.certificates()
//
// expect(c) reads one whole command (literals included: it answers "{n}" with "+ go ahead") and
// compares it, without its tag and final CRLF, with c; a mismatch is recorded in problems() and
// answered with BAD. "{tag}" in sent bytes stands for the tag of the last command read, "{tag-1}" ..
// "{tag-9}" for those read before it, so that answers to pipelined commands can come in any order. After the
// last step the server keeps reading (and answers nothing) until the client leaves or the server
// is destroyed. received() is every byte the client sent, exactly.
class ScriptedImapServer {
public:
    ScriptedImapServer();
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    ScriptedImapServer& send(const QByteArray& bytes);
    // Sends count copies of byte, made as they go out, for literals too large to script as text.
    ScriptedImapServer& fill(qint64 count, char byte = 'x');
    ScriptedImapServer& expect(const QByteArray& command);
    // One line that is not a command (a SASL response), compared whole without its CRLF; the tag of
    // the last command stays.
    ScriptedImapServer& expect_line(const QByteArray& line);
    ScriptedImapServer& close(); // drop the connection at this point
    // Waits for the client's next connection; the steps after it play there. Steps between a close()
    // and the next accept() are not played.
    ScriptedImapServer& accept();
    // How many connections the server has taken so far.
    [[nodiscard]] int connections() const { return m_connections.load(); }
    ScriptedImapServer& pause(int ms);

    void start();
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] const TestCertificates& certificates() const { return *m_certs; }

    [[nodiscard]] QByteArray received() const;
    [[nodiscard]] QStringList problems() const;
    // The commands read by expect(), without tags.
    [[nodiscard]] std::vector<QByteArray> commands() const;

private:
    struct Step {
        enum Kind { Send, Fill, Expect, ExpectLine, Close, Pause, Accept } kind;
        QByteArray data;
        int ms = 0;
        qint64 count = 0;
    };
    void serve(std::shared_ptr<std::promise<int>> port);

    QTemporaryDir m_dir;
    std::unique_ptr<TestCertificates> m_certs;
    std::vector<Step> m_steps;
    std::thread m_thread;
    std::atomic_bool m_stop{false};
    std::atomic_int m_connections{0};
    int m_port = 0;
    mutable QMutex m_mutex;
    QByteArray m_received;
    QStringList m_problems;
    std::vector<QByteArray> m_commands;
};

} // namespace quillby::test
