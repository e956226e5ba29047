// The error log: the default layout, ErrorLogFormat items and fields,
// once-per-connection and once-per-request lines with log ids, level
// filtering, the error_log hook, notes for error pages, secrets kept out
// of the log, and syslog routing.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <regex.h>
#include <sstream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server_test_process.h"
#include "vk_config.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_log.h"
#include "vk_main.h"

// The syslog calls of the server land here: the test binary's definitions
// come before the C library's.
namespace {
struct syslog_call {
    int priority;
    std::string text;
};
std::vector<syslog_call> syslog_calls;
int syslog_facility = -1;
} // namespace

extern "C" void openlog(const char *, int, int facility) { syslog_facility = facility; }

extern "C" void syslog(int priority, const char *fmt, ...)
{
    char text[16384];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslog_calls.push_back({priority, text});
}

VK_LOG_USE_MODULE(core);

namespace {

struct text_source {
    const char *at;
};

vkr_status text_getch(char *ch, void *param)
{
    auto *src = static_cast<text_source *>(param);
    if (!*src->at)
        return VKR_STATUS_EOF;
    *ch = *src->at++;
    return VKR_SUCCESS;
}

// What the error_log hook saw.
std::vector<std::string> hooked_messages;
std::vector<int> hooked_levels;

void record_hook(const vk_log_line_context *info, const char *errstr)
{
    hooked_messages.push_back(errstr);
    hooked_levels.push_back(info->level);
}

// The whole text matches the extended regular expression; groups get
// the parenthesised parts.
bool matches(const std::string &text, const std::string &pattern,
             std::vector<std::string> *groups = nullptr)
{
    regex_t re;
    if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return false;
    }
    regmatch_t m[10];
    const bool ok = regexec(&re, text.c_str(), 10, m, 0) == 0;
    if (ok && groups) {
        groups->clear();
        for (size_t i = 2; i < re.re_nsub + 1 && i < 10; ++i)
            groups->push_back(m[i].rm_so < 0 ? ""
                                             : text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
    }
    regfree(&re);
    return ok;
}

const std::string time_re =
    R"(\[[A-Za-z]{3} [A-Za-z]{3} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} [0-9]{4}\])";
const std::string pid_re = R"(\[pid [0-9]+(:tid [0-9]+)?\])";

class ErrorLog : public ::testing::Test {
protected:
    vk_process process{};
    vkr_pool *pconf = nullptr;
    vkr_pool *ptemp = nullptr;
    vk_server *server = nullptr;
    vk_conn *conn = nullptr;
    vk_request *req = nullptr;
    std::string log_path;

    void SetUp() override
    {
        static const char *const argv[] = {"log_test", "-X", nullptr};
        start_test_process(&process, argv);
        vk_server_argv0 = "log_test";
        pconf = process.config_pool;
        ASSERT_EQ(vk_setup_prelinked_modules(&process), nullptr);
        vkr_pool_create(&ptemp, pconf);
        vk_open_stderr_log(process.pool);
        vk_server_config_defines = vkr_array_make(process.pool, 2, sizeof(const char *));
        server = vk_read_config(&process, ptemp, "/dev/null", &vk_conftree);
        ASSERT_NE(server, nullptr);
        server->process = &process;
        vk_conftree = nullptr;
        ASSERT_EQ(vk_run_pre_config(pconf, ptemp, ptemp), VK_OK);
        vk_hook_error_log(record_hook, nullptr, nullptr, VK_HOOK_MIDDLE);
        vkr_hook_sort_all();
        hooked_messages.clear();
        hooked_levels.clear();

        char tmpl[] = "/tmp/vk_log_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        log_path = tmpl;
        ASSERT_EQ(vkr_file_open(&server->error_log, tmpl, VKR_FOPEN_WRITE | VKR_FOPEN_APPEND,
                                VKR_FPROT_OS_DEFAULT, pconf),
                  VKR_SUCCESS);

        conn = static_cast<vk_conn *>(vkr_pcalloc(pconf, sizeof(vk_conn)));
        conn->pool = pconf;
        conn->home_server = server;
        conn->peer_ip_text = vkr_pstrdup(pconf, "192.0.2.7");
        conn->local_ip_text = vkr_pstrdup(pconf, "198.51.100.1");
        vkr_sockaddr_info_get(&conn->peer_address, "192.0.2.7", VKR_INET, 5555, 0, pconf);
        vkr_sockaddr_info_get(&conn->local_address, "198.51.100.1", VKR_INET, 80, 0, pconf);
        conn->keepalive_count = 3;
        req = new_request(vkr_time_from_sec(1700000000));
    }

    void TearDown() override
    {
        end_test_process(&process);
        vk_server_config_defines = nullptr;
        unlink(log_path.c_str());
    }

    vk_request *new_request(vkr_time arrival)
    {
        auto *r = static_cast<vk_request *>(vkr_pcalloc(pconf, sizeof(vk_request)));
        r->pool = pconf;
        r->conn = conn;
        r->server = server;
        r->request_time = arrival;
        r->client_ip = conn->peer_ip_text;
        r->client_addr = conn->peer_address;
        r->hostname = "www.example.com";
        r->request_headers = vkr_table_make(pconf, 4);
        r->notes = vkr_table_make(pconf, 4);
        r->env = vkr_table_make(pconf, 4);
        return r;
    }

    // Run configuration text at server level (ErrorLogFormat, LogLevel).
    void configure(const char *text)
    {
        vk_directive_ctx ctx = vk_default_directive_ctx;
        ctx.server = server;
        ctx.pool = pconf;
        ctx.temp_pool = ptemp;
        ctx.override = VK_SERVER_CONTEXT;
        ctx.override_opts = VK_OVERRIDE_OPTS_ALL;
        text_source src{text};
        ctx.config_file =
            vk_pcfg_open_custom(ptemp, "test.conf", &src, text_getch, nullptr, nullptr);
        vk_config_node *tree = nullptr;
        const char *error = vk_build_config(&ctx, pconf, ptemp, &tree);
        if (!error)
            error = vk_walk_config(tree, &ctx, server->dir_defaults);
        ASSERT_EQ(error, nullptr) << error;
    }

    // The lines written since the last call.
    std::vector<std::string> lines()
    {
        std::ifstream in(log_path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        std::ofstream(log_path, std::ios::trunc);
        return out;
    }
};

TEST_F(ErrorLog, DefaultLayout)
{
    vk_log_error(VK_LOG_ERR, 0, server, "plain %s", "text");
    vk_log_error(VK_LOG_ERR, ENOENT, server, "with status");
    server->log.log_level = VK_LOG_DEBUG;
    vk_log_error(VK_LOG_DEBUG, 0, server, "where from");
    vk_log_cerror(VK_LOG_ERR, 0, conn, "connection");
    conn->sb_handle = reinterpret_cast<vk_sb_handle *>(conn); // any non-null handle
    vkr_table_set(req->request_headers, "Referer", "http://user:secret@example.com/\nforged");
    vk_log_rerror(VK_LOG_WARNING, 0, req, "bad \"%s\"\n[notice] forged", "request");
    vk_log_error(VK_LOG_STARTUP | VK_LOG_ERR, 0, server, "bare");

    const std::vector<std::string> expected = {
        time_re + R"( \[core:error\] )" + pid_re + " plain text",
        time_re + R"( \[core:error\] )" + pid_re +
            R"( \(2\)No such file or directory: with status)",
        time_re + R"( \[core:debug\] )" + pid_re + R"( server_log_test\.cpp\([0-9]+\): where from)",
        time_re + R"( \[core:error\] )" + pid_re + R"( \[remote 192\.0\.2\.7:5555\] connection)",
        time_re + R"( \[core:warn\] )" + pid_re +
            R"( \[client 192\.0\.2\.7:5555\] bad "request"\\n\[notice\] forged, referer: )"
            R"(http://user:XXXXXXXX@example\.com/\\nforged)",
        "bare",
    };
    const auto got = lines();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(matches(got[i], expected[i])) << got[i];
    // The hook sees the bare message, as escaped for the log.
    ASSERT_EQ(hooked_messages.size(), expected.size());
    EXPECT_EQ(hooked_messages[4], "bad \"request\"\\n[notice] forged");
    EXPECT_EQ(hooked_levels[4], VK_LOG_WARNING);
}

struct format_case {
    const char *format;
    int level;
    const char *referer;  // or NULL
    const char *expected; // a regular expression
};

const format_case format_cases[] = {
    {R"([%l] %7F: %E: [client\ %a] %M% ,\ referer:\ %{Referer}i)", VK_LOG_ERR, nullptr,
     R"(\[error\] \[client 192\.0\.2\.7:5555\] boom)"},
    {R"([%l] %7F: %E: [client\ %a] %M% ,\ referer:\ %{Referer}i)", VK_LOG_ERR, "http://a/",
     R"(\[error\] \[client 192\.0\.2\.7:5555\] boom, referer: http://a/)"},
    {R"([%l] %7F: %E: [client\ %a] %M% ,\ referer:\ %{Referer}i)", VK_LOG_DEBUG, nullptr,
     R"(\[debug\] server_log_test\.cpp\([0-9]+\): \[client 192\.0\.2\.7:5555\] boom)"},
    {"%m %l %P %k %A %{c}a %v %V %M", VK_LOG_ERR, nullptr,
     R"(core error [0-9]+ 3 198\.51\.100\.1:80 192\.0\.2\.7:5555 srv\.example www\.example\.com boom)"},
    {"%{Authorization}i|%{Cookie}i|%{X-Token}i|%{e}e|%{n}n %M", VK_LOG_ERR, nullptr,
     R"(Basic XXXXXXXX\|XXXXXXXX\|t\\x01k\|env\|note boom)"},
    {"%-{X-Missing}i %M", VK_LOG_ERR, nullptr, "- boom"},
    {"%{X-Missing}i %M", VK_LOG_ERR, nullptr, " boom"},
    {"%% %{cu}t %{c}t %M", VK_LOG_ERR, nullptr,
     R"(% [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom)"},
    {"%t|%{u}t %M", VK_LOG_ERR, nullptr,
     R"([A-Za-z]{3} [A-Za-z]{3} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\|[A-Za-z]{3} [A-Za-z]{3} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} [0-9]{4} boom)"},
    {R"(a\tb\\c\ d\q %M\)", VK_LOG_ERR, nullptr, "a\tb\\\\c dq boom\\\\"},
};

TEST_F(ErrorLog, FormatItemsAndFields)
{
    server->host_name = vkr_pstrdup(pconf, "srv.example");
    server->log.log_level = VK_LOG_DEBUG;
    vkr_table_set(req->request_headers, "Authorization", "Basic dXNlcjpzZWNyZXQ=");
    vkr_table_set(req->request_headers, "Cookie", "session=abc123");
    vkr_table_set(req->request_headers, "X-Token", "t\001k");
    vkr_table_set(req->env, "e", "env");
    vkr_table_set(req->notes, "n", "note");
    for (const format_case &c : format_cases) {
        SCOPED_TRACE(c.format);
        const char *error = nullptr;
        vk_core_server_conf(server)->error_log_format =
            vk_parse_errorlog_format(pconf, c.format, 1, &error);
        ASSERT_EQ(error, nullptr) << error;
        vkr_table_unset(req->request_headers, "Referer");
        if (c.referer)
            vkr_table_set(req->request_headers, "Referer", c.referer);
        vk_log_rerror(c.level, 0, req, "boom");
        const auto got = lines();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(matches(got[0], c.expected)) << got[0];
    }
}

TEST_F(ErrorLog, RequiredItemsSuppressOnceLinesAndDashes)
{
    configure("ErrorLogFormat connection \"C %+{X-Absent}i\"\n"
              "ErrorLogFormat connection \"C %-{X-Absent}i\"\n");
    vk_log_cerror(VK_LOG_ERR, 0, conn, "first");
    const auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "C -");
    EXPECT_TRUE(matches(got[1], ".* first"));
}

TEST_F(ErrorLog, OnceLinesAndLogIds)
{
    configure("ErrorLogFormat \"[%L] %M\"\n"
              "ErrorLogFormat connection \"[C:%{C}L] connection from %a\"\n"
              "ErrorLogFormat request \"[R:%L] Request %k on C:%{c}L pid:%P\"\n");
    vk_log_rerror(VK_LOG_ERR, 0, req, "one");
    vk_log_rerror(VK_LOG_ERR, 0, req, "two");
    vk_request *next = new_request(vkr_time_from_sec(1700000001));
    vk_log_rerror(VK_LOG_ERR, 0, next, "three");
    // A sub-request logs under its main request.
    vk_request *sub = new_request(vkr_time_from_sec(1700000002));
    sub->parent = next;
    vk_log_rerror(VK_LOG_ERR, 0, sub, "four");

    const std::string id = "([A-Za-z0-9+/]{11})";
    const std::string request_line =
        R"(\[R:)" + id + R"(\] Request 3 on C:)" + id + R"( pid:[0-9]+)";
    const auto got = lines();
    ASSERT_EQ(got.size(), 7u);
    std::vector<std::string> c, r1, r2;
    ASSERT_TRUE(matches(got[0], R"(\[C:)" + id + R"(\] connection from 192\.0\.2\.7:5555)", &c))
        << got[0];
    ASSERT_TRUE(matches(got[1], request_line, &r1)) << got[1];
    EXPECT_EQ(r1[1], c[0]);
    EXPECT_EQ(got[2], "[" + r1[0] + "] one");
    EXPECT_EQ(got[3], "[" + r1[0] + "] two");
    ASSERT_TRUE(matches(got[4], request_line, &r2)) << got[4];
    EXPECT_NE(r2[0], r1[0]);
    EXPECT_EQ(r2[1], c[0]);
    EXPECT_EQ(got[5], "[" + r2[0] + "] three");
    EXPECT_EQ(got[6], "[" + r2[0] + "] four");
    EXPECT_EQ(sub->log_id, nullptr);
    EXPECT_EQ(conn->log_id, c[0]);
    EXPECT_EQ(req->log_id, r1[0]);
}

TEST_F(ErrorLog, LogIdsComeFromArrivalProcessAndThread)
{
    const char *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(vk_generate_log_id(conn, req, &a), VK_OK);
    ASSERT_EQ(vk_generate_log_id(conn, req, &b), VK_OK);
    vk_request *later = new_request(req->request_time + 1);
    ASSERT_EQ(vk_generate_log_id(conn, later, &c), VK_OK);
    EXPECT_EQ(strlen(a), 11u);
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);
    // The first of the eight bytes (little-endian: the low byte of the
    // arrival time) is the first one and a half characters of the text.
    unsigned char decoded[16];
    std::string padded = std::string(a) + "=";
    ASSERT_EQ(vkr_base64_decode_binary(decoded, padded.c_str()), 8);
    uint64_t value;
    memcpy(&value, decoded, sizeof value);
    const uint64_t pid = static_cast<uint64_t>(getpid());
    EXPECT_EQ(value ^ (pid << 40) ^ (((pid >> 24) & 0xFF) << 56),
              static_cast<uint64_t>(req->request_time));
}

struct level_case {
    const char *name;
    const char *config;
    int level;
    int module_index;
    bool shown;
};

const level_case level_cases[] = {
    {"below", "LogLevel warn", VK_LOG_INFO, 0, false},
    {"at", "LogLevel warn", VK_LOG_WARNING, 0, true},
    {"notice always", "LogLevel crit", VK_LOG_NOTICE, 0, true},
    {"module louder", "LogLevel warn core:debug", VK_LOG_DEBUG, 0, true},
    {"other module", "LogLevel warn core:debug", VK_LOG_DEBUG, 1, false},
    {"module quieter", "LogLevel info so_module:error", VK_LOG_WARNING, 1, false},
    {"reset by level", "LogLevel warn core:debug\nLogLevel error", VK_LOG_DEBUG, 0, false},
    {"no module", "LogLevel warn core:debug", VK_LOG_DEBUG, VK_LOG_NO_MODULE, false},
};

TEST_F(ErrorLog, LevelsOfServerAndModules)
{
    for (const level_case &c : level_cases) {
        SCOPED_TRACE(c.name);
        configure(c.config);
        vk_log_error_(__FILE__, __LINE__, c.module_index, c.level, 0, server, "message");
        EXPECT_EQ(lines().size(), c.shown ? 1u : 0u);
    }
}

TEST_F(ErrorLog, RequestAndConnectionLevelsOverrideTheServer)
{
    configure("LogLevel error");
    vk_log_levels *request_levels = vk_new_log_config(pconf, nullptr);
    request_levels->log_level = VK_LOG_DEBUG;
    vk_log_rerror(VK_LOG_DEBUG, 0, req, "hidden");
    req->log_config = request_levels;
    vk_log_rerror(VK_LOG_DEBUG, 0, req, "request level");
    vk_log_cerror(VK_LOG_INFO, 0, conn, "hidden");
    vk_log_levels *conn_levels = vk_new_log_config(pconf, nullptr);
    conn_levels->log_level = VK_LOG_INFO;
    conn->log_override = conn_levels;
    vk_log_cerror(VK_LOG_INFO, 0, conn, "connection level");
    // A connection level equal to its server's record does not count for
    // another server.
    conn->log_override = &server->log;
    vk_log_cserror(VK_LOG_INFO, 0, conn, server, "hidden");
    const auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("request level"), std::string::npos);
    EXPECT_NE(got[1].find("connection level"), std::string::npos);
}

TEST_F(ErrorLog, MessagesForTheClientBecomeErrorNotes)
{
    configure("LogLevel error");
    vk_log_rerror(VK_LOG_INFO | VK_LOG_TOCLIENT, 0, req, "too mild");
    EXPECT_EQ(vkr_table_get(req->notes, "error-notes"), nullptr);
    // Kept from the error page even when the log level hides it.
    vk_log_rerror(VK_LOG_WARNING | VK_LOG_TOCLIENT, 0, req, "<b>%s</b> & more", "bad");
    vk_log_rerror(VK_LOG_ERR | VK_LOG_TOCLIENT, 0, req, "second");
    EXPECT_STREQ(vkr_table_get(req->notes, "error-notes"), "&lt;b&gt;bad&lt;/b&gt; &amp; more");
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ErrorLog, MessagesWithoutAServer)
{
    const int saved = vk_default_loglevel;
    vk_default_loglevel = VK_LOG_ERR;
    testing::internal::CaptureStderr();
    vk_log_error(VK_LOG_NOTICE, 0, nullptr, "a notice passes");
    vk_log_error(VK_LOG_WARNING, 0, nullptr, "a warning does not");
    vk_log_error(VK_LOG_STARTUP | VK_LOG_ERR, 0, nullptr, "start-up");
    vk_log_perror(VK_LOG_CRIT, 0, pconf, "from a pool");
    const std::string out = testing::internal::GetCapturedStderr();
    vk_default_loglevel = saved;
    std::istringstream in(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);)
        got.push_back(line);
    ASSERT_EQ(got.size(), 3u) << out;
    EXPECT_TRUE(matches(got[0], time_re + R"( \[core:notice\] )" + pid_re + " a notice passes"));
    EXPECT_EQ(got[1], "start-up");
    EXPECT_TRUE(matches(got[2], time_re + R"( \[core:crit\] )" + pid_re + " from a pool"));
}

TEST_F(ErrorLog, CommandLineAndAssertions)
{
    configure("LogLevel crit");
    vk_log_command_line(pconf, server);
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(matches(got[0], time_re + R"( \[core:notice\] )" + pid_re +
                                    " VQ00094: Command line: 'log_test -X'"))
        << got[0];
    EXPECT_DEATH(vk_log_assert("1 == 2", "check.c", 7),
                 R"(\[:crit\] .*VQ00102: \[.*\] file check\.c, line 7, assertion "1 == 2" failed)");
}

TEST_F(ErrorLog, LongLinesAreCut)
{
    const std::string long_text(10000, 'x');
    vk_core_server_conf(server)->error_log_format = nullptr;
    vk_log_error(VK_LOG_ERR, 0, server, "%s", long_text.c_str());
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 8190u);
    EXPECT_EQ(hooked_messages.back().find_first_not_of('x'), std::string::npos);
}

TEST_F(ErrorLog, SecretsAreMasked)
{
    static const struct {
        const char *name;
        const char *value;
        const char *masked;
    } cases[] = {
        {"Authorization", "Basic dXNlcjpwYXNz", "Basic XXXXXXXX"},
        {"proxy-authorization", "Digest username=\"x\", response=\"y\"", "Digest XXXXXXXX"},
        {"Authorization", "token", "XXXXXXXX"},
        {"Cookie", "a=1; b=2", "XXXXXXXX"},
        {"Referer", "https://joe:pw@h.example:8080/p?q=1",
         "https://joe:XXXXXXXX@h.example:8080/p?q=1"},
        {"Referer", "https://joe@h.example/", "https://joe@h.example/"},
        {"Referer", "https://h.example/a@b:c", "https://h.example/a@b:c"},
        {"Host", "h.example", "h.example"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(vk_log_mask_header(pconf, c.name, c.value), c.masked);
    }
    EXPECT_STREQ(vk_log_mask_uri(pconf, "ftp://u:p@x/"), "ftp://u:XXXXXXXX@x/");
}

TEST_F(ErrorLog, FormatParsingKeepsFieldsApart)
{
    const char *error = nullptr;
    vkr_array *items = vk_parse_errorlog_format(pconf, "[%t] [%l] x y% z%M", 1, &error);
    ASSERT_NE(items, nullptr) << error;
    const auto *it = vkr_array_elts<vk_log_format_item>(items);
    std::vector<std::string> shape;
    for (int i = 0; i < items->nelts; ++i)
        shape.push_back(std::string(it[i].flags & VK_LOG_ITEM_FIELD_START ? "^" : "") +
                        (it[i].flags & VK_LOG_ITEM_MESSAGE ? "M"
                         : it[i].arg                       ? it[i].arg
                                                           : "%"));
    // Every blank-separated word starts a field, as does "% ".
    const std::vector<std::string> expected = {"[", "%",   "]",   "^ [", "%",
                                               "]", "^ x", "^ y", "^z",  "M"};
    EXPECT_EQ(shape, expected);
}

TEST_F(ErrorLog, SyslogTarget)
{
    // Opening the logs points standard error elsewhere: do it in a child.
    EXPECT_EXIT(
        {
            server->error_log = nullptr;
            server->error_log_name = "syslog:local3";
            vkr_pool *plog = nullptr;
            vkr_pool_create(&plog, process.pool);
            if (vk_open_logs(pconf, plog, ptemp, server) != VK_OK)
                _exit(2);
            configure("LogLevel trace8\n");
            syslog_calls.clear();
            vk_log_error(VK_LOG_TRACE2, 0, server, "deep");
            vk_log_error(VK_LOG_ERR, 0, server, "bad");
            configure("LogLevel crit\n");
            vk_log_error(VK_LOG_NOTICE, 0, server, "not to syslog");
            const bool ok = syslog_facility == LOG_LOCAL3 && syslog_calls.size() == 2 &&
                            syslog_calls[0].priority == 7 && syslog_calls[1].priority == 3 &&
                            syslog_calls[1].text.find("[core:error] [pid ") == 0 &&
                            syslog_calls[1].text.find("] bad") != std::string::npos;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
