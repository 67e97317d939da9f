/*
 * Turns the values of the display variables into a platform choice and into the sentences the user
 * reads. Each function works from its arguments alone, so the caller reads the environment
 * beforehand and sets or reports the result itself. An empty string counts as unset throughout.
 */
#include "app/display.h"

namespace qelmorin {

std::optional<std::string> preferredPlatform(const DisplayEnvironment &environment)
{
    if (!environment.qtPlatform.empty() || environment.display.empty())
        return std::nullopt;
    return "xcb;wayland";
}

std::string missingDisplay(const DisplayEnvironment &environment, bool waylandPlugin)
{
    const auto quoted = [](const std::string &text) { return "\"" + text + "\""; };
    // Expects the values from before the default of preferredPlatform was put into
    // QT_QPA_PLATFORM; read afterwards, "xcb;wayland" would be reported here as the user's choice.
    if (!environment.qtPlatform.empty())
        return "no display: Qt's platform " + quoted(environment.qtPlatform)
               + " (chosen by QT_QPA_PLATFORM) could not be started";
    if (environment.display.empty() && environment.waylandDisplay.empty())
        return "no display to show the window on: neither DISPLAY (X11) nor WAYLAND_DISPLAY "
               "(Wayland) is set";
    std::string x11 = environment.display.empty()
                          ? std::string("no X display is set (DISPLAY)")
                          : "cannot open the X display " + quoted(environment.display);
    if (environment.waylandDisplay.empty())
        return x11;
    if (!waylandPlugin)
        return "the Wayland display " + quoted(environment.waylandDisplay)
               + " needs Qt's Wayland platform plugin (Debian package qt6-wayland), and " + x11;
    return "cannot open the Wayland display " + quoted(environment.waylandDisplay) + ", and " + x11;
}

std::optional<std::string> platformNotice(const std::string &platformName)
{
    // Searching backwards from position 0 can match only at the start: "wayland" and "wayland-egl"
    // pass, "xcb" does not.
    if (platformName.rfind("wayland", 0) != 0)
        return std::nullopt;
    return "Wayland lets no program keep its window above others: choose \"Always on Top\" "
           "(GNOME) or \"Keep Above Others\" (KDE) in the window's menu (Alt+Space) to keep "
           "the board above other windows";
}

} // namespace qelmorin
