#pragma once

// What the test's own process holds now, read from /proc, and what it writes
// to its standard error.

#include <QDir>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace qelmorin::test {

inline int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

inline int descriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// Standard error, written into a file while it lives.
class ErrorCapture
{
public:
    ErrorCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), STDERR_FILENO);
    }
    ErrorCapture(const ErrorCapture &) = delete;
    ErrorCapture &operator=(const ErrorCapture &) = delete;
    ~ErrorCapture()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        std::fclose(m_file);
    }

    // Everything written so far.
    std::string text() const
    {
        std::string all;
        char buffer[4096];
        const int fd = ::fileno(m_file);
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, off_t(all.size()))) > 0;)
            all.append(buffer, std::size_t(n));
        return all;
    }

private:
    int m_saved = -1;
    std::FILE *m_file = nullptr;
};

} // namespace qelmorin::test
