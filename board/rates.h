#pragma once

// Cutting the two rates out of the rate page: the body decoded by the charset
// its Content-Type names, parsed by the HTML5 rules, the two elements found by
// id and each rate cut out of the element's text. Pure functions, safe to run
// on any thread.

#include "board/platform.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace qelmorin {

inline constexpr std::string_view kBuyId = "latest-buy";
inline constexpr std::string_view kSellId = "latest-sell";
inline constexpr qsizetype kBuyStart = 13;
inline constexpr qsizetype kSellStart = 14;

// A step that could not be done, and why.
struct Failed
{
    std::string why;
    bool operator==(const Failed &) const = default;
};

enum class Charset { Utf8, Latin1, Ascii };

// The charset that a Content-Type field names: ISO-8859-1 where it names none
// or one other than UTF-8, ISO-8859-1 and US-ASCII; a failure where the field
// is not a media type.
std::variant<Charset, Failed> charsetOf(std::optional<std::string_view> contentType);

// The body as UTF-8, or a failure where it holds bytes that are not valid in
// `charset`. Valid UTF-8 and US-ASCII come back unchanged.
std::variant<std::string, Failed> decodeBody(Charset charset, std::string body);

// A document parsed by the HTML5 rules from UTF-8 text; parsing never fails.
class HtmlDocument
{
public:
    explicit HtmlDocument(std::string utf8);

    const GumboInternalNode *root() const;

private:
    struct Free
    {
        void operator()(GumboInternalOutput *output) const;
    };
    std::string m_text; // gumbo points into it, and reads the NUL after its end
    std::unique_ptr<GumboInternalOutput, Free> m_output;
};

// The first element in document order whose id is `id`, case counting.
const GumboInternalNode *findById(const GumboInternalNode *root, std::string_view id);

// The first elements in document order with the ids `first` and `second`, in
// one walk that stops once both are found.
struct FoundPair
{
    const GumboInternalNode *first = nullptr;
    const GumboInternalNode *second = nullptr;
};
FoundPair findByIds(const GumboInternalNode *root, std::string_view first,
                    std::string_view second);

// The element's text content: all text below it in document order, white
// space kept. A byte sequence that is not UTF-8 becomes U+FFFD.
QString textContent(const GumboInternalNode *element);

// The rate text of an element's text: from `start` to the first " LBP",
// followed by "  LBP "; a failure where there is no " LBP" or the first one
// begins before `start`, saying which. Positions count UTF-16 code units.
std::variant<QString, Failed> cutRate(const QString &text, qsizetype start);

// What one completed fetch does to the board: the rate texts to set, in the
// order buy then sell, and the failure to report, if any. A rate left empty is
// not changed.
struct RateOutcome
{
    std::optional<QString> buy;
    std::optional<QString> sell;
    std::optional<std::string> failure;
    bool operator==(const RateOutcome &) const = default;
};

// Runs the steps of a completed fetch of `url` on its HTTP result.
RateOutcome extractRates(const std::string &url, HttpResult result);

} // namespace qelmorin
