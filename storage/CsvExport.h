#pragma once

#include "FolderRecord.h"
#include "ItemRecord.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace sorvel::storage {

// Writes every live and trashed item of the vault, in clear, to a CSV file in
// the folder "Sorvel" of the documents folder.
class CsvExport {
public:
    // Announces the start, writes the file (to a new name in exportFolder
    // unless a path is given), announces the path and the end, and returns
    // the path. Throws when the folder or the file cannot be made; nothing
    // half-written is left behind. Items that do not decrypt are left out and
    // counted in leftOut; the end notice then says so.
    static QCoro::Task<QString> exportAllItems(std::optional<QString> path = std::nullopt,
                                               int* leftOut = nullptr);

    // Where exports go: the documents folder + "/Sorvel".
    static QString exportFolder();
    // "2024-03-07_09-05-02.csv" for that local time.
    static QString fileNameFor(const QDateTime& localTime);
    // The whole file: the translated header, then one record per item of the
    // listed folders in folder order, records joined by CR LF; items that did
    // not decrypt are left out.
    static QByteArray csvText(const QList<FolderRecord>& folders, const QList<ItemRecord>& items);
    // One field, quoted when it holds a comma, a double quote, a CR or an LF.
    static QString csvField(const QString& value);
};

} // namespace sorvel::storage
