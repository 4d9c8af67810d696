#include "quillby/mail/sign_in_help.h"

#include "quillby/base/errors.h"
#include "quillby/mail/providers.h"

#include <QRegularExpression>

namespace quillby {

namespace {

// The host tells best when it is a provider's own; otherwise the preset the user chose.
ProviderId mailer(const QString& provider, const QString& host)
{
    if (const std::optional<ProviderId> by_host = provider_by_host(host))
        return *by_host;
    return provider_by_label(provider).value_or(ProviderId::Generic);
}

QString wrong_password(ProviderId m)
{
    const QString own = QString::fromUtf16(provider_info(m).password_refused);
    if (!own.isEmpty())
        return own;
    return QStringLiteral("Сервер не принял логин или пароль. Проверьте поле «Логин» (часто это полный адрес почты) и "
                          "пароль. Если у почты включена двухэтапная защита, нужен отдельный пароль приложения из "
                          "настроек безопасности почтового сервиса.");
}

QString preset_host(ProviderId m)
{
    return QString::fromUtf16(provider_info(m).host);
}

// Response codes of RFC 5530 that say why a sign-in failed; ALERT is what Gmail puts before its
// "Application-specific password required".
QString refused_login(ProviderId m, const QString& code)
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
    const ProviderId m = mailer(provider, host);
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
