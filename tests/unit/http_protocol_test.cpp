// The HTTP layer's rules that need no connection: the status-line table,
// the method registry and method lists, entity tags and the conditional
// request evaluation on a request record, the default charset, and the
// text helpers (percent-decoding, dot segments, lists and tokens).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vk_core.h"
#include "vk_http.h"
#include "vk_http_text.h"
#include "vk_request.h"
#include "vk_util.h"

namespace {

using namespace vk_http_text;

// Supplies the records the tested functions look settings up in, without reading a configuration.
// Each vector has one slot, filled with the core's record, so code that looked up a module at a
// higher index would read past the array.
class HttpRules : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;
    void *dir_vector[1] = {nullptr};
    void *request_vector[1] = {nullptr};
    void *server_vector[1] = {nullptr};
    // These two point at the same records as the vectors, so a test changes a setting in place and
    // the next call sees it.
    vk_core_dir_config *dir = nullptr;
    vk_core_request_config *rconf = nullptr;
    vk_server server{};

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        // Has to come before request(), which looks the method's number up.
        vk_method_registry_init(pool);
        dir = static_cast<vk_core_dir_config *>(vk_create_core_dir_config(pool, nullptr));
        dir_vector[0] = dir;
        rconf = static_cast<vk_core_request_config *>(vkr_pcalloc(pool, sizeof(*rconf)));
        request_vector[0] = rconf;
        server_vector[0] = vk_create_core_server_config(pool, &server);
        server.module_config = reinterpret_cast<vk_config_vector *>(server_vector);
    }
    void TearDown() override { vkr_pool_destroy(pool); }

    // Returns a zeroed record from the test's pool with the tables the tested functions use.
    // Requests of one test share `dir`, `rconf` and the server, so a setting changed for one holds
    // for the others too. The file type stays unset until a test fills in file_info.
    vk_request *request(const char *method = "GET")
    {
        auto *r = static_cast<vk_request *>(vkr_pcalloc(pool, sizeof(vk_request)));
        r->pool = pool;
        r->server = &server;
        r->method = method;
        r->method_number = vk_method_number_of(method);
        r->status = 200;
        r->request_time = vkr_time_now();
        r->request_headers = vkr_table_make(pool, 5);
        r->response_headers = vkr_table_make(pool, 5);
        r->notes = vkr_table_make(pool, 5);
        r->allowed_method_list = vk_make_method_list(pool, 2);
        r->dir_config = reinterpret_cast<vk_config_vector *>(dir_vector);
        r->request_module_config = reinterpret_cast<vk_config_vector *>(request_vector);
        return r;
    }
};

TEST_F(HttpRules, StatusLineTable)
{
    struct {
        int status;
        const char *line;
    } cases[] = {
        {100, "100 Continue"},
        {102, "102 Processing"},
        {200, "200 OK"},
        {226, "226 IM Used"},
        {304, "304 Not Modified"},
        {308, "308 Permanent Redirect"},
        {414, "414 Request-URI Too Long"},
        {421, "421 Misdirected Request"},
        {431, "431 Request Header Fields Too Large"},
        {511, "511 Network Authentication Required"},
        // Statuses without a line answer as 500.
        {99, "500 Internal Server Error"},
        {103, "500 Internal Server Error"},
        {299, "500 Internal Server Error"},
        {306, "500 Internal Server Error"},
        {418, "500 Internal Server Error"},
        {509, "500 Internal Server Error"},
        {600, "500 Internal Server Error"},
        {-1, "500 Internal Server Error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vk_get_status_line(c.status), c.line) << c.status;
    // The index is the place in the table, not the status. 200 at index 3 leaves three places for
    // the 1xx statuses, and 500 at 71 with 511 at 82 leaves one for each number between them, even
    // for 509, which has no line of its own.
    EXPECT_EQ(vk_index_of_response(100), 0);
    EXPECT_EQ(vk_index_of_response(200), 3);
    EXPECT_EQ(vk_index_of_response(500), 71);
    EXPECT_EQ(vk_index_of_response(511), 82);
}

TEST_F(HttpRules, MethodRegistry)
{
    EXPECT_EQ(vk_method_number_of("GET"), VK_M_GET);
    // HEAD has no number of its own, so code that must tell it from GET can't go by the method
    // number. Names are compared with case, as "get" shows.
    EXPECT_EQ(vk_method_number_of("HEAD"), VK_M_GET);
    EXPECT_EQ(vk_method_number_of("BASELINE-CONTROL"), VK_M_BASELINE_CONTROL);
    EXPECT_EQ(vk_method_number_of("get"), VK_M_INVALID);
    EXPECT_EQ(vk_method_number_of(""), VK_M_INVALID);
    // Registering a name that is known already returns its number and uses up no new one.
    EXPECT_EQ(vk_method_register(pool, "MERGE"), VK_M_MERGE);
    EXPECT_STREQ(vk_method_name_of(pool, VK_M_OPTIONS), "OPTIONS");
    // Must be asked before the loop below, which gives number 40 to X-M13 (27 + 13).
    EXPECT_EQ(vk_method_name_of(pool, 40), nullptr);

    // Numbers 27 to 62 for extension methods, then no more.
    for (int i = 0; i < 36; ++i) {
        const std::string name = "X-M" + std::to_string(i);
        EXPECT_EQ(vk_method_register(pool, name.c_str()), 27 + i) << name;
    }
    // A name registered before is found again even when no numbers are left: 27 + 5 = 32.
    EXPECT_EQ(vk_method_register(pool, "X-M5"), 32);
    EXPECT_EQ(vk_method_register(pool, "ONE-TOO-MANY"), VK_M_INVALID);
    EXPECT_EQ(vk_method_number_of("X-M35"), 62);
    EXPECT_STREQ(vk_method_name_of(pool, 62), "X-M35");
}

TEST_F(HttpRules, MethodListsAndAllow)
{
    vk_request *r = request();
    vk_method_list *l = r->allowed_method_list;
    vk_method_list_add(l, "POST");
    // FROB is in no registry, so the list keeps it by name. Adding it twice stores it once, and
    // the mask gets the bit of VK_M_INVALID, which says that there are names to look through.
    vk_method_list_add(l, "FROB");
    vk_method_list_add(l, "FROB");
    EXPECT_TRUE(vk_method_in_list(l, "POST"));
    EXPECT_TRUE(vk_method_in_list(l, "FROB"));
    EXPECT_FALSE(vk_method_in_list(l, "PUT"));
    EXPECT_EQ(l->extension_methods->nelts, 1);
    EXPECT_EQ(l->method_mask, (VK_METHOD_BIT << VK_M_POST) | (VK_METHOD_BIT << VK_M_INVALID));

    // The 0 adds to what is allowed already, so POST and FROB stay; -1 ends the numbers. In the
    // text the GET bit gives both GET and HEAD, and TRACE appears without having been added.
    vk_allow_standard_methods(r, 0, VK_M_GET, VK_M_OPTIONS, -1);
    EXPECT_STREQ(vk_make_allow(r), "GET,HEAD,POST,OPTIONS,TRACE,FROB");

    vk_method_list *copy = vk_make_method_list(pool, 1);
    // The copy has its own array of names: removing FROB from the source leaves it in the copy,
    // and clearing the copy leaves the source alone.
    vk_copy_method_list(copy, l);
    vk_method_list_remove(l, "FROB");
    EXPECT_FALSE(vk_method_in_list(l, "FROB"));
    EXPECT_TRUE(vk_method_in_list(l, "POST"));
    EXPECT_TRUE(vk_method_in_list(copy, "FROB"));
    vk_clear_method_list(copy);
    EXPECT_FALSE(vk_method_in_list(copy, "POST"));
    EXPECT_EQ(copy->extension_methods->nelts, 0);

    // Here the 1 drops the earlier methods first, so GET, POST and OPTIONS are gone. The names end
    // with a null pointer, not with -1.
    vk_allow_methods(r, 1, "PUT", "DELETE", nullptr);
    EXPECT_STREQ(vk_make_allow(r), "PUT,DELETE,TRACE");
}

TEST_F(HttpRules, EntityTags)
{
    vk_request *r = request();
    r->file_info.filetype = VKR_REG;
    r->file_info.size = 0x1234;
    r->file_info.inode = 0xab;
    r->last_modified = vkr_time_from_sec(1000);
    // Size, then modification time in microseconds, both in hex: 1000 s is 1000000000, or
    // 3b9aca00. The inode ab is left out by default.
    EXPECT_STREQ(vk_make_etag(r, 0), "\"1234-3b9aca00\"");
    // A second argument of 1 asks for a weak tag, whatever the age of the file.
    EXPECT_STREQ(vk_make_etag(r, 1), "W/\"1234-3b9aca00\"");
    r->last_modified = r->request_time; // changed in this second
    EXPECT_EQ(std::string(vk_make_etag(r, 0)).rfind("W/\"", 0), 0u);
    r->last_modified = vkr_time_from_sec(1000);

    dir->etag_components = VK_ETAG_ALL;
    // The components to leave out are taken from those switched on, so all without the inode gives
    // the default form again.
    dir->etag_minus = VK_ETAG_INODE;
    EXPECT_STREQ(vk_make_etag(r, 0), "\"1234-3b9aca00\"");
    dir->etag_minus = 0;
    EXPECT_STREQ(vk_make_etag(r, 0), "\"ab-1234-3b9aca00\"");
    dir->etag_components = VK_ETAG_NONE;
    // No tag is an empty string and not a null pointer, and a note on the request records that the
    // tag was left out.
    EXPECT_STREQ(vk_make_etag(r, 0), "");
    EXPECT_STREQ(vkr_table_get(r->notes, "no-etag"), "omit");
    // Zero means nothing was configured, so the default components apply again below.
    dir->etag_components = 0;

    // A variant's tag shares the quotes; a weak variant makes it weak.
    r->variant_etag = vkr_pstrdup(pool, "W/\"v1\"");
    // The W/ of the variant moves to the front of the joined tag, and v1 goes inside the closing
    // quote after a semicolon.
    vk_set_etag(r);
    EXPECT_STREQ(vkr_table_get(r->response_headers, "ETag"), "W/\"1234-3b9aca00;v1\"");

    vk_request *nofile = request();
    nofile->last_modified = vkr_time_from_sec(1);
    // Without a file there is no size to use, so the time stands alone: one second is 1000000
    // microseconds, or f4240.
    EXPECT_STREQ(vk_make_etag(nofile, 0), "\"f4240\"");
}

TEST_F(HttpRules, ConditionsOutsideGet)
{
    // The resource has the strong tag "t" and dates from 1970. A matching If-None-Match gives 412
    // for a PUT but 304 for a GET. If-Match compares strongly, so W/"t" fails. The date of 1994
    // would make a GET unmodified, but a PUT ignores that field.
    struct {
        const char *method;
        const char *field;
        const char *value;
        int expected;
    } cases[] = {
        {"PUT", "If-None-Match", "\"t\"", 412},
        {"PUT", "If-None-Match", "*", 412},
        {"PUT", "If-None-Match", "\"other\"", VK_OK},
        {"DELETE", "If-Match", "\"t\"", VK_OK},
        {"DELETE", "If-Match", "W/\"t\"", 412},
        {"PUT", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", VK_OK},
        {"GET", "If-None-Match", "W/\"t\"", 304},
    };
    for (const auto &c : cases) {
        // A new record for each case, since header fields left from the one before would take part
        // in the answer.
        vk_request *r = request(c.method);
        vkr_table_setn(r->response_headers, "ETag", "\"t\"");
        r->last_modified = vkr_time_from_sec(1000);
        vkr_table_setn(r->request_headers, c.field, c.value);
        EXPECT_EQ(vk_meets_conditions(r), c.expected)
            << c.method << " " << c.field << ": " << c.value;
    }
    // Only successful responses are conditional; sub-requests never are.
    vk_request *r = request();
    vkr_table_setn(r->response_headers, "ETag", "\"t\"");
    // The star matches any current tag, so a result of VK_OK below has to come from the status or
    // from no_local_copy.
    vkr_table_setn(r->request_headers, "If-None-Match", "*");
    r->status = 404;
    EXPECT_EQ(vk_meets_conditions(r), VK_OK);
    // Back to a status under which conditions count, so that the flag alone decides the next
    // check.
    r->status = 200;
    r->no_local_copy = 1;
    EXPECT_EQ(vk_meets_conditions(r), VK_OK);
}

TEST_F(HttpRules, DefaultCharset)
{
    vk_request *r = request();
    dir->charset_mode = VK_ADD_DEFAULT_CHARSET_ON;
    // The charset is added to text types, after any parameters they have. A charset parameter
    // already there is found in any case and wins, and an image type stays as it is.
    struct {
        const char *type;
        const char *expected;
    } cases[] = {
        {"text/plain", "text/plain; charset=iso-8859-1"},
        {"text/html; level=1", "text/html; level=1; charset=iso-8859-1"},
        {"text/html; Charset=utf-8", "text/html; Charset=utf-8"},
        {"image/png", "image/png"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vk_make_content_type(r, c.type), c.expected) << c.type;
    // An empty type gives no type at all.
    EXPECT_EQ(vk_make_content_type(r, ""), nullptr);
    rconf->suppress_charset = 1;
    EXPECT_STREQ(vk_make_content_type(r, "text/plain"), "text/plain");
    // Reset, so that the last check depends on the directory's mode and not on the request's
    // switch.
    rconf->suppress_charset = 0;
    dir->charset_mode = VK_ADD_DEFAULT_CHARSET_OFF;
    EXPECT_STREQ(vk_make_content_type(r, "text/plain"), "text/plain");
}

TEST_F(HttpRules, PercentDecoding)
{
    // `allow` picks the function that tolerates encoded slashes, and `decode` tells it whether to
    // turn them into real ones. The result is 0, 400 for a malformed escape or 404 for an encoded
    // NUL or a refused slash. A malformed escape stays in the text as it came.
    struct {
        const char *in;
        bool allow, decode;
        const char *out;
        int result;
    } cases[] = {
        {"/a%20b", false, false, "/a b", 0},         {"/%41%42", false, false, "/AB", 0},
        {"/bad%zz", false, false, "/bad%zz", 400},   {"/short%4", false, false, "/short%4", 400},
        {"/nul%00x", false, false, "/nul%00x", 404}, {"/a%2fb", false, false, "/a/b", 404},
        {"/a%2Fb", true, false, "/a%2Fb", 0},        {"/a%2Fb", true, true, "/a/b", 0},
    };
    for (const auto &c : cases) {
        // Decoding works in place, so each case needs a writable copy. The text can only shrink,
        // as three characters become one.
        std::string buf = c.in;
        const int result =
            c.allow ? vk_unescape_url_keep2f(buf.data(), c.decode) : vk_unescape_url(buf.data());
        EXPECT_EQ(result, c.result) << c.in;
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
}

TEST_F(HttpRules, DotSegments)
{
    // A ".." takes the segment before it away and stops at the root, so "/../../x" is "/x". A dot
    // segment at the end leaves the slash: "/a/b/.." is "/a/". Names that merely contain dots and
    // doubled slashes are kept.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"/a/b/../c/./d", "/a/c/d"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/a/..", "/"},
        {"/a/b/..", "/a/"},
        {"/a/.", "/a/"},
        {"/.../x", "/.../x"},
        {"/a..b/c", "/a..b/c"},
        {"/", "/"},
        {"/a//b", "/a//b"},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        remove_dot_segments(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
}

TEST_F(HttpRules, ListsAndTokens)
{
    // A token has to match a whole list element, in any case, so "closed" isn't "close". A missing
    // header, given as null, contains no token.
    EXPECT_TRUE(find_token("Keep-Alive, close", "close"));
    EXPECT_TRUE(find_token("CLOSE", "close"));
    EXPECT_FALSE(find_token("closed", "close"));
    EXPECT_FALSE(find_token(nullptr, "close"));
    // Position matters here: chunked counts only as the last coding in the list.
    EXPECT_TRUE(last_list_element_is("gzip, chunked", "chunked"));
    EXPECT_FALSE(last_list_element_is("chunked, gzip", "chunked"));

    // The last argument asks for the strong comparison, in which a weak tag on either side never
    // matches. Commas inside the quotes belong to the tag, so "a,b" is one element and not two.
    EXPECT_TRUE(etag_list_matches("\"a\", \"b\"", "\"b\"", true));
    EXPECT_TRUE(etag_list_matches("\"a,b\", W/\"c\"", "\"c\"", false));
    EXPECT_FALSE(etag_list_matches("\"a,b\"", "\"a\"", false));
    EXPECT_FALSE(etag_list_matches("W/\"c\"", "\"c\"", true));
    EXPECT_FALSE(etag_list_matches("\"c\"", "W/\"c\"", true));

    int64_t v = 0;
    // The largest 64-bit value still parses, one more is refused, and so are an empty string and a
    // trailing space.
    EXPECT_TRUE(parse_decimal("9223372036854775807", &v));
    EXPECT_EQ(v, INT64_MAX);
    EXPECT_FALSE(parse_decimal("9223372036854775808", &v));
    EXPECT_FALSE(parse_decimal("", &v));
    EXPECT_FALSE(parse_decimal("1 ", &v));
    EXPECT_TRUE(is_token("X-Forwarded-For"));
    EXPECT_FALSE(is_token("Bad Name"));
    EXPECT_FALSE(is_token(""));
}

} // namespace
