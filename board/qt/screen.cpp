#include "board/qt/screen.h"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QFileInfo>
#include <QImageReader>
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

constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;
constexpr char16_t kPopDirectionalFormatting = 0x202C;

// The text with every control character (line breaks and tabs among them)
// and every line or paragraph separator as a blank: one line.
QString oneLine(const QString &text)
{
    QString line = text;
    for (QChar &c : line) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph)
            c = u' ';
    }
    return line;
}

// The text in an isolate of its own, whose direction follows its first strong
// character: every embedding, override and isolate it opens is closed at its
// end, and an isolate's end that it did not open is left out, so that nothing
// in it changes the order of the text around it.
QString isolated(const QString &text)
{
    QString result(1, QChar(kFirstStrongIsolate));
    result.reserve(text.size() + 2);
    std::vector<char16_t> open; // the closing character of each, innermost last
    for (const QChar c : text) {
        switch (c.unicode()) {
        case 0x202A: // left-to-right and right-to-left embeddings and overrides
        case 0x202B:
        case 0x202D:
        case 0x202E:
            open.push_back(kPopDirectionalFormatting);
            break;
        case kPopDirectionalFormatting:
            if (open.empty() || open.back() != kPopDirectionalFormatting)
                continue; // ends nothing here
            open.pop_back();
            break;
        case 0x2066: // left-to-right, right-to-left and first-strong isolates
        case 0x2067:
        case kFirstStrongIsolate:
            open.push_back(kPopDirectionalIsolate);
            break;
        case kPopDirectionalIsolate: {
            const auto isolate = std::find(open.rbegin(), open.rend(), kPopDirectionalIsolate);
            if (isolate == open.rend())
                continue; // would end this isolate
            open.erase(std::prev(isolate.base()), open.end());
            break;
        }
        default:
            break;
        }
        result += c;
    }
    for (auto closing = open.rbegin(); closing != open.rend(); ++closing)
        result += QChar(*closing);
    return result + QChar(kPopDirectionalIsolate);
}

} // namespace

LogoBox::LogoBox(QWidget *parent) : QWidget(parent) {}

namespace {

// Reads `file` in the format its suffix names: left to guess it, the reader
// would load every image format plugin at start-up. A name ending in "@2x"
// gives an image of device pixel ratio 2, whose size in logical pixels is
// half its size in pixels.
QPixmap readImage(const QString &file)
{
    QImageReader reader(file, QFileInfo(file).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

// The picture keeps its own size, in logical pixels, where it fits inside
// `inside`, and is scaled down keeping its proportions where it does not.
QPixmap fitted(QPixmap image, QSize inside)
{
    if (!image.isNull()
        && (image.deviceIndependentSize().width() > inside.width()
            || image.deviceIndependentSize().height() > inside.height())) {
        const qreal ratio = image.devicePixelRatio();
        image = image.scaled(inside * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        image.setDevicePixelRatio(ratio);
    }
    return image;
}

} // namespace

void LogoBox::setLogo(const QString &image, int diameter, int border)
{
    setFixedSize(diameter, diameter);
    m_border = border;
    const QSize inside(diameter - 2 * border, diameter - 2 * border);
    m_image = fitted(readImage(image), inside);
    // The same picture at twice the pixel density, where there is one beside
    // it ("tik@2x.png" beside "tik.png"), keeps the logo sharp on a screen
    // whose device pixel ratio is above 1.
    const QFileInfo file(image);
    const QString sharp = file.path() + QLatin1Char('/') + file.completeBaseName()
                          + QStringLiteral("@2x.") + file.suffix();
    m_sharpFile = QFileInfo::exists(sharp) ? sharp : QString();
    m_sharpImage.reset();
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
    if (devicePixelRatioF() > 1 && !m_sharpImage) {
        const int inside = width() - 2 * m_border;
        m_sharpImage = m_sharpFile.isEmpty() ? QPixmap()
                                             : fitted(readImage(m_sharpFile), {inside, inside});
    }
    const QPixmap &image =
        devicePixelRatioF() > 1 && !m_sharpImage->isNull() ? *m_sharpImage : m_image;
    if (image.isNull())
        return;
    const QSizeF size = image.deviceIndependentSize();
    painter.drawPixmap(QPointF(m_border, (height() - size.height()) / 2), image);
}

IntervalChooser::IntervalChooser(QWidget *parent) : QComboBox(parent)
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

BoardView::BoardView(Controls controls, QWidget *parent)
    : QWidget(parent), m_controls(std::move(controls))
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
        create(page);
    if (!last || last->logo != page.logo)
        applyText(m_brand, page.logo.brand, last ? &last->logo.brand : nullptr);
    if (!last || last->caption != page.caption)
        applyText(m_caption, page.caption, last ? &last->caption : nullptr);
    if (!last || last->timer != page.timer)
        applyTimerRow(page.timer, last ? &last->timer : nullptr);
    if (!last || last->buttons != page.buttons) {
        applyText(m_refresh, page.buttons.refresh.label, last ? &last->buttons.refresh.label : nullptr);
        applyText(m_reset, page.buttons.reset.label, last ? &last->buttons.reset.label : nullptr);
    }
    if (!last || last->buy != page.buy)
        applyBox(m_buy, page.buy, last ? &last->buy : nullptr);
    if (!last || last->sell != page.sell)
        applyBox(m_sell, page.sell, last ? &last->sell : nullptr);
    m_last = page;
}

// Creates the widgets and lays them out; the logo, the gaps and what each
// control calls are set here once.
void BoardView::create(const Page &page)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);

    auto *logoRow = new QHBoxLayout;
    logoRow->setSpacing(0);
    logoRow->addSpacing(page.logo.lead.width);
    auto *logo = new LogoBox(this);
    logo->setLogo(page.logo.image, page.logo.diameter, page.logo.border);
    logoRow->addWidget(logo, 0, Qt::AlignVCenter);
    m_brand = newLabel(this);
    logoRow->addWidget(m_brand, 0, Qt::AlignVCenter);
    logoRow->addStretch(1);
    column->addLayout(logoRow);

    column->addSpacing(page.belowLogo.height);

    m_caption = newLabel(this);
    column->addWidget(m_caption, 0, Qt::AlignHCenter);

    auto *timerRow = new QHBoxLayout;
    timerRow->setSpacing(0);
    timerRow->addStretch(1);
    m_count = newLabel(this);
    timerRow->addWidget(m_count, 0, Qt::AlignVCenter);
    timerRow->addSpacing(page.timer.gap.width);
    m_chooser = new IntervalChooser(this);
    m_chooser->setMaxVisibleItems(10);
    timerRow->addWidget(m_chooser, 0, Qt::AlignVCenter);
    timerRow->addStretch(1);
    column->addLayout(timerRow);
    connect(m_chooser, &QComboBox::activated, this, [this](int index) {
        m_controls.selectInterval(m_chooser->itemData(index).toLongLong());
    });

    column->addSpacing(page.belowTimer.height);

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
    buttonRow->addSpacing(page.buttons.lead.width);
    m_refresh = newButton(page.buttons.refresh);
    buttonRow->addWidget(m_refresh, 0, Qt::AlignVCenter);
    buttonRow->addSpacing(page.buttons.between.width);
    m_reset = newButton(page.buttons.reset);
    buttonRow->addWidget(m_reset, 0, Qt::AlignVCenter);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);

    column->addSpacing(page.belowButtons.height);

    const auto newBox = [this, column] {
        auto *label = newLabel(this);
        label->setFrameStyle(QFrame::Box | QFrame::Plain);
        column->addWidget(label, 0, Qt::AlignHCenter);
        return label;
    };
    m_buy = newBox();
    column->addSpacing(page.betweenBoxes.height);
    m_sell = newBox();

    column->addStretch(1);
}

void BoardView::applyBox(QLabel *label, const Box &box, const Box *last)
{
    if (!last || last->text.size != box.text.size || last->text.bold != box.text.bold)
        setTextFont(label, box.text);
    if (!last || last->border != box.border)
        label->setLineWidth(box.border);
    showBox(label, box);
}

// Shows the box's text on one line that fits the view: the figure from the
// rate page with its controls as blanks, in an isolate, and where the box
// would be wider than the view, shortened in the middle with "…"; the whole
// figure then follows the note in the tooltip. Whatever is drawn, the box is
// named by its text.
void BoardView::showBox(QLabel *label, const Box &box)
{
    const QString &text = box.text.text;
    label->setAccessibleName(text);
    QString note = box.note;
    if (box.figureLength == 0) {
        label->setText(text);
    } else {
        const QString before = text.first(box.figureStart);
        const QString after = text.sliced(box.figureStart + box.figureLength);
        const QString figure = oneLine(text.sliced(box.figureStart, box.figureLength));
        label->setText(before + isolated(figure) + after);
        const int over = label->sizeHint().width() - width();
        if (over > 0) {
            const QFontMetrics metrics(label->font());
            int room = metrics.horizontalAdvance(figure) - over;
            do {
                const QString shown = metrics.elidedText(figure, Qt::ElideMiddle, std::max(room, 0));
                label->setText(before + isolated(shown) + after);
                room -= metrics.averageCharWidth();
            } while (label->sizeHint().width() > width() && room > 0);
            // The first line, the note, decides that the tooltip is plain text.
            note += u'\n' + figure;
        }
    }
    if (label->toolTip() != note) {
        label->setToolTip(note);
        label->setAccessibleDescription(note);
    }
}

void BoardView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!m_last)
        return;
    showBox(m_buy, m_last->buy);
    showBox(m_sell, m_last->sell);
}

void BoardView::applyTimerRow(const TimerRow &row, const TimerRow *last)
{
    applyText(m_count, row.count, last ? &last->count : nullptr);

    const Chooser &chooser = row.chooser;
    const Chooser *previous = last ? &last->chooser : nullptr;
    const bool newItems = !previous || previous->items != chooser.items;
    if (newItems) {
        m_chooser->clear();
        for (const ChooserItem &item : chooser.items)
            m_chooser->addItem(item.label, QVariant::fromValue<qlonglong>(item.value));
    }
    // The opened list takes the chooser's font.
    if (!previous || previous->labelSize != chooser.labelSize)
        setTextFont(m_chooser, {QString(), chooser.labelSize, false});
    if (newItems || previous->selected != chooser.selected)
        m_chooser->setCurrentIndex(m_chooser->findData(QVariant::fromValue<qlonglong>(chooser.selected)));
    if (!previous || previous->takesPointerInput != chooser.takesPointerInput)
        m_chooser->setAttribute(Qt::WA_TransparentForMouseEvents, !chooser.takesPointerInput);
    if (!previous || previous->shown != chooser.shown)
        m_chooser->setVisible(chooser.shown);
}

} // namespace qelmorin
