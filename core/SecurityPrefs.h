#pragma once

#include <QString>

#include <optional>

namespace sorvel::app {

// The guards of this computer: clipboard clearing, idle lock, lock with the desktop session and
// offline unlock. Kept in this computer's preferences, not in the vault: they protect this desk
// and should not follow the account to another one.
namespace SecurityPrefs {

inline constexpr int kClipboardDefault = 30; // seconds; 0 is off
inline constexpr int kClipboardMin = 10;
inline constexpr int kClipboardMax = 300;
inline constexpr int kIdleDefault = 15; // minutes; 0 is off
inline constexpr int kIdleMin = 1;
inline constexpr int kIdleMax = 240;

int clipboardClearSeconds();
int idleLockMinutes();
bool lockWithSession();
bool offlineUnlock();

void setClipboardClearSeconds(int seconds);
void setIdleLockMinutes(int minutes);
void setLockWithSession(bool on);
void setOfflineUnlock(bool on);

// For the command line: the names, and a value written as text. set() returns an error text for a
// name it does not know or a value out of range, and writes nothing then.
const QStringList& names();
std::optional<QString> get(const QString& name);
std::optional<QString> set(const QString& name, const QString& value);

} // namespace SecurityPrefs

} // namespace sorvel::app
