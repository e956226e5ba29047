// Lines are handed out from the read buffer when they lie in it whole; only
// a line that spans reads is gathered in a buffer of its own, which grows to
// the longest such line and is kept for the next.

#include <cerrno>
#include <cstring>

#include "vkr_line_reader.h"

// Splits a file into lines, refilling a fixed buffer only once it has been used up. A line found
// whole is returned as a pointer into that buffer; pieces of a longer one are collected by
// gather() until the newline or the end of the file. Returned text keeps its newline, is not
// NUL-terminated, and holds only until the next call, which may overwrite either buffer.
struct vkr_line_reader {
    vkr_pool *pool;
    vkr_file *file;
    char *buf;
    size_t size;
    size_t pos;
    size_t len;
    bool eof;
    char *line;
    size_t line_len;
    size_t line_capacity;
};

namespace {

constexpr size_t kDefaultBufferSize = 8192;

void gather(vkr_line_reader *r, const char *data, size_t n)
{
    if (r->line_len + n > r->line_capacity) {
        // Starts from the read buffer's size, which creation keeps above zero, since doubling zero
        // would never end. With 8192, a line needing 20000 bytes gets 32768.
        size_t capacity = r->line_capacity ? r->line_capacity : r->size;
        while (capacity < r->line_len + n)
            capacity *= 2;
        auto *grown = static_cast<char *>(vkr_palloc(r->pool, capacity));
        if (r->line_len)
            std::memcpy(grown, r->line, r->line_len);
        r->line = grown;
        r->line_capacity = capacity;
    }
    std::memcpy(r->line + r->line_len, data, n);
    r->line_len += n;
}

} // namespace

vkr_status vkr_line_reader_create(vkr_line_reader **reader, vkr_file *file, size_t buffer_size,
                                  vkr_pool *pool)
{
    if (!reader || !file || !pool)
        return EINVAL;
    auto *r = static_cast<vkr_line_reader *>(vkr_pcalloc(pool, sizeof(vkr_line_reader)));
    r->pool = pool;
    r->file = file;
    r->size = buffer_size ? buffer_size : kDefaultBufferSize;
    r->buf = static_cast<char *>(vkr_palloc(pool, r->size));
    *reader = r;
    return VKR_SUCCESS;
}

vkr_status vkr_line_reader_next(vkr_line_reader *r, const char **line, size_t *len)
{
    r->line_len = 0;
    for (;;) {
        // Both are zero in a new reader, so the first call reads at once.
        if (r->pos == r->len) {
            if (r->eof) {
                if (r->line_len == 0)
                    return VKR_STATUS_EOF;
                *line = r->line;
                *len = r->line_len;
                return VKR_SUCCESS;
            }
            size_t n = r->size;
            vkr_status rv = vkr_file_read(r->file, r->buf, &n);
            if (rv == VKR_STATUS_EOF || (rv == VKR_SUCCESS && n == 0)) {
                // pos still equals len, so the loop returns to the check above, which hands out an
                // unterminated last line first. The flag stays set, and later calls report the end
                // without reading again.
                r->eof = true;
                continue;
            }
            if (rv != VKR_SUCCESS)
                return rv;
            r->pos = 0;
            r->len = n;
        }
        const char *start = r->buf + r->pos;
        const void *nl = std::memchr(start, '\n', r->len - r->pos);
        // The newline counts as part of the line; without one, the rest of the buffer is taken.
        size_t take =
            nl ? static_cast<size_t>(static_cast<const char *>(nl) - start) + 1 : r->len - r->pos;
        r->pos += take;
        // An empty line_len shows that nothing was carried over from an earlier read, so no copy
        // is needed.
        if (nl && r->line_len == 0) {
            *line = start;
            *len = take;
            return VKR_SUCCESS;
        }
        gather(r, start, take);
        if (nl) {
            *line = r->line;
            *len = r->line_len;
            return VKR_SUCCESS;
        }
    }
}
