// The HTTP_OUTERROR filter: a 502 from upstream closes the connection, and
// nothing but metadata passes once the connection has ended.
#include <gtest/gtest.h>

#include <string>

#include "vk_connection.h"
#include "vk_filter.h"
#include "vk_http.h"

namespace {

std::string passed; // one letter per bucket: d data, e end-of-stream, x error, c end-of-connection

// Stands at the end of the chain in place of a network filter: it notes one letter per bucket and
// reports success. Error and end-of-connection buckets are asked for by name, and whatever is
// left, including any other kind of metadata, is noted as data.
vkr_status sink(vk_filter *, vkr_brigade *bb)
{
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
         e = vkr_bucket_next(e))
        passed += vkr_bucket_is_eos(e)    ? 'e'
                  : vk_bucket_is_error(e) ? 'x'
                  : vk_bucket_is_eoc(e)   ? 'c'
                                          : 'd';
    // The brigade goes no further than this filter, so the buckets are released here.
    vkr_brigade_cleanup(bb);
    return VKR_SUCCESS;
}

// Builds a chain of two filters by hand, HTTP_OUTERROR above the sink, with no socket or server
// behind it. A test feeds it with pass() and reads the result from `passed` and from the
// connection.
class OutError : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;
    vk_conn conn{};
    vk_request request{};
    vk_filter *outerror = nullptr;

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        vkr_hook_global_pool = pool;
        conn.pool = pool;
        conn.bucket_allocator = vkr_bucket_alloc_create(pool);
        vk_register_output_filter("sink", sink, nullptr, VK_FTYPE_NETWORK);
        vk_filter_type *type = vk_register_output_filter("HTTP_OUTERROR", vk_http_outerror_filter,
                                                         nullptr, VK_FTYPE_PROTOCOL);
        vk_add_output_filter("sink", nullptr, nullptr, &conn);
        request.pool = pool;
        request.conn = &conn;
        // The request's lists start as the connection's, which holds just the sink, so what the
        // filter added next passes on ends there.
        request.out_filters = request.proto_out_filters = conn.out_filters;
        outerror = vk_add_output_filter_handle(type, nullptr, &request, &conn);
        // The string is a global and outlives the fixture, so letters of an earlier test must go.
        passed.clear();
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_hook_global_pool = nullptr;
    }

    // Builds one brigade from letters and sends it through the filter. 'd', 'e' and 'c' mean the
    // same as in `passed`, '5' is a 502 error bucket, and any other letter, such as the '4' used
    // below, is a 500.
    void pass(std::initializer_list<char> kinds)
    {
        vkr_brigade *bb = vkr_brigade_create(pool, conn.bucket_allocator);
        for (char kind : kinds) {
            vkr_bucket *e = kind == 'd' ? vkr_bucket_immortal_create("x", 1, conn.bucket_allocator)
                            : kind == 'e' ? vkr_bucket_eos_create(conn.bucket_allocator)
                            : kind == 'c' ? vk_bucket_eoc_create(conn.bucket_allocator)
                                          : vk_bucket_error_create(kind == '5' ? 502 : 500, nullptr,
                                                                   pool, conn.bucket_allocator);
            vkr_brigade_insert_tail(bb, e);
        }
        ASSERT_EQ(vk_pass_brigade(outerror, bb), VKR_SUCCESS);
    }
};

TEST_F(OutError, BadGatewayClosesTheConnection)
{
    conn.keepalive_decision = VK_CONN_KEEPALIVE;
    // A 500 error bucket passes without touching the keep-alive decision.
    pass({'d', '4', 'e'});
    EXPECT_EQ(conn.keepalive_decision, VK_CONN_KEEPALIVE);
    pass({'d', '5', 'e'});
    EXPECT_EQ(conn.keepalive_decision, VK_CONN_CLOSE);
    // The filter notes the error but doesn't swallow it: both brigades arrive whole.
    EXPECT_EQ(passed, "dxedxe");
}

TEST_F(OutError, NoDataAfterTheEndOfTheConnection)
{
    // The 'd' after 'c' is dropped and the end-of-stream still passes, which gives "dce". The next
    // brigade adds just its 'e', so the filter has to remember the end of the connection between
    // calls.
    pass({'d', 'c', 'd', 'e'});
    // Also in every later brigade.
    pass({'d', 'd', 'e'});
    EXPECT_EQ(passed, "dcee");
}

} // namespace
