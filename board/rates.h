#pragma once

// Cutting the two rates out of the rate page. Pure functions; the header
// includes those of its steps.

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

// From `start` to the first " LBP", or a failure saying why not; positions
// count UTF-16 code units.
std::variant<QString, Failure> cutRate(const QString &text, qsizetype start);

std::string ratePageLine(const std::string &url, const std::string &why);

// The steps of a page with status 200; the failure does not name the page.
RateOutcome cutRates(const std::optional<std::string> &contentType, std::string body);

// The failure line names the rate page.
RateOutcome extractRates(const std::string &url, HttpResult result);

} // namespace qelmorin
