#include "board/rates.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace qelmorin {

namespace {

constexpr std::string_view kWhitespace = " \t";

bool isTokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c))
           || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// HTAB, SP, visible characters and obs-text: what a quoted string may hold.
bool isQuotedText(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x))
               == std::tolower(static_cast<unsigned char>(y));
    });
}

// Reads a media type (type "/" subtype *( OWS ";" OWS [ parameter ] )) and
// gives the value of its first charset parameter, if any.
class MediaTypeReader
{
public:
    explicit MediaTypeReader(std::string_view text) : m_all(text), m_rest(text) {}

    std::variant<std::optional<std::string>, Failed> charset()
    {
        skipWhitespace();
        if (!token() || !take('/') || !token())
            return Failed{"Content-Type \"" + std::string(m_all) + "\" is not a media type"};
        std::optional<std::string> charset;
        for (;;) {
            skipWhitespace();
            if (m_rest.empty())
                return charset;
            if (!take(';'))
                return invalid("after the subtype or a parameter");
            skipWhitespace();
            if (m_rest.empty() || m_rest.front() == ';')
                continue;
            const auto name = token();
            if (!name || !take('='))
                return invalid("in a parameter name");
            const auto value = m_rest.starts_with('"') ? quotedString() : token();
            if (!value)
                return invalid("in a parameter value");
            if (!charset && equalsIgnoringCase(*name, "charset"))
                charset = *value;
        }
    }

private:
    Failed invalid(const char *where) const
    {
        return Failed{"Content-Type \"" + std::string(m_all) + "\" is not a media type: bad text "
                      + where};
    }

    void skipWhitespace()
    {
        const auto n = m_rest.find_first_not_of(kWhitespace);
        m_rest.remove_prefix(n == std::string_view::npos ? m_rest.size() : n);
    }

    bool take(char c)
    {
        if (!m_rest.starts_with(c))
            return false;
        m_rest.remove_prefix(1);
        return true;
    }

    std::optional<std::string> token()
    {
        const auto end = std::ranges::find_if_not(m_rest, isTokenChar) - m_rest.begin();
        if (end == 0)
            return std::nullopt;
        std::string result(m_rest.substr(0, end));
        m_rest.remove_prefix(end);
        return result;
    }

    // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
    std::optional<std::string> quotedString()
    {
        std::string result;
        m_rest.remove_prefix(1);
        while (!m_rest.empty()) {
            const unsigned char c = m_rest.front();
            m_rest.remove_prefix(1);
            if (c == '"')
                return result;
            if (c == '\\') {
                // quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
                if (m_rest.empty() || !isQuotedText(m_rest.front()))
                    return std::nullopt;
                result += m_rest.front();
                m_rest.remove_prefix(1);
            } else if (isQuotedText(static_cast<char>(c))) {
                result += static_cast<char>(c);
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    const std::string_view m_all;
    std::string_view m_rest;
};

// The registered names and aliases of the charsets the rate page may use.
struct CharsetNames
{
    Charset charset;
    std::vector<std::string_view> names;
};

const std::array<CharsetNames, 3> kCharsetNames{{
    {Charset::Utf8, {"UTF-8", "csUTF8"}},
    {Charset::Latin1,
     {"ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "ISO-8859-1", "latin1", "l1", "IBM819",
      "CP819", "csISOLatin1"}},
    {Charset::Ascii,
     {"ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ISO646-US",
      "US-ASCII", "us", "IBM367", "cp367", "csASCII"}},
}};

const char *charsetName(Charset charset)
{
    switch (charset) {
    case Charset::Utf8:
        return "UTF-8";
    case Charset::Latin1:
        return "ISO-8859-1";
    case Charset::Ascii:
        return "US-ASCII";
    }
    return "";
}

std::optional<std::string> id(const GumboNode *node)
{
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return std::nullopt;
    const GumboAttribute *attribute = gumbo_get_attribute(&node->v.element.attributes, "id");
    if (!attribute)
        return std::nullopt;
    return attribute->value;
}

// Visits the nodes below `root` in document order, without recursion (a page
// may nest deeper than any stack). A template's contents are not children of
// the template in the document, so they are not visited.
template<class Visit>
void walk(const GumboNode *root, Visit visit)
{
    std::vector<std::pair<const GumboVector *, unsigned>> stack;
    const auto enter = [&stack](const GumboNode *node) {
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_DOCUMENT)
            stack.emplace_back(node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                                                 : &node->v.element.children,
                               0u);
    };
    enter(root);
    while (!stack.empty()) {
        auto &[children, next] = stack.back();
        if (next == children->length) {
            stack.pop_back();
            continue;
        }
        const auto *node = static_cast<const GumboNode *>(children->data[next++]);
        if (!visit(node))
            return;
        enter(node);
    }
}

// The offset of the first byte that does not begin a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<std::size_t> firstInvalidUtf8(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return i;
        }
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high)
            return i;
        for (std::size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return i;
        }
        i += length;
    }
    return std::nullopt;
}

std::size_t findIgnoringCase(std::string_view text, std::string_view needle, std::size_t from)
{
    const std::size_t start = std::min(from, text.size());
    const std::string_view rest = text.substr(start);
    // std::search, not std::ranges::search: clang 14 cannot compile the
    // latter with libstdc++ 12, and the fuzz target is built with clang.
    const auto found = std::search(rest.begin(), rest.end(), needle.begin(), needle.end(),
                                   [](char a, char b) {
                                       return std::tolower(static_cast<unsigned char>(a))
                                              == std::tolower(static_cast<unsigned char>(b));
                                   });
    return found == rest.end() ? std::string_view::npos
                               : start + std::size_t(found - rest.begin());
}

// Where the text that starts with the markup at `at` ends, if it is text in
// which the HTML5 rules decode no character reference: a comment, a CDATA
// section or the contents of a raw-text element.
std::optional<std::size_t> rawTextEnd(std::string_view text, std::size_t at)
{
    const std::string_view rest = text.substr(at);
    // Nearly all markup is an ordinary tag, and only "<!" or the first letter
    // of a raw-text element's name can begin such text: the check of the
    // names below is left out for the rest, which keeps this scan of a large
    // page a small part of its parse.
    if (rest.size() < 2 || std::string_view("!sSxXiInN").find(rest[1]) == std::string_view::npos)
        return std::nullopt;
    const auto skipTo = [&](std::string_view end) {
        const std::size_t found = findIgnoringCase(text, end, at + 1);
        return found == std::string_view::npos ? text.size() : found + end.size();
    };
    if (rest.starts_with("<!--"))
        return skipTo("-->");
    if (rest.starts_with("<![CDATA["))
        return skipTo("]]>");
    for (const std::string_view name : {"script", "style", "xmp", "iframe", "noembed", "noframes"}) {
        if (rest.size() > name.size() + 1 && findIgnoringCase(rest.substr(1, name.size()), name, 0) == 0
            && std::string_view(" \t\n\f\r/>").find(rest[name.size() + 1]) != std::string_view::npos)
            return skipTo(std::string("</") + std::string(name));
    }
    return std::nullopt;
}

// gumbo 0.10.1 reads a numeric character reference into an int that
// overflows above 2^31: the text comes out cut short or as another character.
// By the HTML5 rules every reference above U+10FFFF stands for U+FFFD, so such
// references are written as U+FFFD before the parse, except where no
// reference is decoded. Text without one is handed on untouched.
std::string withHugeReferencesReplaced(std::string text)
{
    constexpr std::uint32_t kLastCodePoint = 0x10FFFF;
    std::string fixed;
    std::size_t copied = 0;
    std::size_t at = 0;
    while ((at = text.find_first_of("&<", at)) != std::string::npos) {
        if (text[at] == '<') {
            at = rawTextEnd(text, at).value_or(at + 1);
            continue;
        }
        std::size_t end = at + 1;
        if (end == text.size() || text[end] != '#') {
            at = end;
            continue;
        }
        ++end;
        const bool hex = end < text.size() && (text[end] == 'x' || text[end] == 'X');
        end += hex;
        const std::size_t digits = end;
        std::uint32_t value = 0;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, kLastCodePoint + 1);
        }
        if (end == digits || value <= kLastCodePoint) {
            at = end;
            continue;
        }
        if (end < text.size() && text[end] == ';')
            ++end;
        fixed.append(text, copied, at - copied).append("&#xFFFD;");
        copied = at = end;
    }
    if (copied == 0)
        return text;
    return fixed.append(text, copied);
}

std::string cutFailure(std::string_view id, const Failed &failed)
{
    return "the text of \"" + std::string(id) + "\" " + failed.why;
}

} // namespace

std::variant<Charset, Failed> charsetOf(std::optional<std::string_view> contentType)
{
    if (!contentType || contentType->find_first_not_of(kWhitespace) == std::string_view::npos)
        return Charset::Latin1;
    auto charset = MediaTypeReader(*contentType).charset();
    if (auto *failed = std::get_if<Failed>(&charset))
        return *failed;
    const auto &name = std::get<std::optional<std::string>>(charset);
    if (name) {
        for (const auto &known : kCharsetNames) {
            if (std::ranges::any_of(known.names,
                                    [&](std::string_view n) { return equalsIgnoringCase(n, *name); }))
                return known.charset;
        }
    }
    return Charset::Latin1;
}

std::variant<std::string, Failed> decodeBody(Charset charset, std::string body)
{
    switch (charset) {
    case Charset::Ascii: {
        const auto bad = std::ranges::find_if(body, [](char c) { return c & 0x80; });
        if (bad != body.end())
            return Failed{"the body is not valid US-ASCII at byte "
                          + std::to_string(bad - body.begin())};
        return body;
    }
    case Charset::Utf8:
        if (const auto bad = firstInvalidUtf8(body))
            return Failed{"the body is not valid UTF-8 at byte " + std::to_string(*bad)};
        return body;
    case Charset::Latin1: {
        const auto high = std::ranges::count_if(body, [](char c) { return c & 0x80; });
        if (high == 0)
            return body;
        std::string utf8;
        utf8.reserve(body.size() + std::size_t(high));
        for (const unsigned char c : body) {
            if (c < 0x80) {
                utf8 += char(c);
            } else {
                utf8 += char(0xC0 | (c >> 6));
                utf8 += char(0x80 | (c & 0x3F));
            }
        }
        return utf8;
    }
    }
    return Failed{"unknown charset"};
}

HtmlDocument::HtmlDocument(std::string utf8) : m_text(withHugeReferencesReplaced(std::move(utf8)))
{
    GumboOptions options = kGumboDefaultOptions;
    // Recording parse errors copies the stack of open elements at every error,
    // which a deeply nested page turns into gigabytes; nothing reads them.
    options.max_errors = 0;
    m_output.reset(gumbo_parse_with_options(&options, m_text.data(), m_text.size()));
}

const GumboNode *HtmlDocument::root() const
{
    return m_output->document;
}

void HtmlDocument::Free::operator()(GumboOutput *output) const
{
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    gumbo_destroy_output(&options, output);
}

const GumboNode *findById(const GumboNode *root, std::string_view wanted)
{
    return findByIds(root, wanted, wanted).first;
}

FoundPair findByIds(const GumboNode *root, std::string_view first, std::string_view second)
{
    FoundPair found;
    walk(root, [&](const GumboNode *node) {
        if (const auto nodeId = id(node)) {
            if (!found.first && *nodeId == first)
                found.first = node;
            if (!found.second && *nodeId == second)
                found.second = node;
        }
        return !(found.first && found.second);
    });
    return found;
}

QString textContent(const GumboNode *element)
{
    std::string utf8;
    walk(element, [&utf8](const GumboNode *node) {
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            utf8 += node->v.text.text;
            break;
        default:
            break;
        }
        return true;
    });
    return QString::fromUtf8(utf8); // a bad sequence becomes U+FFFD
}

std::variant<QString, Failed> cutRate(const QString &text, qsizetype start)
{
    const qsizetype end = text.indexOf(QLatin1StringView(" LBP"));
    if (end < 0)
        return Failed{"has no \" LBP\""};
    if (end < start) {
        return Failed{"has its first \" LBP\" at position " + std::to_string(end)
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
        outcome.failure = "rate page " + url + ": " + why;
        return outcome;
    };
    if (!result.response) {
        outcome.failure = "rate page " + result.error; // the error names the address
        return outcome;
    }
    HttpResponse &response = *result.response;
    if (response.status != 200)
        return outcome;

    const auto charset = charsetOf(response.contentType);
    if (const auto *failed = std::get_if<Failed>(&charset))
        return fail(failed->why);
    auto text = decodeBody(std::get<Charset>(charset), std::move(response.body));
    if (const auto *failed = std::get_if<Failed>(&text))
        return fail(failed->why + " (" + charsetName(std::get<Charset>(charset)) + ")");

    const HtmlDocument document(std::get<std::string>(std::move(text)));
    const auto [buy, sell] = findByIds(document.root(), kBuyId, kSellId);
    if (buy) {
        auto rate = cutRate(textContent(buy), kBuyStart);
        if (const auto *failed = std::get_if<Failed>(&rate))
            return fail(cutFailure(kBuyId, *failed));
        outcome.buy = std::get<QString>(std::move(rate));
    }
    if (sell) {
        auto rate = cutRate(textContent(sell), kSellStart);
        if (const auto *failed = std::get_if<Failed>(&rate))
            return fail(cutFailure(kSellId, *failed));
        outcome.sell = std::get<QString>(std::move(rate));
    }
    return outcome;
}

} // namespace qelmorin
