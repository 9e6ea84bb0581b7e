#pragma once

#include "FieldCipher.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace sorvel::storage {

class SqliteStatement;

// A PassItem row. Its seven texts are decrypted, except those a listing did
// not need: those stay as stored in `sealed` (empty fields here) until
// unseal() is called, so that listing or searching a large vault decrypts the
// one or two texts it shows or compares, not all seven of every row.
struct ItemRecord {
    // Which texts a read decrypts: the title; the title and login (what a list
    // row shows); or all seven (an item opened, edited or exported).
    enum class Texts { Title, Listed, All };
    // The stored texts not yet decrypted, of those after the title (loginName,
    // password, url, other1, other2, other3): bit i of `which` says whether
    // the i-th is here. They are kept one after another in one buffer, each
    // ended by a line feed (base64 has none), since one allocation per text
    // cost more than the decryption a listing saves.
    struct Sealed {
        QByteArray stored;
        quint8 which = 0;
        bool operator==(const Sealed&) const = default;
    };

    std::optional<qint64> id;
    qint64 classId = 0;
    std::optional<qint64> order;
    // Set by a caller that changed order and wants updateItem to write it.
    bool orderChanged = false;
    std::optional<int> status;
    // Set by a caller that changed status and wants updateItem to write it.
    bool statusChanged = false;
    QString name;
    std::optional<QString> guid;
    std::optional<QString> color;
    std::optional<QString> icon;
    std::optional<QDateTime> lastUpdate;
    QString loginName;
    QString password;
    QString url;
    QString other1;
    QString other2;
    QString other3;
    std::optional<QDateTime> imageTime;
    std::optional<QDateTime> audioTime;
    std::optional<QDateTime> photoTime;
    int isImage = 0;
    int isAudio = 0;
    int isPhoto = 0;
    // A text did not decrypt with this master password (written by another, or damaged): the texts
    // are left empty, and the row must not be saved over from this record.
    bool unreadable = false;
    // Texts a listing left as stored; none once every text is decrypted.
    std::optional<Sealed> sealed;

    // Decrypts what a listing left sealed, with the session's key (a no-op
    // when nothing is). A text that does not decrypt makes the record
    // unreadable, as when it is read whole.
    void unseal();

    // Reads every row of a PassItem statement, decrypting the texts asked for
    // with key. Columns the statement did not select keep their defaults
    // (attachment flags 0, times none). With a title filter, rows whose title
    // it refuses are skipped before anything else of them is read.
    static QList<ItemRecord> readAll(SqliteStatement& statement, const FieldCipher::Key& key, Texts texts,
                                     const std::function<bool(const QString&)>& keepTitle = {});

    bool operator==(const ItemRecord&) const = default;
};

} // namespace sorvel::storage
