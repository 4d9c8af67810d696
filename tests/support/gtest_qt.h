#pragma once
// GoogleTest helpers for Qt types and the typed errors.
#include <QString>

#include <gtest/gtest.h>

#include <exception>
#include <ostream>
#include <string>
#include <string_view>

// Lets failed comparisons of QStrings show the text, not the bytes of the object.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace quillby::test {

// Succeeds when f throws an Error (or a kind derived from it) whose what() contains message_part;
// use it as EXPECT_TRUE(expect_error<ImapError>([&] { ... }, "refused")) so a failure names the line.
template <typename Error, typename F>
[[nodiscard]] ::testing::AssertionResult expect_error(F&& f, std::string_view message_part = {})
{
    try {
        static_cast<void>(f());
    } catch (const Error& e) {
        if (std::string_view(e.what()).find(message_part) != std::string_view::npos) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "the error \"" << e.what() << "\" does not contain \"" << message_part << '"';
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "another kind of error: \"" << e.what() << '"';
    } catch (...) {
        return ::testing::AssertionFailure() << "something that is not a std::exception was thrown";
    }
    return ::testing::AssertionFailure() << "no error";
}

} // namespace quillby::test
