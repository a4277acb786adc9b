// Renders the trend windows' pictures into the folder given (default "shots").
#include <QApplication>
#include <QString>

void shootTrendWindows(const QString& outDir);

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    shootTrendWindows(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("shots"));
    return 0;
}
