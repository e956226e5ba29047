// Configuration words, the growable buffer and small path and escaping
// helpers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vk_config.h"
#include "vk_util.h"
#include "vk_varbuf.h"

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
        if (start[i] == '\\' && i + 1 < len &&
            (start[i + 1] == '\\' || (quote && start[i + 1] == quote)))
            ++i;
        *out++ = start[i];
    }
    *out = '\0';
    return result;
}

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

void vk_varbuf_grow(vk_varbuf *vb, size_t new_size)
{
    if (new_size <= vb->avail)
        return;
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
            vkr_pool_cleanup_register(vb->pool, vb->info, varbuf_cleanup, vkr_pool_cleanup_null);
        }
        vkr_memnode *node = vkr_allocator_alloc(vb->info->allocator, want);
        if (!node)
            vk_abort_on_oom(ENOMEM);
        nbuf = node->first_avail;
        navail = static_cast<size_t>(node->endp - node->first_avail) - 1;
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

// ---- paths, escaping, memory ----

int vk_abort_on_oom(int)
{
    static const char msg[] = "[crit] Memory allocation failed, aborting process.\n";
    size_t done = 0;
    while (done < sizeof msg - 1) {
        const ssize_t n = write(STDERR_FILENO, msg + done, sizeof msg - 1 - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    abort();
}

int vk_is_directory(vkr_pool *p, const char *path)
{
    vkr_finfo finfo;
    return vkr_stat(&finfo, path, VKR_FINFO_TYPE, p) == VKR_SUCCESS && finfo.filetype == VKR_DIR;
}

char *vk_make_full_path(vkr_pool *p, const char *dir, const char *file)
{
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

void vk_str_tolower(char *s)
{
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z')
            *s = static_cast<char>(*s - 'A' + 'a');
}

char *vk_escape_html2(vkr_pool *p, const char *s, int toasc)
{
    size_t extra = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        if (*c == '<' || *c == '>')
            extra += 3;
        else if (*c == '&')
            extra += 4;
        else if (*c == '"')
            extra += 5;
        else if (toasc && *c > 127)
            extra += 5;
    }
    if (extra == 0)
        return vkr_pstrdup(p, s);
    char *out = static_cast<char *>(vkr_palloc(p, strlen(s) + extra + 1));
    char *o = out;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        const char *rep = nullptr;
        if (*c == '<')
            rep = "&lt;";
        else if (*c == '>')
            rep = "&gt;";
        else if (*c == '&')
            rep = "&amp;";
        else if (*c == '"')
            rep = "&quot;";
        if (rep) {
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

} // extern "C"
