#include "CliArgs.h"
#include "CliCommands.h"

#include "ApiClient.h"
#include "DeviceIdentity.h"
#include "Preferences.h"
#include "PrivateFiles.h"
#include "ServiceConfig.h"
#include "SessionPrefs.h"
#include "StateContainer.h"
#include "Translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

namespace {

using namespace sorvel;

void printText(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
}

// Qt's own messages and the libraries' diagnostics would mix with what
// scripts read; they are shown only when asked for.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    static const bool shown = qEnvironmentVariableIsSet("SORVEL_CLI_DEBUG");
    if (shown || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// An entry of a data folder that someone else could have put there or can change: not the user's
// own, or a folder others may write to. A file planted there (a database's write-ahead log, say)
// would receive what this user writes next.
std::optional<QString> unsafeEntry(const QString& root) {
    const auto unsafe = [](const QString& path) {
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            return false;
        return status.st_uid != ::geteuid() ||
               (S_ISDIR(status.st_mode) && (status.st_mode & (S_IWGRP | S_IWOTH)));
    };
    if (unsafe(root))
        return root;
    QDirIterator entries(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (unsafe(path))
            return path;
    }
    return std::nullopt;
}

// The whole per-user place of the program under DIR: the data folder and the
// preferences, as if DIR were another computer's home. A folder prepared by
// someone else is refused, as ssh refuses a key file others can write.
void useDataDir(const QString& dir) {
    const QString root = QDir(dir).absolutePath();
    if (QFileInfo::exists(root)) {
        if (const auto entry = unsafeEntry(root))
            throw cli::CliExit{
                cli::EXIT_FAILED,
                QStringLiteral("%1 is not yours alone (another user owns it or may write to it); "
                               "use a folder only you can change")
                    .arg(*entry)};
    }
    for (const char* sub : {"", "/data", "/config"}) {
        const QString path = root + QLatin1String(sub);
        const bool made = !QFileInfo::exists(path);
        if (!QDir().mkpath(path))
            throw cli::CliExit{cli::EXIT_FAILED, QStringLiteral("cannot make %1").arg(path)};
        if (made)
            QFile::setPermissions(path,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
}

// A data folder is a computer of its own to the service too, which keeps one
// session per account and computer: with the machine's id, signing in here
// would end the window's session on this machine.
void useOwnDeviceIdentity() {
    QSettings preferences = app::preferences();
    QString id = preferences.value(QStringLiteral("deviceId")).toString();
    if (QUuid::fromString(id).isNull()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        preferences.setValue(QStringLiteral("deviceId"), id);
        preferences.sync();
    }
    service::DeviceIdentity::replace({QSysInfo::machineHostName(), id, QSysInfo::productVersion()});
}

void loadTexts() {
    const app::LocaleId locale = app::resolveLocale(app::platformLocale(), app::offeredLocales());
    QLocale::setDefault(QLocale(locale.name()));
    app::Translations::instance().loadTranslations(locale);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    qInstallMessageHandler(quietMessages);

    QStringList words;
    for (int i = 1; i < argc; ++i)
        words << QString::fromLocal8Bit(argv[i]);

    cli::Invocation invocation;
    try {
        invocation = cli::parseArguments(words);
    } catch (const cli::CliExit& exit) {
        printText(stderr,
                  QStringLiteral("sorvel-cli: ") + exit.message + QStringLiteral("\n\n") + cli::usageText());
        return exit.code;
    }
    if (!invocation.command) {
        printText(stdout, cli::usageText());
        return cli::EXIT_OK;
    }
    if (invocation.commandHelp || invocation.global.help) {
        printText(stdout, cli::commandHelpText(*invocation.command));
        return cli::EXIT_OK;
    }

    // The window's service configuration, unless the data folder brings its own.
    const QString windowConfig = service::ServiceConfig::configFilePath();
    if (invocation.global.dataDir) {
        try {
            useDataDir(*invocation.global.dataDir);
        } catch (const cli::CliExit& exit) {
            printText(stderr, QStringLiteral("sorvel-cli: ") + exit.message + u'\n');
            return exit.code;
        }
    }

    QCoreApplication application(argc, argv);
    if (sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK || sqlite3_initialize() != SQLITE_OK) {
        printText(stderr, QStringLiteral("sorvel-cli: SQLite could not be initialised\n"));
        return cli::EXIT_FAILED;
    }
    app::PrivateFiles::tightenDataFolder();
    app::movePreferencesFromOldPlace();
    app::StateContainer::instance();
    loadTexts();
    if (invocation.global.dataDir) {
        // Another computer keeps its own session; the desktop's credential
        // store holds the window's token alone.
        service::SessionPrefs::setCredentialStoreEnabled(false);
        useOwnDeviceIdentity();
        if (!QFileInfo::exists(service::ServiceConfig::configFilePath()))
            service::ApiClient::instance().setConfig(service::ServiceConfig::load(windowConfig));
    }
    cli::watchFailures();

    int code = cli::EXIT_OK;
    QTimer::singleShot(0, &application, [&invocation, &code] {
        [](const cli::Invocation* inv, int* result) -> QCoro::Task<> {
            *result = co_await cli::runCommand(inv);
            QCoreApplication::exit(*result);
        }(&invocation, &code);
    });
    application.exec();
    return code;
}
