#pragma once

// The local HTTPS test server (tests/support/https_server.py) on 127.0.0.1,
// with certificates made for the run by tests/support/make_certs.py.
// Failures are recorded with QTest: check QTest::currentTestFailed() after a
// call.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <string>

namespace qelmorin::test {

// Bounds a wait for a helper process; never a measure of speed.
inline constexpr int kProcessBoundMs = 60000;

// Where the test support scripts and python3 are, and a folder of
// certificates made for this run: ca.pem and, signed by it, server.pem for
// 127.0.0.1 (see make_certs.py for the others).
struct Certificates
{
    QString support;
    QString python;
    QTemporaryDir folder;

    void make()
    {
        support = qEnvironmentVariable("QELMORIN_TEST_SUPPORT");
        QVERIFY2(!support.isEmpty(), "QELMORIN_TEST_SUPPORT names the test support folder");
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        QVERIFY2(!python.isEmpty(), "python3 is needed to run the test server");
        QVERIFY(folder.isValid());

        QProcess makeCerts;
        makeCerts.setProcessChannelMode(QProcess::ForwardedChannels);
        makeCerts.start(python,
                        {QDir(support).filePath(QStringLiteral("make_certs.py")), folder.path()});
        QVERIFY2(makeCerts.waitForFinished(kProcessBoundMs), "make_certs.py did not end");
        QCOMPARE(makeCerts.exitStatus(), QProcess::NormalExit);
        QCOMPARE(makeCerts.exitCode(), 0);
    }

    QString path(const QString &file) const { return QDir(folder.path()).filePath(file); }
};

class TestServer
{
public:
    ~TestServer() { stop(); }

    // Starts the server with the certificate `name`.pem/.key of `certs`, and
    // `more` arguments.
    void start(const Certificates &certs, const QString &name, const QStringList &more = {})
    {
        m_stats = certs.path(name + QStringLiteral("-stats.json"));
        m_process.setProgram(certs.python);
        m_process.setArguments(
            QStringList{QDir(certs.support).filePath(QStringLiteral("https_server.py")),
                        QStringLiteral("--cert"), certs.path(name + QStringLiteral(".pem")),
                        QStringLiteral("--key"), certs.path(name + QStringLiteral(".key")),
                        QStringLiteral("--stats"), m_stats, QStringLiteral("--lifetime"),
                        QStringLiteral("600")}
            + more);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        QVERIFY2(m_process.waitForStarted(kProcessBoundMs), qPrintable(m_process.errorString()));
        while (!m_process.canReadLine()) {
            QVERIFY2(m_process.waitForReadyRead(kProcessBoundMs),
                     "the test server did not say its port");
        }
        bool ok = false;
        m_port = m_process.readLine().trimmed().toUShort(&ok);
        QVERIFY2(ok && m_port != 0, "the test server said no port");
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kProcessBoundMs);
        }
    }

    quint16 port() const { return m_port; }

    std::string url(const QString &path) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path).toStdString();
    }

    // Every connection accepted so far, each with the requests read on it.
    QJsonArray connections() const
    {
        QFile file(m_stats);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object().value("connections").toArray();
    }

    // The connections accepted after the first `before`.
    QJsonArray connectionsSince(qsizetype before) const
    {
        const QJsonArray all = connections();
        QJsonArray fresh;
        for (qsizetype i = before; i < all.size(); ++i)
            fresh.append(all.at(i));
        return fresh;
    }

private:
    QProcess m_process;
    QString m_stats;
    quint16 m_port = 0;
};

} // namespace qelmorin::test
