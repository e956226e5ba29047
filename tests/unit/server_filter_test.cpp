// The filter framework: the registries, the ordering of filters in the
// shared request and connection chains, removal, passing and pulling
// brigades, saving them and the buffered-write helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vk_connection.h"
#include "vk_filter.h"
#include "vk_hooks.h"

namespace {

// What the recording filters saw, in call order.
std::vector<std::string> calls;

vkr_status pass_on(vk_filter *f, vkr_brigade *bb)
{
    calls.emplace_back(f->type->name);
    return vk_pass_brigade(f->next, bb);
}

vkr_status other_out(vk_filter *, vkr_brigade *) { return VKR_SUCCESS; }

struct pulled {
    vk_input_mode mode;
    vkr_read_type_e block;
    vkr_off bytes;
};
pulled last_pull;

vkr_status record_pull(vk_filter *, vkr_brigade *, vk_input_mode mode, vkr_read_type_e block,
                       vkr_off readbytes)
{
    last_pull = {mode, block, readbytes};
    return VKR_STATUS_EOF;
}

// The end of an output chain: collects the bytes and notes flush buckets.
std::string sink_data;
int sink_passes = 0;
int sink_flushes = 0;
vkr_status sink_result = VKR_SUCCESS;

vkr_status sink(vk_filter *, vkr_brigade *bb)
{
    ++sink_passes;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_flush(e))
            ++sink_flushes;
        const char *str;
        size_t len;
        if (vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ) == VKR_SUCCESS)
            sink_data.append(str, len);
    }
    vkr_brigade_cleanup(bb);
    return sink_result;
}

std::string names(const vk_filter *f)
{
    std::string out;
    for (; f; f = f->next)
        out += (out.empty() ? "" : " ") + std::string(f->type->name);
    return out;
}

class Filters : public ::testing::Test {
protected:
    vkr_pool *pconf = nullptr;
    vkr_pool *cpool = nullptr;
    vk_server server{};
    vk_conn conn{};

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pconf, nullptr);
        vkr_hook_global_pool = pconf;
        vkr_pool_create(&cpool, nullptr);
        server.log.log_level = VK_LOG_WARNING;
        conn.pool = cpool;
        conn.home_server = &server;
        conn.bucket_allocator = vkr_bucket_alloc_create(cpool);
        calls.clear();
        sink_data.clear();
        sink_passes = sink_flushes = 0;
        sink_result = VKR_SUCCESS;

        vk_register_output_filter("c0", pass_on, nullptr, VK_FTYPE_RESOURCE);
        vk_register_output_filter("c20", pass_on, nullptr, VK_FTYPE_CONTENT_SET);
        vk_register_output_filter("p30a", pass_on, nullptr, VK_FTYPE_PROTOCOL);
        vk_register_output_filter("p30b", pass_on, nullptr, VK_FTYPE_PROTOCOL);
        vk_register_output_filter("t40", pass_on, nullptr, VK_FTYPE_TRANSCODE);
        vk_register_output_filter("k50", pass_on, nullptr, VK_FTYPE_CONNECTION);
        vk_register_output_filter("net", sink, nullptr, VK_FTYPE_NETWORK);
        vk_register_input_filter("in30", record_pull, nullptr, VK_FTYPE_PROTOCOL);
        vk_register_input_filter("in20", record_pull, nullptr, VK_FTYPE_CONTENT_SET);
        vk_register_input_filter("innet", record_pull, nullptr, VK_FTYPE_NETWORK);
        vk_add_output_filter("net", nullptr, nullptr, &conn);
        vk_add_input_filter("innet", nullptr, nullptr, &conn);
    }

    void TearDown() override
    {
        vkr_pool_destroy(cpool);
        vkr_pool_destroy(pconf);
        vkr_hook_global_pool = nullptr;
    }

    // A request whose four heads start at the connection's heads.
    vk_request *new_request()
    {
        vkr_pool *rp = nullptr;
        vkr_pool_create(&rp, cpool);
        auto *r = static_cast<vk_request *>(vkr_pcalloc(rp, sizeof(vk_request)));
        r->pool = rp;
        r->conn = &conn;
        r->server = &server;
        r->out_filters = r->proto_out_filters = conn.out_filters;
        r->in_filters = r->proto_in_filters = conn.in_filters;
        return r;
    }

    vkr_brigade *brigade() { return vkr_brigade_create(cpool, conn.bucket_allocator); }
};

TEST_F(Filters, NamesAreFoundInAnyCaseAndReregistrationKeepsTheRecord)
{
    vk_filter_type *t = vk_register_output_filter("Mixed_Case", other_out, nullptr, 30);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "mixed_case");
    for (const char *name : {"Mixed_Case", "MIXED_CASE", "mixed_case", "mIxEd_CaSe"})
        EXPECT_EQ(vk_get_output_filter_handle(name), t) << name;
    EXPECT_EQ(vk_get_output_filter_handle("mixed_cas"), nullptr);
    EXPECT_EQ(vk_get_output_filter_handle("mixed_casee"), nullptr);
    // The registries are kept apart.
    EXPECT_EQ(vk_get_input_filter_handle("mixed_case"), nullptr);

    vk_filter_type *again = vk_register_output_filter("MIXED_case", pass_on, nullptr, 40);
    EXPECT_EQ(again, t);
    EXPECT_EQ(t->func.out_func, &pass_on);
    EXPECT_EQ(t->filter_class, 40);
}

TEST_F(Filters, ManyRegistrationsStayFindable)
{
    std::vector<vk_filter_type *> types;
    for (int i = 0; i < 300; ++i)
        types.push_back(vk_register_input_filter(("Filter" + std::to_string(i)).c_str(),
                                                 record_pull, nullptr, 30));
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(vk_get_input_filter_handle(("FILTER" + std::to_string(i)).c_str()), types[i])
            << i;
}

TEST_F(Filters, RegistriesEmptyWithTheirPool)
{
    ASSERT_NE(vk_get_output_filter_handle("net"), nullptr);
    vkr_pool_clear(pconf);
    EXPECT_EQ(vk_get_output_filter_handle("net"), nullptr);
    EXPECT_EQ(vk_get_input_filter_handle("innet"), nullptr);
    // A new cycle registers afresh.
    EXPECT_NE(vk_register_output_filter("net", sink, nullptr, 60), nullptr);
    EXPECT_NE(vk_get_output_filter_handle("NET"), nullptr);
}

TEST_F(Filters, ProtocolFlagsAreStored)
{
    vk_filter_type *plain = vk_register_output_filter("plain", other_out, nullptr, 30);
    vk_filter_type *flagged =
        vk_register_output_filter_protocol("flagged", other_out, nullptr, 30, 0x14);
    EXPECT_EQ(plain->protocol_flags, 0u);
    EXPECT_EQ(flagged->protocol_flags, 0x14u);
    vk_request *r = new_request();
    vk_filter *f = vk_add_output_filter_handle(flagged, nullptr, r, nullptr);
    ASSERT_NE(f, nullptr);
    vk_filter_protocol(f, 0x3);
    EXPECT_EQ(flagged->protocol_flags, 0x3u);
}

// Each case adds output filters in order (all with the request unless the
// name ends in '!') and checks the request chain and its heads.
struct order_case {
    const char *what;
    std::vector<const char *> adds;
    const char *chain;      // from the request's first filter
    const char *protocol;   // the request's protocol head
    const char *connection; // the connection's head
};

TEST_F(Filters, OutputFiltersAreOrderedByClassAndArrival)
{
    const order_case cases[] = {
        {"equal classes keep their order", {"p30a", "p30b"}, "p30a p30b net", "p30a", "net"},
        {"a lower class goes in front",
         {"p30a", "p30b", "c20"},
         "c20 p30a p30b net",
         "p30a",
         "net"},
        {"content before any protocol filter", {"c20"}, "c20 net", "net", "net"},
        {"a protocol filter behind content", {"c20", "p30a"}, "c20 p30a net", "p30a", "net"},
        {"classes sort", {"t40", "p30a", "c0", "c20"}, "c0 c20 p30a t40 net", "p30a", "net"},
        {"a connection filter joins the connection chain",
         {"p30a", "k50"},
         "p30a k50 net",
         "p30a",
         "k50"},
        {"a connection filter behind content", {"c20", "k50"}, "c20 k50 net", "k50", "k50"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        vk_filter *net = conn.out_filters;
        vk_request *r = new_request();
        for (const char *name : tc.adds)
            ASSERT_NE(vk_add_output_filter(name, nullptr, r, &conn), nullptr) << name;
        EXPECT_EQ(names(r->out_filters), tc.chain);
        ASSERT_NE(r->proto_out_filters, nullptr);
        EXPECT_STREQ(r->proto_out_filters->type->name, tc.protocol);
        EXPECT_STREQ(conn.out_filters->type->name, tc.connection);
        // Passing runs the whole chain in that order.
        calls.clear();
        EXPECT_EQ(vk_pass_brigade(r->out_filters, brigade()), VKR_SUCCESS);
        std::string ran;
        for (const auto &c : calls)
            ran += c + " ";
        EXPECT_EQ(ran + "net", tc.chain);
        conn.out_filters = net;
        net->next = nullptr;
    }
}

TEST_F(Filters, FirstProtocolFilterJoinsAllHeads)
{
    vk_request *r = new_request();
    vk_filter *net = conn.out_filters;
    vk_filter *f = vk_add_output_filter("P30A", nullptr, r, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(r->out_filters, f);
    EXPECT_EQ(r->proto_out_filters, f);
    EXPECT_EQ(f->next, net);
    EXPECT_EQ(f->request, r);
    EXPECT_EQ(f->conn, &conn);
}

TEST_F(Filters, ConnectionFiltersNeverBelongToTheRequest)
{
    vk_request *r = new_request();
    vk_filter *f = vk_add_output_filter("k50", nullptr, r, &conn);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->request, nullptr);
    EXPECT_EQ(conn.out_filters, f);
}

TEST_F(Filters, InputFiltersFollowTheSameRules)
{
    vk_request *r = new_request();
    vk_filter *net = conn.in_filters;
    vk_filter *p = vk_add_input_filter("in30", nullptr, r, &conn);
    vk_filter *c = vk_add_input_filter("in20", nullptr, r, &conn);
    ASSERT_TRUE(p && c);
    EXPECT_EQ(names(r->in_filters), "in20 in30 innet");
    EXPECT_EQ(r->proto_in_filters, p);
    EXPECT_EQ(conn.in_filters, net);
    EXPECT_EQ(vk_get_brigade(r->in_filters, brigade(), VK_READ_SPECULATIVE, VKR_NONBLOCK_READ, 7),
              VKR_STATUS_EOF);
    EXPECT_EQ(last_pull.mode, VK_READ_SPECULATIVE);
    EXPECT_EQ(last_pull.block, VKR_NONBLOCK_READ);
    EXPECT_EQ(last_pull.bytes, 7);
}

TEST_F(Filters, RequestFiltersNeedARequest)
{
    struct {
        const char *name;
        const char *message;
    } cases[] = {
        {"c20", "VQ00080: a content filter was added without a request: c20"},
        {"p30a", "VQ00081: a protocol filter was added without a request: p30a"},
        {"nosuch", "VQ00082: an unknown filter was not added: nosuch"},
    };
    for (const auto &tc : cases) {
        testing::internal::CaptureStderr();
        vk_filter *f = vk_add_output_filter(tc.name, nullptr, nullptr, &conn);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f, nullptr) << tc.name;
        EXPECT_NE(log.find(tc.message), std::string::npos) << log;
    }
    EXPECT_EQ(names(conn.out_filters), "net");
    EXPECT_EQ(vk_add_output_filter_handle(nullptr, nullptr, nullptr, &conn), nullptr);
}

TEST_F(Filters, RemovalRelinksChainAndHeads)
{
    struct {
        const char *remove;
        const char *chain;
        const char *protocol;
    } cases[] = {
        {"c0", "c20 p30a p30b net", "p30a"},
        {"c20", "c0 p30a p30b net", "p30a"},
        {"p30a", "c0 c20 p30b net", "p30b"},
        {"p30b", "c0 c20 p30a net", "p30a"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.remove);
        vk_request *r = new_request();
        vk_filter *target = nullptr;
        for (const char *name : {"c0", "c20", "p30a", "p30b"}) {
            vk_filter *f = vk_add_output_filter(name, nullptr, r, &conn);
            if (strcmp(name, tc.remove) == 0)
                target = f;
        }
        vk_remove_output_filter(target);
        EXPECT_EQ(names(r->out_filters), tc.chain);
        EXPECT_STREQ(r->proto_out_filters->type->name, tc.protocol);
        // Removing it again changes nothing.
        vk_remove_output_filter(target);
        EXPECT_EQ(names(r->out_filters), tc.chain);
    }
}

TEST_F(Filters, RemovingTheOnlyProtocolFilterLeavesTheConnectionHeads)
{
    vk_request *r = new_request();
    vk_filter *net = conn.out_filters;
    vk_filter *f = vk_add_output_filter("p30a", nullptr, r, &conn);
    vk_remove_output_filter(f);
    EXPECT_EQ(r->out_filters, net);
    EXPECT_EQ(r->proto_out_filters, net);

    vk_filter *k = vk_add_input_filter("in30", nullptr, r, &conn);
    vk_remove_input_filter(k);
    EXPECT_EQ(r->in_filters, conn.in_filters);
    EXPECT_EQ(r->proto_in_filters, conn.in_filters);
}

TEST_F(Filters, RedirectedRequestsNeverPassOverEachOthersFilters)
{
    vk_request *first = new_request();
    vk_filter *old_proto = vk_add_output_filter("p30a", nullptr, first, &conn);
    // An internal redirect continues into the first request's protocol filters.
    vk_request *second = new_request();
    second->out_filters = second->proto_out_filters = old_proto;
    second->redirect_prev = first;
    first->redirect_next = second;

    vk_filter *mine = vk_add_output_filter("p30b", nullptr, second, &conn);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->next, old_proto) << "a filter of another request is passed over";
    EXPECT_EQ(second->proto_out_filters, mine);
    vk_filter *content = vk_add_output_filter("c20", nullptr, second, &conn);
    EXPECT_EQ(names(second->out_filters), "c20 p30b p30a net");
    EXPECT_EQ(content->request, second);

    // End of stream through the second request marks both.
    vkr_brigade *bb = brigade();
    vkr_brigade_insert_tail(bb, vkr_bucket_immortal_create("x", 1, conn.bucket_allocator));
    EXPECT_EQ(vk_pass_brigade(second->out_filters, bb), VKR_SUCCESS);
    EXPECT_FALSE(second->eos_sent);
    vkr_brigade_insert_tail(bb, vkr_bucket_immortal_create("y", 1, conn.bucket_allocator));
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(conn.bucket_allocator));
    EXPECT_EQ(vk_pass_brigade(second->out_filters, bb), VKR_SUCCESS);
    EXPECT_TRUE(second->eos_sent);
    EXPECT_TRUE(first->eos_sent);
    EXPECT_EQ(sink_data, "xy");
}

TEST_F(Filters, MissingFiltersAreReported)
{
    EXPECT_EQ(vk_pass_brigade(nullptr, brigade()), VK_NO_OUTPUT_FILTER);
    EXPECT_EQ(vk_get_brigade(nullptr, brigade(), VK_READ_BYTES, VKR_BLOCK_READ, 1),
              VK_NO_INPUT_FILTER);
}

TEST_F(Filters, PassWithCheckTurnsFailuresIntoStatuses)
{
    struct {
        vkr_status filter_result;
        int expected;
    } cases[] = {
        {VKR_SUCCESS, VK_OK}, {VK_FILTER_ERROR, VK_FILTER_ERROR}, {EIO, 500}, {ECONNABORTED, 500}};
    for (const auto &tc : cases) {
        vk_request *r = new_request();
        sink_result = tc.filter_result;
        EXPECT_EQ(vk_pass_brigade_fchk(r, brigade(), nullptr), tc.expected) << tc.filter_result;
        EXPECT_EQ(vk_pass_brigade_fchk(r, brigade(), "VQ99999: sending %s", "it"), tc.expected);
    }
}

// A bucket type that cannot set aside until read into memory.
vkr_status lazy_read(vkr_bucket *b, const char **str, size_t *len, vkr_read_type_e)
{
    static const char text[] = "lazy data";
    vkr_bucket_heap_make(b, text, sizeof(text) - 1, nullptr);
    *str = static_cast<vkr_bucket_heap *>(b->data)->base;
    *len = b->length;
    return VKR_SUCCESS;
}
const vkr_bucket_type lazy_type = {
    "LAZY",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    vkr_bucket_destroy_noop,
    lazy_read,
    vkr_bucket_setaside_notimpl,
    vkr_bucket_split_notimpl,
    vkr_bucket_copy_notimpl,
};

vkr_status broken_setaside(vkr_bucket *, vkr_pool *) { return EIO; }
const vkr_bucket_type broken_type = {
    "BROKEN",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    vkr_bucket_destroy_noop,
    lazy_read,
    broken_setaside,
    vkr_bucket_split_notimpl,
    vkr_bucket_copy_notimpl,
};

vkr_bucket *bucket_of(const vkr_bucket_type *type, vkr_bucket_allocator *list)
{
    auto *b = static_cast<vkr_bucket *>(vkr_bucket_alloc(sizeof(vkr_bucket), list));
    b->next = b->prev = b;
    b->type = type;
    b->length = static_cast<size_t>(-1);
    b->start = -1;
    b->data = nullptr;
    b->free = vkr_bucket_free;
    b->list = list;
    return b;
}

std::string flatten(vkr_brigade *bb)
{
    char buf[256];
    size_t len = sizeof(buf);
    EXPECT_EQ(vkr_brigade_flatten(bb, buf, &len), VKR_SUCCESS);
    return std::string(buf, len);
}

TEST_F(Filters, SavedBucketsOutliveTheirSource)
{
    vk_filter *f = conn.out_filters;
    vkr_pool *keep = nullptr;
    vkr_pool_create(&keep, cpool);
    char buffer[] = "transient";
    vkr_brigade *bb = brigade();
    vkr_brigade_insert_tail(bb, vkr_bucket_transient_create(buffer, 9, conn.bucket_allocator));
    vkr_brigade_insert_tail(bb, bucket_of(&lazy_type, conn.bucket_allocator));
    vkr_brigade *saved = nullptr;
    EXPECT_EQ(vk_save_brigade(f, &saved, bb, keep), VKR_SUCCESS);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(vkr_brigade_empty(bb));
    memset(buffer, 'X', 9);
    EXPECT_EQ(flatten(saved), "transientlazy data");

    // Saving more appends to the same brigade.
    vkr_brigade_insert_tail(bb, vkr_bucket_immortal_create("!", 1, conn.bucket_allocator));
    vkr_brigade *same = saved;
    EXPECT_EQ(vk_save_brigade(f, &saved, bb, keep), VKR_SUCCESS);
    EXPECT_EQ(saved, same);
    EXPECT_EQ(flatten(saved), "transientlazy data!");
}

TEST_F(Filters, SaveStopsAtAFailureAndMovesWhatCannotBeSetAside)
{
    vk_filter *f = conn.out_filters;
    vkr_brigade *bb = brigade();
    vkr_brigade_insert_tail(bb, bucket_of(&broken_type, conn.bucket_allocator));
    vkr_brigade *saved = nullptr;
    EXPECT_EQ(vk_save_brigade(f, &saved, bb, cpool), EIO);
    EXPECT_FALSE(vkr_brigade_empty(bb)) << "the brigade moved although saving failed";
    EXPECT_TRUE(vkr_brigade_empty(saved));
    vkr_brigade_cleanup(bb);

    // An error bucket never sets aside, but it is moved all the same.
    vkr_brigade_insert_tail(bb, vk_bucket_error_create(500, nullptr, cpool, conn.bucket_allocator));
    vkr_brigade_insert_tail(bb, vkr_bucket_immortal_create("ok", 2, conn.bucket_allocator));
    EXPECT_EQ(vk_save_brigade(f, &saved, bb, cpool), VKR_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(vkr_brigade_empty(bb));
    EXPECT_TRUE(vk_bucket_is_error(vkr_brigade_first(saved)));
    EXPECT_EQ(flatten(saved), "ok");
}

TEST_F(Filters, BufferedWritesPassFullBuffersAndFlushes)
{
    vk_filter *f = conn.out_filters;
    vkr_brigade *bb = brigade();
    EXPECT_EQ(vk_fputstrs(f, bb, "Hello", ", ", "world", nullptr), VKR_SUCCESS);
    EXPECT_EQ(vk_fprintf(f, bb, " %d%s", 42, "!"), VKR_SUCCESS);
    EXPECT_EQ(sink_passes, 0) << "a small write was passed on at once";
    EXPECT_EQ(vk_fflush(f, bb), VKR_SUCCESS);
    EXPECT_EQ(sink_data, "Hello, world 42!");
    EXPECT_EQ(sink_flushes, 1);

    // More than a buffer's worth goes on before the buffer overflows.
    sink_data.clear();
    vkr_brigade_cleanup(bb);
    const std::string big(10000, 'b');
    EXPECT_EQ(vk_fprintf(f, bb, "%s", big.c_str()), VKR_SUCCESS);
    EXPECT_EQ(vk_fputstrs(f, bb, big.c_str(), nullptr), VKR_SUCCESS);
    EXPECT_GE(sink_passes, 2);
    EXPECT_EQ(vk_fflush(f, bb), VKR_SUCCESS);
    EXPECT_EQ(sink_data, big + big);

    // The flush callback empties the brigade after passing it.
    vkr_brigade_insert_tail(bb, vkr_bucket_immortal_create("z", 1, conn.bucket_allocator));
    sink_result = EIO;
    EXPECT_EQ(vk_filter_flush(bb, f), EIO);
    EXPECT_TRUE(vkr_brigade_empty(bb));
}

} // namespace
