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

// Attaches `root` to `window`: puts the board screen into it, creates the
// board state, connects the screen's controls to the board's operations and
// runs the start-up step, which schedules the first frame.
std::unique_ptr<MyAppState> attach(const MyApp &root, QWidget &window,
                                   MyAppState::Platform platform);

} // namespace qelmorin
