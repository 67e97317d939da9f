#pragma once

// Which of Qt's platforms the program asks for, and what it says where it
// finds no display, or one that cannot keep the window above others.

#include <optional>
#include <string>

namespace qelmorin {

// The variables that decide which display Qt reaches; an unset one is empty.
struct DisplayEnvironment
{
    std::string qtPlatform;     // QT_QPA_PLATFORM
    std::string display;        // DISPLAY: the X display
    std::string waylandDisplay; // WAYLAND_DISPLAY
};

// X11 first, then Wayland, where the user has chosen no platform and an X
// display is named: on a Wayland desktop that is XWayland, where the window
// can stay above others and place itself. Else nothing: Qt's choice stands.
std::optional<std::string> preferredPlatform(const DisplayEnvironment &environment);

// The line written where no platform could be started. `waylandPlugin` says
// whether Qt's Wayland platform plugin is installed.
std::string missingDisplay(const DisplayEnvironment &environment, bool waylandPlugin);

// The notice written at start on Qt's platform `platformName`, or nothing
// where the window's settings all hold.
std::optional<std::string> platformNotice(const std::string &platformName);

} // namespace qelmorin
