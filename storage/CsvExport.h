#pragma once

#include "FolderRecord.h"
#include "ItemRecord.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

namespace sorvel::ui {

// Writes every live and trashed item of the vault, in clear, to a CSV file in
// the folder "Sorvel" of the documents folder.
class CsvExport {
public:
    // Announces the start, writes the file, announces the path and the end,
    // then opens the folder in the file browser. Throws when the folder or the
    // file cannot be made; nothing half-written is left behind.
    static QCoro::Task<QString> exportAllItems();

    // Where exports go: the documents folder + "/Sorvel".
    static QString exportFolder();
    // "2024-03-07_09-05-02.csv" for that local time.
    static QString fileNameFor(const QDateTime& localTime);
    // The whole file: the translated header, then one record per item of the
    // listed folders in folder order, records joined by CR LF.
    static QByteArray csvText(const QList<storage::FolderRecord>& folders,
                              const QList<storage::ItemRecord>& items);
    // One field, quoted when it holds a comma, a double quote, a CR or an LF.
    static QString csvField(const QString& value);
};

} // namespace sorvel::ui
