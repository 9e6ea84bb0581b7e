#pragma once

#include "QueryResult.h"

#include <QString>
#include <QVariant>
#include <QByteArrayView>
#include <QVariantList>

#include <functional>

struct sqlite3;
struct sqlite3_stmt;

namespace sorvel::storage {

// One prepared statement, used only on the database worker. Failures throw
// DatabaseError with the engine's message (never the bound values).
class SqliteStatement {
public:
    SqliteStatement(sqlite3* handle, const QString& sql);
    // A statement of a hot path, prepared once per connection and kept until
    // dropKept(handle) (which every close of a connection calls first): its
    // preparation cost as much as its work. Reset, not finalized, when done.
    enum Keep { Kept };
    SqliteStatement(sqlite3* handle, const QString& sql, Keep);
    static void dropKept(sqlite3* handle);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Binds by type: null -> NULL, integers and booleans -> integer, reals -> real,
    // byte arrays -> blob, everything else -> UTF-8 text.
    void bindAll(const QVariantList& params);
    // One step; true while a row is available.
    bool step();
    // Makes the statement ready to run again with new values.
    void reset();

    int columnCount() const;
    QString columnName(int column) const;
    QVariant columnValue(int column) const;
    qint64 columnInt64(int column) const;
    // Steps to the end, appending every row to result (and the column names
    // when it has none yet).
    void readRows(QueryResult& result);
    QString columnText(int column) const;
    // The column as UTF-8 text bytes (NULL reads as empty), without a
    // conversion to UTF-16 for values that are only decoded further.
    QByteArray columnBytes(int column) const;
    // The same bytes without a copy, valid until the next step or reset.
    QByteArrayView columnView(int column) const;
    bool isNull(int column) const;
    // The storage class of the column's value: SQLITE_INTEGER, SQLITE_FLOAT, ...
    int columnType(int column) const;
    double columnDouble(int column) const;

private:
    sqlite3* m_handle;
    sqlite3_stmt* m_statement = nullptr;
    bool m_kept = false;
};

// Runs work between BEGIN IMMEDIATE and COMMIT on the worker's handle; rolls
// back and rethrows when work throws.
void runInTransaction(sqlite3* handle, const std::function<void()>& work);

} // namespace sorvel::storage
