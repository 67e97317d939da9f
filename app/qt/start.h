#pragma once

#include "board/platform.h"

#include <QApplication>

#include <memory>

namespace qelmorin {

// Creates the application, with no command line, on the desktop's display
// (app/display.h says which platform it asks Qt for). Where Qt can start no
// platform, this writes the line of `missingDisplay` to `report`, drops Qt's
// messages of the attempt and ends the program with status 1 instead of
// letting Qt abort; else Qt's messages are passed on unchanged.
std::unique_ptr<QApplication> openDisplay(const Diagnostics &report);

} // namespace qelmorin
