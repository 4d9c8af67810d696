#include "quillby/base/app_log.h"
#include "temp_root.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace quillby;

namespace {
Q_LOGGING_CATEGORY(lcProbe, "probe.component")

QString read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
}
} // namespace

TEST(AppLog, WritesInfoAndAboveInTheRecordLayout)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("quillby.log"));
    {
        RotatingLog log(path);
        install_log_handler(&log);
        qCDebug(lcProbe) << "hidden";
        qCInfo(lcProbe).noquote() << "Счёт получен";
        qCWarning(lcProbe).noquote() << "careful";
        report_library_message(QtCriticalMsg, "gmime", QStringLiteral("broken"));
        install_log_handler(nullptr);
    }
    const QStringList lines = read(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression layout(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} (INFO|WARNING|ERROR) [\\w.]+: .*$"));
    for (const QString& line : lines)
        EXPECT_TRUE(layout.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" INFO probe.component: Счёт получен")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" WARNING probe.component: careful")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" ERROR gmime: broken")));
}

TEST(AppLog, KeepsQueriesOfTheOAuthListenerOutOfTheFile)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("quillby.log"));
    {
        RotatingLog log(path);
        install_log_handler(&log);
        report_library_message(QtWarningMsg, "qt.networkauth.replyhandler",
                               QStringLiteral("Invalid URL path /x?code=4%2F0Ab-secret&state=s1 seen"));
        install_log_handler(nullptr);
    }
    const QString text = read(path);
    EXPECT_FALSE(text.contains(QStringLiteral("secret"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Invalid URL path /x?… seen"))) << text.toStdString();
}

TEST(AppLog, RotatesBeforeTheLimitAndKeepsThreeBackups)
{
    test::TempRoot root;
    const QString path = root.file(QStringLiteral("quillby.log"));
    RotatingLog log(path, 200, 3);
    const QString record = QString(QStringLiteral("x")).repeated(60); // each line is about 100 bytes
    for (int i = 0; i < 12; ++i)
        log.write(QtWarningMsg, QStringLiteral("c"), record + QString::number(i));
    for (const char* suffix : {"", ".1", ".2", ".3"})
        EXPECT_TRUE(QFile::exists(path + QLatin1String(suffix))) << suffix;
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".4")));
    for (const char* suffix : {"", ".1", ".2", ".3"})
        EXPECT_LT(QFile(path + QLatin1String(suffix)).size(), 200) << suffix;
    // The newest record is in the live file; the oldest kept is in .3.
    EXPECT_TRUE(read(path).contains(record + QStringLiteral("11")));
    EXPECT_TRUE(read(path + QStringLiteral(".3")).contains(record + QStringLiteral("4")));
    EXPECT_FALSE(read(path + QStringLiteral(".3")).contains(record + QStringLiteral("3\n")));
}
