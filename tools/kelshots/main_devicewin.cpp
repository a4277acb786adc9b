#include <QApplication>

void shootDeviceWindows(const QString& outDir);

// Renders the device windows into the folder given (default "shots").
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    shootDeviceWindows(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("shots"));
    return 0;
}
