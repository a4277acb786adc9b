// Renders the console's windows with a realistic plant to PNG files, so that anyone can look at
// every window without a display: kelshots <folder>.

#include "Shots.h"

#include "app/Translations.h"

#include <QApplication>

#include <cstdio>

void shootTrendWindows(const QString& outDir);  // ShotsTrend.cpp
void shootTrailWindow(const QString& outDir);   // ShotsTrail.cpp
void shootDeviceWindows(const QString& outDir); // ShotsDeviceWin.cpp

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kelcon::loadQtTranslations(app); // as the program does: the standard buttons in Russian
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelshots <folder for the PNG files>\n");
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "kelshots: cannot create %s\n", argv[1]);
        return 1;
    }
    using namespace kelshots;
    const ShotGroup groups[] = {shootMainWindow,
                                shootLists,
                                shootAlarmWindows,
                                shootSettings,
                                [](Fixture&, Camera& camera) { shootTrendWindows(camera.folder().path()); },
                                [](Fixture&, Camera& camera) { shootDeviceWindows(camera.folder().path()); },
                                [](Fixture&, Camera& camera) { shootTrailWindow(camera.folder().path()); }};
    Camera camera(folder);
    Fixture fixture;
    for (const ShotGroup& group : groups)
        group(fixture, camera);
    return camera.failures() == 0 ? 0 : 1;
}
