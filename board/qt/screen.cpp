#include "board/qt/screen.h"

#include "board/qt/ratebox.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>

namespace qelmorin {

namespace {

// A condensed face keeps both buttons and a rate such as " Buy : 89,500  LBP "
// inside the 320-pixel window at the board's text sizes.
constexpr auto kFontFamily = "DejaVu Sans Condensed";
// The size of the board's default text. The interval chooser's labels have
// this size too, so the chooser inherits its font: a font set on a combo box
// makes it build its popup list and lay out all 120 items at once, which
// cost a tenth of the start-up.
constexpr int kBodyTextPixels = 15;

QPalette darkPalette(QPalette palette)
{
    const QColor background(Qt::black);
    const QColor light(0xf2, 0xf2, 0xf2);
    const QColor control(0x3a, 0x3a, 0x3a);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, light);
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    palette.setColor(QPalette::AlternateBase, control);
    palette.setColor(QPalette::Text, light);
    palette.setColor(QPalette::Button, control);
    palette.setColor(QPalette::ButtonText, light);
    palette.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xb5));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    return palette;
}

void setTextFont(QWidget *widget, const Text &text)
{
    QFont font = widget->font();
    if (text.size > 0)
        font.setPixelSize(text.size);
    font.setBold(text.bold);
    if (font != widget->font())
        widget->setFont(font);
}

// Sets what differs between `text` and `last`; everything where there is no
// last.
template<class Widget>
void applyText(Widget *widget, const Text &text, const Text *last)
{
    if (!last || last->text != text.text)
        widget->setText(text.text);
    if (!last || last->size != text.size || last->bold != text.bold)
        setTextFont(widget, text);
}

QLabel *newLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText); // rates come from the page: never rich text
    return label;
}

} // namespace

LogoBox::LogoBox(QWidget *parent)
    : QWidget(parent)
{}

void LogoBox::setLogo(const QString &image, int diameter, int border)
{
    setFixedSize(diameter, diameter);
    m_border = border;
    // Qt reads the same picture at twice the pixel density beside it
    // ("tik@2x.png" beside "tik.png") where the application's device pixel
    // ratio is above 1.
    m_image = QIcon(image);
    update();
}

void LogoBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(QPen(palette().color(QPalette::WindowText), m_border));
    painter.setBrush(Qt::NoBrush);
    const qreal half = m_border / 2.0;
    painter.drawEllipse(QRectF(rect()).adjusted(half, half, -half, -half));
    // At its own size where it fits inside the border, else scaled down.
    const int inside = width() - 2 * m_border;
    const QPixmap image = m_image.pixmap(m_image.actualSize(QSize(inside, inside)),
                                         devicePixelRatioF());
    if (image.isNull())
        return;
    const QSizeF size = image.deviceIndependentSize();
    painter.drawPixmap(QPointF(m_border, (height() - size.height()) / 2), image);
}

IntervalChooser::IntervalChooser(QWidget *parent)
    : QComboBox(parent)
{
    // Qt 6.4 on Linux names a combo box by its current item on the
    // accessibility bus; the description carries what it is for there.
    setAccessibleName(QStringLiteral("Auto-refresh interval"));
    setAccessibleDescription(QStringLiteral("Auto-refresh interval"));
}

void IntervalChooser::wheelEvent(QWheelEvent *event)
{
    event->ignore();
}

void IntervalChooser::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        if (event->modifiers() & Qt::AltModifier)
            break; // Alt+Up and Alt+Down open and close the list as usual
        showPopup();
        return;
    default:
        if (!event->text().isEmpty() && event->text().at(0).isPrint()
            && event->key() != Qt::Key_Space) {
            showPopup();
            return;
        }
        break;
    }
    QComboBox::keyPressEvent(event);
}

BoardView::BoardView(Controls controls, const EventLoop &clock, QWidget *parent)
    : QWidget(parent)
    , m_controls(std::move(controls))
    , m_clock(clock)
{
    setAutoFillBackground(true);
    setPalette(darkPalette(palette()));
    QFont base = font();
    base.setFamilies({QString::fromLatin1(kFontFamily), base.family()});
    base.setPixelSize(kBodyTextPixels);
    setFont(base);

    auto *refresh = new QShortcut(QKeySequence::Refresh, this);
    connect(refresh, &QShortcut::activated, this, [this] { m_controls.refreshRates(); });
}

void BoardView::apply(const Page &page)
{
    const Page *last = m_last ? &*m_last : nullptr;
    if (!last)
        create(*page.fixed);
    // Every page shares the one value of the fixed parts.
    const bool newFixed = !last || (last->fixed != page.fixed && *last->fixed != *page.fixed);
    if (newFixed)
        applyFixedParts(*page.fixed);
    if (!last || last->timer.count != page.timer.count)
        applyCount(page.timer.count, last ? &last->timer.count : nullptr);
    if (newFixed || last->timer.chooser != page.timer.chooser)
        applyChooser(page.timer.chooser, last ? &last->timer.chooser : nullptr);
    if (!last || last->buy != page.buy)
        applyBox(m_buy, page.buy, last ? &last->buy : nullptr);
    if (!last || last->sell != page.sell)
        applyBox(m_sell, page.sell, last ? &last->sell : nullptr);
    m_last = page;
}

// Creates the widgets and lays them out; the gaps, the logo and what each
// control calls are set here once.
void BoardView::create(const FixedParts &fixed)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);

    auto *logoRow = new QHBoxLayout;
    logoRow->setSpacing(0);
    logoRow->addSpacing(fixed.logo.lead.width);
    auto *logo = new LogoBox(this);
    logo->setLogo(fixed.logo.image, fixed.logo.diameter, fixed.logo.border);
    logoRow->addWidget(logo, 0, Qt::AlignVCenter);
    m_brand = newLabel(this);
    logoRow->addWidget(m_brand, 0, Qt::AlignVCenter);
    logoRow->addStretch(1);
    column->addLayout(logoRow);

    column->addSpacing(fixed.belowLogo.height);

    m_caption = newLabel(this);
    column->addWidget(m_caption, 0, Qt::AlignHCenter);

    auto *timerRow = new QHBoxLayout;
    timerRow->setSpacing(0);
    timerRow->addStretch(1);
    m_count = newLabel(this);
    timerRow->addWidget(m_count, 0, Qt::AlignVCenter);
    timerRow->addSpacing(fixed.timerGap.width);
    m_chooser = new IntervalChooser(this);
    m_chooser->setMaxVisibleItems(10);
    timerRow->addWidget(m_chooser, 0, Qt::AlignVCenter);
    timerRow->addStretch(1);
    column->addLayout(timerRow);
    connect(m_chooser, &QComboBox::activated, this, [this](int index) {
        m_controls.selectInterval(m_chooser->itemData(index).toLongLong());
    });

    column->addSpacing(fixed.belowTimer.height);

    const auto newButton = [this](const Button &button) {
        auto *push = new QPushButton(this);
        push->setAutoDefault(true); // Enter presses the focused button
        connect(push, &QPushButton::clicked, this, [this, action = button.action] {
            action == Action::RefreshRates ? m_controls.refreshRates() : m_controls.resetTimer();
        });
        return push;
    };
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(0);
    buttonRow->addSpacing(fixed.buttons.lead.width);
    m_refresh = newButton(fixed.buttons.refresh);
    buttonRow->addWidget(m_refresh, 0, Qt::AlignVCenter);
    buttonRow->addSpacing(fixed.buttons.between.width);
    m_reset = newButton(fixed.buttons.reset);
    buttonRow->addWidget(m_reset, 0, Qt::AlignVCenter);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);

    column->addSpacing(fixed.belowButtons.height);

    m_buy = new RateBox(m_clock, this);
    column->addWidget(m_buy, 0, Qt::AlignHCenter);
    column->addSpacing(fixed.betweenBoxes.height);
    m_sell = new RateBox(m_clock, this);
    column->addWidget(m_sell, 0, Qt::AlignHCenter);

    column->addStretch(1);
}

void BoardView::applyFixedParts(const FixedParts &fixed)
{
    applyText(m_brand, fixed.logo.brand, nullptr);
    applyText(m_caption, fixed.caption, nullptr);
    applyText(m_refresh, fixed.buttons.refresh.label, nullptr);
    applyText(m_reset, fixed.buttons.reset.label, nullptr);
    m_chooser->clear();
    for (const ChooserItem &item : fixed.intervals)
        m_chooser->addItem(item.label, QVariant::fromValue<qlonglong>(item.value));
    // The opened list takes the chooser's font.
    setTextFont(m_chooser, {QString(), fixed.intervalLabelSize, false});
}

void BoardView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!m_last)
        return;
    m_buy->fit(width());
    m_sell->fit(width());
}

// The count's label is held at the size of its text: a new count of the same
// width is drawn without laying the page out anew.
void BoardView::applyCount(const Text &count, const Text *last)
{
    applyText(m_count, count, last);
    if (m_count->sizeHint() != m_count->minimumSize())
        m_count->setFixedSize(m_count->sizeHint());
}

void BoardView::applyBox(RateBox *box, const Box &part, const Box *last)
{
    if (!last || last->text.size != part.text.size || last->text.bold != part.text.bold)
        setTextFont(box, part.text);
    box->setBox(part, width());
}

void BoardView::applyChooser(const Chooser &chooser, const Chooser *last)
{
    const int selected = m_chooser->findData(QVariant::fromValue<qlonglong>(chooser.selected));
    if (m_chooser->currentIndex() != selected)
        m_chooser->setCurrentIndex(selected);
    if (!last || last->takesPointerInput != chooser.takesPointerInput)
        m_chooser->setAttribute(Qt::WA_TransparentForMouseEvents, !chooser.takesPointerInput);
    if (!last || last->shown != chooser.shown)
        m_chooser->setVisible(chooser.shown);
}

} // namespace qelmorin
