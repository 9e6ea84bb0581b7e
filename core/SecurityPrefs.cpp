/*
 * Reads and writes the guard settings through preferences(), opened afresh for each access, so no
 * value is cached here. Reading replaces an unusable value with the default, the typed setters
 * pull a number into range, and the text form in set() refuses a bad value with a message. In
 * durations 0 means off and is exempt from the range checks on all three paths.
 */
#include "SecurityPrefs.h"

#include "Preferences.h"

#include <QStringList>

namespace sorvel::app::SecurityPrefs {

namespace {

const QString kClipboard = QStringLiteral("security/clipboardClearSeconds");
const QString kIdle = QStringLiteral("security/idleLockMinutes");
const QString kSession = QStringLiteral("security/lockWithSession");
const QString kOffline = QStringLiteral("security/offlineUnlock");

// 0 (off) or a value in range; anything else read from the file (edited by hand) is the default.
int readDuration(const QString& key, int fallback, int low, int high) {
    // With the clipboard limits, 5 or "abc" in the file reads as 30, while 0 and 300 are returned
    // as they stand.
    bool ok = false;
    const int value = preferences().value(key, fallback).toInt(&ok);
    if (!ok || (value != 0 && (value < low || value > high)))
        return fallback;
    return value;
}

bool readFlag(const QString& key, bool fallback) {
    const QVariant value = preferences().value(key, fallback);
    // Compared as text because a settings file may hand back a string where a bool was stored.
    // QVariant::toBool() would take nearly any other word for true; here such a word gives the
    // fallback.
    const QString text = value.toString().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    return fallback;
}

void write(const QString& key, const QVariant& value) {
    QSettings settings = preferences();
    settings.setValue(key, value);
    // Writes the change out at once and picks up what other processes have stored meanwhile.
    settings.sync();
}

// Also takes "on" and "off", the words get() prints, so its output can be given back to set(). The
// setting is still stored as a bool, which readFlag() understands.
std::optional<bool> parseFlag(const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("on") || t == QLatin1String("true") || t == QLatin1String("1"))
        return true;
    if (t == QLatin1String("off") || t == QLatin1String("false") || t == QLatin1String("0"))
        return false;
    return std::nullopt;
}

} // namespace

int clipboardClearSeconds() {
    return readDuration(kClipboard, kClipboardDefault, kClipboardMin, kClipboardMax);
}

int idleLockMinutes() {
    return readDuration(kIdle, kIdleDefault, kIdleMin, kIdleMax);
}

bool lockWithSession() {
    return readFlag(kSession, true);
}

bool offlineUnlock() {
    return readFlag(kOffline, false);
}

void setClipboardClearSeconds(int seconds) {
    // Clamps instead of refusing: 5 is stored as 10 and 1000 as 300. Zero must bypass qBound(),
    // which would turn off into the minimum.
    write(kClipboard, seconds == 0 ? 0 : qBound(kClipboardMin, seconds, kClipboardMax));
}

void setIdleLockMinutes(int minutes) {
    write(kIdle, minutes == 0 ? 0 : qBound(kIdleMin, minutes, kIdleMax));
}

void setLockWithSession(bool on) {
    write(kSession, on);
}

void setOfflineUnlock(bool on) {
    write(kOffline, on);
}

// The order is part of the contract: get() and set() pick a setting by its position here, so a new
// name goes at the end or both functions must change too.
const QStringList& names() {
    static const QStringList list{QStringLiteral("clipboardClearSeconds"), QStringLiteral("idleLockMinutes"),
                                  QStringLiteral("lockWithSession"), QStringLiteral("offlineUnlock")};
    return list;
}

std::optional<QString> get(const QString& name) {
    const auto flag = [](bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); };
    if (name == names().at(0))
        return QString::number(clipboardClearSeconds());
    if (name == names().at(1))
        return QString::number(idleLockMinutes());
    if (name == names().at(2))
        return flag(lockWithSession());
    if (name == names().at(3))
        return flag(offlineUnlock());
    return std::nullopt;
}

// An empty result means the value was stored, the reverse of get(), where it means the name is
// unknown.
std::optional<QString> set(const QString& name, const QString& value) {
    const auto duration = [&](int low, int high, const char* unit, void (*store)(int)) -> std::optional<QString> {
        bool ok = false;
        // "off" never reaches toInt() and leaves ok false, which is why the next line tests for
        // the word again before it looks at ok.
        const int n = value.trimmed() == QLatin1String("off") ? 0 : value.trimmed().toInt(&ok);
        if (value.trimmed() != QLatin1String("off") && (!ok || (n != 0 && (n < low || n > high))))
            return QStringLiteral("%1 takes 0 or off, or %2 to %3 %4").arg(name).arg(low).arg(high).arg(QLatin1String(unit));
        // Already checked against the same limits the setter clamps to, so the number is stored
        // unchanged.
        store(n);
        return std::nullopt;
    };
    const auto flag = [&](void (*store)(bool)) -> std::optional<QString> {
        const auto on = parseFlag(value);
        if (!on)
            return QStringLiteral("%1 takes on or off").arg(name);
        store(*on);
        return std::nullopt;
    };
    if (name == names().at(0))
        return duration(kClipboardMin, kClipboardMax, "seconds", &setClipboardClearSeconds);
    if (name == names().at(1))
        return duration(kIdleMin, kIdleMax, "minutes", &setIdleLockMinutes);
    if (name == names().at(2))
        return flag(&setLockWithSession);
    if (name == names().at(3))
        return flag(&setOfflineUnlock);
    return QStringLiteral("unknown setting %1").arg(name);
}

} // namespace sorvel::app::SecurityPrefs
