// The rate extraction: the Content-Type's charset, the body's decoding, the
// HTML parse, the search by id, the element's text, the cut of each rate and
// the whole run over one HTTP result. No network: every page is built here or
// read from tests/pages.

#include "board/rates.h"

#include <QFile>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace qelmorin;

Q_DECLARE_METATYPE(qelmorin::Charset)
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace qelmorin {

char *toString(Charset charset)
{
    switch (charset) {
    case Charset::Utf8:
        return qstrdup("UTF-8");
    case Charset::Latin1:
        return qstrdup("ISO-8859-1");
    case Charset::Ascii:
        return qstrdup("US-ASCII");
    }
    return qstrdup("(unknown charset)");
}

} // namespace qelmorin

namespace {

const std::string kRateUrl = "https://rates.example/";

// The element texts of a typical rate page: 13 and 14 characters before the
// figure.
constexpr char kBuyText[] = "Buy 1 USD at 89,500 LBP";
constexpr char kSellText[] = "Sell 1 USD at 89,900 LBP";
const QString kBuyRate = QStringLiteral("89,500  LBP ");
const QString kSellRate = QStringLiteral("89,900  LBP ");

std::string toStd(const QByteArray &bytes)
{
    return bytes.toStdString(); // keeps NUL bytes
}

constexpr char kPageStart[] = "<!DOCTYPE html><html><head><title>Rates</title></head><body>";

// A rate page with the given markup in its body.
QByteArray page(const QByteArray &body)
{
    return kPageStart + body + "</body></html>";
}

// A rate page that ends right after the given markup, leaving every element
// open to the end of the input.
QByteArray unendedPage(const QByteArray &body)
{
    return kPageStart + body;
}

QByteArray buyElement(const QByteArray &text)
{
    return "<p id=\"latest-buy\">" + text + "</p>";
}

QByteArray sellElement(const QByteArray &text)
{
    return "<p id=\"latest-sell\">" + text + "</p>";
}

QByteArray goodPage()
{
    return page(buyElement(kBuyText) + sellElement(kSellText));
}

// Readable forms for comparisons of things that may be absent.
QString show(const std::optional<QString> &text)
{
    return text ? QLatin1StringView("set: \"") + *text + QLatin1Char('"')
                : QStringLiteral("not set");
}

QString show(const std::optional<std::string> &text)
{
    return text ? QLatin1StringView("set: ") + QString::fromStdString(*text)
                : QStringLiteral("not set");
}

// The text of the element with `id` in `document`, if there is one.
std::optional<QString> textById(const HtmlDocument &document, std::string_view id)
{
    const auto *element = findById(document.root(), id);
    if (!element)
        return std::nullopt;
    return textContent(element);
}

// Runs `work` on a thread of its own with a stack of `bytes`, and waits.
void runOnStack(std::size_t bytes, std::function<void()> work)
{
    std::unique_ptr<QThread> thread(QThread::create(std::move(work)));
    thread->setStackSize(uint(bytes));
    thread->start();
    thread->wait();
}

// What the program gives its fetch threads: gumbo frees a document
// recursively.
constexpr std::size_t kBigStack = std::size_t(256) << 20;
// Enough for code that does not recurse over the document.
constexpr std::size_t kSmallStack = std::size_t(256) << 10;

} // namespace

class TestRates : public QObject
{
    Q_OBJECT

private slots:
    void charsetOfNamesCharset_data();
    void charsetOfNamesCharset();
    void charsetOfRejectsNonMediaType_data();
    void charsetOfRejectsNonMediaType();
    void decodeBody_data();
    void decodeBody();
    void findById_data();
    void findById();
    void findByIdsFindsBoth_data();
    void findByIdsFindsBoth();
    void textContent_data();
    void textContent();
    void cutRate_data();
    void cutRate();
    void extractRates_data();
    void extractRates();
    void cutFailureSaysWhatWasFound_data();
    void cutFailureSaysWhatWasFound();
    void deepPagesFinish_data();
    void deepPagesFinish();
};

void TestRates::charsetOfNamesCharset_data()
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

void TestRates::charsetOfNamesCharset()
{
    QFETCH(std::optional<QByteArray>, contentType);
    QFETCH(Charset, charset);

    std::optional<std::string> field;
    if (contentType)
        field = toStd(*contentType);
    const auto got = charsetOf(field);
    const auto *failed = std::get_if<Failed>(&got);
    QVERIFY2(!failed, failed ? failed->why.c_str() : "");
    QCOMPARE(std::get<Charset>(got), charset);
}

void TestRates::charsetOfRejectsNonMediaType_data()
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

void TestRates::charsetOfRejectsNonMediaType()
{
    QFETCH(QByteArray, contentType);

    const auto got = charsetOf(toStd(contentType));
    const auto *charset = std::get_if<Charset>(&got);
    const std::unique_ptr<char[]> name(charset ? toString(*charset) : nullptr);
    QVERIFY2(!charset, qPrintable(QLatin1StringView("read as ") + QLatin1StringView(name.get())));
}

void TestRates::decodeBody_data()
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

void TestRates::decodeBody()
{
    QFETCH(Charset, charset);
    QFETCH(QByteArray, body);
    QFETCH(std::optional<QByteArray>, decoded);

    const auto got = qelmorin::decodeBody(charset, toStd(body));
    const auto *text = std::get_if<std::string>(&got);
    const auto *failed = std::get_if<Failed>(&got);
    if (!decoded) {
        QVERIFY2(failed, qPrintable("decoded as "
                                    + QByteArray::fromStdString(text ? *text : std::string())
                                          .toHex(' ')));
        return;
    }
    QVERIFY2(text, failed ? failed->why.c_str() : "");
    QCOMPARE(QByteArray::fromStdString(*text).toHex(' '), decoded->toHex(' '));
}

void TestRates::findById_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<std::optional<QString>>("text"); // the found element's text

    const auto text = [](const char *t) { return std::optional<QString>(QString::fromUtf8(t)); };
    const std::optional<QString> none;

    QTest::newRow("single element")
        << page("<p id=\"x\">one</p>") << QByteArray("x") << text("one");
    QTest::newRow("missing") << page("<p id=\"y\">one</p>") << QByteArray("x") << none;
    QTest::newRow("empty page") << QByteArray() << QByteArray("x") << none;
    QTest::newRow("duplicate ids: first wins")
        << page("<p id=\"x\">first</p><p id=\"x\">second</p>") << QByteArray("x") << text("first");
    QTest::newRow("parent before its child")
        << page("<div id=\"x\">outer<p id=\"x\">inner</p></div>") << QByteArray("x")
        << text("outerinner");
    QTest::newRow("deep earlier element before shallow later one")
        << page("<div><div><p id=\"x\">deep</p></div></div><p id=\"x\">shallow</p>")
        << QByteArray("x") << text("deep");
    QTest::newRow("later sibling of an ancestor after the children")
        << page("<div><p>a<b id=\"x\">child</b></p><p id=\"x\">later</p></div>")
        << QByteArray("x") << text("child");
    QTest::newRow("id differing in case not found")
        << page("<p id=\"Latest-Buy\">one</p>") << QByteArray("latest-buy") << none;
    QTest::newRow("id differing in case passed over")
        << page("<p id=\"LATEST-BUY\">caps</p><p id=\"latest-buy\">small</p>")
        << QByteArray("latest-buy") << text("small");
    QTest::newRow("id with blanks around it not found")
        << page("<p id=\" x \">one</p>") << QByteArray("x") << none;
    QTest::newRow("id that only starts with the wanted one not found")
        << page("<p id=\"xy\">one</p>") << QByteArray("x") << none;
    QTest::newRow("id attribute name in capitals")
        << page("<p ID=\"x\">one</p>") << QByteArray("x") << text("one");
    QTest::newRow("unquoted id") << page("<p id=x>one</p>") << QByteArray("x") << text("one");
    QTest::newRow("id with a character reference")
        << page("<p id=\"a&amp;b\">one</p>") << QByteArray("a&b") << text("one");
    QTest::newRow("other attribute with the value")
        << page("<p name=\"x\" class=\"x\">one</p>") << QByteArray("x") << none;
    QTest::newRow("first id attribute of an element counts")
        << page("<p id=\"y\" id=\"x\">one</p>") << QByteArray("x") << none;
    QTest::newRow("id on the body element")
        << QByteArray("<body id=\"x\">one</body>") << QByteArray("x") << text("one");
    QTest::newRow("id inside svg")
        << page("<svg><text id=\"x\">one</text></svg>") << QByteArray("x") << text("one");
    QTest::newRow("id in a comment not found")
        << page("<!-- <p id=\"x\">one</p> -->") << QByteArray("x") << none;
    QTest::newRow("id in script text not found")
        << page("<script>document.write('<p id=\"x\">one</p>')</script>") << QByteArray("x")
        << none;
    QTest::newRow("id in textarea text not found")
        << page("<textarea><p id=\"x\">one</p></textarea>") << QByteArray("x") << none;
    QTest::newRow("template contents not in the document")
        << page("<template><p id=\"x\">inside</p></template><p id=\"x\">outside</p>")
        << QByteArray("x") << text("outside");
    QTest::newRow("misnested tags")
        << page("<b><i id=\"x\">one</b>two</i>") << QByteArray("x") << text("one");
    // &#3000000000 is U+FFFD by the HTML5 rules, so that id is not the wanted one.
    QTest::newRow("id with an overflowing reference is another id")
        << page("<p id=\"latest-buy&#3000000000;\">decoy</p><p id=\"latest-buy\">real</p>")
        << QByteArray("latest-buy") << text("real");
}

void TestRates::findById()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, id);
    QFETCH(std::optional<QString>, text);

    const HtmlDocument document(toStd(html));
    QCOMPARE(show(textById(document, toStd(id))), show(text));
}

void TestRates::findByIdsFindsBoth_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<std::optional<QString>>("first");
    QTest::addColumn<std::optional<QString>>("second");

    const auto text = [](const char *t) { return std::optional<QString>(QString::fromUtf8(t)); };
    const std::optional<QString> none;

    QTest::newRow("both in order")
        << page("<p id=\"a\">A</p><p id=\"b\">B</p>") << text("A") << text("B");
    QTest::newRow("second before first")
        << page("<p id=\"b\">B</p><p id=\"a\">A</p>") << text("A") << text("B");
    QTest::newRow("second inside first")
        << page("<div id=\"a\">A<p id=\"b\">B</p></div>") << text("AB") << text("B");
    QTest::newRow("first missing") << page("<p id=\"b\">B</p>") << none << text("B");
    QTest::newRow("second missing") << page("<p id=\"a\">A</p>") << text("A") << none;
    QTest::newRow("both missing") << page("<p id=\"c\">C</p>") << none << none;
    QTest::newRow("duplicates of both: first of each wins")
        << page("<p id=\"a\">A1</p><p id=\"b\">B1</p><p id=\"a\">A2</p><p id=\"b\">B2</p>")
        << text("A1") << text("B1");
    QTest::newRow("duplicates of the first before the second")
        << page("<p id=\"a\">A1</p><p id=\"a\">A2</p><p id=\"b\">B1</p>") << text("A1")
        << text("B1");
    QTest::newRow("ids in other case")
        << page("<p id=\"A\">A</p><p id=\"B\">B</p>") << none << none;
}

void TestRates::findByIdsFindsBoth()
{
    QFETCH(QByteArray, html);
    QFETCH(std::optional<QString>, first);
    QFETCH(std::optional<QString>, second);

    const HtmlDocument document(toStd(html));
    const FoundPair found = findByIds(document.root(), "a", "b");
    QCOMPARE(show(found.first ? std::optional(qelmorin::textContent(found.first)) : std::nullopt),
             show(first));
    QCOMPARE(show(found.second ? std::optional(qelmorin::textContent(found.second)) : std::nullopt),
             show(second));
    // The same elements as two searches of one id each.
    QCOMPARE(found.first, qelmorin::findById(document.root(), "a"));
    QCOMPARE(found.second, qelmorin::findById(document.root(), "b"));
}

void TestRates::textContent_data()
{
    QTest::addColumn<QByteArray>("html"); // UTF-8, or not, as the parser gets it
    QTest::addColumn<QString>("text");    // of the element with id "x"

    QTest::newRow("plain text") << page("<p id=\"x\">Buy 1 USD</p>") << QStringLiteral("Buy 1 USD");
    QTest::newRow("empty element") << page("<p id=\"x\"></p>") << QString();
    QTest::newRow("split over child elements")
        << page("<p id=\"x\">Buy <b>89</b>,<i><u>5</u>00</i> LBP</p>")
        << QStringLiteral("Buy 89,500 LBP");
    QTest::newRow("comments add nothing")
        << page("<p id=\"x\">8<!-- 1 -->9,<!---->500<!-- <b>2</b> --> LBP</p>")
        << QStringLiteral("89,500 LBP");
    QTest::newRow("nested elements in document order")
        << page("<div id=\"x\">1<div>2<div>3</div>4</div>5<span>6</span>7</div>")
        << QStringLiteral("1234567");
    QTest::newRow("text after the element left out")
        << page("<div><p id=\"x\">in</p>out</div>after") << QStringLiteral("in");
    QTest::newRow("character references decoded")
        << page("<p id=\"x\">&amp; &lt;&gt; &quot;&#65;&#x42;&eacute;&nbsp;&copy</p>")
        << QStringLiteral("& <> \"AB\u00E9\u00A0\u00A9");
    QTest::newRow("reference outside the BMP")
        << page("<p id=\"x\">&#x1F4B5;</p>") << QStringLiteral("\U0001F4B5");
    QTest::newRow("white space kept")
        << page("<p id=\"x\">  a \t b  \n c  </p>") << QStringLiteral("  a \t b  \n c  ");
    QTest::newRow("white space-only children kept")
        << page("<p id=\"x\">a<b> </b><i>\t</i>\n<span>  </span>b</p>")
        << QStringLiteral("a \t\n  b");
    QTest::newRow("script and style text in order")
        << page("<div id=\"x\">a<script>b</script><style>c</style>d</div>")
        << QStringLiteral("abcd");
    QTest::newRow("CDATA section in svg")
        << page("<svg id=\"x\"><![CDATA[a<b]]>c</svg>") << QStringLiteral("a<bc");
    QTest::newRow("UTF-8 text") << page("<p id=\"x\">\xD8\xB3\xD8\xB9\xD8\xB1 \xF0\x9F\x92\xB5</p>")
                                << QStringLiteral("\u0633\u0639\u0631 \U0001F4B5");
    QTest::newRow("byte FF becomes U+FFFD")
        << page("<p id=\"x\">a\xFF" "b</p>") << QStringLiteral("a\uFFFDb");
    QTest::newRow("truncated sequence becomes U+FFFD")
        << page("<p id=\"x\">a\xE2\x82" "b</p>") << QStringLiteral("a\uFFFDb");
    QTest::newRow("reference to NUL")
        << page("<p id=\"x\">a&#0;b</p>") << QStringLiteral("a\uFFFDb");
    QTest::newRow("reference to a surrogate")
        << page("<p id=\"x\">a&#xD800;b</p>") << QStringLiteral("a\uFFFDb");
    QTest::newRow("reference above U+10FFFF")
        << page("<p id=\"x\">a&#x110000;b</p>") << QStringLiteral("a\uFFFDb");
    QTest::newRow("reference to a C1 control")
        << page("<p id=\"x\">&#x80;</p>") << QStringLiteral("\u20AC");
    QTest::newRow("NUL byte in text dropped")
        << page(QByteArray("<p id=\"x\">a\0b</p>", 17)) << QStringLiteral("ab");
    // Where the text is raw, a reference is not one and stays as written.
    for (const char *reference : {"&#65;", "&#3000000000;"}) {
        QTest::addRow("%s in script text", reference)
            << page(QByteArray("<div id=\"x\"><script>s = \"") + reference + "\"</script></div>")
            << QStringLiteral("s = \"%1\"").arg(QLatin1StringView(reference));
        QTest::addRow("%s in style text", reference)
            << page(QByteArray("<div id=\"x\"><style>/* ") + reference + " */</style></div>")
            << QStringLiteral("/* %1 */").arg(QLatin1StringView(reference));
        QTest::addRow("%s in a CDATA section", reference)
            << page(QByteArray("<svg id=\"x\"><![CDATA[") + reference + "]]></svg>")
            << QString::fromLatin1(reference);
    }
    QTest::newRow("huge reference in textarea text")
        << page("<textarea id=\"x\">a &#3000000000; b</textarea>") << QStringLiteral("a \uFFFD b");
    // References far above U+10FFFF, which are U+FFFD by the HTML5 rules.
    for (const char *reference : {"&#3000000000", "&#3000000000;", "&#2147483648;",
                                  "&#3000000128;", "&#4294967361;", "&#x100000041;",
                                  "&#99999999999999999999;"}) {
        QTest::addRow("reference %s", reference)
            << page(QByteArray("<p id=\"x\">a ") + reference + " b</p>")
            << QStringLiteral("a \uFFFD b");
    }
}

void TestRates::textContent()
{
    QFETCH(QByteArray, html);
    QFETCH(QString, text);

    const HtmlDocument document(toStd(html));
    const auto *element = qelmorin::findById(document.root(), "x");
    QVERIFY(element);
    const QString got = qelmorin::textContent(element);
    QVERIFY2(got.isValidUtf16(), qPrintable(got));
    QCOMPARE(got, text);
}

void TestRates::cutRate_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("start");
    QTest::addColumn<std::optional<QString>>("rate"); // none: a failure

    const auto rate = [](const QString &r) { return std::optional<QString>(r); };
    const std::optional<QString> fails;

    QTest::newRow("buy: figure at 13") << QStringLiteral("Buy 1 USD at 89,500 LBP") << kBuyStart
                                       << rate(kBuyRate);
    QTest::newRow("buy: more text after the figure")
        << QStringLiteral("Buy 1 USD at 89,500 LBP (was 89,400 LBP)") << kBuyStart
        << rate(kBuyRate);
    QTest::newRow("buy: \" LBP\" exactly at 13") << QStringLiteral("Buy 1 USD at  LBP") << kBuyStart
                                                 << rate(QStringLiteral("  LBP "));
    QTest::newRow("buy: \" LBP\" at 12") << QStringLiteral("Buy 1 USD at LBP") << kBuyStart
                                         << fails;
    QTest::newRow("buy: 16 characters") << QStringLiteral("0123456789ab LBP") << kBuyStart
                                        << fails;
    QTest::newRow("buy: \" LBP\" alone") << QStringLiteral(" LBP") << kBuyStart << fails;
    QTest::newRow("buy: shorter than the start") << QStringLiteral("89 LBP") << kBuyStart
                                                 << fails;
    QTest::newRow("buy: empty") << QString() << kBuyStart << fails;
    QTest::newRow("buy: first \" LBP\" before 13, another after")
        << QStringLiteral("1 LBP, Buy at 89,500 LBP") << kBuyStart << fails;
    QTest::newRow("buy: first \" LBP\" wins")
        << QStringLiteral("Buy 1 USD at 1 LBP or 2 LBP") << kBuyStart
        << rate(QStringLiteral("1  LBP "));
    QTest::newRow("buy: no LBP") << QStringLiteral("Buy 1 USD at 89,500 USD") << kBuyStart
                                 << fails;
    QTest::newRow("buy: lbp in small letters") << QStringLiteral("Buy 1 USD at 89,500 lbp")
                                               << kBuyStart << fails;
    QTest::newRow("buy: LBP without a blank") << QStringLiteral("Buy 1 USD at 89,500LBP")
                                              << kBuyStart << fails;
    QTest::newRow("buy: tab before LBP") << QStringLiteral("Buy 1 USD at 89,500\tLBP")
                                         << kBuyStart << fails;
    QTest::newRow("buy: no-break space before LBP")
        << QStringLiteral("Buy 1 USD at 89,500\u00A0LBP") << kBuyStart << fails;
    QTest::newRow("buy: \" LB\" at the end") << QStringLiteral("Buy 1 USD at 89,500 LB")
                                             << kBuyStart << fails;
    QTest::newRow("buy: LBP starting a longer word")
        << QStringLiteral("Buy 1 USD at 89,500 LBPs") << kBuyStart << rate(kBuyRate);
    QTest::newRow("buy: blanks kept in the figure")
        << QStringLiteral("Buy 1 USD at  89 500  LBP") << kBuyStart
        << rate(QStringLiteral(" 89 500   LBP "));
    QTest::newRow("buy: character outside the BMP counts two")
        << QStringLiteral("\U0001F4B5Buy USD at 89,500 LBP") << kBuyStart << rate(kBuyRate);
    QTest::newRow("buy: character outside the BMP in the figure")
        << QStringLiteral("Buy 1 USD at \U0001F4B589,500 LBP") << kBuyStart
        << rate(QStringLiteral("\U0001F4B589,500  LBP "));
    QTest::newRow("buy: start inside a character outside the BMP")
        << QStringLiteral("Buy 1 USD at\U0001F4B589,500 LBP") << kBuyStart
        << rate(QStringLiteral("\uFFFD89,500  LBP "));
    QTest::newRow("sell: figure at 14") << QStringLiteral("Sell 1 USD at 89,900 LBP") << kSellStart
                                        << rate(kSellRate);
    QTest::newRow("sell: \" LBP\" exactly at 14")
        << QStringLiteral("Sell 1 USD at  LBP") << kSellStart << rate(QStringLiteral("  LBP "));
    QTest::newRow("sell: \" LBP\" at 13") << QStringLiteral("Sell 1 USD at LBP") << kSellStart
                                          << fails;
    QTest::newRow("sell: buy text cut from 14")
        << QStringLiteral("Buy 1 USD at 89,500 LBP") << kSellStart
        << rate(QStringLiteral("9,500  LBP "));
    QTest::newRow("start 0") << QStringLiteral("89,500 LBP") << qsizetype(0)
                             << rate(QStringLiteral("89,500  LBP "));
    QTest::newRow("start 0, \" LBP\" at 0") << QStringLiteral(" LBP") << qsizetype(0)
                                            << rate(QStringLiteral("  LBP "));
}

void TestRates::cutRate()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, start);
    QFETCH(std::optional<QString>, rate);

    const auto got = qelmorin::cutRate(text, start);
    std::optional<QString> cut;
    if (const auto *slice = std::get_if<QString>(&got))
        cut = *slice;
    QCOMPARE(show(cut), show(rate));
}

void TestRates::extractRates_data()
{
    QTest::addColumn<QByteArray>("error"); // set: the request failed, and why, naming the address
    QTest::addColumn<int>("status");
    QTest::addColumn<std::optional<QByteArray>>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<std::optional<QString>>("buy");
    QTest::addColumn<std::optional<QString>>("sell");
    QTest::addColumn<bool>("fails");

    const std::optional<QByteArray> utf8("text/html; charset=utf-8");
    const std::optional<QByteArray> noType;
    const auto rate = [](const QString &r) { return std::optional<QString>(r); };
    const std::optional<QString> unset;

    QTest::newRow("both rates") << QByteArray() << 200 << utf8 << goodPage() << rate(kBuyRate)
                                << rate(kSellRate) << false;
    QTest::newRow("request failed")
        << QByteArray("GET https://rates.example/: Could not resolve host: rates.example") << 0
        << noType << QByteArray() << unset << unset << true;
    for (const int status : {0, 100, 199, 201, 204, 206, 299, 301, 304, 404, 500, 2000}) {
        QTest::addRow("status %d is silent", status)
            << QByteArray() << status << utf8 << goodPage() << unset << unset << false;
    }

    // The charset.
    const QByteArray latin1Page = page(buyElement("Buy 1 USD at 89\xA0" "500 LBP")
                                       + sellElement("Vente 1 USD \xE0 89,900 LBP"));
    QTest::newRow("no content type: ISO-8859-1")
        << QByteArray() << 200 << noType << latin1Page
        << rate(QStringLiteral("89\u00A0" "500  LBP ")) << rate(kSellRate) << false;
    QTest::newRow("content type without charset: ISO-8859-1")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html") << latin1Page
        << rate(QStringLiteral("89\u00A0" "500  LBP ")) << rate(kSellRate) << false;
    QTest::newRow("windows-1256 read as ISO-8859-1")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html; charset=windows-1256")
        << page(buyElement("Buy 1 USD at 89,500 \xE9 LBP") + sellElement(kSellText))
        << rate(QStringLiteral("89,500 \u00E9  LBP ")) << rate(kSellRate) << false;
    QTest::newRow("UTF-8 declared, character before the figure")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD \xC3\xA0: 89,500 LBP")
                + sellElement("Vente 1 USD \xC3\xA0 89,900 LBP"))
        << rate(QStringLiteral("89,500  LBP ")) << rate(kSellRate) << false;
    QTest::newRow("ISO-8859-1 body declared as UTF-8")
        << QByteArray() << 200 << utf8 << latin1Page << unset << unset << true;
    QTest::newRow("high byte in a US-ASCII body")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html; charset=us-ascii")
        << latin1Page << unset << unset << true;
    QTest::newRow("content type not a media type")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html; charset") << goodPage()
        << unset << unset << true;

    // The elements.
    QTest::newRow("buy element missing")
        << QByteArray() << 200 << utf8 << page(sellElement(kSellText)) << unset
        << rate(kSellRate) << false;
    QTest::newRow("sell element missing")
        << QByteArray() << 200 << utf8 << page(buyElement(kBuyText)) << rate(kBuyRate) << unset
        << false;
    QTest::newRow("both elements missing")
        << QByteArray() << 200 << utf8 << page("<p>Buy 1 USD at 89,500 LBP</p>") << unset
        << unset << false;
    QTest::newRow("ids in other case")
        << QByteArray() << 200 << utf8
        << page("<p id=\"Latest-Buy\">Buy 1 USD at 1 LBP</p>"
                "<p id=\"LATEST-SELL\">Sell 1 USD at 2 LBP</p>")
        << unset << unset << false;
    QTest::newRow("duplicate ids: first wins")
        << QByteArray() << 200 << utf8
        << page(buyElement(kBuyText) + sellElement(kSellText) + buyElement("Buy 1 USD at 1 LBP")
                + sellElement("Sell 1 USD at 2 LBP"))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("sell element before the buy element")
        << QByteArray() << 200 << utf8 << page(sellElement(kSellText) + buyElement(kBuyText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("sell element inside the buy element")
        << QByteArray() << 200 << utf8
        << page("<div id=\"latest-buy\">Buy 1 USD at 89,500 LBP " + sellElement(kSellText)
                + "</div>")
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("rate texts split over child elements and comments")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1<!-- x --> USD at <b>89</b>,<i>5<!--y-->00</i> LBP")
                + sellElement("<span>Sell</span> 1 USD at <b>89,900<!-- --></b> LBP "
                              "<small>10:00</small>"))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("character references before the figures")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy&nbsp;1 USD at 89,500 LBP")
                + sellElement("Sell 1 USD&#32;at 89,900 LBP"))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("character outside the BMP before the buy figure")
        << QByteArray() << 200 << utf8
        << page(buyElement("\xF0\x9F\x92\xB5" "Buy USD at 89,500 LBP") + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;

    // The bounds.
    QTest::newRow("\" LBP\" exactly at 13 and 14")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD at  LBP") + sellElement("Sell 1 USD at  LBP"))
        << rate(QStringLiteral("  LBP ")) << rate(QStringLiteral("  LBP ")) << false;
    QTest::newRow("buy text without \" LBP\": sell not set")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD at 89,500") + sellElement(kSellText))
        << unset << unset << true;
    QTest::newRow("buy \" LBP\" at 12: sell not set")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD at LBP") + sellElement(kSellText))
        << unset << unset << true;
    QTest::newRow("buy text with first \" LBP\" before 13")
        << QByteArray() << 200 << utf8
        << page(buyElement("1 LBP: Buy at 89,500 LBP") + sellElement(kSellText)) << unset << unset
        << true;
    QTest::newRow("buy text without \" LBP\", sell missing")
        << QByteArray() << 200 << utf8 << page(buyElement("Buy 1 USD at 89,500")) << unset << unset
        << true;
    QTest::newRow("sell \" LBP\" at 13: buy still set")
        << QByteArray() << 200 << utf8
        << page(buyElement(kBuyText) + sellElement("Sell 1 USD at LBP"))
        << rate(kBuyRate) << unset << true;
    QTest::newRow("sell text without \" LBP\": buy still set")
        << QByteArray() << 200 << utf8
        << page(buyElement(kBuyText) + sellElement("Sell 1 USD at 89,900"))
        << rate(kBuyRate) << unset << true;
    QTest::newRow("sell text empty, buy missing")
        << QByteArray() << 200 << utf8 << page(sellElement("")) << unset << unset << true;

    // Hostile pages.
    QTest::newRow("overflowing reference before the buy figure")
        << QByteArray() << 200 << utf8
        << page(buyElement("Rate &#3000000000 today 89,500 LBP") + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("overflowing reference after the buy figure")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD at 89,500 LBP &#3000000000") + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("overflowing reference in a decoy id")
        << QByteArray() << 200 << utf8
        << page("<p id=\"latest-buy&#3000000000;\">Buy 1 USD at 1 LBP</p>" + buyElement(kBuyText)
                + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("attribute with a reference at the end of the input")
        << QByteArray() << 200 << utf8
        << QByteArray(buyElement(kBuyText) + sellElement(kSellText) + "<i d=&gt")
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("attribute with a reference at the end, nothing else")
        << QByteArray() << 200 << utf8 << QByteArray("<i d=&gt") << unset << unset << false;
    QTest::newRow("attribute value that is a reference")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD at <a b=&lt;>89,500</a> LBP") + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("NUL bytes in the body")
        << QByteArray() << 200 << utf8
        << page(buyElement(QByteArray("Buy 1 USD at 89,\0" "500 LBP", 24)) + QByteArray("\0", 1)
                + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("empty body") << QByteArray() << 200 << utf8 << QByteArray() << unset << unset
                                << false;

    QFile file(QFINDTESTDATA("pages/rate-page.html"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray ratePage = file.readAll();
    QTest::newRow("rate page") << QByteArray() << 200
                               << std::optional<QByteArray>("text/html; charset=UTF-8") << ratePage
                               << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("rate page without content type: read as ISO-8859-1")
        << QByteArray() << 200 << noType << ratePage << rate(kBuyRate) << rate(kSellRate) << false;
}

void TestRates::extractRates()
{
    QFETCH(QByteArray, error);
    QFETCH(int, status);
    QFETCH(std::optional<QByteArray>, contentType);
    QFETCH(QByteArray, body);
    QFETCH(std::optional<QString>, buy);
    QFETCH(std::optional<QString>, sell);
    QFETCH(bool, fails);

    HttpResult result;
    if (error.isEmpty()) {
        HttpResponse response;
        response.status = status;
        if (contentType)
            response.contentType = toStd(*contentType);
        response.body = toStd(body);
        result.response = std::move(response);
    } else {
        result.error = toStd(error);
    }

    const RateOutcome outcome = qelmorin::extractRates(kRateUrl, std::move(result));
    QCOMPARE(show(outcome.buy), show(buy));
    QCOMPARE(show(outcome.sell), show(sell));
    QVERIFY2(outcome.failure.has_value() == fails, qPrintable(show(outcome.failure)));
    if (fails) {
        QVERIFY2(outcome.failure->find(kRateUrl) != std::string::npos, outcome.failure->c_str());
        if (!error.isEmpty())
            QVERIFY2(outcome.failure->find(toStd(error)) != std::string::npos,
                     outcome.failure->c_str());
    }
}

void TestRates::cutFailureSaysWhatWasFound_data()
{
    QTest::addColumn<QString>("buyText");
    QTest::addColumn<QString>("sellText");
    QTest::addColumn<QString>("line"); // the failure line after the address

    const QString good = QStringLiteral("Sell 1 USD at 89,900 LBP");
    QTest::newRow("buy: no \" LBP\" at all")
        << QStringLiteral("Buy 1 USD at 89,500 USD") << good
        << QStringLiteral("the text of \"latest-buy\" has no \" LBP\"");
    QTest::newRow("buy: first \" LBP\" before 13, another after")
        << QStringLiteral("1 LBP, Buy at 89,500 LBP") << good
        << QStringLiteral("the text of \"latest-buy\" has its first \" LBP\" at position 1, "
                          "before position 13");
    QTest::newRow("buy: \" LBP\" at 12 only")
        << QStringLiteral("Buy 1 USD at LBP") << good
        << QStringLiteral("the text of \"latest-buy\" has its first \" LBP\" at position 12, "
                          "before position 13");
    QTest::newRow("sell: first \" LBP\" at 13, another after")
        << QStringLiteral("Buy 1 USD at 89,500 LBP") << QStringLiteral("Sell 1 USD at LBP 89,900 LBP")
        << QStringLiteral("the text of \"latest-sell\" has its first \" LBP\" at position 13, "
                          "before position 14");
}

void TestRates::cutFailureSaysWhatWasFound()
{
    QFETCH(QString, buyText);
    QFETCH(QString, sellText);
    QFETCH(QString, line);

    HttpResponse response;
    response.status = 200;
    response.contentType = "text/html; charset=utf-8";
    response.body = toStd(page(buyElement(buyText.toUtf8()) + sellElement(sellText.toUtf8())));
    HttpResult result;
    result.response = std::move(response);
    const RateOutcome outcome = qelmorin::extractRates(kRateUrl, std::move(result));
    QVERIFY(outcome.failure);
    QCOMPARE(QString::fromStdString(*outcome.failure),
             QStringLiteral("rate page %1: %2").arg(QString::fromStdString(kRateUrl), line));
}

void TestRates::deepPagesFinish_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("buyText");  // the text of the buy element
    QTest::addColumn<QString>("sellText"); // the text of the sell element

    const QByteArray rates = buyElement(kBuyText) + sellElement(kSellText);
    const auto open = [](const char *tag, int times) { return QByteArray(tag).repeated(times); };
    const QString buy = QString::fromLatin1(kBuyText);
    const QString sell = QString::fromLatin1(kSellText);
    // Every element still open at the end of the input is a parse error of
    // its own.
    QTest::newRow("30,000 unclosed b, rates after them")
        << unendedPage(open("<b>", 30000) + rates) << buy << sell;
    QTest::newRow("50,000 unclosed span, sell element inside them")
        << unendedPage(buyElement(kBuyText) + open("<span>", 50000) + sellElement(kSellText))
        << buy << sell;
    QTest::newRow("50,000 nested span, rates inside the innermost")
        << page(open("<span>", 50000) + rates + open("</span>", 50000)) << buy << sell;
    QTest::newRow("50,000 nested span inside the buy element")
        << page("<div id=\"latest-buy\">Buy 1 USD at " + open("<span>", 50000) + "89,500"
                + open("</span>", 50000) + " LBP</div>" + sellElement(kSellText))
        << buy << sell;
}

void TestRates::deepPagesFinish()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, buyText);
    QFETCH(QString, sellText);

    // The whole run, on a stack like the program's fetch threads have.
    RateOutcome outcome;
    runOnStack(kBigStack, [&] {
        HttpResponse response;
        response.status = 200;
        response.contentType = "text/html; charset=utf-8";
        response.body = toStd(body);
        outcome = qelmorin::extractRates(kRateUrl, HttpResult{std::move(response), {}});
    });
    QCOMPARE(show(outcome.buy), show(std::optional(kBuyRate)));
    QCOMPARE(show(outcome.sell), show(std::optional(kSellRate)));
    QCOMPARE(show(outcome.failure), show(std::optional<std::string>()));

    // The search and the text walk need no deep stack of their own: parse and
    // free on the big stack, walk on a small one.
    std::unique_ptr<HtmlDocument> document;
    runOnStack(kBigStack, [&] { document = std::make_unique<HtmlDocument>(toStd(body)); });
    std::optional<QString> buy, sell;
    runOnStack(kSmallStack, [&] {
        const FoundPair found = findByIds(document->root(), kBuyId, kSellId);
        if (found.first)
            buy = qelmorin::textContent(found.first);
        if (found.second)
            sell = qelmorin::textContent(found.second);
    });
    runOnStack(kBigStack, [&] { document.reset(); });
    QCOMPARE(show(buy), show(std::optional(buyText)));
    QCOMPARE(show(sell), show(std::optional(sellText)));
}

QTEST_APPLESS_MAIN(TestRates)
#include "tst_rates.moc"
