// Entity tags of files (FileETag) and the Accept-Ranges announcement.
#include <cinttypes>
#include <cstring>

#include "vk_core.h"
#include "vk_http.h"

namespace {

// Lower-case hexadecimal without leading zeros (at least one digit).
char *put_hex(char *out, uint64_t v)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n)
        *out++ = digits[--n];
    return out;
}

uint64_t etag_bits(const vk_request *r)
{
    const vk_core_dir_config *conf = r->dir_config ? vk_core_dir_conf(r->dir_config) : nullptr;
    if (!conf)
        return VK_ETAG_MTIME | VK_ETAG_SIZE;
    const uint64_t bits = (conf->etag_components & ~conf->etag_minus) | conf->etag_plus;
    return bits == VK_ETAG_UNSET ? (VK_ETAG_MTIME | VK_ETAG_SIZE) : bits;
}

} // namespace

extern "C" {

char *vk_make_etag(vk_request *r, int force_weak)
{
    const uint64_t bits = etag_bits(r);
    if (bits & VK_ETAG_NONE) {
        vkr_table_setn(r->notes, "no-etag", "omit");
        return vkr_pstrdup(r->pool, "");
    }
    // A file changed within the last second may change again within the
    // same second without a new modification time: only a weak tag then.
    const bool weak = force_weak || r->request_time - r->last_modified <= VKR_USEC_PER_SEC;
    char buf[2 + 1 + 3 * 17 + 2 + 1];
    char *p = buf;
    if (weak) {
        *p++ = 'W';
        *p++ = '/';
    }
    *p++ = '"';
    if (r->file_info.filetype != VKR_NOFILE) {
        bool first = true;
        auto part = [&p, &first](uint64_t v) {
            if (!first)
                *p++ = '-';
            first = false;
            p = put_hex(p, v);
        };
        if (bits & VK_ETAG_INODE)
            part(static_cast<uint64_t>(r->file_info.inode));
        if (bits & VK_ETAG_SIZE)
            part(static_cast<uint64_t>(r->file_info.size));
        if (bits & VK_ETAG_MTIME)
            part(static_cast<uint64_t>(r->last_modified));
    } else {
        p = put_hex(p, static_cast<uint64_t>(r->last_modified));
    }
    *p++ = '"';
    return vkr_pstrmemdup(r->pool, buf, static_cast<size_t>(p - buf));
}

void vk_set_etag(vk_request *r)
{
    if (!r->variant_etag) {
        char *etag = vk_make_etag(r, 0);
        if (*etag)
            vkr_table_setn(r->response_headers, "ETag", etag);
        return;
    }
    const char *variant = r->variant_etag;
    const bool variant_weak = variant[0] == 'W' && variant[1] == '/';
    char *etag = vk_make_etag(r, variant_weak);
    const size_t len = strlen(etag);
    if (len == 0)
        return;
    // Both tags inside one pair of quotes: "file;variant".
    if (variant_weak)
        variant += 2;
    if (variant[0] == '"')
        ++variant;
    etag[len - 1] = '\0';
    vkr_table_setn(r->response_headers, "ETag", vkr_pstrcat(r->pool, etag, ";", variant, nullptr));
}

void vk_set_accept_ranges(vk_request *r)
{
    const vk_core_dir_config *conf = r->dir_config ? vk_core_dir_conf(r->dir_config) : nullptr;
    // Ranges are announced only where a range filter can serve them.
    const bool ranges = vk_byterange_filter_handle != nullptr &&
                        !(conf && conf->range_limit == VK_MAXRANGES_NORANGES);
    vkr_table_setn(r->response_headers, "Accept-Ranges", ranges ? "bytes" : "none");
}

} // extern "C"
