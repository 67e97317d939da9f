#include "board/rates.h"

#include <string_view>

namespace qelmorin {

namespace {

std::string cutFailure(std::string_view id, const Failure &failed)
{
    return "the text of \"" + std::string(id) + "\" " + failed.what;
}

} // namespace

std::variant<QString, Failure> cutRate(const QString &text, qsizetype start)
{
    const qsizetype end = text.indexOf(QLatin1StringView(" LBP"));
    if (end < 0)
        return Failure{"has no \" LBP\""};
    if (end < start) {
        return Failure{"has its first \" LBP\" at position " + std::to_string(end)
                       + ", before position " + std::to_string(start)};
    }
    QString rate = text.sliced(start, end - start) + QLatin1StringView("  LBP ");
    // A start inside a character outside the BMP leaves half of it: like any
    // other broken sequence it becomes U+FFFD.
    if (rate.front().isLowSurrogate())
        rate.front() = QChar::ReplacementCharacter;
    return rate;
}

RateOutcome extractRates(const std::string &url, HttpResult result)
{
    RateOutcome outcome;
    const auto fail = [&outcome, &url](const std::string &why) {
        outcome.failure = Failure{"rate page " + url + ": " + why};
        return outcome;
    };
    if (!result.response) {
        outcome.failure = Failure{"rate page " + result.failure.what}; // it names the address
        return outcome;
    }
    HttpResponse &response = *result.response;
    if (response.status != 200)
        return outcome;

    const auto charset = charsetOf(response.contentType);
    if (const auto *failed = std::get_if<Failure>(&charset))
        return fail(failed->what);
    auto text = decodeBody(std::get<Charset>(charset), std::move(response.body));
    if (const auto *failed = std::get_if<Failure>(&text))
        return fail(failed->what + " (" + charsetName(std::get<Charset>(charset)) + ")");

    const HtmlDocument document(std::get<std::string>(std::move(text)));
    const auto [buy, sell] = findByIds(document.root(), kBuyId, kSellId);
    if (buy) {
        auto rate = cutRate(document.textContent(buy), kBuyStart);
        if (const auto *failed = std::get_if<Failure>(&rate))
            return fail(cutFailure(kBuyId, *failed));
        outcome.buy = std::get<QString>(std::move(rate));
    }
    if (sell) {
        auto rate = cutRate(document.textContent(sell), kSellStart);
        if (const auto *failed = std::get_if<Failure>(&rate))
            return fail(cutFailure(kSellId, *failed));
        outcome.sell = std::get<QString>(std::move(rate));
    }
    return outcome;
}

} // namespace qelmorin
