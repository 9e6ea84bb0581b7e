#pragma once

#include <QSettings>

namespace sorvel::app {

// The user's preferences ("username", this computer's settings) under the
// organisation and application name "Sorvel", shared by the window and the
// command line. Named here rather than application-wide: an organisation name
// of the application would also move the data folder and the configuration.
QSettings preferences();

// Earlier versions named no organisation, which left the file under "Unknown
// Organization". Moves it to its place once, unless one is already there.
void movePreferencesFromOldPlace();

} // namespace sorvel::app
