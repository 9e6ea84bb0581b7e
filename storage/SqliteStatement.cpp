/*
 * Wraps SQLite's cycle of prepare, bind, step and column reads, and turns a failed prepare, bind
 * or step into a DatabaseError. A statement is either owned and finalized by its destructor, or
 * kept in a process-wide map by connection and SQL text and only reset. Callers bind all values,
 * step until false and read columns between steps; another run needs reset first. runInTransaction
 * groups such runs on one connection.
 */
#include "SqliteStatement.h"

#include <QHash>
#include <QMutex>

#include "StorageError.h"

#include <sqlite3.h>

namespace sorvel::storage {

namespace {
[[noreturn]] void fail(sqlite3* handle, int rc, const char* what) {
    throw DatabaseError(std::string(what) + ": " + sqlite3_errmsg(handle), rc);
}
} // namespace

SqliteStatement::SqliteStatement(sqlite3* handle, const QString& sql)
    : m_handle(handle) {
    const QByteArray text = sql.toUtf8();
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(handle, text.constData(), static_cast<int>(text.size()), &m_statement, &tail);
    if (rc != SQLITE_OK)
        fail(handle, rc, "Preparing a statement failed");
    // SQLite reports SQLITE_OK with a null statement for text that holds only blanks or comments,
    // so rc alone does not catch this.
    if (!m_statement)
        throw DatabaseError("The statement text is empty");
    // Several statements in one text would run only the first; refuse rather than half-run.
    if (tail) {
        // After "select 1", a tail of "; " passes, while "; select 2" throws at its first letter.
        for (const char* p = tail; *p; ++p) {
            if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
                // A destructor does not run when its constructor throws, so the statement has to
                // be finalized here.
                sqlite3_finalize(m_statement);
                m_statement = nullptr;
                throw DatabaseError("Only one statement may be prepared at a time");
            }
        }
    }
}

namespace {

// Kept statements by connection, then by exact SQL text. The mutex guards the map, not the use of
// a statement taken from it.
struct KeptStatements {
    QMutex mutex;
    QHash<sqlite3*, QHash<QString, sqlite3_stmt*>> byHandle;
};

KeptStatements& keptStatements() {
    static KeptStatements kept;
    return kept;
}

} // namespace

// Looks the text up and prepares it only on a miss. Two live objects with the same handle and text
// would share one sqlite3_stmt, so such uses must not overlap. The tail is not examined here, so
// the text must hold a single statement.
SqliteStatement::SqliteStatement(sqlite3* handle, const QString& sql, Keep)
    : m_handle(handle)
    , m_kept(true) {
    KeptStatements& kept = keptStatements();
    {
        QMutexLocker lock(&kept.mutex);
        m_statement = kept.byHandle.value(handle).value(sql);
    }
    if (m_statement)
        return;
    const QByteArray text = sql.toUtf8();
    const int rc = sqlite3_prepare_v3(handle, text.constData(), static_cast<int>(text.size()),
                                      SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr);
    if (rc != SQLITE_OK)
        fail(handle, rc, "Preparing a statement failed");
    if (!m_statement)
        throw DatabaseError("The statement text is empty");
    QMutexLocker lock(&kept.mutex);
    kept.byHandle[handle].insert(sql, m_statement);
}

void SqliteStatement::dropKept(sqlite3* handle) {
    KeptStatements& kept = keptStatements();
    QMutexLocker lock(&kept.mutex);
    // take also removes the map entry, so a later connection at the same address cannot find
    // finalized statements. No kept object of this handle may be in use any more.
    for (sqlite3_stmt* statement : kept.byHandle.take(handle))
        sqlite3_finalize(statement);
}

SqliteStatement::~SqliteStatement() {
    if (m_kept) {
        // The reset ends a read that stopped before its last row, and clearing the bindings keeps
        // these values from reaching the next user of the statement.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        return;
    }
    sqlite3_finalize(m_statement);
}

// IMMEDIATE claims the write lock at the start, so a competing writer shows up here and not
// halfway through work. Calls cannot nest, because SQLite refuses BEGIN inside an open
// transaction.
void runInTransaction(sqlite3* handle, const std::function<void()>& work) {
    int rc = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(handle, rc, "Starting a transaction failed");
    try {
        work();
    } catch (...) {
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    rc = sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(handle, rc, "Committing a transaction failed");
    }
}

void SqliteStatement::reset() {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

void SqliteStatement::bindAll(const QVariantList& params) {
    const int expected = sqlite3_bind_parameter_count(m_statement);
    if (expected != params.size())
        throw DatabaseError("The statement expects " + std::to_string(expected) + " values but got " +
                            std::to_string(params.size()));
    for (int i = 0; i < expected; ++i) {
        const QVariant& value = params.at(i);
        // SQLite numbers parameters from 1, so params.at(0) fills the first question mark.
        const int index = i + 1;
        int rc = SQLITE_OK;
        // In Qt 6 a QVariant holding a null QString is not itself null, so it is bound as empty
        // text and not as NULL.
        if (!value.isValid() || value.isNull()) {
            rc = sqlite3_bind_null(m_statement, index);
        } else {
            switch (value.typeId()) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::LongLong:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::ULong:
                rc = sqlite3_bind_int64(m_statement, index, value.toLongLong());
                break;
            case QMetaType::ULongLong:
                // SQLite integers are signed 64-bit, so the largest unsigned value,
                // 18446744073709551615, is stored as -1.
                rc = sqlite3_bind_int64(m_statement, index, static_cast<sqlite3_int64>(value.toULongLong()));
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                rc = sqlite3_bind_double(m_statement, index, value.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = value.toByteArray();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because the local
                // buffer is gone before step runs.
                rc = sqlite3_bind_blob64(m_statement, index, bytes.constData(),
                                         static_cast<sqlite3_uint64>(bytes.size()), SQLITE_TRANSIENT);
                break;
            }
            default: {
                const QByteArray text = value.toString().toUtf8();
                rc = sqlite3_bind_text64(m_statement, index, text.constData(),
                                         static_cast<sqlite3_uint64>(text.size()), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
                break;
            }
            }
        }
        if (rc != SQLITE_OK)
            fail(m_handle, rc, "Binding a value failed");
    }
}

// An update or insert does its work in the first call and returns false, as it has no rows.
bool SqliteStatement::step() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(m_handle, rc, "SQLite error");
}

int SqliteStatement::columnCount() const {
    return sqlite3_column_count(m_statement);
}

QString SqliteStatement::columnName(int column) const {
    return QString::fromUtf8(sqlite3_column_name(m_statement, column));
}

void SqliteStatement::readRows(QueryResult& result) {
    const int columns = columnCount();
    // Results joined from several runs keep the first run's names, so later runs must select the
    // same columns in the same order.
    if (result.columns.isEmpty())
        for (int i = 0; i < columns; ++i)
            result.columns << columnName(i);
    while (step()) {
        QVariantList row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row << columnValue(i);
        result.rows << std::move(row);
    }
}

QVariant SqliteStatement::columnValue(int column) const {
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER:
        return QVariant(static_cast<qint64>(sqlite3_column_int64(m_statement, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(m_statement, column));
    case SQLITE_TEXT:
        return QVariant(columnText(column));
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
        // An empty blob gives an empty QByteArray, which stays distinct from the invalid QVariant
        // returned for NULL.
        return QVariant(QByteArray(data, sqlite3_column_bytes(m_statement, column)));
    }
    default:
        return QVariant();
    }
}

qint64 SqliteStatement::columnInt64(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

QString SqliteStatement::columnText(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    // The length is asked for after the text, since sqlite3_column_text may convert the value
    // first: the integer 42 becomes "42" with length 2.
    return QString::fromUtf8(text, sqlite3_column_bytes(m_statement, column));
}

QByteArray SqliteStatement::columnBytes(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return QByteArray(text, sqlite3_column_bytes(m_statement, column));
}

QByteArrayView SqliteStatement::columnView(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return QByteArrayView(text, sqlite3_column_bytes(m_statement, column));
}

// SQLite leaves the type undefined after a conversion, so ask before reading a number as text.
int SqliteStatement::columnType(int column) const {
    return sqlite3_column_type(m_statement, column);
}

double SqliteStatement::columnDouble(int column) const {
    return sqlite3_column_double(m_statement, column);
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

} // namespace sorvel::storage
