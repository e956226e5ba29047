/* An XML document parser over expat, building a tree in a pool. */
#ifndef VKR_XML_H
#define VKR_XML_H

#include "vkr_file_io.h"
#include "vkr_pools.h"
#include "vkr_tables.h"

VKR_BEGIN_DECLS

typedef struct vkr_text {
    const char *text;
    struct vkr_text *next;
} vkr_text;

typedef struct vkr_text_header {
    vkr_text *first;
    vkr_text *last;
} vkr_text_header;

void vkr_text_append(vkr_pool *p, vkr_text_header *hdr, const char *text);

/* Namespace ids index the document's namespaces array. */
#define VKR_XML_NS_DAV_ID 0
#define VKR_XML_NS_NONE (-10)
#define VKR_XML_NS_ERROR_BASE (-100)
#define VKR_XML_NS_IS_ERROR(e) ((e) <= VKR_XML_NS_ERROR_BASE)

typedef struct vkr_xml_attr {
    const char *name;
    int ns;
    const char *value;
    struct vkr_xml_attr *next;
} vkr_xml_attr;

typedef struct vkr_xml_ns_scope vkr_xml_ns_scope;

typedef struct vkr_xml_elem {
    const char *name; /* local name */
    int ns;
    const char *lang;                /* xml:lang in force, or NULL */
    vkr_text_header first_cdata;     /* text before the first child */
    vkr_text_header following_cdata; /* text after this element, in the parent */
    struct vkr_xml_elem *parent;
    struct vkr_xml_elem *next;
    struct vkr_xml_elem *first_child;
    struct vkr_xml_attr *attr;
    struct vkr_xml_elem *last_child;
    vkr_xml_ns_scope *ns_scope;
    void *priv;
} vkr_xml_elem;

static inline int vkr_xml_elem_is_empty(const vkr_xml_elem *e)
{
    return e->first_child == NULL && e->first_cdata.first == NULL;
}

typedef struct vkr_xml_doc {
    vkr_xml_elem *root;
    vkr_array *namespaces; /* const char* URIs */
} vkr_xml_doc;

typedef struct vkr_xml_parser vkr_xml_parser;

vkr_xml_parser *vkr_xml_parser_create(vkr_pool *pool);
/* Parse a whole file read in pieces of buffer_length bytes. */
vkr_status vkr_xml_parse_file(vkr_pool *p, vkr_xml_parser **parser, vkr_xml_doc **ppdoc,
                              vkr_file *xmlfd, size_t buffer_length);
/* VKR_STATUS_XML_ERROR once the document is known to be malformed. */
vkr_status vkr_xml_parser_feed(vkr_xml_parser *parser, const char *data, size_t len);
/* End of input; *pdoc (may be NULL) gets the document. */
vkr_status vkr_xml_parser_done(vkr_xml_parser *parser, vkr_xml_doc **pdoc);
/* The error text (line, column and reason); returns errbuf. */
char *vkr_xml_parser_geterror(vkr_xml_parser *parser, char *errbuf, size_t errbufsize);

/* Serialisation styles for vkr_xml_to_text. */
#define VKR_XML_X2T_FULL 0         /* the element with its tags */
#define VKR_XML_X2T_INNER 1        /* only its contents */
#define VKR_XML_X2T_LANG_INNER 2   /* contents, with xml:lang kept */
#define VKR_XML_X2T_FULL_NS_LANG 3 /* the element, declaring namespaces and lang */
#define VKR_XML_X2T_PARSED 4       /* as parsed, with the namespace prefixes ns<N> */

/* Texts and attribute values are escaped while writing, so a tree that was
 * passed through vkr_xml_quote_elem would come out escaped twice. */
void vkr_xml_to_text(vkr_pool *p, const vkr_xml_elem *elem, int style, vkr_array *namespaces,
                     int *ns_map, const char **pbuf, size_t *psize);
/* "<name/>" with a prefix for the namespace. */
const char *vkr_xml_empty_elem(vkr_pool *p, const vkr_xml_elem *elem);
/* Escape &, <, > (and " when quotes is nonzero). */
const char *vkr_xml_quote_string(vkr_pool *p, const char *s, int quotes);
void vkr_xml_quote_elem(vkr_pool *p, vkr_xml_elem *elem);
/* The index of uri in the array, added when missing. */
int vkr_xml_insert_uri(vkr_array *uri_array, const char *uri);
static inline const char *vkr_xml_get_uri_item(const vkr_array *ary, int i)
{
    return ((const char **)ary->elts)[i];
}

VKR_END_DECLS

#endif
