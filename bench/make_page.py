#!/usr/bin/env python3
"""Writes a rate page of about SIZE bytes (UTF-8) to PATH.

    make_page.py PATH [SIZE]
    make_page.py PATH --paragraphs
    make_page.py PATH --nested

A page as a publisher might serve it: a head with a style sheet and a script,
a long history table (Latin and Arabic text, entities, comments) and the two
rate elements, latest-buy and latest-sell, at its very end, so that finding
them walks the whole tree. SIZE defaults to 2 MiB.

With --paragraphs, the page is 4 MiB at most: the two rate elements after
1,398,000 empty <p> elements (1.4 million), the most nodes for its bytes.

With --nested, the page is about 500 KB: the two rate elements inside
100,000 nested <div>, which gumbo takes time quadratic in the depth to parse
(half a minute or more).
"""

import sys

HEAD = """<!DOCTYPE html>
<html lang="en" dir="ltr">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>USD to LBP &ndash; today's market rate</title>
  <link rel="stylesheet" href="/assets/site.css">
  <style>.rate { font-weight: bold; } td { padding: 2px 6px; }</style>
  <script>window.lastUpdate = "2024-03-01T10:00:00+02:00";</script>
</head>
<body>
  <header>
    <nav><a href="/">Home</a> | <a href="/history">History</a> | <a href="/ar" lang="ar">العربية</a></nav>
    <h1>Dollar rate in Lebanon &ndash; سعر الدولار في لبنان</h1>
  </header>
  <main>
    <section class="history">
      <h2>Last days</h2>
      <table>
        <thead><tr><th>Day</th><th>Buy</th><th>Sell</th><th>Note</th></tr></thead>
        <tbody>
"""

TAIL = """        </tbody>
      </table>
    </section>
    <section class="today">
      <h2>Today</h2>
      <div class="card">
        <div class="rate" id="latest-buy">Buy 1 USD at <strong>89,500</strong> LBP<!-- 10:00 --></div>
        <div class="rate" id="latest-sell">Sell 1 USD at <strong>89,900</strong> LBP <small>updated 10:00 am</small></div>
      </div>
    </section>
  </main>
  <footer><p>&copy; 2024 &middot; الأسعار للعلم فقط</p></footer>
</body>
</html>
"""


def row(n):
    day = "2024-%02d-%02d" % (n // 28 % 12 + 1, n % 28 + 1)
    buy = 89000 + (n * 37) % 900
    sell = buy + 400
    return ('          <tr class="r%d"><td>%s</td><td class="buy">%d,%03d LBP</td>'
            '<td class="sell">%d,%03d LBP</td><td lang="ar">سعر السوق &amp; المتوسط'
            '<!-- row %d --></td></tr>\n'
            % (n % 2, day, buy // 1000, buy % 1000, sell // 1000, sell % 1000, n))


SHORT_RATES = ('<p id="latest-buy">Buy 1 USD at 89,500 LBP</p>'
               '<p id="latest-sell">Sell 1 USD at 89,900 LBP</p>').encode()
# The start of tag that fills the page of each option, and how many of it.
FILLERS = {"--paragraphs": (b"<p>", 1398000), "--nested": (b"<div>", 100000)}


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make_page.py PATH [SIZE | --paragraphs | --nested]")
    if sys.argv[2:3] and sys.argv[2] in FILLERS:
        tag, count = FILLERS[sys.argv[2]]
        page = b"<!DOCTYPE html><title>Rates</title>" + tag * count + SHORT_RATES
        assert len(page) <= 4 << 20
        with open(sys.argv[1], "wb") as f:
            f.write(page)
        return
    size = int(sys.argv[2]) if len(sys.argv) == 3 else 2 << 20
    head, tail = HEAD.encode(), TAIL.encode()
    rows, total, n = [], len(head) + len(tail), 0
    while True:
        line = row(n).encode()
        if total + len(line) > size:
            break
        rows.append(line)
        total += len(line)
        n += 1
    page = head + b"".join(rows) + tail
    page += b" " * (size - len(page))  # trailing white space up to SIZE exactly
    with open(sys.argv[1], "wb") as f:
        f.write(page)


if __name__ == "__main__":
    main()
