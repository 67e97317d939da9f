#include "board/platform.h"

#include <cstdio>

namespace qelmorin {

std::string escapeControls(std::string_view line)
{
    // Bytes that are not UTF-8 become U+FFFD first, so that no lone byte
    // can begin a sequence in the terminal either.
    const QString text = QString::fromUtf8(line.data(), qsizetype(line.size()));
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f))
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped.toStdString();
}

std::string durationText(std::chrono::milliseconds span)
{
    if (span.count() % 1000 == 0)
        return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

void writeDiagnostic(std::string_view line)
{
    std::fprintf(stderr, "qelmorin: %s\n", escapeControls(line).c_str());
}

} // namespace qelmorin
