// The CHUNK output filter: the chunked transfer coding of a response whose
// length is not known in advance (RFC 9112 7.1). Each flush point and each
// piece read from a bucket of unknown length becomes a chunk, so produced
// data leaves without waiting for the rest.
#include <cstdio>

#include "vk_connection.h"
#include "vk_http.h"

vk_filter_type *vk_chunk_filter_handle = nullptr;

namespace {

constexpr size_t unknown_length = static_cast<size_t>(-1);
const char crlf[] = "\r\n";
const char last_chunk[] = "0\r\n\r\n";

// Marker in the filter context: a 502 passed, so the body must look
// incomplete to the client.
void *const saw_bad_gateway = reinterpret_cast<void *>(1);

} // namespace

extern "C" vkr_status vk_http_chunk_filter(vk_filter *f, vkr_brigade *b)
{
    vkr_bucket_allocator *list = f->conn->bucket_allocator;
    vkr_brigade *more = nullptr;
    vkr_status rv = VKR_SUCCESS;

    while (!vkr_brigade_empty(b)) {
        vkr_bucket *eos = nullptr, *flush = nullptr;
        vkr_off bytes = 0;
        for (vkr_bucket *e = vkr_brigade_first(b); e != vkr_brigade_sentinel(b);
             e = vkr_bucket_next(e)) {
            if (vkr_bucket_is_eos(e)) {
                eos = e;
                break;
            }
            if (vk_bucket_is_error(e) && static_cast<vk_bucket_error *>(e->data)->status == 502)
                f->ctx = saw_bad_gateway;
            if (vkr_bucket_is_flush(e)) {
                flush = e;
                if (e != vkr_brigade_last(b))
                    more = vkr_brigade_split_ex(b, vkr_bucket_next(e), more);
                break;
            }
            if (e->length == unknown_length) {
                const char *data;
                size_t len;
                rv = vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
                if (rv != VKR_SUCCESS)
                    return rv;
                if (len > 0) {
                    bytes += static_cast<vkr_off>(len);
                    // What was read so far goes out as a chunk of its own.
                    if (vkr_bucket_next(e) != vkr_brigade_sentinel(b))
                        more = vkr_brigade_split_ex(b, vkr_bucket_next(e), more);
                    break;
                }
                continue;
            }
            bytes += static_cast<vkr_off>(e->length);
        }

        if (bytes > 0) {
            char header[32];
            const int n = snprintf(header, sizeof(header), "%llx\r\n",
                                   static_cast<unsigned long long>(bytes));
            vkr_brigade_insert_head(
                b, vkr_bucket_heap_create(header, static_cast<size_t>(n), nullptr, list));
            vkr_bucket *tail = vkr_bucket_immortal_create(crlf, 2, list);
            if (eos)
                vkr_bucket_insert_before(eos, tail);
            else if (flush)
                vkr_bucket_insert_before(flush, tail);
            else
                vkr_brigade_insert_tail(b, tail);
        }
        if (eos && f->ctx != saw_bad_gateway)
            vkr_bucket_insert_before(eos, vkr_bucket_immortal_create(last_chunk, 5, list));

        rv = vk_pass_brigade(f->next, b);
        if (rv != VKR_SUCCESS || eos)
            break;
        vkr_brigade_cleanup(b);
        if (!more || vkr_brigade_empty(more))
            break;
        vkr_brigade_concat(b, more);
    }
    if (more)
        vkr_brigade_cleanup(more);
    return rv;
}
