#include "board/rates.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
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

// A run of digits after "&#" or "&#x": what gumbo reads as the number of a
// numeric character reference wherever the HTML5 rules decode one.
struct DigitRun
{
    std::size_t begin = 0;
    std::size_t end = 0;
    bool hex = false;
};

int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The next run of digits after "&#" or "&#x" at or after `from`, if any.
std::optional<DigitRun> nextDigitRun(std::string_view text, std::size_t from)
{
    for (std::size_t at = from; (at = text.find("&#", at)) != std::string_view::npos; at += 2) {
        DigitRun run;
        run.begin = at + 2;
        run.hex = run.begin < text.size() && (text[run.begin] == 'x' || text[run.begin] == 'X');
        run.begin += run.hex;
        run.end = run.begin;
        while (run.end < text.size() && digitValue(text[run.end], run.hex) >= 0)
            ++run.end;
        if (run.end > run.begin)
            return run;
    }
    return std::nullopt;
}

// The run's number, or nothing where it is above 2^31 - 1: gumbo reads it
// into an int.
std::optional<std::uint32_t> readableValue(std::string_view text, const DigitRun &run)
{
    constexpr std::uint64_t kIntMax = 0x7FFFFFFF;
    std::uint64_t value = 0;
    for (std::size_t i = run.begin; i < run.end; ++i) {
        value = value * (run.hex ? 16 : 10) + std::uint64_t(digitValue(text[i], run.hex));
        if (value > kIntMax)
            return std::nullopt;
    }
    return std::uint32_t(value);
}

// The digits of `value` in the run's base, as wide as the run.
std::string paddedDigits(std::uint32_t value, const DigitRun &run)
{
    std::string digits(run.end - run.begin, '0');
    for (auto at = digits.rbegin(); value != 0 && at != digits.rend(); ++at) {
        *at = "0123456789abcdef"[value % (run.hex ? 16 : 10)];
        value /= run.hex ? 16 : 10;
    }
    return digits;
}

// What a run that gumbo cannot read is replaced with before the parse, in
// every place, whether the HTML5 rules decode a reference there or not: digits
// of the same width for a number above U+10FFFF that gumbo can read, so that
// where a reference is decoded the parser itself makes it U+FFFD, as the rules
// say, and every other position in the text stays where it was. Distinct
// numbers get distinct digits, and none that the page holds elsewhere after
// "&#" in that base and width: a tag or attribute name that holds such a run
// equals another name after the change exactly when it did before.
class Replacements
{
public:
    explicit Replacements(std::string_view text)
    {
        for (auto run = nextDigitRun(text, 0); run; run = nextDigitRun(text, run->end)) {
            const auto value = readableValue(text, *run);
            if (!value)
                m_runs.push_back(*run);
            else if (*value >= kFirst)
                m_taken.insert(key(*run, *value));
        }
    }

    bool empty() const { return m_runs.empty(); }
    const std::vector<DigitRun> &runs() const { return m_runs; }

    std::string digitsFor(std::string_view text, const DigitRun &run)
    {
        std::string number(text.substr(run.begin, run.end - run.begin));
        for (char &c : number)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        number.insert(0, run.hex ? "x" : "#");
        const auto [found, isNew] = m_chosen.try_emplace(number);
        if (isNew) {
            while (m_taken.contains(key(run, m_next)))
                ++m_next;
            m_taken.insert(key(run, m_next));
            found->second = paddedDigits(m_next++, run);
        }
        return found->second;
    }

private:
    using Key = std::tuple<bool, std::size_t, std::uint32_t>;
    static Key key(const DigitRun &run, std::uint32_t value)
    {
        return {run.hex, run.end - run.begin, value};
    }

    static constexpr std::uint32_t kFirst = 0x110000; // the first number above U+10FFFF

    std::vector<DigitRun> m_runs;
    std::set<Key> m_taken;
    std::map<std::string, std::string> m_chosen; // by the run's number, in small letters
    std::uint32_t m_next = kFirst;
};

// The code point that starts `text` and its length in bytes; `text` is UTF-8.
std::pair<char32_t, std::size_t> firstCodePoint(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && i < text.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return {c, std::min(length, text.size())};
}

// The code points that gumbo's input stream turns into U+FFFD (controls
// other than white space, noncharacters), and NUL, which raw text turns
// into U+FFFD.
bool becomesReplacement(char32_t c)
{
    return c == 0 || (c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F)
           || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// Reads a text or CDATA node's source beside the text that the parser made of
// it, and gives that text with the page's own digits put back where the
// parser took them as they stand, or nothing where the two cannot be matched
// byte for byte.
//
// `parsed` is the parser's text, `source` the node's source in the parsed
// text and `page` the same bytes of the page. Beside the characters
// themselves, the parser's text may have a line feed for a carriage return
// (and its line feed) and U+FFFD for a character of becomesReplacement().
// With `sections`, the source is text in which the parser decodes references,
// holding CDATA sections, in which it does not (gumbo makes one node of
// both): outside the sections a rewritten reference stands for U+FFFD, and
// another reference or any markup ends the match.
class SourceMatch
{
public:
    SourceMatch(std::string_view parsed, std::string_view source, std::string_view page,
                const std::vector<std::pair<std::size_t, std::size_t>> &references)
        : m_parsed(parsed), m_source(source), m_page(page), m_references(references)
    {}

    std::optional<std::string> text(bool sections)
    {
        constexpr std::string_view kOpen = "<![CDATA[", kClose = "]]>";
        std::string text;
        text.reserve(m_parsed.size());
        std::size_t i = 0, j = 0, reference = 0;
        bool raw = !sections;
        while (i < m_source.size()) {
            const std::string_view rest = m_source.substr(i);
            if (sections && !raw && rest.starts_with(kOpen)) {
                raw = true;
                i += kOpen.size();
                continue;
            }
            if (sections && raw && rest.starts_with(kClose)) {
                raw = false;
                i += kClose.size();
                continue;
            }
            while (reference < m_references.size() && m_references[reference].first < i)
                ++reference;
            const std::string_view parsed = m_parsed.substr(j);
            if (!raw && reference < m_references.size() && m_references[reference].first == i) {
                if (!parsed.starts_with(kReplacement))
                    return std::nullopt;
                text.append(kReplacement);
                j += kReplacement.size();
                i = m_references[reference].second;
                continue;
            }
            if (!raw && (rest.front() == '&' || rest.front() == '<'))
                return std::nullopt;
            if (parsed.empty())
                return std::nullopt;
            if (rest.front() == '\r') {
                if (parsed.front() != '\n')
                    return std::nullopt;
                text += '\n';
                i += rest.starts_with("\r\n") ? 2 : 1;
                ++j;
                continue;
            }
            const auto [c, length] = firstCodePoint(rest);
            if (parsed.substr(0, length) == rest.substr(0, length)) {
                text.append(m_page.substr(i, length));
                j += length;
            } else if (becomesReplacement(c) && parsed.starts_with(kReplacement)) {
                text.append(kReplacement);
                j += kReplacement.size();
            } else {
                return std::nullopt;
            }
            i += length;
        }
        if (j != m_parsed.size())
            return std::nullopt;
        return text;
    }

private:
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

    std::string_view m_parsed;
    std::string_view m_source;
    std::string_view m_page;
    // The rewritten references in the source: from "&#" to after the digits
    // and the ";" that ends it, if any, as offsets into the source.
    const std::vector<std::pair<std::size_t, std::size_t>> &m_references;
};

std::string cutFailure(std::string_view id, qsizetype start)
{
    return "the text of \"" + std::string(id) + "\" has no \" LBP\" at or after position "
           + std::to_string(start);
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

HtmlDocument::HtmlDocument(std::string utf8) : m_text(std::move(utf8))
{
    Replacements replacements(m_text);
    if (!replacements.empty()) {
        m_original = m_text;
        for (const DigitRun &run : replacements.runs()) {
            m_text.replace(run.begin, run.end - run.begin, replacements.digitsFor(m_original, run));
            m_rewritten.push_back({run.begin, run.end});
        }
    }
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

QString HtmlDocument::textContent(const GumboNode *element) const
{
    std::string utf8;
    walk(element, [this, &utf8](const GumboNode *node) {
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            if (m_rewritten.empty())
                utf8 += node->v.text.text;
            else
                utf8 += nodeText(node);
            break;
        default:
            break;
        }
        return true;
    });
    return QString::fromUtf8(utf8); // a bad sequence becomes U+FFFD
}

// The text of a text or CDATA node of a page with rewritten digits. Where the
// parser decoded references in the node, its text is already the HTML5
// rules' (a rewritten reference became U+FFFD); where it took the node's
// source as it stands, the page's digits are put back. Tags that the parser
// dropped inside the node's source (its source runs from its first character
// to the next token that made a node) do not matter: they make the match
// fail, and such a node's text is the parser's own.
std::string HtmlDocument::nodeText(const GumboNode *node) const
{
    const GumboText &text = node->v.text;
    const std::string_view source(text.original_text.data, text.original_text.length);
    if (source.data() < m_text.data()
        || source.data() + source.size() > m_text.data() + m_text.size())
        return text.text;
    const std::size_t offset = std::size_t(source.data() - m_text.data());
    // The first rewritten run that ends after the source begins.
    auto run = std::upper_bound(m_rewritten.begin(), m_rewritten.end(), offset,
                                [](std::size_t at, const Rewritten &r) { return at < r.end; });
    std::vector<std::pair<std::size_t, std::size_t>> references;
    bool holdsRewritten = false;
    for (; run != m_rewritten.end() && run->begin < offset + source.size(); ++run) {
        holdsRewritten = true;
        // "&#" or "&#x" before the digits; ";" after them, if there.
        const std::size_t begin = run->begin - (m_text[run->begin - 1] == '#' ? 2 : 3);
        const std::size_t end = run->end + (m_text[run->end] == ';');
        if (begin >= offset && end <= offset + source.size())
            references.emplace_back(begin - offset, end - offset);
    }
    if (!holdsRewritten)
        return text.text;
    SourceMatch match(text.text, source, std::string_view(m_original).substr(offset, source.size()),
                      references);
    if (auto verbatim = match.text(false))
        return *std::move(verbatim);
    return match.text(true).value_or(text.text);
}

std::variant<QString, Failed> cutRate(const QString &text, qsizetype start)
{
    const qsizetype end = text.indexOf(QLatin1StringView(" LBP"));
    if (end < start)
        return Failed{};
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
        auto rate = cutRate(document.textContent(buy), kBuyStart);
        if (std::holds_alternative<Failed>(rate))
            return fail(cutFailure(kBuyId, kBuyStart));
        outcome.buy = std::get<QString>(std::move(rate));
    }
    if (sell) {
        auto rate = cutRate(document.textContent(sell), kSellStart);
        if (std::holds_alternative<Failed>(rate))
            return fail(cutFailure(kSellId, kSellStart));
        outcome.sell = std::get<QString>(std::move(rate));
    }
    return outcome;
}

} // namespace qelmorin
