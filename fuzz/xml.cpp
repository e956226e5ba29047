// The XML document parser. The input is a document; its last byte also
// seeds how the document is cut into pieces for a second, chunked parse.
//
// Beyond not crashing: the chunked parse agrees with the parse of the
// whole text (accepted or refused alike, the same tree written out), the
// written tree parses again (where the parser takes its names in UTF-8),
// a parser refuses more input after it failed or finished, and every
// writer style handles the tree, before and after quoting.
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct parse_result {
    vkr_status status;
    vkr_xml_doc *doc;
    vkr_xml_parser *parser;
};

parse_result parse(vkr_pool *p, const char *text, const std::vector<size_t> &pieces)
{
    vkr_xml_parser *parser = vkr_xml_parser_create(p);
    if (!parser)
        fuzz::fail("parser creation");
    size_t at = 0;
    vkr_status rv = VKR_SUCCESS;
    for (size_t len : pieces) {
        rv = vkr_xml_parser_feed(parser, text + at, len);
        at += len;
        if (rv != VKR_SUCCESS)
            break;
    }
    vkr_xml_doc *doc = nullptr;
    if (rv == VKR_SUCCESS)
        rv = vkr_xml_parser_done(parser, &doc);
    else
        fuzz::check(vkr_xml_parser_done(parser, &doc) == VKR_STATUS_XML_ERROR && !doc,
                    "a failed parse finishes with a document");
    fuzz::check((rv == VKR_SUCCESS) == (doc != nullptr), "document and status disagree");
    return {rv, doc, parser};
}

// Piece lengths from a small generator seeded by the input: mostly short,
// sometimes empty, now and then long.
std::vector<size_t> cut(size_t size, uint8_t seed)
{
    std::vector<size_t> pieces;
    uint32_t state = 0x9e3779b9u ^ (seed * 0x01000193u) ^ static_cast<uint32_t>(size);
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    size_t left = size;
    while (left > 0) {
        const uint32_t r = next();
        size_t len;
        switch (r & 7) {
        case 0:
            len = 0;
            break;
        case 1:
            len = 1 + (r >> 8) % 512;
            break;
        default:
            len = 1 + (r >> 8) % 8;
        }
        len = len < left ? len : left;
        pieces.push_back(len);
        left -= len;
    }
    return pieces;
}

std::string written(vkr_pool *p, const vkr_xml_doc *doc, int style)
{
    const char *buf = nullptr;
    size_t len = 0;
    vkr_xml_to_text(p, doc->root, style, doc->namespaces, nullptr, &buf, &len);
    fuzz::check(buf != nullptr && strlen(buf) == len, "written length differs from the text");
    return std::string(buf, len);
}

void write_every_way(vkr_pool *p, const vkr_xml_doc *doc)
{
    constexpr int styles[] = {VKR_XML_X2T_FULL, VKR_XML_X2T_INNER, VKR_XML_X2T_LANG_INNER,
                              VKR_XML_X2T_FULL_NS_LANG, VKR_XML_X2T_PARSED};
    // A namespace map that renumbers every namespace, as a caller merging
    // documents would.
    std::vector<int> ns_map(static_cast<size_t>(doc->namespaces->nelts));
    for (size_t i = 0; i < ns_map.size(); ++i)
        ns_map[i] = static_cast<int>(ns_map.size() - i);
    for (int style : styles) {
        const char *buf = nullptr;
        size_t len = 0;
        vkr_xml_to_text(p, doc->root, style, doc->namespaces, ns_map.data(), &buf, &len);
        fuzz::check(buf != nullptr && strlen(buf) == len, "written length differs from the text");
        for (const vkr_xml_elem *child = doc->root->first_child; child; child = child->next)
            vkr_xml_to_text(p, child, style, doc->namespaces, nullptr, &buf, &len);
    }
    vkr_xml_empty_elem(p, doc->root);
}

// The parser takes names by the rules of the input's encoding, which in
// its UTF-16 input are not quite those of UTF-8: a name it took from a
// UTF-16 document it may refuse once written as UTF-8. True when every
// element and attribute name of the tree is a name the parser takes in
// UTF-8, so that a refusal of the written text is the writer's fault.
bool names_parse_as_utf8(vkr_pool *p, const vkr_xml_elem *e)
{
    auto takes = [p](const char *name) {
        const std::string doc = std::string("<") + name + "/>";
        return parse(p, doc.c_str(), {doc.size()}).status == VKR_SUCCESS;
    };
    for (; e; e = e->next) {
        if (!takes(e->name))
            return false;
        for (const vkr_xml_attr *a = e->attr; a; a = a->next)
            if (!takes(a->name))
                return false;
        if (!names_parse_as_utf8(p, e->first_child))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vkr_pool *p = fuzz::input_pool();
    const std::string text(reinterpret_cast<const char *>(data), size);

    const parse_result whole = parse(p, text.data(), {size});
    const parse_result chunked = parse(p, text.data(), cut(size, size ? data[size - 1] : 0));
    if (whole.status != chunked.status) {
        char why[200];
        vkr_xml_parser_geterror(whole.status == VKR_SUCCESS ? chunked.parser : whole.parser, why,
                                sizeof why);
        fuzz::fail("chunked parse differs from whole parse", why);
    }

    char errbuf[200];
    vkr_xml_parser_geterror(whole.parser, errbuf, sizeof errbuf);
    fuzz::check(vkr_xml_parser_feed(whole.parser, "<x/>", 4) == VKR_STATUS_XML_ERROR,
                "a parser takes input after it finished or failed");

    if (whole.status == VKR_SUCCESS) {
        fuzz::check(whole.doc->root != nullptr, "a parsed document has no root");
        const std::string a = written(p, whole.doc, VKR_XML_X2T_FULL_NS_LANG);
        const std::string b = written(p, chunked.doc, VKR_XML_X2T_FULL_NS_LANG);
        if (a != b)
            fuzz::fail("chunked parse builds another tree", a + " | " + b);
        // What the writer makes of a document is a document again.
        const parse_result again = parse(p, a.c_str(), {a.size()});
        if (again.status != VKR_SUCCESS && names_parse_as_utf8(p, whole.doc->root)) {
            char why[200];
            vkr_xml_parser_geterror(again.parser, why, sizeof why);
            fuzz::fail("written document does not parse", a + " | " + why);
        }

        write_every_way(p, whole.doc);
        vkr_xml_quote_elem(p, whole.doc->root);
        write_every_way(p, whole.doc);
    }
    vkr_pool_destroy(p);
    return 0;
}
