// Times the CSV import of 10,000 logins in 50 folders (a size may be given as
// the argument) against creating the same folders and items through the
// storage layer in one transaction: each text encrypted with the vault's
// cipher, a new GUID per row, one prepared insert per table; no file, no
// parsing, no matching against the vault.
//
// Each run fills an empty vault of its own. Runs in a throw-away data folder;
// prints one final "RESULT" line.

#include "../support/BenchSupport.h"
#include "CsvExport.h"
#include "CsvImport.h"
#include "FieldCipher.h"
#include "RowValues.h"
#include "SqliteStatement.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace sorvel;
using namespace sorvel::storage;
using bench::median;
using bench::run;

namespace {

// The import check in main expects exactly this many new folders, so the number of logins has to
// be at least 50.
constexpr int FOLDERS = 50;
constexpr int RUNS = 5;
const QString DEFAULT_COLOR = QStringLiteral("42A5F5");

struct Login {
    QString folder, title, login, password, url, notes, totpSecret;
};

// The fixed seed gives the same passwords in every process, so timings of different runs are taken
// on equal data.
QList<Login> makeLogins(int count) {
    QRandomGenerator random(20261218);
    QList<Login> logins;
    for (int n = 0; n < count; ++n) {
        Login l;
        // Logins are dealt out in turn: 0, 50 and 100 all land in "Folder 0".
        l.folder = QStringLiteral("Folder %1").arg(n % FOLDERS);
        l.title = QStringLiteral("Service %1, \"main\" account").arg(n);
        l.login = QStringLiteral("person.%1@example.com").arg(n);
        // The comma in the suffix forces every password cell to be quoted in the CSV, as the comma
        // and quotes in the title do there.
        l.password = QString::number(random.generate64(), 36) + QStringLiteral(",!");
        l.url = QStringLiteral("https://login.service-%1.example.com/signin").arg(n);
        // Only every third login has notes and every fifth a secret, so login 15 has both and
        // login 1 neither. The line break inside the notes makes a record span two lines of the
        // file.
        l.notes = n % 3 ? QString() : QStringLiteral("Recovery codes\r\nkept in the safe");
        l.totpSecret = n % 5 ? QString() : QStringLiteral("JBFHX9CSUMMI2IFV");
        logins << l;
    }
    return logins;
}

// The file the import reads: the group-path shape, every folder under the root.
QByteArray csvOf(const QList<Login>& logins) {
    QString text = QStringLiteral("Group,Title,Username,Password,URL,Notes,TOTP");
    for (const Login& l : logins) {
        text += QStringLiteral("\r\n");
        // The order must match the header above, and the loop bound of 7 the number of cells.
        const QString cells[] = {
            QStringLiteral("Root/") + l.folder, l.title, l.login, l.password, l.url, l.notes, l.totpSecret};
        for (qsizetype i = 0; i < 7; ++i) {
            if (i > 0)
                text += u',';
            text += CsvExport::csvField(cells[i]);
        }
    }
    return text.toUtf8();
}

// Without a secret the result is an empty string. The title is percent-encoded because it holds
// spaces, a comma and quotes: "Service 0, " becomes "Service%200%2C%20".
QString keyUri(const Login& l) {
    return l.totpSecret.isEmpty()
               ? QString()
               : QStringLiteral("otpauth://totp/") + QString::fromLatin1(QUrl::toPercentEncoding(l.title)) +
                     QStringLiteral("?secret=") + l.totpSecret;
}

QString newGuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The same rows as the import writes, made from the logins directly.
void createDirectly(const QList<Login>& logins) {
    const double now = TimeStamp::now();
    QList<QVariantList> folders;
    QHash<QString, int> folderIndex;
    QList<std::pair<int, QVariantList>> items; // folder index, values
    items.reserve(logins.size());
    QList<qint64> orders;
    for (const Login& l : logins) {
        // The hash maps a folder name to its index in the folders list, not to a row id, which
        // does not exist before the insert. After this block the iterator is valid whether the
        // folder was found or just added.
        auto found = folderIndex.constFind(l.folder);
        if (found == folderIndex.constEnd()) {
            found = folderIndex.insert(l.folder, int(folders.size()));
            // The list still lacks this row when its size is read, so the first folder gets order
            // 1.
            folders << QVariantList{FieldCipher::encryptField(l.folder),
                                    newGuid(),
                                    DEFAULT_COLOR,
                                    RowValues::fromText(RowValues::iconFor(l.folder)),
                                    folders.size() + 1,
                                    now};
            // Grows in step with folders, so one index serves both lists. The counter is raised
            // before use: logins 0, 50 and 100 get orders 1, 2 and 3 within their folder.
            orders << 0;
        }
        // The values follow the placeholders of the item insert below. The 0 in second place holds
        // the spot of the folder's row id until that is known.
        items << std::pair(
            *found, QVariantList{FieldCipher::encryptField(l.title), 0, newGuid(), DEFAULT_COLOR,
                                 RowValues::fromText(RowValues::iconFor(l.title)), ++orders[*found],
                                 FieldCipher::encryptField(l.login), FieldCipher::encryptField(l.password),
                                 FieldCipher::encryptField(l.url), FieldCipher::encryptField(l.notes),
                                 FieldCipher::encryptField(QString()), FieldCipher::encryptField(keyUri(l)),
                                 now, now, now, now, 1});
    }
    auto db = run(VaultDatabase::database());
    // The lambda is mutable because the item rows it owns are completed with their folder ids
    // during the insert.
    run(db->run([folders = std::move(folders), items = std::move(items)](sqlite3* handle) mutable {
        // In a single transaction SQLite commits once at the end instead of once per row.
        runInTransaction(handle, [&] {
            QList<qint64> ids;
            SqliteStatement folder(
                handle, QStringLiteral("insert into PassClass (PassClassName, PassClassGUID, "
                                       "PassClassColor, PassClassIcon, PassClassOrder, "
                                       "PassClassLastUpdate, Status) values (?, ?, ?, ?, ?, ?, 1)"));
            // An insert yields no rows, so the empty loop just runs the statement to its end; the
            // reset lets it be bound again. The row id must be read before the next insert
            // replaces it. Ids are collected in the order of folders.
            for (const QVariantList& row : folders) {
                folder.bindAll(row);
                while (folder.step()) {
                }
                folder.reset();
                ids << sqlite3_last_insert_rowid(handle);
            }
            SqliteStatement item(
                handle,
                QStringLiteral("insert into PassItem (PassItemName, PassItemClassID, PassItemGUID, "
                               "PassItemColor, PassItemIcon, PassItemOrder, PassItemLoginName, "
                               "PassItemPassword, PassItemURL, PassItemOther1, PassItemOther2, "
                               "PassItemOther3, PassItemIsAudio, PassItemIsImage, PassItemIsPhoto, "
                               "PassItemLastUpdate, PassItemImage, PassItemAudio, PassItemPhoto, Status) "
                               "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0, ?, ?, ?, ?, ?)"));
            for (auto& [index, values] : items) {
                // Folder index becomes row id here, which is why all folders are inserted before
                // the first item.
                values[1] = ids.at(index);
                item.bindAll(values);
                while (item.step()) {
                }
                item.reset();
            }
        });
    }));
}

// Counts rows of any status in the vault that is open now.
qint64 itemCount() {
    auto db = run(VaultDatabase::database());
    return run(db->query(QStringLiteral("select count(*) from PassItem"))).rows.first().first().toLongLong();
}

// A fresh vault for each run: what is timed never finds the rows of another.
void freshVault(const QString& name) {
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    bench::openBenchVault(name + QStringLiteral("@example.com"));
}

} // namespace

// Exit code 1 means the set-up failed, 2 that a run left the wrong number of rows, so no figures
// are printed for it.
int main(int argc, char** argv) {
    sorvel::bench::onOneProcessor();
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    bench::keepOutOfHome(scratch);
    bench::quietOffscreen();
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    QCoreApplication app(argc, argv);
    if (!bench::initSqlite())
        return 1;
    // An argument that is not a number turns into 0.
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    const QList<Login> logins = makeLogins(count);
    const QString path = scratch.filePath(QStringLiteral("logins.csv"));
    {
        // The block ends the life of the file object, which flushes and closes it before the
        // import reads the path.
        QFile file(path);
        const QByteArray bytes = csvOf(logins);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }

    QList<double> imports, creates;
    // Imports and creations alternate, so a slow spell of the machine tends to touch both series.
    for (int i = 0; i < RUNS; ++i) {
        freshVault(QStringLiteral("import%1").arg(i));
        QElapsedTimer timer;
        timer.start();
        const ImportResult result = run(CsvImport::import(path));
        imports << timer.nsecsElapsed() / 1e6;
        // Events left over from the import are handled after its time is taken and before the next
        // vault opens.
        QCoreApplication::processEvents();
        if (result.itemsAdded != count || result.foldersAdded != FOLDERS || itemCount() != count)
            return 2;

        freshVault(QStringLiteral("create%1").arg(i));
        timer.restart();
        createDirectly(logins);
        creates << timer.nsecsElapsed() / 1e6;
        if (itemCount() != count)
            return 2;
    }
    // The vault lies in the scratch folder, which is deleted when main returns, so it is closed
    // first.
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();

    const double importMs = median(imports);
    const double createMs = median(creates);
    // The fastest runs are least disturbed by other load: 300 ms against 200 ms gives 1.50, even
    // if a slow run shifted a median.
    const double bestRatio = *std::min_element(imports.cbegin(), imports.cend()) /
                             *std::min_element(creates.cbegin(), creates.cend());
    std::printf("import of %d rows in %d folders: median %.1f ms over %d runs; creating the same rows in one "
                "transaction (encrypt + insert, no parsing) %.1f ms; ratio %.2f (target below 2), fastest "
                "runs %.2f\n",
                count, FOLDERS, importMs, RUNS, createMs, importMs / createMs, bestRatio);
    std::printf("RESULT import_ms=%.1f create_ms=%.1f ratio=%.2f best_ratio=%.2f\n", importMs, createMs,
                importMs / createMs, bestRatio);
    return 0;
}
