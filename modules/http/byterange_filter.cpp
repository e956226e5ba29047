// Byte ranges: the Range header parsed and merged, the limits on ranges,
// overlaps and reversals, and the BYTERANGE filter that answers a complete
// response with one range, a multipart body or 416.
//
// The parts are bucket copies of the response: a range of a file is a file
// bucket split at the range, so the network filter sends it from the file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "http_internal.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_http.h"
#include "vk_http_text.h"
#include "vk_log.h"
#include "vk_request.h"
#include "vk_unixd.h"

VK_LOG_USE_MODULE(http);

using namespace vk_http_text;

const char *vk_multipart_boundary = nullptr;
vk_filter_type *vk_byterange_filter_handle = nullptr;

namespace {

constexpr int default_max_ranges = 200;
constexpr int default_max_overlaps = 20;
constexpr int default_max_reversals = 20;
constexpr int initial_range_slots = 100;
// Parts are passed on in groups, so that many ranges do not pile up.
constexpr int ranges_per_pass = 32;

int effective_limit(int limit, int fallback)
{
    if (limit == VK_MAXRANGES_UNSET || limit == VK_MAXRANGES_DEFAULT)
        return fallback;
    return limit; // VK_MAXRANGES_UNLIMITED (< 0) never applies
}

bool exceeds(int count, int limit) { return limit >= 0 && count > limit; }

bool starts_with_nocase(const char *s, std::string_view prefix)
{
    return s && strlen(s) >= prefix.size() && equals_nocase({s, prefix.size()}, prefix);
}

// If-Range: a strong tag equal to the ETag, or a date equal to
// Last-Modified, byte for byte.
bool if_range_holds(vk_request *r)
{
    const char *if_range = vkr_table_get(r->request_headers, "If-Range");
    if (!if_range)
        return true;
    const char *validator =
        vkr_table_get(r->response_headers, if_range[0] == '"' ? "ETag" : "Last-Modified");
    return validator && strcmp(validator, if_range) == 0;
}

struct range_parse {
    vkr_off length;
    vkr_array *ranges;
    vkr_off sum = 0;
    int overlaps = 0;
    int reversals = 0;
    bool open = false; // a current range is being merged into
    vkr_off start = 0, end = 0;
    bool unsatisfiable = false;
    bool too_long = false;
};

// Close the current range; false when the ranges sum above the length.
bool close_current(range_parse &p)
{
    if (!p.open)
        return true;
    vk_byte_range &out = vkr_array_push_as<vk_byte_range>(p.ranges);
    out.start = p.start;
    out.end = p.end;
    const vkr_off len = p.end - p.start + 1;
    // Each range is at most the length: comparing this way cannot overflow.
    if (len > p.length - p.sum)
        p.too_long = true;
    else
        p.sum += len;
    p.open = false;
    return !p.too_long;
}

enum class item_result { next, collapse, invalid };

item_result take_item(range_parse &p, std::string_view item)
{
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos)
        return item_result::invalid;
    const std::string_view first = trim_ows(item.substr(0, dash));
    const std::string_view last = trim_ows(item.substr(dash + 1));
    vkr_off start, end;
    if (first.empty()) {
        vkr_off suffix;
        if (!parse_decimal(last, &suffix) || suffix < 1)
            return item_result::invalid;
        start = p.length - suffix; // both fit: no overflow
        end = p.length - 1;
    } else {
        if (!parse_decimal(first, &start))
            return item_result::invalid;
        if (last.empty()) {
            if (start == 0)
                return item_result::collapse;
            end = p.length - 1;
        } else {
            if (!parse_decimal(last, &end) || start > end)
                return item_result::invalid;
        }
    }
    if (start < 0)
        start = 0;
    if (start >= p.length) {
        p.unsatisfiable = true;
        return item_result::next;
    }
    if (end >= p.length)
        end = p.length - 1;

    if (!p.open) {
        p.open = true;
        p.start = start;
        p.end = end;
        return item_result::next;
    }
    bool merged = false;
    if (start >= p.start && end <= p.end)
        merged = true;
    if (start < p.start && end >= p.start - 1) {
        p.start = start;
        ++p.reversals;
        merged = true;
    }
    if (end >= p.end && start <= p.end + 1) {
        p.end = end;
        merged = true;
    }
    if (merged) {
        ++p.overlaps;
        // The conditions move either end on their own: never keep a range
        // that they turned inside out.
        return p.start > p.end ? item_result::invalid : item_result::next;
    }
    if (!close_current(p))
        return item_result::next;
    p.open = true;
    p.start = start;
    p.end = end;
    return item_result::next;
}

// The header parsed into p; 0 (whole response), -1 (nothing satisfiable)
// or the number of ranges.
int parse_ranges(range_parse &p, std::string_view list)
{
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = trim_ows(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty())
            break;
        switch (take_item(p, item)) {
        case item_result::invalid:
            return 0;
        case item_result::collapse:
            p.ranges->nelts = 0;
            p.overlaps = p.reversals = 0;
            p.sum = 0;
            p.open = true;
            p.start = 0;
            p.end = p.length - 1;
            list = {};
            break;
        case item_result::next:
            break;
        }
        if (p.too_long)
            break;
    }
    close_current(p);
    if (p.too_long)
        return 0;
    if (p.ranges->nelts == 0)
        return p.unsatisfiable ? -1 : 0;
    return p.ranges->nelts;
}

// n (not negative) in decimal at out; returns the end.
char *put_decimal(char *out, vkr_off n) { return vkr_decimal_put(out, static_cast<uint64_t>(n)); }

const char *range_list_text(vkr_pool *pool, const vkr_array *ranges)
{
    const auto *range = vkr_array_elts<vk_byte_range>(ranges);
    // 19 digits for each number, a dash and a comma.
    char *text = static_cast<char *>(vkr_palloc(pool, static_cast<size_t>(ranges->nelts) * 40 + 1));
    char *at = text;
    for (int i = 0; i < ranges->nelts; ++i) {
        if (i)
            *at++ = ',';
        at = put_decimal(at, range[i].start);
        *at++ = '-';
        at = put_decimal(at, range[i].end);
    }
    *at = '\0';
    return text;
}

// "start-end/length" at out, NUL-terminated; returns the end.
char *put_range(char *out, const vk_byte_range &range, vkr_off length)
{
    out = put_decimal(out, range.start);
    *out++ = '-';
    out = put_decimal(out, range.end);
    *out++ = '/';
    out = put_decimal(out, length);
    *out = '\0';
    return out;
}

// Copies of the buckets of [start, end] of bb (whose length is known up to
// its end-of-stream) into the empty brigade piece; a bucket that cannot be
// copied or split fails the whole range and leaves piece empty.
vkr_status copy_brigade_range(vkr_brigade *bb, vkr_brigade *piece, vkr_off start, vkr_off end)
{
    vkr_off offset = 0;
    vkr_status rv = VKR_SUCCESS;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb) && offset <= end;
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_eos(e))
            break;
        const vkr_off length = static_cast<vkr_off>(e->length);
        if (vkr_bucket_is_metadata(e) || length == 0 || offset + length <= start) {
            offset += length;
            continue;
        }
        vkr_bucket *copy;
        if ((rv = vkr_bucket_copy(e, &copy)) != VKR_SUCCESS)
            break;
        vkr_brigade_insert_tail(piece, copy);
        if (start > offset) {
            if ((rv = vkr_bucket_split(copy, static_cast<size_t>(start - offset))) != VKR_SUCCESS)
                break;
            vkr_bucket *rest = vkr_bucket_next(copy);
            vkr_bucket_delete(copy);
            copy = rest;
        }
        const vkr_off copy_start = start > offset ? start : offset;
        if (offset + length - 1 > end) {
            rv = vkr_bucket_split(copy, static_cast<size_t>(end - copy_start + 1));
            if (rv != VKR_SUCCESS)
                break;
            vkr_bucket_delete(vkr_bucket_next(copy));
        }
        offset += length;
    }
    if (rv != VKR_SUCCESS)
        vkr_brigade_cleanup(piece);
    return rv;
}

vkr_status pass_416(vk_filter *f, vkr_brigade *bb, vkr_off length)
{
    vk_request *r = f->request;
    vkr_bucket_allocator *list = r->conn->bucket_allocator;
    r->status = 200;
    // Tells the client the current extent, so it can ask again.
    vkr_table_setn(r->error_headers, "Content-Range",
                   vkr_psprintf(r->pool, "bytes */%" PRId64, length));
    vkr_brigade_cleanup(bb);
    vkr_brigade_insert_tail(bb, vk_bucket_error_create(416, nullptr, r->pool, list));
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(list));
    return vk_pass_brigade(f->next, bb);
}

vkr_status pass_unchanged(vk_filter *f, vkr_brigade *bb, int status)
{
    f->request->status = status;
    f->request->range_header = nullptr;
    vk_remove_output_filter(f);
    return vk_pass_brigade(f->next, bb);
}

size_t decimal_width(vkr_off n)
{
    size_t width = 1;
    for (; n >= 10; n /= 10)
        ++width;
    return width;
}

// vk_set_byterange for the Range (or Request-Range) header's value.
int set_byterange(vk_request *r, const char *range, vkr_off length, vkr_array **indexes,
                  int *overlaps, int *reversals)
{
    *overlaps = *reversals = 0;
    *indexes = nullptr;
    if (r->simple_response || length <= 0)
        return 0;
    if (!starts_with_nocase(range, "bytes=") || r->status != 200)
        return 0;
    if (vkr_table_get(r->response_headers, "Content-Range"))
        return 0;
    const char *type = vkr_table_get(r->response_headers, "Content-Type");
    if (starts_with_nocase(type, "multipart/byteranges") ||
        starts_with_nocase(type, "multipart/x-byteranges"))
        return 0;
    if (!if_range_holds(r))
        return 0;

    const char *list = range + 6;
    int slots = 1;
    for (const char *c = list; *c && slots < initial_range_slots; ++c)
        slots += *c == ',';
    range_parse p;
    p.length = length;
    p.ranges = vkr_array_make(r->pool, slots, sizeof(vk_byte_range));
    const int count = parse_ranges(p, list);
    if (count <= 0) {
        if (p.too_long)
            vk_log_rerror(VK_LOG_TRACE1, 0, r, "Sum of ranges larger than file, ignoring.");
        return count;
    }
    r->status = 206;
    r->range_header = range_list_text(r->pool, p.ranges);
    vk_log_rerror(VK_LOG_DEBUG, 0, r, VK_LOGNO(01583) "Range: %s | %s (%d : %d : %ld)", list,
                  r->range_header, p.overlaps, p.reversals, static_cast<long>(length));
    *indexes = p.ranges;
    *overlaps = p.overlaps;
    *reversals = p.reversals;
    return count;
}

} // namespace

extern "C" {

int vk_set_byterange(vk_request *r, vkr_off length, vkr_array **indexes, int *overlaps,
                     int *reversals)
{
    const char *range = vkr_table_get(r->request_headers, "Range");
    if (!range)
        range = vkr_table_get(r->request_headers, "Request-Range");
    return set_byterange(r, range, length, indexes, overlaps, reversals);
}

vkr_status vk_byterange_filter(vk_filter *f, vkr_brigade *bb)
{
    vk_request *r = f->request;
    // Most requests ask for no range: leave the chain at once.
    const char *range_value = vkr_table_get(r->request_headers, "Range");
    const bool old_name = !range_value;
    if (old_name)
        range_value = vkr_table_get(r->request_headers, "Request-Range");
    if (!range_value) {
        vk_remove_output_filter(f);
        return vk_pass_brigade(f->next, bb);
    }

    // Only a complete response of known length is ranged.
    vkr_off length = 0;
    bool complete = false;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_eos(e)) {
            complete = true;
            break;
        }
        if (e->length == static_cast<size_t>(-1))
            break;
        length += static_cast<vkr_off>(e->length);
    }
    const int original_status = r->status;
    if (!complete || length <= 0)
        return pass_unchanged(f, bb, original_status);

    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    const int max_ranges = effective_limit(conf->range_limit, default_max_ranges);
    // Where ranges are off (Accept-Ranges: none) the header means nothing.
    if (max_ranges == VK_MAXRANGES_NORANGES)
        return pass_unchanged(f, bb, original_status);

    vkr_array *ranges = nullptr;
    int overlaps = 0, reversals = 0;
    const int count = set_byterange(r, range_value, length, &ranges, &overlaps, &reversals);
    if (count == 0 || exceeds(count, max_ranges) ||
        exceeds(overlaps, effective_limit(conf->overlap_limit, default_max_overlaps)) ||
        exceeds(reversals, effective_limit(conf->reversal_limit, default_max_reversals)))
        return pass_unchanged(f, bb, original_status);
    if (count < 0) {
        vk_remove_output_filter(f);
        return pass_416(f, bb, length);
    }

    const auto *range = vkr_array_elts<vk_byte_range>(ranges);
    const char *prefix = nullptr;
    if (count > 1) {
        const char *type = vk_make_content_type(r, r->content_type);
        prefix =
            vkr_pstrcat(r->pool, "\r\n--", vk_multipart_boundary, type ? "\r\nContent-type: " : "",
                        type ? type : "", "\r\nContent-range: bytes ", nullptr);
        // Part headers count too: many small ranges must not make an
        // answer much larger than the resource itself.
        const vkr_off per_part = static_cast<vkr_off>(strlen(prefix) + 6 + decimal_width(length));
        const vkr_off budget = length > (INT64_MAX - 1024) / 2 ? INT64_MAX : 2 * length + 1024;
        vkr_off total = static_cast<vkr_off>(strlen(vk_multipart_boundary) + 8);
        for (int i = 0; i < count && total <= budget; ++i)
            total +=
                per_part +
                static_cast<vkr_off>(decimal_width(range[i].start) + decimal_width(range[i].end)) +
                (range[i].end - range[i].start + 1);
        if (total > budget) {
            vk_log_rerror(VK_LOG_TRACE1, 0, r,
                          VK_LOGNO(10120) "Multipart answer for %d ranges would be larger than "
                                          "twice the file, ignoring the ranges.",
                          count);
            return pass_unchanged(f, bb, original_status);
        }
        const char *agent = vkr_table_get(r->request_headers, "User-Agent");
        const bool old_style = old_name || (agent && strstr(agent, "MSIE 3"));
        vk_set_content_type(r,
                            vkr_pstrcat(r->pool, "multipart", old_style ? "/x-" : "/",
                                        "byteranges; boundary=", vk_multipart_boundary, nullptr));
    }

    // One answer per request: anything after it (an error response) passes.
    vk_remove_output_filter(f);
    vkr_bucket_allocator *list = r->conn->bucket_allocator;
    vkr_brigade *out = vkr_brigade_create(r->pool, list);
    if (count == 1) {
        // One range: the answer is the copy itself.
        if (copy_brigade_range(bb, out, range[0].start, range[0].end) != VKR_SUCCESS) {
            vk_log_rerror(VK_LOG_ERR, 0, r,
                          VK_LOGNO(01584) "copy_brigade_range() failed [%ld-%ld,%ld]",
                          static_cast<long>(range[0].start), static_cast<long>(range[0].end),
                          static_cast<long>(length));
            vkr_brigade_destroy(out);
            return pass_416(f, bb, length);
        }
        // "bytes " and three numbers of at most 19 digits.
        char *value = static_cast<char *>(vkr_palloc(r->pool, 6 + 3 * 19 + 3));
        memcpy(value, "bytes ", 6);
        put_range(value + 6, range[0], length);
        vkr_table_setn(r->response_headers, "Content-Range", value);
        vkr_brigade_insert_tail(out, vkr_bucket_eos_create(list));
        vkr_brigade_cleanup(bb);
        const vkr_status rv = vk_pass_brigade(f->next, out);
        vkr_brigade_destroy(out);
        return rv;
    }
    vkr_brigade *piece = vkr_brigade_create(r->pool, list);
    int copied = 0;
    for (int i = 0; i < count; ++i) {
        if (i && i % ranges_per_pass == 0) {
            vkr_table_unset(r->response_headers, "Content-Length");
            const vkr_status rv = vk_pass_brigade(f->next, out);
            if (rv != VKR_SUCCESS)
                return rv;
            vkr_brigade_cleanup(out);
        }
        if (copy_brigade_range(bb, piece, range[i].start, range[i].end) != VKR_SUCCESS) {
            vk_log_rerror(VK_LOG_ERR, 0, r,
                          VK_LOGNO(01584) "copy_brigade_range() failed [%ld-%ld,%ld]",
                          static_cast<long>(range[i].start), static_cast<long>(range[i].end),
                          static_cast<long>(length));
            continue;
        }
        char numbers[3 * 19 + 3];
        put_range(numbers, range[i], length);
        vkr_brigade_putstrs(out, nullptr, nullptr, prefix, numbers, "\r\n\r\n", nullptr);
        vkr_brigade_concat(out, piece);
        ++copied;
    }
    vkr_brigade_destroy(piece);
    if (!copied) {
        vkr_brigade_destroy(out);
        return pass_416(f, bb, length);
    }
    vkr_brigade_putstrs(out, nullptr, nullptr, "\r\n--", vk_multipart_boundary, "--\r\n", nullptr);
    vkr_brigade_insert_tail(out, vkr_bucket_eos_create(list));
    vkr_brigade_cleanup(bb);
    const vkr_status rv = vk_pass_brigade(f->next, out);
    vkr_brigade_destroy(out);
    return rv;
}

void vk_make_multipart_boundary(vkr_pool *pconf)
{
    uint64_t n = 0;
    vk_random_insecure_bytes(&n, sizeof n);
    vk_multipart_boundary = vkr_psprintf(pconf, "%" PRIx64, n);
}

} // extern "C"
