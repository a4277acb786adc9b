// Renders the command trail window's picture into the folder given (default "shots").
#include <QApplication>
#include <QString>

void shootTrailWindow(const QString& outDir);

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    shootTrailWindow(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("shots"));
    return 0;
}
