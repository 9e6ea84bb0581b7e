#pragma once

namespace sorvel::ui {

// Hands the application shell the screens and background work of the higher
// layers. Called once at start-up, after the toolkit is up.
void registerScreens();

} // namespace sorvel::ui
