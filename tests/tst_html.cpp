// The rate page as a document: the HTML parse (with the rows where gumbo
// departs from the HTML5 rules, read on the parser alone), the search by id
// and the element's text.

#include "board/html.h"
#include "rate_pages.h"

#include <QTest>

#include <gumbo.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

using namespace qelmorin;
using namespace qelmorin::test;

namespace {

// The text of the element with `id` in `document`, if there is one.
std::optional<QString> textById(const HtmlDocument &document, std::string_view id)
{
    // The plain name reaches the search in qelmorin here because this is a free function. Inside
    // TestHtml it would find the test slot of the same name.
    const auto *element = findById(document.root(), id);
    // Keeps a missing element apart from one that is there but empty: the first gives no value,
    // the second an empty string.
    if (!element)
        return std::nullopt;
    return document.textContent(element);
}

// The text below a node as the parser alone has it.
QString gumboText(const GumboNode *node)
{
    // The parser hands out text as a C string in UTF-8, and fromUtf8 reads it up to the first NUL,
    // so anything behind an embedded NUL is lost. One of the departure rows depends on this.
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE
        || node->type == GUMBO_NODE_CDATA)
        return QString::fromUtf8(node->v.text.text);
    QString text;
    // Only elements are descended into. Other nodes, such as comments, leave the string empty and
    // so add nothing to the parent's text.
    if (node->type == GUMBO_NODE_ELEMENT) {
        for (unsigned i = 0; i < node->v.element.children.length; ++i)
            text += gumboText(static_cast<const GumboNode *>(node->v.element.children.data[i]));
    }
    return text;
}

} // namespace

// Qt Test runs each slot ending in _data first to fill a table, then calls the slot without that
// suffix once per row. The column names and types given in the first must match the QFETCH lines
// in the second.
class TestHtml : public QObject
{
    Q_OBJECT

private slots:
    void findById_data();
    void findById();
    void findByIdsFindsBoth_data();
    void findByIdsFindsBoth();
    void textContent_data();
    void textContent();
    void parserDepartures_data();
    void parserDepartures();
};

// clang-format off
void TestHtml::findById_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<std::optional<QString>>("text"); // the found element's text

    // A streamed value must have exactly the column's type, so plain literals are wrapped in the
    // optional here.
    const auto text = [](const char *t) { return std::optional<QString>(QString::fromUtf8(t)); };
    const std::optional<QString> none;

    QTest::newRow("single element")
        << page("<p id=\"x\">one</p>") << QByteArray("x") << text("one");
    QTest::newRow("missing") << page("<p id=\"y\">one</p>") << QByteArray("x") << none;
    QTest::newRow("empty page") << QByteArray() << QByteArray("x") << none;
    QTest::newRow("duplicate ids: first wins")
        << page("<p id=\"x\">first</p><p id=\"x\">second</p>") << QByteArray("x") << text("first");
    // Both elements match, and the text tells which was taken: the outer one gives "outerinner",
    // the inner one would give just "inner".
    QTest::newRow("parent before its child")
        << page("<div id=\"x\">outer<p id=\"x\">inner</p></div>") << QByteArray("x")
        << text("outerinner");
    // Fixes the search as depth first. One going level by level would meet "shallow" before
    // "deep".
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
    // The parser lowercases attribute names but leaves their values alone, so ID counts as id
    // while the case of the value still matters.
    QTest::newRow("id attribute name in capitals")
        << page("<p ID=\"x\">one</p>") << QByteArray("x") << text("one");
    QTest::newRow("unquoted id") << page("<p id=x>one</p>") << QByteArray("x") << text("one");
    // The reference is decoded while parsing, so the search compares against "a&b" and not the
    // text as written.
    QTest::newRow("id with a character reference")
        << page("<p id=\"a&amp;b\">one</p>") << QByteArray("a&b") << text("one");
    QTest::newRow("other attribute with the value")
        << page("<p name=\"x\" class=\"x\">one</p>") << QByteArray("x") << none;
    // When an attribute is repeated, the parser keeps the first and drops the rest, so this
    // element's id is "y".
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
    // Gumbo gives a template its own node type, apart from ordinary elements, with the contents as
    // its children. A search that went down into it would return "inside".
    QTest::newRow("template contents not in the document")
        << page("<template><p id=\"x\">inside</p></template><p id=\"x\">outside</p>")
        << QByteArray("x") << text("outside");
    // Closing b also ends the i inside it, and the parser then opens a copy of i, id included, for
    // "two". The tree thus holds two elements with id "x", and the first has only "one".
    QTest::newRow("misnested tags")
        << page("<b><i id=\"x\">one</b>two</i>") << QByteArray("x") << text("one");
}
// clang-format on

void TestHtml::findById()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, id);
    QFETCH(std::optional<QString>, text);

    const HtmlDocument document(toStd(html));
    QCOMPARE(show(textById(document, toStd(id))), show(text));
}

void TestHtml::findByIdsFindsBoth_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<std::optional<QString>>("first");
    QTest::addColumn<std::optional<QString>>("second");

    const auto text = [](const char *t) { return std::optional<QString>(QString::fromUtf8(t)); };
    const std::optional<QString> none;

    QTest::newRow("both in order")
        << page("<p id=\"a\">A</p><p id=\"b\">B</p>") << text("A") << text("B");
    // The results follow the order of the arguments, not the order in the document.
    QTest::newRow("second before first")
        << page("<p id=\"b\">B</p><p id=\"a\">A</p>") << text("A") << text("B");
    // Finding the first id must not end the walk below that element, since the second can be
    // nested in it.
    QTest::newRow("second inside first")
        << page("<div id=\"a\">A<p id=\"b\">B</p></div>") << text("AB") << text("B");
    QTest::newRow("first missing") << page("<p id=\"b\">B</p>") << none << text("B");
    QTest::newRow("second missing") << page("<p id=\"a\">A</p>") << text("A") << none;
    QTest::newRow("both missing") << page("<p id=\"c\">C</p>") << none << none;
    QTest::newRow("duplicates of both: first of each wins")
        << page("<p id=\"a\">A1</p><p id=\"b\">B1</p><p id=\"a\">A2</p><p id=\"b\">B2</p>")
        << text("A1") << text("B1");
    // A2 must neither replace A1 nor count as the second find; the walk has to go on until it
    // reaches B1.
    QTest::newRow("duplicates of the first before the second")
        << page("<p id=\"a\">A1</p><p id=\"a\">A2</p><p id=\"b\">B1</p>") << text("A1")
        << text("B1");
    QTest::newRow("ids in other case")
        << page("<p id=\"A\">A</p><p id=\"B\">B</p>") << none << none;
}

void TestHtml::findByIdsFindsBoth()
{
    QFETCH(QByteArray, html);
    QFETCH(std::optional<QString>, first);
    QFETCH(std::optional<QString>, second);

    const HtmlDocument document(toStd(html));
    const FoundPair found = findByIds(document.root(), "a", "b");
    QCOMPARE(show(found.first ? std::optional(document.textContent(found.first)) : std::nullopt),
             show(first));
    QCOMPARE(show(found.second ? std::optional(document.textContent(found.second)) : std::nullopt),
             show(second));
    // The same elements as two searches of one id each.
    QCOMPARE(found.first, qelmorin::findById(document.root(), "a"));
    // Pointers into the same tree are compared, so another element with equal text would fail. Two
    // nulls are equal, which covers the rows where an id is missing.
    QCOMPARE(found.second, qelmorin::findById(document.root(), "b"));
}

// clang-format off
void TestHtml::textContent_data()
{
    QTest::addColumn<QByteArray>("html"); // UTF-8, or not, as the parser gets it
    QTest::addColumn<QString>("text");    // of the element with id "x"

    QTest::newRow("plain text") << page("<p id=\"x\">Buy 1 USD</p>") << QStringLiteral("Buy 1 USD");
    // QString treats null and empty as equal in comparisons, so the row holds for either result.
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
    // Covers named, decimal (65 is A) and hexadecimal (42 is B) references. &copy is one of the
    // old names that HTML also accepts without the semicolon.
    QTest::newRow("character references decoded")
        << page("<p id=\"x\">&amp; &lt;&gt; &quot;&#65;&#x42;&eacute;&nbsp;&copy</p>")
        << QStringLiteral("& <> \"AB\u00E9\u00A0\u00A9");
    QTest::newRow("reference outside the BMP")
        << page("<p id=\"x\">&#x1F4B5;</p>") << QStringLiteral("\U0001F4B5");
    QTest::newRow("white space kept")
        << page("<p id=\"x\">  a \t b  \n c  </p>") << QStringLiteral("  a \t b  \n c  ");
    // Gumbo marks text made only of white space with a separate node type. If the extraction took
    // just the plain text type, this would come out as "ab".
    QTest::newRow("white space-only children kept")
        << page("<p id=\"x\">a<b> </b><i>\t</i>\n<span>  </span>b</p>")
        << QStringLiteral("a \t\n  b");
    QTest::newRow("script and style text in order")
        << page("<div id=\"x\">a<script>b</script><style>c</style>d</div>")
        << QStringLiteral("abcd");
    // CDATA sections are recognised only in foreign content such as svg. Within one, "<b" is text
    // and opens no tag.
    QTest::newRow("CDATA section in svg")
        << page("<svg id=\"x\"><![CDATA[a<b]]>c</svg>") << QStringLiteral("a<bc");
    QTest::newRow("UTF-8 text") << page("<p id=\"x\">\xD8\xB3\xD8\xB9\xD8\xB1 \xF0\x9F\x92\xB5</p>")
                                << QStringLiteral("\u0633\u0639\u0631 \U0001F4B5");
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one.
    QTest::newRow("byte FF becomes U+FFFD")
        << page("<p id=\"x\">a\xFF" "b</p>") << QStringLiteral("a\uFFFDb");
    // E2 82 begins a three-byte sequence that never gets its last byte. The two bytes together
    // give one replacement character, and the b after them survives.
    QTest::newRow("truncated sequence becomes U+FFFD")
        << page("<p id=\"x\">a\xE2\x82" "b</p>") << QStringLiteral("a\uFFFDb");
    QTest::newRow("reference to NUL")
        << page("<p id=\"x\">a&#0;b</p>") << QStringLiteral("a\uFFFDb");
    QTest::newRow("reference to a surrogate")
        << page("<p id=\"x\">a&#xD800;b</p>") << QStringLiteral("a\uFFFDb");
    QTest::newRow("reference above U+10FFFF")
        << page("<p id=\"x\">a&#x110000;b</p>") << QStringLiteral("a\uFFFDb");
    // HTML maps numeric references in the range 80 to 9F through windows-1252, where 80 is the
    // euro sign.
    QTest::newRow("reference to a C1 control")
        << page("<p id=\"x\">&#x80;</p>") << QStringLiteral("\u20AC");
    // The length is given because the constructor would otherwise stop at the NUL: 10 bytes of
    // start tag, 3 of text and 4 of end tag make 17. A raw NUL vanishes, unlike the reference &#0;
    // above, which is replaced.
    QTest::newRow("NUL byte in text dropped")
        << page(QByteArray("<p id=\"x\">a\0b</p>", 17)) << QStringLiteral("ab");
    // Where the text is raw, a reference is not one and stays as written.
    for (const char *reference : {"&#65;", "&#3000000000;"}) {
        // Starting from a QByteArray makes each + an append; two C strings could not be added. The
        // larger number cuts the text short in ordinary content, as a departure row shows, but
        // here it is never decoded.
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
}
// clang-format on

void TestHtml::textContent()
{
    QFETCH(QByteArray, html);
    QFETCH(QString, text);

    const HtmlDocument document(toStd(html));
    // The qualified name is needed: inside the class, plain findById means the test slot.
    const auto *element = qelmorin::findById(document.root(), "x");
    // QVERIFY leaves the function when it fails, so textContent is not called with a null element.
    QVERIFY(element);
    const QString got = document.textContent(element);
    // Catches unpaired surrogates, which the row with &#xD800; would produce if the reference were
    // taken over unchanged.
    QVERIFY2(got.isValidUtf16(), qPrintable(got));
    QCOMPARE(got, text);
}

// clang-format off
void TestHtml::parserDepartures_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QString>("text");  // of the element with id "x", as gumbo 0.10.1 has it
    QTest::addColumn<QString>("html5"); // as the HTML5 rules have it

    QTest::newRow("an unknown end tag closes the innermost unknown element")
        << page("<foo><bar id=\"x\">a</foo>b</bar>") << QStringLiteral("a")
        << QStringLiteral("ab");
    // C2 80 is the UTF-8 form of the single character U+0080, so two bytes give one replacement
    // character.
    QTest::newRow("control characters in text become U+FFFD")
        << page("<p id=\"x\">a\x01" "b\x7F" "c\xC2\x80" "d</p>")
        << QStringLiteral("a\uFFFDb\uFFFDc\uFFFDd") << QStringLiteral("a\u0001b\u007Fc\u0080d");
    // The byte sequences are U+FDD0 and U+FFFE in UTF-8.
    QTest::newRow("noncharacters in text become U+FFFD")
        << page("<p id=\"x\">a\xEF\xB7\x90" "b\xEF\xBF\xBE" "c</p>")
        << QStringLiteral("a\uFFFDb\uFFFDc") << QStringLiteral("a\uFDD0b\uFFFEc");
    // The parser leaves search inside the open paragraph, so "b" still belongs to "x". Under the
    // rules the tag ends the paragraph first, as div does.
    QTest::newRow("search does not close a paragraph")
        << page("<p id=\"x\">a<search>b</search></p>") << QStringLiteral("ab")
        << QStringLiteral("a");
    // 4294967361 is 2^32 + 65, so 32 bits keep just 65, the letter A.
    QTest::newRow("a numeric reference above 2^31 - 1 overflows into another character")
        << page("<p id=\"x\">a&#4294967361;b</p>") << QStringLiteral("aAb")
        << QStringLiteral("a\uFFFDb");
    // 3000000000 is B2D05E00 in hex, with a low byte of zero. The resulting NUL ends the C string,
    // so the "b" behind it is not read.
    QTest::newRow("a numeric reference above 2^31 - 1 overflows into a NUL that ends the text")
        << page("<p id=\"x\">a&#3000000000;b</p>") << QStringLiteral("a")
        << QStringLiteral("a\uFFFDb");
}
// clang-format on

void TestHtml::parserDepartures()
{
    QFETCH(QByteArray, html);
    QFETCH(QString, text);
    QFETCH(QString, html5);

    // The parser alone. One that keeps to the rules here fails this row: the
    // departure can then leave the README.
    const std::string bytes = toStd(html);
    // Gumbo's nodes keep pointers into the input, so bytes is declared first and outlives the
    // tree. The lambda passes the same options to the destroy call as to the parse, since they
    // carry the allocator; having no captures, it converts to the plain function pointer used as
    // deleter.
    const std::unique_ptr<GumboOutput, void (*)(GumboOutput *)> output(
        gumbo_parse_with_options(&kGumboDefaultOptions, bytes.data(), bytes.size()),
        [](GumboOutput *o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
    const GumboNode *element = qelmorin::findById(output->document, "x");
    QVERIFY(element);
    QCOMPARE(gumboText(element), text);
    // Checks the table itself: a row must name two different texts. The html5 column is not
    // compared with any parser's output.
    QVERIFY(text != html5);

    // The extraction keeps the parser's text.
    const HtmlDocument document(bytes);
    // Parses the same bytes again through HtmlDocument and expects gumbo's text, so the extraction
    // may not repair a departure on its own.
    QCOMPARE(show(textById(document, "x")), show(std::optional(text)));
}

// Runs the slots without creating an application object. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestHtml)
#include "tst_html.moc"
