// The floor the program's figures are measured against: a bare Qt Widgets
// window of the program's size with the program's widgets (a label, a combo
// box of 120 items, two buttons) and nothing else.
//
//   qelmorin_floor          shows the window and waits
//   qelmorin_floor tick     also sets the label's text once a second

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>

int main(int argc, char *argv[])
{
    const bool tick = argc > 1 && std::strcmp(argv[1], "tick") == 0;
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));

    QWidget window;
    window.setWindowTitle(QStringLiteral("QELMORIN floor"));
    window.setFixedSize(320, 375);
    auto *column = new QVBoxLayout(&window);
    auto *label = new QLabel(QStringLiteral("Timer : [ 0 ]"), &window);
    column->addWidget(label);
    auto *chooser = new QComboBox(&window);
    for (int n = 1; n <= 120; ++n)
        chooser->addItem(QString::number(n) + QStringLiteral(" minutes"), n);
    column->addWidget(chooser);
    column->addWidget(new QPushButton(QStringLiteral("REFRESH Exchange Rates"), &window));
    column->addWidget(new QPushButton(QStringLiteral("RESET TIMER"), &window));

    int seconds = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, label, [&] {
        label->setText(QStringLiteral("Timer : [ ") + QString::number(++seconds)
                       + QStringLiteral(" ]"));
    });
    if (tick)
        timer.start(1000);

    window.show();
    return QApplication::exec();
}
