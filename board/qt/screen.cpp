#include "board/qt/screen.h"

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QShortcut>

namespace qelmorin {

namespace {

// A condensed face keeps both buttons and a rate such as " Buy : 89,500  LBP "
// inside the 320-pixel window at the board's text sizes.
constexpr auto kFontFamily = "DejaVu Sans Condensed";
// The chooser inherits this size: a font set on a combo box makes it lay out
// all 120 items of its popup at once, a tenth of the start-up.
constexpr int kBodyTextPixels = 15;
constexpr int kLogoDiameter = 80;
constexpr int kLogoBorder = 3;
constexpr int kIntervals = 120;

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

template<class Widget>
Widget *sized(Widget *widget, int pixels, bool bold = false)
{
    QFont font; // sets nothing else: the rest comes from the board's font
    font.setPixelSize(pixels);
    font.setBold(bold);
    widget->setFont(font);
    return widget;
}

QHBoxLayout *newRow()
{
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    return row;
}

// Only a choice in the opened list calls anything: the wheel does nothing, and
// keys that would change the item of a closed list open the list instead.
class IntervalChooser final : public QComboBox
{
public:
    explicit IntervalChooser(QWidget *parent)
        : QComboBox(parent)
    {
        // Qt 6.4 on Linux names a combo box by its current item on the
        // accessibility bus; the description carries what it is for there.
        setAccessibleName(QStringLiteral("Auto-refresh interval"));
        setAccessibleDescription(QStringLiteral("Auto-refresh interval"));
        // The item at index i is the interval of i + 1 minutes.
        addItem(QStringLiteral("1 minute"));
        for (int minutes = 2; minutes <= kIntervals; ++minutes)
            addItem(QStringLiteral("%1 minutes").arg(minutes));
    }

protected:
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }

    void keyPressEvent(QKeyEvent *event) override
    {
        static const QSet<int> moves{Qt::Key_Up,       Qt::Key_Down, Qt::Key_PageUp,
                                     Qt::Key_PageDown, Qt::Key_Home, Qt::Key_End};
        const QString typed = event->text();
        // Alt+Up and Alt+Down open and close the list as usual.
        if ((moves.contains(event->key()) && !(event->modifiers() & Qt::AltModifier))
            || (!typed.isEmpty() && typed.front().isPrint() && event->key() != Qt::Key_Space))
            showPopup();
        else
            QComboBox::keyPressEvent(event);
    }
};

} // namespace

// A label and the rate text on one line, shortened in the middle to fit. The
// figure's breaks become blanks and its direction marks go, in an isolate of
// its own, so nothing in it reorders the label or the suffix; the description
// (the tooltip too) says when it was fetched and holds a shortened figure whole.
class RateBox final : public QLabel
{
public:
    RateBox(const QString &label, QWidget *parent)
        : QLabel(label, parent)
        , m_label(label)
    {
        setTextFormat(Qt::PlainText); // rates come from the page: never rich text
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setLineWidth(1);
        setAccessibleName(label);
    }

    // Like QLabel::setText, does nothing where the rate is unchanged.
    void setRate(const std::optional<Rate> &rate, int room)
    {
        if (rate == m_rate)
            return;
        m_rate = rate;
        setAccessibleName(m_label + rateText(rate));
        fit(room);
    }

    void fit(int room)
    {
        static const QRegularExpression breaks(QStringLiteral("[\\p{Cc}\\x{2028}\\x{2029}]"));
        static const QRegularExpression directions(
            QStringLiteral("[\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]"));
        QString note;
        if (!m_rate) {
            setText(m_label);
        } else {
            const QString figure = QString(m_rate->figure).replace(breaks, QStringLiteral(" "));
            const auto show = [this](QString shown) {
                setText(m_label + u'\u2068' + shown.remove(directions) + u'\u2069' + kRateSuffix);
            };
            show(figure);
            note = m_rate->fetched;
            if (const int over = sizeHint().width() - room; over > 0) {
                const QFontMetrics metrics(font());
                int width = metrics.horizontalAdvance(figure) - over;
                do {
                    show(metrics.elidedText(figure, Qt::ElideMiddle, std::max(width, 0)));
                    width -= metrics.averageCharWidth();
                } while (sizeHint().width() > room && width > 0);
                // The first line, the time, makes the tooltip plain text.
                note += u'\n' + figure;
            }
        }
        setToolTip(note);
        setAccessibleDescription(note);
    }

private:
    const QString m_label;
    std::optional<Rate> m_rate;
};

LogoBox::LogoBox(const QString &image, QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(kLogoDiameter, kLogoDiameter);
    // Read as PNG alone: a reader left to guess the format first loads every
    // image plugin installed, to ask each whether it reads PNG.
    const auto add = [this](const QString &file) {
        QImageReader reader(file, "png");
        reader.setAutoDetectImageFormat(false);
        if (const QImage read = reader.read(); !read.isNull())
            m_image.addPixmap(QPixmap::fromImage(read)); // "@2x" is read at ratio 2
    };
    add(image);
    // As QIcon(file) would: the "@2x" variant where a screen needs it.
    if (qApp->devicePixelRatio() > 1)
        add(QString(image).insert(image.lastIndexOf(u'.'), u"@2x"));
}

void LogoBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(QPen(palette().color(QPalette::WindowText), kLogoBorder));
    painter.setBrush(Qt::NoBrush);
    const qreal half = kLogoBorder / 2.0;
    painter.drawEllipse(QRectF(rect()).adjusted(half, half, -half, -half));
    const int inside = width() - 2 * kLogoBorder;
    const QPixmap image = m_image.pixmap(m_image.actualSize(QSize(inside, inside)),
                                         devicePixelRatioF());
    if (image.isNull())
        return;
    const QSizeF size = image.deviceIndependentSize();
    painter.drawPixmap(QPointF(kLogoBorder, (height() - size.height()) / 2), image);
}

BoardView::BoardView(QWidget *parent)
    : QWidget(parent)
{
    // Before any child: set after them, the board's font would be resolved
    // anew in each, which loads faces of a family the board never shows.
    setAutoFillBackground(true);
    setPalette(darkPalette(palette()));
    QFont base = font();
    base.setFamilies({QString::fromLatin1(kFontFamily), base.family()});
    base.setPixelSize(kBodyTextPixels);
    setFont(base);
    m_count = sized(new QLabel(this), 25);
    m_chooser = new IntervalChooser(this);
    m_buy = sized(new RateBox(QStringLiteral(" Buy : "), this), 30);
    m_sell = sized(new RateBox(QStringLiteral(" SELL : "), this), 30);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);

    auto *logoRow = newRow();
    logoRow->addSpacing(20);
    logoRow->addWidget(new LogoBox(QStringLiteral(":/assets/tik.png"), this), 0, Qt::AlignVCenter);
    logoRow->addWidget(sized(new QLabel(QStringLiteral("     vantisk"), this), 30), 0,
                       Qt::AlignVCenter);
    logoRow->addStretch(1);
    column->addLayout(logoRow);
    column->addSpacing(10);

    column->addWidget(new QLabel(QStringLiteral("AUTO CHECK BY TIME IN :"), this), 0,
                      Qt::AlignHCenter);

    auto *timerRow = newRow();
    timerRow->addStretch(1);
    timerRow->addWidget(m_count, 0, Qt::AlignVCenter);
    timerRow->addSpacing(20);
    timerRow->addWidget(m_chooser, 0, Qt::AlignVCenter);
    timerRow->addStretch(1);
    column->addLayout(timerRow);
    connect(m_chooser, &QComboBox::activated, this,
            [this](int index) { emit intervalChosen(index + 1); });
    column->addSpacing(10);

    const auto newButton = [this](const QString &label, int pixels, auto pressed) {
        auto *button = sized(new QPushButton(label, this), pixels, true);
        button->setAutoDefault(true); // Enter presses the focused button
        connect(button, &QPushButton::clicked, this, pressed);
        return button;
    };
    auto *refresh = newButton(QStringLiteral("REFRESH Exchange Rates"), 15,
                              &BoardView::refreshPressed);
    auto *buttonRow = newRow();
    buttonRow->addSpacing(10);
    buttonRow->addWidget(refresh, 0, Qt::AlignVCenter);
    buttonRow->addSpacing(10);
    buttonRow->addWidget(newButton(QStringLiteral("RESET TIMER"), 12, &BoardView::resetPressed), 0,
                         Qt::AlignVCenter);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    column->addSpacing(15);

    column->addWidget(m_buy, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    column->addWidget(m_sell, 0, Qt::AlignHCenter);
    column->addStretch(1);

    connect(new QShortcut(QKeySequence::Refresh, this), &QShortcut::activated, this,
            &BoardView::refreshPressed);
    refresh->setFocus();
}

void BoardView::apply(const Page &page)
{
    m_count->setText(page.count);
    // Held at the size of its text: a new count of the same width is drawn
    // without laying the page out anew.
    m_count->setFixedSize(m_count->sizeHint());
    m_chooser->setCurrentIndex(int(page.minutes - 1));
    m_chooser->setAttribute(Qt::WA_TransparentForMouseEvents, !page.chooserTakesPointerInput);
    m_chooser->setVisible(page.chooserShown);
    m_buy->setRate(page.buy, width());
    m_sell->setRate(page.sell, width());
}

void BoardView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_buy->fit(width());
    m_sell->fit(width());
}

} // namespace qelmorin
