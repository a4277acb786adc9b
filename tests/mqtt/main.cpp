#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The settings dialog is a widget; the console and the brokers need an event loop.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
