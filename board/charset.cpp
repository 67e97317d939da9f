/*
 * Turns the charset named by a Content-Type into a decoding step that leaves the body in UTF-8.
 * charsetOf hands a non-blank field to MediaTypeReader, which consumes it from the front, and
 * matches the charset parameter it finds against a table of names. decodeBody then checks the body
 * against that charset or converts it. Malformed input comes back as a Failure value with a
 * message, while a well-formed field with an absent or unlisted charset falls back to ISO-8859-1.
 */
#include "board/charset.h"

#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <array>
#include <vector>

namespace qelmorin {

namespace {

constexpr std::string_view kWhitespace = " \t";

// tchar: ASCII letters and digits, and these marks; whatever the locale.
bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// HTAB, SP, visible characters and obs-text: what a quoted string may hold.
bool isQuotedText(char c)
{
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 comparison, so
    // obs-text is tested as unsigned.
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

    // Consumes m_rest as it goes, so a reader serves one call. The whole field is checked even
    // after a charset has been found: bad text in a later parameter still fails it.
    std::variant<std::optional<std::string>, Failure> charset()
    {
        skipWhitespace();
        if (!token() || !take('/') || !token())
            return Failure{"Content-Type " + quoteNetworkText(m_all) + " is not a media type"};
        std::optional<std::string> charset;
        for (;;) {
            skipWhitespace();
            if (m_rest.empty())
                return charset;
            if (!take(';'))
                return invalid("after the subtype or a parameter");
            skipWhitespace();
            // Empty parameters are allowed, as in "text/html;; charset=utf-8". The second
            // semicolon stays in m_rest for take(';') on the next pass.
            if (m_rest.empty() || m_rest.front() == ';')
                continue;
            const auto name = token();
            // No whitespace is skipped around the equals sign, so "charset =utf-8" is a failure.
            if (!name || !take('='))
                return invalid("in a parameter name");
            const auto value = m_rest.starts_with('"') ? quotedString() : token();
            if (!value)
                return invalid("in a parameter value");
            // The first charset wins; later ones are parsed but ignored.
            if (!charset && equalsIgnoringCase(*name, "charset"))
                charset = *value;
        }
    }

private:
    Failure invalid(const char *where) const
    {
        return Failure{"Content-Type " + quoteNetworkText(m_all) + " is not a media type: bad text "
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

    // Takes the longest run of token characters. With none at the front it gives nullopt and
    // leaves m_rest as it was.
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
        // Drops the opening quote unchecked; the caller has already seen it at the front.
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
        // The text ran out before a closing quote.
        return std::nullopt;
    }

    // Both members are views, so the text must outlive the reader. This one stays whole for the
    // error messages, while m_rest shrinks.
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

} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // Ranges of different length are unequal, so a mere prefix such as "utf" does not match
    // "UTF-8".
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::variant<Charset, Failure> charsetOf(std::optional<std::string_view> contentType)
{
    // A blank field counts as an absent one. It has to be caught here, because the reader would
    // reject it for lacking a type.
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
    case Charset::Ascii:
        // The position reported counts from 0: for the bytes 61 62 E9 it is 2.
        if (const auto bad = std::ranges::find_if(body, [](char c) { return c & 0x80; });
            bad != body.end())
            return Failure{"the body is not valid US-ASCII at byte "
                           + std::to_string(bad - body.begin())};
        return body;
    case Charset::Utf8:
        if (!QByteArrayView(body.data(), qsizetype(body.size())).isValidUtf8())
            return Failure{"the body is not valid UTF-8"};
        return body;
    case Charset::Latin1:
        // Cannot fail, since each byte is the code point of the same number. Bytes from 0x80 up
        // take two bytes in UTF-8 (E9 becomes C3 A9), so the body may grow to twice its size.
        return QString::fromLatin1(body).toUtf8().toStdString();
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return Failure{"unknown charset"};
}

} // namespace qelmorin
