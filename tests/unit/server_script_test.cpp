// The CGI environment of a request (names, the headers that never pass,
// SCRIPT_NAME/PATH_INFO splitting, query tables) and the script header
// reader (status, cookies, validators, and each way a script can fail).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_http.h"
#include "vk_request.h"
#include "vk_script.h"
#include "vkr_hooks.h"
#include "vkr_network_io.h"
#include "vkr_strings.h"
#include "vkr_uri.h"

namespace {

std::vector<std::string> logged;
void record_log(const vk_log_line_context *, const char *message) { logged.emplace_back(message); }
bool logged_with(const std::string &part)
{
    for (const auto &m : logged)
        if (m.find(part) != std::string::npos)
            return true;
    return false;
}

class Script : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;
    void *request_vector[1] = {nullptr};
    void *server_vector[1] = {nullptr};
    vk_server server{};
    vk_conn conn{};
    vk_request *r = nullptr;

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        vkr_hook_global_pool = pool;
        vk_hook_error_log(record_log, nullptr, nullptr, VK_HOOK_MIDDLE);
        vkr_hook_sort_all();
        logged.clear();
        server_vector[0] = vk_create_core_server_config(pool, &server);
        server.module_config = reinterpret_cast<vk_config_vector *>(server_vector);
        server.log.log_level = VK_LOG_TRACE8;
        server.host_name = const_cast<char *>("www.example.test");
        server.port = 8080;
        conn.pool = pool;
        conn.peer_ip_text = const_cast<char *>("10.1.2.3");
        conn.local_ip_text = const_cast<char *>("10.9.9.9");
        vkr_sockaddr_info_get(&conn.peer_address, "10.1.2.3", VKR_INET, 40000, 0, pool);
        auto *rconf = static_cast<vk_core_request_config *>(
            vkr_pcalloc(pool, sizeof(vk_core_request_config)));
        rconf->document_root = "/srv/www";
        request_vector[0] = rconf;

        r = static_cast<vk_request *>(vkr_pcalloc(pool, sizeof(vk_request)));
        r->pool = pool;
        r->conn = &conn;
        r->server = &server;
        r->method = "GET";
        r->method_number = VK_M_GET;
        r->protocol = const_cast<char *>("HTTP/1.1");
        r->request_line = const_cast<char *>("GET /cgi/run.sh/a//b?x=1 HTTP/1.1");
        r->uri = const_cast<char *>("/cgi/run.sh/a//b");
        r->path_info = const_cast<char *>("/a/b");
        r->args = const_cast<char *>("x=1");
        r->filename = const_cast<char *>("/srv/www/cgi/run.sh");
        r->client_ip = const_cast<char *>("10.1.2.3");
        r->client_addr = conn.peer_address;
        r->request_time = vkr_time_now();
        r->status = 200;
        r->request_headers = vkr_table_make(pool, 5);
        r->response_headers = vkr_table_make(pool, 5);
        r->error_headers = vkr_table_make(pool, 5);
        r->notes = vkr_table_make(pool, 5);
        r->env = vkr_table_make(pool, 5);
        r->request_module_config = reinterpret_cast<vk_config_vector *>(request_vector);
    }
    void TearDown() override
    {
        vkr_hook_deregister_all();
        vkr_pool_destroy(pool);
        vkr_hook_global_pool = nullptr;
    }

    std::map<std::string, std::string> environment()
    {
        std::map<std::string, std::string> out;
        for (char **e = vk_create_environment(pool, r->env); *e; ++e) {
            const char *eq = strchr(*e, '=');
            out[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
        return out;
    }

    int scan(const char *a, const char *b = nullptr, const char *c = nullptr)
    {
        return vk_scan_script_header_err_strs(r, nullptr, nullptr, nullptr, a, b, c, nullptr);
    }
};

TEST_F(Script, EnvironmentNamesAndTheHeadersThatNeverPass)
{
    vkr_table_setn(r->request_headers, "X-Forwarded-For", "1.2.3.4");
    vkr_table_setn(r->request_headers, "Content-Type", "text/plain");
    vkr_table_setn(r->request_headers, "content-length", "5");
    vkr_table_setn(r->request_headers, "Authorization", "Basic c2VjcmV0");
    vkr_table_setn(r->request_headers, "Proxy-Authorization", "Basic c2VjcmV0");
    vkr_table_setn(r->request_headers, "Proxy", "http://evil.test:3128");
    vkr_table_setn(r->request_headers, "X.Dotted", "no");
    vkr_table_setn(r->env, "1st-var", "kept");
    // Path info needs sub-requests through the server's phases: the
    // end-to-end tests cover SCRIPT_NAME, PATH_INFO and PATH_TRANSLATED.
    r->path_info = nullptr;
    vk_add_common_vars(r);
    vk_add_cgi_vars(r);
    auto env = environment();
    EXPECT_EQ(env["HTTP_X_FORWARDED_FOR"], "1.2.3.4");
    EXPECT_EQ(env["CONTENT_TYPE"], "text/plain");
    EXPECT_EQ(env["CONTENT_LENGTH"], "5");
    for (const char *hidden : {"HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_PROXY"})
        EXPECT_EQ(env.count(hidden), 0u) << hidden;
    for (const auto &kv : env)
        EXPECT_EQ(kv.second.find("c2VjcmV0"), std::string::npos) << kv.first;
    EXPECT_TRUE(logged_with("Not exporting header with invalid name as envvar: X.Dotted"));
    EXPECT_TRUE(logged_with("Not exporting header with invalid name as envvar: Proxy"));
    EXPECT_EQ(env["_st_var"], "kept");
    EXPECT_EQ(env["SCRIPT_NAME"], "/cgi/run.sh/a//b");
    EXPECT_EQ(env.count("PATH_INFO"), 0u);
    EXPECT_EQ(env["REQUEST_URI"], "/cgi/run.sh/a//b?x=1");
    EXPECT_EQ(env["QUERY_STRING"], "x=1");
    EXPECT_EQ(env["GATEWAY_INTERFACE"], "CGI/1.1");
    EXPECT_EQ(env["SERVER_NAME"], "www.example.test");
    EXPECT_EQ(env["SERVER_PORT"], "8080");
    EXPECT_EQ(env["SERVER_ADDR"], "10.9.9.9");
    EXPECT_EQ(env["REMOTE_ADDR"], "10.1.2.3");
    EXPECT_EQ(env["REMOTE_PORT"], "40000");
    EXPECT_EQ(env["DOCUMENT_ROOT"], "/srv/www");
    EXPECT_EQ(env["SCRIPT_FILENAME"], "/srv/www/cgi/run.sh");
    EXPECT_EQ(env.count("REMOTE_HOST"), 0u) << "lookups are off";
    EXPECT_FALSE(env["PATH"].empty());
}

TEST_F(Script, ProcessTimeZoneComesFirstUnlessTheTableHasOne)
{
    setenv("TZ", "Europe/Oslo", 1);
    char **env = vk_create_environment(pool, r->env);
    EXPECT_STREQ(env[0], "TZ=Europe/Oslo");
    vkr_table_setn(r->env, "TZ", "UTC");
    env = vk_create_environment(pool, r->env);
    EXPECT_STREQ(env[0], "TZ=UTC");
    EXPECT_EQ(env[1], nullptr);
    unsetenv("TZ");
}

TEST_F(Script, PathInfoSplitAndQueryTables)
{
    const struct {
        const char *uri, *path_info;
        int at;
    } cases[] = {
        {"/cgi/run.sh/a/b", "/a/b", 11},
        {"/cgi/run.sh/a//b", "/a/b", 11},
        {"/cgi/run.sh//a", "/a", 11},
        {"/run.sh", "", 7},
        {"/x/y", "/x/y", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_find_path_info(c.uri, c.path_info), c.at) << c.uri;

    r->args = const_cast<char *>("a=1&b&a=3&c%20d=e%2Bf+g&&=x");
    vkr_table *t = vk_args_to_table(r);
    EXPECT_STREQ(vkr_table_get(t, "a"), "3");
    EXPECT_STREQ(vkr_table_get(t, "b"), "1");
    EXPECT_STREQ(vkr_table_get(t, "c d"), "e+f g");
}

TEST_F(Script, HeadersSetStatusTypeAndCookies)
{
    vkr_table_add(r->error_headers, "Set-Cookie", "server=1");
    EXPECT_EQ(scan("Status: 999 Odd\n",
                   "Content-Type: Text/HTML; Charset=UTF-8  \n"
                   "Set-Cookie: a=1\nSet-Cookie: b=2\nX-One: 1\n",
                   "X-One: 2\nLocation: /there\n\n"),
              VK_OK);
    EXPECT_EQ(r->status, 999);
    EXPECT_STREQ(r->status_text, "999 Odd");
    EXPECT_TRUE(logged_with("Invalid status line from script 'run.sh': 999 Odd"));
    EXPECT_STREQ(r->content_type, "text/html; Charset=UTF-8");
    EXPECT_STREQ(vkr_table_get(r->response_headers, "Location"), "/there");
    EXPECT_STREQ(vkr_table_get(r->error_headers, "X-One"), "1, 2");
    std::vector<std::string> cookies;
    const auto *e = vkr_array_elts<vkr_table_entry>(vkr_table_elts(r->error_headers));
    for (int i = 0; i < vkr_table_elts(r->error_headers)->nelts; ++i)
        if (!strcasecmp(e[i].key, "Set-Cookie"))
            cookies.emplace_back(e[i].val);
    EXPECT_EQ(cookies, (std::vector<std::string>{"server=1", "a=1", "b=2"}));
}

TEST_F(Script, ValidatorsOfAGetWithoutStatusAnswer304)
{
    vkr_table_setn(r->request_headers, "If-None-Match", "\"v1\"");
    EXPECT_EQ(scan("ETag: \"v1\"\n\n"), 304);
    r->status = 200;
    EXPECT_EQ(scan("Status: 200 OK\n", "ETag: \"v1\"\n\n"), VK_OK) << "Status wins";
}

TEST_F(Script, LastModifiedIsNeverLaterThanTheRequest)
{
    EXPECT_EQ(scan("Last-Modified: Fri, 01 Jan 2100 00:00:00 GMT\n\n"), VK_OK);
    const char *header = vkr_table_get(r->response_headers, "Last-Modified");
    ASSERT_NE(header, nullptr);
    EXPECT_LE(vkr_date_parse_http(header), r->request_time);
}

TEST_F(Script, EveryFailureIsA500WithItsMessage)
{
    const std::string longline = "X-Long: " + std::string(10000, 'a') + "\n";
    const std::string with_nul = std::string("X-A: b") + '\0' + "c\n";
    const struct {
        std::vector<std::string> lines;
        const char *message;
    } cases[] = {
        {{}, "End of script output before headers: run.sh"},
        {{"X-A: 1\n"}, "Premature end of script headers: run.sh"},
        {{"no colon here\n", "\n"}, "malformed header from script 'run.sh': Bad header: no colon"},
        {{longline, "\n"}, "malformed header from script 'run.sh': Bad header: X-Long: aaaa"},
    };
    for (const auto &c : cases) {
        logged.clear();
        const char *a = c.lines.size() > 0 ? c.lines[0].c_str() : nullptr;
        const char *b = c.lines.size() > 1 ? c.lines[1].c_str() : nullptr;
        EXPECT_EQ(scan(a, b), 500) << c.message;
        EXPECT_TRUE(logged_with(c.message)) << c.message;
    }
}

// A reader that hands out lines with NUL bytes and then times out.
struct canned {
    std::vector<std::string> lines;
    size_t next = 0;
};
int canned_line(char *buf, int len, void *data)
{
    auto *c = static_cast<canned *>(data);
    if (c->next == c->lines.size())
        return -1;
    const std::string &l = c->lines[c->next++];
    const int n = std::min<int>(static_cast<int>(l.size()), len - 1);
    memcpy(buf, l.data(), static_cast<size_t>(n));
    buf[n] = '\0';
    return n;
}

TEST_F(Script, NulInAHeaderAndTimeOut)
{
    canned nul{{std::string("X-A: b") + '\0' + "c\n", "\n"}};
    EXPECT_EQ(vk_scan_script_header_err_core(r, nullptr, canned_line, &nul), 500);
    canned slow{{"X-A: 1\n"}};
    EXPECT_EQ(vk_scan_script_header_err_core(r, nullptr, canned_line, &slow), 504);
    EXPECT_TRUE(logged_with("Script timed out before returning headers: run.sh"));
}

} // namespace
