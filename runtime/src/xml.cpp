// XML documents as trees in a pool, parsed by expat.
//
// Namespaces are resolved here rather than by expat so that the tree keeps
// each element's scope of prefix bindings. Element and attribute names are
// local names with an index into doc->namespaces (VKR_XML_NS_NONE when
// they have no namespace; an unprefixed attribute never has one). xmlns
// declarations become scopes, not attributes; xml:lang becomes elem->lang;
// other names with the reserved "xml" prefix are kept whole ("xml:space")
// with no namespace index, so that no ns<N> prefix is ever bound to the
// XML namespace when the tree is written out.
//
// Documents that declare entities are refused: a request body has no use
// for them, and refusing them rules out entity expansion attacks whatever
// expat's own limits are. External entities are never read.
#include <expat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vkr_hash.h"
#include "vkr_xml.h"

// Feeds XML bytes to expat and builds a tree of elements, attributes and text in one pool, then
// writes such trees back as text. The feed and done calls drive expat, whose handlers extend the
// tree at cur_elem and resolve prefixes against a chain of scopes that children share with their
// parents. The first error is stored in the parser, stops expat and makes later feed and done
// calls fail, so a partial tree is not handed out. Writing walks the tree twice through the same
// templates, first to measure, then to copy into one exact buffer.
struct vkr_xml_ns_scope {
    const char *prefix; // "" for the default namespace
    const char *uri;    // "" when the declaration removes the default
    int ns;             // index into the namespaces, or VKR_XML_NS_NONE
    vkr_xml_ns_scope *next;
};

namespace {

constexpr std::string_view xml_namespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view xmlns_namespace = "http://www.w3.org/2000/xmlns/";

enum class parse_error {
    // Must stay first: the parser is allocated zeroed and creation does not set error, so zero has
    // to mean no error.
    none,
    expat,               // expat's own code
    unknown_prefix,      // a prefix with no binding in scope
    bad_declaration,     // xmlns:p="" or a reserved prefix or namespace misused
    bad_name,            // not a qualified name ("a:b:c", ":a", "a:")
    duplicate_attribute, // two prefixes for one namespace, one local name
    entity_declared,     // <!ENTITY ...>
    read_failed,         // the file could not be read
    after_end,           // input after vkr_xml_parser_done
};

} // namespace

// Lives in the pool p together with the document. Only xp is owned by expat, which is why it alone
// needs a cleanup; a null xp means expat has been released.
struct vkr_xml_parser {
    vkr_pool *p;
    vkr_xml_doc *doc;
    // The innermost open element; null before the root starts and after it ends.
    vkr_xml_elem *cur_elem;
    XML_Parser xp;
    parse_error error;
    XML_Error expat_error;
    // Where the error happened, both counted from 1. Errors set without fail or note_expat_error
    // leave them at 0.
    unsigned long line;
    unsigned long column;
    bool finished;
};

namespace {

// Runs as a pool cleanup and through release_expat. Clearing xp makes a second run do nothing and
// tells the other functions that expat is gone.
vkr_status free_expat(void *data)
{
    auto *parser = static_cast<vkr_xml_parser *>(data);
    if (parser->xp) {
        XML_ParserFree(parser->xp);
        parser->xp = nullptr;
    }
    return VKR_SUCCESS;
}

// Frees expat as soon as parsing has ended instead of holding it until the pool goes. The data and
// function are the pair registered in vkr_xml_parser_create.
void release_expat(vkr_xml_parser *parser)
{
    if (parser->xp)
        vkr_pool_cleanup_run(parser->p, parser, free_expat);
}

// Our own error: remember where it happened and stop expat.
void fail(vkr_xml_parser *parser, parse_error error)
{
    // Only the first error is kept, with its position, so that the message names the cause and not
    // a consequence.
    if (parser->error != parse_error::none)
        return;
    parser->error = error;
    if (parser->xp) {
        parser->line = XML_GetCurrentLineNumber(parser->xp);
        // Expat counts lines from 1 but columns from 0, hence the added 1.
        parser->column = XML_GetCurrentColumnNumber(parser->xp) + 1;
        // XML_FALSE makes the stop final, not a pause. Expat may still deliver some calls after
        // it, so the handlers check error themselves.
        XML_StopParser(parser->xp, XML_FALSE);
    }
}

// Must run before release_expat, since the code and position are read from xp. When fail has
// stopped expat, XML_Parse reports an error as well; the early return keeps the real reason.
void note_expat_error(vkr_xml_parser *parser)
{
    if (parser->error != parse_error::none || !parser->xp)
        return;
    parser->error = parse_error::expat;
    parser->expat_error = XML_GetErrorCode(parser->xp);
    parser->line = XML_GetCurrentLineNumber(parser->xp);
    parser->column = XML_GetCurrentColumnNumber(parser->xp) + 1;
}

// Searches from the newest binding outwards, so an inner declaration hides an outer one for the
// same prefix. The empty prefix finds the default namespace, which can be a binding without an
// index where xmlns="" removed it.
const vkr_xml_ns_scope *find_scope(const vkr_xml_elem *elem, std::string_view prefix)
{
    for (const vkr_xml_ns_scope *s = elem->ns_scope; s; s = s->next)
        if (prefix == s->prefix)
            return s;
    return nullptr;
}

// Splits a qualified name; false when it is not one.
bool split_name(std::string_view name, std::string_view &prefix, std::string_view &local)
{
    // Cuts at the first colon and refuses a second one: "a:b:c" gives prefix "a" and local "b:c",
    // which fails the last test.
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
        prefix = {};
        local = name;
        return !name.empty();
    }
    prefix = name.substr(0, colon);
    local = name.substr(colon + 1);
    return !prefix.empty() && !local.empty() && local.find(':') == std::string_view::npos;
}

// Binds the xmlns attributes of atts into elem's scope; false on a bad one.
bool declare_namespaces(vkr_xml_parser *parser, vkr_xml_elem *elem, const XML_Char **atts)
{
    // Expat passes names and values in turn, ended by a null name, hence the step of 2.
    for (const XML_Char **a = atts; a[0]; a += 2) {
        const std::string_view name(a[0]), uri(a[1]);
        std::string_view prefix;
        if (name == "xmlns")
            prefix = "";
        else if (name.starts_with("xmlns:"))
            prefix = name.substr(6);
        else
            continue;
        if (prefix == "xml") {
            // No scope is made even when the URI is right, because resolve handles the "xml"
            // prefix without looking at the scopes.
            if (uri != xml_namespace)
                return false;
            continue; // bound by definition
        }
        // Only the default namespace may be removed with an empty URI. The reserved URIs are
        // refused here, so no declaration can give them an index.
        if (prefix == "xmlns" || prefix.find(':') != std::string_view::npos ||
            (!prefix.empty() && uri.empty()) || uri == xml_namespace || uri == xmlns_namespace)
            return false;
        auto *scope =
            static_cast<vkr_xml_ns_scope *>(vkr_palloc(parser->p, sizeof(vkr_xml_ns_scope)));
        // Expat's strings last only for the handler call, while the scope lives as long as the
        // tree, so both strings are copied.
        scope->prefix = vkr_pstrmemdup(parser->p, prefix.data(), prefix.size());
        scope->uri = vkr_pstrdup(parser->p, a[1]);
        // Passes the pool copy and not a[1], because the array keeps the pointer it is given. Two
        // prefixes for one URI get the same index, which is what has_duplicate_attribute compares.
        scope->ns =
            uri.empty() ? VKR_XML_NS_NONE : vkr_xml_insert_uri(parser->doc->namespaces, scope->uri);
        // New bindings go in front of the inherited chain. Its nodes are shared with the parent
        // and siblings, so they must not be changed.
        scope->next = elem->ns_scope;
        elem->ns_scope = scope;
    }
    return true;
}

// The namespace index of a qualified name seen on elem; names with the
// "xml" prefix stay whole, without an index.
bool resolve(vkr_xml_parser *parser, const vkr_xml_elem *elem, const char *qname, bool attribute,
             const char **local_out, int *ns_out)
{
    std::string_view prefix, local;
    if (!split_name(qname, prefix, local)) {
        fail(parser, parse_error::bad_name);
        return false;
    }
    if (prefix == "xml") {
        *local_out = vkr_pstrdup(parser->p, qname);
        *ns_out = VKR_XML_NS_NONE;
        return true;
    }
    *local_out = vkr_pstrmemdup(parser->p, local.data(), local.size());
    if (prefix.empty() && attribute) {
        *ns_out = VKR_XML_NS_NONE;
        return true;
    }
    const vkr_xml_ns_scope *scope = find_scope(elem, prefix);
    if (!scope) {
        // Without a binding a prefix is an error, but an unprefixed element is simply in no
        // namespace.
        if (!prefix.empty()) {
            fail(parser, parse_error::unknown_prefix);
            return false;
        }
        *ns_out = VKR_XML_NS_NONE;
        return true;
    }
    *ns_out = scope->ns;
    return true;
}

// Expat refuses the same attribute name twice; with namespaces, "p:x" and
// "q:x" are the same attribute as well when p and q name one namespace, and
// the tree (and anything written from it) would hold it twice. Many
// attributes are checked through a hash, so a long list costs no square.
bool has_duplicate_attribute(vkr_pool *p, const vkr_xml_elem *elem)
{
    // With 8 namespaced attributes the scan compares at most 28 pairs of names and allocates
    // nothing; from 9 on the hash is used.
    constexpr int scan_limit = 8;
    int count = 0;
    // Attributes without an index keep their names as written, so expat's own check for repeated
    // names already covers them.
    for (const vkr_xml_attr *a = elem->attr; a; a = a->next)
        if (a->ns >= 0)
            ++count;
    if (count < 2)
        return false;
    if (count <= scan_limit) {
        for (const vkr_xml_attr *a = elem->attr; a; a = a->next)
            for (const vkr_xml_attr *b = a->next; a->ns >= 0 && b; b = b->next)
                if (b->ns == a->ns && strcmp(a->name, b->name) == 0)
                    return true;
        return false;
    }
    vkr_hash *seen = vkr_hash_make(p);
    for (const vkr_xml_attr *a = elem->attr; a; a = a->next) {
        if (a->ns < 0)
            continue;
        // The index goes into the key so that equal local names stay apart: x gives "1 x" in
        // namespace 1 and "2 x" in namespace 2.
        const char *key = vkr_psprintf(p, "%d %s", a->ns, a->name);
        if (vkr_hash_get(seen, key, VKR_HASH_KEY_STRING))
            return true;
        vkr_hash_set(seen, key, VKR_HASH_KEY_STRING, a);
    }
    return false;
}

// Links a new element under cur_elem, makes it current, binds its xmlns attributes, then resolves
// its name and attributes. A failure leaves a half-filled element in the tree, but the stored
// error keeps vkr_xml_parser_done from returning the document.
extern "C" void on_start(void *user, const XML_Char *name, const XML_Char **atts)
{
    auto *parser = static_cast<vkr_xml_parser *>(user);
    if (parser->error != parse_error::none)
        return;
    vkr_pool *p = parser->p;
    auto *elem = static_cast<vkr_xml_elem *>(vkr_pcalloc(p, sizeof(vkr_xml_elem)));
    vkr_xml_elem *parent = parser->cur_elem;
    elem->parent = parent;
    if (parent) {
        // Scope chain and language start as the parent's own pointers and are replaced only if
        // this element declares something.
        elem->ns_scope = parent->ns_scope;
        elem->lang = parent->lang;
        if (parent->last_child)
            parent->last_child->next = elem;
        else
            parent->first_child = elem;
        // Besides making the next append cheap, last_child tells on_text which element the
        // following text comes after.
        parent->last_child = elem;
    } else {
        parser->doc->root = elem;
    }
    parser->cur_elem = elem;

    // All declarations are bound before any name is resolved, because they also count for the
    // element's own name and for attributes that stand before them in the tag.
    if (!declare_namespaces(parser, elem, atts)) {
        fail(parser, parse_error::bad_declaration);
        return;
    }
    if (!resolve(parser, elem, name, false, &elem->name, &elem->ns))
        return;

    // tail is the link to fill next, so the list keeps document order and the first attribute
    // needs no special case.
    vkr_xml_attr **tail = &elem->attr;
    for (const XML_Char **a = atts; a[0]; a += 2) {
        const std::string_view an(a[0]);
        if (an == "xmlns" || an.starts_with("xmlns:"))
            continue;
        if (an == "xml:lang") {
            // The fresh copy matters even when the text equals the parent's: put_start_tag
            // compares the pointers to see whether this element declared a language.
            elem->lang = vkr_pstrdup(p, a[1]);
            continue;
        }
        auto *attr = static_cast<vkr_xml_attr *>(vkr_pcalloc(p, sizeof(vkr_xml_attr)));
        if (!resolve(parser, elem, a[0], true, &attr->name, &attr->ns))
            return;
        attr->value = vkr_pstrdup(p, a[1]);
        *tail = attr;
        tail = &attr->next;
    }
    if (has_duplicate_attribute(p, elem))
        fail(parser, parse_error::duplicate_attribute);
}

// Closing the root sets cur_elem to null, after which on_text ignores its input.
extern "C" void on_end(void *user, const XML_Char *)
{
    auto *parser = static_cast<vkr_xml_parser *>(user);
    if (parser->error == parse_error::none && parser->cur_elem)
        parser->cur_elem = parser->cur_elem->parent;
}

// Expat may deliver one run of text in several calls; each piece becomes its own vkr_text, in
// order. s has no terminating null, so it is copied by length.
extern "C" void on_text(void *user, const XML_Char *s, int len)
{
    auto *parser = static_cast<vkr_xml_parser *>(user);
    vkr_xml_elem *elem = parser->cur_elem;
    if (parser->error != parse_error::none || !elem || len <= 0)
        return;
    // If a holds the text x, the child b and the text y, then x goes to a's first_cdata and y to
    // b's following_cdata.
    vkr_text_header *hdr =
        elem->last_child ? &elem->last_child->following_cdata : &elem->first_cdata;
    vkr_text_append(parser->p, hdr, vkr_pstrmemdup(parser->p, s, static_cast<size_t>(len)));
}

// Called for general and parameter entities alike. Character references and XML's predefined
// entities need no declaration, so documents may still use them.
extern "C" void on_entity_declaration(void *user, const XML_Char *, int, const XML_Char *, int,
                                      const XML_Char *, const XML_Char *, const XML_Char *,
                                      const XML_Char *)
{
    fail(static_cast<vkr_xml_parser *>(user), parse_error::entity_declared);
}

// ---- writing ----

// Writing happens twice over the same walk: once to measure, once to copy.
struct measure_sink {
    size_t size = 0;
    void put(std::string_view s) { size += s.size(); }
};

// Does no bounds check. The buffer fits because put_element makes the same calls for both sinks,
// so output must go through put and must not depend on which sink is in use.
struct copy_sink {
    char *at;
    void put(std::string_view s)
    {
        memcpy(at, s.data(), s.size());
        at += s.size();
    }
};

template <class Sink>
void put_number(Sink &out, int n)
{
    // A 32-bit int takes at most 11 characters and the null, so the number always fits and len is
    // its real length.
    char buf[16];
    const int len = snprintf(buf, sizeof buf, "%d", n);
    out.put(std::string_view(buf, static_cast<size_t>(len)));
}

// Text escapes &, < and > (and CR, which a parser would turn into LF);
// attribute values also the double quote and the white space that
// attribute normalisation would turn into spaces.
template <class Sink>
void put_escaped(Sink &out, std::string_view s, bool attribute)
{
    // run marks the start of the text not yet written. For "a<b" the match at i = 1 writes "a" and
    // the entity and sets run to 2; the last put writes "b".
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char *rep = nullptr;
        switch (s[i]) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '\r':
            rep = "&#13;";
            break;
        case '"':
            rep = attribute ? "&quot;" : nullptr;
            break;
        case '\n':
            rep = attribute ? "&#10;" : nullptr;
            break;
        case '\t':
            rep = attribute ? "&#9;" : nullptr;
            break;
        default:
            break;
        }
        if (!rep)
            continue;
        out.put(s.substr(run, i - run));
        out.put(rep);
        run = i + 1;
    }
    out.put(s.substr(run));
}

template <class Sink>
void put_text(Sink &out, const vkr_text_header &hdr)
{
    for (const vkr_text *t = hdr.first; t; t = t->next)
        if (t->text)
            put_escaped(out, t->text, false);
}

// The settings of one write, the same for both passes. A given ns_map turns a namespace index into
// the number written after "ns", so it needs an entry for each index that is written.
struct write_options {
    int style;
    const vkr_array *namespaces;
    const int *ns_map;
    const vkr_xml_elem *top;
};

template <class Sink>
void put_prefix(Sink &out, int ns, const write_options &opt)
{
    if (ns < 0)
        return;
    out.put("ns");
    // Index 2 is written as "ns2:" without a map, and as "ns5:" when ns_map[2] is 5.
    put_number(out, opt.ns_map ? opt.ns_map[ns] : ns);
    out.put(":");
}

template <class Sink>
void put_lang(Sink &out, const char *lang)
{
    out.put(" xml:lang=\"");
    put_escaped(out, lang, true);
    out.put("\"");
}

// Writes the tag with the declarations the style asks for, using generated prefixes instead of the
// document's own. An empty element is closed right here, so callers must not write an end tag for
// it.
template <class Sink>
void put_start_tag(Sink &out, const vkr_xml_elem *e, const write_options &opt)
{
    out.put("<");
    put_prefix(out, e->ns, opt);
    out.put(e->name ? e->name : "");

    // In this style the top element carries the whole namespace list and its language, inherited
    // or not, because its ancestors are not part of the output.
    if (e == opt.top && opt.style == VKR_XML_X2T_FULL_NS_LANG) {
        if (opt.namespaces)
            for (int i = 0; i < opt.namespaces->nelts; ++i) {
                out.put(" xmlns:ns");
                put_number(out, opt.ns_map ? opt.ns_map[i] : i);
                out.put("=\"");
                put_escaped(out, vkr_xml_get_uri_item(opt.namespaces, i), true);
                out.put("\"");
            }
        if (e->lang)
            put_lang(out, e->lang);
    } else if (e->lang && (e->parent == opt.top && opt.style == VKR_XML_X2T_LANG_INNER)) {
        put_lang(out, e->lang); // the language the contents had in place
    } else if (e->lang && (!e->parent || e->parent->lang != e->lang)) {
        put_lang(out, e->lang); // declared on this element
    }

    if (opt.style == VKR_XML_X2T_PARSED) {
        // The bindings this element made, in document order (the scope
        // chain holds them newest first), under the generated prefixes.
        const vkr_xml_ns_scope *inherited = e->parent ? e->parent->ns_scope : nullptr;
        size_t own = 0;
        // The chain runs from this element's bindings straight into the parent's, so stopping at
        // the parent's head counts only those made here.
        for (const vkr_xml_ns_scope *s = e->ns_scope; s && s != inherited; s = s->next)
            ++own;
        auto nth = [e](size_t n) {
            const vkr_xml_ns_scope *s = e->ns_scope;
            while (n--)
                s = s->next;
            return s;
        };
        // Say p and q are bound to u and then the default to v: own is 3 and the chain is default,
        // q, p. k = 2 writes u, k = 1 finds the same index at j = 2 and is skipped, k = 0 writes
        // v. Without the check one tag would declare the same generated prefix twice, which is not
        // well-formed.
        for (size_t k = own; k-- > 0;) {
            const vkr_xml_ns_scope *s = nth(k);
            // A removed default namespace has no index and so nothing to declare.
            bool written = s->ns < 0;
            for (size_t j = k + 1; j < own && !written; ++j)
                written = nth(j)->ns == s->ns;
            if (written)
                continue;
            out.put(" xmlns:ns");
            put_number(out, opt.ns_map ? opt.ns_map[s->ns] : s->ns);
            out.put("=\"");
            put_escaped(out, s->uri, true);
            out.put("\"");
        }
    }

    for (const vkr_xml_attr *a = e->attr; a; a = a->next) {
        out.put(" ");
        put_prefix(out, a->ns, opt);
        out.put(a->name ? a->name : "");
        out.put("=\"");
        put_escaped(out, a->value ? a->value : "", true);
        out.put("\"");
    }
    out.put(vkr_xml_elem_is_empty(e) ? "/>" : ">");
}

template <class Sink>
void put_end_tag(Sink &out, const vkr_xml_elem *e, const write_options &opt)
{
    out.put("</");
    put_prefix(out, e->ns, opt);
    out.put(e->name ? e->name : "");
    out.put(">");
}

// The contents of top: its text and its children with what follows each.
// Iterative (parent links) so that depth costs no stack.
template <class Sink>
void put_contents(Sink &out, const write_options &opt)
{
    const vkr_xml_elem *top = opt.top;
    // Text that follows top itself belongs to top's parent and is not written.
    put_text(out, top->first_cdata);
    const vkr_xml_elem *e = top->first_child;
    while (e) {
        put_start_tag(out, e, opt);
        if (!vkr_xml_elem_is_empty(e)) {
            put_text(out, e->first_cdata);
            // Going down leaves this element's end tag open; the climb below writes it after the
            // last child.
            if (e->first_child) {
                e = e->first_child;
                continue;
            }
            put_end_tag(out, e, opt);
        }
        // e is complete: what follows it, then its sibling or an ancestor's.
        for (;;) {
            put_text(out, e->following_cdata);
            if (e->next) {
                e = e->next;
                break;
            }
            // No sibling is left, so the parent is complete: its end tag is written and the loop
            // goes on with the text after it. Reaching top ends the walk, and put_element closes
            // top.
            e = e->parent;
            if (e == top || !e) {
                e = nullptr;
                break;
            }
            put_end_tag(out, e, opt);
        }
    }
}

template <class Sink>
void put_element(Sink &out, const write_options &opt)
{
    // The two inner styles write the contents alone, without top's own tags.
    const bool with_tags = opt.style != VKR_XML_X2T_INNER && opt.style != VKR_XML_X2T_LANG_INNER;
    if (with_tags) {
        put_start_tag(out, opt.top, opt);
        if (vkr_xml_elem_is_empty(opt.top))
            return;
    }
    put_contents(out, opt);
    if (with_tags)
        put_end_tag(out, opt.top, opt);
}

const char *quote_text(vkr_pool *p, const char *s) { return s ? vkr_xml_quote_string(p, s, 0) : s; }

} // namespace

extern "C" {

// Stores the text pointer without copying, so the string must live as long as the list. A null
// argument makes the call do nothing.
void vkr_text_append(vkr_pool *p, vkr_text_header *hdr, const char *text)
{
    if (!p || !hdr || !text)
        return;
    auto *t = static_cast<vkr_text *>(vkr_palloc(p, sizeof(vkr_text)));
    t->text = text;
    t->next = nullptr;
    if (hdr->last)
        hdr->last->next = t;
    else
        hdr->first = t;
    hdr->last = t;
}

vkr_xml_parser *vkr_xml_parser_create(vkr_pool *pool)
{
    if (!pool)
        return nullptr;
    auto *parser = static_cast<vkr_xml_parser *>(vkr_pcalloc(pool, sizeof(vkr_xml_parser)));
    parser->p = pool;
    parser->doc = static_cast<vkr_xml_doc *>(vkr_pcalloc(pool, sizeof(vkr_xml_doc)));
    parser->doc->namespaces = vkr_array_make(pool, 5, sizeof(const char *));
    // Goes into an empty array, so it gets index 0.
    vkr_xml_insert_uri(parser->doc->namespaces, "DAV:"); // VKR_XML_NS_DAV_ID
    // XML_ParserCreate reports names as written, prefix included, where XML_ParserCreateNS would
    // resolve them. The null argument leaves the encoding to the document.
    parser->xp = XML_ParserCreate(nullptr);
    if (!parser->xp)
        return nullptr;
    // From here on the pool frees expat even if the caller drops the parser half way.
    vkr_pool_cleanup_register(pool, parser, free_expat, vkr_pool_cleanup_null);
    XML_SetUserData(parser->xp, parser);
    XML_SetElementHandler(parser->xp, on_start, on_end);
    XML_SetCharacterDataHandler(parser->xp, on_text);
    XML_SetEntityDeclHandler(parser->xp, on_entity_declaration);
    XML_SetParamEntityParsing(parser->xp, XML_PARAM_ENTITY_PARSING_NEVER);
    return parser;
}

// The input may be cut anywhere, even inside a tag, since expat keeps its state between calls.
// Null data is accepted only with length 0. After an error, further calls with valid arguments
// return VKR_STATUS_XML_ERROR.
vkr_status vkr_xml_parser_feed(vkr_xml_parser *parser, const char *data, size_t len)
{
    if (!parser || (!data && len))
        return EINVAL;
    if (parser->error != parse_error::none)
        return VKR_STATUS_XML_ERROR;
    if (parser->finished || !parser->xp) {
        // The stored error also makes a later vkr_xml_parser_done fail, even if an earlier one
        // succeeded.
        parser->error = parse_error::after_end;
        return VKR_STATUS_XML_ERROR;
    }
    while (len > 0) {
        // XML_Parse takes an int length. With a 32-bit int, 3221225472 bytes go in as 2147483647
        // and then 1073741825.
        const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        if (XML_Parse(parser->xp, data, chunk, XML_FALSE) == XML_STATUS_ERROR ||
            parser->error != parse_error::none) {
            note_expat_error(parser);
            release_expat(parser);
            return VKR_STATUS_XML_ERROR;
        }
        data += chunk;
        len -= static_cast<size_t>(chunk);
    }
    return VKR_SUCCESS;
}

// Tells expat that the input is complete, which is when an unclosed element or an empty document
// turns into an error. Calling it again after success hands out the same document; on failure
// *pdoc is null.
vkr_status vkr_xml_parser_done(vkr_xml_parser *parser, vkr_xml_doc **pdoc)
{
    if (pdoc)
        *pdoc = nullptr;
    if (!parser)
        return EINVAL;
    if (parser->error != parse_error::none)
        return VKR_STATUS_XML_ERROR;
    if (!parser->finished) {
        if (!parser->xp)
            return VKR_STATUS_XML_ERROR;
        if (XML_Parse(parser->xp, "", 0, XML_TRUE) == XML_STATUS_ERROR ||
            parser->error != parse_error::none) {
            note_expat_error(parser);
            release_expat(parser);
            return VKR_STATUS_XML_ERROR;
        }
        parser->finished = true;
        // The tree holds its own pool copies, so it does not need expat any more.
        release_expat(parser);
    }
    if (pdoc)
        *pdoc = parser->doc;
    return VKR_SUCCESS;
}

// Returns errbuf, with the message cut to errbufsize if it is too long. A size of 0 leaves the
// buffer untouched.
char *vkr_xml_parser_geterror(vkr_xml_parser *parser, char *errbuf, size_t errbufsize)
{
    if (!errbuf || errbufsize == 0)
        return errbuf;
    if (!parser) {
        snprintf(errbuf, errbufsize, "No XML parser");
        return errbuf;
    }
    const char *reason = nullptr;
    switch (parser->error) {
    case parse_error::none:
        snprintf(errbuf, errbufsize, "No XML parser error");
        return errbuf;
    // Like after_end below, this error is stored without a position, so its message is written
    // directly and does not reach the line and column format.
    case parse_error::read_failed:
        snprintf(errbuf, errbufsize, "The XML document could not be read");
        return errbuf;
    case parse_error::after_end:
        snprintf(errbuf, errbufsize, "XML data given after the end of the document");
        return errbuf;
    case parse_error::expat:
        reason = XML_ErrorString(parser->expat_error);
        break;
    case parse_error::unknown_prefix:
        reason = "an undefined namespace prefix was used";
        break;
    case parse_error::bad_declaration:
        reason = "a namespace declaration binds an empty or reserved name";
        break;
    case parse_error::bad_name:
        reason = "an element or attribute name is not a valid qualified name";
        break;
    case parse_error::duplicate_attribute:
        reason = "an element has the same namespaced attribute twice";
        break;
    case parse_error::entity_declared:
        reason = "entity declarations are not allowed";
        break;
    }
    snprintf(errbuf, errbufsize, "XML parse error at line %lu, column %lu: %s", parser->line,
             parser->column, reason ? reason : "unknown error");
    return errbuf;
}

vkr_status vkr_xml_parse_file(vkr_pool *p, vkr_xml_parser **parser, vkr_xml_doc **ppdoc,
                              vkr_file *xmlfd, size_t buffer_length)
{
    if (ppdoc)
        *ppdoc = nullptr;
    if (parser)
        *parser = nullptr;
    if (!p || !xmlfd)
        return EINVAL;
    vkr_xml_parser *ps = vkr_xml_parser_create(p);
    if (!ps)
        return ENOMEM;
    // Set before anything is parsed, so that after a failure the caller can pass the parser to
    // vkr_xml_parser_geterror.
    if (parser)
        *parser = ps;
    if (buffer_length == 0)
        buffer_length = 8192;
    char *buf = static_cast<char *>(vkr_palloc(p, buffer_length));
    for (;;) {
        // Holds the capacity before the read and the byte count after it, so it must be set again
        // each round.
        size_t n = buffer_length;
        const vkr_status rv = vkr_file_read(xmlfd, buf, &n);
        // The last bytes can arrive together with the end-of-file status, so they are fed before
        // that status is acted on.
        if (n > 0 && (rv == VKR_SUCCESS || rv == VKR_STATUS_EOF)) {
            const vkr_status fed = vkr_xml_parser_feed(ps, buf, n);
            if (fed != VKR_SUCCESS)
                return fed;
        }
        if (rv == VKR_STATUS_EOF)
            break;
        if (rv != VKR_SUCCESS) {
            // Set directly and not through fail, because the fault is in the reading and has no
            // position in the XML.
            ps->error = parse_error::read_failed;
            release_expat(ps);
            return rv;
        }
    }
    return vkr_xml_parser_done(ps, ppdoc);
}

// The text is null-terminated, and *psize leaves the null out. A null pool or element gives an
// empty string. Tree and ns_map must stay unchanged during the call, or the two passes would
// disagree on the size.
void vkr_xml_to_text(vkr_pool *p, const vkr_xml_elem *elem, int style, vkr_array *namespaces,
                     int *ns_map, const char **pbuf, size_t *psize)
{
    if (!p || !elem) {
        if (pbuf)
            *pbuf = "";
        if (psize)
            *psize = 0;
        return;
    }
    const write_options opt{style, namespaces, ns_map, elem};
    measure_sink measure;
    put_element(measure, opt);
    char *buf = static_cast<char *>(vkr_palloc(p, measure.size + 1));
    copy_sink copy{buf};
    put_element(copy, opt);
    *copy.at = '\0';
    if (pbuf)
        *pbuf = buf;
    if (psize)
        *psize = measure.size;
}

// Writes the name alone, without attributes, contents or a declaration for the prefix; index 0
// gives the prefix "ns0".
const char *vkr_xml_empty_elem(vkr_pool *p, const vkr_xml_elem *elem)
{
    if (!p || !elem)
        return nullptr;
    if (elem->ns < 0)
        return vkr_pstrcat(p, "<", elem->name, "/>", static_cast<char *>(nullptr));
    return vkr_psprintf(p, "<ns%d:%s/>", elem->ns, elem->name);
}

// Returns s itself when nothing needs escaping, so the result can share the caller's string. For
// "a<b & c" the length is 7 and extra is 3 + 4 = 7, so 15 bytes are allocated with the null.
const char *vkr_xml_quote_string(vkr_pool *p, const char *s, int quotes)
{
    if (!p || !s)
        return s;
    size_t extra = 0;
    for (const char *c = s; *c; ++c) {
        // The character itself is already counted in len, so only the growth is added: a
        // 5-character entity for one & adds 4. These tests must match those in the copying loop.
        if (*c == '&')
            extra += 4;
        else if (*c == '<' || *c == '>')
            extra += 3;
        else if (quotes && *c == '"')
            extra += 5;
    }
    if (extra == 0)
        return s;
    const size_t len = strlen(s);
    char *out = static_cast<char *>(vkr_palloc(p, len + extra + 1));
    char *o = out;
    for (const char *c = s; *c; ++c) {
        const char *rep = nullptr;
        if (*c == '&')
            rep = "&amp;";
        else if (*c == '<')
            rep = "&lt;";
        else if (*c == '>')
            rep = "&gt;";
        else if (quotes && *c == '"')
            rep = "&quot;";
        if (rep) {
            const size_t n = strlen(rep);
            memcpy(o, rep, n);
            o += n;
        } else {
            *o++ = *c;
        }
    }
    *o = '\0';
    return out;
}

// Escapes the texts and attribute values of elem and everything below it,
// in place (a walk over the parent links, no recursion).
void vkr_xml_quote_elem(vkr_pool *p, vkr_xml_elem *elem)
{
    // Changes the tree itself. vkr_xml_to_text escapes as well, so a tree quoted here and then
    // written by it is escaped twice.
    if (!p || !elem)
        return;
    vkr_xml_elem *e = elem;
    for (;;) {
        for (vkr_text *t = e->first_cdata.first; t; t = t->next)
            t->text = quote_text(p, t->text);
        // Text after elem belongs to its parent, not to the subtree.
        if (e != elem)
            for (vkr_text *t = e->following_cdata.first; t; t = t->next)
                t->text = quote_text(p, t->text);
        for (vkr_xml_attr *a = e->attr; a; a = a->next)
            if (a->value)
                a->value = vkr_xml_quote_string(p, a->value, 1);
        if (e->first_child) {
            e = e->first_child;
            continue;
        }
        // Climbs to the nearest element with an unvisited sibling. It stops at elem without
        // looking at elem->next, so the walk stays inside the subtree.
        while (e != elem && !e->next)
            e = e->parent;
        if (e == elem)
            return;
        e = e->next;
    }
}

// Returns the index of uri, adding it at the end when it is new. Existing indexes never move,
// which elements and attributes depend on. The pointer is stored uncopied, so the string must live
// as long as the array.
int vkr_xml_insert_uri(vkr_array *uri_array, const char *uri)
{
    if (!uri_array || !uri)
        return VKR_XML_NS_NONE;
    const auto *items = vkr_array_elts<const char *>(uri_array);
    for (int i = 0; i < uri_array->nelts; ++i)
        if (strcmp(items[i], uri) == 0)
            return i;
    vkr_array_push_as<const char *>(uri_array) = uri;
    return uri_array->nelts - 1;
}

} // extern "C"
