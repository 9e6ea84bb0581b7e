/*
 * Holds the table of commands and turns the words of the command line into an Invocation, or
 * throws CliExit with EXIT_USAGE. The table is the single source for parsing, for the general
 * usage text and for the help of one command, so a new command starts as a new row in it. Parsing
 * goes from left to right in three stages: global options, the command's name, then that command's
 * own options and positional words, checked against its row. Nothing here opens the vault or reads
 * input; the result only says what was asked for.
 */
#include "CliArgs.h"

namespace sorvel::cli {

namespace {
// Shared by "item add" and "item edit", so both accept the same options with a value.
// commandTable() copies it on its first call, which therefore has to come after the globals of
// this file are initialised.
const QStringList kItemFieldOptions{"--folder", "--title",  "--login", "--url",  "--other1",
                                    "--other2", "--other3", "--image", "--audio"};
} // namespace

// Each row gives the name, synopsis, description, whether the master password is needed, whether
// the service is used, the least and greatest number of positional words, the options with a value
// and the flags. Rows appear in the usage text in this order. Names have one or two words, as
// parseArguments tries no longer ones, and options are written with their dashes because whole
// words are compared.
const QList<CommandDef>& commandTable() {
    using N = Needs;
    // Built once and never changed, so pointers to its rows, such as the one kept in
    // Invocation::command, stay valid until the program ends. A synopsis has to begin with its
    // required positional words, because the "needs" error cuts them from its start.
    static const QList<CommandDef> table{
        {"account create",
         "EMAIL [--hint TEXT] [--hardened]",
         "Creates an account on the service. The master password is asked twice on a terminal,\n"
         "read once from standard input with --master-password-stdin, or taken from\n"
         "SORVEL_MASTER_PASSWORD. Nothing is stored on this computer; sign in afterwards.\n"
         "--hardened gives it hardened protection (keys from a slow, memory-hard derivation);\n"
         "versions of Sorvel before this one cannot sign in to it.",
         N::MasterPassword,
         true,
         1,
         1,
         {"--hint"},
         {"--hardened"}},
        {"account harden",
         "",
         "Upgrades the account signed in here to hardened protection: one synchronisation pass,\n"
         "then every folder, item and file is encrypted again and switched over on the service in\n"
         "one step. The other computers ask for the master password once. Cannot be undone.",
         N::MasterPassword,
         true,
         0,
         0,
         {},
         {}},
        {"sign-in",
         "EMAIL",
         "Signs in on the service, then checks the master password against this computer's vault\n"
         "(made afresh when another user was signed in here), and runs one synchronisation pass.",
         N::MasterPassword,
         true,
         1,
         1,
         {},
         {}},
        {"sign-out",
         "",
         "Erases the vault, the attachments and the session of the user signed in here, as the\n"
         "window's sign-out does, and ends the session on the service when it can be reached.",
         N::Nothing,
         true,
         0,
         0,
         {},
         {}},
        {"status",
         "",
         "Who is signed in here, the vault's path, the folder, item and trash counts, and when a\n"
         "synchronisation pass last ended with everything in step.",
         N::MasterPassword,
         false,
         0,
         0,
         {},
         {}},
        {"sync",
         "",
         "Runs one synchronisation pass. Exits 0 only if everything was synchronised.",
         N::MasterPassword,
         true,
         0,
         0,
         {},
         {}},
        {"folder list",
         "",
         "Lists the trash, no folder and every folder, with their item counts.",
         N::MasterPassword,
         false,
         0,
         0,
         {},
         {}},
        {"folder add",
         "NAME [--color RRGGBB] [--icon C]",
         "Adds a folder. Without --icon its icon is the name's first letter; without --color it\n"
         "takes the default colour.",
         N::MasterPassword,
         false,
         1,
         1,
         {"--color", "--icon"},
         {}},
        {"folder edit",
         "ID [--name NAME] [--color RRGGBB] [--icon C]",
         "Changes what is given of a folder.",
         N::MasterPassword,
         false,
         1,
         1,
         {"--name", "--color", "--icon"},
         {}},
        {"folder delete",
         "ID",
         "Deletes a folder; its items move to no folder.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {}},
        {"folder up", "ID", "Moves a folder one place up.", N::MasterPassword, false, 1, 1, {}, {}},
        {"folder down", "ID", "Moves a folder one place down.", N::MasterPassword, false, 1, 1, {}, {}},
        {"item list",
         "[--folder ID|trash|none] [--search TEXT]",
         "Lists the live items of every folder, or of one folder, or the trash; --search keeps the\n"
         "items whose title contains TEXT (case matters, as in the window).",
         N::MasterPassword,
         false,
         0,
         0,
         {"--folder", "--search"},
         {}},
        {"item show",
         "ID [--reveal]",
         "Shows an item; its password as stars unless --reveal is given.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {"--reveal"}},
        {"item add",
         "--folder ID|none --title TEXT [--login TEXT] [--password-stdin] [--url TEXT]\n"
         "         [--other1 TEXT] [--other2 TEXT] [--other3 TEXT] [--image FILE.png] [--audio FILE.m4a]",
         "Adds an item. --password-stdin reads its password from the next line of standard input\n"
         "(the second line when the master password comes from there too).",
         N::MasterPassword,
         false,
         0,
         0,
         kItemFieldOptions,
         {"--password-stdin"}},
        {"item edit",
         "ID [--folder ID|none] [--title TEXT] [--login TEXT] [--password-stdin] [--url TEXT]\n"
         "         [--other1 TEXT] [--other2 TEXT] [--other3 TEXT] [--image FILE.png] [--audio FILE.m4a]\n"
         "         [--no-image] [--no-audio]",
         "Changes only what is given of an item; --no-image and --no-audio remove an attachment.",
         N::MasterPassword,
         false,
         1,
         1,
         kItemFieldOptions,
         {"--password-stdin", "--no-image", "--no-audio"}},
        {"item trash", "ID", "Moves an item to the trash.", N::MasterPassword, false, 1, 1, {}, {}},
        {"item restore", "ID", "Brings an item back from the trash.", N::MasterPassword, false, 1, 1, {}, {}},
        {"item delete",
         "ID",
         "Deletes an item from the trash completely.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {}},
        {"item up",
         "ID",
         "Moves an item one place up in its folder.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {}},
        {"item down",
         "ID",
         "Moves an item one place down in its folder.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {}},
        {"item get",
         "ID FIELD",
         "Prints one field with no line end, for pipes: title, login, password, url, other1,\n"
         "other2 or other3.",
         N::MasterPassword,
         false,
         2,
         2,
         {},
         {}},
        {"item totp",
         "ID",
         "Prints the current one-time code of the key URI (otpauth://totp/...) in one of the\n"
         "item's notes, with a line end only on a terminal.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {}},
        {"item history",
         "ID [--reveal]",
         "Lists the item's earlier versions kept on this computer, newest first: when each\n"
         "was replaced, why, and which values differ from the current ones (passwords as stars\n"
         "unless --reveal is given). Works for items deleted on another computer too.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {"--reveal"}},
        {"item restore-version",
         "ID VERSION",
         "Makes an earlier version the item's current values, as a new change that reaches\n"
         "every computer; the values it replaces are kept as a version in turn. An item deleted\n"
         "on another computer comes back.",
         N::MasterPassword,
         false,
         2,
         2,
         {},
         {}},
        {"item deleted",
         "",
         "Lists the items another computer deleted whose history is still kept here.",
         N::MasterPassword,
         false,
         0,
         0,
         {},
         {}},
        {"item attachment",
         "ID image|audio [--output FILE]",
         "Writes an item's picture or voice note, decrypted, to FILE or to standard output.",
         N::MasterPassword,
         false,
         2,
         2,
         {"--output"},
         {}},
        {"export",
         "[--output FILE]",
         "Writes every item in clear to a CSV file, as the window's export does: by default a new\n"
         "file in the folder Sorvel of the documents folder. Keep it safe and delete it after use.",
         N::MasterPassword,
         false,
         0,
         0,
         {"--output"},
         {}},
        {"import",
         "FILE [--format auto|sorvel|groups|typed|generic] [--map FIELD=N,...] [--dry-run]\n"
         "         [--include-duplicates]",
         "Adds the logins of a CSV file to the vault, all or nothing. The format is told by the\n"
         "header unless --format names it: this program's export (sorvel), a Group,Title,Username,\n"
         "Password,URL,Notes,TOTP header (groups), a folder,favorite,type,name,... header (typed),\n"
         "or any other (generic), whose columns are guessed from their names or given with --map,\n"
         "which reads the file as generic (fields title, login, password, url, notes, folder,\n"
         "totp; columns counted from 1).\n"
         "Rows that repeat an item of the vault (same title, login and link) or an earlier row\n"
         "are skipped unless --include-duplicates is given. --dry-run shows what would be added,\n"
         "skipped or left out as a duplicate, and writes nothing. The file holds passwords in\n"
         "clear: delete it once imported.",
         N::MasterPassword,
         false,
         1,
         1,
         {"--format", "--map"},
         {"--dry-run", "--include-duplicates"}},
        {"strength",
         "",
         "Reads one password from standard input and prints its strength estimate (six decimals)\n"
         "and the colour of the strength bar.",
         N::Nothing,
         false,
         0,
         0,
         {},
         {}},
        {"search",
         "TEXT",
         "Finds the live items of every folder whose title, login name or link contains TEXT,\n"
         "ignoring case and accents: title starts first, then titles, login names and links.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {}},
        {"health",
         "",
         "Reports the live items whose password is empty, in the common-password list, weak (below\n"
         "the yellow bar), used by other items too, or unchanged for more than a year. Writes nothing.",
         N::MasterPassword,
         false,
         0,
         0,
         {},
         {}},
        {"generate",
         "[--length N] [--no-upper] [--no-lower] [--no-digits] [--no-symbols] [--avoid-ambiguous]\n"
         "         [--words N] [--separator S]",
         "Prints one new password from the system's randomness, with a line end only on a\n"
         "terminal: N characters (8-128, default 20) with every chosen class present, or with\n"
         "--words a passphrase of N words (4-12) of the EFF word list joined by S (default \"-\").",
         N::Nothing,
         false,
         0,
         0,
         {"--length", "--words", "--separator"},
         {"--no-upper", "--no-lower", "--no-digits", "--no-symbols", "--avoid-ambiguous"}},
        {"setting get",
         "NAME",
         "Prints a setting of the vault: DefaultColor, PasswordHint, Version, Rule, Conflict,\n"
         "IsLocalPassword, IsFastLogin, AutoDestruct, AutoDestruct_Times or LastBackupTime;\n"
         "or of this computer: clipboardClearSeconds, idleLockMinutes, lockWithSession or\n"
         "offlineUnlock.",
         N::MasterPassword,
         false,
         1,
         1,
         {},
         {}},
        {"setting set",
         "NAME VALUE",
         "Changes a setting: DefaultColor (RRGGBB) of the vault, or this computer's\n"
         "clipboardClearSeconds (0 or off, 10-300), idleLockMinutes (0 or off, 1-240),\n"
         "lockWithSession or offlineUnlock (on or off).",
         N::MasterPassword,
         false,
         2,
         2,
         {},
         {}},
    };
    return table;
}

// Joins a fixed head and tail around a command list generated from the table, so a new row shows
// up here by itself.
QString usageText() {
    QString text = QStringLiteral(
        "Usage: sorvel-cli [--data-dir DIR] [--json] [--master-password-stdin] COMMAND [ARGS]\n"
        "\n"
        "The vault of the Sorvel window, from the command line: the same vault file, preferences\n"
        "and service configuration.\n"
        "\n"
        "Options:\n"
        "  --data-dir DIR            keep everything (vault, attachments, preferences) under DIR, as a\n"
        "                            computer of its own; the session token then stays in memory\n"
        "  --json                    one JSON document on standard output\n"
        "  --master-password-stdin   read the master password from the first line of standard input\n"
        "  --progress                say how a long command is getting on (standard error), also when\n"
        "                            that is not a terminal, one line per step\n"
        "  -h, --help                this text; COMMAND --help tells more of one command\n"
        "\n"
        "Commands (* needs the master password):\n");
    for (const CommandDef& def : commandTable()) {
        // Only the first line of a synopsis is listed; "item add" thus stops after [--url TEXT],
        // and the rest is left to its own help. Trimming drops the space after a name with an
        // empty synopsis. The marker stays outside the trimmed part, so unstarred names keep their
        // two blanks and line up with the starred ones.
        const QString head =
            (def.needs == Needs::MasterPassword ? QStringLiteral("* ") : QStringLiteral("  ")) +
            (def.name + u' ' + def.synopsis.section(u'\n', 0, 0)).trimmed();
        text += QStringLiteral("  ") + head + u'\n';
    }
    // The exit codes are written out as plain text here, so a change to the EXIT_ constants has to
    // be repeated in this string.
    text += QStringLiteral(
        "\n"
        "The master password is never an argument. It is asked on the terminal without echo, read\n"
        "from standard input with --master-password-stdin, or taken from SORVEL_MASTER_PASSWORD\n"
        "(the least safe way: other programs of yours may read the environment).\n"
        "The service is the window's: serviceBaseUrl and signingSecret in sorvel.ini, or\n"
        "SORVEL_SERVICE_URL and SORVEL_SIGNING_SECRET.\n"
        "\n"
        "Exit codes: 0 success, 1 the operation failed, 2 usage error, 3 wrong master password or\n"
        "not signed in, 4 the service could not be reached.\n");
    return text;
}

// Unlike the general list, this prints the whole synopsis. Its continuation lines and the line
// breaks of the description come ready-made from the table; nothing is wrapped here. An empty
// synopsis adds no stray space after the name.
QString commandHelpText(const CommandDef& command) {
    QString text = QStringLiteral("Usage: sorvel-cli [--data-dir DIR] [--json] [--master-password-stdin] ") +
                   command.name + (command.synopsis.isEmpty() ? QString() : u' ' + command.synopsis) +
                   QStringLiteral("\n\n") + command.description + u'\n';
    text += command.needs == Needs::MasterPassword ? QStringLiteral("\nNeeds the master password.\n")
                                                   : QStringLiteral("\nNeeds no master password.\n");
    if (command.usesService)
        text += QStringLiteral("Talks to the service.\n");
    return text;
}

// The words must not include the program's name, since the first one is already read as an option
// or a command. For "--json item add --folder 3 --title Mail" the first loop stops at "item", the
// lookup takes "item add", and the last loop stores 3 under --folder and Mail under --title. The
// command pointer stays null in one case only: global help with no command after it.
Invocation parseArguments(const QStringList& words) {
    Invocation inv;
    // One index runs through all three stages; each goes on at the word where the one before it
    // stopped.
    qsizetype i = 0;
    for (; i < words.size(); ++i) {
        const QString& w = words[i];
        if (w == u"--json") {
            inv.global.json = true;
        } else if (w == u"--master-password-stdin") {
            inv.global.masterPasswordStdin = true;
        } else if (w == u"--progress") {
            inv.global.progress = true;
        } else if (w == u"--help" || w == u"-h") {
            // Only noted, not acted on at once, so an unknown option after --help is still an
            // error.
            inv.global.help = true;
        } else if (w == u"--data-dir" || w.startsWith(u"--data-dir=")) {
            QString dir;
            if (w == u"--data-dir") {
                // Tested before the index moves on, so --data-dir as the last word gives a usage
                // error and not a read past the end of the list.
                if (i + 1 >= words.size())
                    throw CliExit{EXIT_USAGE, QStringLiteral("--data-dir needs a folder")};
                dir = words[++i];
            } else {
                // Drops the 11 characters of "--data-dir=", so "--data-dir=/tmp/v" leaves
                // "/tmp/v".
                dir = w.mid(QStringLiteral("--data-dir=").size());
            }
            // Catches both spellings of an empty folder, "--data-dir=" and an empty word after
            // --data-dir. If the option is repeated the last folder counts, whereas a command's
            // own options may be given a value only once.
            if (dir.isEmpty())
                throw CliExit{EXIT_USAGE, QStringLiteral("--data-dir needs a folder")};
            inv.global.dataDir = dir;
        } else if (w.startsWith(u'-')) {
            // Has to come after the known options, as it takes any other word with a leading dash,
            // single or double.
            throw CliExit{EXIT_USAGE, QStringLiteral("unknown option %1").arg(w)};
        } else {
            // The first word without a dash starts the command and is left for the lookup. Global
            // options are recognised only before it: in "status --json" the word is checked
            // against the options of status and refused.
            break;
        }
    }
    if (i >= words.size()) {
        // The caller gets an Invocation without a command here and has to test for that before
        // using the pointer.
        if (inv.global.help)
            return inv;
        throw CliExit{EXIT_USAGE, QStringLiteral("no command given")};
    }

    // Commands are one word or two ("item add").
    const QString one = words[i];
    // Empty when no second word follows, which matches no row because no command has an empty
    // name.
    const QString two = i + 1 < words.size() ? one + u' ' + words[i + 1] : QString();
    // The first matching row wins. "folder add Work" matches with both words and leaves "Work" for
    // the next stage; "search bank" matches no two-word name, so "search" alone is taken and
    // "bank" stays as its argument. A one-word command sharing its first word with two-word ones
    // would have to stand after them in the table, or it would hide them.
    for (const CommandDef& def : commandTable()) {
        if (def.name == two) {
            inv.command = &def;
            i += 2;
            break;
        }
        if (def.name == one) {
            inv.command = &def;
            i += 1;
            break;
        }
    }
    if (!inv.command) {
        // Tells a wrong subcommand from a wrong command: "item foo" gives "unknown item command
        // foo", while "foo" gives "unknown command foo".
        bool group = false;
        for (const CommandDef& def : commandTable())
            group = group || def.name.startsWith(one + u' ');
        // value() yields an empty string when the group name is the last word, where indexing
        // would run past the end.
        throw CliExit{EXIT_USAGE, group ? QStringLiteral("unknown %1 command %2").arg(one, words.value(i + 1))
                                        : QStringLiteral("unknown command %1").arg(one)};
    }
    const CommandDef& def = *inv.command;

    // Set by a bare "--", which is itself dropped. Later words are positional whatever they look
    // like, so "folder add -- --old" adds a folder named "--old".
    bool optionsEnded = false;
    for (; i < words.size(); ++i) {
        const QString& w = words[i];
        if (!optionsEnded && w == u"--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after this, so a wrong option still fails, but the checks on the number
        // of words further down are skipped.
        if (!optionsEnded && (w == u"--help" || w == u"-h")) {
            inv.commandHelp = true;
            continue;
        }
        // Only two dashes make an option here. A word with a single dash, such as "-5", falls
        // through to the positional words, except -h, which is handled above.
        if (!optionsEnded && w.startsWith(u"--")) {
            QString name = w;
            std::optional<QString> inlineValue;
            // Splits at the first equals sign only, so "--title=a=b" gives the name "--title" and
            // the value "a=b". "--title=" gives a value that is present but empty, which differs
            // from no inline value: the next word is then not used up.
            if (const qsizetype eq = w.indexOf(u'='); eq > 0) {
                name = w.left(eq);
                inlineValue = w.mid(eq + 1);
            }
            if (def.valueOptions.contains(name)) {
                // A repeated option is refused, so neither of two values is dropped silently.
                if (inv.values.contains(name))
                    throw CliExit{EXIT_USAGE, QStringLiteral("%1 is given twice").arg(name)};
                if (inlineValue) {
                    inv.values.insert(name, *inlineValue);
                } else {
                    if (i + 1 >= words.size())
                        throw CliExit{EXIT_USAGE, QStringLiteral("%1 needs a value").arg(name)};
                    // The next word is taken as it stands, even with leading dashes, so
                    // "--separator --" sets the separator to "--" and does not end the options.
                    inv.values.insert(name, words[++i]);
                }
                continue;
            }
            // A flag with a value, such as "--reveal=yes", is not accepted and goes on to the
            // error below. Giving a flag twice is allowed, as the second time changes nothing.
            if (def.flagOptions.contains(name) && !inlineValue) {
                inv.flags.insert(name);
                continue;
            }
            // The name was cut at the equals sign, so the message does not repeat a value typed
            // after it.
            throw CliExit{EXIT_USAGE, QStringLiteral("%1 does not take %2").arg(def.name, name)};
        }
        inv.positional << w;
    }
    // Comes before the counts are checked, so "item show --help" works without an ID.
    if (inv.commandHelp)
        return inv;
    // The message names the required words by cutting as many from the start of the synopsis:
    // "item get" with a minimum of 2 gives "item get needs ID FIELD". A minimum of 0 never gets
    // here, as no list is shorter than that.
    if (inv.positional.size() < def.minPositional)
        throw CliExit{EXIT_USAGE, QStringLiteral("%1 needs %2")
                                      .arg(def.name, def.synopsis.section(u' ', 0, def.minPositional - 1))};
    // The index of the maximum is that of the first surplus word: "item show 4 9" allows one word,
    // so "9" is named.
    if (inv.positional.size() > def.maxPositional)
        throw CliExit{EXIT_USAGE,
                      QStringLiteral("%1 does not take %2").arg(def.name, inv.positional[def.maxPositional])};
    // The table can say which options are allowed but not which are required, so that rule for
    // "item add" stands here. Only presence is tested; an empty title given as "--title=" passes
    // this point.
    if (def.name == u"item add" &&
        (!inv.has(QStringLiteral("--folder")) || !inv.has(QStringLiteral("--title"))))
        throw CliExit{EXIT_USAGE, QStringLiteral("item add needs --folder and --title")};
    // Removing an attachment and setting a new one contradict each other, so the pair is refused
    // and neither is preferred. The test runs for every command but can only match "item edit",
    // the one row that accepts both sides; elsewhere the --no- flags were already refused.
    for (const auto& [flag, option] :
         {std::pair{"--no-image", "--image"}, std::pair{"--no-audio", "--audio"}})
        if (inv.has(QString::fromLatin1(flag)) && inv.has(QString::fromLatin1(option)))
            throw CliExit{EXIT_USAGE, QStringLiteral("%1 and %2 do not go together").arg(flag, option)};
    // From here on the command is set, the number of positional words is within its limits, and
    // values and flags hold only names its row lists. What the values mean, such as whether an ID
    // is a number, has not been checked.
    return inv;
}

} // namespace sorvel::cli
