#include <QCoreApplication>

#include <gtest/gtest.h>

// Weak so that a QtTest program (which has QTEST_MAIN) can link the support library too.
__attribute__((weak)) int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
