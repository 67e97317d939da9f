// Fuzz target of the rate extraction: the input is a Content-Type field and a
// body, run through extractRates like a completed fetch with status 200.
//
// Input: the first line is the Content-Type (no field where the line is
// exactly "-"), the rest, after the first '\n', is the body. An input without
// '\n' is a body with no Content-Type.
//
// Besides finishing without a sanitizer report, every outcome must keep what
// the board relies on:
// - a figure is valid UTF-16;
// - a failure is one line that names the rate page;
// - a failure about the buy element's text leaves both rates unset, one about
//   the sell element's text leaves the sell rate unset;
// - nothing is set and nothing is reported for a status other than 200.

#include "board/rates.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const std::string kUrl = "https://rates.example/";

[[noreturn]] void fault(const char *what, const std::string &detail = {})
{
    std::fprintf(stderr, "fuzz_rates: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

bool validUtf16(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 == text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

void checkFigure(const std::optional<QString> &figure, const char *which)
{
    if (figure && !validUtf16(*figure))
        fault("a figure is not valid UTF-16", which);
}

qelmorin::HttpResult result(long status, const std::optional<std::string> &contentType,
                            const std::string &body)
{
    return {qelmorin::HttpResponse{status, contentType, body}, {}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::optional<std::string> contentType;
    std::string body;
    if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
        const std::string_view field = input.substr(0, newline);
        if (field != "-")
            contentType = std::string(field);
        body = std::string(input.substr(newline + 1));
    } else {
        body = std::string(input);
    }

    const qelmorin::RateOutcome outcome = qelmorin::extractRates(kUrl,
                                                                 result(200, contentType, body));
    checkFigure(outcome.buy, "buy");
    checkFigure(outcome.sell, "sell");
    if (outcome.failure) {
        const std::string &line = *outcome.failure;
        if (line.find('\n') != std::string::npos)
            fault("a failure is more than one line", line);
        if (!line.starts_with("rate page " + kUrl + ": "))
            fault("a failure does not name the rate page", line);
        // A failure after the body was read is about the buy or the sell
        // element, and that element's rate is then not set.
        const bool aboutBuy = line.find("\"latest-buy\"") != std::string::npos;
        const bool aboutSell = line.find("\"latest-sell\"") != std::string::npos;
        if (aboutBuy && (outcome.buy || outcome.sell))
            fault("a rate is set although the buy element's text has no rate", line);
        if (aboutSell && outcome.sell)
            fault("the sell rate is set although the sell element's text has no rate", line);
    }

    // The same page with another status changes nothing and reports nothing.
    const qelmorin::RateOutcome skipped = qelmorin::extractRates(kUrl,
                                                                 result(404, contentType, body));
    if (skipped.buy || skipped.sell || skipped.failure)
        fault("a status other than 200 changed the board");
    return 0;
}
