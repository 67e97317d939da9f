// The body's charset and decoding: the charset that a Content-Type field
// names, and the body as UTF-8 by it.

#include "board/charset.h"
#include "rate_pages.h"

#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qelmorin;
using namespace qelmorin::test;

Q_DECLARE_METATYPE(qelmorin::Charset)

namespace qelmorin {

char *toString(Charset charset)
{
    static const char *const names[] = {"UTF-8", "ISO-8859-1", "US-ASCII"};
    return qstrdup(names[int(charset)]);
}

} // namespace qelmorin

class TestCharset : public QObject
{
    Q_OBJECT

private slots:
    void charsetOfNamesCharset_data();
    void charsetOfNamesCharset();
    void charsetOfRejectsNonMediaType_data();
    void charsetOfRejectsNonMediaType();
    void decodeBody_data();
    void decodeBody();
};

// clang-format off
void TestCharset::charsetOfNamesCharset_data()
{
    QTest::addColumn<std::optional<QByteArray>>("contentType");
    QTest::addColumn<Charset>("charset");

    QTest::newRow("no content type") << std::optional<QByteArray>() << Charset::Latin1;
    QTest::newRow("empty field") << std::optional<QByteArray>("") << Charset::Latin1;
    QTest::newRow("blank field") << std::optional<QByteArray>(" \t ") << Charset::Latin1;
    QTest::newRow("no parameter") << std::optional<QByteArray>("text/html") << Charset::Latin1;
    QTest::newRow("no charset parameter")
        << std::optional<QByteArray>("text/html; level=1") << Charset::Latin1;
    QTest::newRow("charset UTF-8")
        << std::optional<QByteArray>("text/html; charset=utf-8") << Charset::Utf8;
    QTest::newRow("charset name in capitals")
        << std::optional<QByteArray>("text/html; CHARSET=UTF-8") << Charset::Utf8;
    QTest::newRow("charset name in mixed case")
        << std::optional<QByteArray>("text/html; ChArSeT=Us-AsCiI") << Charset::Ascii;
    QTest::newRow("charset in quotes")
        << std::optional<QByteArray>("text/html; charset=\"utf-8\"") << Charset::Utf8;
    QTest::newRow("quoted-pair in charset")
        << std::optional<QByteArray>("text/html; charset=\"u\\tf\\-8\"") << Charset::Utf8;
    QTest::newRow("no blank before parameter")
        << std::optional<QByteArray>("text/html;charset=us-ascii") << Charset::Ascii;
    QTest::newRow("blanks and tabs around semicolon")
        << std::optional<QByteArray>("text/html \t; \tcharset=utf-8") << Charset::Utf8;
    QTest::newRow("white space around the field")
        << std::optional<QByteArray>(" \ttext/html; charset=utf-8 \t") << Charset::Utf8;
    QTest::newRow("empty parameters")
        << std::optional<QByteArray>("text/html;; ;charset=utf-8;") << Charset::Utf8;
    QTest::newRow("charset after other parameters")
        << std::optional<QByteArray>("text/html; level=1; q=\"a b\"; charset=utf-8")
        << Charset::Utf8;
    QTest::newRow("semicolon inside a quoted value")
        << std::optional<QByteArray>("text/html; x=\"a;charset=utf-8\"; charset=us-ascii")
        << Charset::Ascii;
    QTest::newRow("escaped quote inside a quoted value")
        << std::optional<QByteArray>("text/html; x=\"a\\\";charset=utf-8\"; charset=us-ascii")
        << Charset::Ascii;
    QTest::newRow("parameter named like charset")
        << std::optional<QByteArray>("text/html; xcharset=utf-8") << Charset::Latin1;
    QTest::newRow("type with token characters")
        << std::optional<QByteArray>("application/xhtml+xml; charset=utf-8") << Charset::Utf8;
    QTest::newRow("another type")
        << std::optional<QByteArray>("text/plain; charset=utf-8") << Charset::Utf8;
    QTest::newRow("windows-1256 read as ISO-8859-1")
        << std::optional<QByteArray>("text/html; charset=windows-1256") << Charset::Latin1;
    QTest::newRow("utf-16 read as ISO-8859-1")
        << std::optional<QByteArray>("text/html; charset=utf-16") << Charset::Latin1;
    QTest::newRow("utf8 is no name of UTF-8")
        << std::optional<QByteArray>("text/html; charset=utf8") << Charset::Latin1;
    QTest::newRow("ascii is no name of US-ASCII")
        << std::optional<QByteArray>("text/html; charset=ascii") << Charset::Latin1;
    QTest::newRow("prefix of a name")
        << std::optional<QByteArray>("text/html; charset=utf-") << Charset::Latin1;
    QTest::newRow("name with more after it")
        << std::optional<QByteArray>("text/html; charset=usa") << Charset::Latin1;
    QTest::newRow("blank inside quoted name")
        << std::optional<QByteArray>("text/html; charset=\"utf-8 \"") << Charset::Latin1;
    QTest::newRow("empty quoted charset")
        << std::optional<QByteArray>("text/html; charset=\"\"") << Charset::Latin1;
    QTest::newRow("high byte in quoted charset")
        << std::optional<QByteArray>("text/html; charset=\"utf-8\xE9\"") << Charset::Latin1;

    // Every registered name and alias, as registered, in small and in capital
    // letters, bare and quoted.
    const struct
    {
        Charset charset;
        std::vector<const char *> names;
    } registered[] = {
        {Charset::Utf8, {"UTF-8", "csUTF8"}},
        {Charset::Latin1,
         {"ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "ISO-8859-1", "latin1", "l1", "IBM819",
          "CP819", "csISOLatin1"}},
        {Charset::Ascii,
         {"ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ISO646-US",
          "US-ASCII", "us", "IBM367", "cp367", "csASCII"}},
    };
    for (const auto &[charset, names] : registered) {
        for (const char *name : names) {
            const QByteArray spellings[] = {name, QByteArray(name).toLower(),
                                            QByteArray(name).toUpper()};
            for (const QByteArray &spelling : spellings) {
                // ':' is no token character, so that name only comes quoted.
                if (!spelling.contains(':')) {
                    QTest::addRow("name %s", spelling.constData())
                        << std::optional<QByteArray>("text/html; charset=" + spelling)
                        << charset;
                }
                QTest::addRow("quoted name %s", spelling.constData())
                    << std::optional<QByteArray>("text/html; charset=\"" + spelling + '"')
                    << charset;
            }
        }
    }
}
// clang-format on

void TestCharset::charsetOfNamesCharset()
{
    QFETCH(std::optional<QByteArray>, contentType);
    QFETCH(Charset, charset);

    std::optional<std::string> field;
    if (contentType)
        field = toStd(*contentType);
    const auto got = charsetOf(field);
    const auto *failed = std::get_if<Failure>(&got);
    QVERIFY2(!failed, failed ? failed->what.c_str() : "");
    QCOMPARE(std::get<Charset>(got), charset);
}

// clang-format off
void TestCharset::charsetOfRejectsNonMediaType_data()
{
    QTest::addColumn<QByteArray>("contentType");

    QTest::newRow("type only") << QByteArray("text");
    QTest::newRow("no subtype") << QByteArray("text/");
    QTest::newRow("no type") << QByteArray("/html");
    QTest::newRow("slash only") << QByteArray("/");
    QTest::newRow("blank instead of slash") << QByteArray("text html");
    QTest::newRow("blank before slash") << QByteArray("text /html");
    QTest::newRow("blank after slash") << QByteArray("text/ html");
    QTest::newRow("two slashes") << QByteArray("text/html/x");
    QTest::newRow("no token character in subtype") << QByteArray("text/ht@ml");
    QTest::newRow("parameters only") << QByteArray("; charset=utf-8");
    QTest::newRow("comma instead of semicolon") << QByteArray("text/html, charset=utf-8");
    QTest::newRow("text after the subtype") << QByteArray("text/html utf-8");
    QTest::newRow("parameter without value") << QByteArray("text/html; charset");
    QTest::newRow("parameter with empty value") << QByteArray("text/html; charset=");
    QTest::newRow("parameter without name") << QByteArray("text/html; =utf-8");
    QTest::newRow("blank before equals") << QByteArray("text/html; charset =utf-8");
    QTest::newRow("blank after equals") << QByteArray("text/html; charset= utf-8");
    QTest::newRow("text after the value") << QByteArray("text/html; charset=utf-8 x");
    QTest::newRow("text after the quoted value") << QByteArray("text/html; charset=\"utf-8\"x");
    QTest::newRow("unclosed quote") << QByteArray("text/html; charset=\"utf-8");
    QTest::newRow("backslash at the end of the quoted value")
        << QByteArray("text/html; charset=\"utf-8\\");
    QTest::newRow("control character in quoted value")
        << QByteArray("text/html; charset=\"utf\x01-8\"");
    QTest::newRow("DEL in quoted value") << QByteArray("text/html; charset=\"utf-8\x7F\"");
    QTest::newRow("line feed in quoted value") << QByteArray("text/html; charset=\"utf\n-8\"");
    QTest::newRow("control character after backslash")
        << QByteArray("text/html; charset=\"utf\\\x01-8\"");
    QTest::newRow("DEL after backslash") << QByteArray("text/html; charset=\"utf\\\x7F-8\"");
    QTest::newRow("quote inside a bare value") << QByteArray("text/html; charset=utf\"-8\"");
    QTest::newRow("line break before parameter")
        << QByteArray("text/html;\r\n charset=utf-8");
    QTest::newRow("NUL after the subtype") << QByteArray("text/html\0", 10);
}
// clang-format on

void TestCharset::charsetOfRejectsNonMediaType()
{
    QFETCH(QByteArray, contentType);

    const auto got = charsetOf(toStd(contentType));
    const auto *charset = std::get_if<Charset>(&got);
    const std::unique_ptr<char[]> name(charset ? toString(*charset) : nullptr);
    QVERIFY2(!charset, qPrintable(QLatin1StringView("read as ") + QLatin1StringView(name.get())));
}

// clang-format off
void TestCharset::decodeBody_data()
{
    QTest::addColumn<Charset>("charset");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<std::optional<QByteArray>>("decoded"); // none: a failure

    const auto same = [](const QByteArray &bytes) { return std::optional<QByteArray>(bytes); };
    const std::optional<QByteArray> fails;

    // UTF-8: well-formed text comes back as it is.
    for (const auto &[name, bytes] : std::initializer_list<std::pair<const char *, QByteArray>>{
             {"empty", ""},
             {"ASCII", "Buy 1 USD at 89,500 LBP"},
             {"NUL byte", QByteArray("a\0b", 3)},
             {"U+0080", "\xC2\x80"},
             {"U+07FF", "\xDF\xBF"},
             {"U+0800", "\xE0\xA0\x80"},
             {"U+D7FF", "\xED\x9F\xBF"},
             {"U+E000", "\xEE\x80\x80"},
             {"U+FFFD", "\xEF\xBF\xBD"},
             {"U+FFFF", "\xEF\xBF\xBF"},
             {"U+10000", "\xF0\x90\x80\x80"},
             {"U+1F4B5", "\xF0\x9F\x92\xB5"},
             {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
             {"byte order mark", "\xEF\xBB\xBFx"},
             {"Arabic text",
              "\xD8\xB3\xD8\xB9\xD8\xB1 \xD8\xA7\xD9\x84\xD8\xAF\xD9\x88\xD9\x84\xD8\xA7\xD8\xB1"},
         }) {
        QTest::addRow("UTF-8 valid: %s", name) << Charset::Utf8 << bytes << same(bytes);
    }
    // UTF-8: anything ill-formed, wherever it stands, is a failure.
    for (const auto &[name, bytes] : std::initializer_list<std::pair<const char *, QByteArray>>{
             {"overlong 2 bytes C0", "\xC0\xAF"},
             {"overlong 2 bytes C1", "\xC1\xBF"},
             {"overlong 3 bytes", "\xE0\x80\xAF"},
             {"overlong 3 bytes at the edge", "\xE0\x9F\xBF"},
             {"overlong 4 bytes", "\xF0\x80\x80\xAF"},
             {"overlong 4 bytes at the edge", "\xF0\x8F\xBF\xBF"},
             {"surrogate ED A0 80", "\xED\xA0\x80"},
             {"surrogate ED BF BF", "\xED\xBF\xBF"},
             {"surrogate pair", "\xED\xA0\xBD\xED\xB2\xB5"},
             {"above U+10FFFF", "\xF4\x90\x80\x80"},
             {"lead F5", "\xF5\x80\x80\x80"},
             {"lead F7", "\xF7\xBF\xBF\xBF"},
             {"lead F8", "\xF8\x88\x80\x80\x80"},
             {"byte FE", "a\xFE"},
             {"byte FF", "\xFF" "a"},
             {"stray continuation byte", "a\x80" "b"},
             {"stray continuation byte BF", "\xBF"},
             {"continuation after a full sequence", "\xC3\xA9\xA9"},
             {"truncated 2 bytes at the end", "ab\xC3"},
             {"truncated 3 bytes at the end", "ab\xE2\x82"},
             {"truncated 4 bytes at the end", "ab\xF0\x9F\x92"},
             {"truncated sequence before ASCII", "\xE2\x82" "a"},
             {"bad third byte", "\xE2\x82\x41"},
             {"bad fourth byte", "\xF0\x9F\x92\x41"},
             {"lead after lead", "\xC3\xC3\xA9"},
             {"bad byte after good text", "Buy 1 USD at 89,500 LBP \xA0"},
         }) {
        QTest::addRow("UTF-8 invalid: %s", name) << Charset::Utf8 << bytes << fails;
    }

    QTest::newRow("US-ASCII: text") << Charset::Ascii << QByteArray(kBuyText) << same(kBuyText);
    const QByteArray controls("\0\x01\x1F\x7F", 4);
    QTest::newRow("US-ASCII: control characters and DEL")
        << Charset::Ascii << controls << same(controls);
    QTest::newRow("US-ASCII: byte 80") << Charset::Ascii << QByteArray("a\x80") << fails;
    QTest::newRow("US-ASCII: byte FF at the end")
        << Charset::Ascii << QByteArray("abc\xFF") << fails;
    QTest::newRow("US-ASCII: UTF-8 text") << Charset::Ascii << QByteArray("\xC3\xA9") << fails;

    QTest::newRow("ISO-8859-1: ASCII") << Charset::Latin1 << QByteArray(kBuyText) << same(kBuyText);
    QTest::newRow("ISO-8859-1: no-break space")
        << Charset::Latin1 << QByteArray("89\xA0" "500") << same("89\xC2\xA0" "500");
    QTest::newRow("ISO-8859-1: e acute") << Charset::Latin1 << QByteArray("\xE9t\xE9")
                                         << same("\xC3\xA9t\xC3\xA9");
    QTest::newRow("ISO-8859-1: UTF-8 bytes read one by one")
        << Charset::Latin1 << QByteArray("\xC3\xA9") << same("\xC3\x83\xC2\xA9");
    QByteArray everyByte;
    QString everyCharacter;
    for (int byte = 0; byte < 256; ++byte) {
        everyByte += char(byte);
        everyCharacter += QChar(byte);
    }
    QTest::newRow("ISO-8859-1: every byte")
        << Charset::Latin1 << everyByte << same(everyCharacter.toUtf8());
}
// clang-format on

void TestCharset::decodeBody()
{
    QFETCH(Charset, charset);
    QFETCH(QByteArray, body);
    QFETCH(std::optional<QByteArray>, decoded);

    const auto got = qelmorin::decodeBody(charset, toStd(body));
    const auto *text = std::get_if<std::string>(&got);
    const auto *failed = std::get_if<Failure>(&got);
    if (!decoded) {
        QVERIFY2(failed,
                 qPrintable("decoded as "
                            + QByteArray::fromStdString(text ? *text : std::string()).toHex(' ')));
        return;
    }
    QVERIFY2(text, failed ? failed->what.c_str() : "");
    QCOMPARE(QByteArray::fromStdString(*text).toHex(' '), decoded->toHex(' '));
}

QTEST_APPLESS_MAIN(TestCharset)
#include "tst_charset.moc"
