#pragma once

// What passes between the program and its cut helper, qelmorin-cut: the page
// on the helper's standard input, the outcome on its standard output.

#include "board/platform.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <string>

namespace qelmorin {

// A page with status 200, as its Content-Type and body.
struct CutPage
{
    std::optional<std::string> contentType;
    std::string body;
};

QByteArray encodePage(const CutPage &page);
std::optional<CutPage> decodePage(QByteArrayView bytes);

// The outcome's figures and failure, each field that is there as a letter
// and its UTF-8 text ended by a NUL; `arrived` does not travel.
QByteArray encodeOutcome(const RateOutcome &outcome);
std::optional<RateOutcome> decodeOutcome(QByteArrayView bytes);

} // namespace qelmorin
