#pragma once

// The rate page as a document: UTF-8 text parsed by the HTML5 rules with
// gumbo, elements found by id and their text content. Pure functions, safe to
// run on any thread.

#include <QString>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace qelmorin {

// A document parsed by the HTML5 rules from UTF-8 text; parsing never fails.
//
// gumbo 0.10.1 reads a numeric character reference into an int that overflows
// above 2^31: such a reference comes out as another character, as nothing, or
// cuts its text short. The document repairs that exactly (see html.cpp), so
// that every text and attribute value it gives is the HTML5 rules' own.
class HtmlDocument
{
public:
    explicit HtmlDocument(std::string utf8);

    const GumboInternalNode *root() const;

    // The element's text content: all text below it in document order, white
    // space kept. A byte sequence that is not UTF-8 becomes U+FFFD.
    QString textContent(const GumboInternalNode *element) const;

private:
    // A run of digits of a numeric character reference that gumbo cannot
    // read: [begin, end) in the page, where the parsed text holds digits of
    // the same length that it can.
    struct Rewritten
    {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    std::string nodeText(const GumboInternalNode *node) const;

    struct Free
    {
        void operator()(GumboInternalOutput *output) const;
    };
    std::string m_text;     // gumbo points into it, and reads the NUL after its end
    std::string m_original; // the page where m_text differs from it, else empty
    std::vector<Rewritten> m_rewritten; // in order
    std::unique_ptr<GumboInternalOutput, Free> m_output;
};

// The first element in document order whose id is `id`, case counting.
const GumboInternalNode *findById(const GumboInternalNode *root, std::string_view id);

// The first elements in document order with the ids `first` and `second`, in
// one walk that stops once both are found.
struct FoundPair
{
    const GumboInternalNode *first = nullptr;
    const GumboInternalNode *second = nullptr;
};
FoundPair findByIds(const GumboInternalNode *root, std::string_view first,
                    std::string_view second);

} // namespace qelmorin
