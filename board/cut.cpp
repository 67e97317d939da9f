/*
 * Packs a page and its rate outcome into flat byte strings and unpacks them again. A page carries
 * its field's length up front, so field and body may hold any bytes; an outcome is a run of tagged
 * records, each ended by a NUL. The decoders return nullopt for input that breaks the layout.
 */
#include "board/cut.h"

namespace qelmorin {

namespace {

// The page's first line: the Content-Type's length in decimal, or "-" where
// there is none; then the field and the body.
constexpr char kNoType = '-';

} // namespace

// A type "text/html" with the body "abc" gives "9", a newline, then "text/htmlabc". An empty type
// is written as 0, which keeps it distinct from an absent one.
QByteArray encodePage(const CutPage &page)
{
    QByteArray bytes = page.contentType ? QByteArray::number(qsizetype(page.contentType->size()))
                                        : QByteArray(1, kNoType);
    bytes += '\n';
    if (page.contentType)
        bytes.append(page.contentType->data(), qsizetype(page.contentType->size()));
    return bytes.append(page.body.data(), qsizetype(page.body.size()));
}

std::optional<CutPage> decodePage(QByteArrayView bytes)
{
    const qsizetype end = bytes.indexOf('\n');
    // Covers both a missing newline (-1) and an empty first line (0).
    if (end < 1)
        return std::nullopt;
    const QByteArrayView head = bytes.first(end);
    bytes = bytes.sliced(end + 1);
    CutPage page;
    if (head != QByteArrayView(&kNoType, 1)) {
        bool ok = false;
        const qsizetype size = head.toLongLong(&ok);
        // The size must be checked before first() and sliced(), which require it to lie within the
        // bytes.
        if (!ok || size < 0 || size > bytes.size())
            return std::nullopt;
        page.contentType = bytes.first(size).toByteArray().toStdString();
        bytes = bytes.sliced(size);
    }
    page.body = bytes.toByteArray().toStdString();
    return page;
}

QByteArray encodeOutcome(const RateOutcome &outcome)
{
    QByteArray bytes;
    const auto add = [&bytes](char tag, QByteArray text) {
        bytes += tag + text.replace('\0', "\xef\xbf\xbd") + '\0'; // a NUL goes as U+FFFD
    };
    if (outcome.buy)
        add('b', outcome.buy->toUtf8());
    if (outcome.sell)
        add('s', outcome.sell->toUtf8());
    if (outcome.failure)
        add('f', QByteArray::fromStdString(*outcome.failure));
    return bytes;
}

// Empty input gives an outcome with nothing set, and a repeated tag overwrites the earlier value.
std::optional<RateOutcome> decodeOutcome(QByteArrayView bytes)
{
    RateOutcome outcome;
    for (qsizetype end; !bytes.isEmpty(); bytes = bytes.sliced(end + 1)) {
        end = bytes.indexOf('\0');
        if (end < 1)
            return std::nullopt;
        // For "b12.5" and its NUL, end is 5 and the text is the 4 bytes after the tag.
        const QByteArrayView text = bytes.sliced(1, end - 1);
        if (bytes.front() == 'b')
            outcome.buy = QString::fromUtf8(text);
        else if (bytes.front() == 's')
            outcome.sell = QString::fromUtf8(text);
        else if (bytes.front() == 'f')
            outcome.failure = text.toByteArray().toStdString();
        else
            return std::nullopt;
    }
    return outcome;
}

} // namespace qelmorin
