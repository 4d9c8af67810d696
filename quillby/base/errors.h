#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace quillby {

// Every failure the application reports carries a readable message (UTF-8 in what()).
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()) {}
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    [[nodiscard]] QString message() const { return QString::fromUtf8(what()); }
};

// A refusal or a bad value ("Attachment cannot be processed", "Absolute paths are forbidden").
class InvalidValueError : public Error {
public:
    using Error::Error;
};

// A folder that would leave the output root: an absolute path ("Absolute paths are forbidden") or a
// parent step ("Parent traversal is forbidden"). Separate kinds so a dialog can explain each one.
class AbsolutePathError : public InvalidValueError {
public:
    using InvalidValueError::InvalidValueError;
};

class ParentTraversalError : public InvalidValueError {
public:
    using InvalidValueError::InvalidValueError;
};

// A failure of the file system.
class FileSystemError : public Error {
public:
    using Error::Error;
};

// The disk, or the user's quota on it, is full. Nothing about the message or the attachment being
// written is at fault, so a run or a filing ends at once and charges nothing to it. The message
// names the folder that could not be written and the system's own words:
// "Недостаточно места на диске: <folder> (<system text>)".
class DiskFullError : public FileSystemError {
public:
    DiskFullError(const QString& folder, const QString& reason)
        : FileSystemError(QString(QStringLiteral("Недостаточно места на диске: ") + folder + QStringLiteral(" (") +
                                  reason + QStringLiteral(")"))),
          m_folder(folder), m_reason(reason)
    {
    }
    // Native separators.
    [[nodiscard]] const QString& folder() const { return m_folder; }
    [[nodiscard]] const QString& reason() const { return m_reason; }

private:
    QString m_folder;
    QString m_reason;
};

// A destination name is already taken ("Too many filename conflicts").
class FileExistsError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

// A failure of the SQLite engine, carrying its message.
class DatabaseError : public Error {
public:
    using Error::Error;
};

// A failure of the IMAP client: connection, TLS, protocol or a refused command.
class ImapError : public Error {
public:
    using Error::Error;
};

// The kinds of IMAP failure that the user can do something about, so that a window can explain them
// by kind rather than by wording.
//
// The server refused the sign-in (LOGIN or AUTHENTICATE answered NO); the message is the server's
// answer text, its response code ("[AUTHENTICATIONFAILED]") first when it gave one.
class LoginRefusedError : public ImapError {
public:
    using ImapError::ImapError;
};

// The server's certificate does not lead to a trusted root (self-signed, unknown issuer, expired).
class UntrustedCertificateError : public ImapError {
public:
    using ImapError::ImapError;
};

// The server's certificate is valid but names another host than the one connected to.
class HostNameMismatchError : public ImapError {
public:
    using ImapError::ImapError;
};

// Nothing listens at the host and port.
class ConnectionRefusedError : public ImapError {
public:
    using ImapError::ImapError;
};

// The host name does not resolve.
class HostNotFoundError : public ImapError {
public:
    using ImapError::ImapError;
};

// The server did not answer in time: while connecting, during the handshake or to a command.
class ImapTimeoutError : public ImapError {
public:
    using ImapError::ImapError;
};

// An invalid regular expression, carrying the engine's message.
class RegexError : public Error {
public:
    using Error::Error;
};

// The operating system's credential store refused or is unavailable.
class CredentialError : public Error {
public:
    using Error::Error;
};

// Signing in through the provider's OAuth 2.0 endpoints failed: refused, unreachable or a bad answer.
class OAuthError : public Error {
public:
    using Error::Error;
};

// The provider no longer accepts the stored grant (revoked or expired): only a new sign-in in the
// browser helps, so the account is not tried again until then.
class SignInRequiredError : public OAuthError {
public:
    using OAuthError::OAuthError;
};

// The text a handler shows for a caught failure: what() decoded as UTF-8, or a general message when
// what() holds nothing readable, so that a box never comes up empty.
[[nodiscard]] QString message_of(const std::exception& e);

} // namespace quillby
