/*
 * Turns an HTTP result into buy and sell figures, a failure line, or both. extractRates sorts out
 * failed requests and other statuses; cutRates then decodes and parses the body and finds the two
 * elements, and cutRate slices each one's text. Failures travel as values: the inner steps give
 * only the reason, and extractRates puts the page's address in front.
 */
#include "board/rates.h"

namespace qelmorin {

std::variant<QString, Failure> cutRate(const QString &text, qsizetype start)
{
    const qsizetype end = text.indexOf(QLatin1StringView(" LBP"));
    if (end < 0)
        return Failure{"has no \" LBP\""};
    if (end < start) {
        return Failure{"has its first \" LBP\" at position " + std::to_string(end)
                       + ", before position " + std::to_string(start)};
    }
    // In range, since end is at least start here: start 13 and end 19 give six units, while end 13
    // gives an empty figure, not a failure.
    QString figure = text.sliced(start, end - start);
    // A start inside a character outside the BMP leaves half of it: like any
    // other broken sequence it becomes U+FFFD.
    if (!figure.isEmpty() && figure.front().isLowSurrogate())
        figure.front() = QChar::ReplacementCharacter;
    return figure;
}

std::string ratePageLine(const std::string &url, const std::string &why)
{
    return "rate page " + url + ": " + why;
}

RateOutcome cutRates(const std::optional<std::string> &contentType, std::string body)
{
    RateOutcome outcome;
    const auto fail = [&outcome](const std::string &why) {
        outcome.failure = why;
        return outcome;
    };
    const auto charset = charsetOf(contentType);
    if (const auto *failed = std::get_if<Failure>(&charset))
        return fail(failed->what);
    auto text = decodeBody(std::get<Charset>(charset), std::move(body));
    if (const auto *failed = std::get_if<Failure>(&text))
        return fail(failed->what);

    const HtmlDocument document(std::get<std::string>(std::move(text)));
    const auto [buy, sell] = findByIds(document.root(), kBuyId, kSellId);
    const auto cut = [&](const GumboInternalNode *element, std::string_view id, qsizetype start,
                         std::optional<QString> &figure) {
        auto rate = cutRate(document.textContent(element), start);
        if (const auto *failed = std::get_if<Failure>(&rate)) {
            fail("the text of \"" + std::string(id) + "\" " + failed->what);
            return false;
        }
        figure = std::get<QString>(std::move(rate));
        return true;
    };
    // A bad buy text ends the cut before sell is tried; a bad sell text leaves the buy figure
    // beside the failure. An absent element is skipped without a failure.
    if (buy && !cut(buy, kBuyId, kBuyStart, outcome.buy))
        return outcome;
    if (sell)
        cut(sell, kSellId, kSellStart, outcome.sell);
    return outcome;
}

RateOutcome extractRates(const std::string &url, HttpResult result)
{
    if (!result.response) {
        RateOutcome outcome;
        outcome.failure = "rate page " + result.failure.what; // it names the address
        return outcome;
    }
    // Neither a rate nor a failure: the state keeps what it has and reports nothing.
    if (result.response->status != 200)
        return {};
    RateOutcome outcome = cutRates(result.response->contentType, std::move(result.response->body));
    if (outcome.failure)
        outcome.failure = ratePageLine(url, *outcome.failure);
    return outcome;
}

} // namespace qelmorin
