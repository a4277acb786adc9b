// Screenshots of the device windows: every overview, circuit, hot-water, boiler, mode and group
// window for fully equipped controllers, one in alarm and one switched off.
#include "can/Adapter.h"
#include "can/RequestSender.h"
#include "core/ConsoleState.h"
#include "core/Cp1251.h"
#include "core/EventLog.h"
#include "devicewin/CommWindows.h"
#include "devicewin/CommandWindows.h"
#include "devicewin/KonturWindows.h"
#include "devicewin/KotelWindows.h"
#include "devicewin/Picture.h"

#include "support/StateForTests.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>

#include <cstring>
#include <functional>

namespace {

using namespace kelcon;

// Copies at most ten characters, converted to the one-byte Cyrillic code page, into the fixed name
// field. The field is zeroed first, so a shorter name is followed by zero bytes and no earlier
// name shows through.
void setName(Name10& n, const QString& text) {
    const QByteArray b = toCp1251(text.left(10));
    std::fill(n.c.begin(), n.c.end(), '\0');
    std::memcpy(n.c.data(), b.constData(), std::size_t(b.size()));
}

// Gives a circuit the same daily and weekly reduction settings, so the reduction fields in the
// windows are filled. It is used for the heating circuits, the hot-water circuit and a zone.
void reductions(BaseKontur& k) {
    k.SnizSut = 3;
    k.SnizSutNach = 22;
    k.SnizSutKon = 6;
    k.SnizNed = 5;
    k.SnizNedNach = 18;
    k.SnizNedKon = 6;
    k.SnizNedDenNach = 4;
    k.SnizNedDenKon = 0;
}

// The state a device is filled for. Each variant adds a suffix to the overview file names: none,
// "_alarm" or "_off".
enum class Variant { Normal, Alarm, Off };

// A controller with everything fitted; the variant adds alarms or switches it off.
void fill(TUstr& u, Variant v) {
    setName(u.Name, QStringLiteral("Школа №5"));
    u.NomZdan = 1;
    u.VersPO = 3;
    u.TempUlic = -12;
    const char* names[] = {"Радиаторы", "Вентиляция", "Теплый пол", "Спортзал"};
    // fill reads TypeUstr, so the caller must have set it already. Type 2 gets two circuits and
    // every other type four, named in order from the list above.
    const int circuits = u.TypeUstr == 2 ? 2 : 4;
    for (int i = 0; i < circuits; ++i) {
        TKonturKel& k = u.Kontur[std::size_t(i)];
        setName(k.Name, QString::fromUtf8(names[i]));
        k.Status.NeIspolz = 0;
        k.Temp = 48 + 4 * i;
        k.TempObrat = 38 + 2 * i;
        k.TempMin = 35;
        k.OgranObrat = 60;
        k.Kriv = std::uint8_t(3 + i);
        // Pump and valve flags differ by circuit index, so the circuits show different pictures.
        // For example, index 1 has one pump, running, and a two-way valve, while index 3 has no
        // valve.
        k.Nasos.DvaNasosa = i != 1;
        k.Nasos.Rabota1 = i == 0 || i == 1;
        k.Nasos.Rabota2 = i == 2;
        k.Status.Klap2Hod = i == 1;
        k.Status.BezKlapa = i == 3;
        k.Klap.Otkr = i == 0;
        k.Klap.Zakr = i == 2;
        k.Status.Zapusk = i == 2;
        reductions(k);
    }
    u.GVS.Status.NeIspolz = 0;
    u.GVS.Temp = 56;
    u.GVS.TempRecirc = 47;
    u.GVS.Ustavka = 60;
    u.GVS.RaznRecirc = 8;
    u.GVS.NasosGVS = 1;
    u.GVS.NasosRecirc = 0;
    reductions(u.GVS);
    u.Kotelnaya.NeIspolz = 0;
    // Type 8 gets three boilers and other types two; the third boiler entry is zeroed either way.
    u.Kotelnaya.KolKotlov = u.TypeUstr == 8 ? 3 : 2;
    u.Kotelnaya.OdnoStup = 0;
    u.Kotelnaya.Rotacia = 1;
    u.KotTempPodac = 78;
    u.KotTempObrat = 55;
    u.KotUstavka = 80;
    u.KotMinObrat = 15;
    u.Kotel[0] = {1, 1, 1, 0, 0, 0};
    u.Kotel[1] = {1, 1, 0, 0, 0, 0};
    u.Kotel[2] = {0, 0, 0, 0, 0, 0};
    u.KlapPodpit = 1;
    u.VremPodpit = 125;
    u.AnalogDatc[0] = {1, 2.4f, QStringLiteral("Давление подачи")};
    u.AnalogDatc[1] = {2, 1.9f, QStringLiteral("Давление обратки")};
    // The alarm variant trips pump 1 of the first circuit while pump 2 runs, sets several alarm
    // flags, marks the first circuit's temperature as missing with kNoValue and sets
    // Sostoyanie.NuzhnaPodpit.
    if (v == Variant::Alarm) {
        u.Kontur[0].Nasos.Avar1 = 1;
        u.Kontur[0].Nasos.Rabota1 = 0;
        u.Kontur[0].Nasos.Rabota2 = 1;
        u.Avar[12] = 1;
        u.Avar[26] = 1;
        u.Avar[28] = 1;
        u.Avar[4] = 1;
        u.Kontur[0].Temp = kNoValue;
        u.Sostoyanie.NuzhnaPodpit = 1;
        u.Avar[34] = 1;
    }
    // The off variant sets the stop mode and switches off every entry of u.Kontur, not only the
    // filled ones, as well as the hot water. It stops their pumps and clears all boiler entries
    // and both Podpit fields.
    if (v == Variant::Off) {
        u.Rezim[kRezimStop] = 1;
        for (auto& k : u.Kontur) {
            k.Status.Otkl = 1;
            k.Nasos.Rabota1 = k.Nasos.Rabota2 = 0;
            k.Status.Zapusk = 0;
        }
        u.GVS.Status.Otkl = 1;
        u.GVS.NasosGVS = 0;
        u.Sostoyanie.VseStop = 1;
        u.Sostoyanie.VseKotlyStop = 1;
        for (auto& kot : u.Kotel)
            kot = {};
        u.KlapPodpit = 0;
        u.VremPodpit = 0;
    }
}

// Declines every question and drops every message, so no window waits for an operator while the
// pictures are taken.
struct Prompt : DevicePrompt {
    void information(const QString&) override {}
    bool question(const QString&, const QString&) override { return false; }
};

} // namespace

// Fills devices in a device context over a console state and saves one PNG per window into outDir,
// then a sheet of all pictures.
void shootDeviceWindows(const QString& outDir) {
    QDir().mkpath(outDir);
    ManualClock clock;
    ConsoleState state;
    EventLog log(outDir, clock);
    // The loader hands the adapter an empty pointer instead of a library.
    Adapter adapter(state, log, clock, [] { return std::unique_ptr<UcanxLibrary>(); });
    RequestSender sender(state, adapter);
    Prompt prompt;
    DeviceContext ctx(state, sender, prompt, clock);

    // Shows and refreshes the window, lets pending events run, fits the window to its contents and
    // lets the resize take effect. It then grabs the window, saves it as <outDir>/<name>.png and
    // hides it.
    const auto shoot = [&](const QString& name, TVirtForm& w) {
        w.show();
        w.Refresh();
        QApplication::processEvents();
        w.adjustSize();
        QApplication::processEvents();
        w.grab().save(outDir + QLatin1Char('/') + name + QStringLiteral(".png"));
        w.hide();
    };
    // Creates the device of the given type and number in the context, fills it for the variant and
    // announces the change. It returns the context's record for further edits.
    const auto device = [&](int type, int number, Variant v) -> TUstr& {
        TUstr& u = ctx.createDevice(0, number, type, 1);
        u.NomerUstr = number; // as the first frame would set it
        fill(u, v);
        ctx.showChanges(); // the data came in: the window is not the silent one
        return u;
    };

    const std::pair<Variant, const char*> variants[] = {
        {Variant::Normal, ""}, {Variant::Alarm, "_alarm"}, {Variant::Off, "_off"}};
    // Each pass fills the three devices for one variant before their windows open, giving for
    // example kel08_overview, kel08_overview_alarm and kel08_overview_off.
    for (const auto& [v, suffix] : variants) {
        device(8, 5, v);
        TFormCommKel08 k8(ctx);
        shoot(QStringLiteral("kel08_overview") + QLatin1String(suffix), k8);
        device(4, 12, v);
        TFormCommKel04 k4(ctx);
        shoot(QStringLiteral("kel04_overview") + QLatin1String(suffix), k4);
        device(2, 21, v);
        TFormCommKel02 k2(ctx);
        shoot(QStringLiteral("kel02_overview") + QLatin1String(suffix), k2);
    }

    {
        // Just opened from the list: the building's name from the register row, no frame yet.
        TUstr& fresh = ctx.createDevice(0, 5, 8, 1);
        // The register row holds the building name as code-page bytes, so the name is converted
        // and handed over as a view; building stays alive across the takeRegisterNames call.
        const QByteArray building = toCp1251(QStringLiteral("Школа №5"));
        RegisterNames names;
        names.zdan = QByteArrayView(building);
        takeRegisterNames(fresh, names);
        TFormCommKel08 k8(ctx);
        shoot(QStringLiteral("kel08_overview_opened"), k8);
    }

    // From here on, the current circuit is set before each window is built; windows for the whole
    // device get nullptr.
    TUstr& u8 = device(8, 5, Variant::Normal);
    ctx.setCurrentCircuit(&u8.Kontur[0]);
    {
        TKontKel08 w(ctx);
        shoot(QStringLiteral("kel08_circuit"), w);
    }
    {
        ctx.setCurrentCircuit(&u8.GVS);
        TFormGVSKel08 w(ctx);
        shoot(QStringLiteral("kel08_hotwater"), w);
    }
    {
        ctx.setCurrentCircuit(nullptr);
        TKontKot w(ctx);
        shoot(QStringLiteral("kel08_boilers"), w);
        TVFormDop dop(ctx);
        shoot(QStringLiteral("mode"), dop);
    }
    TUstr& u4 = device(4, 12, Variant::Normal);
    // Set after filling, so only the kel04 windows below show it; the overview shots above were
    // taken without it.
    u4.Kotelnaya.Rezerv = 1;
    {
        ctx.setCurrentCircuit(&u4.Kontur[1]);
        // Kept in step with the circuit pointer, Kontur[1].
        u4.CurKontur = 1;
        TKontKel08 w(ctx);
        shoot(QStringLiteral("kel04_circuit"), w);
        ctx.setCurrentCircuit(&u4.GVS);
        TFormGVSKel04 g(ctx);
        shoot(QStringLiteral("kel04_hotwater"), g);
        ctx.setCurrentCircuit(nullptr);
        TKontKot04 b(ctx);
        shoot(QStringLiteral("kel04_boilers"), b);
    }
    TUstr& u2 = device(2, 21, Variant::Normal);
    {
        ctx.setCurrentCircuit(&u2.Kontur[0]);
        TFormKontKel02 w(ctx);
        shoot(QStringLiteral("kel02_circuit"), w);
    }
    {
        TUstr& u6 = ctx.createDevice(0, 31, 6, 1);
        // The cast assumes that a record created with type 6 is a TUstrKel06.
        auto& z = static_cast<TUstrKel06&>(u6);
        setName(z.Name, QStringLiteral("Школа №5"));
        setName(z.NameEtaz, QStringLiteral("1 этаж"));
        z.NomEtaz = 1;
        z.CurZona = 0;
        z.KonturZon[0].NomZon = 0;
        setName(z.KonturZon[0].Name, QStringLiteral("Коридор"));
        z.KonturZon[0].Temp = 19;
        z.KonturZon[0].Ustavka = 18;
        z.KonturZon[0].Upr.Tip = 1;
        reductions(z.KonturZon[0]);
        ctx.setCurrentCircuit(&z.KonturZon[0]);
        TFormKontKel06 w(ctx);
        shoot(QStringLiteral("kel06_circuit"), w);
        // The second zone is selected by CurZona 1 and has zone number 101, where the first has 0.
        z.CurZona = 1;
        z.KonturZon[1].NomZon = 101;
        setName(z.KonturZon[1].Name, QStringLiteral("Каб. 101"));
        z.KonturZon[1].Temp = 21;
        z.KonturZon[1].Ustavka = 21;
        z.KonturZon[1].Upr.Vyhodn = 1;
        ctx.setCurrentCircuit(&z.KonturZon[1]);
        // Remote mode with its link up, without a node behind it: no register here, the zone
        // controller's own reading.
        auto& shown = stateForTest(state);
        // Only remoteMode is set back after the shot; the link and network flags stay set for the
        // windows built afterwards.
        shown.remoteMode = true;
        shown.remoteLinkUp = true;
        shown.settings.changesOverNetwork = true;
        TFormKontKel06 zone(ctx);
        shoot(QStringLiteral("kel06_zone"), zone);
        shown.remoteMode = false;
    }
    {
        // A zone-controller record is built outside the context with device number 0 and handed
        // over with setDevice for the group window.
        auto rec = createDeviceRecord(6, 0, 0, 2);
        auto* g = static_cast<TUstrKel06*>(rec.get());
        g->KeyUstr = makeDeviceKey(0, 6);
        g->NomEtaz = 1;
        setName(g->Name, QStringLiteral("Больница"));
        setName(g->NameEtaz, QStringLiteral("Приемное"));
        ctx.setDevice(std::move(rec));
        ctx.setCurrentCircuit(nullptr);
        TFormGrupUst w(ctx);
        w.showZoneSummary(20, 21, 23);
        // Clicks RadioBtSet and ticks the first setting's box, so the picture shows the window in
        // that state.
        w.RadioBtSet->click();
        w.Settings[0].box->setChecked(true);
        shoot(QStringLiteral("group"), w);
    }
    // Releases the current device before the picture sheet, whose Picture widgets take no context.
    ctx.freeDevice();

    // Every picture by name, to compare the states side by side.
    QWidget sheet;
    // The grid, cells, pictures and labels are all parented to sheet and are destroyed with it.
    auto* grid = new QGridLayout(&sheet);
    const QStringList names = QDir(QStringLiteral(":/pictures")).entryList(QDir::Files);
    int i = 0;
    // Seven cells per row: the tenth file (i = 9) lands in row 1, column 2. Files come in the
    // directory's default order, and each is labelled with its name without the extension.
    for (const QString& file : names) {
        auto* cell = new QWidget(&sheet);
        auto* v = new QVBoxLayout(cell);
        auto* p = new Picture(cell);
        p->setPicture(QFileInfo(file).completeBaseName());
        // Fixed to its size hint so the grid cell neither stretches nor shrinks the picture.
        p->setFixedSize(p->sizeHint());
        v->addWidget(p, 0, Qt::AlignHCenter);
        v->addWidget(new QLabel(QFileInfo(file).completeBaseName(), cell), 0, Qt::AlignHCenter);
        grid->addWidget(cell, i / 7, i % 7);
        ++i;
    }
    sheet.show();
    QApplication::processEvents();
    sheet.adjustSize();
    sheet.grab().save(outDir + QStringLiteral("/pictures.png"));
}
