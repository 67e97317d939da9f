#pragma once

// The pages and texts that the tests of the rate extraction build around the
// markup under test, and readable forms of values that may be absent.

#include "board/platform.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <optional>
#include <string>

Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace qelmorin::test {

// The element texts of a typical rate page: 13 and 14 characters before the
// figure.
inline constexpr char kBuyText[] = "Buy 1 USD at 89,500 LBP";
inline constexpr char kSellText[] = "Sell 1 USD at 89,900 LBP";

inline std::string toStd(const QByteArray &bytes)
{
    return bytes.toStdString(); // keeps NUL bytes
}

inline constexpr char kPageStart[] = "<!DOCTYPE html><html><head><title>Rates</title></head><body>";

// A rate page with the given markup in its body.
inline QByteArray page(const QByteArray &body)
{
    return kPageStart + body + "</body></html>";
}

// A rate page that ends right after the given markup, leaving every element
// open to the end of the input.
inline QByteArray unendedPage(const QByteArray &body)
{
    return kPageStart + body;
}

// Readable forms for comparisons of things that may be absent.
inline QString show(const std::optional<QString> &text)
{
    return text ? QLatin1StringView("set: \"") + *text + QLatin1Char('"')
                : QStringLiteral("not set");
}

inline QString show(const std::optional<std::string> &line)
{
    return line ? QLatin1StringView("set: ") + QString::fromStdString(*line)
                : QStringLiteral("not set");
}

} // namespace qelmorin::test
