#pragma once

// The rate page parsed by gumbo; docs/html-parser.md says where it departs from
// today's HTML5 rules.

#include <QString>

#include <memory>
#include <string>
#include <string_view>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace qelmorin {

// Parsed from UTF-8 text, which never fails. The parse points into the
// document's own copy of the text, so a document is neither copied nor moved.
class HtmlDocument
{
public:
    explicit HtmlDocument(std::string utf8);
    HtmlDocument(const HtmlDocument &) = delete;
    HtmlDocument &operator=(const HtmlDocument &) = delete;

    const GumboInternalNode *root() const;

    // For a process that ends right after its one parse: documents are no
    // longer freed, as gumbo frees recursively, as deep as the page nests.
    static void leaveParsesToTheProcessEnd();

    // All text below the element in document order, white space kept; a byte
    // sequence that is not UTF-8 becomes U+FFFD.
    QString textContent(const GumboInternalNode *element) const;

private:
    struct Free
    {
        void operator()(GumboInternalOutput *output) const;
    };
    std::string m_text; // gumbo points into it, and reads the NUL after its end
    std::unique_ptr<GumboInternalOutput, Free> m_output;
};

// The first element in document order whose id is `id`, case counting.
const GumboInternalNode *findById(const GumboInternalNode *root, std::string_view id);

// The first elements with the ids `first` and `second`, in one walk.
struct FoundPair
{
    const GumboInternalNode *first = nullptr;
    const GumboInternalNode *second = nullptr;
};
FoundPair findByIds(const GumboInternalNode *root, std::string_view first, std::string_view second);

} // namespace qelmorin
