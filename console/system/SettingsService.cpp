/*
 * Turns the stored settings into an editable form and writes an edited form back. current() fills
 * a SettingsEdit from the settings store, the running state, the serial bridges and the SPISUZEL
 * node table. validate() checks only the groups the edit carries. save() validates first, then
 * writes the node table and the settings inside one store batch, and commits the event database
 * last. After saving, and in reload(), the new settings go to Console::changeSettings, which
 * passes them on to the console's listeners.
 */
#include "system/SettingsService.h"

#include "alarms/MailSender.h"
#include "serial/SerialBridge.h"
#include "system/Console.h"

#include <optional>

namespace kelcon {

namespace {

// A tunnel port of the node table: empty or 0 for none.
bool isTunnelPort(const QString& text, uint* value) {
    // Starts true so blank text, which skips toUInt, counts as a valid "no port" (0). Example: "
    // " gives 0 and true, "70000" gives false, "abc" gives false.
    bool ok = true;
    *value = text.trimmed().isEmpty() ? 0 : text.trimmed().toUInt(&ok);
    return ok && *value <= 65535;
}

// QList::value returns an empty string past the end, so short rows read as blank cells instead of
// going out of range.
QString at(const QStringList& row, int column) {
    return row.value(column);
}

// Whitespace-only cells count as empty, and a row with no cells is empty too.
bool rowEmpty(const QStringList& row) {
    for (const QString& cell : row) {
        if (!cell.trimmed().isEmpty())
            return false;
    }
    return true;
}

} // namespace

// Each '#', '(' and ')' becomes '/': "a#b(c)" gives "a/b/c/".
QString cleanAddressText(QString text) {
    for (QChar c : {u'#', u'(', u')'})
        text.replace(c, u'/');
    return text;
}

SettingsEdit SettingsService::current() {
    SettingsEdit e;
    SettingsStore& store = console_.settings();
    const ConsoleSettings& state = console_.state().settings();
    {
        SettingsStore::Batch batch(store);
        for (const SettingKey& key : settingKeys()) {
            if (!key.group)
                continue;
            const QString name = QString::fromLatin1(key.name);
            // The controlling key's value must already be in e.values, so it has to come earlier
            // in settingKeys(). Otherwise this lookup finds nothing and the dependent key is shown
            // blank.
            if (key.onlyWith && e.values.value(QString::fromLatin1(key.onlyWith)) != QStringLiteral("true")) {
                e.values.insert(name, QString());
                continue;
            }
            const QString stored = store.read(name);
            e.values.insert(name, key.shown ? key.shown(state, stored) : stored);
        }
        // With self-update switched off, the auto-update value is shown blank whatever is stored.
        if (!selfUpdateOff_.isEmpty())
            e.values.insert(QStringLiteral("autoupdate"), QString());
        for (int n = 0; n < 2; ++n) {
            const QString name = QStringLiteral("com%1_param").arg(n + 1);
            const QString stored = e.values.value(name);
            const quint16 defaultPort = n == 0 ? kDefaultCom1Port : kDefaultCom2Port;
            ComPortParams p;
            // A bridge that is attached reports the port it actually has, falling back to the
            // default when it has none (0). Only without a bridge is the stored text parsed.
            if (SerialBridge* bridge = bridges_[std::size_t(n)]) {
                // What the bridge runs with: the state's parameters on the port it has.
                const auto& loaded = n == 0 ? state.com1 : state.com2;
                p = loaded ? *loaded : ComPortParams{};
                p.port = bridge->tcpPort() ? bridge->tcpPort() : defaultPort;
            } else {
                p = parseComParam(stored, defaultPort);
            }
            // The on/off flag always comes from the stored text's first character, even when the
            // other parameters come from the bridge.
            p.on = stored.startsWith(u'1');
            e.values.insert(name, comParamText(p, QString::number(p.port)));
        }
        batch.commit();
    }
    for (const auto& node : store.remoteNodes())
        e.addresses << QStringList{node.address.trimmed(), node.description.trimmed()};
    console_.eventDb().forEach(
        QStringLiteral("select UzelIdent, NAMEUZEL, PORTCOM1, PORTCOM2, PORT485 from SPISUZEL"), {},
        [&](const DbRow& row) {
            QStringList cells;
            for (int c = 0; c < 5; ++c) {
                const DbValue& v = row.at(c);
                // NULL cells become blank and numbers become their decimal text, so the editor
                // gets five strings per row.
                cells << (v.isNull()   ? QString()
                          : v.isText() ? v.toString().trimmed()
                                       : QString::number(v.toInt64()));
            }
            e.nodeTable << cells;
            return true;
        });

    return e;
}

QString SettingsService::validate(const SettingsEdit& e) const {
    for (const SettingKey& key : settingKeys()) {
        // Checks run in settingKeys() order, and the first problem found is the one returned.
        if (!key.check || !key.group || !e.has(key.group))
            continue;
        if (const QString problem = key.check(e.values); !problem.isEmpty())
            return problem;
    }
    if (e.has("adr_disp")) {
        for (int r = 0; r < e.addresses.size(); ++r) {
            if (!rowEmpty(e.addresses[r]) && at(e.addresses[r], 0).trimmed().isEmpty())
                return QStringLiteral("В строке %1 списка адресов для подключения не указан адрес")
                    .arg(r + 1);
        }
    }
    if (e.has("spisuzel")) {
        QSet<qint64> ids;
        QSet<uint> bridgePorts;
        for (const char* bridge : {"com1_param", "com2_param"})
            bridgePorts.insert(e.value(bridge).mid(5).trimmed().toUInt());
        const QStringList names = {QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("RS485")};
        for (int r = 0; r < e.nodeTable.size(); ++r) {
            const QStringList& row = e.nodeTable[r];
            if (rowEmpty(row))
                continue;
            bool ok = false;
            // Unique ids are counted after parsing, so "7" and " 07" are the same node and are
            // reported as given twice.
            const qint64 id = at(row, 0).trimmed().toInt(&ok);
            if (!ok)
                return QStringLiteral("Передача данных через удаленные узлы, строка %1: идентификатор узла "
                                      "\"%2\" не является числом")
                    .arg(r + 1)
                    .arg(at(row, 0));
            if (ids.contains(id))
                return QStringLiteral("Передача данных через удаленные узлы: узел %1 указан дважды").arg(id);
            ids.insert(id);
            for (int c = 2; c <= 4; ++c) {
                uint port = 0;
                if (!isTunnelPort(at(row, c), &port))
                    return QStringLiteral(
                               "Передача данных через удаленные узлы, строка %1: порт %2 \"%3\" не "
                               "является номером порта")
                        .arg(r + 1)
                        .arg(names[c - 2], at(row, c));
                if (port != 0 && bridgePorts.contains(port))
                    return QStringLiteral(
                               "Передача данных через удаленные узлы, строка %1: порт %2 = %3 уже занят "
                               "COM-портом компьютера")
                        .arg(r + 1)
                        .arg(names[c - 2])
                        .arg(port);
            }
        }
    }
    return {};
}

void SettingsService::writeNodeTable(const SettingsEdit& e) {
    DbConnection& db = console_.eventDb();
    // Row 0 is never deleted, and rows with id 0 are skipped below, so this console's own entry
    // survives every rewrite.
    db.execute(QStringLiteral("delete from SPISUZEL where UzelIdent<>0"));
    for (const QStringList& row : e.nodeTable) {
        if (rowEmpty(row) || at(row, 0).trimmed().toInt() == 0)
            continue;
        const auto port = [&](int c) {
            uint p = 0;
            // The result of the check is ignored here because validate() has already rejected bad
            // ports. A port that fails the check is written as 0.
            isTunnelPort(at(row, c), &p);
            return int(p);
        };
        db.execute(QStringLiteral("insert into SPISUZEL (UzelIdent,NameUzel,PortCOM1,PortCOM2,Port485)\n"
                                  "values (:Uzel_ID,:NamUzel,:NomCOM1,:NomCOM2,:Nom485)"),
                   {{QStringLiteral("Uzel_ID"), at(row, 0).trimmed().toInt()},
                    {QStringLiteral("NamUzel"), at(row, 1).trimmed()},
                    {QStringLiteral("NomCOM1"), port(2)},
                    {QStringLiteral("NomCOM2"), port(3)},
                    {QStringLiteral("Nom485"), port(4)}});
    }
}

QString SettingsService::save(SettingsEdit& e) {
    if (const QString problem = validate(e); !problem.isEmpty())
        return problem;
    SettingsStore& store = console_.settings();
    DbConnection& db = console_.eventDb();
    ConsoleSettings s = console_.state().settings();
    std::optional<QList<SettingsStore::RemoteNode>> savedNodes;

    // Whatever the event database holds uncommitted (the frame log) is its own; the node table
    // goes whole or not at all, and only once the settings file took every value.
    db.commit();
    try {
        if (e.has("spisuzel"))
            writeNodeTable(e);

        SettingsStore::Batch batch(store);
        for (const SettingKey& key : settingKeys()) {
            // Only keys whose group is in the edit are written. Each value is converted by its
            // key's save, which is given s.
            if (key.group && key.save && e.has(key.group))
                store.write(QString::fromLatin1(key.name),
                            key.save(s, e.values.value(QString::fromLatin1(key.name))));
        }
        if (e.has("adr_disp")) {
            QList<SettingsStore::RemoteNode> nodes;
            for (QStringList& row : e.addresses) {
                if (rowEmpty(row))
                    continue;
                // Pads rows to two cells so row[1] exists for an address with no description.
                while (row.size() < 2)
                    row << QString();
                row[0] = cleanAddressText(row[0]);
                row[1] = cleanAddressText(row[1]);
                nodes.append({row[0].trimmed(), row[1].trimmed()});
            }
            store.replaceRemoteNodes(nodes);
            savedNodes = nodes;
        }
        // The settings batch commits first. The node table is committed only after every value has
        // been written, and if either step throws, the table is rolled back.
        batch.commit();
        db.commit();
    } catch (const DbError& error) {
        db.rollback();
        console_.log().PostEvent(error.text());
        // The error is logged and then rethrown, so the caller still sees the failure. In that
        // case no remote nodes or settings are applied.
        throw;
    }
    // The console's node list changes only when addresses were saved and both commits succeeded.
    if (savedNodes)
        console_.setRemoteNodes(*savedNodes);
    console_.changeSettings(s);
    return {};
}

void SettingsService::reload() {
    SettingsStore& store = console_.settings();
    const auto post = [this](const QString& text) { console_.log().PostEvent(text); };
    // The settings first: a file that cannot be attached ends here, before anything is applied.
    const ConsoleSettings loaded = loadSettings(store, post);
    try {
        console_.setRemoteNodes(store.remoteNodes());
    } catch (const DbError& error) {
        post(error.text());
    }
    console_.changeSettings(loaded);
}

void SettingsService::sendTestLetter(const MailSettings& typed) {
    // Does nothing when no mailer has been attached.
    if (mail_)
        mail_->sendTestLetter(typed);
}

} // namespace kelcon
