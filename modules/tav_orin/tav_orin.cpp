// Directory requests: the trailing-slash redirect, index files and
// generated listings.
//
// For a GET of a directory, `/dir` is answered with 301 to `/dir/` (the
// query string kept); `/dir/` serves the first existing name of
// `IndexNames`; failing that, a listing where `Options Indexes` allows it,
// and 403 where it does not. Listings come as HTML or, with
// ?format=text, one tab-separated line per entry; ?sort=name|size|time and
// ?order=asc|desc choose the order (`ListingOrder` the default). Names
// starting with "." and the override file names are never listed.
//
// A listing reads the directory once into one compact record per entry,
// sorts pointers to them and writes the page in pieces as it goes, so a
// huge directory costs its names and a few words per entry, and the page
// is never held whole.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <strings.h>

#include "vk_config.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_http.h"
#include "vk_log.h"
#include "vk_names.h"
#include "vk_protocol.h"
#include "vk_request.h"
#include "vk_util.h"

extern "C" vk_module tav_orin_module;

VK_LOG_USE_MODULE(tav_orin);

namespace {

// SetHandler may name it; a directory without an index gets it too.
constexpr const char *listing_handler = "directory-listing";

enum class sort_key : unsigned char { unset, name, size, time };
enum class sort_order : unsigned char { unset, ascending, descending };

struct dir_conf {
    vkr_array *index_names; // of const char *; NULL: inherited (default index.html)
    sort_key key;
    sort_order order;
};

void *create_dir_config(vkr_pool *p, char *) { return vkr_pcalloc(p, sizeof(dir_conf)); }

void *merge_dir_config(vkr_pool *p, void *base_v, void *add_v)
{
    const auto *base = static_cast<const dir_conf *>(base_v);
    const auto *add = static_cast<const dir_conf *>(add_v);
    auto *conf = static_cast<dir_conf *>(vkr_palloc(p, sizeof(dir_conf)));
    conf->index_names = add->index_names ? add->index_names : base->index_names;
    conf->key = add->key != sort_key::unset ? add->key : base->key;
    conf->order = add->order != sort_order::unset ? add->order : base->order;
    return conf;
}

const dir_conf *conf_of(const vk_request *r)
{
    return static_cast<const dir_conf *>(vk_get_module_config(r->dir_config, &tav_orin_module));
}

// ---- directives ----

const char *add_index_name(vk_directive_ctx *ctx, void *c, const char *name)
{
    auto *conf = static_cast<dir_conf *>(c);
    if (!*name || strchr(name, '/'))
        return vkr_psprintf(ctx->pool, "IndexNames: \"%s\" is not a file name", name);
    // A section's list is its own: the merge takes it whole.
    if (!conf->index_names)
        conf->index_names = vkr_array_make(ctx->pool, 4, sizeof(const char *));
    vkr_array_push_as<const char *>(conf->index_names) = name;
    return nullptr;
}

bool parse_key(const char *word, sort_key *key)
{
    if (!strcasecmp(word, "name"))
        *key = sort_key::name;
    else if (!strcasecmp(word, "size"))
        *key = sort_key::size;
    else if (!strcasecmp(word, "time"))
        *key = sort_key::time;
    else
        return false;
    return true;
}

bool parse_order(const char *word, sort_order *order)
{
    if (!strcasecmp(word, "asc"))
        *order = sort_order::ascending;
    else if (!strcasecmp(word, "desc"))
        *order = sort_order::descending;
    else
        return false;
    return true;
}

const char *set_listing_order(vk_directive_ctx *ctx, void *c, const char *key, const char *order)
{
    auto *conf = static_cast<dir_conf *>(c);
    if (!parse_key(key, &conf->key))
        return vkr_psprintf(ctx->pool, "ListingOrder: \"%s\" is not name, size or time", key);
    conf->order = sort_order::ascending;
    if (order && !parse_order(order, &conf->order))
        return vkr_psprintf(ctx->pool, "ListingOrder: \"%s\" is not asc or desc", order);
    return nullptr;
}

// ---- the request ----

bool wants_directory(const vk_request *r)
{
    if (r->file_info.filetype != VKR_DIR || !r->filename || r->method_number != VK_M_GET)
        return false;
    return !r->handler || !strcmp(r->handler, listing_handler);
}

// Serve the first index name that the server would answer with a file:
// a sub-request through the walks (sections, override files, link rules,
// types) and, when it finds one, a fast redirect of the request to it.
bool serve_index(vk_request *r, const char *name)
{
    const char *uri = vkr_pstrcat(r->pool, vk_escape_path_segment(r->pool, name),
                                  r->args ? "?" : "", r->args ? r->args : "", nullptr);
    vk_request *sub = vk_sub_req_lookup_uri(uri, r, r->out_filters);
    if (sub && sub->status == 200 && sub->file_info.filetype == VKR_REG) {
        vk_internal_fast_redirect(sub, r);
        return true;
    }
    if (sub)
        vk_destroy_sub_req(sub);
    return false;
}

int directory_fixups(vk_request *r)
{
    if (!wants_directory(r))
        return VK_DECLINED;

    const size_t ulen = r->uri ? strlen(r->uri) : 0;
    if (ulen == 0 || r->uri[ulen - 1] != '/') {
        const char *path = vkr_pstrcat(r->pool, vk_escape_uri(r->pool, r->uri ? r->uri : ""), "/",
                                       r->args ? "?" : "", r->args ? r->args : "", nullptr);
        vkr_table_setn(r->response_headers, "Location", vk_construct_url(r->pool, path, r));
        return 301;
    }

    const dir_conf *conf = conf_of(r);
    static const char *const default_names[] = {"index.html"};
    const char *const *names = default_names;
    int count = 1;
    if (conf && conf->index_names) {
        names = reinterpret_cast<const char *const *>(conf->index_names->elts);
        count = conf->index_names->nelts;
    }
    for (int i = 0; i < count; ++i)
        if (serve_index(r, names[i]))
            return VK_OK;
    // No index: the listing (or its refusal) is ours unless SetHandler
    // names another handler.
    r->handler = listing_handler;
    return VK_OK;
}

// ---- the listing ----

struct entry {
    const char *name;
    vkr_off size;
    vkr_time mtime;
    bool is_dir;
};

// Entries are taken in blocks from the request pool: no block is ever
// copied, so a large directory is held once.
constexpr int block_entries = 1024;
struct entry_block {
    entry_block *next;
    int used;
    entry entries[block_entries];
};

bool is_override_name(const char *name, const char *names)
{
    if (!names)
        return false;
    const size_t len = strlen(name);
    for (const char *p = names; *p;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char *end = p;
        while (*end && *end != ' ' && *end != '\t')
            ++end;
        if (static_cast<size_t>(end - p) == len && len && !memcmp(p, name, len))
            return true;
        p = end;
    }
    return false;
}

struct listing_args {
    sort_key key = sort_key::name;
    sort_order order = sort_order::ascending;
    bool text = false;
};

listing_args parse_args(vk_request *r, const dir_conf *conf)
{
    listing_args a;
    if (conf && conf->key != sort_key::unset)
        a.key = conf->key;
    if (conf && conf->order != sort_order::unset)
        a.order = conf->order;
    if (!r->args)
        return a;
    char *args = vkr_pstrdup(r->pool, r->args);
    for (char *pair = args; pair && *pair;) {
        char *next = strchr(pair, '&');
        if (next)
            *next++ = '\0';
        char *value = strchr(pair, '=');
        if (value) {
            *value++ = '\0';
            vk_unescape_urlencoded(value);
            if (!strcmp(pair, "sort"))
                parse_key(value, &a.key);
            else if (!strcmp(pair, "order"))
                parse_order(value, &a.order);
            else if (!strcmp(pair, "format"))
                a.text = !strcasecmp(value, "text");
        }
        pair = next;
    }
    return a;
}

// Collects output and hands it on in pieces of a fixed size.
class page_writer {
public:
    explicit page_writer(vk_request *r) : r_(r) {}
    void put(const char *s, size_t n)
    {
        while (n) {
            if (used_ == sizeof buf_)
                flush();
            const size_t take = std::min(n, sizeof buf_ - used_);
            memcpy(buf_ + used_, s, take);
            used_ += take;
            s += take;
            n -= take;
        }
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put(char c) { put(&c, 1); }
    void flush()
    {
        if (used_ && !failed_ && vk_rwrite(buf_, static_cast<int>(used_), r_) < 0)
            failed_ = true;
        used_ = 0;
    }
    bool failed() const { return failed_; }

private:
    vk_request *r_;
    char buf_[16384];
    size_t used_ = 0;
    bool failed_ = false;
};

// Length of the valid UTF-8 sequence at s (of at most n bytes), or 0.
size_t utf8_sequence(const unsigned char *s, size_t n)
{
    const unsigned char c = s[0];
    size_t len;
    unsigned int min;
    unsigned int cp;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2, min = 0x80, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3, min = 0x800, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

// A name as readable text: valid UTF-8 passes, control bytes, the
// backslash and bytes that are not UTF-8 become \xNN, so the text is
// always valid UTF-8 and no name can break a line or forge another. For
// HTML the markup characters become entities as well.
void put_name(page_writer &out, const char *name, bool html)
{
    static const char hex[] = "0123456789abcdef";
    const auto *s = reinterpret_cast<const unsigned char *>(name);
    size_t n = strlen(name);
    while (n) {
        const unsigned char c = *s;
        size_t take = 1;
        if (c >= 0x80) {
            take = utf8_sequence(s, n);
            if (take) {
                out.put(reinterpret_cast<const char *>(s), take);
                s += take;
                n -= take;
                continue;
            }
            take = 1;
        }
        if (c < 0x20 || c == 0x7f || c == '\\' || c >= 0x80) {
            const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out.put(esc, 4);
        } else if (html && c == '<') {
            out.put("&lt;");
        } else if (html && c == '>') {
            out.put("&gt;");
        } else if (html && c == '&') {
            out.put("&amp;");
        } else if (html && c == '"') {
            out.put("&quot;");
        } else if (html && c == '\'') {
            out.put("&#39;");
        } else {
            out.put(static_cast<char>(c));
        }
        s += take;
        n -= take;
    }
}

// A relative link to the entry: every byte outside the unreserved set
// percent-encoded, so it is safe in an attribute and never a scheme.
void put_href(page_writer &out, const char *name)
{
    static const char hex[] = "0123456789ABCDEF";
    out.put("./");
    for (const auto *s = reinterpret_cast<const unsigned char *>(name); *s; ++s) {
        const unsigned char c = *s;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.put(static_cast<char>(c));
        } else {
            const char esc[3] = {'%', hex[c >> 4], hex[c & 15]};
            out.put(esc, 3);
        }
    }
}

void put_time(page_writer &out, vkr_time t, bool iso)
{
    const time_t secs = static_cast<time_t>(t / 1000000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[32];
    strftime(buf, sizeof buf, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
    out.put(buf);
}

void put_number(page_writer &out, long long v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%lld", v);
    out.put(buf);
}

const char *key_word(sort_key k)
{
    return k == sort_key::size ? "size" : k == sort_key::time ? "time" : "name";
}

void put_sort_header(page_writer &out, const listing_args &a, sort_key k, const char *label)
{
    const bool current = a.key == k;
    // The current column flips its order; another starts ascending.
    const bool next_desc = current && a.order == sort_order::ascending;
    out.put("<th");
    if (current)
        out.put(a.order == sort_order::ascending ? " aria-sort=\"ascending\""
                                                 : " aria-sort=\"descending\"");
    out.put("><a href=\"?sort=");
    out.put(key_word(k));
    out.put(next_desc ? "&amp;order=desc\">" : "&amp;order=asc\">");
    out.put(label);
    if (current)
        out.put(a.order == sort_order::ascending ? " &#9650;" : " &#9660;");
    out.put("</a></th>");
}

constexpr const char *page_style =
    "body{font-family:system-ui,sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.4em;font-weight:600;word-break:break-all}"
    "table{border-collapse:collapse;min-width:40em}"
    "th,td{padding:.25em .8em;text-align:left;white-space:nowrap}"
    "th{border-bottom:1px solid #999}th a{color:inherit;text-decoration:none}"
    "td.size{text-align:right;font-variant-numeric:tabular-nums}"
    "tbody tr:nth-child(even){background:#f4f4f4}"
    "a{color:#0645ad}";

void put_html_head(page_writer &out, vk_request *r, const listing_args &a)
{
    out.put("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
            "<link rel=\"icon\" href=\"data:,\">\n<title>Index of ");
    put_name(out, r->uri, true);
    out.put("</title>\n<style>");
    out.put(page_style);
    out.put("</style></head>\n<body>\n<h1>Index of ");
    put_name(out, r->uri, true);
    out.put("</h1>\n<table>\n<thead><tr>");
    put_sort_header(out, a, sort_key::name, "Name");
    put_sort_header(out, a, sort_key::size, "Size");
    put_sort_header(out, a, sort_key::time, "Last modified");
    out.put("</tr></thead>\n<tbody>\n");
    if (strcmp(r->uri, "/") != 0)
        out.put("<tr><td><a href=\"../\">../</a></td><td class=\"size\">-</td><td></td></tr>\n");
}

void put_html_entry(page_writer &out, const entry &e)
{
    out.put("<tr><td><a href=\"");
    put_href(out, e.name);
    if (e.is_dir)
        out.put('/');
    out.put("\">");
    put_name(out, e.name, true);
    if (e.is_dir)
        out.put('/');
    out.put("</a></td><td class=\"size\">");
    if (e.is_dir)
        out.put('-');
    else
        put_number(out, e.size);
    out.put("</td><td><time datetime=\"");
    put_time(out, e.mtime, true);
    out.put("\">");
    put_time(out, e.mtime, false);
    out.put("</time></td></tr>\n");
}

void put_text_entry(page_writer &out, const entry &e)
{
    put_name(out, e.name, false);
    if (e.is_dir)
        out.put('/');
    out.put('\t');
    if (e.is_dir)
        out.put('-');
    else
        put_number(out, e.size);
    out.put('\t');
    put_time(out, e.mtime, true);
    out.put('\n');
}

bool entry_before(const entry *x, const entry *y, const listing_args &a)
{
    if (x->is_dir != y->is_dir)
        return x->is_dir;
    int c = 0;
    if (a.key == sort_key::size && !x->is_dir)
        c = x->size < y->size ? -1 : x->size > y->size;
    else if (a.key == sort_key::time)
        c = x->mtime < y->mtime ? -1 : x->mtime > y->mtime;
    if (c == 0)
        c = strcmp(x->name, y->name);
    return a.order == sort_order::descending ? c > 0 : c < 0;
}

int list_directory(vk_request *r)
{
    if (const int status = vk_discard_request_body(r))
        return status;
    const listing_args args = parse_args(r, conf_of(r));
    const vk_core_server_config *sconf = vk_core_server_conf(r->server);
    const char *override_names = sconf ? sconf->override_file_names : nullptr;

    vkr_dir *dir = nullptr;
    vkr_status rv = vkr_dir_open(&dir, r->filename, r->pool);
    if (rv != VKR_SUCCESS) {
        vk_log_rerror(VK_LOG_ERR, rv, r, VK_LOGNO(10170) "Cannot read directory %s for a listing",
                      r->filename);
        return 403;
    }

    entry_block *first = nullptr;
    entry_block *last = nullptr;
    size_t count = 0;
    vkr_finfo info{};
    for (;;) {
        rv = vkr_dir_read(&info, VKR_FINFO_TYPE | VKR_FINFO_SIZE | VKR_FINFO_MTIME, dir);
        if (rv != VKR_SUCCESS && rv != VKR_STATUS_INCOMPLETE)
            break;
        const char *name = info.name;
        if (!name || name[0] == '.' || is_override_name(name, override_names))
            continue;
        if (!last || last->used == block_entries) {
            auto *block = static_cast<entry_block *>(vkr_palloc(r->pool, sizeof(entry_block)));
            block->next = nullptr;
            block->used = 0;
            (last ? last->next : first) = block;
            last = block;
        }
        entry &e = last->entries[last->used++];
        e.name = name; // the reader's copy, in the request pool: not copied again
        e.is_dir = (info.valid & VKR_FINFO_TYPE) && info.filetype == VKR_DIR;
        e.size = (info.valid & VKR_FINFO_SIZE) ? info.size : 0;
        e.mtime = (info.valid & VKR_FINFO_MTIME) ? info.mtime : 0;
        ++count;
    }
    vkr_dir_close(dir);
    if (rv != VKR_STATUS_NOT_FOUND) {
        vk_log_rerror(VK_LOG_ERR, rv, r, VK_LOGNO(10171) "Error reading directory %s", r->filename);
        return 500;
    }

    auto **order = static_cast<const entry **>(vkr_palloc(r->pool, sizeof(entry *) * (count + 1)));
    size_t n = 0;
    for (const entry_block *b = first; b; b = b->next)
        for (int i = 0; i < b->used; ++i)
            order[n++] = &b->entries[i];
    std::sort(order, order + n,
              [&args](const entry *x, const entry *y) { return entry_before(x, y, args); });

    vk_set_content_type(r, args.text ? "text/plain; charset=utf-8" : "text/html; charset=utf-8");
    vkr_table_setn(r->response_headers, "Cache-Control", "no-cache");
    if (r->head_only)
        return VK_OK;

    auto *out = static_cast<page_writer *>(vkr_palloc(r->pool, sizeof(page_writer)));
    new (out) page_writer(r);
    if (!args.text)
        put_html_head(*out, r, args);
    for (size_t i = 0; i < n && !out->failed(); ++i) {
        if (args.text)
            put_text_entry(*out, *order[i]);
        else
            put_html_entry(*out, *order[i]);
    }
    if (!args.text) {
        out->put("</tbody>\n</table>\n");
        out->put(vk_psignature("<hr>\n", r));
        out->put("</body></html>\n");
    }
    out->flush();
    return VK_OK;
}

int directory_handler(vk_request *r)
{
    if (!r->handler || strcmp(r->handler, listing_handler) != 0 ||
        r->file_info.filetype != VKR_DIR || r->method_number != VK_M_GET)
        return VK_DECLINED;
    if (!(vk_allow_options(r) & VK_OPT_INDEXES)) {
        vk_log_rerror(VK_LOG_ERR, 0, r,
                      VK_LOGNO(10172) "Cannot serve directory %s: no index file matched "
                                      "IndexNames and Options Indexes is off",
                      r->filename);
        return 403;
    }
    return list_directory(r);
}

void register_hooks(vkr_pool *)
{
    // Before the core's ForceType and SetHandler, so they apply to the
    // index file as they would after a redirect to it.
    static const char *const before_core[] = {"core.c", nullptr};
    vk_hook_fixups(directory_fixups, nullptr, before_core, VK_HOOK_VERY_FIRST);
    vk_hook_handler(directory_handler, nullptr, nullptr, VK_HOOK_MIDDLE);
}

constexpr vk_directive_def tav_orin_cmds[] = {
    VK_INIT_ITERATE("IndexNames", add_index_name, 0, VK_OVERRIDE_INDEXES,
                    "file names tried in order when a directory is requested"),
    VK_INIT_TAKE12("ListingOrder", set_listing_order, 0, VK_OVERRIDE_INDEXES,
                   "the default order of listings: name, size or time, then asc or desc"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module tav_orin_module = {
    VK_STANDARD_MODULE_STUFF("tav_orin.c"),
    nullptr,
    create_dir_config,
    merge_dir_config,
    nullptr,
    nullptr,
    tav_orin_cmds,
    register_hooks,
};

} // extern "C"
