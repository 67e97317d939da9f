// The cut of each rate and the whole run over one HTTP result: the charset,
// the decoding, the parse, the search by id and the cut together. No network:
// every page is built here or read from tests/pages.

#include "board/rates.h"
#include "rate_pages.h"

#include <QFile>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace qelmorin;
using namespace qelmorin::test;

namespace {

// Nothing is fetched from this address. It is passed to `extractRates` so that the tests can look
// for it in the failure text.
const std::string kRateUrl = "https://rates.example/";

// The figures cut out of kBuyText and kSellText.
const QString kBuyRate = QStringLiteral("89,500");
const QString kSellRate = QStringLiteral("89,900");

// The text goes in unescaped, so a row can place child elements, character references or raw bytes
// inside the element.
QByteArray buyElement(const QByteArray &text)
{
    return "<p id=\"latest-buy\">" + text + "</p>";
}

QByteArray sellElement(const QByteArray &text)
{
    return "<p id=\"latest-sell\">" + text + "</p>";
}

// Rows about the status or the content type use this page, so a missing rate there cannot be
// blamed on the page.
QByteArray goodPage()
{
    return page(buyElement(kBuyText) + sellElement(kSellText));
}

// Runs `work` on a thread of its own with a stack of `bytes`, and waits.
void runOnStack(std::size_t bytes, std::function<void()> work)
{
    // `create` returns a thread that has not started, and the caller owns it.
    std::unique_ptr<QThread> thread(QThread::create(std::move(work)));
    // The stack size takes effect only if it is set before the start.
    thread->setStackSize(uint(bytes));
    thread->start();
    // Waiting lets `work` capture the caller's locals by reference and read its results
    // afterwards. It also keeps the QThread from being destroyed while it still runs, which Qt
    // treats as fatal.
    thread->wait();
}

// What the program gives its fetch threads: gumbo frees a document
// recursively.
constexpr std::size_t kBigStack = std::size_t(256) << 20;
// Enough for code that does not recurse over the document.
constexpr std::size_t kSmallStack = std::size_t(256) << 10;

} // namespace

// The slots climb from the cut of a single text, through a complete HTTP result and the wording of
// failures, to very deep pages and the escaping of diagnostic lines. Each `_data` slot supplies
// the rows for the slot of the same name.
class TestRates : public QObject
{
    Q_OBJECT

private slots:
    void cutRate_data();
    void cutRate();
    void extractRates_data();
    void extractRates();
    void cutFailureSaysWhatWasFound_data();
    void cutFailureSaysWhatWasFound();
    void deepPagesFinish_data();
    void deepPagesFinish();
    void diagnosticLinesEscapeControls_data();
    void diagnosticLinesEscapeControls();
};

// clang-format off
void TestRates::cutRate_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("start");
    QTest::addColumn<std::optional<QString>>("rate"); // none: a failure

    const auto rate = [](const QString &r) { return std::optional<QString>(r); };
    // An unset optional stands for a failed cut. It differs from an empty string, which is a
    // successful cut with nothing between the start and " LBP".
    const std::optional<QString> fails;

    // Positions count from 0. "Buy 1 USD at " fills 0 to 12, the figure 13 to 18, and " LBP"
    // begins at 19, so the cut takes 13 up to but not including 19.
    QTest::newRow("buy: figure at 13") << QStringLiteral("Buy 1 USD at 89,500 LBP") << kBuyStart
                                       << rate(kBuyRate);
    QTest::newRow("buy: more text after the figure")
        << QStringLiteral("Buy 1 USD at 89,500 LBP (was 89,400 LBP)") << kBuyStart
        << rate(kBuyRate);
    // The second blank, at 13, already belongs to " LBP", so start and end coincide and the rate
    // is empty rather than a failure.
    QTest::newRow("buy: \" LBP\" exactly at 13") << QStringLiteral("Buy 1 USD at  LBP") << kBuyStart
                                                 << rate(QStringLiteral(""));
    // With one blank " LBP" begins at 12, before the start, and the cut has a negative length.
    QTest::newRow("buy: \" LBP\" at 12") << QStringLiteral("Buy 1 USD at LBP") << kBuyStart
                                         << fails;
    // The text reaches past position 13, yet " LBP" begins at 12. Being long enough is therefore
    // not sufficient.
    QTest::newRow("buy: 16 characters") << QStringLiteral("0123456789ab LBP") << kBuyStart
                                        << fails;
    QTest::newRow("buy: \" LBP\" alone") << QStringLiteral(" LBP") << kBuyStart << fails;
    // The start lies beyond the end of these six characters, which must be a failure and not a
    // read outside the text.
    QTest::newRow("buy: shorter than the start") << QStringLiteral("89 LBP") << kBuyStart
                                                 << fails;
    QTest::newRow("buy: empty") << QString() << kBuyStart << fails;
    // The search runs from the beginning of the text, not from the start position. The match at 1
    // decides, and the usable one further on is not tried.
    QTest::newRow("buy: first \" LBP\" before 13, another after")
        << QStringLiteral("1 LBP, Buy at 89,500 LBP") << kBuyStart << fails;
    QTest::newRow("buy: first \" LBP\" wins")
        << QStringLiteral("Buy 1 USD at 1 LBP or 2 LBP") << kBuyStart
        << rate(QStringLiteral("1"));
    // This row and the next five show that the match is exact: neither another currency, small
    // letters, a missing blank, a tab, a no-break space nor a text that ends too early counts as "
    // LBP".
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
    // No word boundary is asked for after the match.
    QTest::newRow("buy: LBP starting a longer word")
        << QStringLiteral("Buy 1 USD at 89,500 LBPs") << kBuyStart << rate(kBuyRate);
    // Nothing is trimmed. The cut runs from the blank at 13 to the blank at 20, and the one at 21
    // belongs to " LBP".
    QTest::newRow("buy: blanks kept in the figure")
        << QStringLiteral("Buy 1 USD at  89 500  LBP") << kBuyStart
        << rate(QStringLiteral(" 89 500 "));
    // Positions count UTF-16 code units. The first character takes two, "Buy USD at " takes
    // eleven, and the figure again begins at 13.
    QTest::newRow("buy: character outside the BMP counts two")
        << QStringLiteral("\U0001F4B5Buy USD at 89,500 LBP") << kBuyStart << rate(kBuyRate);
    QTest::newRow("buy: character outside the BMP in the figure")
        << QStringLiteral("Buy 1 USD at \U0001F4B589,500 LBP") << kBuyStart
        << rate(QStringLiteral("\U0001F4B589,500"));
    // The character fills units 12 and 13, so the cut begins with its second half. That lone
    // surrogate comes out as U+FFFD.
    QTest::newRow("buy: start inside a character outside the BMP")
        << QStringLiteral("Buy 1 USD at\U0001F4B589,500 LBP") << kBuyStart
        << rate(QStringLiteral("\uFFFD89,500"));
    // "Sell" is one letter longer than "Buy", which moves the figure and the start to 14.
    QTest::newRow("sell: figure at 14") << QStringLiteral("Sell 1 USD at 89,900 LBP") << kSellStart
                                        << rate(kSellRate);
    QTest::newRow("sell: \" LBP\" exactly at 14")
        << QStringLiteral("Sell 1 USD at  LBP") << kSellStart << rate(QStringLiteral(""));
    QTest::newRow("sell: \" LBP\" at 13") << QStringLiteral("Sell 1 USD at LBP") << kSellStart
                                          << fails;
    // The start is fixed and not found from the digits, so a text one character shorter loses the
    // first digit of its figure.
    QTest::newRow("sell: buy text cut from 14")
        << QStringLiteral("Buy 1 USD at 89,500 LBP") << kSellStart
        << rate(QStringLiteral("9,500"));
    QTest::newRow("start 0") << QStringLiteral("89,500 LBP") << qsizetype(0)
                             << rate(QStringLiteral("89,500"));
    QTest::newRow("start 0, \" LBP\" at 0") << QStringLiteral(" LBP") << qsizetype(0)
                                            << rate(QStringLiteral(""));
}
// clang-format on

void TestRates::cutRate()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, start);
    QFETCH(std::optional<QString>, rate);

    // The qualified name is needed because plain `cutRate` would find this slot. The result holds
    // either the figure or a failure, and a failure leaves `cut` unset.
    const auto got = qelmorin::cutRate(text, start);
    std::optional<QString> cut;
    if (const auto *slice = std::get_if<QString>(&got))
        cut = *slice;
    QCOMPARE(show(cut), show(rate));
}

// clang-format off
void TestRates::extractRates_data()
{
    QTest::addColumn<QByteArray>("error"); // set: the request failed, and why, naming the address
    QTest::addColumn<int>("status");
    QTest::addColumn<std::optional<QByteArray>>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<std::optional<QString>>("buy");
    QTest::addColumn<std::optional<QString>>("sell");
    // The failure has its own column because it does not follow from the rates: both can be
    // missing without one, and a buy rate can be present with one.
    QTest::addColumn<bool>("fails");

    const std::optional<QByteArray> utf8("text/html; charset=utf-8");
    // An unset optional means that the response had no Content-Type at all.
    const std::optional<QByteArray> noType;
    const auto rate = [](const QString &r) { return std::optional<QString>(r); };
    const std::optional<QString> unset;

    QTest::newRow("both rates") << QByteArray() << 200 << utf8 << goodPage() << rate(kBuyRate)
                                << rate(kSellRate) << false;
    // With `error` set the slot builds no response, so the status, type and body of this row go
    // unused.
    QTest::newRow("request failed")
        << QByteArray("https://rates.example/: Could not resolve host: rates.example") << 0
        << noType << QByteArray() << unset << unset << true;
    // Every listed status gives neither a rate nor a failure, although the page is good. Even
    // other successes such as 201 and 206 are not read; the rows with rates all use 200.
    for (const int status : {0, 100, 199, 201, 204, 206, 299, 301, 304, 404, 500, 2000}) {
        QTest::addRow("status %d is silent", status)
            << QByteArray() << status << utf8 << goodPage() << unset << unset << false;
    }

    // The charset.
    const QByteArray latin1Page = page(buyElement("Buy 1 USD at 89\xA0" "500 LBP")
                                       + sellElement("Vente 1 USD \xE0 89,900 LBP"));
    // The byte A0 becomes a no-break space and stays in the figure. In the sell text the byte E0
    // is one character, which puts the figure at 14.
    QTest::newRow("no content type: ISO-8859-1")
        << QByteArray() << 200 << noType << latin1Page
        << rate(QStringLiteral("89\u00A0" "500")) << rate(kSellRate) << false;
    QTest::newRow("content type without charset: ISO-8859-1")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html") << latin1Page
        << rate(QStringLiteral("89\u00A0" "500")) << rate(kSellRate) << false;
    // The declared charset is not applied: byte E9 comes out as U+00E9, its ISO-8859-1 meaning,
    // and there is no failure.
    QTest::newRow("windows-1256 read as ISO-8859-1")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html; charset=windows-1256")
        << page(buyElement("Buy 1 USD at 89,500 \xE9 LBP") + sellElement(kSellText))
        << rate(QStringLiteral("89,500 \u00E9")) << rate(kSellRate) << false;
    // The accented letter is two bytes but one character. The buy figure is at 13 only when
    // positions are counted after decoding; in bytes it would be at 14.
    QTest::newRow("UTF-8 declared, character before the figure")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD \xC3\xA0: 89,500 LBP")
                + sellElement("Vente 1 USD \xC3\xA0 89,900 LBP"))
        << rate(QStringLiteral("89,500")) << rate(kSellRate) << false;
    // A0 cannot stand without a lead byte in UTF-8, so the decoding fails and neither rate is cut.
    QTest::newRow("ISO-8859-1 body declared as UTF-8")
        << QByteArray() << 200 << utf8 << latin1Page << unset << unset << true;
    // US-ASCII ends at 7F, so here too the body is refused rather than read as ISO-8859-1.
    QTest::newRow("high byte in a US-ASCII body")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html; charset=us-ascii")
        << latin1Page << unset << unset << true;
    QTest::newRow("content type with control characters")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html\x1b]0;owned\x07\x1b[2J")
        << goodPage() << unset << unset << true;
    // A parameter without a value makes the header malformed. That is a failure, whereas a header
    // that merely lacks a charset falls back to ISO-8859-1.
    QTest::newRow("content type not a media type")
        << QByteArray() << 200 << std::optional<QByteArray>("text/html; charset") << goodPage()
        << unset << unset << true;

    // The elements.
    QTest::newRow("buy element missing")
        << QByteArray() << 200 << utf8 << page(sellElement(kSellText)) << unset
        << rate(kSellRate) << false;
    // A missing element is no failure; its rate stays unset and the other is still cut.
    QTest::newRow("sell element missing")
        << QByteArray() << 200 << utf8 << page(buyElement(kBuyText)) << rate(kBuyRate) << unset
        << false;
    // The text would give a rate, but its element has no id, and elements are found by id alone.
    QTest::newRow("both elements missing")
        << QByteArray() << 200 << utf8 << page("<p>Buy 1 USD at 89,500 LBP</p>") << unset
        << unset << false;
    // Ids are compared with regard to case.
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
    // The text of the buy element includes that of the sell element, but its own " LBP" comes
    // first. The outer element is a div because the start tag of a p would close an open p.
    QTest::newRow("sell element inside the buy element")
        << QByteArray() << 200 << utf8
        << page("<div id=\"latest-buy\">Buy 1 USD at 89,500 LBP " + sellElement(kSellText)
                + "</div>")
        << rate(kBuyRate) << rate(kSellRate) << false;
    // Text from child elements is joined without separators and comments add nothing, so "89",
    // ",", "5" and "00" read as one figure.
    QTest::newRow("rate texts split over child elements and comments")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1<!-- x --> USD at <b>89</b>,<i>5<!--y-->00</i> LBP")
                + sellElement("<span>Sell</span> 1 USD at <b>89,900<!-- --></b> LBP "
                              "<small>10:00</small>"))
        << rate(kBuyRate) << rate(kSellRate) << false;
    // Each reference counts as the single character it stands for, so the figures remain at 13 and
    // 14.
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
        << rate(QStringLiteral("")) << rate(QStringLiteral("")) << false;
    // The buy text is cut first, and its failure ends the run. The sell rate stays unset although
    // its text is good.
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
    // The buy rate has been stored by the time the sell cut fails, so the outcome carries a rate
    // and a failure together.
    QTest::newRow("sell \" LBP\" at 13: buy still set")
        << QByteArray() << 200 << utf8
        << page(buyElement(kBuyText) + sellElement("Sell 1 USD at LBP"))
        << rate(kBuyRate) << unset << true;
    QTest::newRow("sell text without \" LBP\": buy still set")
        << QByteArray() << 200 << utf8
        << page(buyElement(kBuyText) + sellElement("Sell 1 USD at 89,900"))
        << rate(kBuyRate) << unset << true;
    // An element that is present but empty is a failure, because its text has no " LBP". The
    // missing buy element alone would have been silent.
    QTest::newRow("sell text empty, buy missing")
        << QByteArray() << 200 << utf8 << page(sellElement("")) << unset << unset << true;

    // Hostile pages. gumbo 0.10.1 reads a numeric reference above 2^31 - 1 as
    // a NUL that ends its text or attribute value (see the README): such a
    // page decides what its rate elements read, and the cut goes on as usual.
    QTest::newRow("overflowing reference before the buy figure")
        << QByteArray() << 200 << utf8
        << page(buyElement("Rate &#3000000000 today 89,500 LBP") + sellElement(kSellText))
        << unset << unset << true;
    // What is lost comes after the first " LBP", so the cut is not affected.
    QTest::newRow("overflowing reference after the buy figure")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD at 89,500 LBP &#3000000000") + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    // The id ends at the NUL and reads "latest-buy". This element comes first in the document, so
    // its figure 1 is taken instead of the real one.
    QTest::newRow("overflowing reference in a decoy id")
        << QByteArray() << 200 << utf8
        << page("<p id=\"latest-buy&#3000000000;\">Buy 1 USD at 1 LBP</p>" + buyElement(kBuyText)
                + sellElement(kSellText))
        << rate(QStringLiteral("1")) << rate(kSellRate) << false;
    // `page` is left out so that the input itself ends in the middle of the attribute. The
    // elements before it must still be found.
    QTest::newRow("attribute with a reference at the end of the input")
        << QByteArray() << 200 << utf8
        << QByteArray(buyElement(kBuyText) + sellElement(kSellText) + "<i d=&gt")
        << rate(kBuyRate) << rate(kSellRate) << false;
    // The input holds no rate element, which counts as missing elements and not as a failure.
    QTest::newRow("attribute with a reference at the end, nothing else")
        << QByteArray() << 200 << utf8 << QByteArray("<i d=&gt") << unset << unset << false;
    QTest::newRow("attribute value that is a reference")
        << QByteArray() << 200 << utf8
        << page(buyElement("Buy 1 USD at <a b=&lt;>89,500</a> LBP") + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    // The length 24 is given because the NUL would end a plain C string: 16 bytes, the NUL, then
    // 7. The literal is split since "\0500" would read as the octal escape \050 and a 0. The NUL
    // is dropped from the text, leaving 89,500.
    QTest::newRow("NUL bytes in the body")
        << QByteArray() << 200 << utf8
        << page(buyElement(QByteArray("Buy 1 USD at 89,\0" "500 LBP", 24)) + QByteArray("\0", 1)
                + sellElement(kSellText))
        << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("empty body") << QByteArray() << 200 << utf8 << QByteArray() << unset << unset
                                << false;

    // The page is looked up through QtTest, so the test does not depend on the working directory.
    // If it cannot be opened, QVERIFY2 leaves this function before the last two rows are added.
    QFile file(QFINDTESTDATA("pages/rate-page.html"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray ratePage = file.readAll();
    QTest::newRow("rate page") << QByteArray() << 200
                               << std::optional<QByteArray>("text/html; charset=UTF-8") << ratePage
                               << rate(kBuyRate) << rate(kSellRate) << false;
    QTest::newRow("rate page without content type: read as ISO-8859-1")
        << QByteArray() << 200 << noType << ratePage << rate(kBuyRate) << rate(kSellRate) << false;
}
// clang-format on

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
    // A result carries either a response or a failure, as a row either has an error or has none.
    if (error.isEmpty()) {
        HttpResponse response;
        response.status = status;
        // The field is left untouched when the row has no type, which is how a missing header
        // differs from an empty one.
        if (contentType)
            response.contentType = toStd(*contentType);
        response.body = toStd(body);
        result.response = std::move(response);
    } else {
        result.failure.what = toStd(error);
    }

    // The result is moved in and must not be read afterwards. The qualified name reaches the
    // function under test instead of this slot.
    const RateOutcome outcome = qelmorin::extractRates(kRateUrl, std::move(result));
    QCOMPARE(show(outcome.buy), show(buy));
    QCOMPARE(show(outcome.sell), show(sell));
    QVERIFY2(outcome.failure.has_value() == fails, qPrintable(show(outcome.failure)));
    if (fails) {
        // Every failure must name the address, whatever step it came from. A failed request must
        // also keep the cause it was given.
        QVERIFY2((*outcome.failure).find(kRateUrl) != std::string::npos,
                 (*outcome.failure).c_str());
        if (!error.isEmpty())
            QVERIFY2((*outcome.failure).find(toStd(error)) != std::string::npos,
                     (*outcome.failure).c_str());
    }
}

// clang-format off
void TestRates::cutFailureSaysWhatWasFound_data()
{
    QTest::addColumn<QString>("buyText");
    QTest::addColumn<QString>("sellText");
    QTest::addColumn<QString>("line"); // the failure line after the address

    const QString good = QStringLiteral("Sell 1 USD at 89,900 LBP");
    // Two wordings are expected: one where " LBP" does not occur, and one where it occurs too
    // early. The second gives the position found and the start it should have reached.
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
    // Here " LBP" is at 13, which would do for the buy text but is one short of the sell start,
    // 14.
    QTest::newRow("sell: first \" LBP\" at 13, another after")
        << QStringLiteral("Buy 1 USD at 89,500 LBP") << QStringLiteral("Sell 1 USD at LBP 89,900 LBP")
        << QStringLiteral("the text of \"latest-sell\" has its first \" LBP\" at position 13, "
                          "before position 14");
}
// clang-format on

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
    // This check leaves the slot when there is no failure, so the optional is not read while
    // empty.
    QVERIFY(outcome.failure);
    // The whole line is compared, not searched. Passing both arguments in one call fills both
    // places in a single pass, so a percent sign in the address could not be taken for a place.
    QCOMPARE(QString::fromStdString(*outcome.failure),
             QStringLiteral("rate page %1: %2").arg(QString::fromStdString(kRateUrl), line));
}

// clang-format off
void TestRates::deepPagesFinish_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("buyText");  // the text of the buy element
    QTest::addColumn<QString>("sellText"); // the text of the sell element

    const QByteArray rates = buyElement(kBuyText) + sellElement(kSellText);
    // The helper repeats any tag, so it makes the runs of end tags as well.
    const auto open = [](const char *tag, int times) { return QByteArray(tag).repeated(times); };
    const QString buy = QString::fromLatin1(kBuyText);
    const QString sell = QString::fromLatin1(kSellText);
    // Every element still open at the end of the input is a parse error of
    // its own.
    QTest::newRow("30,000 unclosed b, rates after them")
        << unendedPage(open("<b>", 30000) + rates) << buy << sell;
    // The first element is found at once, but the search has to go 50,000 levels down for the
    // second.
    QTest::newRow("50,000 unclosed span, sell element inside them")
        << unendedPage(buyElement(kBuyText) + open("<span>", 50000) + sellElement(kSellText))
        << buy << sell;
    QTest::newRow("50,000 nested span, rates inside the innermost")
        << page(open("<span>", 50000) + rates + open("</span>", 50000)) << buy << sell;
    // Here the walk over the text is deep: it goes down 50,000 levels for the figure and comes
    // back up for " LBP". Joined together, the pieces are the usual buy text.
    QTest::newRow("50,000 nested span inside the buy element")
        << page("<div id=\"latest-buy\">Buy 1 USD at " + open("<span>", 50000) + "89,500"
                + open("</span>", 50000) + " LBP</div>" + sellElement(kSellText))
        << buy << sell;
}
// clang-format on

void TestRates::deepPagesFinish()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, buyText);
    QFETCH(QString, sellText);

    // The whole run, on a stack like the program's fetch threads have.
    RateOutcome outcome;
    // The lambda writes `outcome` on the other thread. `runOnStack` returns after that thread has
    // ended, so the comparisons below see the finished value.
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
    // Only the parse runs here. The document outlives the thread, so that the walk can use a
    // different stack.
    runOnStack(kBigStack, [&] { document = std::make_unique<HtmlDocument>(toStd(body)); });
    std::optional<QString> buy, sell;
    // The small stack is 262,144 bytes, about 5 for each of 50,000 levels. A search or text walk
    // that recursed once per level would overflow it and crash the test.
    runOnStack(kSmallStack, [&] {
        const FoundPair found = findByIds(document->root(), kBuyId, kSellId);
        // A missing element gives a null node, and its text stays unset. The nodes belong to the
        // document, so their texts are taken before it is freed.
        if (found.first)
            buy = document->textContent(found.first);
        if (found.second)
            sell = document->textContent(found.second);
    });
    // Left to the end of the slot, the document would be freed recursively on the stack of the
    // test's own thread. Freeing it before the comparisons matters too, since a failed QCOMPARE
    // returns at once.
    runOnStack(kBigStack, [&] { document.reset(); });
    QCOMPARE(show(buy), show(std::optional(buyText)));
    QCOMPARE(show(sell), show(std::optional(sellText)));
}

// clang-format off
void TestRates::diagnosticLinesEscapeControls_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain text") << QByteArray("GET https://rates.example/: refused")
                                << QByteArray("GET https://rates.example/: refused");
    // A control character becomes a backslash, an x and two small hex digits, so a line break
    // cannot split the diagnostic line.
    QTest::newRow("line breaks and tab") << QByteArray("a\r\nb\tc") << QByteArray("a\\x0d\\x0ab\\x09c");
    // Only the ESC and BEL characters change. The printable characters after them stay, but a
    // terminal no longer reads them as commands.
    QTest::newRow("terminal title and clear")
        << QByteArray("Content-Type \"text/html\x1b]0;owned\x07\x1b[2J\"")
        << QByteArray("Content-Type \"text/html\\x1b]0;owned\\x07\\x1b[2J\"");
    // The length 4 keeps the bytes after the NUL, which would otherwise end the string.
    QTest::newRow("NUL and DEL") << QByteArray("a\0b\x7f", 4) << QByteArray("a\\x00b\\x7f");
    // C2 9B is a single character, U+009B, and is shown once by its code point, not as two bytes.
    // The literal is split because the hex escape would take in the 2.
    QTest::newRow("C1 control CSI in UTF-8") << QByteArray("a\xc2\x9b" "2J") << QByteArray("a\\x9b2J");
    // The same byte without its lead byte is not valid UTF-8. It becomes U+FFFD, the bytes EF BF
    // BD, and not an escape.
    QTest::newRow("stray byte") << QByteArray("a\x9b" "2J") << QByteArray("a\xef\xbf\xbd" "2J");
    // Bytes above 7F are not escaped as such; the line is judged by its decoded characters.
    QTest::newRow("Arabic text kept") << QByteArray("\xd8\xb3\xd8\xb9\xd8\xb1") << QByteArray("\xd8\xb3\xd8\xb9\xd8\xb1");
}
// clang-format on

void TestRates::diagnosticLinesEscapeControls()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(escapeControls(toStd(line))), shown);
}

// No application object is created. Nothing here needs an event loop, and the threads are started
// and waited for without one.
QTEST_APPLESS_MAIN(TestRates)
#include "tst_rates.moc"
