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

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qelmorin {

inline constexpr std::string_view kBuyId = "latest-buy";
inline constexpr std::string_view kSellId = "latest-sell";
inline constexpr qsizetype kBuyStart = 13;
inline constexpr qsizetype kSellStart = 14;

// The rate text of an element's text: from `start` to the first " LBP",
// followed by "  LBP "; a failure where there is no " LBP" or the first one
// begins before `start`, saying which. Positions count UTF-16 code units.
std::variant<QString, Failure> cutRate(const QString &text, qsizetype start);

// What one completed fetch does to the board: the rate texts to set, in the
// order buy then sell, and the failure to report, if any. A rate left empty is
// not changed.
struct RateOutcome
{
    std::optional<QString> buy;
    std::optional<QString> sell;
    std::optional<Failure> failure;
    bool operator==(const RateOutcome &) const = default;
};

// Runs the steps of a completed fetch of `url` on its HTTP result.
RateOutcome extractRates(const std::string &url, HttpResult result);

} // namespace qelmorin
