// A program that uses the core the way another Qt project would: plain string literals, the signals/slots/emit
// keywords, none of the core's own compiler flags. It exists so that a public header that needs those flags
// fails the build.
#include "core_headers.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <cstdio>

class Relay : public QObject {
    Q_OBJECT
public:
    void send(const QString& text) { emit sent(text); }

signals:
    void sent(const QString& text);

public slots:
    void take(const QString& text) { last = text; }

public:
    QString last;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Relay relay;
    QObject::connect(&relay, SIGNAL(sent(QString)), &relay, SLOT(take(QString)));
    QString name = "Счёт 15.pdf";
    relay.send(quillby::sanitize_component(name));
    std::puts(relay.last.toUtf8().constData());
    return relay.last == name ? 0 : 1;
}

#include "plain_qt_consumer.moc"
