#pragma once

#include "CliArgs.h"
#include "CliTerminal.h"

#include "AccountOps.h"
#include "FolderRecord.h"
#include "ItemRecord.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace sorvel::cli {

// Output shared by the command groups. Whatever comes from the vault or the
// service goes through terminalText before it reaches a terminal.
void writeOut(const QByteArray& bytes);
QString terminalText(const QString& text);
void printLine(const QString& text);
void printJson(const QJsonValue& value);
// A line on standard error, only when that is a terminal.
void progress(const QString& text);
void warn(const QString& text);
void drainEvents();
void printTable(const QStringList& header, const QList<QStringList>& rows);
QString oneLine(QString text);
QString stampText(const std::optional<QDateTime>& when);

inline const QString UNREADABLE = QStringLiteral("(unreadable)");

// Rows that did not decrypt are listed as unreadable rather than failing the listing; the count
// is told once.
template <typename Record> void warnUnreadable(const QList<Record>& records, const char* kind) {
    const auto count = std::count_if(records.cbegin(), records.cend(), [](const Record& r) { return r.unreadable; });
    if (count > 0)
        warn(QStringLiteral("warning: %1 %2 could not be decrypted with this master password; shown as %3")
                 .arg(count)
                 .arg(QLatin1String(kind))
                 .arg(UNREADABLE));
}

// One command's run: the parsed invocation, standard input's lines, and the
// steps several command groups share. Each group's commands are defined in a
// file of their own (CliAccountCommands.cpp, CliFolderCommands.cpp,
// CliItemCommands.cpp, CliSettingCommands.cpp).
class Runner {
public:
    explicit Runner(const Invocation& inv)
        : inv_(inv) {}

    QCoro::Task<int> run();

private:
    const Invocation& inv_;
    StdinLines stdin_;
    bool stdinLineTaken_ = false;

    const QString& command() const { return inv_.command->name; }
    QString arg(int i) const { return inv_.positional.value(i); }

    QString masterPassword(bool confirm);
    std::optional<QString> nextStdinLine();
    static qint64 parseId(const QString& text, const char* what);

    QCoro::Task<void> openVault();
    QCoro::Task<bool> serviceSession(bool useKeptToken);
    QCoro::Task<void> syncPass();
    static void failWithNotice(int code, const QString& fallback);
    static void failTransportOr(int code, const QString& fallback);
    static void requireSignedIn(service::AccountOps::SignInOutcome outcome);

    QCoro::Task<int> accountCreate();
    QCoro::Task<int> accountHarden();
    QCoro::Task<int> signIn();
    QCoro::Task<int> signOut();
    QCoro::Task<int> status();
    QCoro::Task<int> sync();
    QCoro::Task<int> folderCommand();
    QCoro::Task<int> itemCommand();
    QCoro::Task<int> itemAddOrEdit(bool add);
    QCoro::Task<int> historyCommand();
    QCoro::Task<int> exportCsv();
    QCoro::Task<int> importCsv();
    QCoro::Task<int> health();
    QCoro::Task<int> searchAll();
    int strength();
    int generate();
    QCoro::Task<int> setting();

    QCoro::Task<storage::FolderRecord> folder(qint64 id);
    QCoro::Task<storage::FolderRecord> liveFolder(qint64 id);
    QCoro::Task<storage::ItemRecord> item(qint64 id);
    QCoro::Task<qint64> folderIdOption(const QString& text);
    static QString validColor(const QString& text);
    static QString validIcon(const QString& text);
    static QByteArray readAttachmentFile(const QString& path, bool image);
    static QJsonObject itemJson(const storage::ItemRecord& item, bool reveal);
    static QJsonObject folderJson(const storage::FolderRecord& folder);
};

} // namespace sorvel::cli
