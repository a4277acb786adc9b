/*
 * Wraps Firebird's object API for one attachment and one lazily started transaction, turning rows
 * into DbValue, DbParams and DbRow values. ":Name" placeholders are rewritten to "?" by
 * toPositionalSql, and each statement is prepared once and kept in a per-connection cache keyed by
 * its SQL text. A run fills a raw input message at the offsets that describe records as Field
 * entries, and decodes each fetched output message the same way. Every engine call goes through
 * guarded, which turns FbException into DbError and marks whether the engine refused the row's own
 * values. statementFor starts the transaction on first use and hands out a cached or fresh
 * statement, and Busy keeps a running statement from being reused or erased.
 */
#include "storage/Db.h"

#include "core/Cp1251.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

using namespace Firebird;

namespace kelcon {

namespace {

// Text parameters are sent as VARYING of this many bytes whatever the column, so that Firebird
// itself reports a value too long for its column ("string truncation") instead of our cutting it.
constexpr unsigned kTextParamBytes = 4000;

// When this many statements are cached, statementFor erases every entry that is not running,
// rather than evicting one at a time.
constexpr std::size_t kMaxCachedStatements = 256;

// Fetched once; the language makes function-local static initialisation happen only once even
// across threads.
IMaster* master() {
    static IMaster* m = fb_get_master_interface();
    return m;
}

IUtil* util() {
    return master()->getUtilInterface();
}

QString statusText(const IStatus* status) {
    char buf[2048];
    util()->formatStatus(buf, sizeof buf, const_cast<IStatus*>(status));
    return QString::fromLocal8Bit(buf).trimmed();
}

// Walks the status vector cluster by cluster: isc_arg_cstring clusters take three slots (tag,
// length, pointer), others two. Example: {isc_arg_gds, isc_unique_key_violation, ..., isc_arg_end}
// returns true on the first cluster; a lost connection or an SQL syntax error has no listed code
// and returns false.
bool isRowFault(const IStatus* status) {
    static constexpr intptr_t kRowCodes[] = {
        isc_arith_except,
        isc_convert_error,
        isc_not_valid,
        isc_no_dup,
        isc_foreign_key,
        isc_except,
        isc_except2,
        isc_check_constraint,
        isc_unique_key_violation,
        isc_string_truncation,
        isc_numeric_out_of_range,
    };
    const intptr_t* v = const_cast<IStatus*>(status)->getErrors();
    while (v && *v != isc_arg_end) {
        if (v[0] == isc_arg_gds &&
            std::find(std::begin(kRowCodes), std::end(kRowCodes), v[1]) != std::end(kRowCodes))
            return true;
        v += (v[0] == isc_arg_cstring) ? 3 : 2;
    }
    return false;
}

// Status for one call sequence: FbException is turned into our DbError, the status is disposed.
class Status {
public:
    // Each Status takes its own IStatus from the master and disposes it when the scope ends.
    Status() : status_(master()->getStatus()) {}
    ~Status() { status_.dispose(); }
    // Overloading unary & lets callers write f(&st) and pass the wrapper pointer the API calls
    // expect, not the address of the Status.
    ThrowStatusWrapper* operator&() { return &status_; }

private:
    ThrowStatusWrapper status_;
};

// The return type is taken from calling f with a ThrowStatusWrapper*, so whatever the lambda
// returns (void included) passes through. Only FbException is translated; a DbError thrown inside
// f leaves unchanged.
template <class F> auto guarded(F&& f) -> decltype(f(std::declval<ThrowStatusWrapper*>())) {
    Status st;
    try {
        return f(&st);
    } catch (const FbException& e) {
        throw DbError(statusText(e.getStatus()), isRowFault(e.getStatus()));
    }
}

// The layout of one slot of an engine message: where the value and its two-byte null indicator sit
// in the buffer, with the SQL type, the length in bytes and the decimal scale.
struct Field {
    QString name;
    unsigned type = 0;
    unsigned length = 0;
    int scale = 0;
    unsigned offset = 0;
    unsigned nullOffset = 0;
};

// A null metadata pointer gives an empty list. Column names are upper-cased so DbRow lookups and
// the names given in DbParams meet the same spelling.
std::vector<Field> describe(IMessageMetadata* meta, ThrowStatusWrapper* st) {
    std::vector<Field> fields;
    if (!meta)
        return fields;
    const unsigned n = meta->getCount(st);
    fields.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        Field f;
        const char* alias = meta->getAlias(st, i);
        // The alias is the name from "AS"; when it is absent or empty, the field name is used
        // instead.
        f.name = QString::fromLatin1(alias && *alias ? alias : meta->getField(st, i)).toUpper();
        // The low bit of a Firebird type code marks a nullable slot; clearing it makes 497
        // (nullable SQL_LONG) match the SQL_LONG case (496) in the switches below.
        f.type = meta->getType(st, i) & ~1u;
        f.length = meta->getLength(st, i);
        f.scale = meta->getScale(st, i);
        f.offset = meta->getOffset(st, i);
        f.nullOffset = meta->getNullOffset(st, i);
        fields.push_back(f);
    }
    return fields;
}

// memcpy instead of pointer casts makes no assumption about the offset's alignment for T and
// avoids aliasing casts.
template <class T> void put(unsigned char* buf, const Field& f, T v) {
    std::memcpy(buf + f.offset, &v, sizeof v);
}
template <class T> T get(const unsigned char* buf, const Field& f) {
    T v;
    std::memcpy(&v, buf + f.offset, sizeof v);
    return v;
}

// ISC timestamps carry no time zone, so the value is moved to local time first. Firebird counts
// fractions of a second in units of 1/10000 s: 14:07:09.250 is encoded with a fraction of 2500.
ISC_TIMESTAMP encodeTimestamp(const QDateTime& value) {
    const QDateTime t = value.toLocalTime();
    const QDate d = t.date();
    const QTime tm = t.time();
    ISC_TIMESTAMP ts;
    ts.timestamp_date = util()->encodeDate(unsigned(d.year()), unsigned(d.month()), unsigned(d.day()));
    ts.timestamp_time = util()->encodeTime(unsigned(tm.hour()), unsigned(tm.minute()), unsigned(tm.second()),
                                           unsigned(tm.msec()) * 10);
    return ts;
}

QDate decodeDate(ISC_DATE date) {
    unsigned y = 0, m = 0, d = 0;
    util()->decodeDate(date, &y, &m, &d);
    return QDate(int(y), int(m), int(d));
}

// Back to milliseconds by dropping the last digit: a fraction of 2503 becomes 250 ms.
QTime decodeTime(ISC_TIME time) {
    unsigned h = 0, mi = 0, s = 0, frac = 0;
    util()->decodeTime(time, &h, &mi, &s, &frac);
    return QTime(int(h), int(mi), int(s), int(frac / 10));
}

// The null indicator is written first (-1 for NULL, 0 for a value); for NULL the value bytes stay
// zero because the buffer was cleared before binding. Integer columns take only whole-number
// values at scale 0, checked against the column's range: 40000 bound to SMALLINT throws, since its
// maximum is 32767, and 3.0 held as a double throws "a whole number is expected".
void bindOne(unsigned char* buf, const Field& f, const DbValue& v) {
    const auto bad = [&](const char* what) {
        return DbError(QStringLiteral("Parameter :%1: %2").arg(f.name, QLatin1String(what)));
    };
    *reinterpret_cast<short*>(buf + f.nullOffset) = v.isNull() ? -1 : 0;
    if (v.isNull())
        return;
    const auto integer = [&](qint64 lo, qint64 hi) -> qint64 {
        if (!v.isInteger())
            throw bad("a whole number is expected");
        if (f.scale != 0)
            throw bad("scaled numbers are not supported");
        const qint64 x = v.toInt64();
        if (x < lo || x > hi)
            throw bad("the number is out of the column's range");
        return x;
    };
    switch (f.type) {
    case SQL_SHORT:
        put(buf, f,
            std::int16_t(
                integer(std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max())));
        break;
    case SQL_LONG:
        put(buf, f,
            std::int32_t(
                integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
        break;
    case SQL_INT64:
        put(buf, f,
            std::int64_t(integer(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max())));
        break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        if (!v.isInteger() && !v.isDouble())
            throw bad("a number is expected");
        put(buf, f, v.toDouble());
        break;
    case SQL_FLOAT:
        if (!v.isInteger() && !v.isDouble())
            throw bad("a number is expected");
        put(buf, f, float(v.toDouble()));
        break;
    case SQL_TIMESTAMP:
        if (!v.isDateTime() || !v.toDateTime().isValid())
            throw bad("a valid date and time is expected");
        put(buf, f, encodeTimestamp(v.toDateTime()));
        break;
    case SQL_TYPE_DATE:
        if (!v.isDateTime() || !v.toDateTime().isValid())
            throw bad("a valid date is expected");
        put(buf, f, encodeTimestamp(v.toDateTime()).timestamp_date);
        break;
    // Text parameters were widened to VARYING of kTextParamBytes when prepared, so f.length is
    // that width here and only longer texts are refused before the engine. The length is counted
    // in Windows-1251 bytes. An integer is accepted and sent as its decimal text. The slot holds a
    // two-byte length followed by the bytes.
    case SQL_VARYING: {
        if (!v.isText() && !v.isInteger())
            throw bad("a text is expected");
        const QByteArray bytes = toCp1251(v.toString());
        if (unsigned(bytes.size()) > f.length)
            throw bad("the text is too long");
        const auto len = std::uint16_t(bytes.size());
        std::memcpy(buf + f.offset, &len, sizeof len);
        std::memcpy(buf + f.offset + sizeof len, bytes.constData(), std::size_t(bytes.size()));
        break;
    }
    // Types with no case above, such as SQL_BLOB, SQL_BOOLEAN or SQL_TYPE_TIME, are refused before
    // the engine sees the value.
    default:
        throw bad("unsupported parameter type");
    }
}

// A nonzero null indicator gives a NULL DbValue. NUMERIC and DECIMAL columns arrive as integers
// with a negative scale: 12345 at scale -2 becomes the double 123.45, while at scale 0 the value
// stays a qint64.
DbValue readOne(const unsigned char* buf, const Field& f) {
    if (*reinterpret_cast<const short*>(buf + f.nullOffset) != 0)
        return {};
    const auto scaled = [&](qint64 x) -> DbValue {
        if (f.scale == 0)
            return x;
        return double(x) * std::pow(10.0, f.scale);
    };
    switch (f.type) {
    case SQL_SHORT:
        return scaled(get<std::int16_t>(buf, f));
    case SQL_LONG:
        return scaled(get<std::int32_t>(buf, f));
    case SQL_INT64:
        return scaled(get<std::int64_t>(buf, f));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return get<double>(buf, f);
    case SQL_FLOAT:
        return double(get<float>(buf, f));
    // BOOLEAN is read as the integer 0 or 1, since DbValue has no boolean kind.
    case SQL_BOOLEAN:
        return qint64(buf[f.offset] ? 1 : 0);
    case SQL_TIMESTAMP: {
        const auto ts = get<ISC_TIMESTAMP>(buf, f);
        return QDateTime(decodeDate(ts.timestamp_date), decodeTime(ts.timestamp_time));
    }
    case SQL_TYPE_DATE:
        return QDateTime(decodeDate(get<ISC_DATE>(buf, f)), QTime(0, 0));
    case SQL_TYPE_TIME:
        // TIME has no date of its own, so it is carried on the fixed date 1899-12-30.
        return QDateTime(QDate(1899, 12, 30), decodeTime(get<ISC_TIME>(buf, f)));
    case SQL_TEXT: {
        // CHAR is blank-padded to its length; the blanks are not part of the value.
        const char* p = reinterpret_cast<const char*>(buf + f.offset);
        // The length is counted in bytes, which in Windows-1251 is one byte per character.
        qsizetype n = f.length;
        while (n > 0 && p[n - 1] == ' ')
            --n;
        return fromCp1251(p, n);
    }
    // A VARYING slot begins with a two-byte byte count; the text follows it.
    case SQL_VARYING: {
        const auto len = get<std::uint16_t>(buf, f);
        return fromCp1251(reinterpret_cast<const char*>(buf + f.offset + 2), len);
    }
    default:
        // Any other column type, BLOB among them, makes the whole row fail with DbError.
        throw DbError(QStringLiteral("Column %1: unsupported type %2").arg(f.name).arg(f.type));
    }
}

} // namespace

// The message is kept both as a QString for text() and as the std::runtime_error text returned by
// what().
DbError::DbError(const QString& text, bool rowFault)
    : std::runtime_error(text.toStdString()), text_(text), rowFault_(rowFault) {}

// A double is rounded half away from zero by std::llround: 2.5 gives 3 and -2.5 gives -3. Dates
// and texts throw.
qint64 DbValue::toInt64() const {
    if (isNull())
        return 0;
    if (auto p = std::get_if<qint64>(&v_))
        return *p;
    if (auto p = std::get_if<double>(&v_))
        return qint64(std::llround(*p));
    throw DbError(QStringLiteral("Value is not a number"));
}

double DbValue::toDouble() const {
    if (isNull())
        return 0;
    if (auto p = std::get_if<double>(&v_))
        return *p;
    if (auto p = std::get_if<qint64>(&v_))
        return double(*p);
    throw DbError(QStringLiteral("Value is not a number"));
}

QDateTime DbValue::toDateTime() const {
    if (isNull())
        return {};
    if (auto p = std::get_if<QDateTime>(&v_))
        return *p;
    throw DbError(QStringLiteral("Value is not a date and time"));
}

QString DbValue::toString() const {
    if (isNull())
        return {};
    if (auto p = std::get_if<QString>(&v_))
        return *p;
    if (auto p = std::get_if<qint64>(&v_))
        return QString::number(*p);
    if (auto p = std::get_if<double>(&v_))
        return QString::number(*p);
    // Every other kind has been handled above, so QDateTime is the only alternative left here; it
    // is written as day.month.year followed by a 24-hour time.
    return std::get<QDateTime>(v_).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

// The first entry whose name matches without regard to case is replaced, otherwise a new one is
// appended: set("Id", 1) then set("ID", 2) leaves one entry holding 2. The initializer-list
// constructor does not merge names, and find then returns the first match.
DbParams& DbParams::set(const QString& name, const DbValue& value) {
    for (auto& [n, v] : items_) {
        if (n.compare(name, Qt::CaseInsensitive) == 0) {
            v = value;
            return *this;
        }
    }
    items_.emplace_back(name, value);
    return *this;
}

const DbValue* DbParams::find(const QString& name) const {
    for (const auto& [n, v] : items_)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return &v;
    return nullptr;
}

// A linear search in which the first match wins, so with two columns of the same name the second
// can only be reached through at().
int DbRow::indexOf(const QString& column) const {
    for (int i = 0; i < columns_->size(); ++i)
        if (columns_->at(i).compare(column, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

const DbValue& DbRow::value(const QString& column) const {
    const int i = indexOf(column);
    if (i < 0)
        throw DbError(QStringLiteral("Column unknown: %1").arg(column));
    return values_[std::size_t(i)];
}

QString toPositionalSql(const QString& sql, QStringList* names) {
    QString out;
    out.reserve(sql.size());
    const auto isNameChar = [](QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$'; };
    for (qsizetype i = 0; i < sql.size();) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"') {
            // A doubled quote inside stays inside: both halves are copied by the loop.
            qsizetype j = sql.indexOf(c, i + 1);
            j = j < 0 ? sql.size() : j + 1;
            out += QStringView(sql).mid(i, j - i);
            i = j;
        } else if (c == u'-' && i + 1 < sql.size() && sql[i + 1] == u'-') {
            // The newline itself is not consumed; the next pass of the loop copies it as ordinary
            // text.
            qsizetype j = sql.indexOf(u'\n', i);
            j = j < 0 ? sql.size() : j;
            out += QStringView(sql).mid(i, j - i);
            i = j;
        } else if (c == u'/' && i + 1 < sql.size() && sql[i + 1] == u'*') {
            qsizetype j = sql.indexOf(QStringLiteral("*/"), i + 2);
            j = j < 0 ? sql.size() : j + 2;
            out += QStringView(sql).mid(i, j - i);
            i = j;
        } else if (c == u':' && i + 1 < sql.size() && (sql[i + 1].isLetter() || sql[i + 1] == u'_')) {
            qsizetype j = i + 1;
            while (j < sql.size() && isNameChar(sql[j]))
                ++j;
            if (names)
                names->append(sql.mid(i + 1, j - i - 1));
            out += u'?';
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Owns the engine statement and both metadata objects, released in the destructor, plus input and
// output buffers sized to the message lengths and reused on every run. columnNames is shared with
// every DbRow the statement produces. busy is set while a run uses the statement, and statementFor
// neither hands out nor erases a busy entry.
struct PreparedStatement {
    IStatement* stmt = nullptr;
    IMessageMetadata* inMeta = nullptr;
    IMessageMetadata* outMeta = nullptr;
    unsigned type = 0;
    QStringList paramNames;
    std::vector<Field> params;
    std::vector<Field> columns;
    std::shared_ptr<const QStringList> columnNames;
    std::vector<unsigned char> inBuf;
    std::vector<unsigned char> outBuf;
    bool busy = false;

    // Only these statement types open a cursor; all other statements, including EXECUTE PROCEDURE
    // and INSERT ... RETURNING, are run through execute.
    bool returnsRows() const {
        return type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
    }

    ~PreparedStatement() {
        // Freeing can fail only when the attachment is gone; there is nothing left to clean then.
        CheckStatusWrapper st(master()->getStatus());
        // On success free also releases the interface; when it fails, release drops the reference
        // instead.
        if (stmt) {
            stmt->free(&st);
            if (st.getState() & IStatus::STATE_ERRORS)
                stmt->release();
        }
        if (inMeta)
            inMeta->release();
        if (outMeta)
            outMeta->release();
        st.dispose();
    }
};

// The cache key is the SQL text, prefixed with "\x01" for the positional form.
struct DbConnection::Impl {
    IAttachment* att = nullptr;
    ITransaction* tx = nullptr;
    std::unordered_map<QString, std::unique_ptr<PreparedStatement>> cache;

    // Tears down without throwing. The cache is cleared first so the statements are freed while
    // the attachment still exists. The transaction is rolled back and the attachment detached, and
    // each falls back to release when the call fails.
    void dropAttachment() {
        cache.clear();
        CheckStatusWrapper st(master()->getStatus());
        if (tx) {
            tx->rollback(&st);
            if (st.getState() & IStatus::STATE_ERRORS)
                tx->release();
            tx = nullptr;
        }
        if (att) {
            // init clears the error left by the rollback so the detach result is read alone.
            st.init();
            att->detach(&st);
            if (st.getState() & IStatus::STATE_ERRORS)
                att->release();
            att = nullptr;
        }
        st.dispose();
    }
};

namespace {

// For create the buffer sets page size and dialect; for open it turns on forced writes.
QByteArray dpb(bool create) {
    return guarded([&](ThrowStatusWrapper* st) {
        IXpbBuilder* b = util()->getXpbBuilder(st, IXpbBuilder::DPB, nullptr, 0);
        b->insertString(st, isc_dpb_user_name, "SYSDBA");
        b->insertString(st, isc_dpb_password, "quillbank");
        if (create) {
            b->insertInt(st, isc_dpb_page_size, 4096);
            b->insertInt(st, isc_dpb_sql_dialect, 3);
        } else {
            b->insertInt(st, isc_dpb_force_write, 1);
        }
        // The bytes are copied before dispose because getBuffer points into memory owned by the
        // builder.
        QByteArray bytes(reinterpret_cast<const char*>(b->getBuffer(st)), qsizetype(b->getBufferLength(st)));
        b->dispose();
        return bytes;
    });
}

} // namespace

DbConnection::DbConnection(TransactionMode mode) : d_(std::make_unique<Impl>()), mode_(mode) {}

// When close failed in its commit it has already dropped the attachment, so this call finds little
// left to do.
DbConnection::~DbConnection() {
    try {
        close();
    } catch (const DbError&) {
        d_->dropAttachment();
    }
}

void DbConnection::create(const QString& file) {
    attach(file, true);
}

void DbConnection::open(const QString& file) {
    attach(file, false);
}

// The previous file is closed first, which commits its transaction. The provider is released on
// both the success and the failure path. file_ changes only after a successful attach; a failed
// one leaves the connection closed with the earlier name still in file_.
void DbConnection::attach(const QString& file, bool create) {
    close();
    const QByteArray params = dpb(create);
    const QByteArray path = QFile::encodeName(file);
    d_->att = guarded([&](ThrowStatusWrapper* st) {
        IProvider* prov = master()->getDispatcher();
        IAttachment* a = nullptr;
        try {
            const auto* bytes = reinterpret_cast<const unsigned char*>(params.constData());
            a = create ? prov->createDatabase(st, path.constData(), unsigned(params.size()), bytes)
                       : prov->attachDatabase(st, path.constData(), unsigned(params.size()), bytes);
        } catch (...) {
            prov->release();
            throw;
        }
        prov->release();
        return a;
    });
    file_ = file;
}

// Commits first. When the commit fails, the attachment is rolled back and dropped before the error
// is rethrown, so the connection ends closed either way. The cache is cleared before detach so the
// statements are freed while the attachment still exists. att is taken out before detach so a
// failing detach leaves no handle behind.
void DbConnection::close() {
    if (!d_->att)
        return;
    try {
        commit();
    } catch (const DbError&) {
        d_->dropAttachment();
        throw;
    }
    d_->cache.clear();
    IAttachment* att = std::exchange(d_->att, nullptr);
    guarded([&](ThrowStatusWrapper* st) {
        try {
            att->detach(st);
        } catch (...) {
            att->release();
            throw;
        }
    });
}

bool DbConnection::isOpen() const {
    return d_->att != nullptr;
}

bool DbConnection::inTransaction() const {
    return d_->tx != nullptr;
}

// tx is cleared only after the commit succeeds; when it throws, the transaction stays open and
// inTransaction still returns true.
void DbConnection::commit() {
    if (!d_->tx)
        return;
    guarded([&](ThrowStatusWrapper* st) { d_->tx->commit(st); });
    d_->tx = nullptr;
}

// The handle is taken out first, so the connection has no transaction afterwards even when the
// rollback fails.
void DbConnection::rollback() {
    if (!d_->tx)
        return;
    ITransaction* tx = std::exchange(d_->tx, nullptr);
    guarded([&](ThrowStatusWrapper* st) {
        try {
            tx->rollback(st);
        } catch (...) {
            tx->release();
            throw;
        }
    });
}

int DbConnection::cachedStatements() const {
    return int(d_->cache.size());
}

// Entries with busy set are kept, so a statement that is running at the time stays in the cache.
void DbConnection::forgetStatements() {
    std::erase_if(d_->cache, [](const auto& entry) { return !entry.second->busy; });
}

namespace {

// Default sends no parameter block and so gets the engine's default transaction. The other mode
// sends its own block; with nowait, a lock conflict fails at once with DbError instead of waiting.
ITransaction* startTransaction(IAttachment* att, TransactionMode mode) {
    return guarded([&](ThrowStatusWrapper* st) {
        if (mode == TransactionMode::Default)
            return att->startTransaction(st, 0, nullptr);
        static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                            isc_tpb_rec_version, isc_tpb_nowait};
        return att->startTransaction(st, sizeof tpb, tpb);
    });
}

// The text is prepared in SQL dialect 3 after conversion to Windows-1251. The number of names must
// equal the number of parameters the engine found: "where A = :A and B = ?" yields one name but
// two parameters and throws. In the positional form the names are "0", "1", ... by index.
std::unique_ptr<PreparedStatement> prepareStatement(IAttachment* att, ITransaction* tx, const QString& sql,
                                                    bool positional) {
    auto s = std::make_unique<PreparedStatement>();
    const QByteArray text = toCp1251(positional ? sql : toPositionalSql(sql, &s->paramNames));
    guarded([&](ThrowStatusWrapper* st) {
        s->stmt = att->prepare(st, tx, 0, text.constData(), 3, IStatement::PREPARE_PREFETCH_METADATA);
        s->type = s->stmt->getType(st);

        IMessageMetadata* in = s->stmt->getInputMetadata(st);
        const unsigned n = in->getCount(st);
        // Input metadata is rebuilt only when some parameter is CHAR or VARCHAR; otherwise the
        // engine's own description is used as it is.
        bool rebuild = false;
        for (unsigned i = 0; i < n; ++i) {
            const unsigned t = in->getType(st, i);
            rebuild = rebuild || t == SQL_TEXT || t == SQL_VARYING;
        }
        if (rebuild) {
            IMetadataBuilder* b = in->getBuilder(st);
            for (unsigned i = 0; i < n; ++i) {
                const unsigned t = in->getType(st, i);
                if (t == SQL_TEXT || t == SQL_VARYING) {
                    b->setType(st, i, SQL_VARYING);
                    b->setLength(st, i, kTextParamBytes);
                }
            }
            // The built metadata replaces the original, which is released, so inMeta holds exactly
            // one reference.
            IMessageMetadata* built = b->getMetadata(st);
            b->release();
            in->release();
            in = built;
        }
        s->inMeta = in;
        s->params = describe(in, st);
        s->inBuf.assign(in->getMessageLength(st), 0);

        s->outMeta = s->stmt->getOutputMetadata(st);
        s->columns = describe(s->outMeta, st);
        s->outBuf.assign(s->outMeta->getMessageLength(st), 0);
    });
    if (positional) {
        for (std::size_t i = 0; i < s->params.size(); ++i)
            s->paramNames << QString::number(i);
    }
    if (s->paramNames.size() != qsizetype(s->params.size()))
        throw DbError(QStringLiteral("Parameters of the statement do not match its text: %1").arg(sql));
    QStringList names;
    // The parameter names in the engine's metadata are replaced by the placeholder names, by
    // position.
    for (qsizetype i = 0; i < s->paramNames.size(); ++i)
        s->params[std::size_t(i)].name = s->paramNames[i];
    for (const Field& f : s->columns)
        names << f.name;
    s->columnNames = std::make_shared<const QStringList>(names);
    return s;
}

// The buffer is cleared first so no bytes from the previous run remain. Each parameter is looked
// up by name, and a missing one throws before the engine runs; entries that name no parameter are
// ignored.
void bindAll(PreparedStatement& s, const DbParams& params) {
    std::fill(s.inBuf.begin(), s.inBuf.end(), 0);
    for (const Field& f : s.params) {
        const DbValue* v = params.find(f.name);
        if (!v)
            throw DbError(QStringLiteral("No value for parameter :%1").arg(f.name));
        bindOne(s.inBuf.data(), f, *v);
    }
}

// The values are decoded into their own DbValue objects, so the next fetch can overwrite outBuf
// without changing rows already handed out.
DbRow makeRow(const PreparedStatement& s) {
    std::vector<DbValue> values;
    values.reserve(s.columns.size());
    for (const Field& f : s.columns)
        values.push_back(readOne(s.outBuf.data(), f));
    return DbRow(s.columnNames, std::move(values));
}

} // namespace

// The cached statement for `sql` when it is free, otherwise a fresh one in `own` (DDL is never
// kept: a kept statement would hold the tables it names).
PreparedStatement& DbConnection::statementFor(const QString& sql, std::unique_ptr<PreparedStatement>& own,
                                              bool positional) {
    // Statements are only ever prepared against an open attachment.
    if (!d_->att)
        throw DbError(QStringLiteral("The database is not open"));
    // The transaction starts with the first statement after a commit or rollback, and onTxStarted_
    // fires only then.
    if (!d_->tx) {
        d_->tx = startTransaction(d_->att, mode_);
        if (onTxStarted_)
            onTxStarted_();
    }
    // The two forms of one text prepare differently; the positional one is kept under a marked key.
    const QString key = positional ? QStringLiteral("\x01") + sql : sql;
    auto it = d_->cache.find(key);
    // A cached statement is reused only when it is free; a busy one means the same text is already
    // running, for example a query repeated inside a forEach callback.
    if (it != d_->cache.end() && !it->second->busy)
        return *it->second;
    // A DDL statement, or a text whose cached entry is busy, is returned through own and dies with
    // it when the caller's run ends.
    own = prepareStatement(d_->att, d_->tx, sql, positional);
    if (own->type == isc_info_sql_stmt_ddl || it != d_->cache.end())
        return *own;
    // Texts that carry values as literals would grow the cache without end; start it afresh.
    if (d_->cache.size() >= kMaxCachedStatements)
        std::erase_if(d_->cache, [](const auto& entry) { return !entry.second->busy; });
    // The key is known to be absent here, so emplace always inserts.
    return *d_->cache.emplace(key, std::move(own)).first->second;
}

namespace {

// Sets busy for the length of one run and clears it in the destructor, so a run that throws does
// not leave the statement marked busy.
struct Busy {
    explicit Busy(PreparedStatement& s) : s_(s) { s_.busy = true; }
    ~Busy() { s_.busy = false; }
    PreparedStatement& s_;
};

} // namespace

// A select is run through its cursor to the end, so the result is the number of rows it gave. DDL
// returns 0 without asking for affected records.
std::uint64_t DbConnection::execute(const QString& sql, const DbParams& params) {
    std::unique_ptr<PreparedStatement> own;
    PreparedStatement& s = statementFor(sql, own);
    Busy busy(s);
    bindAll(s, params);
    if (s.returnsRows()) {
        std::uint64_t n = 0;
        forEachIn(s, [&](const DbRow&) { return ++n, true; });
        return n;
    }
    return guarded([&](ThrowStatusWrapper* st) -> std::uint64_t {
        s.stmt->execute(st, d_->tx, s.inMeta, s.inBuf.data(), s.outMeta, s.outBuf.data());
        return s.type == isc_info_sql_stmt_ddl ? 0 : s.stmt->getAffectedRecords(st);
    });
}

// Values are bound strictly by index, with no lookup by name. The error text shows at most the
// first 200 characters of the statement.
std::uint64_t DbConnection::executePositional(const QString& sql, const std::vector<DbValue>& values) {
    std::unique_ptr<PreparedStatement> own;
    PreparedStatement& s = statementFor(sql, own, true);
    Busy busy(s);
    if (values.size() != s.params.size())
        throw DbError(
            QStringLiteral("Parameters of the statement do not match its text: %1").arg(sql.left(200)));
    std::fill(s.inBuf.begin(), s.inBuf.end(), 0);
    for (std::size_t i = 0; i < values.size(); ++i)
        bindOne(s.inBuf.data(), s.params[i], values[i]);
    return guarded([&](ThrowStatusWrapper* st) -> std::uint64_t {
        s.stmt->execute(st, d_->tx, s.inMeta, s.inBuf.data(), s.outMeta, s.outBuf.data());
        return s.type == isc_info_sql_stmt_ddl ? 0 : s.stmt->getAffectedRecords(st);
    });
}

// Collects every row in memory; all rows share one list of column names.
DbRows DbConnection::query(const QString& sql, const DbParams& params) {
    DbRows rows;
    forEach(sql, params, [&](const DbRow& r) {
        rows.push_back(r);
        return true;
    });
    return rows;
}

// For a statement that is not a select, at most one row is passed on, and the callback's return
// value is not used.
void DbConnection::forEach(const QString& sql, const DbParams& params,
                           const std::function<bool(const DbRow&)>& row) {
    std::unique_ptr<PreparedStatement> own;
    PreparedStatement& s = statementFor(sql, own);
    Busy busy(s);
    bindAll(s, params);
    if (!s.returnsRows()) {
        // EXECUTE PROCEDURE and INSERT ... RETURNING give their one row through execute.
        guarded([&](ThrowStatusWrapper* st) {
            s.stmt->execute(st, d_->tx, s.inMeta, s.inBuf.data(), s.outMeta, s.outBuf.data());
        });
        if (!s.columns.empty())
            row(makeRow(s));
        return;
    }
    forEachIn(s, row);
}

// The Close guard closes the cursor on every exit, including an exception thrown by the callback.
// Fetching stops when fetchNext gives anything other than RESULT_OK, such as RESULT_NO_DATA at the
// end, or when the callback returns false.
void DbConnection::forEachIn(PreparedStatement& s, const std::function<bool(const DbRow&)>& row) {
    IResultSet* rs = guarded([&](ThrowStatusWrapper* st) {
        return s.stmt->openCursor(st, d_->tx, s.inMeta, s.inBuf.data(), s.outMeta, 0);
    });
    struct Close {
        IResultSet* rs;
        ~Close() {
            CheckStatusWrapper st(master()->getStatus());
            rs->close(&st);
            if (st.getState() & IStatus::STATE_ERRORS)
                rs->release();
            st.dispose();
        }
    } close{rs};
    for (;;) {
        const int r = guarded([&](ThrowStatusWrapper* st) { return rs->fetchNext(st, s.outBuf.data()); });
        if (r != IStatus::RESULT_OK)
            break;
        if (!row(makeRow(s)))
            break;
    }
}

// A NULL system flag counts as a user table; rows with view BLR are views and are left out.
QStringList DbConnection::userTables() {
    QStringList names;
    forEach(QStringLiteral("select RDB$RELATION_NAME from RDB$RELATIONS "
                           "where coalesce(RDB$SYSTEM_FLAG, 0) = 0 and RDB$VIEW_BLR is null "
                           "order by RDB$RELATION_NAME"),
            {}, [&](const DbRow& r) {
                names << r.at(0).toString().trimmed().toUpper();
                return true;
            });
    return names;
}

// The name is upper-cased before the lookup, so it finds tables that the catalogue stores in upper
// case.
bool DbConnection::tableExists(const QString& name) {
    return !query(QStringLiteral("select 1 from RDB$RELATIONS where RDB$RELATION_NAME = :Name "
                                 "and coalesce(RDB$SYSTEM_FLAG, 0) = 0 and RDB$VIEW_BLR is null"),
                  {{QStringLiteral("Name"), name.toUpper()}})
                .empty();
}

// The table name is upper-cased as in tableExists; unlike userTables, the column names are
// returned without upper-casing.
QStringList DbConnection::fields(const QString& table) {
    QStringList names;
    forEach(QStringLiteral("select RDB$FIELD_NAME from RDB$RELATION_FIELDS where RDB$RELATION_NAME = :Name "
                           "order by RDB$FIELD_POSITION"),
            {{QStringLiteral("Name"), table.toUpper()}}, [&](const DbRow& r) {
                names << r.at(0).toString().trimmed();
                return true;
            });
    return names;
}

// Does nothing when closed. fb_cancel_raise makes the call running on this attachment fail, and
// any error from the cancel request itself is discarded.
void DbConnection::cancelOperation() {
    if (IAttachment* att = d_->att) {
        CheckStatusWrapper st(master()->getStatus());
        att->cancelOperation(&st, fb_cancel_raise);
        st.dispose();
    }
}

// The catalogue query has no system-flag filter, so the names of system indices count as well.
bool DbConnection::indexExists(const QString& name) {
    return !query(QStringLiteral("select 1 from RDB$INDICES where RDB$INDEX_NAME = :Name"),
                  {{QStringLiteral("Name"), name.toUpper()}})
                .empty();
}

} // namespace kelcon
