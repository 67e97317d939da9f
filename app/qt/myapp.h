#pragma once

#include "board/state.h"

#include <functional>
#include <memory>

class QWidget;

namespace qelmorin {

// The application root; its one job is to create the board state.
class MyApp
{
public:
    std::unique_ptr<MyAppState> createState(MyAppState::Platform platform,
                                            std::function<void(const Page &)> draw) const;
};

// Puts the board screen into `window`, creates the board state, connects the
// screen's controls to it and runs its start-up step.
std::unique_ptr<MyAppState> attach(const MyApp &root, QWidget &window,
                                   MyAppState::Platform platform);

} // namespace qelmorin
