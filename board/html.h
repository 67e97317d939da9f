#pragma once

// The rate page as a document: UTF-8 text parsed by the HTML5 rules with
// gumbo, elements found by id and their text content. Pure functions, safe to
// run on any thread.

#include <QString>

#include <memory>
#include <string>
#include <string_view>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace qelmorin {

// A document parsed by the HTML5 rules, as gumbo 0.10.1 reads them, from
// UTF-8 text; parsing never fails. The parse points into the document's own
// copy of the text, so a document is neither copied nor moved.
class HtmlDocument
{
public:
    explicit HtmlDocument(std::string utf8);
    HtmlDocument(const HtmlDocument &) = delete;
    HtmlDocument &operator=(const HtmlDocument &) = delete;

    const GumboInternalNode *root() const;

    // From now on, in this process, documents leave their parse to the
    // process's end: gumbo frees a parse recursively, as deep as the page
    // nests. For a process that ends right after its one parse.
    static void leaveParsesToTheProcessEnd();

    // The element's text content: all text below it in document order, white
    // space kept. A byte sequence that is not UTF-8 becomes U+FFFD.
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

// The first elements in document order with the ids `first` and `second`, in
// one walk that stops once both are found.
struct FoundPair
{
    const GumboInternalNode *first = nullptr;
    const GumboInternalNode *second = nullptr;
};
FoundPair findByIds(const GumboInternalNode *root, std::string_view first, std::string_view second);

} // namespace qelmorin
