#pragma once

#include <QString>

#include <exception>

namespace quillby {

// What kind of sign-in or connection failure a caught failure was, as far as the user can act on it.
enum class SignInProblem {
    Other, // nothing the user can be told more about than the message itself
    LoginRefused,
    UntrustedCertificate,
    HostNameMismatch,
    ConnectionRefused,
    HostNotFound,
    TimedOut,
};

// The kind, read from the failure's type (errors.h).
[[nodiscard]] SignInProblem sign_in_problem(const std::exception& e);

// The response code that opens a server's answer text, upper case, without brackets or arguments:
// "AUTHENTICATIONFAILED" for "[AUTHENTICATIONFAILED] Invalid credentials"; empty when there is none.
[[nodiscard]] QString response_code(const QString& server_text);

// A plain Russian explanation of a failure for an account of this provider (its preset label) and host,
// saying what to do; empty when there is nothing to add to the message. server_text is the failure's
// message: for a refused login the server's answer, whose response code refines the explanation.
[[nodiscard]] QString sign_in_help(const QString& provider, const QString& host, SignInProblem problem,
                                   const QString& server_text);

// The same for a failure known only by its stored text (an account's last error), whose kind is lost:
// only a response code of the server's answer tells what it was.
[[nodiscard]] QString sign_in_help(const QString& provider, const QString& host, const QString& stored_text);

// The message, and below it the explanation when there is one.
[[nodiscard]] QString with_sign_in_help(const QString& message, const QString& help);

} // namespace quillby
