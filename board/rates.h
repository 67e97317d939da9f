#pragma once

// Cutting the two rates out of the rate page: the body decoded by the charset
// its Content-Type names (charset.h), parsed by the HTML5 rules (html.h), the
// two elements found by id and each rate cut out of the element's text. Pure
// functions, safe to run on any thread. Including this header gives the whole
// extraction, its steps included.

#include "board/charset.h"
#include "board/html.h"
#include "board/platform.h"

#include <QString>

#include <string>
#include <string_view>
#include <variant>

namespace qelmorin {

inline constexpr std::string_view kBuyId = "latest-buy";
inline constexpr std::string_view kSellId = "latest-sell";
inline constexpr qsizetype kBuyStart = 13;
inline constexpr qsizetype kSellStart = 14;

// The figure of an element's text: from `start` to the first " LBP"; a
// failure where there is no " LBP" or the first one begins before `start`,
// saying which. Positions count UTF-16 code units.
std::variant<QString, Failure> cutRate(const QString &text, qsizetype start);

// A failure line of the fetch of the rate page at `url`.
std::string ratePageLine(const std::string &url, const std::string &why);

// The steps of a page with status 200: the body decoded by the charset that
// `contentType` names, parsed, and both rates cut out. The failure says what
// went wrong, without naming the page.
RateOutcome cutRates(const std::optional<std::string> &contentType, std::string body);

// Runs the steps of a completed fetch of `url` on its HTTP result. The
// failure line names the rate page.
RateOutcome extractRates(const std::string &url, HttpResult result);

} // namespace qelmorin
