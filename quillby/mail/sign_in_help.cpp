#include "quillby/mail/sign_in_help.h"

#include "quillby/base/errors.h"
#include "quillby/mail/imap_service.h"

#include <QRegularExpression>

namespace quillby {

namespace {

enum class Mailer { Gmail, Microsoft, Yandex, MailRu, Other };

bool host_in(const QString& host, std::initializer_list<const char*> domains)
{
    const QString h = host.trimmed().toLower();
    for (const char* d : domains) {
        const QString domain = QString::fromLatin1(d);
        if (h == domain || h.endsWith(QString(QLatin1Char('.') + domain)))
            return true;
    }
    return false;
}

// The host tells best when it is a provider's own; otherwise the preset the user chose.
Mailer mailer(const QString& provider, const QString& host)
{
    if (host_in(host, {"gmail.com", "googlemail.com", "google.com"}))
        return Mailer::Gmail;
    if (host_in(host, {"office365.com", "outlook.com", "hotmail.com", "live.com"}))
        return Mailer::Microsoft;
    if (host_in(host, {"yandex.ru", "yandex.com", "yandex.net", "ya.ru"}))
        return Mailer::Yandex;
    if (host_in(host, {"mail.ru", "bk.ru", "list.ru", "inbox.ru", "internet.ru"}))
        return Mailer::MailRu;
    const auto label = [](std::size_t i) { return QString::fromUtf16(PROVIDERS[i].label); };
    if (provider == label(0))
        return Mailer::Gmail;
    if (provider == label(1))
        return Mailer::Microsoft;
    if (provider == label(2))
        return Mailer::Yandex;
    if (provider == label(3))
        return Mailer::MailRu;
    return Mailer::Other;
}

QString wrong_password(Mailer m)
{
    switch (m) {
    case Mailer::Gmail:
        return QStringLiteral(
            "Gmail не принял логин и пароль. Обычный пароль от аккаунта Google для почтовых программ не подходит: "
            "включите двухэтапную аутентификацию, создайте пароль в разделе «Пароли приложений» аккаунта Google "
            "(myaccount.google.com/apppasswords) и введите его в поле «Пароль приложения / токен». "
            "В поле «Логин» нужен полный адрес Gmail.");
    case Mailer::Yandex:
        return QStringLiteral(
            "Яндекс не принял логин и пароль. Для почтовых программ нужен пароль приложения: создайте его в "
            "Яндекс ID, раздел «Пароли приложений» (тип «Почта»), и введите в поле «Пароль приложения / токен». "
            "Проверьте также, что в настройках Яндекс Почты («Почтовые программы») разрешён доступ по IMAP.");
    case Mailer::MailRu:
        return QStringLiteral(
            "Mail.ru не принял логин и пароль. Для почтовых программ нужен «Пароль для внешнего приложения»: "
            "создайте его в настройках безопасности почты Mail.ru и введите в поле «Пароль приложения / токен».");
    case Mailer::Microsoft:
        return QStringLiteral(
            "Microsoft 365 / Outlook не принимает вход по паролю в IMAP: Microsoft отключил для IMAP обычную "
            "(basic) аутентификацию, и пароль, даже верный, отклоняется. Нужен вход через браузер (OAuth 2.0).");
    case Mailer::Other: break;
    }
    return QStringLiteral("Сервер не принял логин или пароль. Проверьте поле «Логин» (часто это полный адрес почты) и "
                          "пароль. Если у почты включена двухэтапная защита, нужен отдельный пароль приложения из "
                          "настроек безопасности почтового сервиса.");
}

QString preset_host(Mailer m)
{
    const int row = m == Mailer::Gmail       ? 0
                    : m == Mailer::Microsoft ? 1
                    : m == Mailer::Yandex    ? 2
                    : m == Mailer::MailRu    ? 3
                                             : -1;
    return row < 0 ? QString() : QString::fromUtf16(PROVIDERS[static_cast<std::size_t>(row)].host);
}

// Response codes of RFC 5530 that say why a sign-in failed; ALERT is what Gmail puts before its
// "Application-specific password required".
QString refused_login(Mailer m, const QString& code)
{
    if (code == QLatin1String("UNAVAILABLE"))
        return QStringLiteral("Сервер временно не может проверить вход — сбой на его стороне, пароль здесь ни при чём. "
                              "Повторите попытку позже.");
    if (code == QLatin1String("AUTHORIZATIONFAILED"))
        return QStringLiteral("Логин и пароль приняты, но этому пользователю не разрешён доступ к ящику. Проверьте "
                              "поле «Логин» или обратитесь к администратору почты.");
    if (code == QLatin1String("EXPIRED"))
        return QStringLiteral("Срок действия пароля или учётной записи истёк. Смените пароль у почтового сервиса и "
                              "введите новый.");
    if (code == QLatin1String("CONTACTADMIN"))
        return QStringLiteral(
            "Сервер просит обратиться к администратору почты: вход для этой учётной записи ограничен.");
    if (code == QLatin1String("PRIVACYREQUIRED"))
        return QStringLiteral("Сервер разрешает вход только по защищённому соединению другого вида. Обратитесь к "
                              "администратору почты.");
    return wrong_password(m);
}

bool names_a_sign_in_failure(const QString& code)
{
    static const QStringList CODES = {QStringLiteral("AUTHENTICATIONFAILED"), QStringLiteral("AUTHORIZATIONFAILED"),
                                      QStringLiteral("UNAVAILABLE"),          QStringLiteral("EXPIRED"),
                                      QStringLiteral("CONTACTADMIN"),         QStringLiteral("PRIVACYREQUIRED")};
    return CODES.contains(code);
}

} // namespace

SignInProblem sign_in_problem(const std::exception& e)
{
    if (dynamic_cast<const LoginRefusedError*>(&e))
        return SignInProblem::LoginRefused;
    if (dynamic_cast<const UntrustedCertificateError*>(&e))
        return SignInProblem::UntrustedCertificate;
    if (dynamic_cast<const HostNameMismatchError*>(&e))
        return SignInProblem::HostNameMismatch;
    if (dynamic_cast<const ConnectionRefusedError*>(&e))
        return SignInProblem::ConnectionRefused;
    if (dynamic_cast<const HostNotFoundError*>(&e))
        return SignInProblem::HostNotFound;
    if (dynamic_cast<const ImapTimeoutError*>(&e))
        return SignInProblem::TimedOut;
    return SignInProblem::Other;
}

QString response_code(const QString& server_text)
{
    static const QRegularExpression code(QStringLiteral("^\\s*\\[([A-Za-z0-9-]+)[\\] ]"));
    const auto m = code.match(server_text);
    return m.hasMatch() ? m.captured(1).toUpper() : QString();
}

QString sign_in_help(const QString& provider, const QString& host, SignInProblem problem, const QString& server_text)
{
    const Mailer m = mailer(provider, host);
    switch (problem) {
    case SignInProblem::LoginRefused: return refused_login(m, response_code(server_text));
    case SignInProblem::UntrustedCertificate:
        return QStringLiteral(
            "Сертификат сервера не заслуживает доверия: он самоподписанный, выдан неизвестным центром "
            "сертификации или просрочен. Соединение прервано, чтобы пароль не попал на чужой сервер. "
            "Проверьте адрес сервера; если это сервер вашей организации, попросите администратора "
            "установить сертификат признанного центра сертификации.");
    case SignInProblem::HostNameMismatch: {
        QString text = QStringLiteral("Сертификат сервера выдан на другое имя, чем указано в поле «IMAP host». Укажите "
                                      "точное имя IMAP-сервера из инструкции почтового сервиса, а не IP-адрес или "
                                      "другой псевдоним.");
        if (const QString preset = preset_host(m); !preset.isEmpty())
            text += QStringLiteral(" Для %1 это %2.").arg(provider, preset);
        return text;
    }
    case SignInProblem::ConnectionRefused:
        return QStringLiteral("Сервер отказал в соединении: по этому адресу и порту IMAP не работает. Проверьте поля "
                              "«IMAP host» и «Порт» (для IMAP с шифрованием обычно 993).");
    case SignInProblem::HostNotFound:
        return QStringLiteral("Имя сервера не найдено. Проверьте поле «IMAP host» на опечатки и подключение к "
                              "интернету.");
    case SignInProblem::TimedOut:
        return QStringLiteral("Сервер не ответил вовремя. Проверьте подключение к интернету, адрес и порт сервера; "
                              "соединение может блокировать брандмауэр или прокси.");
    case SignInProblem::Other: break;
    }
    return {};
}

QString sign_in_help(const QString& provider, const QString& host, const QString& stored_text)
{
    const QString code = response_code(stored_text);
    if (!names_a_sign_in_failure(code))
        return {};
    return sign_in_help(provider, host, SignInProblem::LoginRefused, stored_text);
}

QString with_sign_in_help(const QString& message, const QString& help)
{
    return help.isEmpty() ? message : QString(message + QStringLiteral("\n\n") + help);
}

} // namespace quillby
