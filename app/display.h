#pragma once

// How the program reaches the desktop's display: which of Qt's platforms it
// asks for, what it says when there is none to reach, and what it says when
// the display cannot keep the window above others.

#include <optional>
#include <string>

namespace qelmorin {

// The environment variables that decide which display Qt reaches; an unset
// variable is empty.
struct DisplayEnvironment
{
    std::string qtPlatform;     // QT_QPA_PLATFORM
    std::string display;        // DISPLAY: the X display
    std::string waylandDisplay; // WAYLAND_DISPLAY
};

// The platform list given to Qt where the user has chosen none: the X11
// platform first where an X display is named (on a Wayland desktop that is
// XWayland, where the window can stay above others and place itself), then
// Wayland. Nothing where the user has chosen a platform or no X display is
// named: Qt's own choice stands.
std::optional<std::string> preferredPlatform(const DisplayEnvironment &environment);

// The line written when no platform could be started: what is missing.
// `waylandPlugin` says whether Qt's Wayland platform plugin is installed.
std::string missingDisplay(const DisplayEnvironment &environment, bool waylandPlugin);

// The notice written at start on a platform named `platformName` (as Qt
// names it), or nothing where the window's settings all hold.
std::optional<std::string> platformNotice(const std::string &platformName);

} // namespace qelmorin
