/*
 * Answers remote consoles' queries by turning SpisKel rows and frame-log rows into the fixed wire
 * records and wrapping them in replies. The list builders (points, zones, inactive devices, zone
 * summary) run one SQL statement each and fill one record per result row. Trend data comes from
 * the log tables that cover a period. The Build*Trend functions read them in one UNION ALL query.
 * TrendQuery reads the same rows table by table in time slices over repeated step calls, so that
 * each call stays near a time budget. Both paths share the row decoders, which unpack the two data
 * bytes held in each log column into SpTrend or DatcTrend points.
 */
#include "nodelink/RemoteQueries.h"

#include "core/EventLog.h"

#include "core/Cp1251.h"
#include "core/DateTime.h"
#include "nodelink/Messages.h"
#include "storage/Db.h"
#include "storage/FrameLog.h"
#include "storage/LogIndexBuilder.h"

#include <QElapsedTimer>
#include <QFile>

#include <cmath>

namespace kelcon {

namespace {

// The column's text is converted to Windows-1251, then trimmed and cut by setTextField to fit the
// field with its zero byte.
template <std::size_t N> void setText(char (&field)[N], const DbRow& row, const QString& column) {
    setTextField(field, toCp1251(row.toString(column)));
}

// Keeps only the low 8 bits, so a value of -5 comes out as 251 and a value of 300 as 44.
std::uint8_t lowByte(const DbRow& row, const QString& column) {
    return std::uint8_t(row.value(column).toInt64() & 0xFF);
}

// The log columns hold two data bytes as a signed 16-bit value, the first byte high.
std::uint8_t highOf(const DbRow& row, const QString& column) {
    // The shift gives the first data byte of the pair: 0x1234 gives 0x12 here, and lowByte gives
    // 0x34.
    return std::uint8_t((row.value(column).toInt64() >> 8) & 0xFF);
}

// The row's time as a day count, the unit the trend records carry in dateInf.
double dateOf(const DbRow& row) {
    return toDayCount(row.toDateTime(QStringLiteral("DATEINF")));
}

template <WireRecord T> QByteArray recordReply(Code code, const std::vector<T>& records) {
    return buildRecordReply<T>(code, std::span<const T>(records));
}

// The column list is shared by the union query and TrendQuery's slice queries, so both feed the
// same row decoders.
const QString kLogSelect =
    QStringLiteral("SELECT DATEINF, IDENTCAN, LENGDATA, DATACAN12, DATACAN34, DATACAN56, DATACAN78 FROM ");

// Rows of the log tables for one identifier of one node within the period, in union order.
void forEachLogRow(DbConnection& db, double begin, double end, std::uint32_t ident, UzelIdent node,
                   const std::function<void(const DbRow&)>& each) {
    const QDateTime from = fromDayCount(begin);
    const QDateTime to = fromDayCount(end);
    // The identifier is written into the SQL as a signed 32-bit number, while the dates and node
    // are bound as parameters.
    const QString condition =
        QStringLiteral("where DateInf > :BegDate and DateInf < :EndDate and IdentCAN = ") +
        QString::number(std::int32_t(ident)) + QStringLiteral(" and UzelIdent=:UzelID");
    const QString sql = LogUnionQuery(db, from.date(), to.date(), condition);
    // An empty query means no log table covers the period, and the callback is then never called.
    if (sql.isEmpty())
        return;
    db.forEach(sql,
               {{QStringLiteral("BegDate"), from},
                {QStringLiteral("EndDate"), to},
                {QStringLiteral("UzelID"), node}},
               [&](const DbRow& row) {
                   // The callback always returns true, so every matching row is read.
                   each(row);
                   return true;
               });
}

// A log table of a period: CAN_INFR has no month.
struct LogTable {
    QString name;
    QDate month;
};

// The tables LogUnionQuery joins, in its order.
std::vector<LogTable> logTables(DbConnection& db, const QDate& begin, const QDate& end) {
    // A table is only used when it exists in the database, so missing months are skipped.
    const QStringList tables = db.userTables();
    std::vector<LogTable> out;
    // CAN_INFR comes first, but it is dropped below when the period's first month has its own
    // table.
    if (tables.contains(QStringLiteral("CAN_INFR")))
        out.push_back({QStringLiteral("CAN_INFR"), QDate()});

    const int endMonth = end.month();
    const int endYear = end.year();
    int m = begin.month();
    int y = begin.year();
    bool first = true;
    for (;;) {
        const QDate month(y, m, 1);
        const QString name = frameLogTableName(month);
        if (tables.contains(name)) {
            // Only the first month of the loop clears the list, so CAN_INFR survives only when
            // that month has no table.
            if (first)
                out.clear();
            out.push_back({name, month});
        }
        first = false;
        // Months run from begin to end inclusive. A period from month 11 of one year to month 2 of
        // the next visits 11, 12, then wraps to 1 and 2.
        if ((y == endYear && m < endMonth) || (y < endYear && m < 12)) {
            ++m;
            continue;
        }
        // When begin is later than end, this breaks after checking begin's month alone.
        if (y >= endYear)
            break;
        m = 1;
        ++y;
    }
    return out;
}

// Emits one SpTrend per data pair whose first byte equals the selector, with the pair's second
// byte as the value.
void tempRecords(const DbRow& row, std::uint8_t selector, QByteArray& out) {
    static const QString columns[4] = {QStringLiteral("DATACAN12"), QStringLiteral("DATACAN34"),
                                       QStringLiteral("DATACAN56"), QStringLiteral("DATACAN78")};
    const qint64 length = row.value(QStringLiteral("LENGDATA")).toInt64();
    // With LENGDATA 5 only pairs 0 and 1 pass, since 5 > 1 and 5 > 3 but not 5 > 5.
    for (int i = 0; i < 4; ++i) {
        // A pair is only there when the frame carried both of its bytes.
        if (length > 2 * i + 1 && highOf(row, columns[i]) == selector) {
            SpTrend p;
            p.value = lowByte(row, columns[i]);
            p.dateInf = dateOf(row);
            appendRecord(out, p);
        }
    }
}

// The outside temperature is the frame's first data byte, and frames with fewer than two data
// bytes are skipped.
void outsideRecords(const DbRow& row, QByteArray& out) {
    if (row.value(QStringLiteral("LENGDATA")).toInt64() > 1) {
        SpTrend p;
        p.value = highOf(row, QStringLiteral("DATACAN12"));
        p.dateInf = dateOf(row);
        appendRecord(out, p);
    }
}

// A sensor frame is matched when its first data byte equals the selector's low byte. Its value is
// then data bytes 3 to 6 in frame order.
void sensorRecords(const DbRow& row, std::int32_t selector, QByteArray& out) {
    const std::uint8_t code = std::uint8_t(selector & 0xFF);
    if (row.value(QStringLiteral("LENGDATA")).toInt64() > 1 &&
        highOf(row, QStringLiteral("DATACAN12")) == code) {
        DatcTrend p;
        p.value[0] = highOf(row, QStringLiteral("DATACAN34"));
        p.value[1] = lowByte(row, QStringLiteral("DATACAN34"));
        p.value[2] = highOf(row, QStringLiteral("DATACAN56"));
        p.value[3] = lowByte(row, QStringLiteral("DATACAN56"));
        p.dateInf = dateOf(row);
        appendRecord(out, p);
    }
}

} // namespace

// Rejects non-finite day counts, and times that are invalid or outside the fixed bounds. The end
// may be at most ten years after the begin. An end before the begin still passes the last test.
bool isServableTrendPeriod(double begin, double end) {
    const QDateTime lowest(QDate(1900, 1, 1), QTime(0, 0));
    const QDateTime highest(QDate(2200, 1, 1), QTime(0, 0));
    if (!std::isfinite(begin) || !std::isfinite(end))
        return false;
    const QDateTime from = fromDayCount(begin);
    const QDateTime to = fromDayCount(end);
    for (const QDateTime& t : {from, to}) {
        if (!t.isValid() || t < lowest || t > highest)
            return false;
    }
    return to <= from.addYears(10);
}

// Builds one SELECT per table from logTables, each with the same condition, so the named
// parameters of the condition are bound once for all of them.
QString LogUnionQuery(DbConnection& db, const QDate& begin, const QDate& end, const QString& condition) {
    QString query;
    for (const LogTable& t : logTables(db, begin, end)) {
        if (!query.isEmpty())
            query += QStringLiteral(" UNION ALL ");
        query += kLogSelect + t.name + QLatin1Char(' ') + condition;
    }
    return query;
}

// One TablIPTP per device row, in the ORDER BY order.
QByteArray BuildPointList(DbConnection& db) {
    std::vector<TablIPTP> out;
    db.forEach(QStringLiteral(
                   "select * from SpisKel where TypeNo<>6 ORDER BY NAMEUZEL, NAMEZDAN, TYPENO, PRIBORNO;"),
               {}, [&](const DbRow& row) {
                   const int type = row.toInt(QStringLiteral("TYPENO"));
                   // The query already drops type 6, so only types 2, 4 and 8 reach the record.
                   if (type != 2 && type != 4 && type != 6 && type != 8)
                       return true;
                   TablIPTP r;
                   r.uzelIdent = std::int32_t(row.value(QStringLiteral("UZELIDENT")).toInt64());
                   setText(r.nameUzel, row, QStringLiteral("NAMEUZEL"));
                   r.priborNo = std::uint16_t(row.value(QStringLiteral("PRIBORNO")).toInt64());
                   r.nomZdan = lowByte(row, QStringLiteral("NOMZDAN"));
                   r.typeNo = std::uint8_t(type);
                   setText(r.nameZdan, row, QStringLiteral("NAMEZDAN"));
                   // The alarm flag is 1 when any of these eight columns is nonzero.
                   for (const char* column : {"SPISAVAR1", "SPISAVAR2", "SPISAVAR3", "SPISAVAR4", "SPISAVAR5",
                                              "SPISAVAR6", "SPISAVAR7", "SOOBSHEN"}) {
                       if (row.value(QString::fromLatin1(column)).toInt64() != 0)
                           r.avar = 1;
                   }
                   out.push_back(r);
                   return true;
               });
    return recordReply(Code::QTP, out);
}

// Zones with a nonzero NomZon become one record each, carrying the lowest device and circuit
// numbers and the min, avg and max of TEMPZON. Rows with NomZon 0 each give their own record, with
// TEMPZON in all three temperatures.
QByteArray BuildZoneList(DbConnection& db) {
    const QString sql =
        QStringList{
            QStringLiteral("select NAMEZDAN,NomZdan,NameEtaz,NomEtaz,NameZon,NomZon,"),
            QStringLiteral("min(PRIBORNO) as PriborNo,min(NomKont) as NomKont,"),
            QStringLiteral("min(TEMPZON) as MinTemp, avg(TEMPZON) as AvgTemp,"),
            QStringLiteral(
                "max(TEMPZON) as MaxTemp, max(SpisAvar1) as SpisAvar, UZELIDENT, NAMEUZEL from SpisKel "
                "where TypeNo=6 and NomZon<>0"),
            QStringLiteral("group by NAMEZDAN,NomZdan,NameEtaz,NomEtaz,NameZon,NomZon,UZELIDENT, NAMEUZEL"),
            QStringLiteral("union all select NAMEZDAN,NomZdan,NameEtaz,NomEtaz,NameZon,"),
            QStringLiteral(
                "NomZon,PriborNo,NomKont, TEMPZON as MinTemp, TEMPZON as AvgTemp, TEMPZON as MaxTemp, "
                "SpisAvar1 as SpisAvar, UZELIDENT, NAMEUZEL"),
            QStringLiteral("from SpisKel where TypeNo=6 and NomZon=0"),
        }
            .join(QLatin1Char('\n'));
    std::vector<TablIPTZ> out;
    db.forEach(sql, {}, [&](const DbRow& row) {
        TablIPTZ r;
        r.uzelIdent = std::int32_t(row.value(QStringLiteral("UZELIDENT")).toInt64());
        setText(r.nameUzel, row, QStringLiteral("NAMEUZEL"));
        r.priborNo = std::uint16_t(row.value(QStringLiteral("PRIBORNO")).toInt64());
        r.nomZdan = lowByte(row, QStringLiteral("NOMZDAN"));
        r.nomEtaz = lowByte(row, QStringLiteral("NOMETAZ"));
        r.nomZon = lowByte(row, QStringLiteral("NOMZON"));
        setText(r.nameEtaz, row, QStringLiteral("NAMEETAZ"));
        setText(r.nameZdan, row, QStringLiteral("NAMEZDAN"));
        setText(r.nameZon, row, QStringLiteral("NAMEZON"));
        r.nomKont = lowByte(row, QStringLiteral("NOMKONT"));
        r.minTemp = lowByte(row, QStringLiteral("MINTEMP"));
        r.avgTemp = lowByte(row, QStringLiteral("AVGTEMP"));
        r.maxTemp = lowByte(row, QStringLiteral("MAXTEMP"));
        // In a grouped zone SpisAvar is max(SpisAvar1), so one alarmed device marks the whole
        // zone.
        r.avar = row.value(QStringLiteral("SPISAVAR")).toInt64() != 0 ? 1 : 0;
        out.push_back(r);
        return true;
    });
    return recordReply(Code::QTZ, out);
}

// A zero building or floor number leaves that filter out, so zeros summarise the node's whole zone
// set.
QByteArray BuildZoneSummary(DbConnection& db, std::uint8_t nomZdan, std::uint8_t nomEtaz, UzelIdent node) {
    QStringList lines{
        QStringLiteral("select min(TEMPZON) as MinTemp,avg(TEMPZON) as AvgTemp, max(TEMPZON) as MaxTemp "),
        QStringLiteral("from SpisKel where TypeNo=6 and UzelIdent=:UzelID"),
    };
    DbParams params{{QStringLiteral("UzelID"), node}};
    if (nomZdan != 0) {
        lines << QStringLiteral("and NomZdan=:NomerZd");
        params.set(QStringLiteral("NomerZd"), int(nomZdan));
    }
    if (nomEtaz != 0) {
        lines << QStringLiteral("and NomEtaz=:NomerEt");
        params.set(QStringLiteral("NomerEt"), int(nomEtaz));
    }
    std::uint8_t minT = 0, avgT = 0, maxT = 0;
    db.forEach(lines.join(QLatin1Char('\n')), params, [&](const DbRow& row) {
        minT = lowByte(row, QStringLiteral("MINTEMP"));
        avgT = lowByte(row, QStringLiteral("AVGTEMP"));
        maxT = lowByte(row, QStringLiteral("MAXTEMP"));
        // Returning false stops after the first row. With no row, the three temperatures stay 0.
        return false;
    });
    return buildQtt(minT, avgT, maxT);
}

std::vector<TablNoActUstr> inactiveDevices(DbConnection& db, const QDateTime& neact02,
                                           const QDateTime& neact06) {
    // Type 6 devices are grouped per building and LastDate, with the lowest device number, and
    // judged against Neact06. Other devices are listed one per row and judged against Neact02.
    const QString sql =
        QStringList{
            QStringLiteral("select LastDate,NAMEZDAN,NomZdan,TypeNo,min(PRIBORNO) as PriborNo, UZELIDENT"),
            QStringLiteral("from SpisKel where TypeNo=6 and LastDate < :Neact06"),
            QStringLiteral("group by LastDate,NAMEZDAN,NomZdan,TypeNo,UZELIDENT"),
            QStringLiteral("union all select LastDate,NAMEZDAN,NomZdan,TypeNo,PriborNo, UZELIDENT"),
            QStringLiteral("from SpisKel where TypeNo<>6 and LastDate < :Neact02"),
        }
            .join(QLatin1Char('\n'));
    std::vector<TablNoActUstr> out;
    db.forEach(sql, {{QStringLiteral("Neact02"), neact02}, {QStringLiteral("Neact06"), neact06}},
               [&](const DbRow& row) {
                   TablNoActUstr r;
                   r.uzelIdent = std::int32_t(row.value(QStringLiteral("UZELIDENT")).toInt64());
                   r.priborNo = std::uint16_t(row.value(QStringLiteral("PRIBORNO")).toInt64());
                   r.nomZdan = lowByte(row, QStringLiteral("NOMZDAN"));
                   r.typeNo = lowByte(row, QStringLiteral("TYPENO"));
                   setText(r.nameZdan, row, QStringLiteral("NAMEZDAN"));
                   r.lastDate = toDayCount(row.toDateTime(QStringLiteral("LASTDATE")));
                   out.push_back(r);
                   return true;
               });
    return out;
}

QByteArray BuildInactiveList(DbConnection& db, const QDateTime& now, int neact02, int neact06) {
    // The thresholds are minutes before now: neact02 = 30 selects devices last seen more than 1800
    // s ago.
    const auto rows =
        inactiveDevices(db, now.addSecs(-60 * qint64(neact02)), now.addSecs(-60 * qint64(neact06)));
    return recordReply(Code::QNW, rows);
}

QByteArray BuildTempTrend(DbConnection& db, double begin, double end, std::uint32_t ident,
                          std::uint8_t selector, UzelIdent node) {
    QByteArray records;
    forEachLogRow(db, begin, end, ident, node,
                  [&](const DbRow& row) { tempRecords(row, selector, records); });
    return buildReply(Code::QRT, records);
}

QByteArray BuildOutsideTrend(DbConnection& db, double begin, double end, std::uint32_t ident,
                             UzelIdent node) {
    QByteArray records;
    forEachLogRow(db, begin, end, ident, node, [&](const DbRow& row) { outsideRecords(row, records); });
    return buildReply(Code::QRT, records);
}

// Sensor trends always read frames of kSensorIdent, and the selector filters them by their first
// data byte.
QByteArray BuildSensorTrend(DbConnection& db, double begin, double end, std::int32_t selector,
                            UzelIdent node) {
    QByteArray records;
    forEachLogRow(db, begin, end, kSensorIdent, node,
                  [&](const DbRow& row) { sensorRecords(row, selector, records); });
    return buildReply(Code::QDT, records);
}

// The factories pair each reply code and identifier with the same decoder that the matching
// Build*Trend function uses.
TrendQuery TrendQuery::temp(double begin, double end, std::uint32_t ident, std::uint8_t selector,
                            UzelIdent node) {
    return TrendQuery(Code::QRT, begin, end, ident, node,
                      [selector](const DbRow& row, QByteArray& out) { tempRecords(row, selector, out); });
}

TrendQuery TrendQuery::outside(double begin, double end, std::uint32_t ident, UzelIdent node) {
    return TrendQuery(Code::QRT, begin, end, ident, node, outsideRecords);
}

TrendQuery TrendQuery::sensor(double begin, double end, std::int32_t selector, UzelIdent node) {
    return TrendQuery(Code::QDT, begin, end, kSensorIdent, node,
                      [selector](const DbRow& row, QByteArray& out) { sensorRecords(row, selector, out); });
}

TrendQuery::TrendQuery(Code code, double begin, double end, std::uint32_t ident, UzelIdent node, Records each)
    : code_(code), from_(fromDayCount(begin)), to_(fromDayCount(end)), ident_(ident), node_(node),
      each_(std::move(each)) {}

// Prepares reading one table from the period's start. Each range ends at a time and is either
// sliced or read in one query.
void TrendQuery::startTable(DbConnection& db, const QString& name, const QDate& month) {
    pos_ = from_;
    firstSlice_ = true;
    range_ = 0;
    ranges_.clear();
    // Without its index every slice would read the whole table: it is read at once.
    if (db.indexExists(logIndexName(name))) {
        // CAN_INFR has no month, so with an index it is sliced over the whole period.
        if (!month.isValid()) {
            ranges_.push_back({to_, true});
        } else {
            // The table's month in slices; rows it holds outside its month in one slice before
            // and one after.
            const QDateTime start(month, QTime(0, 0));
            const QDateTime next(month.addMonths(1), QTime(0, 0));
            // Take a period running from mid previous month to mid next month. It gives three
            // ranges: up to the month start unsliced, up to the next month sliced, then up to the
            // period end unsliced.
            if (from_ < start)
                ranges_.push_back({std::min(start, to_), false});
            if (std::max(from_, start) < std::min(to_, next))
                ranges_.push_back({std::min(to_, next), true});
            if (next < to_)
                ranges_.push_back({to_, false});
        }
    }
    // With no usable index, or a period outside the month, one unsliced query reads the table.
    if (ranges_.empty())
        ranges_.push_back({to_, false});
}

// Returns nullopt while rows remain after the budget is spent, and the full reply once every table
// is read. Records build up in records_ across calls. A call made after completion returns the
// reply again at once.
std::optional<QByteArray> TrendQuery::step(DbConnection& db, int budgetMs) {
    QElapsedTimer clock;
    clock.start();
    // The table list is taken on the first call only, so later calls keep the same plan.
    if (!planned_) {
        planned_ = true;
        for (const LogTable& t : logTables(db, from_.date(), to_.date()))
            tables_.push_back({t.name, t.month});
        if (!tables_.empty())
            startTable(db, tables_[0].first, tables_[0].second);
    }
    bool read = false;
    while (table_ < tables_.size()) {
        // Once a table's ranges are done, startTable resets pos_ to the period start for the next
        // table.
        if (range_ >= ranges_.size()) {
            if (++table_ < tables_.size())
                startTable(db, tables_[table_].first, tables_[table_].second);
            continue;
        }
        // The budget is checked only after a slice has been read in this call, so each call reads
        // at least one slice.
        if (read && clock.elapsed() >= budgetMs)
            return std::nullopt;
        const Range& r = ranges_[range_];
        // A sliced range advances by spanMs_, capped at the range end, while an unsliced range is
        // read to its end at once.
        const QDateTime to = r.sliced ? std::min(pos_.addMSecs(spanMs_), r.end) : r.end;
        // The period's own bounds are open, a slice's start belongs to it.
        const QString sql =
            kLogSelect + tables_[table_].first +
            (firstSlice_ ? QStringLiteral(" where DateInf > :SliceFrom")
                         : QStringLiteral(" where DateInf >= :SliceFrom")) +
            QStringLiteral(" and DateInf < :SliceTo and IdentCAN = :Ident and UzelIdent=:UzelID");
        qint64 rows = 0;
        db.forEach(sql,
                   {{QStringLiteral("SliceFrom"), pos_},
                    {QStringLiteral("SliceTo"), to},
                    {QStringLiteral("Ident"), int(std::int32_t(ident_))},
                    {QStringLiteral("UzelID"), node_}},
                   [&](const DbRow& row) {
                       each_(row, records_);
                       ++rows;
                       return true;
                   });
        // The next slice as long as about kSliceRows rows take: a controller reporting every few
        // seconds fills an hour, a quiet one a day.
        if (r.sliced) {
            // spanMs_ carries across ranges and tables. Twice kSliceRows rows halve it down to
            // kMinSpanMs, and under a quarter double it up to kMaxSpanMs.
            if (rows > kSliceRows)
                spanMs_ = std::max(kMinSpanMs, spanMs_ * kSliceRows / rows);
            else if (rows < kSliceRows / 4)
                spanMs_ = std::min(kMaxSpanMs, spanMs_ * 2);
        }
        // The next slice starts where this one ended, and with >= from now on, so no row is read
        // twice or skipped.
        pos_ = to;
        firstSlice_ = false;
        if (pos_ >= r.end)
            ++range_;
        ++slices_;
        read = true;
    }
    return buildReply(code_, records_);
}

// When the log cannot be read, the reply is built from nullopt rather than from empty text.
QByteArray readAlarmLogReply(const QString& errorLogFile) {
    const auto lines = EventLog::readLines(errorLogFile);
    if (!lines)
        return buildAlarmLogReply(std::nullopt);
    // As the Windows version's file reads: Windows-1251, every line ended by CR LF.
    QByteArray text;
    for (const QString& line : *lines)
        text += toCp1251(line) + "\r\n";
    return buildAlarmLogReply(text);
}

} // namespace kelcon
