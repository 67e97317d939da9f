#pragma once

// The rate page's body decoded to UTF-8, which gumbo reads alone, by the
// charset its Content-Type names. Pure functions.

#include "board/platform.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qelmorin {

enum class Charset { Utf8, Latin1, Ascii };

// ASCII letters compared without case, as HTTP compares tokens, whatever the
// C library's locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The charset a Content-Type names: ISO-8859-1 where it names none or one
// other than UTF-8 and US-ASCII; a failure where it is no media type.
std::variant<Charset, Failure> charsetOf(std::optional<std::string_view> contentType);

// A failure where the body holds bytes not valid in `charset`; UTF-8 and
// US-ASCII come back unchanged.
std::variant<std::string, Failure> decodeBody(Charset charset, std::string body);

} // namespace qelmorin
