#pragma once
// GoogleTest programs link gtest_qt_main.cpp's main() through quillby_test_support:
// it creates the QCoreApplication that sockets, keychain jobs and timers need.
