// The diagnostic output where standard error cannot take a line: the line is
// dropped without waiting, and the next line that gets through says how many
// were; and the bound on text from the network that a line quotes.

#include "board/platform.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

using namespace qelmorin;

namespace {

// Bounds a wait for lines that should be written at once; never a measure of
// speed.
constexpr auto kWriteBound = std::chrono::seconds(20);

// Everything that can be read from `fd` now, which must not block.
std::string readAvailable(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, std::size_t(n));
    ::fcntl(fd, F_SETFL, flags);
    return all;
}

// A pipe, both ends blocking, as a shell makes one.
struct Pipe
{
    int read = -1;
    int write = -1;
    Pipe()
    {
        int ends[2];
        if (::pipe(ends) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe()
    {
        ::close(read);
        ::close(write);
    }
    // Fills the pipe to the last byte through a description of its own, so
    // that the write end stays blocking.
    void fill() const
    {
        const int own = ::open(qPrintable(QStringLiteral("/proc/self/fd/%1").arg(write)),
                               O_WRONLY | O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(own, block.data(), block.size()) > 0) {
        }
        while (::write(own, "x", 1) > 0) {
        }
        ::close(own);
    }
};

// Standard error on another descriptor while it lives.
class ErrorOn
{
public:
    explicit ErrorOn(int fd)
        : m_saved(::dup(STDERR_FILENO))
    {
        ::dup2(fd, STDERR_FILENO);
    }
    ~ErrorOn()
    {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved;
};

// Where standard error cannot take a line: `stall` makes it so, `release`
// makes it take lines again, `written` gives what reached its reader after
// the stall.
struct Stalled
{
    std::function<void()> stall;
    std::function<void()> release;
    std::function<std::string()> written;
};

} // namespace

Q_DECLARE_METATYPE(std::function<Stalled()>)

class TestDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void linesThatCannotBeWrittenAreCounted_data();
    void linesThatCannotBeWrittenAreCounted();
    void networkTextIsQuotedShort_data();
    void networkTextIsQuotedShort();
};

void TestDiagnostics::initTestCase()
{
    prepareProcess(); // SIGPIPE and SIGXFSZ ignored, as in the program
}

void TestDiagnostics::linesThatCannotBeWrittenAreCounted_data()
{
    QTest::addColumn<std::function<Stalled()>>("make");

    // Nobody reads: the pipe is full.
    QTest::newRow("full pipe") << std::function<Stalled()>([] {
        auto pipe = std::make_shared<Pipe>();
        auto error = std::make_shared<std::unique_ptr<ErrorOn>>();
        return Stalled{[=] {
                           pipe->fill();
                           *error = std::make_unique<ErrorOn>(pipe->write);
                       },
                       [=] { readAvailable(pipe->read); },
                       [=] {
                           error->reset();
                           return readAvailable(pipe->read);
                       }};
    });
    // The reader has gone (a pager closed): the next line goes to a new pipe.
    QTest::newRow("pipe whose reader has gone") << std::function<Stalled()>([] {
        auto gone = std::make_shared<Pipe>();
        auto next = std::make_shared<Pipe>();
        auto error = std::make_shared<std::unique_ptr<ErrorOn>>();
        return Stalled{[=] {
                           ::close(std::exchange(gone->read, -1));
                           *error = std::make_unique<ErrorOn>(gone->write);
                       },
                       [=] {
                           error->reset();
                           *error = std::make_unique<ErrorOn>(next->write);
                       },
                       [=] {
                           error->reset();
                           return readAvailable(next->read);
                       }};
    });
    // A file that has reached the file-size limit: the write fails, where
    // SIGXFSZ would otherwise end the program.
    QTest::newRow("file at the file-size limit") << std::function<Stalled()>([] {
        auto file = std::make_shared<QTemporaryFile>();
        file->open();
        auto error = std::make_shared<std::unique_ptr<ErrorOn>>();
        auto saved = std::make_shared<rlimit>();
        ::getrlimit(RLIMIT_FSIZE, saved.get());
        return Stalled{[=] {
                           *error = std::make_unique<ErrorOn>(file->handle());
                           const rlimit full{0, saved->rlim_max};
                           ::setrlimit(RLIMIT_FSIZE, &full);
                       },
                       [=] { ::setrlimit(RLIMIT_FSIZE, saved.get()); },
                       [=] {
                           error->reset();
                           QFile written(file->fileName());
                           written.open(QIODevice::ReadOnly);
                           return written.readAll().toStdString();
                       }};
    });
    // A terminal whose output is stopped, as Ctrl-S stops it.
    QTest::newRow("stopped terminal") << std::function<Stalled()>([] {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master);
        ::unlockpt(master);
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        termios settings;
        ::tcgetattr(terminal, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(terminal, TCSANOW, &settings);
        auto error = std::make_shared<std::unique_ptr<ErrorOn>>();
        return Stalled{[=] {
                           *error = std::make_unique<ErrorOn>(terminal);
                           ::tcflow(terminal, TCOOFF);
                       },
                       [=] { ::tcflow(terminal, TCOON); },
                       [=] {
                           error->reset();
                           const std::string all = readAvailable(master);
                           ::close(terminal);
                           ::close(master);
                           return all;
                       }};
    });
}

// Lines are written, and dropped, on a thread of the test's own, so that a
// writer that waited would fail the test instead of holding it.
void TestDiagnostics::linesThatCannotBeWrittenAreCounted()
{
    QFETCH(std::function<Stalled()>, make);
    const Stalled output = make();

    output.stall();
    std::atomic<bool> returned = false;
    std::thread writer([&returned] {
        for (int i = 0; i < 3; ++i)
            writeDiagnostic("the request failed");
        returned = true;
    });
    const auto end = std::chrono::steady_clock::now() + kWriteBound;
    while (!returned && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool inTime = returned;
    output.release(); // frees a writer that waited, so that it can be joined
    writer.join();
    QVERIFY2(inTime, "the writer waited for standard error");

    writeDiagnostic("the next line");
    QCOMPARE(output.written(), std::string("qelmorin: 3 lines dropped here, which standard "
                                           "error could not take\n"
                                           "qelmorin: the next line\n"));
}

void TestDiagnostics::networkTextIsQuotedShort_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("quoted");

    const QByteArray long200 = QByteArray(200, 't');
    QTest::newRow("short text whole")
        << QByteArray("text/html; charset=utf-8") << QByteArray("\"text/html; charset=utf-8\"");
    QTest::newRow("200 bytes whole") << long200 << '"' + long200 + '"';
    QTest::newRow("70,000 bytes cut")
        << QByteArray(70000, 'x') << '"' + QByteArray(197, 'x') + "\xe2\x80\xa6\"";
    // U+0633 is two bytes, 196 and 197: the cut comes before it.
    QTest::newRow("cut before a character")
        << QByteArray(196, 'x') + "\xd8\xb3" + QByteArray(10, 'y')
        << '"' + QByteArray(196, 'x') + "\xe2\x80\xa6\"";
}

void TestDiagnostics::networkTextIsQuotedShort()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, quoted);
    QCOMPARE(QByteArray::fromStdString(quoteNetworkText(text.toStdString())), quoted);
}

QTEST_APPLESS_MAIN(TestDiagnostics)
#include "tst_diagnostics.moc"
