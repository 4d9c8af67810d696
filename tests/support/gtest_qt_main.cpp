#include <QCoreApplication>

#include <gtest/gtest.h>

// The main() of every GoogleTest program: sockets, keychain jobs and timers need a QCoreApplication.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
