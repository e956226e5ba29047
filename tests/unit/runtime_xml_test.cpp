// The XML tree: elements, attributes, text, namespaces and xml:lang, parse
// errors with their position, the refusal of entity declarations, and
// writing trees back out.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "vkr_xml.h"

namespace {

// Checks the XML parser, the tree it builds, its error texts and the writing of trees. The parse
// helper creates a parser in the fixture's pool, feeds it, always finishes it and returns the
// final status. Trees are then examined directly, flattened by describe for comparison, or written
// by to_text. Round-trip tests chain these: parse, write, parse again and compare the
// descriptions, which name namespaces by URI because ids and prefixes may differ between
// documents.
struct XmlTest : ::testing::Test {
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_terminate();
    }

    // Parses text fed in pieces of step bytes; the status of done.
    vkr_status parse(const std::string &text, vkr_xml_doc **doc, size_t step = 0,
                     std::string *error = nullptr)
    {
        vkr_xml_parser *parser = vkr_xml_parser_create(pool);
        EXPECT_NE(parser, nullptr);
        // A step of 0 feeds the whole text at once. An empty text is never fed, as the loop does
        // not run, so the missing root is reported by done alone.
        if (step == 0)
            step = text.size() ? text.size() : 1;
        vkr_status rv = VKR_SUCCESS;
        // Stops at the first refused piece; the minimum trims the last one, so 10 bytes in steps
        // of 7 go in as 7 and 3.
        for (size_t off = 0; off < text.size() && rv == VKR_SUCCESS; off += step)
            rv = vkr_xml_parser_feed(parser, text.data() + off, std::min(step, text.size() - off));
        // Finishing is tried even after a failed feed, and must then fail too. That is why callers
        // need only this status.
        const vkr_status done = vkr_xml_parser_done(parser, doc);
        if (rv != VKR_SUCCESS) {
            EXPECT_EQ(done, VKR_STATUS_XML_ERROR);
        }
        // Read after done, because errors such as a missing end tag show up only at the end of the
        // input.
        if (error) {
            char buf[256];
            *error = vkr_xml_parser_geterror(parser, buf, sizeof buf);
        }
        return done;
    }

    static std::string text_of(const vkr_text_header &h)
    {
        std::string s;
        // Text between two tags may be stored in several chunks, depending on how the input was
        // cut. Joining them makes different feeds comparable.
        for (const vkr_text *t = h.first; t; t = t->next)
            s += t->text;
        return s;
    }

    static std::string uri(const vkr_xml_doc *doc, int ns)
    {
        // A negative id means no namespace and must not be used as an index into the array.
        return ns < 0 ? "(none)" : vkr_xml_get_uri_item(doc->namespaces, ns);
    }

    // A canonical description of a tree: names with namespace URIs, language,
    // attributes, and texts, so that two parses can be compared.
    static std::string describe(const vkr_xml_doc *doc, const vkr_xml_elem *e)
    {
        // Text after a child's end tag hangs on that child, not on the parent, so it is read from
        // c->following_cdata. For <a>x<b/>y</a> the result is "{(none)}a [x] ({(none)}b []) [y]".
        // The function calls itself once per level, so it suits only shallow trees.
        std::string s = "{" + uri(doc, e->ns) + "}" + e->name;
        if (e->lang)
            s += std::string(" lang=") + e->lang;
        for (const vkr_xml_attr *a = e->attr; a; a = a->next)
            s += " @{" + uri(doc, a->ns) + "}" + a->name + "=" + a->value;
        s += " [" + text_of(e->first_cdata) + "]";
        for (const vkr_xml_elem *c = e->first_child; c; c = c->next)
            s += " (" + describe(doc, c) + ") [" + text_of(c->following_cdata) + "]";
        return s;
    }

    std::string to_text(const vkr_xml_elem *e, int style, vkr_array *ns = nullptr,
                        int *map = nullptr)
    {
        const char *buf = nullptr;
        size_t size = 0;
        vkr_xml_to_text(pool, e, style, ns, map, &buf, &size);
        // The reported size must not count the terminating NUL.
        EXPECT_EQ(strlen(buf), size);
        return buf;
    }
};

const char *const propfind =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:example:z\" xml:lang=\"en\">"
    "<D:prop><z:size unit=\"b\" z:kind=\"x &amp; y\">12 &lt; 13</z:size>"
    "<D:getetag/><z:note xml:lang=\"fr\" xml:space=\"preserve\">été</z:note></D:prop>"
    " tail</D:propfind>";

TEST_F(XmlTest, BuildsTheTreeWithNamespacesAndLanguage)
{
    vkr_xml_doc *doc = nullptr;
    ASSERT_EQ(parse(propfind, &doc), VKR_SUCCESS);
    ASSERT_NE(doc, nullptr);
    // Namespace ids are indexes into this array. "DAV:" sits at its fixed id and the other URI
    // takes the next free place.
    ASSERT_EQ(doc->namespaces->nelts, 2);
    EXPECT_STREQ(vkr_xml_get_uri_item(doc->namespaces, VKR_XML_NS_DAV_ID), "DAV:");
    EXPECT_STREQ(vkr_xml_get_uri_item(doc->namespaces, 1), "urn:example:z");

    const vkr_xml_elem *root = doc->root;
    EXPECT_STREQ(root->name, "propfind");
    EXPECT_EQ(root->ns, VKR_XML_NS_DAV_ID);
    EXPECT_STREQ(root->lang, "en");
    EXPECT_EQ(root->attr, nullptr); // declarations and xml:lang are not attributes
    EXPECT_EQ(root->parent, nullptr);
    // " tail" stands after </D:prop>, so it belongs to that child and not to the text of the root.
    EXPECT_EQ(text_of(root->first_child->following_cdata), " tail");

    const vkr_xml_elem *prop = root->first_child;
    EXPECT_STREQ(prop->name, "prop");
    EXPECT_EQ(prop->parent, root);
    EXPECT_EQ(prop, root->last_child);
    const vkr_xml_elem *size = prop->first_child;
    EXPECT_STREQ(size->name, "size");
    EXPECT_EQ(size->ns, 1);
    EXPECT_STREQ(size->lang, "en"); // inherited
    EXPECT_EQ(text_of(size->first_cdata), "12 < 13");
    ASSERT_NE(size->attr, nullptr);
    EXPECT_STREQ(size->attr->name, "unit");
    EXPECT_EQ(size->attr->ns, VKR_XML_NS_NONE); // unprefixed attributes have no namespace
    ASSERT_NE(size->attr->next, nullptr);
    EXPECT_STREQ(size->attr->next->name, "kind");
    EXPECT_EQ(size->attr->next->ns, 1);
    EXPECT_STREQ(size->attr->next->value, "x & y");

    const vkr_xml_elem *etag = size->next;
    EXPECT_STREQ(etag->name, "getetag");
    EXPECT_TRUE(vkr_xml_elem_is_empty(etag));
    const vkr_xml_elem *note = etag->next;
    EXPECT_STREQ(note->lang, "fr");
    // In UTF-8 each é is the two bytes C3 A9.
    EXPECT_EQ(text_of(note->first_cdata), "\xc3\xa9t\xc3\xa9");
    ASSERT_NE(note->attr, nullptr);
    // Only xml:lang moves into the lang field. xml:space stays an ordinary attribute that keeps
    // its prefix in the name and has no namespace id.
    EXPECT_STREQ(note->attr->name, "xml:space");
    EXPECT_EQ(note->attr->ns, VKR_XML_NS_NONE);
    EXPECT_EQ(note->next, nullptr);
    EXPECT_EQ(prop->last_child, note);
}

TEST_F(XmlTest, DefaultNamespacesAndTheirRemoval)
{
    vkr_xml_doc *doc = nullptr;
    // xmlns="" switches the default off for b and its child c, and d, after b has closed, is in
    // urn:a again. p:e uses a prefix declared on itself and ends up in the same namespace as a,
    // while f takes the new default.
    ASSERT_EQ(parse("<a xmlns=\"urn:a\" plain=\"1\"><b xmlns=\"\"><c/></b><d/>"
                    "<p:e xmlns:p=\"urn:a\" xmlns=\"urn:other\"><f/></p:e></a>",
                    &doc),
              VKR_SUCCESS);
    EXPECT_EQ(describe(doc, doc->root),
              "{urn:a}a @{(none)}plain=1 [] ({(none)}b [] ({(none)}c []) []) [] ({urn:a}d []) [] "
              "({urn:a}e [] ({urn:other}f []) []) []");
}

TEST_F(XmlTest, FeedingInPiecesGivesTheSameTree)
{
    vkr_xml_doc *whole = nullptr;
    ASSERT_EQ(parse(propfind, &whole), VKR_SUCCESS);
    // Steps of one byte cut through tags, through "&amp;" and between the two bytes of é, so the
    // parser has to carry unfinished input from one feed to the next.
    for (size_t step : {1, 2, 7, 64}) {
        vkr_xml_doc *pieces = nullptr;
        ASSERT_EQ(parse(propfind, &pieces, step), VKR_SUCCESS) << step;
        EXPECT_EQ(describe(pieces, pieces->root), describe(whole, whole->root)) << step;
    }
}

TEST_F(XmlTest, ErrorsNameTheirPositionAndReason)
{
    // Lines and columns count from 1. In "<a><b></a>" column 9 is the name inside the wrong end
    // tag. In the row with ten prefixed attributes, <a xmlns="urn:x"> takes 17 characters, so <b
    // starts at column 18. Attributes are compared by namespace URI, which is why p:n3 and q:n3
    // clash. The entity rows must fail on the declaration itself, not on its later use.
    const struct {
        const char *doc;
        const char *in_text; // a part of the error text
    } cases[] = {
        {"<a><b></a>", "line 1, column 9: mismatched tag"},
        {"<a>\n  <b>\n</a>", "line 3, column 3: mismatched tag"},
        {"<x:a/>", "line 1, column 1: an undefined namespace prefix was used"},
        {"<a xmlns:p=\"urn:p\"><q:b/></a>", "an undefined namespace prefix was used"},
        {"<a b:c=\"1\"/>", "an undefined namespace prefix was used"},
        {"<a xmlns:p=\"\"/>", "a namespace declaration binds an empty or reserved name"},
        {"<a xmlns:xml=\"urn:not-xml\"/>",
         "a namespace declaration binds an empty or reserved name"},
        {"<a xmlns:x=\"http://www.w3.org/XML/1998/namespace\"/>", "reserved name"},
        {"<a:b:c xmlns:a=\"urn:a\"/>", "not a valid qualified name"},
        {"<a xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:b=\"1\" q:b=\"2\"/>",
         "line 1, column 1: an element has the same namespaced attribute twice"},
        {"<a xmlns=\"urn:x\"><b xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:n0=\"\" p:n1=\"\" p:n2=\"\" "
         "p:n3=\"\" p:n4=\"\" p:n5=\"\" p:n6=\"\" p:n7=\"\" p:n8=\"\" q:n3=\"\"/></a>",
         "line 1, column 18: an element has the same namespaced attribute twice"},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "entity declarations are not allowed"},
        {"<!DOCTYPE a [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><a>&ext;</a>",
         "entity declarations are not allowed"},
        {"<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<l>&b;</l>",
         "entity declarations are not allowed"},
        {"<a>&undefined;</a>", "undefined entity"},
        {"", "no element found"},
        {"<a>", "no element found"},
        {"<a/><b/>", "junk after document element"},
        {"<?xml version=\"1.0\" encoding=\"klingon\"?><a/>", "unknown encoding"},
    };
    for (const auto &c : cases) {
        // Starts as a non-null marker that is never followed, so the null check shows that a
        // failed parse resets the output.
        vkr_xml_doc *doc = reinterpret_cast<vkr_xml_doc *>(1);
        std::string error;
        EXPECT_EQ(parse(c.doc, &doc, 0, &error), VKR_STATUS_XML_ERROR) << c.doc;
        EXPECT_EQ(doc, nullptr) << c.doc;
        EXPECT_NE(error.find(c.in_text), std::string::npos) << c.doc << " gave: " << error;
    }
}

TEST_F(XmlTest, AttributesDifferByNamespaceOrName)
{
    // One local name in two namespaces, or once with and once without a
    // namespace, is two attributes; so are many names under one prefix.
    std::string many = "<a xmlns:p=\"urn:x\"";
    // Forty distinct names under one prefix must not be taken for duplicates, even when one begins
    // with another, such as n1 and n10.
    for (int i = 0; i < 40; ++i)
        many += " p:n" + std::to_string(i) + "=\"\"";
    many += "/>";
    const std::string two_namespaces =
        "<a xmlns:p=\"urn:x\" xmlns:q=\"urn:y\" p:b=\"1\" q:b=\"2\" b=\"3\"/>";
    for (const std::string &doc : {two_namespaces, many}) {
        vkr_xml_doc *parsed = nullptr;
        std::string error;
        EXPECT_EQ(parse(doc, &parsed, 0, &error), VKR_SUCCESS) << doc << ": " << error;
    }
}

TEST_F(XmlTest, AParserStaysFailedAndFinished)
{
    vkr_xml_parser *parser = vkr_xml_parser_create(pool);
    char buf[200];
    // Asking before anything has failed is allowed and gives a fixed text.
    EXPECT_STREQ(vkr_xml_parser_geterror(parser, buf, sizeof buf), "No XML parser error");
    EXPECT_EQ(vkr_xml_parser_feed(parser, "<a></b>", 7), VKR_STATUS_XML_ERROR);
    // This document is well formed, yet it is refused: after one error the parser stays failed,
    // and done accepts a null output pointer in that state.
    EXPECT_EQ(vkr_xml_parser_feed(parser, "<a/>", 4), VKR_STATUS_XML_ERROR);
    EXPECT_EQ(vkr_xml_parser_done(parser, nullptr), VKR_STATUS_XML_ERROR);
    EXPECT_NE(std::string(vkr_xml_parser_geterror(parser, buf, sizeof buf)).find("mismatched"),
              std::string::npos);
    // A short buffer holds the start of the text.
    char tiny[8];
    // Seven characters and the terminating NUL fill the 8 bytes, so a cut text is still a valid
    // string.
    EXPECT_EQ(strlen(vkr_xml_parser_geterror(parser, tiny, sizeof tiny)), 7u);

    vkr_xml_parser *ok = vkr_xml_parser_create(pool);
    ASSERT_EQ(vkr_xml_parser_feed(ok, "<a/>", 4), VKR_SUCCESS);
    vkr_xml_doc *doc = nullptr;
    ASSERT_EQ(vkr_xml_parser_done(ok, &doc), VKR_SUCCESS);
    ASSERT_NE(doc, nullptr);
    // A finished parser takes no more input, even though it succeeded; another document needs
    // another parser.
    EXPECT_EQ(vkr_xml_parser_feed(ok, "<b/>", 4), VKR_STATUS_XML_ERROR);
}

TEST_F(XmlTest, WritingStylesAndRoundTrips)
{
    vkr_xml_doc *doc = nullptr;
    ASSERT_EQ(parse(propfind, &doc), VKR_SUCCESS);
    const vkr_xml_elem *root = doc->root;
    const vkr_xml_elem *prop = root->first_child;

    // This style writes prefixes made from the namespace ids, ns0 and ns1, but declares neither,
    // so the output does not stand on its own.
    EXPECT_EQ(to_text(prop, VKR_XML_X2T_FULL),
              "<ns0:prop><ns1:size unit=\"b\" ns1:kind=\"x &amp; y\">12 &lt; 13</ns1:size>"
              "<ns0:getetag/><ns1:note xml:lang=\"fr\" xml:space=\"preserve\">\xc3\xa9t\xc3\xa9"
              "</ns1:note></ns0:prop>");
    EXPECT_EQ(to_text(prop->first_child, VKR_XML_X2T_INNER), "12 &lt; 13");
    // The outer element is left out, so its language is copied to the children that lack one: size
    // and getetag receive "en", while note keeps its own "fr".
    EXPECT_EQ(to_text(prop, VKR_XML_X2T_LANG_INNER),
              "<ns1:size xml:lang=\"en\" unit=\"b\" ns1:kind=\"x &amp; y\">12 &lt; 13</ns1:size>"
              "<ns0:getetag xml:lang=\"en\"/><ns1:note xml:lang=\"fr\" xml:space=\"preserve\">"
              "\xc3\xa9t\xc3\xa9</ns1:note>");
    // Each URI in the array is declared, including "DAV:", which this element does not use, and
    // the inherited language is written out.
    EXPECT_EQ(to_text(prop->first_child, VKR_XML_X2T_FULL_NS_LANG, doc->namespaces),
              "<ns1:size xmlns:ns0=\"DAV:\" xmlns:ns1=\"urn:example:z\" xml:lang=\"en\" unit=\"b\" "
              "ns1:kind=\"x &amp; y\">12 &lt; 13</ns1:size>");
    // The map turns a namespace id into a prefix number: id 0 becomes ns7 and id 1 becomes ns3. It
    // needs one entry for each URI in the array.
    int map[] = {7, 3};
    EXPECT_EQ(to_text(prop->first_child->next, VKR_XML_X2T_FULL_NS_LANG, doc->namespaces, map),
              "<ns7:getetag xmlns:ns7=\"DAV:\" xmlns:ns3=\"urn:example:z\" xml:lang=\"en\"/>");

    // The self-contained styles parse back into the same tree.
    const char *const sources[] = {
        propfind,
        "<a xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" xmlns=\"urn:d\"><p:b q:k=\"v\"/><c "
        "xmlns=\"\"/></a>",
        "<r xml:lang=\"de\"><s xmlns:n=\"urn:n\"><n:t xml:lang=\"it\">x</n:t></s><n:u "
        "xmlns:n=\"urn:m\"/></r>",
    };
    for (const char *source : sources) {
        vkr_xml_doc *original = nullptr;
        ASSERT_EQ(parse(source, &original), VKR_SUCCESS) << source;
        for (int style : {VKR_XML_X2T_FULL_NS_LANG, VKR_XML_X2T_PARSED}) {
            const std::string text = to_text(original->root, style, original->namespaces);
            vkr_xml_doc *again = nullptr;
            std::string error;
            ASSERT_EQ(parse(text, &again, 0, &error), VKR_SUCCESS) << text << "\n" << error;
            EXPECT_EQ(describe(again, again->root), describe(original, original->root)) << text;
            // Writing the second tree must give the identical text, so prefixes and the order of
            // declarations do not drift from one round to the next.
            EXPECT_EQ(to_text(again->root, style, again->namespaces), text);
        }
    }
}

TEST_F(XmlTest, WritingEscapesWhatTheParserWouldChange)
{
    // Characters given as references come back as references.
    const std::string source =
        "<r a=\"q&quot;&lt;&amp;&#9;&#10;&#13;\" b='&apos;'>x &amp;&lt;&gt; &#13;y"
        "<![CDATA[<raw>&]]></r>";
    vkr_xml_doc *doc = nullptr;
    ASSERT_EQ(parse(source, &doc), VKR_SUCCESS);
    // The tree holds decoded characters; escaping happens again only on output.
    EXPECT_STREQ(doc->root->attr->value, "q\"<&\t\n\r");
    const std::string text = to_text(doc->root, VKR_XML_X2T_PARSED);
    // Tab, newline and carriage return in an attribute stay references, since a parser turns the
    // plain characters into spaces; in text a plain carriage return would come back as a newline.
    // The apostrophe needs no escape inside double quotes, and the CDATA section returns as
    // ordinary escaped text.
    EXPECT_EQ(text, "<r a=\"q&quot;&lt;&amp;&#9;&#10;&#13;\" b=\"'\">x &amp;&lt;&gt; &#13;y"
                    "&lt;raw&gt;&amp;</r>");
    vkr_xml_doc *again = nullptr;
    ASSERT_EQ(parse(text, &again), VKR_SUCCESS);
    EXPECT_EQ(describe(again, again->root), describe(doc, doc->root));
}

TEST_F(XmlTest, DeepDocumentsNeedNoDeepStack)
{
    // One stack frame per level could exhaust the stack at this depth, so parsing, writing and
    // quoting must all manage without it. describe is not used here because it recurses.
    const int depth = 100000;
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    // Without some text the innermost element would be written as "<a/>" and the output would
    // differ from the input.
    text += "x";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    vkr_xml_doc *doc = nullptr;
    ASSERT_EQ(parse(text, &doc), VKR_SUCCESS);
    EXPECT_EQ(to_text(doc->root, VKR_XML_X2T_FULL), text);
    vkr_xml_quote_elem(pool, doc->root);
}

TEST_F(XmlTest, QuotingHelpers)
{
    const struct {
        const char *in;
        int quotes;
        const char *out;
    } cases[] = {
        {"plain", 0, "plain"},
        {"a<b>c&d", 0, "a&lt;b&gt;c&amp;d"},
        {"say \"hi\"", 0, "say \"hi\""},
        {"say \"hi\"", 1, "say &quot;hi&quot;"},
        {"", 1, ""},
        {"&&", 1, "&amp;&amp;"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vkr_xml_quote_string(pool, c.in, c.quotes), c.out) << c.in;
    const char *unchanged = "nothing to do";
    // Compares addresses: when there is nothing to escape, the input itself comes back. Callers
    // must not take the result for a fresh copy.
    EXPECT_EQ(vkr_xml_quote_string(pool, unchanged, 1), unchanged);

    vkr_xml_doc *doc = nullptr;
    ASSERT_EQ(parse("<r k=\"&quot;v&quot;\">a&amp;b<c>&lt;</c>&gt;</r>", &doc), VKR_SUCCESS);
    // Changes the tree in place and reaches attributes, inner text, children and the text that
    // follows them.
    vkr_xml_quote_elem(pool, doc->root);
    EXPECT_STREQ(doc->root->attr->value, "&quot;v&quot;");
    EXPECT_EQ(text_of(doc->root->first_cdata), "a&amp;b");
    EXPECT_EQ(text_of(doc->root->first_child->first_cdata), "&lt;");
    EXPECT_EQ(text_of(doc->root->first_child->following_cdata), "&gt;");

    // Only the name is written; the attribute and the content of r are left out.
    EXPECT_STREQ(vkr_xml_empty_elem(pool, doc->root), "<r/>");
    ASSERT_EQ(parse("<D:x xmlns:D=\"DAV:\"/>", &doc), VKR_SUCCESS);
    EXPECT_STREQ(vkr_xml_empty_elem(pool, doc->root), "<ns0:x/>");

    vkr_array *uris = vkr_array_make(pool, 1, sizeof(const char *));
    EXPECT_EQ(vkr_xml_insert_uri(uris, "DAV:"), 0);
    EXPECT_EQ(vkr_xml_insert_uri(uris, "urn:x"), 1);
    // A known URI returns its existing index and is not added again, so the count stays at 2.
    EXPECT_EQ(vkr_xml_insert_uri(uris, "DAV:"), 0);
    EXPECT_EQ(uris->nelts, 2);

    // Starting from a zeroed header, the first append must set both first and last, and later ones
    // extend the list at last.
    vkr_text_header h{};
    vkr_text_append(pool, &h, "one ");
    vkr_text_append(pool, &h, "two");
    EXPECT_EQ(text_of(h), "one two");
    EXPECT_STREQ(h.last->text, "two");
}

TEST_F(XmlTest, ParsesAFileInSmallReads)
{
    // mkstemp writes the chosen name over the X characters, so the path has to be a writable
    // array.
    char path[] = "/tmp/vkr_xml_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = propfind;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);

    vkr_file *file = nullptr;
    ASSERT_EQ(vkr_file_open(&file, path, VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, pool), VKR_SUCCESS);
    vkr_xml_parser *parser = nullptr;
    vkr_xml_doc *doc = nullptr;
    // Reads of 5 bytes split tags and references across buffers, and the tree must still equal the
    // one parsed from memory.
    ASSERT_EQ(vkr_xml_parse_file(pool, &parser, &doc, file, 5), VKR_SUCCESS);
    ASSERT_NE(parser, nullptr);
    vkr_xml_doc *direct = nullptr;
    ASSERT_EQ(parse(text, &direct), VKR_SUCCESS);
    EXPECT_EQ(describe(doc, doc->root), describe(direct, direct->root));

    // A malformed file reports through the parser it hands back.
    ASSERT_EQ(vkr_file_close(file), VKR_SUCCESS);
    // The first 20 bytes end right after version="1.0" and its space, inside the XML declaration,
    // so no root element is left.
    ASSERT_EQ(truncate(path, 20), 0);
    ASSERT_EQ(vkr_file_open(&file, path, VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, pool), VKR_SUCCESS);
    EXPECT_EQ(vkr_xml_parse_file(pool, &parser, &doc, file, 0), VKR_STATUS_XML_ERROR);
    // doc still pointed to the first tree, so null shows that the failed call reset it.
    EXPECT_EQ(doc, nullptr);
    char buf[200];
    // The parser is handed back even on failure, as it is the only source of the error text.
    EXPECT_NE(std::string(vkr_xml_parser_geterror(parser, buf, sizeof buf)).find("line"),
              std::string::npos);
    vkr_file_close(file);
    unlink(path);
}

} // namespace
