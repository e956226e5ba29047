// XML request bodies: read through the request's input filters and fed to
// the runtime's XML parser as they arrive.
#include <cstring>

#include "vk_core.h"
#include "vk_filter.h"
#include "vk_log.h"
#include "vk_xml.h"

VK_LOG_USE_MODULE(core);

namespace {

constexpr vkr_off read_size = 2048;

int parser_error(vk_request *r, vkr_xml_parser *parser)
{
    char text[201]; // the reason, cut at 200 characters
    vkr_xml_parser_geterror(parser, text, sizeof text);
    vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(00541) "XML Parser Error: %s", text);
    return 400;
}

} // namespace

extern "C" {

int vk_xml_parse_input(vk_request *r, vkr_xml_doc **pdoc)
{
    *pdoc = nullptr;
    const int64_t limit = vk_get_limit_xml_body(r);
    vkr_xml_parser *parser = vkr_xml_parser_create(r->pool);
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    int64_t total = 0;
    bool seen_eos = false;
    int result = 0;
    while (!seen_eos && result == 0) {
        if (vk_get_brigade(r->in_filters, bb, VK_READ_BYTES, VKR_BLOCK_READ, read_size) !=
            VKR_SUCCESS) {
            result = 400;
            break;
        }
        if (vkr_brigade_empty(bb)) { // nothing, not even the end: the body is broken
            result = 400;
            break;
        }
        for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
             e = vkr_bucket_next(e)) {
            if (vkr_bucket_is_eos(e)) {
                seen_eos = true;
                break;
            }
            if (vkr_bucket_is_metadata(e))
                continue;
            const char *data = nullptr;
            size_t len = 0;
            if (vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ) != VKR_SUCCESS) {
                result = 400;
                break;
            }
            total += static_cast<int64_t>(len);
            if (limit && total > limit) {
                vk_log_rerror(VK_LOG_ERR, 0, r,
                              VK_LOGNO(00539) "XML request body is larger than the configured "
                                              "limit of %lu",
                              static_cast<unsigned long>(limit));
                result = 413;
                break;
            }
            if (len && vkr_xml_parser_feed(parser, data, len) != VKR_SUCCESS) {
                result = parser_error(r, parser);
                break;
            }
        }
        vkr_brigade_cleanup(bb);
    }
    vkr_brigade_destroy(bb);
    if (result)
        return result;

    const vkr_status rv = vkr_xml_parser_done(parser, pdoc);
    if (rv != VKR_SUCCESS) {
        *pdoc = nullptr;
        if (total == 0) // no body, no document
            return 0;
        vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(00540) "XML parser error (at end). status=%d", rv);
        return 400;
    }
    return 0;
}

} // extern "C"
