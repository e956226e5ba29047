// Configuration words, the growable buffer, patterns and paths, HTTP lists
// and tokens, escaping and unescaping, and the small helpers around them.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_http_text.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_scoreboard.h"
#include "vk_util.h"
#include "vk_varbuf.h"

VK_LOG_USE_MODULE(core);

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Copy of a word's text: "\<quote>" and "\\" stand for the character after
// the backslash; any other backslash is kept.
char *unescape_word(vkr_pool *p, const char *start, size_t len, char quote)
{
    char *result = static_cast<char *>(vkr_palloc(p, len + 1));
    char *out = result;
    for (size_t i = 0; i < len; ++i) {
        // The bound on i + 1 keeps the look-ahead inside the word. With a double quote as quote,
        // the four characters a\"b become a"b; with quote 0, used for unquoted words, only a
        // doubled backslash is folded.
        if (start[i] == '\\' && i + 1 < len &&
            (start[i + 1] == '\\' || (quote && start[i + 1] == quote)))
            ++i;
        *out++ = start[i];
    }
    *out = '\0';
    return result;
}

// For "a//b" and stop '/', both modes return "a"; skipping all stops leaves *line at "b",
// otherwise it is at "/b" and the next call yields an empty word. Without a stop, the rest is the
// word and *line ends on the terminator.
char *word_up_to(vkr_pool *p, const char **line, char stop, bool skip_all_stops)
{
    const char *pos = strchr(*line, stop);
    if (!pos) {
        char *res = vkr_pstrdup(p, *line);
        *line += strlen(*line);
        return res;
    }
    char *res = vkr_pstrmemdup(p, *line, static_cast<size_t>(pos - *line));
    ++pos;
    if (skip_all_stops)
        while (*pos == stop)
            ++pos;
    *line = pos;
    return res;
}

char varbuf_empty[1] = "";

} // namespace

// The block of a vk_varbuf that lives outside the pool.
struct vk_varbuf_info {
    vkr_allocator *allocator;
    vkr_memnode *node;
};

namespace {

// Pool cleanup for the large block. vk_varbuf_free and vk_varbuf_grow free through the same node
// field, so a NULL there means nothing is left to release.
vkr_status varbuf_cleanup(void *data)
{
    auto *info = static_cast<vk_varbuf_info *>(data);
    if (info->node) {
        vkr_allocator_free(info->allocator, info->node);
        info->node = nullptr;
    }
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

// ---- words ----

char *vk_getword_conf(vkr_pool *p, const char **line)
{
    const char *str = *line;
    while (is_space(*str))
        ++str;
    if (!*str) {
        *line = str;
        return vkr_pstrmemdup(p, "", 0);
    }
    char *result;
    const char quote = *str;
    if (quote == '"' || quote == '\'') {
        const char *start = ++str;
        while (*str && *str != quote) {
            // Steps over an escaped quote or backslash as a pair, so \" does not end the word. A
            // missing closing quote lets the word run to the end of the line.
            if (*str == '\\' && (str[1] == quote || str[1] == '\\'))
                str += 2;
            else
                ++str;
        }
        result = unescape_word(p, start, static_cast<size_t>(str - start), quote);
        if (*str)
            ++str;
    } else {
        const char *start = str;
        while (*str && !is_space(*str))
            ++str;
        result = unescape_word(p, start, static_cast<size_t>(str - start), 0);
    }
    // Trailing white space goes too, so *line points at the next word or at the terminator, and a
    // caller can loop on it.
    while (is_space(*str))
        ++str;
    *line = str;
    return result;
}

char *vk_getword_conf_nc(vkr_pool *p, char **line)
{
    return vk_getword_conf(p, const_cast<const char **>(line));
}

char *vk_getword(vkr_pool *p, const char **line, char stop)
{
    return word_up_to(p, line, stop, true);
}

char *vk_getword_nc(vkr_pool *p, char **line, char stop)
{
    return vk_getword(p, const_cast<const char **>(line), stop);
}

char *vk_getword_nulls(vkr_pool *p, const char **line, char stop)
{
    return word_up_to(p, line, stop, false);
}

char *vk_getword_nulls_nc(vkr_pool *p, char **line, char stop)
{
    return vk_getword_nulls(p, const_cast<const char **>(line), stop);
}

// Leading white space is not skipped: " a b" first yields an empty word and leaves *line at "a b".
char *vk_getword_white(vkr_pool *p, const char **line)
{
    const char *pos = *line;
    while (*pos && !is_space(*pos))
        ++pos;
    char *res = vkr_pstrmemdup(p, *line, static_cast<size_t>(pos - *line));
    while (is_space(*pos))
        ++pos;
    *line = pos;
    return res;
}

char *vk_getword_white_nc(vkr_pool *p, char **line)
{
    return vk_getword_white(p, const_cast<const char **>(line));
}

// ---- growable buffer ----

void vk_varbuf_init(vkr_pool *pool, vk_varbuf *vb, size_t init_size)
{
    vb->buf = varbuf_empty;
    vb->avail = 0;
    vb->strlen = 0;
    vb->pool = pool;
    vb->info = nullptr;
    if (init_size)
        vk_varbuf_grow(vb, init_size);
}

// new_size counts characters without the terminator, as avail does. The size at least doubles,
// which keeps repeated appends cheap: from avail 10, a request for 15 wants the larger of 16 and
// 22 bytes and gives avail 21.
void vk_varbuf_grow(vk_varbuf *vb, size_t new_size)
{
    if (new_size <= vb->avail)
        return;
    // Up to this limit neither new_size + 1 nor the doubling below can wrap, since avail is
    // smaller than new_size here.
    if (new_size > SIZE_MAX / 2 - 1)
        vk_abort_on_oom(ENOMEM);
    if (vb->strlen == VK_VARBUF_UNKNOWN)
        vb->strlen = strlen(vb->buf);
    size_t want = new_size + 1;
    if (want < 2 * (vb->avail + 1))
        want = 2 * (vb->avail + 1);

    char *nbuf;
    size_t navail;
    if (want <= 2048) {
        nbuf = static_cast<char *>(vkr_palloc(vb->pool, want));
        navail = want - 1;
    } else {
        if (!vb->info) {
            vb->info = static_cast<vk_varbuf_info *>(vkr_pcalloc(vb->pool, sizeof(vk_varbuf_info)));
            vb->info->allocator = vkr_pool_allocator_get(vb->pool);
            // Registered once, while node is still NULL from vkr_pcalloc; later blocks reuse the
            // same record, so one cleanup covers them.
            vkr_pool_cleanup_register(vb->pool, vb->info, varbuf_cleanup, vkr_pool_cleanup_null);
        }
        vkr_memnode *node = vkr_allocator_alloc(vb->info->allocator, want);
        if (!node)
            vk_abort_on_oom(ENOMEM);
        nbuf = node->first_avail;
        // The node may be larger than asked, so the room is measured from it, minus one byte for
        // the terminator.
        navail = static_cast<size_t>(node->endp - node->first_avail) - 1;
        // Copied before the old node is freed, because vb->buf may lie inside it.
        memcpy(nbuf, vb->buf, vb->strlen);
        nbuf[vb->strlen] = '\0';
        if (vb->info->node)
            vkr_allocator_free(vb->info->allocator, vb->info->node);
        vb->info->node = node;
        vb->buf = nbuf;
        vb->avail = navail;
        return;
    }
    memcpy(nbuf, vb->buf, vb->strlen);
    nbuf[vb->strlen] = '\0';
    if (vb->info && vb->info->node) {
        vkr_allocator_free(vb->info->allocator, vb->info->node);
        vb->info->node = nullptr;
    }
    vb->buf = nbuf;
    vb->avail = navail;
}

// Appends len bytes and keeps the text terminated. str must not point into vb's own buffer:
// growing can free the old block before the copy reads it.
void vk_varbuf_strmemcat(vk_varbuf *vb, const char *str, size_t len)
{
    if (len == 0)
        return;
    if (vb->strlen == VK_VARBUF_UNKNOWN)
        vb->strlen = strlen(vb->buf);
    if (len > SIZE_MAX / 2 - vb->strlen)
        vk_abort_on_oom(ENOMEM);
    vk_varbuf_grow(vb, vb->strlen + len);
    memcpy(vb->buf + vb->strlen, str, len);
    vb->strlen += len;
    vb->buf[vb->strlen] = '\0';
}

char *vk_varbuf_pdup(vkr_pool *p, vk_varbuf *vb, const char *prepend, size_t prepend_len,
                     const char *append, size_t append_len, size_t *new_len)
{
    if (vb->strlen == VK_VARBUF_UNKNOWN)
        vb->strlen = strlen(vb->buf);
    const size_t len = prepend_len + vb->strlen + append_len;
    char *out = static_cast<char *>(vkr_palloc(p, len + 1));
    if (prepend_len)
        memcpy(out, prepend, prepend_len);
    memcpy(out + prepend_len, vb->buf, vb->strlen);
    if (append_len)
        memcpy(out + prepend_len + vb->strlen, append, append_len);
    out[len] = '\0';
    if (new_len)
        *new_len = len;
    return out;
}

// Frees the large block at once and leaves an empty, usable buffer. Smaller pieces stay until the
// pool is cleared, and info is kept for the next large block.
void vk_varbuf_free(vk_varbuf *vb)
{
    if (vb->info && vb->info->node) {
        vkr_allocator_free(vb->info->allocator, vb->info->node);
        vb->info->node = nullptr;
    }
    vb->buf = varbuf_empty;
    vb->avail = 0;
    vb->strlen = 0;
}

} // extern "C"

// ---- character rules ----

namespace {

constexpr bool one_of(const char *set, unsigned c)
{
    for (; *set; ++set)
        if (static_cast<unsigned char>(*set) == c)
            return true;
    return false;
}

constexpr unsigned char rules_of(unsigned c)
{
    unsigned char r = 0;
    if (c == '\n' || one_of("\"$&'()*;<>?[\\]^`{|}~", c))
        r |= VK_CHAR_SHELL_CMD;
    const bool segment = (c >= 0x01 && c <= 0x20) || one_of("\"#%/;<>?[\\]^`{|}", c) || c >= 0x7f;
    if (segment)
        r |= VK_CHAR_PATH_SEGMENT;
    if (segment && c != '/')
        r |= VK_CHAR_PATH;
    if ((c >= 0x01 && c <= 0x20) || one_of("\"(),/:;<=>?@[\\]{}", c) || c == 0x7f)
        r |= VK_CHAR_TOKEN_STOP;
    if ((c >= 0x01 && c <= 0x1f) || c == '"' || c == '\\' || c >= 0x7f)
        r |= VK_CHAR_LOG_ITEM;
    if (c <= 0x1f || c == '%' || c == ':' || c == '|' || c >= 0x7f)
        r |= VK_CHAR_FORENSIC;
    if ((c >= 0x01 && c <= 0x1f) || (c >= '!' && c <= ')') || c == '+' || c == ',' || c == '/' ||
        (c >= ':' && c <= '@') || (c >= '[' && c <= '^') || c == '`' || c >= '{')
        r |= VK_CHAR_URLENCODED;
    return r;
}

constexpr char hex_digits[] = "0123456789abcdef";

bool marked(unsigned char c, unsigned int rule) { return (vk_char_rules[c] & rule) != 0; }

unsigned char to_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }
unsigned char to_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c & ~0x20 : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c)
{
    const unsigned char l = to_lower(static_cast<unsigned char>(c));
    return is_digit(c) ? c - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
}

} // namespace

#define VK_RULES4(n) rules_of(n), rules_of(n + 1), rules_of(n + 2), rules_of(n + 3)
#define VK_RULES16(n) VK_RULES4(n), VK_RULES4(n + 4), VK_RULES4(n + 8), VK_RULES4(n + 12)
#define VK_RULES64(n) VK_RULES16(n), VK_RULES16(n + 16), VK_RULES16(n + 32), VK_RULES16(n + 48)
extern "C" const unsigned char vk_char_rules[256] = {VK_RULES64(0), VK_RULES64(64), VK_RULES64(128),
                                                     VK_RULES64(192)};
#undef VK_RULES64
#undef VK_RULES16
#undef VK_RULES4

// ---- patterns ----

namespace {

bool same_char(char a, char b, bool nocase)
{
    return nocase
               ? to_lower(static_cast<unsigned char>(a)) == to_lower(static_cast<unsigned char>(b))
               : a == b;
}

// Iterative, with one back-tracking point (the last '*'): time stays
// proportional to the product of the lengths whatever the pattern holds.
int wildcard_match(const char *str, const char *pattern, bool nocase)
{
    const char *star = nullptr;  // the pattern after the last '*' seen
    const char *retry = nullptr; // where the subject is tried again for it
    while (*pattern || *str) {
        if (*pattern == '*') {
            while (*pattern == '*')
                ++pattern;
            if (!*pattern)
                return 0;
            star = pattern;
            retry = str;
            continue;
        }
        if (!*str)
            return -1; // every later retry has even less subject
        if (*pattern && (*pattern == '?' || same_char(*str, *pattern, nocase))) {
            ++str;
            ++pattern;
            continue;
        }
        if (!star)
            return 1;
        pattern = star;
        str = ++retry;
        if (!*str)
            return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int vk_strcmp_match(const char *str, const char *pattern)
{
    return wildcard_match(str, pattern, false);
}

int vk_strcasecmp_match(const char *str, const char *pattern)
{
    return wildcard_match(str, pattern, true);
}

int vk_is_matchexp(const char *str)
{
    for (; *str; ++str)
        if (*str == '*' || *str == '?')
            return 1;
    return 0;
}

const char *vk_strcasestr(const char *s1, const char *s2)
{
    if (!*s2)
        return s1;
    for (; *s1; ++s1) {
        size_t i = 0;
        while (s2[i] && s1[i] && same_char(s1[i], s2[i], true))
            ++i;
        if (!s2[i])
            return s1;
        if (!s1[i])
            return nullptr;
    }
    return nullptr;
}

const char *vk_stripprefix(const char *bigstring, const char *prefix)
{
    const size_t n = strlen(prefix);
    return strncmp(bigstring, prefix, n) == 0 ? bigstring + n : bigstring;
}

// ---- paths ----

void vk_getparents(char *name)
{
    if (!strchr(name, '.'))
        return;
    // The output is rebuilt in place as segments joined by '/'; it never
    // gets ahead of the input, and popping a segment moves it back.
    char *out = name;
    size_t kept = 0;
    bool dot_last = false;
    const char *in = name;
    for (;;) {
        const char *end = strchr(in, '/');
        const size_t len = end ? static_cast<size_t>(end - in) : strlen(in);
        const bool dot = len == 1 && in[0] == '.';
        const bool dotdot = len == 2 && in[0] == '.' && in[1] == '.';
        if (dotdot && kept) {
            while (out > name && out[-1] != '/')
                --out;
            if (out > name)
                --out; // the separator in front of the popped segment
            --kept;
        } else if (!dot && !dotdot) {
            if (kept)
                *out++ = '/';
            memmove(out, in, len);
            out += len;
            ++kept;
        }
        dot_last = dot || dotdot;
        if (!end)
            break;
        in = end + 1;
    }
    if (dot_last && kept)
        *out++ = '/';
    *out = '\0';
}

void vk_no2slash(char *name)
{
    char *out = name;
    for (const char *in = name; *in; ++in)
        if (*in != '/' || out == name || out[-1] != '/')
            *out++ = *in;
    *out = '\0';
}

char *vk_make_dirstr_prefix(char *d, const char *s, int n)
{
    char *out = d;
    if (n < 1) {
        strcpy(d, "/");
        return d;
    }
    for (; *s; ++s) {
        *out++ = *s;
        if (*s == '/' && --n == 0)
            break;
    }
    if (out == d || out[-1] != '/')
        *out++ = '/';
    *out = '\0';
    return d;
}

char *vk_make_dirstr_parent(vkr_pool *p, const char *s)
{
    const char *last = strrchr(s, '/');
    return last ? vkr_pstrmemdup(p, s, static_cast<size_t>(last - s) + 1) : vkr_pstrdup(p, "");
}

int vk_count_dirs(const char *path)
{
    int n = 0;
    for (; *path; ++path)
        n += *path == '/';
    return n;
}

int vk_is_directory(vkr_pool *p, const char *path)
{
    vkr_finfo finfo;
    return vkr_stat(&finfo, path, VKR_FINFO_TYPE, p) == VKR_SUCCESS && finfo.filetype == VKR_DIR;
}

int vk_is_rdirectory(vkr_pool *p, const char *path)
{
    vkr_finfo finfo;
    return vkr_stat(&finfo, path, VKR_FINFO_TYPE | VKR_FINFO_LINK, p) == VKR_SUCCESS &&
           finfo.filetype == VKR_DIR;
}

int vk_os_is_path_absolute(vkr_pool *p, const char *path)
{
    const char *root = nullptr;
    const char *rest = path;
    return vkr_filepath_root(&root, &rest, 0, p) == VKR_SUCCESS;
}

char *vk_make_full_path(vkr_pool *p, const char *dir, const char *file)
{
    // Exactly one slash joins the parts: "/a//" and "/b" give "/a/b". A dir of only slashes
    // shrinks to nothing, so "/" and "b" give "/b".
    size_t dlen = strlen(dir);
    while (dlen > 0 && dir[dlen - 1] == '/')
        --dlen;
    while (*file == '/')
        ++file;
    const size_t flen = strlen(file);
    char *out = static_cast<char *>(vkr_palloc(p, dlen + 1 + flen + 1));
    memcpy(out, dir, dlen);
    out[dlen] = '/';
    memcpy(out + dlen + 1, file, flen + 1);
    return out;
}

int vk_is_url(const char *u)
{
    size_t x = 0;
    for (; u[x] != ':'; ++x)
        if (!u[x] || !(is_alnum(u[x]) || u[x] == '+' || u[x] == '-' || u[x] == '.'))
            return 0;
    return x > 0;
}

int vk_ind(const char *str, char c)
{
    const char *at = strchr(str, c);
    return at && c ? static_cast<int>(at - str) : -1;
}

int vk_rind(const char *str, char c)
{
    const char *at = strrchr(str, c);
    return at && c ? static_cast<int>(at - str) : -1;
}

void vk_str_tolower(char *s)
{
    for (; *s; ++s)
        *s = static_cast<char>(to_lower(static_cast<unsigned char>(*s)));
}

void vk_str_toupper(char *s)
{
    for (; *s; ++s)
        *s = static_cast<char>(to_upper(static_cast<unsigned char>(*s)));
}

void vk_content_type_tolower(char *s)
{
    for (; *s && *s != ';'; ++s)
        *s = static_cast<char>(to_lower(static_cast<unsigned char>(*s)));
}

char *vk_field_noparam(vkr_pool *p, const char *intype)
{
    if (!intype)
        return nullptr;
    const char *semi = strchr(intype, ';');
    if (!semi)
        return vkr_pstrdup(p, intype);
    while (semi > intype && is_space(semi[-1]))
        --semi;
    return vkr_pstrmemdup(p, intype, static_cast<size_t>(semi - intype));
}

vkr_status vk_str2_alnum(const char *src, char *dest)
{
    for (; *src; ++src, ++dest) {
        const auto c = static_cast<unsigned char>(*src);
        *dest = is_alnum(*src) ? *src : (c >= 0x20 && c < 0x7f) ? '_' : 'x';
    }
    *dest = '\0';
    return VKR_SUCCESS;
}

vkr_status vk_pstr2_alnum(vkr_pool *p, const char *src, const char **dest)
{
    char *out = static_cast<char *>(vkr_palloc(p, strlen(src) + 1));
    *dest = out;
    return vk_str2_alnum(src, out);
}

} // extern "C"

// ---- HTTP lists and tokens ----

namespace {

// Where a list element ends: a comma outside quoted strings, comments and
// backslash pairs, or the end of the text.
const char *list_element_end(const char *ptr)
{
    bool pair = false;
    bool quoted = false;
    int comment = 0;
    for (; *ptr; ++ptr) {
        if (pair) {
            pair = false;
            continue;
        }
        switch (*ptr) {
        case '\\':
            pair = true;
            break;
        case '"':
            if (!comment)
                quoted = !quoted;
            break;
        case '(':
            if (!quoted)
                ++comment;
            break;
        case ')':
            if (comment)
                --comment;
            break;
        case ',':
            if (!quoted && !comment)
                return ptr;
            break;
        default:
            break;
        }
    }
    return ptr;
}

bool is_list_separator(char c) { return c == '/' || c == ';' || c == '='; }

} // namespace

extern "C" {

const char *vk_size_list_item(const char **field, int *len)
{
    const char *ptr = *field;
    if (!ptr)
        return nullptr;
    while (*ptr == ',' || is_space(*ptr))
        ++ptr;
    if (!*ptr) {
        *field = ptr;
        return nullptr;
    }
    const char *token = ptr;
    const char *end = list_element_end(ptr);
    const char *last = end;
    while (last > token && is_space(last[-1]))
        --last;
    *len = static_cast<int>(last - token);
    while (*end == ',' || is_space(*end))
        ++end;
    *field = end;
    return token;
}

char *vk_get_list_item(vkr_pool *p, const char **field)
{
    int len = 0;
    const char *tok = vk_size_list_item(field, &len);
    if (!tok)
        return nullptr;
    char *result = static_cast<char *>(vkr_palloc(p, static_cast<size_t>(len) + 1));
    char *out = result;
    bool pair = false;
    bool quoted = false;
    int comment = 0;
    enum class space { none, pending, dropped } gap = space::none;
    for (const char *in = tok; in < tok + len; ++in) {
        const char c = *in;
        if (pair) {
            pair = false;
            *out++ = c;
            continue;
        }
        if (quoted || comment) {
            if (c == '\\')
                pair = true;
            else if (quoted && c == '"')
                quoted = false;
            else if (comment && c == '(')
                ++comment;
            else if (comment && c == ')')
                --comment;
            *out++ = c;
            continue;
        }
        if (is_space(c)) {
            if (gap == space::none)
                gap = space::pending;
            continue;
        }
        if (is_list_separator(c)) {
            *out++ = c;
            gap = space::dropped;
            continue;
        }
        if (gap == space::pending)
            *out++ = ' ';
        gap = space::none;
        if (c == '"')
            quoted = true;
        else if (c == '(')
            comment = 1;
        else if (c == '\\')
            pair = true;
        *out++ = static_cast<char>(to_lower(static_cast<unsigned char>(c)));
    }
    *out = '\0';
    return result;
}

int vk_find_list_item(vkr_pool *p, const char *line, const char *tok)
{
    if (!line || !tok)
        return 0;
    const char *field = line;
    while (const char *item = vk_get_list_item(p, &field))
        if (vkr_cstr_casecmp(item, tok) == 0)
            return 1;
    return 0;
}

char *vk_get_token(vkr_pool *p, const char **accept_line, int accept_white)
{
    const char *ptr = *accept_line;
    while (is_space(*ptr))
        ++ptr;
    const char *start = ptr;
    while (*ptr && (accept_white || !is_space(*ptr)) && *ptr != ';' && *ptr != ',') {
        if (*ptr++ != '"')
            continue;
        while (*ptr && *ptr != '"') {
            if (*ptr == '\\' && ptr[1])
                ++ptr;
            ++ptr;
        }
        if (*ptr)
            ++ptr;
    }
    char *token = vkr_pstrmemdup(p, start, static_cast<size_t>(ptr - start));
    while (is_space(*ptr))
        ++ptr;
    *accept_line = ptr;
    return token;
}

int vk_find_token(vkr_pool *, const char *line, const char *tok)
{
    if (!line || !tok)
        return 0;
    const size_t toklen = strlen(tok);
    const auto *s = reinterpret_cast<const unsigned char *>(line);
    for (;;) {
        while (*s && marked(*s, VK_CHAR_TOKEN_STOP))
            ++s;
        if (!*s)
            return 0;
        const unsigned char *start = s;
        while (*s && !marked(*s, VK_CHAR_TOKEN_STOP))
            ++s;
        if (static_cast<size_t>(s - start) == toklen &&
            vkr_cstr_casecmpn(reinterpret_cast<const char *>(start), tok, toklen) == 0)
            return 1;
    }
}

int vk_find_last_token(vkr_pool *, const char *line, const char *tok)
{
    if (!line || !tok)
        return 0;
    const size_t llen = strlen(line);
    const size_t tlen = strlen(tok);
    if (tlen == 0 || llen < tlen)
        return 0;
    const size_t at = llen - tlen;
    if (vkr_cstr_casecmp(line + at, tok) != 0)
        return 0;
    return at == 0 || is_space(line[at - 1]) || line[at - 1] == ',';
}

} // extern "C"

// ---- escaping and unescaping ----

namespace {

enum class slashes { refuse, keep, decode };

// Percent-decoding in place. A '%' without two hex digits is kept (400); an
// encoded NUL stays encoded, so the text is never cut short (404); an
// encoded '/' follows the policy (refused: decoded, but 404).
int unescape(char *url, slashes slash)
{
    bool bad_escape = false;
    bool bad_path = false;
    char *out = url;
    for (const char *in = url; *in; ++in) {
        if (*in != '%') {
            *out++ = *in;
            continue;
        }
        const int hi = hex_value(in[1]);
        const int lo = hi < 0 ? -1 : hex_value(in[2]);
        if (hi < 0 || lo < 0) {
            bad_escape = true;
            *out++ = *in;
            continue;
        }
        const char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '\0' || (decoded == '/' && slash == slashes::keep)) {
            bad_path = bad_path || decoded == '\0';
            memmove(out, in, 3);
            out += 3;
        } else {
            bad_path = bad_path || (decoded == '/' && slash == slashes::refuse);
            *out++ = decoded;
        }
        in += 2;
    }
    *out = '\0';
    return bad_escape ? 400 : bad_path ? 404 : 0;
}

size_t count_marked(const char *s, unsigned int rule)
{
    size_t n = 0;
    for (const auto *c = reinterpret_cast<const unsigned char *>(s); *c; ++c)
        n += marked(*c, rule);
    return n;
}

char *percent_escape(char *out, const char *s, unsigned int rule, bool plus_for_space)
{
    char *o = out;
    for (const auto *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        if (plus_for_space && *c == ' ') {
            *o++ = '+';
        } else if (marked(*c, rule)) {
            *o++ = '%';
            *o++ = hex_digits[*c >> 4];
            *o++ = hex_digits[*c & 0xf];
        } else {
            *o++ = static_cast<char>(*c);
        }
    }
    *o = '\0';
    return out;
}

char *percent_escape_pooled(vkr_pool *p, const char *s, unsigned int rule, bool plus_for_space)
{
    char *out = static_cast<char *>(vkr_palloc(p, strlen(s) + 2 * count_marked(s, rule) + 1));
    return percent_escape(out, s, rule, plus_for_space);
}

// The escape of a log item byte into esc (at most 4 bytes); its length.
size_t log_escape(unsigned char c, char *esc)
{
    esc[0] = '\\';
    switch (c) {
    case '\b':
        esc[1] = 'b';
        return 2;
    case '\t':
        esc[1] = 't';
        return 2;
    case '\n':
        esc[1] = 'n';
        return 2;
    case '\v':
        esc[1] = 'v';
        return 2;
    case '\r':
        esc[1] = 'r';
        return 2;
    case '"':
    case '\\':
        esc[1] = static_cast<char>(c);
        return 2;
    default:
        esc[1] = 'x';
        esc[2] = hex_digits[c >> 4];
        esc[3] = hex_digits[c & 0xf];
        return 4;
    }
}

} // namespace

extern "C" {

char *vk_escape_shell_cmd(vkr_pool *p, const char *s)
{
    char *out =
        static_cast<char *>(vkr_palloc(p, strlen(s) + count_marked(s, VK_CHAR_SHELL_CMD) + 1));
    char *o = out;
    for (const auto *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        if (marked(*c, VK_CHAR_SHELL_CMD))
            *o++ = '\\';
        *o++ = static_cast<char>(*c);
    }
    *o = '\0';
    return out;
}

int vk_unescape_url(char *url) { return unescape(url, slashes::refuse); }

int vk_unescape_url_keep2f(char *url, int decode_slashes)
{
    return unescape(url, decode_slashes ? slashes::decode : slashes::keep);
}

int vk_unescape_all(char *url) { return unescape(url, slashes::decode); }

int vk_unescape_urlencoded(char *query)
{
    for (char *c = query; *c; ++c)
        if (*c == '+')
            *c = ' ';
    return unescape(query, slashes::decode);
}

char *vk_escape_path_segment(vkr_pool *p, const char *s)
{
    return percent_escape_pooled(p, s, VK_CHAR_PATH_SEGMENT, false);
}

char *vk_escape_path_segment_buffer(char *c, const char *s)
{
    return percent_escape(c, s, VK_CHAR_PATH_SEGMENT, false);
}

char *vk_os_escape_path(vkr_pool *p, const char *path, int partial)
{
    bool dot_slash = false;
    if (!partial) {
        const char *colon = strchr(path, ':');
        const char *slash = strchr(path, '/');
        dot_slash = colon && (!slash || colon < slash);
    }
    const size_t prefix = dot_slash ? 2 : 0;
    char *out = static_cast<char *>(
        vkr_palloc(p, prefix + strlen(path) + 2 * count_marked(path, VK_CHAR_PATH) + 1));
    if (dot_slash)
        memcpy(out, "./", 2);
    percent_escape(out + prefix, path, VK_CHAR_PATH, false);
    return out;
}

char *vk_escape_urlencoded(vkr_pool *p, const char *s)
{
    return percent_escape_pooled(p, s, VK_CHAR_URLENCODED, true);
}

char *vk_escape_urlencoded_buffer(char *c, const char *s)
{
    return percent_escape(c, s, VK_CHAR_URLENCODED, true);
}

char *vk_escape_html2(vkr_pool *p, const char *s, int toasc)
{
    // The single quote too: an attribute may be quoted either way.
    auto entity = [](unsigned char c) -> const char * {
        switch (c) {
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '&':
            return "&amp;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        default:
            return nullptr;
        }
    };
    size_t extra = 0;
    for (const auto *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        if (const char *rep = entity(*c))
            extra += strlen(rep) - 1;
        else if (toasc && *c > 127)
            extra += 5;
    }
    if (extra == 0)
        return vkr_pstrdup(p, s);
    char *out = static_cast<char *>(vkr_palloc(p, strlen(s) + extra + 1));
    char *o = out;
    for (const auto *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        if (const char *rep = entity(*c)) {
            const size_t n = strlen(rep);
            memcpy(o, rep, n);
            o += n;
        } else if (toasc && *c > 127) {
            o += vkr_snprintf(o, 7, "&#%3.3d;", *c);
        } else {
            *o++ = static_cast<char>(*c);
        }
    }
    *o = '\0';
    return out;
}

char *vk_escape_logitem(vkr_pool *p, const char *str)
{
    if (!str)
        return nullptr;
    size_t len = 0;
    char esc[4];
    for (const auto *c = reinterpret_cast<const unsigned char *>(str); *c; ++c)
        len += marked(*c, VK_CHAR_LOG_ITEM) ? log_escape(*c, esc) : 1;
    char *out = static_cast<char *>(vkr_palloc(p, len + 1));
    char *o = out;
    for (const auto *c = reinterpret_cast<const unsigned char *>(str); *c; ++c) {
        if (!marked(*c, VK_CHAR_LOG_ITEM)) {
            *o++ = static_cast<char>(*c);
            continue;
        }
        const size_t n = log_escape(*c, esc);
        memcpy(o, esc, n);
        o += n;
    }
    *o = '\0';
    return out;
}

size_t vk_escape_errorlog_item(char *dest, const char *source, size_t buflen)
{
    if (buflen == 0)
        return 0;
    char *d = dest;
    const char *end = dest + buflen - 1;
    for (const auto *c = reinterpret_cast<const unsigned char *>(source); c && *c && d < end; ++c) {
        if (*c == '"' || !marked(*c, VK_CHAR_LOG_ITEM)) {
            *d++ = static_cast<char>(*c);
            continue;
        }
        char esc[4];
        const size_t n = log_escape(*c, esc);
        if (static_cast<size_t>(end - d) < n)
            break;
        memcpy(d, esc, n);
        d += n;
    }
    *d = '\0';
    return static_cast<size_t>(d - dest);
}

char *vk_escape_quotes(vkr_pool *p, const char *instring)
{
    size_t len = 0;
    for (const char *in = instring; *in; ++in) {
        if (*in == '\\') {
            len += 2; // a pair, or a lone final backslash doubled
            if (in[1])
                ++in;
        } else {
            len += *in == '"' ? 2 : 1;
        }
    }
    char *out = static_cast<char *>(vkr_palloc(p, len + 1));
    char *o = out;
    for (const char *in = instring; *in; ++in) {
        if (*in == '\\') {
            *o++ = '\\';
            *o++ = in[1] ? *++in : '\\';
        } else {
            if (*in == '"')
                *o++ = '\\';
            *o++ = *in;
        }
    }
    *o = '\0';
    return out;
}

void vk_bin2hex(const void *src, size_t srclen, char *dest)
{
    const auto *in = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < srclen; ++i) {
        *dest++ = hex_digits[in[i] >> 4];
        *dest++ = hex_digits[in[i] & 0xf];
    }
    *dest = '\0';
}

char *vk_pbase64encode(vkr_pool *p, const char *string) { return vkr_pbase64_encode(p, string); }

char *vk_pbase64decode(vkr_pool *p, const char *bufcoded)
{
    return vkr_pbase64_decode(p, bufcoded);
}

// ---- other helpers ----

char *vk_construct_server(vkr_pool *p, const char *hostname, vkr_port port, const vk_request *r)
{
    if (port == vk_run_default_port(r))
        return vkr_pstrdup(p, hostname);
    return vkr_psprintf(p, "%s:%u", hostname, static_cast<unsigned>(port));
}

char *vk_append_pid(vkr_pool *p, const char *string, const char *delim)
{
    return vkr_psprintf(p, "%s%s%d", string, delim, static_cast<int>(getpid()));
}

vkr_status vk_timeout_parameter_parse(const char *timeout_parameter, vkr_interval_time *timeout,
                                      const char *default_time_unit)
{
    if (!timeout_parameter || !is_digit(*timeout_parameter))
        return EINVAL;
    const char *s = timeout_parameter;
    int64_t count = 0;
    for (; is_digit(*s); ++s) {
        if (count > (INT64_MAX - (*s - '0')) / 10)
            return ERANGE;
        count = count * 10 + (*s - '0');
    }
    const char *unit = *s ? s : (default_time_unit ? default_time_unit : "s");
    int64_t usec_per;
    if (strcmp(unit, "ms") == 0)
        usec_per = 1000;
    else if (strcmp(unit, "s") == 0)
        usec_per = VKR_USEC_PER_SEC;
    else if (strcmp(unit, "mi") == 0)
        usec_per = 60 * VKR_USEC_PER_SEC;
    else if (strcmp(unit, "h") == 0)
        usec_per = 3600 * VKR_USEC_PER_SEC;
    else
        return VKR_STATUS_GENERAL;
    if (count > INT64_MAX / usec_per)
        return ERANGE;
    *timeout = count * usec_per;
    return VKR_SUCCESS;
}

int vk_request_has_body(vk_request *r)
{
    if (r->body_remaining > 0 || r->body_chunked)
        return 1;
    if (!r->request_headers)
        return 0;
    if (vkr_table_get(r->request_headers, "Transfer-Encoding"))
        return 1;
    const char *cl = vkr_table_get(r->request_headers, "Content-Length");
    int64_t length = 0;
    return cl && vk_http_text::parse_decimal(cl, &length) && length >= 1;
}

char *vk_get_local_host(vkr_pool *p)
{
    char name[256 + 1];
    const char *result = nullptr;
    if (vkr_gethostname(name, sizeof name - 1, p) != VKR_SUCCESS) {
        vk_log_perror(VK_LOG_WARNING | VK_LOG_STARTUP, 0, p,
                      VK_LOGNO(00556) "%s: vkr_gethostname() failed to determine ServerName",
                      vk_server_argv0);
    } else {
        name[sizeof name - 1] = '\0';
        vkr_sockaddr *sa = nullptr;
        if (vkr_sockaddr_info_get(&sa, name, VKR_UNSPEC, 0, 0, p) == VKR_SUCCESS && sa) {
            char *reverse = nullptr;
            if (vkr_getnameinfo(&reverse, sa, 0) == VKR_SUCCESS && reverse && strchr(reverse, '.'))
                result = reverse;
            else if (strchr(name, '.'))
                result = name;
            else if (vkr_sockaddr_ip_get(&reverse, sa) == VKR_SUCCESS && reverse)
                result = reverse;
        } else {
            vk_log_perror(VK_LOG_WARNING | VK_LOG_STARTUP, 0, p,
                          VK_LOGNO(00557) "%s: vkr_sockaddr_info_get() failed for %s",
                          vk_server_argv0, name);
        }
    }
    char *host = vkr_pstrdup(p, result ? result : "127.0.0.1");
    vk_log_perror(VK_LOG_ALERT | VK_LOG_STARTUP, 0, p,
                  VK_LOGNO(00558) "%s: Could not reliably determine the server's fully qualified "
                                  "domain name, using %s. Set the 'ServerName' directive globally "
                                  "to suppress this message",
                  vk_server_argv0, host);
    return host;
}

vkr_status vk_pool_cleanup_set_null(void *data)
{
    *static_cast<void **>(data) = nullptr;
    return VKR_SUCCESS;
}

// ---- memory ----

int vk_abort_on_oom(int)
{
    static const char msg[] = "[crit] Memory allocation failed, aborting process.\n";
    size_t done = 0;
    while (done < sizeof msg - 1) {
        const ssize_t n = write(STDERR_FILENO, msg + done, sizeof msg - 1 - done);
        if (n < 0) {
            // An interrupted write is retried and a partial one continued; other errors end the
            // loop so that abort() is still reached.
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    abort();
}

void *vk_malloc(size_t size)
{
    void *p = malloc(size);
    if (!p && size)
        vk_abort_on_oom(ENOMEM);
    return p;
}

void *vk_calloc(size_t nelem, size_t size)
{
    void *p = calloc(nelem, size);
    if (!p && nelem && size)
        vk_abort_on_oom(ENOMEM);
    return p;
}

void *vk_realloc(void *ptr, size_t size)
{
    void *p = realloc(ptr, size);
    if (!p && size)
        vk_abort_on_oom(ENOMEM);
    return p;
}

// ---- load ----

void vk_get_loadavg(vk_loadavg *ld)
{
    double avg[3] = {-1, -1, -1};
    const int n = getloadavg(avg, 3);
    ld->loadavg = n >= 1 ? static_cast<float>(avg[0]) : -1;
    ld->loadavg5 = n >= 2 ? static_cast<float>(avg[1]) : -1;
    ld->loadavg15 = n >= 3 ? static_cast<float>(avg[2]) : -1;
}

void vk_get_sload(vk_sload *ld)
{
    ld->idle = ld->busy = -1;
    ld->bytes_served = 0;
    ld->access_count = 0;
    const vk_scoreboard_global *global = vk_get_scoreboard_global();
    if (!global)
        return;
    int server_limit = 0;
    int thread_limit = 0;
    int generation = 0;
    if (vk_mpm_query(VK_MQ_SERVER_LIMIT, &server_limit) != VKR_SUCCESS)
        server_limit = global->max_children;
    if (vk_mpm_query(VK_MQ_THREAD_LIMIT, &thread_limit) != VKR_SUCCESS)
        thread_limit = global->max_threads;
    if (vk_mpm_query(VK_MQ_GENERATION, &generation) != VKR_SUCCESS)
        generation = global->live_generation;
    if (server_limit > global->max_children)
        server_limit = global->max_children;
    if (thread_limit > global->max_threads)
        thread_limit = global->max_threads;

    int idle = 0;
    int busy = 0;
    for (int i = 0; i < server_limit; ++i) {
        const vk_scoreboard_process *proc = vk_get_scoreboard_process(i);
        if (!proc || proc->child_pid <= 0 || proc->child_generation != generation)
            continue;
        for (int j = 0; j < thread_limit; ++j) {
            const vk_scoreboard_worker *w = vk_get_scoreboard_worker_from_indexes(i, j);
            if (!w)
                continue;
            if (w->state == VK_SB_READY)
                ++idle;
            else if (w->state != VK_SB_DEAD && w->state != VK_SB_STARTING)
                ++busy;
            if (vk_extended_status) {
                ld->bytes_served += w->total_bytes;
                ld->access_count += w->total_requests;
            }
        }
    }
    const int total = idle + busy;
    if (total) {
        ld->idle = idle * 100 / total;
        ld->busy = busy * 100 / total;
    }
}

} // extern "C"
