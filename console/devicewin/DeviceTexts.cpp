/*
 * Turns the decoded device record into the texts, picture names and request parameters that the
 * device windows show and send, without touching any widget. The alarm lists walk the record's
 * Avar flags and state bits in a fixed order, each adding one line when set, and end with
 * kNoAvarLine when nothing was added. The switch-off helpers decide whether a decrease would
 * switch a circuit off and which parameter byte the confirmed decrease sends, which depends on
 * device type and firmware version.
 */
#include "devicewin/DeviceTexts.h"

#include "can/Requests.h"

namespace kelcon {

const QString kNoAvarLine = QStringLiteral("   ---------------------");

QString tempText(int t) {
    // Only the low byte counts, read as signed: 250 is 0xFA and shows "-6°C", while 20 stays
    // "20°C".
    return QString::number(int(std::int8_t(t & 0xFF))) + QStringLiteral("°C");
}

QString snizText(int v) {
    // Any nonzero value, negative included, is printed as a plain number.
    return v == 0 ? QStringLiteral("oo") : QString::number(v);
}

namespace {

void addIf(QStringList& out, bool on, const QString& text) {
    if (on)
        out << text;
}

QString circuitNo(int n) {
    return QString::number(n);
}

void finish(QStringList& out) {
    // Ensures a window never shows an empty list.
    if (out.isEmpty())
        out << kNoAvarLine;
}

} // namespace

QStringList avarListKel08(const TUstr& u) {
    QStringList l;
    const auto& a = u.Avar;
    // Circuits 1-4 map to Kontur[0..3]; each adds up to three lines (pump 1, pump 2, valve) before
    // any sensor fault is listed.
    for (int n = 1; n <= 4; ++n) {
        const TKonturKel& k = u.Kontur[std::size_t(n - 1)];
        addIf(l, k.Nasos.Avar1, QStringLiteral("Авария 1 насоса %1 контура").arg(circuitNo(n)));
        addIf(l, k.Nasos.Avar2, QStringLiteral("Авария 2 насоса %1 контура").arg(circuitNo(n)));
        addIf(l, k.Klap.Avar, QStringLiteral("Авария клапана %1 контура").arg(circuitNo(n)));
    }
    // The sensor flags of circuits 1-4 sit at Avar[4..7], hence 3 + n.
    for (int n = 1; n <= 4; ++n)
        addIf(l, a[std::size_t(3 + n)], QStringLiteral("Авария датчика температуры %1 контура").arg(n));
    addIf(l, a[8], QStringLiteral("Авария датчика температуры контура ГВС"));
    addIf(l, a[9], QStringLiteral("Авария датчика температуры контура рециркуляции ГВС"));
    addIf(l, a[10], QStringLiteral("Авария датчика температуры подачи"));
    addIf(l, a[11], QStringLiteral("Авария датчика температуры обратки"));
    addIf(l, a[12], QStringLiteral("Авария датчика улицы"));
    addIf(l, a[13], QStringLiteral("Авария насоса ГВС"));
    addIf(l, a[14], QStringLiteral("Авария насоса рециркуляции ГВС"));
    addIf(l, a[21], QStringLiteral("Авария давления газа"));
    addIf(l, a[22], QStringLiteral("Авария СО - уровень 1"));
    addIf(l, a[23], QStringLiteral("Авария СО - уровень 2"));
    addIf(l, a[24], QStringLiteral("Авария - наличие метана"));
    addIf(l, a[25], QStringLiteral("Авария - пожар"));
    addIf(l, a[26], QStringLiteral("Авария давления теплоносителя"));
    addIf(l, a[0], QStringLiteral("Авария - нет напряжения"));
    addIf(l, a[1], QStringLiteral("Авария - пропадало напряжение"));
    addIf(l, a[27], QStringLiteral("Авария общего дымохода"));
    addIf(l, a[28], QStringLiteral("Авария котла(ов)"));
    addIf(l, a[29], QStringLiteral("Авария - сработала охрана"));
    addIf(l, a[30], QStringLiteral("Авария насоса 1 котла"));
    addIf(l, a[31], QStringLiteral("Авария насоса 2 котла"));
    addIf(l, a[32], QStringLiteral("Авария насоса 3 котла"));
    addIf(l, a[15], QStringLiteral("Закончился сервисный интервал"));
    addIf(l, a[33], QStringLiteral("Авария - замыкание (КЗ) в линии датчиков температуры"));
    const SostoyanieState& s = u.Sostoyanie;
    // The all-boilers line names the reserve-boiler exception only when the boiler house has a
    // reserve.
    addIf(l, s.VseKotlyStop,
          u.Kotelnaya.Rezerv ? QStringLiteral("Остановлены все котлы (кроме резервного)")
                             : QStringLiteral("Остановлены все котлы"));
    addIf(l, s.VseStop, QStringLiteral("Остановлено все оборудование"));
    addIf(l, s.Ogranich, QStringLiteral("Котлы в режиме ограничения"));
    addIf(l, a[19], QStringLiteral("Авария - нет исходной воды для подпитки"));
    addIf(l, s.NevozmPodpit, QStringLiteral("Невозможность подпитки"));
    addIf(l, a[20], QStringLiteral("Авария - слишком долгая сепарация"));
    addIf(l, s.Separac, QStringLiteral("Режим сепарации"));
    addIf(l, a[16], QStringLiteral("Слишком долгое подпитывание"));
    addIf(l, s.NuzhnaPodpit, QStringLiteral("Требуется подпитка системы"));
    addIf(l, a[17], QStringLiteral("Превышен максимум подпитки"));
    addIf(l, a[18], QStringLiteral("Авария клапана подпитки"));
    // Switched-off circuits and then starting circuits come last, after every alarm and state
    // line.
    for (int n = 1; n <= 4; ++n)
        addIf(l, u.Kontur[std::size_t(n - 1)].Status.Otkl, QStringLiteral("%1 контур выключен").arg(n));
    addIf(l, u.GVS.Status.Otkl, QStringLiteral("Контур ГВС выключен"));
    for (int n = 1; n <= 4; ++n)
        addIf(l, u.Kontur[std::size_t(n - 1)].Status.Zapusk, QStringLiteral("Запуск %1 контура").arg(n));
    finish(l);
    return l;
}

QStringList avarListKel04(const TUstr& u) {
    QStringList l;
    const auto& a = u.Avar;
    // Reads the same sensor flags as KEL-08 but adds the critical and non-critical summary flags
    // Avar[34] and Avar[35]; only circuits 1 and 2 report start-up.
    for (int n = 1; n <= 4; ++n)
        addIf(l, a[std::size_t(3 + n)], QStringLiteral("Авария датчика температуры %1 контура").arg(n));
    addIf(l, a[8], QStringLiteral("Авария датчика температуры контура ГВС"));
    addIf(l, a[10], QStringLiteral("Авария датчика температуры подачи"));
    addIf(l, a[12], QStringLiteral("Авария датчика температуры улицы"));
    addIf(l, a[33], QStringLiteral("Авария - замыкание (КЗ) в линии датчиков температуры"));
    addIf(l, a[34], QStringLiteral("Внимание: Критическая! авария"));
    addIf(l, a[35], QStringLiteral("Некритическая авария "));
    addIf(l, u.Kontur[0].Status.Zapusk, QStringLiteral("Запуск 1 контура"));
    addIf(l, u.Kontur[1].Status.Zapusk, QStringLiteral("Запуск 2 контура"));
    finish(l);
    return l;
}

QStringList avarListKel02(const TUstr& u) {
    QStringList l;
    const auto& a = u.Avar;
    // KEL-02 circuit sensors are Avar[4] and Avar[5], with their return sensors at Avar[2] and
    // Avar[3]; pump faults come from the first two circuits only.
    addIf(l, a[4], QStringLiteral("Авария датчика 1 контура"));
    addIf(l, a[5], QStringLiteral("Авария датчика 2 контура"));
    addIf(l, a[2], QStringLiteral("Авария датчика обратки 1 контура"));
    addIf(l, a[3], QStringLiteral("Авария датчика обратки 2 контура"));
    addIf(l, a[12], QStringLiteral("Авария датчика улицы"));
    addIf(l, a[33], QStringLiteral("Авария - замыкание (КЗ) в линии датчиков температуры"));
    addIf(l, a[29], QStringLiteral("Авария - сработала охрана"));
    addIf(l, u.Kontur[0].Nasos.Avar1, QStringLiteral("Авария 1 насоса 1 контура"));
    addIf(l, u.Kontur[0].Nasos.Avar2, QStringLiteral("Авария 2 насоса 1 контура"));
    addIf(l, u.Kontur[1].Nasos.Avar1, QStringLiteral("Авария 1 насоса 2 контура"));
    addIf(l, u.Kontur[1].Nasos.Avar2, QStringLiteral("Авария 2 насоса 2 контура"));
    addIf(l, a[26], QStringLiteral("Авария давления теплоносителя"));
    addIf(l, u.Kontur[0].Status.Zapusk, QStringLiteral("Запуск 1 контура"));
    addIf(l, u.Kontur[1].Status.Zapusk, QStringLiteral("Запуск 2 контура"));
    finish(l);
    return l;
}

QString soobsText(const TUstr& u) {
    // The mode matters to the operator whether or not the controller has an outside sensor.
    QString mark;
    // Stop wins over weekend when both mode bits are set.
    if (u.Rezim[kRezimStop])
        mark = QStringLiteral("\"остановлено\"");
    else if (u.Rezim[kRezimVyhodn])
        mark = QStringLiteral("\"выходные\"");
    // Without an outside reading only the mark is returned, which may be empty.
    if (!hasReading(u.TempUlic))
        return mark;
    // With both, the temperature comes first: -5 with weekend gives "-5°C", seven spaces, then the
    // quoted weekend mark.
    return mark.isEmpty() ? tempText(u.TempUlic) : tempText(u.TempUlic) + QStringLiteral("       ") + mark;
}

QString podpitText(std::uint32_t t, std::uint32_t c) {
    // A zero time falls back to the pulse counter, shown in quarters: c = 10 gives "2т.имп."; both
    // zero give an empty text.
    if (t < 1)
        return c < 1 ? QString() : QString::number(c / 4) + QStringLiteral("т.имп.");
    // Over 60 s is split into minutes and seconds, so 125 gives "2м 5с"; exactly 60 stays "60с".
    if (t > 60)
        return QString::number(t / 60) + QStringLiteral("м ") + QString::number(t % 60) + QStringLiteral("с");
    return QString::number(t) + QStringLiteral("с");
}

// Level 0 gives 0 and level 1 gives 10; higher levels spread from 10 to 100, so level 3 of 5 gives
// (270 - 90) / 4 + 10 = 55, level 5 of 5 gives 100, and a level above the count is capped at 100.
int modulPosition(int level, int levels) {
    if (level == 0)
        return 0;
    // A single-level burner or a zero count shows 10 for any nonzero level, which also keeps the
    // division below from dividing by zero.
    if (level == 1 || levels <= 1)
        return 10;
    return std::min(100, (level * 90 - 90) / (levels - 1) + 10);
}

int reductionParam(int tag) {
    // Tags 1-8 map to parameters 2-9; any other tag gives 0, which the windows treat as nothing to
    // send.
    return tag >= 1 && tag <= 8 ? tag + 1 : 0;
}

std::uint32_t stepWord(std::uint32_t key, int paramByte, bool increase) {
    // Splits the byte back into slot and parameter: 0x81 gives slot 4, parameter 1; 47 gives slot
    // 1, parameter 15.
    return requestWord(key, (paramByte >> 5) & 7, paramByte & 0x1F,
                       increase ? RequestOp::Increase : RequestOp::Decrease);
}

SwitchOff kel02SwitchOff(const TUstr& u, const TKonturKel& k, int index, int param) {
    SwitchOff r;
    const bool gvs = k.Status.TipGVS != 0;
    // A heating circuit's curve decrease is a switch-off only when its curve is already 0, and a
    // hot-water circuit's minimum decrease only when TempMin is already 0.
    r.applies = (param == 11 && k.curveNumber() == 0 && !gvs) || (param == 1 && k.TempMin == 0 && gvs);
    r.alreadyOff = k.Status.Otkl != 0;
    // The switch-off goes to the circuit's own slot with parameter 11 before version 3 and 15 from
    // it: index 1 on version 3 sends 1 × 32 + 15 = 47.
    r.paramByte = paramByteOf(index, u.VersPO < 3 ? 11 : 15);
    r.question = QStringLiteral("Вы действительно хотите выключить контур?");
    return r;
}

SwitchOff kel08SwitchOff(const TUstr& u, const TKonturKel& k, int index, int param) {
    SwitchOff r;
    r.applies = param == 11 && k.curveNumber() == 0;
    r.alreadyOff = k.Status.Otkl != 0;
    // KEL-08 uses parameter 15 from version 3 and KEL-04 from any nonzero version; every other
    // case sends 11.
    const bool newer = (u.TypeUstr == 8 && u.VersPO > 2) || (u.TypeUstr == 4 && u.VersPO != 0);
    r.paramByte = paramByteOf(index, newer ? 15 : 11);
    r.question = QStringLiteral("Вы действительно хотите выключить контур?");
    return r;
}

SwitchOff gvsSwitchOff(const TUstr& u, int paramByte) {
    SwitchOff r;
    // Only a set-point decrease (slot 4, parameter 1, i.e. 0x81) with the set-point already 0
    // counts as a switch-off.
    r.applies = paramByte == 0x81 && u.GVS.Ustavka == 0;
    r.alreadyOff = u.GVS.Status.Otkl != 0;
    // KEL-08 from version 3 sends parameter 15 on the same slot instead.
    r.paramByte = u.TypeUstr == 8 && u.VersPO >= 3 ? 0x8F : 0x81;
    r.question = QStringLiteral("Вы действительно хотите выключить контур ГВС?");
    return r;
}

int switchOnParam(const TUstr& u) {
    // Every type other than 4 falls through to the version-3 rule, not only type 8.
    if (u.TypeUstr == 4)
        return u.VersPO != 0 ? 15 : 11;
    return u.VersPO >= 3 ? 15 : 11;
}

int gvsSwitchOnByte(const TUstr& u) {
    return u.TypeUstr == 8 && u.VersPO >= 3 ? 0x8F : 0x81;
}

QList<int> configuredSensors(const TUstr& u) {
    QList<int> out;
    // Returns the indexes of entries with a nonzero Kod, so each position stays a valid index into
    // AnalogDatc.
    for (int i = 0; i < int(u.AnalogDatc.size()); ++i)
        if (u.AnalogDatc[std::size_t(i)].Kod != 0)
            out << i;
    return out;
}

QString sensorValueText(float v) {
    // One decimal, rounded: 21.46 shows "21.5".
    return QString::number(double(v), 'f', 1);
}

QString pumpPictureName(bool twoPumps, int running) {
    // A lone running pump is always drawn as pump 1.
    if (running == 1)
        return twoPumps ? QStringLiteral("NASOS1_OF2") : QStringLiteral("NASOS1_OF1");
    if (running == 2 && twoPumps)
        return QStringLiteral("NASOS2_OF2");
    // No pump running, or pump 2 on a single-pump circuit, shows the stopped picture.
    return twoPumps ? QStringLiteral("NASOS0_OF2") : QStringLiteral("NASOS0_OF1");
}

QString valvePictureName(bool noValve, bool twoWay, ValveMove move) {
    if (noValve)
        return QStringLiteral("KLAP_NO");
    if (twoWay)
        return move == ValveMove::Opening ? QStringLiteral("KLAP2H_OTKR") : QStringLiteral("KLAP2H_ZAKR");
    switch (move) {
    case ValveMove::Opening:
        return QStringLiteral("KLAP3H_OTKR");
    case ValveMove::Closing:
        return QStringLiteral("KLAP3H_ZAKR");
    case ValveMove::Still:
        break;
    }
    return QStringLiteral("KLAP3H_OFF");
}

} // namespace kelcon
