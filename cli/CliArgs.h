#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace sorvel::cli {

// Exit codes scripts may rely on.
enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_NOT_SIGNED_IN = 3, // or a wrong master password
    EXIT_UNREACHABLE = 4,
};

// Ends a command with an exit code and, unless empty, one line for standard error.
struct CliExit {
    int code;
    QString message;
};

enum class Needs { Nothing, MasterPassword };

// One command: its words ("item add"), what it takes, and its help.
struct CommandDef {
    QString name;
    QString synopsis;    // after the command's name
    QString description; // one or more lines
    Needs needs = Needs::Nothing;
    bool usesService = false;
    int minPositional = 0;
    int maxPositional = 0;
    QStringList valueOptions; // "--title" and the like, each followed by a value
    QStringList flagOptions;  // "--reveal" and the like
};

const QList<CommandDef>& commandTable();

struct GlobalOptions {
    std::optional<QString> dataDir;
    bool json = false;
    bool masterPasswordStdin = false;
    bool progress = false;
    bool help = false;
};

struct Invocation {
    GlobalOptions global;
    const CommandDef* command = nullptr; // none: only --help was asked for
    bool commandHelp = false;
    QStringList positional;
    QHash<QString, QString> values;
    QSet<QString> flags;

    bool has(const QString& option) const { return values.contains(option) || flags.contains(option); }
    std::optional<QString> value(const QString& option) const {
        const auto it = values.constFind(option);
        return it == values.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
};

// Reads the words after the program's name. Throws CliExit(EXIT_USAGE) with a
// message saying what is wrong.
Invocation parseArguments(const QStringList& words);

QString usageText();
QString commandHelpText(const CommandDef& command);

} // namespace sorvel::cli
