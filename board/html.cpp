/*
 * Parses a page once with gumbo, then answers lookups by id and requests for text from the
 * finished tree. Both go through walk(), whose callback sees nodes in document order and can end
 * the walk early. The nodes handed out belong to the parse, so they are good only while their
 * HtmlDocument lives.
 */
#include "board/html.h"

#include <gumbo.h>

#include <optional>
#include <utility>
#include <vector>

namespace qelmorin {

namespace {

// The document is parsed and freed with the same options.
GumboOptions parseOptions()
{
    GumboOptions options = kGumboDefaultOptions;
    // Recording parse errors copies the stack of open elements at every error,
    // which a deeply nested page turns into gigabytes; nothing reads them.
    options.max_errors = 0;
    return options;
}

std::optional<std::string_view> id(const GumboNode *node)
{
    // Only these two kinds fill `v.element`; in a text or document node the same union memory
    // holds other fields.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return std::nullopt;
    const GumboAttribute *attribute = gumbo_get_attribute(&node->v.element.attributes, "id");
    if (!attribute)
        return std::nullopt;
    return attribute->value;
}

// Without recursion: a page may nest deeper than any stack. A template's
// contents are no children of it in the document, and are not visited.
template<class Visit>
void walk(const GumboNode *root, Visit visit)
{
    // Each entry is a child list and the index of the next child to visit, so the stack grows with
    // the depth of the page, not its size.
    std::vector<std::pair<const GumboVector *, unsigned>> stack;
    const auto enter = [&stack](const GumboNode *node) {
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_DOCUMENT)
            stack.emplace_back(node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                                                 : &node->v.element.children,
                               0u);
    };
    // The root is entered but not visited: a search from an element never finds that element
    // itself.
    enter(root);
    while (!stack.empty()) {
        auto &[children, next] = stack.back();
        if (next == children->length) {
            stack.pop_back();
            continue;
        }
        // The index moves on before enter() runs, since its push may reallocate the stack and
        // leave `children` and `next` dangling.
        const auto *node = static_cast<const GumboNode *>(children->data[next++]);
        if (!visit(node))
            return;
        enter(node);
    }
}

} // namespace

HtmlDocument::HtmlDocument(std::string utf8)
    : m_text(std::move(utf8))
{
    const GumboOptions options = parseOptions();
    m_output.reset(gumbo_parse_with_options(&options, m_text.data(), m_text.size()));
}

const GumboNode *HtmlDocument::root() const
{
    return m_output->document;
}

namespace {
bool parsesLeftToTheProcessEnd = false;
} // namespace

void HtmlDocument::leaveParsesToTheProcessEnd()
{
    parsesLeftToTheProcessEnd = true;
}

void HtmlDocument::Free::operator()(GumboOutput *output) const
{
    if (parsesLeftToTheProcessEnd)
        return;
    const GumboOptions options = parseOptions();
    gumbo_destroy_output(&options, output);
}

const GumboNode *findById(const GumboNode *root, std::string_view wanted)
{
    // With both ids equal, the first match fills both halves and ends the walk there.
    return findByIds(root, wanted, wanted).first;
}

FoundPair findByIds(const GumboNode *root, std::string_view first, std::string_view second)
{
    FoundPair found;
    walk(root, [&](const GumboNode *node) {
        if (const auto nodeId = id(node)) {
            // Set once, so of duplicate ids the earliest wins; an id that is not found stays null.
            if (!found.first && *nodeId == first)
                found.first = node;
            if (!found.second && *nodeId == second)
                found.second = node;
        }
        return !(found.first && found.second);
    });
    return found;
}

QString HtmlDocument::textContent(const GumboNode *element) const
{
    std::string utf8;
    walk(element, [&utf8](const GumboNode *node) {
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            utf8 += node->v.text.text;
            break;
        // Comments add nothing, and an element adds only what the walk finds below it.
        default:
            break;
        }
        return true;
    });
    return QString::fromUtf8(utf8);
}

} // namespace qelmorin
