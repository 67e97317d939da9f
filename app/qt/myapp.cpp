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

BoardHost::BoardHost(QWidget &window, MyAppState::Platform platform)
    : m_window(window)
    , m_platform(std::move(platform))
{}

void BoardHost::runApp(const MyApp &root)
{
    m_platform.loop.post([this, &root] {
        auto *view = new BoardView(
            {.refreshRates = [this] { m_state->refreshRates(); },
             .resetTimer = [this] { m_state->resetTimer(); },
             .selectInterval = [this](std::int64_t m) { m_state->selectInterval(m); }},
            &m_window);
        auto *layout = new QVBoxLayout(&m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);

        m_state = root.createState(m_platform, [view](const Page &page) { view->apply(page); });
        m_state->initState();
    });
}

} // namespace qelmorin
