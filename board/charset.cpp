#include "board/charset.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// Reads a media type (type "/" subtype *( OWS ";" OWS [ parameter ] )) and
// gives the value of its first charset parameter, if any.
class MediaTypeReader
{
public:
    explicit MediaTypeReader(std::string_view text)
        : m_all(text)
        , m_rest(text)
    {}

    std::variant<std::optional<std::string>, Failure> charset()
    {
        skipWhitespace();
        if (!token() || !take('/') || !token())
            return Failure{"Content-Type \"" + std::string(m_all) + "\" is not a media type"};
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
    Failure invalid(const char *where) const
    {
        return Failure{"Content-Type \"" + std::string(m_all) + "\" is not a media type: bad text "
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
     {"ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ISO646-US", "US-ASCII",
      "us", "IBM367", "cp367", "csASCII"}},
}};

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

} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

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

std::variant<Charset, Failure> charsetOf(std::optional<std::string_view> contentType)
{
    if (!contentType || contentType->find_first_not_of(kWhitespace) == std::string_view::npos)
        return Charset::Latin1;
    auto charset = MediaTypeReader(*contentType).charset();
    if (auto *failed = std::get_if<Failure>(&charset))
        return *failed;
    const auto &name = std::get<std::optional<std::string>>(charset);
    if (name) {
        for (const auto &known : kCharsetNames) {
            if (std::ranges::any_of(
                    known.names, [&](std::string_view n) { return equalsIgnoringCase(n, *name); }))
                return known.charset;
        }
    }
    return Charset::Latin1;
}

std::variant<std::string, Failure> decodeBody(Charset charset, std::string body)
{
    switch (charset) {
    case Charset::Ascii: {
        const auto bad = std::ranges::find_if(body, [](char c) { return c & 0x80; });
        if (bad != body.end())
            return Failure{"the body is not valid US-ASCII at byte "
                           + std::to_string(bad - body.begin())};
        return body;
    }
    case Charset::Utf8:
        if (const auto bad = firstInvalidUtf8(body))
            return Failure{"the body is not valid UTF-8 at byte " + std::to_string(*bad)};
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
    return Failure{"unknown charset"};
}

} // namespace qelmorin
