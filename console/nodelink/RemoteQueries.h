#pragma once

#include "can/CanFrame.h"
#include "nodelink/Messages.h"
#include "nodelink/Records.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kelcon {

class DbConnection;
class DbRow;

// The list and trend data of a console, built from SPISKEL and the frame log. A list window of
// this console and a remote console asking over the node link get the same bytes: every builder
// returns the whole reply message (code, length word, records). Database failures are thrown as
// DbError; nothing is returned for a builder that failed.

QByteArray BuildPointList(DbConnection& db);
QByteArray BuildZoneList(DbConnection& db);
QByteArray BuildZoneSummary(DbConnection& db, std::uint8_t nomZdan, std::uint8_t nomEtaz, UzelIdent node);
// Devices silent longer than their type's threshold (minutes) at `now`.
QByteArray BuildInactiveList(DbConnection& db, const QDateTime& now, int neact02, int neact06);
QByteArray BuildTempTrend(DbConnection& db, double begin, double end, std::uint32_t ident,
                          std::uint8_t selector, UzelIdent node);
QByteArray BuildOutsideTrend(DbConnection& db, double begin, double end, std::uint32_t ident, UzelIdent node);
// The sensor frames logged for "SDP" readings, whatever identifier the request carried.
QByteArray BuildSensorTrend(DbConnection& db, double begin, double end, std::int32_t selector,
                            UzelIdent node);

// A trend read in steps, for a reader that answers other queries between them: each log table
// of the period in slices of time of about kSliceRows rows, at most a day (the whole period at
// once where the table lacks its log index, since every slice would then read the whole table).
// The reply is byte for byte the one the matching Build...Trend gives for rows stored in the
// order of their times; rows of one slice keep the order the table gives them.
class TrendQuery {
public:
    static constexpr int kStepMs = 10;
    static constexpr qint64 kSliceRows = 2000;
    static TrendQuery temp(double begin, double end, std::uint32_t ident, std::uint8_t selector,
                           UzelIdent node);
    static TrendQuery outside(double begin, double end, std::uint32_t ident, UzelIdent node);
    static TrendQuery sensor(double begin, double end, std::int32_t selector, UzelIdent node);

    // Reads slices for about `budgetMs` (at least one); the whole reply once the last is read.
    std::optional<QByteArray> step(DbConnection& db, int budgetMs = kStepMs);
    int slicesRead() const { return slices_; }

private:
    static constexpr qint64 kMinSpanMs = 60'000;
    static constexpr qint64 kMaxSpanMs = 86'400'000;
    using Records = std::function<void(const DbRow&, QByteArray&)>;
    // A stretch of the current table's part of the period, read in slices or at once.
    struct Range {
        QDateTime end;
        bool sliced = false;
    };
    TrendQuery(Code code, double begin, double end, std::uint32_t ident, UzelIdent node, Records each);
    void startTable(DbConnection& db, const QString& name, const QDate& month);

    Code code_;
    QDateTime from_, to_;
    std::uint32_t ident_;
    UzelIdent node_;
    Records each_;
    bool planned_ = false;
    std::vector<std::pair<QString, QDate>> tables_; // a month, or none for CAN_INFR
    std::size_t table_ = 0;
    std::vector<Range> ranges_; // of the current table, one after another from from_
    std::size_t range_ = 0;
    QDateTime pos_; // where the next slice starts
    bool firstSlice_ = true;
    qint64 spanMs_ = 3'600'000;
    int slices_ = 0;
    QByteArray records_;
};

// The inactive-device query: type-6 devices against `neact06`, all others against `neact02`
// (both are "last heard before"). Type-6 devices of one building and node heard at the same
// moment come as one row under their lowest device number.
std::vector<TablNoActUstr> inactiveDevices(DbConnection& db, const QDateTime& neact02,
                                           const QDateTime& neact06);

// The frame log tables a period touches, joined with " UNION ALL ", each part followed by
// `condition`; CAN_INFR (frames from before the monthly tables) only when the table of the
// first month is missing. Empty when no table exists.
QString LogUnionQuery(DbConnection& db, const QDate& begin, const QDate& end, const QString& condition);

// A trend request a server answers with a query: both ends finite dates between 1900 and 2200
// and at most ten years apart. Anything else gets an empty reply without touching the log,
// since every month of the period means one more table in the union.
bool isServableTrendPeriod(double begin, double end);

// "QSA": the alarm log file converted from our UTF-8 to Windows-1251, or the "no alarms" text
// when there is no such file.
QByteArray readAlarmLogReply(const QString& errorLogFile);

} // namespace kelcon
