// The board's logo at the screen's device pixel ratio (QT_SCALE_FACTOR, set
// for each run of this test): drawn from the picture itself at 1 and from its
// variant at twice the pixel density at 2, pixel for pixel, so it is never an
// enlarged copy; 64 logical pixels wide either way.

#include "board/qt/screen.h"

#include <QApplication>
#include <QTest>

using namespace qelmorin;

class TestLogo : public QObject
{
    Q_OBJECT

private slots:
    void drawnFromThePictureOfTheScreensDensity();
};

void TestLogo::drawnFromThePictureOfTheScreensDensity()
{
    constexpr int diameter = 80;
    constexpr int border = 3;
    const qreal ratio = qApp->devicePixelRatio();
    const QString file = ratio > 1 ? QStringLiteral(":/assets/tik@2x.png")
                                   : QStringLiteral(":/assets/tik.png");

    LogoBox box(QStringLiteral(":/assets/tik.png"));
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    box.setPalette(palette);
    const QImage drawn = box.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(drawn.size(), QSize(diameter, diameter) * ratio);

    // Where the picture is opaque, the box shows its pixels unchanged: inside
    // the border, against the middle of the left side. (Its transparent
    // corners show the circle's border behind them.)
    const QImage picture = QImage(file).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(picture.size(), QSize(64, 64) * ratio);
    const QPoint corner(qRound(border * ratio), qRound((diameter * ratio - picture.height()) / 2));
    QStringList differing;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb want = picture.pixel(x, y);
            const QRgb got = drawn.pixel(corner + QPoint(x, y));
            if (qAlpha(want) == 255 && got != want && differing.size() < 5)
                differing << QStringLiteral("(%1, %2): %3 instead of %4")
                                 .arg(x)
                                 .arg(y)
                                 .arg(got, 8, 16)
                                 .arg(want, 8, 16);
        }
    }
    QVERIFY2(differing.isEmpty(), qPrintable(differing.join(QStringLiteral("; "))));
}

QTEST_MAIN(TestLogo)
#include "tst_logo.moc"
