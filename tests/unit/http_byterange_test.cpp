// Byte ranges: the parse and merge of Range headers with their counts, and
// the BYTERANGE filter's output buckets (a range of a file stays a piece of
// the file; nothing is read into memory).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vk_connection.h"
#include "vk_core.h"
#include "vk_filter.h"
#include "vk_http.h"
#include "vk_request.h"

namespace {

// What reached the end of the chain: each bucket's kind, place and bytes.
struct seen_bucket {
    // When true, data stays empty, because sink records a file bucket by its place and does not
    // read it.
    bool file;
    vkr_off start;
    size_t length;
    std::string data;
};
// These are globals because sink is registered as a plain function with no context of its own;
// SetUp resets them for each test.
std::vector<seen_bucket> seen;
bool seen_eos = false;
int seen_error = 0;

// Stands in for the network at the end of the chain: it records what arrives, empties the brigade
// and reports success, so a test can look at the filter's output after the pass returns.
vkr_status sink(vk_filter *, vkr_brigade *bb)
{
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_eos(e))
            seen_eos = true;
        // Checked before metadata is skipped below; an error bucket leaves only its status here
        // and adds no entry to seen.
        if (vk_bucket_is_error(e))
            seen_error = static_cast<vk_bucket_error *>(e->data)->status;
        if (vkr_bucket_is_metadata(e))
            continue;
        seen_bucket s{vkr_bucket_is_file(e) != 0, e->start, e->length, {}};
        if (!s.file) {
            const char *str;
            size_t len;
            // The bytes are copied into the string because str points into the bucket, which the
            // cleanup at the end releases. A failed read leaves data empty.
            if (vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ) == VKR_SUCCESS)
                s.data.assign(str, len);
        }
        seen.push_back(s);
    }
    vkr_brigade_cleanup(bb);
    return VKR_SUCCESS;
}

// Builds by hand the little of a server, connection and request that the byte range code needs,
// with no configuration file or socket. Each request gets the chain BYTERANGE, then sink.
class Ranges : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;
    // Each of these serves as a config vector with a single slot, so only a lookup at index 0 is
    // valid.
    void *dir_vector[1] = {nullptr};
    void *request_vector[1] = {nullptr};
    void *server_vector[1] = {nullptr};
    vk_core_dir_config *dir = nullptr;
    vk_server server{};
    vk_conn conn{};
    vk_filter_type *byterange = nullptr;

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        // Set before the filters are registered, and set back to null in TearDown, as the pool
        // does not outlive the test.
        vkr_hook_global_pool = pool;
        vk_setup_make_content_type(pool);
        // The multipart test compares against vk_multipart_boundary, which has to exist by then.
        vk_make_multipart_boundary(pool);
        dir = static_cast<vk_core_dir_config *>(vk_create_core_dir_config(pool, nullptr));
        dir_vector[0] = dir;
        request_vector[0] = vkr_pcalloc(pool, sizeof(vk_core_request_config));
        server_vector[0] = vk_create_core_server_config(pool, &server);
        server.module_config = reinterpret_cast<vk_config_vector *>(server_vector);
        server.log.log_level = VK_LOG_WARNING;
        conn.pool = pool;
        conn.home_server = &server;
        conn.bucket_allocator = vkr_bucket_alloc_create(pool);
        byterange =
            vk_register_output_filter("BYTERANGE", vk_byterange_filter, nullptr, VK_FTYPE_PROTOCOL);
        vk_register_output_filter("sink", sink, nullptr, VK_FTYPE_NETWORK);
        // Added with no request, so sink belongs to the connection and all requests of one test
        // share it. The network type places it after the protocol-level BYTERANGE filter.
        vk_add_output_filter("sink", nullptr, nullptr, &conn);
        seen.clear();
        seen_eos = false;
        seen_error = 0;
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_hook_global_pool = nullptr;
    }

    // Makes a fresh request with status 200 and BYTERANGE in front of sink; a null range leaves
    // the Range header out. Everything not set here is zero from vkr_pcalloc, simple_response
    // included.
    vk_request *request(const char *range)
    {
        auto *r = static_cast<vk_request *>(vkr_pcalloc(pool, sizeof(vk_request)));
        r->pool = pool;
        r->conn = &conn;
        r->server = &server;
        r->status = 200;
        r->request_headers = vkr_table_make(pool, 5);
        r->response_headers = vkr_table_make(pool, 5);
        r->error_headers = vkr_table_make(pool, 5);
        r->notes = vkr_table_make(pool, 5);
        r->dir_config = reinterpret_cast<vk_config_vector *>(dir_vector);
        r->request_module_config = reinterpret_cast<vk_config_vector *>(request_vector);
        // Must come before the filter is added below, so that BYTERANGE goes in ahead of a chain
        // that already ends in sink.
        r->out_filters = r->proto_out_filters = conn.out_filters;
        if (range)
            vkr_table_setn(r->request_headers, "Range", range);
        vk_add_output_filter_handle(byterange, nullptr, r, &conn);
        return r;
    }
};

TEST_F(Ranges, ParseAndMerge)
{
    // Result is the number of ranges left after merging, 0 when the header is ignored, or -1 when
    // it is valid but no range lies inside the resource. Touching ranges merge as well as
    // overlapping ones: 100-199 followed by 0-99 gives 0-199, one overlap, and one reversal
    // because the start moved down. 0-599,700-999,0-599 stays unmerged and asks for 600 + 300 +
    // 600 = 1500 bytes of 1000, so it yields 0.
    struct {
        const char *range;
        vkr_off length;
        int result;
        const char *merged; // range_header when ranges are answered
        // Overlaps counts merges, and reversals those merges that lowered the start. 10-19,5-6,0-0
        // runs backwards yet expects 0 for both, since nothing merges.
        int overlaps, reversals;
    } cases[] = {
        {"bytes=0-", 1000, 1, "0-999", 0, 0},
        {"bytes=-200", 1000, 1, "800-999", 0, 0},
        {"bytes=0-99,50-149", 1000, 1, "0-149", 1, 0},
        {"bytes=100-199,0-99", 1000, 1, "0-199", 1, 1},
        {"bytes=0-9,10-19,20-29", 1000, 1, "0-29", 2, 0},
        {"bytes=0-1,4-5", 1000, 2, "0-1,4-5", 0, 0},
        {"bytes=10-19,5-6,0-0", 1000, 3, "10-19,5-6,0-0", 0, 0},
        {"bytes=5-6,7-8,0-4", 1000, 1, "0-8", 2, 1},
        {"bytes=50-59,0-", 1000, 1, "0-999", 0, 0},
        {"bytes=0-1,1-2,0-", 1000, 1, "0-999", 0, 0},
        {"bytes=2000-3000,0-9", 1000, 1, "0-9", 0, 0},
        {"bytes=2000-3000", 1000, -1, nullptr, 0, 0},
        {"bytes=2000-3000,3000-", 1000, -1, nullptr, 0, 0},
        {"Bytes=1-1", 1000, 1, "1-1", 0, 0},
        // The ranges together may not be longer than the resource.
        {"bytes=0-599,500-999,0-599", 1000, 1, "0-999", 2, 0},
        {"bytes=0-599,700-999,0-599", 1000, 0, nullptr, 0, 0},
        // Numbers at the edge of 64 bits: they fit, or void the header.
        {"bytes=9223372036854775806-", INT64_MAX, 1, "9223372036854775806-9223372036854775806", 0,
         0},
        {"bytes=-9223372036854775807", INT64_MAX, 1, "0-9223372036854775806", 0, 0},
        {"bytes=-9223372036854775807", 10, 1, "0-9", 0, 0},
        {"bytes=0-9223372036854775808", 1000, 0, nullptr, 0, 0},
        {"bytes=18446744073709551616-1", 1000, 0, nullptr, 0, 0},
        {"bytes=-18446744073709551617", 1000, 0, nullptr, 0, 0},
        {"bytes=5-1", 1000, 0, nullptr, 0, 0},
        {"bytes=0-1,5-1", 1000, 0, nullptr, 0, 0},
        {"bytes=-0", 1000, 0, nullptr, 0, 0},
        {"bytes=--5", 1000, 0, nullptr, 0, 0},
        {"bytes=1--5", 1000, 0, nullptr, 0, 0},
        {"bytes=0-1;2-3", 1000, 0, nullptr, 0, 0},
        {"bytes=", 1000, 0, nullptr, 0, 0},
        {"bytes 0-1", 1000, 0, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        // A new request for each row, because an accepted header changes status and range_header.
        vk_request *r = request(c.range);
        vkr_array *ranges = nullptr;
        // Starting at -1 means a count that was never written cannot pass for an expected 0.
        int overlaps = -1, reversals = -1;
        const int n = vk_set_byterange(r, c.length, &ranges, &overlaps, &reversals);
        EXPECT_EQ(n, c.result) << c.range;
        if (c.merged) {
            EXPECT_EQ(r->status, 206) << c.range;
            EXPECT_STREQ(r->range_header, c.merged) << c.range;
            EXPECT_EQ(overlaps, c.overlaps) << c.range;
            EXPECT_EQ(reversals, c.reversals) << c.range;
            // Fatal, unlike its neighbours, because the next line dereferences the pointer.
            ASSERT_NE(ranges, nullptr);
            EXPECT_EQ(ranges->nelts, n) << c.range;
        } else {
            // Holds for -1 too: the call itself leaves the status alone, and it is the filter that
            // turns an unsatisfiable header into a 416.
            EXPECT_EQ(r->status, 200) << c.range;
            EXPECT_EQ(r->range_header, nullptr) << c.range;
        }
    }
}

// Each block spoils one condition of an otherwise good request and expects 0: a status other than
// 200, a simple response, and a response that already carries a range or a multipart range type.
TEST_F(Ranges, ResponsesThatAreNotRanged)
{
    vkr_array *ranges;
    int overlaps, reversals;
    vk_request *r = request("bytes=0-9");
    r->status = 404;
    EXPECT_EQ(vk_set_byterange(r, 1000, &ranges, &overlaps, &reversals), 0);

    r = request("bytes=0-9");
    r->simple_response = 1;
    EXPECT_EQ(vk_set_byterange(r, 1000, &ranges, &overlaps, &reversals), 0);

    r = request("bytes=0-9");
    vkr_table_setn(r->response_headers, "Content-Range", "bytes 0-9/20");
    EXPECT_EQ(vk_set_byterange(r, 1000, &ranges, &overlaps, &reversals), 0);

    r = request("bytes=0-9");
    // The capitals and the X- form check that the type is recognised in any case and under its
    // older name.
    vkr_table_setn(r->response_headers, "Content-Type", "Multipart/X-Byteranges; boundary=x");
    EXPECT_EQ(vk_set_byterange(r, 1000, &ranges, &overlaps, &reversals), 0);

    // The old header name counts when the new one is absent.
    r = request(nullptr);
    vkr_table_setn(r->request_headers, "Request-Range", "bytes=3-4");
    EXPECT_EQ(vk_set_byterange(r, 1000, &ranges, &overlaps, &reversals), 1);
    EXPECT_STREQ(r->range_header, "3-4");
}

// Adds an open file of 100000 bytes, the alphabet repeated, so offsets in the output buckets can
// be compared with offsets in the file.
class FileRanges : public Ranges {
protected:
    vkr_file *file = nullptr;
    std::string content;

    void SetUp() override
    {
        Ranges::SetUp();
        for (int i = 0; i < 100000; ++i)
            content += static_cast<char>('a' + i % 26);
        char name[] = "/tmp/vkbyterangeXXXXXX";
        ASSERT_EQ(vkr_file_mktemp(&file, name, 0, pool), VKR_SUCCESS);
        size_t n = content.size();
        ASSERT_EQ(vkr_file_write_full(file, content.data(), n, &n), VKR_SUCCESS);
        // The open handle keeps the content readable after the name is gone, so nothing is left in
        // /tmp whatever the test does.
        vkr_file_remove(name, pool);
    }

    // Sends the whole file and the end of stream in one brigade, which the filter needs to know
    // the full length. A failed assertion here returns from this helper only; the calling test
    // carries on.
    void pass_file(vk_request *r)
    {
        vkr_brigade *bb = vkr_brigade_create(pool, conn.bucket_allocator);
        vkr_brigade_insert_file(bb, file, 0, static_cast<vkr_off>(content.size()), pool);
        vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(conn.bucket_allocator));
        ASSERT_EQ(vk_pass_brigade(r->out_filters, bb), VKR_SUCCESS);
    }
};

TEST_F(FileRanges, PartsArePiecesOfTheFile)
{
    vk_request *r = request("bytes=10000-59999");
    pass_file(r);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].file);
    EXPECT_EQ(seen[0].start, 10000);
    // Both ends of a range count: 59999 - 10000 + 1 = 50000.
    EXPECT_EQ(seen[0].length, 50000u);
    EXPECT_TRUE(seen_eos);
    EXPECT_EQ(r->status, 206);
    EXPECT_STREQ(vkr_table_get(r->response_headers, "Content-Range"), "bytes 10000-59999/100000");
    // The filter is done with this response.
    EXPECT_NE(r->out_filters->type, byterange);

    seen.clear();
    // The suffix -100 means the last 100 bytes, from 100000 - 100 = 99900 to 99999. The gap
    // between the two ranges keeps them apart, so the answer is multipart.
    r = request("bytes=0-99,-100");
    pass_file(r);
    // Part header, file piece, part header, file piece, closing boundary.
    ASSERT_EQ(seen.size(), 5u);
    const std::string boundary = vk_multipart_boundary;
    EXPECT_EQ(seen[0].data, "\r\n--" + boundary + "\r\nContent-range: bytes 0-99/100000\r\n\r\n");
    EXPECT_TRUE(seen[1].file);
    EXPECT_EQ(seen[1].start, 0);
    EXPECT_EQ(seen[1].length, 100u);
    EXPECT_EQ(seen[2].data,
              "\r\n--" + boundary + "\r\nContent-range: bytes 99900-99999/100000\r\n\r\n");
    EXPECT_TRUE(seen[3].file);
    EXPECT_EQ(seen[3].start, 99900);
    EXPECT_EQ(seen[3].length, 100u);
    EXPECT_EQ(seen[4].data, "\r\n--" + boundary + "--\r\n");
    EXPECT_STREQ(r->content_type, ("multipart/byteranges; boundary=" + boundary).c_str());
}

TEST_F(FileRanges, UnsatisfiableRangesBecomeA416ErrorBucket)
{
    // The last byte is at 99999, so a range from 100000 starts just past the end.
    vk_request *r = request("bytes=100000-");
    pass_file(r);
    EXPECT_EQ(seen_error, 416);
    EXPECT_TRUE(seen_eos);
    EXPECT_TRUE(seen.empty());
    // The 416 travels in the error bucket while the request's own status stays as it was.
    EXPECT_EQ(r->status, 200);
    EXPECT_STREQ(vkr_table_get(r->error_headers, "Content-Range"), "bytes */100000");
}

TEST_F(Ranges, DataSpreadOverBucketsIsCutAtTheRange)
{
    // The pieces cover offsets 0-4, 5-9 and 10-14, so 3-11 takes "34" from the first, all of the
    // second and "ab" from the third, 9 bytes in all.
    vk_request *r = request("bytes=3-11");
    vkr_brigade *bb = vkr_brigade_create(pool, conn.bucket_allocator);
    for (const char *piece : {"01234", "56789", "abcde"})
        vkr_brigade_insert_tail(bb, vkr_bucket_immortal_create(piece, 5, conn.bucket_allocator));
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(conn.bucket_allocator));
    ASSERT_EQ(vk_pass_brigade(r->out_filters, bb), VKR_SUCCESS);
    // Joined before comparing, so the test does not depend on how many buckets carry the range.
    std::string body;
    for (const auto &s : seen)
        body += s.data;
    EXPECT_EQ(body, "3456789ab");

    // A body that is not complete in its first brigade is passed as it is.
    seen.clear();
    r = request("bytes=3-11");
    bb = vkr_brigade_create(pool, conn.bucket_allocator);
    vkr_brigade_insert_tail(
        bb, vkr_bucket_immortal_create("0123456789abcde", 15, conn.bucket_allocator));
    // With no end of stream in the brigade the full length is unknown, so no range is cut: all 15
    // bytes arrive in one bucket and the status stays 200.
    ASSERT_EQ(vk_pass_brigade(r->out_filters, bb), VKR_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, "0123456789abcde");
    EXPECT_EQ(r->status, 200);
}

} // namespace
