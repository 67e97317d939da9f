#include "board/html.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace qelmorin {

namespace {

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

} // namespace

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

} // namespace qelmorin
