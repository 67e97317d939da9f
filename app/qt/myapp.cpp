/*
 * Joins the board's view and its state in both directions: the state draws each page through a
 * callback into the view, and the view's signals call the state. The view belongs to the window,
 * the state to the caller.
 */
#include "app/qt/myapp.h"

#include "board/qt/screen.h"

#include <QVBoxLayout>
#include <QWidget>

namespace qelmorin {

std::unique_ptr<MyAppState> MyApp::createState(MyAppState::Platform platform,
                                               std::function<void(const Page &)> draw) const
{
    return std::make_unique<MyAppState>(std::move(platform), std::move(draw));
}

std::unique_ptr<MyAppState> attach(const MyApp &root, QWidget &window,
                                   MyAppState::Platform platform)
{
    auto *view = new BoardView(&window);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);

    auto state = root.createState(std::move(platform), [view](const Page &page) { view->apply(page); });
    MyAppState *board = state.get();
    // These handlers hold a bare pointer, so the caller must keep the returned state for as long
    // as the view can emit.
    QObject::connect(view, &BoardView::refreshPressed, view, [board] { board->refreshRates(); });
    QObject::connect(view, &BoardView::resetPressed, view, [board] { board->resetTimer(); });
    QObject::connect(view, &BoardView::intervalChosen, view,
                     [board](std::int64_t minutes) { board->selectInterval(minutes); });
    board->initState();
    return state;
}

} // namespace qelmorin
