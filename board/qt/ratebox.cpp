#include "board/qt/ratebox.h"

#include <QAccessibleWidget>
#include <QHelpEvent>
#include <QToolTip>

namespace qelmorin {

namespace {

constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

// The text with every control character (line breaks and tabs among them)
// and every line or paragraph separator as a blank.
QString controlsAsBlanks(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph)
            c = u' ';
    }
    return text;
}

// The text without its explicit embeddings, overrides and isolates, in an
// isolate of its own whose direction follows its first strong character:
// nothing in it changes the order of the text around it.
QString isolated(QString text)
{
    text.removeIf([](QChar c) {
        return (c >= u'\u202A' && c <= u'\u202E') || (c >= u'\u2066' && c <= u'\u2069');
    });
    return QChar(kFirstStrongIsolate) + text + QChar(kPopDirectionalIsolate);
}

// The box's accessible interface: a static text, described by its tooltip.
class AccessibleRateBox final : public QAccessibleWidget
{
public:
    explicit AccessibleRateBox(RateBox *box)
        : QAccessibleWidget(box, QAccessible::StaticText)
    {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Description)
            return static_cast<const RateBox *>(widget())->tooltip();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *accessibleRateBox(const QString &className, QObject *object)
{
    if (className == QLatin1StringView(RateBox::staticMetaObject.className()))
        return new AccessibleRateBox(static_cast<RateBox *>(object));
    return nullptr;
}

} // namespace

RateBox::RateBox(const QString &label, const EventLoop &clock, QWidget *parent)
    : QLabel(label, parent)
    , m_label(label)
    , m_clock(clock)
{
    static const bool accessible = (QAccessible::installFactory(accessibleRateBox), true);
    Q_UNUSED(accessible);
    setTextFormat(Qt::PlainText); // rates come from the page: never rich text
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    setAccessibleName(label);
}

void RateBox::setRate(const std::optional<Rate> &rate, int room)
{
    if (rate == m_rate)
        return;
    m_rate = rate;
    setAccessibleName(m_label + rateText(rate));
    fit(room);
    // What the description tells has changed with the rate.
    QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
}

void RateBox::fit(int room)
{
    m_shortened.clear();
    if (!m_rate) {
        setText(m_label);
        return;
    }
    const QString figure = controlsAsBlanks(m_rate->figure);
    const auto show = [this](const QString &shown) {
        setText(m_label + isolated(shown) + kRateSuffix);
    };
    show(figure);
    const int over = sizeHint().width() - room;
    if (over <= 0)
        return;
    const QFontMetrics metrics(font());
    int width = metrics.horizontalAdvance(figure) - over;
    do {
        show(metrics.elidedText(figure, Qt::ElideMiddle, std::max(width, 0)));
        width -= metrics.averageCharWidth();
    } while (sizeHint().width() > room && width > 0);
    m_shortened = figure;
}

QString RateBox::tooltip() const
{
    QString tooltip;
    if (m_rate)
        tooltip = fetchedTooltip(m_rate->fetched, m_clock.now());
    // The first line, the time, decides that the tooltip is plain text.
    if (!m_shortened.isEmpty())
        tooltip += u'\n' + m_shortened;
    return tooltip;
}

bool RateBox::event(QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return QLabel::event(event);
    const QString text = tooltip();
    if (text.isEmpty())
        event->ignore();
    else
        QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text, this);
    return true;
}

} // namespace qelmorin
