/*
 * Sets up a console in a temporary folder at a fixed time, fills it with a sample plant and takes
 * PNG screenshots of its windows. Fixture writes the settings and remote nodes, starts
 * KelconSystem without a CAN adapter, then inserts the plant rows and reloads the register mirror
 * so the windows show them. Camera lets pending events run, grabs a widget into its folder, prints
 * the outcome and counts failures. Each shoot function fills one group of windows with fixed data
 * and photographs every window or tab, and all of them need a started Fixture.
 */
#include "Shots.h"

#include "core/Cp1251.h"
#include "overview/InactiveListWindow.h"
#include "overview/PointListWindow.h"
#include "overview/SettingsDialog.h"
#include "overview/ZoneListWindow.h"
#include "storage/Schema.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTabWidget>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace kelshots {

using namespace kelcon;

namespace {
// A fixed time, so every run gives the same pictures; the plant's silent minutes count back from
// it.
const QDateTime kNow(QDate(2030, 4, 1), QTime(9, 41, 27));

// Several rounds of the event loop let queued layout and paint events run before a grab.
void settle() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// E.g. kNow with "Старт" gives "01.04.2030 09:41:27 ->Старт".
QString line(const QDateTime& t, const QString& text) {
    return t.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) + QStringLiteral(" ->") + text;
}
} // namespace

Fixture::Fixture() : clock(kNow) {
    window = std::make_unique<MainWindow>();
    popup = std::make_unique<AlarmPopupWindow>(QString());
    ConsoleEnv env;
    env.folder = dir.path();
    env.clock = &clock;
    env.prompt = &prompt;
    env.view = window.get();
    env.popup = popup.get();
    // Pauses return at once and ownTimer is off; the tool drives the console itself, e.g. through
    // tick() in shootMainWindow.
    env.pause = [](int) {};
    env.ownTimer = false;
    // No adapter: the register below is the plant.
    env.loadAdapterLibrary = [] { return std::unique_ptr<UcanxLibrary>(); };
    {
        // The connection and store of this block are closed at its end, before the settings store
        // below reopens the same file.
        DbConnection eventDb;
        openDatabases(dir.path(), eventDb);
        SettingsStore store(databasePath(dir.path(), kSettingsDbFile));
        for (const auto& [key, value] :
             {std::pair{"name_serv", "Котельная №5"}, std::pair{"only_remot", "true"},
              std::pair{"ip_alert", "10.20.0.5"}, std::pair{"send_mail", "true"},
              std::pair{"smtp_addr", "smtp.teplo.example"}, std::pair{"to_mail", "dispatcher@teplo.example"},
              std::pair{"from_mail", "kelcon@teplo.example"}}) {
            store.read(QString::fromUtf8(key));
            store.write(QString::fromUtf8(key), QString::fromUtf8(value));
        }
    }
    SettingsStore store(databasePath(dir.path(), kSettingsDbFile));
    store.replaceRemoteNodes({{QStringLiteral("10.20.0.5"), QStringLiteral("Диспетчерская ЖКХ")},
                              {QStringLiteral("192.168.10.7"), QStringLiteral("Поселок Северный")}});
    system = std::make_unique<KelconSystem>(env, KelconSystem::Options{});
    window->attach(system.get(), popup.get());
    devices = std::make_unique<DeviceWindows>(*system, devicePrompt, *window);
    if (!system->start()) {
        std::fprintf(stderr, "kelshots: the console did not start\n");
        return;
    }
    // The plant goes in after start, along with node 7 in SPISUZEL; the mirror is then reloaded,
    // since these rows were inserted behind it.
    plant::fill(console().eventDb(), kNow);
    console().eventDb().execute(
        QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485) "
                       "values (7,'Поселок Северный',6000,6001,0)"));
    console().eventDb().commit();
    console().registerMirror().load(console().eventDb());
    window->fillRemoteNodes();
}

Fixture::~Fixture() {
    // Shuts the console down before the device windows, which hold a reference to it, are
    // released.
    system->shutDown();
    devices.reset();
}

bool Camera::shoot(QWidget& widget, const QString& name) {
    settle();
    // The file is named after the shot, e.g. "main-window.png" in the camera's folder.
    const QString file = folder_.filePath(name + QStringLiteral(".png"));
    const bool ok = widget.grab().save(file);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(file));
    if (!ok)
        ++failures_;
    return ok;
}

void shootMainWindow(Fixture& f, Camera& camera) {
    MainWindow& w = *f.window;
    const QDateTime t = kNow.addSecs(-3600);
    const QStringList events = {
        line(t, QStringLiteral("Старт программы")),
        line(t, QStringLiteral("Старт сервиса удаленного управления")),
        line(t.addSecs(2), QStringLiteral("Номер канала 1")),
        line(t.addSecs(2), QStringLiteral("Прием разрешен")),
        line(t.addSecs(40), QStringLiteral("Подключение удаленного узла: Поселок Северный")),
        line(t.addSecs(300), QStringLiteral("Авария 1 насоса 1 контура  на KEL-08 (Школа №5) адрес № 0005")),
        line(t.addSecs(420),
             QStringLiteral("Авария снята: Авария 1 насоса 1 контура  на KEL-08 (Школа №5) адрес № 0005")),
        line(t.addSecs(1800), QStringLiteral("Авария - есть неактивные устройства")),
        line(t.addSecs(2400),
             QStringLiteral("Авария датчика температуры в зоне \"Спортзал\" на KEL-06 адрес № 0102")),
        line(t.addSecs(3000), QStringLiteral("COM1: Старт сервиса удаленного доступа")),
    };
    for (const QString& e : events)
        w.appendEventLine(e);
    // A received-frame count, shown after the following tick.
    f.console().countReceived(15872);
    f.console().tick();
    w.show();
    camera.shoot(w, QStringLiteral("main-window"));

    std::unique_ptr<QDialog> about = w.createAboutBox();
    about->show();
    camera.shoot(*about, QStringLiteral("about"));
    about->hide();

    // The exit question as "Выход" asks it, with Qt's own buttons in Russian.
    QTimer::singleShot(0, [&camera] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            camera.shoot(*box, QStringLiteral("exit-question"));
            box->reject();
        }
    });
    w.question(QStringLiteral("Вы действительно хотите закрыть программу?"));

    w.showHelp(QStringLiteral("alarm"));
    if (w.helpWindow())
        camera.shoot(*w.helpWindow(), QStringLiteral("help"));
    // Opens the guide at the trend windows' sections for a second help picture.
    w.showHelp(QStringLiteral("trendrequest")); // the guide's last sections, the trend windows'
    if (w.helpWindow())
        camera.shoot(*w.helpWindow(), QStringLiteral("help-trends"));
    if (w.helpWindow())
        w.helpWindow()->hide();
}

void shootAlarmWindows(Fixture& f, Camera& camera) {
    AlarmRecorder& log = f.console().alarms();
    // Three alarms 15, 5 and 1 minutes before kNow; the last one comes from node 7.
    log.RecordAlarm(QStringLiteral("Авария 1 насоса 1 контура  на KEL-08 (Школа №5) адрес № 0005"),
                    kNow.addSecs(-900), 0);
    log.RecordAlarm(QStringLiteral("Авария датчика температуры в зоне \"Спортзал\" на KEL-06 адрес № 0102"),
                    kNow.addSecs(-300), 0);
    log.RecordAlarm(QStringLiteral("Поселок Северный: Авария котла 1 на KEL-04 (Котельная) адрес № 0041"),
                    kNow.addSecs(-60), 7);
    f.popup->setShapesVisible(true);
    camera.shoot(*f.popup, QStringLiteral("alarm-popup"));
    f.popup->hide();

    AlarmLogWindow full(f.lists());
    full.start();
    full.show();
    camera.shoot(full, QStringLiteral("alarm-log"));

    InactiveListWindow inactive(f.lists());
    inactive.start();
    inactive.show();
    camera.shoot(inactive, QStringLiteral("inactive-list"));
}

void shootLists(Fixture& f, Camera& camera) {
    PointListWindow points(f.lists());
    points.start();
    points.show();
    camera.shoot(points, QStringLiteral("point-list"));

    ZoneListWindow zones(f.lists());
    zones.start();
    zones.show();
    camera.shoot(zones, QStringLiteral("zone-list"));

    // One building, one floor: only the zone column with the temperatures.
    std::vector<TablIPTZ> floor;
    // Keeps the type 6 rows of building 1, floor 1: controllers 101 (two circuits) and 102, three
    // zones.
    for (const plant::Device& d : plant::devices()) {
        if (d.type != 6 || d.building != 1 || d.floor != 1)
            continue;
        TablIPTZ r;
        r.priborNo = std::uint16_t(d.number);
        r.nomZdan = 1;
        r.nomEtaz = 1;
        r.nomZon = std::uint8_t(d.zone);
        // The zone name goes into the fixed text field in CP1251.
        setTextField(r.nameZon, toCp1251(QString::fromUtf8(d.zoneName)));
        // Min, average and max are derived from the one plant temperature, e.g. "Класс 1" at 21
        // shows 20, 21 and 23.
        r.minTemp = std::uint8_t(d.temp - 1);
        r.avgTemp = std::uint8_t(d.temp);
        r.maxTemp = std::uint8_t(d.temp + 2);
        // Any alarm value counts as 1; e.g. "Спортзал", with 2, shows 1.
        r.avar = d.alarm ? 1 : 0;
        floor.push_back(r);
    }
    ZoneListWindow one(f.lists());
    one.FillZoneList(floor);
    one.show();
    camera.shoot(one, QStringLiteral("zone-list-one-floor"));
}

void shootSettings(Fixture& f, Camera& camera) {
    SettingsDialog d(f.system->settingsService(), &f.prompt, f.window.get());
    d.show();
    const QStringList names = {QStringLiteral("general"), QStringLiteral("connections"),
                               QStringLiteral("control"), QStringLiteral("alarms"),
                               QStringLiteral("data"),    QStringLiteral("mqtt")};
    // Tab i is shot under the i-th name; a tab past the six names gets only the "settings-"
    // prefix.
    for (int i = 0; i < d.tabs->count(); ++i) {
        d.tabs->setCurrentIndex(i);
        camera.shoot(d, QStringLiteral("settings-") + names.value(i));
    }
    // "Добавить" below the two addresses: the new row is open for typing.
    d.tabs->setCurrentIndex(1);
    QApplication::setActiveWindow(&d);
    d.SGAdr->setCurrentCell(0, 0);
    QTest::mouseClick(d.BtAdd, Qt::LeftButton);
    // Each character is typed into whatever widget holds the focus after the click.
    for (const QChar c : QStringLiteral("10.20.0.9"))
        QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
    camera.shoot(d, QStringLiteral("settings-address-added"));
    d.hide();
}

} // namespace kelshots
