#pragma once

// The application root and what the toolkit does with it.

#include "board/state.h"

#include <functional>
#include <memory>

class QWidget;

namespace qelmorin {

// The application root. Its one job is to create the board state.
class MyApp
{
public:
    std::unique_ptr<MyAppState> createState(MyAppState::Platform platform,
                                            std::function<void(const Page &)> draw) const;
};

// Holds the root and its board state for the life of the program, and puts
// the board's screen into the window.
class BoardHost
{
public:
    BoardHost(QWidget &window, MyAppState::Platform platform);

    // Attaches `root` on a later turn of the event loop: creates the board
    // state, runs its start-up step and schedules the first frame.
    void runApp(const MyApp &root);

private:
    QWidget &m_window;
    MyAppState::Platform m_platform;
    std::unique_ptr<MyAppState> m_state;
};

} // namespace qelmorin
