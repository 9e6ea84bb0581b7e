/*
 * Runs startApplication with the screen registration function; its result becomes the exit code.
 */
#include "Screens.h"
#include "StartApplication.h"

int main(int argc, char** argv) {
    return sorvel::app::startApplication(argc, argv, sorvel::ui::registerScreens);
}
