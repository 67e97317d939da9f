#pragma once

// The body of the rate page as UTF-8 text: the charset that its Content-Type
// field names, and the body decoded by it. gumbo reads UTF-8 only, so this
// comes before the parse. Pure functions, safe to run on any thread.

#include "board/platform.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qelmorin {

enum class Charset { Utf8, Latin1, Ascii };

// Whether two names are equal with ASCII letters compared without regard to
// case, as HTTP compares its tokens (charsets, parameter names, content
// codings), whatever the C library's locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The charset that a Content-Type field names: ISO-8859-1 where it names none
// or one other than UTF-8, ISO-8859-1 and US-ASCII; a failure where the field
// is not a media type.
std::variant<Charset, Failure> charsetOf(std::optional<std::string_view> contentType);

// The body as UTF-8, or a failure where it holds bytes that are not valid in
// `charset`. Valid UTF-8 and US-ASCII come back unchanged.
std::variant<std::string, Failure> decodeBody(Charset charset, std::string body);

} // namespace qelmorin
