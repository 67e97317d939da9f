#pragma once

// The start of Qt on the desktop's display.

#include "board/platform.h"

#include <QApplication>

#include <memory>

namespace qelmorin {

// Creates the application, with no command line, on the desktop's display
// (app/display.h says which platform it asks Qt for). Where Qt can start no
// platform, this writes the one line of `missingDisplay` to `report` and ends
// the program with status 1 instead of letting Qt abort; Qt's own messages of
// the attempt are dropped then, and passed on unchanged when it succeeds.
std::unique_ptr<QApplication> openDisplay(const Diagnostics &report);

} // namespace qelmorin
