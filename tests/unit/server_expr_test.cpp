// The expression language: scanning and parsing (errors, precedence, the
// tree, the lookup protocol, the restricted flag, nesting and length
// limits) and evaluation against a request record (every operator,
// function and variable, captures, comparison orders, Vary, logging).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "server_test_process.h"
#include "vk_core.h"
#include "vk_expr.h"
#include "vk_http.h"
#include "vk_identity.h"
#include "vk_request.h"
#include "vkr_network_io.h"

namespace {

// Filled by record_log and shared by the tests in this process, so SetUp empties it before each
// one.
std::vector<std::string> logged;

// Copies the message into a string, so a captured line doesn't depend on how long the logger keeps
// its buffer.
void record_log(const vk_log_line_context *, const char *message) { logged.emplace_back(message); }

// Looks for the part anywhere in any captured line, so tests need not know the prefix of a log
// line or its position.
bool logged_with(const std::string &part)
{
    for (const auto &m : logged)
        if (m.find(part) != std::string::npos)
            return true;
    return false;
}

// A list function a module could offer through the hook.
vkr_array *letters_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    // The array is made for three elements and receives four, so the last push also relies on it
    // growing.
    vkr_array *a = vkr_array_make(ctx->pool, 3, sizeof(const char *));
    for (const char *s : {"a", "b", "c"})
        vkr_array_push_as<const char *>(a) = s;
    // The argument goes in last, so that a test can tell whether the evaluated argument reached
    // the function.
    vkr_array_push_as<const char *>(a) = arg;
    return a;
}

// Knows just the list function "letters" and declines everything else. As a hook, a decline leaves
// the name to the other lookups; passed straight to vk_expr_parse, it makes the name fail.
int module_lookup(vk_expr_lookup_parms *parms)
{
    if (parms->type == VK_EXPR_FUNC_LIST && strcmp(parms->name, "letters") == 0) {
        *parms->func = reinterpret_cast<const void *>(letters_fn);
        *parms->data = nullptr;
        return VK_OK;
    }
    return VK_DECLINED;
}

// Builds a server, a connection and a request by hand, without a running server, plus a small
// directory for the file tests. The helpers parse(), eval() and str_eval() turn results into
// values that the tables below can compare.
class Expr : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;
    vkr_pool *ptemp = nullptr;
    // Config vectors with a single slot, holding the core module's config. Requests from request()
    // point at this same array, so a change to rconf shows in all of them.
    void *request_vector[1] = {nullptr};
    void *server_vector[1] = {nullptr};
    vk_core_request_config *rconf = nullptr;
    vk_server server{};
    vk_conn conn{};
    vk_request *r = nullptr;
    std::string dir;

    // The order matters: the pools come first, then the hooks, which register into the global
    // pool, then the server and connection that request() reads.
    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        // ptemp is created under pool, which is why TearDown destroys pool alone.
        vkr_pool_create(&ptemp, pool);
        // Must be set before the hooks below are registered, since it is the pool they are kept
        // in.
        vkr_hook_global_pool = pool;
        vk_expr_init(pool);
        vk_hook_expr_lookup(module_lookup, nullptr, nullptr, VK_HOOK_FIRST);
        vk_hook_error_log(record_log, nullptr, nullptr, VK_HOOK_MIDDLE);
        // Sorting comes after the last registration, so that the order asked for by FIRST and
        // MIDDLE takes effect before a test runs a hook.
        vkr_hook_sort_all();
        logged.clear();

        server_vector[0] = vk_create_core_server_config(pool, &server);
        server.module_config = reinterpret_cast<vk_config_vector *>(server_vector);
        // The most detailed level, so that the messages about each evaluation reach record_log.
        // EvaluationIsLogged lowers it to show that they stop.
        server.log.log_level = VK_LOG_TRACE8;
        server.host_name = const_cast<char *>("www.example.test");
        server.port = 8080;
        server.admin = "admin@example.test";

        conn.pool = pool;
        conn.home_server = &server;
        conn.peer_ip_text = const_cast<char *>("10.1.2.3");
        // This address, and not the text above it, is what request() hands on as client_addr and
        // what the IPV6 variable is tested against.
        vkr_sockaddr_info_get(&conn.peer_address, "10.1.2.3", VKR_INET, 40000, 0, pool);
        conn.log_id = "conn-7";

        rconf = static_cast<vk_core_request_config *>(vkr_pcalloc(pool, sizeof(*rconf)));
        rconf->document_root = "/srv/www";
        rconf->context_prefix = "/ctx";
        request_vector[0] = rconf;
        // request() takes conn.peer_address as it stands at the time of the call, so it has to
        // come after the address is set.
        r = request();

        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vk_expr_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The five bytes are what filesize() is expected to report, and the text is what file()
        // must return.
        write_file(dir + "/five", "hello");
        write_file(dir + "/empty", "");
        write_file(dir + "/run", "#!/bin/sh\n");
        // A file written through ofstream has no execute bit, so "run" is the one that -x accepts
        // and "five" the one it refuses.
        chmod((dir + "/run").c_str(), 0755);
        ASSERT_EQ(symlink((dir + "/five").c_str(), (dir + "/link").c_str()), 0);
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so what SetUp created has to go first. A test
        // that adds a file to dir must delete it or extend this list.
        for (const char *f : {"/five", "/empty", "/run", "/link"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
        // The hooks are dropped while the pool that holds them still exists; the global pointer is
        // cleared last so it doesn't outlive the pool.
        vkr_hook_deregister_all();
        vkr_pool_destroy(pool);
        vkr_hook_global_pool = nullptr;
    }

    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on.
    static void write_file(const std::string &path, const std::string &content)
    {
        std::ofstream(path) << content;
    }

    // Each call gives a separate request with tables of its own, so a test can look at headers
    // that an evaluation added. The connection, the server and the config vector are shared
    // between them.
    vk_request *request()
    {
        // The memory is zeroed, so fields not set here, such as parent and the user name, read as
        // null or 0.
        auto *req = static_cast<vk_request *>(vkr_pcalloc(pool, sizeof(vk_request)));
        req->pool = pool;
        req->conn = &conn;
        req->server = &server;
        req->method = "GET";
        req->method_number = 0;
        req->protocol = const_cast<char *>("HTTP/1.1");
        req->request_line = const_cast<char *>("GET /item/42?x=1 HTTP/1.1");
        req->uri = const_cast<char *>("/item/42");
        req->args = const_cast<char *>("x=1");
        req->filename = const_cast<char *>("/srv/www/item/42");
        req->client_ip = const_cast<char *>("10.1.2.3");
        req->client_addr = conn.peer_address;
        req->status = 200;
        req->request_headers = vkr_table_make(pool, 5);
        req->response_headers = vkr_table_make(pool, 5);
        req->error_headers = vkr_table_make(pool, 5);
        req->notes = vkr_table_make(pool, 5);
        req->env = vkr_table_make(pool, 5);
        req->request_module_config = reinterpret_cast<vk_config_vector *>(request_vector);
        vkr_table_setn(req->request_headers, "Host", "www.example.test");
        vkr_table_setn(req->request_headers, "User-Agent", "tester/1.0");
        vkr_table_setn(req->request_headers, "X-Test", "yes");
        // X-Out sits only in the normal response headers and X-Err only in the error headers, so
        // resp() must look in both tables to find the two.
        vkr_table_setn(req->response_headers, "X-Out", "resp-value");
        vkr_table_setn(req->error_headers, "X-Err", "err-value");
        // n1 exists only as a note and e1 only in the environment table, while "shared" is in both
        // with different values. That shows which table a function reads and which one wins.
        vkr_table_setn(req->notes, "n1", "note-value");
        vkr_table_setn(req->notes, "shared", "from-note");
        vkr_table_setn(req->env, "e1", "env-value");
        vkr_table_setn(req->env, "shared", "from-env");
        return req;
    }

    // The parse error, or "" on success (*info set).
    std::string parse(const std::string &text, unsigned flags = 0, vk_expr_info **out = nullptr)
    {
        auto *info = static_cast<vk_expr_info *>(vkr_pcalloc(pool, sizeof(vk_expr_info)));
        info->flags = flags;
        info->filename = "test.conf";
        info->line_number = 7;
        // A null lookup function means that names are resolved through the hook, so both
        // module_lookup and the built-in names are reachable.
        const char *err = vk_expr_parse(pool, ptemp, info, text.c_str(), nullptr);
        if (out)
            *out = err ? nullptr : info;
        // The result is a copy, which lets the tables compare error texts by value.
        return err ? err : "";
    }

    // result is 1 for true, 0 for false, -1 for an error while evaluating and -2 for a text that
    // did not parse. The error text belongs to the last two.
    struct outcome {
        int result;
        std::string error;
    };

    // Parses and evaluates in one step. Without a request of its own, the caller gets the
    // fixture's r.
    outcome eval(const std::string &text, unsigned flags = 0, vk_request *req = nullptr)
    {
        vk_expr_info *info = nullptr;
        const std::string perr = parse(text, flags, &info);
        // -2 lies outside what the evaluation returns, so a table that expects -1 can't pass
        // because of a parse error.
        if (!perr.empty())
            return {-2, perr};
        const char *err = nullptr;
        const int rc = vk_expr_exec(req ? req : r, info, &err);
        return {rc, err ? err : ""};
    }

    // Evaluates the text as a string expression. The markers for a failed parse and for a null
    // result keep both apart from an expression that is truly empty.
    std::string str_eval(const std::string &text, std::string *error = nullptr)
    {
        vk_expr_info *info = nullptr;
        const std::string perr = parse(text, VK_EXPR_FLAG_STRING_RESULT, &info);
        if (!perr.empty()) {
            if (error)
                *error = perr;
            return "<parse error>";
        }
        const char *err = nullptr;
        const char *v = vk_expr_str_exec(r, info, &err);
        // Written on success as well, so an error left from an earlier call doesn't stay in the
        // caller's string.
        if (error)
            *error = err ? err : "";
        return v ? v : "<null>";
    }
};

// ---- parsing ----

TEST_F(Expr, ParseErrors)
{
    // The messages are compared whole, since they are what the person writing a configuration
    // sees. '\400' is octal for 256, one more than a byte holds; '\0101' has a digit too many and
    // '\8' no octal digit. "1" alone fails because a word is not a condition. "1 == 1 == 1" fails
    // because comparisons do not chain.
    struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"%{NOSUCH} == 1", "Variable 'NOSUCH' does not exist"},
        {"nosuch(1) == 1", "Function 'nosuch' does not exist"},
        {"%{nosuch:x} == 1", "Function 'nosuch' does not exist"},
        {"-Q 1", "Unary operator '-Q' does not exist"},
        {"1 -nosuch 2", "Binary operator '-nosuch' does not exist"},
        {"1 in nosuch(1)", "List-returning function 'nosuch' does not exist"},
        {"-R %{REMOTE_ADDR}", "-R requires subnet/netmask as constant argument"},
        {"1 -ipmatch %{REMOTE_ADDR}", "-ipmatch requires subnet/netmask as constant argument"},
        {"-R 'x.y/z'", "parsing of subnet/netmask failed"},
        {"'\\400' == 1", "Escape sequence out of bound"},
        {"'\\0101' == 1", "Bad escape sequence"},
        {"'\\8' == 1", "Bad escape sequence"},
        {"1 == 1\r", "Parse error near '\r'"},
        {"1 # 1", "Parse error near '#'"},
        {"1 & 1", "Parse error near '&'"},
        {"\xff == 1", "Parse error near '\xff'"},
        {"'abc", "Unterminated string or variable"},
        {"'a\nb' == 1", "Unterminated string or variable"},
        {"%{HTTP_HOST", "Unterminated string or variable"},
        {"%{req:Host", "Unterminated string or variable"},
        {"%{1X} == 1", "Invalid character in variable name '1'"},
        {"%{req:'Host'} == 1", "Parse error near '''"},
        {"%{HTTP_HOST} =~ /(/", "Failed to compile regular expression"},
        {"%{HTTP_HOST} =~ /abc", "syntax error, unexpected $end, expecting T_REGEX or T_REGEX_I"},
        {"%{HTTP_HOST} =~ 'abc'",
         "syntax error, unexpected T_STR_BEGIN, expecting T_REGEX or T_REGEX_I"},
        {"1 == 1 == 1",
         "syntax error, unexpected T_OP_STR_EQ, expecting $end or T_OP_OR or T_OP_AND"},
        {"-n 1 == 1",
         "syntax error, unexpected T_OP_STR_EQ, expecting $end or T_OP_OR or T_OP_AND"},
        {"(1 == 1", "syntax error, unexpected $end, expecting T_OP_OR or T_OP_AND or ')'"},
        {"foo == 1", "syntax error, unexpected T_OP_STR_EQ, expecting '('"},
        {"1 in {}", "syntax error, unexpected '}'"},
        {"1 in 2", "syntax error, unexpected T_DIGIT, expecting T_ID or '{'"},
        {"1 in {1 2}", "syntax error, unexpected T_DIGIT, expecting T_OP_CONCAT or ',' or '}'"},
        {"", "syntax error, unexpected $end"},
        {"1", "syntax error, unexpected $end"},
        {"true false", "syntax error, unexpected T_FALSE, expecting $end or T_OP_OR or T_OP_AND"},
        // A grammar error and a failed lookup are reported together.
        {"nosuch(1) == 1 ==", "syntax error, unexpected T_OP_STR_EQ, expecting $end or T_OP_OR or "
                              "T_OP_AND: Function 'nosuch' does not exist"},
        // A NUL byte ends the text.
        {std::string("'a\0' == 1", 9), "Unterminated string or variable"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.text), c.error) << "[" << c.text << "]";
}

TEST_F(Expr, TreeShapes)
{
    // Replaced by each call of root(), and null after a failed parse, so root() never hands back
    // the tree of an earlier text.
    vk_expr_info *info = nullptr;
    auto root = [&](const char *text, unsigned flags = 0) {
        EXPECT_EQ(parse(text, flags, &info), "") << text;
        return info ? info->root_node : nullptr;
    };
    // arg1 and arg2 are untyped. Depending on the kind of the node they lead to another node or to
    // plain text, so check the kind before going a level deeper.
    auto sub = [](const void *p) { return static_cast<const vk_expr_node *>(p); };

    // || binds looser than &&; runs of one operator chain to the right.
    const vk_expr_node *n = root("true || false && false");
    // Read as true || (false && false): the root is the looser operator and the && node hangs on
    // its right.
    EXPECT_EQ(n->kind, vk_node_or);
    EXPECT_EQ(sub(n->arg1)->kind, vk_node_true);
    EXPECT_EQ(sub(n->arg2)->kind, vk_node_and);
    // With the operators swapped the && node moves to the left arm, so the shape follows
    // precedence and not the written order.
    n = root("true && false || false");
    EXPECT_EQ(n->kind, vk_node_or);
    EXPECT_EQ(sub(n->arg1)->kind, vk_node_and);
    // The second || is the right arm of the first, as in true || (false || true).
    n = root("true || false || true");
    EXPECT_EQ(sub(n->arg1)->kind, vk_node_true);
    EXPECT_EQ(sub(n->arg2)->kind, vk_node_or);
    // ! binds tighter than &&, looser than a comparison.
    n = root("!true && false");
    EXPECT_EQ(n->kind, vk_node_and);
    EXPECT_EQ(sub(n->arg1)->kind, vk_node_not);
    n = root("! 1 == 2");
    EXPECT_EQ(n->kind, vk_node_not);
    EXPECT_EQ(sub(n->arg1)->kind, vk_node_comparison);
    // Integer and string comparisons by their words.
    EXPECT_EQ(sub(root("1 -eq 01")->arg1)->kind, vk_cmp_int_eq);
    // A comparison root keeps the operator node in arg1, and that node's kind names the operator.
    // "eq" and "-eq" compare as integers, while "=" compares as strings.
    EXPECT_EQ(sub(root("1 eq 01")->arg1)->kind, vk_cmp_int_eq);
    EXPECT_EQ(sub(root("1 = 01")->arg1)->kind, vk_cmp_str_eq);
    EXPECT_EQ(sub(root("1 -ge 2")->arg1)->kind, vk_cmp_int_ge);
    // -x1 is a binary operator name, -x a unary one, -5 a number.
    EXPECT_EQ(parse("1 -x1 2"), "Binary operator '-x1' does not exist");
    EXPECT_EQ(root("-x 1")->kind, vk_call_unary);
    // Three levels down: the root, its -lt node, and that node's left operand, where -5 arrives as
    // a single word of digits.
    EXPECT_EQ(sub(sub(root("-5 -lt 3")->arg1)->arg1)->kind, vk_word_digits);
    // "in" followed by more is an identifier.
    EXPECT_EQ(parse("inx(1) == 1"), "Function 'inx' does not exist");
    // A quoted string: its parts in written order.
    n = sub(root("'a%{REQUEST_URI}b' == 1")->arg1);
    // The left operand is a chain of pairs: "a" joined to the pair of the variable and "b". The
    // evaluated order is therefore the written one.
    const vk_expr_node *s = sub(n->arg1);
    ASSERT_EQ(s->kind, vk_word_concat);
    EXPECT_STREQ(static_cast<const char *>(sub(s->arg1)->arg1), "a");
    ASSERT_EQ(sub(s->arg2)->kind, vk_word_concat);
    EXPECT_EQ(sub(sub(s->arg2)->arg1)->kind, vk_word_variable);
    EXPECT_STREQ(static_cast<const char *>(sub(sub(s->arg2)->arg2)->arg1), "b");
    // A unary operator tests the concatenation of its words.
    n = root("-n 'a' . 'b'");
    // The operand of a unary operator is in arg2, and here it is the joined word 'ab', not just
    // the first part.
    EXPECT_EQ(sub(n->arg2)->kind, vk_word_concat);
    // %{NAME:arg} calls a function, %{NAME} is a variable.
    EXPECT_EQ(sub(sub(root("%{tolower:X} == 'x'")->arg1)->arg1)->kind, vk_call_string_func);
    // A list of three words.
    n = sub(root("1 in {1, 2, 3}")->arg1);
    int count = 0;
    // The list hangs on arg2 of the "in" node, and each element leads to the next through its own
    // arg2 until null.
    for (const vk_expr_node *e = sub(n->arg2); e; e = sub(e->arg2))
        ++count;
    EXPECT_EQ(count, 3);
    // String expressions.
    EXPECT_EQ(root("", VK_EXPR_FLAG_STRING_RESULT)->kind, vk_word_string);
    // The same word without quotes would be a syntax error as a condition; with the string flag it
    // is literal text.
    EXPECT_EQ(root("plain", VK_EXPR_FLAG_STRING_RESULT)->kind, vk_word_string);
    EXPECT_EQ(root("a%{REQUEST_URI}", VK_EXPR_FLAG_STRING_RESULT)->kind, vk_word_concat);
}

TEST_F(Expr, RestrictedRefusesFilesystemAccess)
{
    const std::string path = dir + "/five";
    // Covers both ways to call a function, name(...) and %{name:...}, since a check in just one of
    // them would leave the other open.
    struct {
        std::string text;
        const char *error;
    } refused[] = {
        {"file('" + path + "') == 1", "file not available in restricted context"},
        {"filesize('" + path + "') == 1", "filesize not available in restricted context"},
        {"%{file:" + path + "} == 1", "file not available in restricted context"},
        {"-d '/'", "-d not available in restricted context"},
        {"-e '/'", "-e not available in restricted context"},
        {"-f '/'", "-f not available in restricted context"},
        {"-s '/'", "-s not available in restricted context"},
        {"-L '/'", "-L not available in restricted context"},
        {"-h '/'", "-h not available in restricted context"},
        {"-x '/'", "-x not available in restricted context"},
        {"-F 'x'", "-F not available in restricted context"},
        {"-U '/x'", "-U not available in restricted context"},
        {"-A '/x'", "-A not available in restricted context"},
    };
    for (const auto &c : refused) {
        // Each text is parsed twice. It must fail with the flag and pass without it, which pins
        // the refusal on the flag and not on a mistake in the text. Nothing is evaluated, so the
        // paths need not exist.
        EXPECT_EQ(parse(c.text, VK_EXPR_FLAG_RESTRICTED), c.error) << c.text;
        EXPECT_EQ(parse(c.text), "") << c.text;
    }
    // These read the request or their own arguments and not the file system, so the flag must
    // leave them alone.
    for (const char *allowed : {"-n %{REQUEST_URI}", "tolower('A') == 'a'", "-T 'on'",
                                "%{HTTP_HOST} -strmatch '*'", "-R '10.0.0.0/8'"})
        EXPECT_EQ(parse(allowed, VK_EXPR_FLAG_RESTRICTED), "") << allowed;
}

TEST_F(Expr, OverLongTokensAreRefused)
{
    // 8191 bytes is the longest part accepted and 8192 the shortest refused, so the pair pins the
    // limit exactly.
    const std::string fits(8191, 'a'), too_long(8192, 'a');
    EXPECT_EQ(parse("'" + fits + "' == 1"), "");
    EXPECT_EQ(parse("'" + too_long + "' == 1"), "String too long");
    // Escapes count as the byte they stand for.
    std::string escaped;
    for (int i = 0; i < 8192; ++i)
        escaped += "\\t";
    EXPECT_EQ(parse("'" + escaped + "' == 1"), "String too long");
    // A function argument written inside %{...} has the same limit as a quoted string.
    EXPECT_EQ(parse("%{tolower:" + fits + "} == 1"), "");
    EXPECT_EQ(parse("%{tolower:" + too_long + "} == 1"), "String too long");
    EXPECT_EQ(parse(fits, VK_EXPR_FLAG_STRING_RESULT), "");
    EXPECT_EQ(parse(too_long, VK_EXPR_FLAG_STRING_RESULT), "String too long");
    // Regular expressions share the length limit but report it with a message of their own.
    EXPECT_EQ(parse("1 =~ /" + fits + "/"), "");
    EXPECT_EQ(parse("1 =~ /" + too_long + "/"), "Regexp too long");
    // Parts are counted one by one: text between variables starts again.
    EXPECT_EQ(parse("'" + fits + "%{REQUEST_URI}" + fits + "' == 1"), "");
}

TEST_F(Expr, DeepNestingIsRefusedCleanly)
{
    // Every form of nesting below must end in this same message.
    const char *too_deep = "Expression nested too deeply (more than 64 levels)";
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // The limit is inclusive: 64 parentheses parse and 65 do not.
    EXPECT_EQ(parse(repeat("(", 64) + "true" + repeat(")", 64)), "");
    EXPECT_EQ(parse(repeat("(", 65) + "true" + repeat(")", 65)), too_deep);
    // At this depth a parser that only checked after descending would run out of stack, so the
    // refusal has to come on the way down.
    EXPECT_EQ(parse(repeat("(", 100000) + "true" + repeat(")", 100000)), too_deep);
    EXPECT_EQ(parse(repeat("!", 100000) + "true"), too_deep);
    EXPECT_EQ(parse(repeat("tolower(", 100000) + "1" + repeat(")", 100000) + " == 1"), too_deep);
    EXPECT_EQ(parse(repeat("%{tolower:", 100000) + "1" + repeat("}", 100000) + " == 1"), too_deep);
    // Nesting inside a quoted string counts too, here with 100 levels against the limit of 64.
    EXPECT_EQ(parse("'" + repeat("%{tolower:", 100) + "x" + repeat("}", 100) + "' == 1"), too_deep);
}

TEST_F(Expr, LookupThroughTheHook)
{
    // 'b' is one of the fixed elements and 'z' is found only because the argument was passed on.
    // 'q' is neither, which rules out a list that matches everything.
    EXPECT_EQ(eval("'b' in letters('z')").result, 1);
    EXPECT_EQ(eval("'z' in letters('z')").result, 1);
    EXPECT_EQ(eval("'q' in letters('z')").result, 0);
    // A lookup function of the caller's own replaces the hook.
    auto *info = static_cast<vk_expr_info *>(vkr_pcalloc(pool, sizeof(vk_expr_info)));
    // module_lookup declines a variable, and with the hook out of play there is nobody else to
    // ask, so the parse fails.
    EXPECT_STREQ(vk_expr_parse(pool, ptemp, info, "-n %{REQUEST_URI}", module_lookup),
                 "Lookup of 'REQUEST_URI' failed");
    // A null return means success here; an empty argument is allowed.
    EXPECT_EQ(vk_expr_parse(pool, ptemp, info, "'a' in letters('')", module_lookup), nullptr);
}

TEST_F(Expr, ParseForADirective)
{
    // The file name and line of this node should end up in the parsed info, so that later messages
    // can point at the directive.
    vk_config_node node{};
    node.directive = "<If";
    node.filename = "conf/site.conf";
    node.line_num = 12;
    vk_directive_ctx cmd = vk_default_directive_ctx;
    cmd.pool = pool;
    cmd.temp_pool = ptemp;
    cmd.directive = &node;
    // Starts as a non-null text, so the check for null below proves that a successful parse writes
    // it.
    const char *err = "unset";
    vk_expr_info *info = vk_expr_parse_cmd_mi(&cmd, "%{REQUEST_URI} == '/item/42'",
                                              VK_EXPR_FLAG_NO_VARY, &err, nullptr, 3);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(info->filename, "conf/site.conf");
    EXPECT_EQ(info->line_number, 12u);
    EXPECT_EQ(info->flags, unsigned(VK_EXPR_FLAG_NO_VARY));
    EXPECT_EQ(info->module_index, 3);
    // On failure the return value is null and the reason comes through err, the reverse of
    // vk_expr_parse, which returns the message itself.
    EXPECT_EQ(vk_expr_parse_cmd_mi(&cmd, "1 ==", 0, &err, nullptr, 0), nullptr);
    EXPECT_STREQ(err, "syntax error, unexpected $end");
}

// ---- evaluation ----

TEST_F(Expr, OperatorsAndComparisons)
{
    // As strings "10" sorts before "9" because '1' is less than '9'; the legacy order puts the
    // longer one last. The byte e9 is 233 unsigned, above 'a' at 97, but -23 signed, which is why
    // the flag turns that result round. In -fnmatch a star stops at a slash, while in -strmatch it
    // crosses it. -T takes the empty text, 0, off, no and false as false in either case of
    // letters, but only as whole words, so '00' and 'nope' are true.
    struct {
        std::string text;
        int result; // 1 true, 0 false, -1 evaluation error
        unsigned flags;
    } cases[] = {
        {"1 -eq 01", 1, 0},
        {"1 eq 2", 0, 0},
        {"1 -ne 2", 1, 0},
        {"1 ne 1", 0, 0},
        {"10 -lt 9", 0, 0},
        {"9 lt 10", 1, 0},
        {"-5 -lt 3", 1, 0},
        {"3 -le 3", 1, 0},
        {"4 le 3", 0, 0},
        {"10 -gt 9", 1, 0},
        {"9 gt 9", 0, 0},
        {"9 -ge 9", 1, 0},
        {"8 ge 9", 0, 0},
        {"'x' -eq 0", 1, 0}, // text that is no number counts as 0
        {"1 = 01", 0, 0},
        {"'a' == 'a'", 1, 0},
        {"'a' != 'a'", 0, 0},
        {"'a' != 'b'", 1, 0},
        {"10 < 9", 1, 0},
        {"'b' <= 'a'", 0, 0},
        {"'a' <= 'a'", 1, 0},
        {"'b' > 'a'", 1, 0},
        {"'a' > 'b'", 0, 0},
        {"'a' >= 'b'", 0, 0},
        {"'b' >= 'b'", 1, 0},
        // The legacy order: length first, then signed bytes.
        {"10 > 9", 1, VK_EXPR_FLAG_LEGACY_COMPARE},
        {"'ab' < 'b'", 0, VK_EXPR_FLAG_LEGACY_COMPARE},
        {"'\xe9' < 'a'", 1, VK_EXPR_FLAG_LEGACY_COMPARE},
        {"'\xe9' < 'a'", 0, 0},
        {"100 -lt 99", 0, VK_EXPR_FLAG_LEGACY_COMPARE},
        {"'b' in {'a', 'b', 'c'}", 1, 0},
        {"'d' in {'a', 'b', 'c'}", 0, 0},
        {"'a' . 'b' in {'ab'}", 1, 0},
        {"'abc' =~ /B/i", 1, 0},
        {"'abc' =~ /B/", 0, 0},
        {"'abc' =~ m#^a#", 1, 0},
        {"'abc' !~ /b/", 0, 0},
        {"'abc' !~ /z/", 1, 0},
        {"true", 1, 0},
        {"false", 0, 0},
        {"true && false", 0, 0},
        {"true and true", 1, 0},
        {"false || true", 1, 0},
        {"false or false", 0, 0},
        {"!false", 1, 0},
        {"not true", 0, 0},
        {"false or true and false", 0, 0},
        {"true or true and false", 1, 0},
        {"!true && false", 0, 0},
        {"! 1 == 2", 1, 0},
        {"(true || false) && false", 0, 0},
        {"-n 'a'", 1, 0},
        {"-n ''", 0, 0},
        {"-z ''", 1, 0},
        {"-z 'a'", 0, 0},
        {"-n %{HTTP_NO_SUCH_HEADER_IS_NO_VARIABLE}", -2, 0},
        {"-T '0'", 0, 0},
        {"-T '00'", 1, 0},
        {"-T 'Off'", 0, 0},
        {"-T 'on'", 1, 0},
        {"-T ''", 0, 0},
        {"-T 'FALSE'", 0, 0},
        {"-T 'fa'", 1, 0},
        {"-T 'no'", 0, 0},
        {"-T 'nope'", 1, 0},
        {"-T 'yes'", 1, 0},
        {"-R '10.1.0.0/16'", 1, 0},
        {"-R '10.1.2.3'", 1, 0},
        {"-R '192.168.0.0/16'", 0, 0},
        {"'10.1.2.3' -ipmatch '10.1.0.0/16'", 1, 0},
        {"'10.2.0.1' -ipmatch '10.1.0.0/255.255.0.0'", 0, 0},
        {"'::1' -ipmatch '10.0.0.0/8'", 0, 0},
        {"'2001:db8::5' -ipmatch '2001:db8::/32'", 1, 0},
        {"'2001:db9::5' -ipmatch '2001:db8::/32'", 0, 0},
        {"'::ffff:10.1.2.3' -ipmatch '10.1.0.0/16'", 1, 0},
        {"'/a/b' -fnmatch '/a/*'", 1, 0},
        {"'/a/b/c' -fnmatch '/a/*'", 0, 0},
        {"'/a/b/c' -strmatch '/a/*'", 1, 0},
        {"'ABC' -strmatch 'a*'", 0, 0},
        {"'ABC' -STRCMATCH 'a*'", 1, 0},
        {"file('/nonexistent/x') == ''", -1, 0},
    };
    // The error text is printed with a mismatch, since a bare -1 or -2 does not say which step
    // failed.
    for (const auto &c : cases) {
        const outcome o = eval(c.text, c.flags);
        EXPECT_EQ(o.result, c.result) << c.text << " -> " << o.error;
    }
}

TEST_F(Expr, FileTests)
{
    // "missing" is a path that is never created. The tests on it must give plain false and not an
    // evaluation error.
    const std::string five = dir + "/five", empty = dir + "/empty", run = dir + "/run",
                      link = dir + "/link", missing = dir + "/missing";
    // "link" points to "five", so -L and -h look at the link itself while -f looks at what it
    // leads to. -s also wants content, so the empty file passes -e but not -s.
    struct {
        std::string text;
        int result;
    } cases[] = {
        {"-d '" + dir + "'", 1},     {"-d '" + five + "'", 0}, {"-e '" + empty + "'", 1},
        {"-e '" + missing + "'", 0}, {"-f '" + five + "'", 1}, {"-f '" + dir + "'", 0},
        {"-f '" + missing + "'", 0}, {"-s '" + five + "'", 1}, {"-s '" + empty + "'", 0},
        {"-L '" + link + "'", 1},    {"-L '" + five + "'", 0}, {"-h '" + link + "'", 1},
        {"-x '" + run + "'", 1},     {"-x '" + five + "'", 0}, {"-x '" + missing + "'", 0},
        {"-f '" + link + "'", 1}, // followed
    };
    for (const auto &c : cases)
        EXPECT_EQ(eval(c.text).result, c.result) << c.text;
}

TEST_F(Expr, Functions)
{
    // These go into the real process environment; the last argument makes setenv overwrite an
    // existing value. "shared" now has a third value beside those in the notes and the env table.
    setenv("VK_EXPR_TEST_OSENV", "os-value", 1);
    setenv("shared", "from-os", 1);
    const std::string five = dir + "/five";
    // env() asks the notes first, then the env table, then the process environment, so "shared"
    // gives the note's value. unescape() turns %41 into A but leaves %2F, an encoded slash, as it
    // is. A bad or forbidden escape gives an empty string, not an error. filesize() gives 0 for a
    // directory or a missing file.
    struct {
        std::string word;
        std::string value;
    } cases[] = {
        {"tolower('AbC')", "abc"},
        {"toupper('AbC')", "ABC"},
        {"escape('a b/c?d%')", "a%20b/c%3fd%25"},
        {"unescape('a%41%2Fb')", "aA%2Fb"},
        {"unescape('%zz')", ""},
        {"unescape('a%00')", ""},
        {"req('X-Test')", "yes"},
        {"http('x-test')", "yes"},
        {"req_novary('X-Test')", "yes"},
        {"req('X-None')", ""},
        {"resp('X-Out')", "resp-value"},
        {"resp('X-Err')", "err-value"},
        {"resp('X-None')", ""},
        {"note('n1')", "note-value"},
        {"note('e1')", ""},
        {"reqenv('e1')", "env-value"},
        {"reqenv('n1')", ""},
        {"env('shared')", "from-note"},
        {"env('e1')", "env-value"},
        {"env('VK_EXPR_TEST_OSENV')", "os-value"},
        {"osenv('shared')", "from-os"},
        {"osenv('VK_EXPR_TEST_NONE')", ""},
        {"file('" + five + "')", "hello"},
        {"file('" + dir + "/empty')", ""},
        {"filesize('" + five + "')", "5"},
        {"filesize('" + dir + "')", "0"},
        {"filesize('" + dir + "/missing')", "0"},
        {"%{TOLOWER:MiXeD}", "mixed"},
        {"tolower(toupper('x') . 'Y')", "xy"},
    };
    for (const auto &c : cases) {
        const outcome o = eval(c.word + " == '" + c.value + "'");
        EXPECT_EQ(o.result, 1) << c.word << " -> " << o.error;
        // A second comparison that must be false, so that an expression which is true whatever the
        // value cannot pass.
        EXPECT_EQ(eval(c.word + " == 'something else'").result, 0) << c.word;
    }
    // The two failures of unescape() do not show in its result, so the log is where they can be
    // told apart.
    EXPECT_TRUE(logged_with("VQ00538: Bad % escape in unescape('%zz') at test.conf:7"));
    EXPECT_TRUE(logged_with("VQ00538: Forbidden % escape in unescape('a%00') at test.conf:7"));
    // The environment outlives the fixture, so the names are removed before other tests in this
    // process run.
    unsetenv("VK_EXPR_TEST_OSENV");
    unsetenv("shared");

    // Unlike filesize(), file() on a missing path stops the evaluation, so comparing it with '' is
    // not a way to test for absence.
    const outcome missing = eval("file('" + dir + "/missing') == ''");
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.error, "Cannot open file " + dir + "/missing");
}

TEST_F(Expr, Variables)
{
    r->parent = nullptr;
    // A real time, so that LAST_MODIFIED has a date to format when its length is checked below.
    r->last_modified = vkr_time_now();
    struct {
        const char *var;
        const char *value;
    } cases[] = {
        {"REQUEST_METHOD", "GET"},
        {"request_method", "GET"},
        {"REQUEST_URI", "/item/42"},
        {"DOCUMENT_URI", "/item/42"},
        {"REQUEST_FILENAME", "/srv/www/item/42"},
        {"SCRIPT_FILENAME", "/srv/www/item/42"},
        {"QUERY_STRING", "x=1"},
        {"THE_REQUEST", "GET /item/42?x=1 HTTP/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_ADMIN", "admin@example.test"},
        {"SERVER_NAME", "www.example.test"},
        {"SERVER_PORT", "8080"},
        {"REMOTE_ADDR", "10.1.2.3"},
        {"REMOTE_HOST", "10.1.2.3"},
        {"REMOTE_USER", ""},
        {"IS_SUBREQ", "false"},
        {"DOCUMENT_ROOT", "/srv/www"},
        {"CONTEXT_PREFIX", "/ctx"},
        {"CONTEXT_DOCUMENT_ROOT", "/srv/www"},
        {"REQUEST_STATUS", "200"},
        {"HTTP_HOST", "www.example.test"},
        {"HTTP_USER_AGENT", "tester/1.0"},
        {"HTTP_REFERER", ""},
        {"API_VERSION", "20120211"},
        {"HTTPS", "off"},
        {"IPV6", "off"},
        {"CONN_LOG_ID", "conn-7"},
        {"CONN_REMOTE_ADDR", "10.1.2.3"},
    };
    for (const auto &c : cases) {
        const std::string text = std::string("%{") + c.var + "} == '" + c.value + "'";
        const outcome o = eval(text);
        EXPECT_EQ(o.result, 1) << text << " -> " << o.error;
    }
    // The clock values change from run to run, so their shape is checked: four characters for the
    // year and fourteen for a full time that begins with that year.
    EXPECT_EQ(str_eval("%{TIME_YEAR}").size(), 4u);
    EXPECT_EQ(str_eval("%{TIME}").size(), 14u);
    EXPECT_EQ(str_eval("%{LAST_MODIFIED}").size(), 14u);
    EXPECT_EQ(str_eval("%{TIME}").substr(0, 4), str_eval("%{TIME_YEAR}"));
    EXPECT_EQ(eval("%{TIME_WDAY} -ge 0 && %{TIME_WDAY} -le 6").result, 1);
    // The pattern asks for two digits, so months before October need their leading zero.
    EXPECT_EQ(eval("%{TIME_MON} -ge 1 && %{TIME_MON} -le 12 && %{TIME_MON} =~ /^\\d\\d$/").result,
              1);
    EXPECT_EQ(str_eval("%{SERVER_SOFTWARE}"), vk_get_server_banner());
    // A status of 0 means that none is set yet. The brackets show that the variable gave nothing
    // at all, not "0".
    r->status = 0;
    EXPECT_EQ(str_eval("[%{REQUEST_STATUS}]"), "[]");
    // Any parent makes this a subrequest. It is set after the table, which expects "false" for the
    // same variable.
    r->parent = request();
    EXPECT_EQ(str_eval("%{IS_SUBREQ}"), "true");

    // Without a connection the connection's variables are empty.
    vk_request *bare = request();
    bare->conn = nullptr;
    vk_expr_info *info = nullptr;
    // HTTPS gave "off" in the table above, but without a connection it is empty, like the peer's
    // address.
    ASSERT_EQ(parse("%{CONN_REMOTE_ADDR}%{HTTPS}", VK_EXPR_FLAG_STRING_RESULT, &info), "");
    const char *err = nullptr;
    EXPECT_STREQ(vk_expr_str_exec(bare, info, &err), "");

    // An IPv6 peer, and an IPv4 one mapped into IPv6.
    vkr_sockaddr_info_get(&conn.peer_address, "2001:db8::1", VKR_INET6, 1, 0, pool);
    // The variable is read from the connection at each evaluation, so changing the address there
    // is enough.
    EXPECT_EQ(str_eval("%{IPV6}"), "on");
    vkr_sockaddr_info_get(&conn.peer_address, "::ffff:10.1.2.3", VKR_INET6, 1, 0, pool);
    EXPECT_EQ(str_eval("%{IPV6}"), "off");
}

TEST_F(Expr, CapturesAndBackReferences)
{
    // && and || work from left to right, so a match on the left has stored its groups before $1 on
    // the right is read. In 'x' =~ /(y)/ || $1 == '' the right side runs precisely because the
    // match failed.
    struct {
        const char *text;
        int result;
    } cases[] = {
        {"%{REQUEST_URI} =~ m#^/(\\w+)/(\\d+)# && $1 == 'item' && $2 -eq 42", 1},
        {"%{REQUEST_URI} =~ m#^/(\\w+)# && $0 == '/item'", 1},
        {"'x' =~ /(y)/ || $1 == ''", 1},                    // a failed match empties
        {"'ab' =~ /(a)/ && 'zz' =~ /z/ && $1 == 'a'", 1},   // no groups: captures kept
        {"'ab' =~ /(a)(x)?/ && $2 == '' && $9 == ''", 1},   // unset and absent groups
        {"'ab' =~ /(a)/ && 'cd' =~ /(c)/ && $1 == 'c'", 1}, // the last match counts
        {"$1 == ''", 1},
    };
    for (const auto &c : cases) {
        const outcome o = eval(c.text);
        EXPECT_EQ(o.result, c.result) << c.text << " -> " << o.error;
    }

    // With the caller's slots: an earlier match is visible, and the
    // evaluation's match is left for the caller.
    vk_regex *re = vk_pregcomp(pool, "^/(\\w+)/(\\d+)$", 0);
    // The slots hold offsets, not text, so they mean something only together with the string they
    // were matched against.
    vk_regmatch m[VK_MAX_REG_MATCH];
    const char *subject = "/shop/7";
    ASSERT_EQ(vk_regexec(re, subject, VK_MAX_REG_MATCH, m, 0), 0);
    // Names the string that the offsets in m refer to. For "/shop/7", group 1 covers 1 to 5 and
    // group 2 covers 6 to 7, so $1 is "shop" and $2 is "7".
    const char *source = subject;
    vk_expr_info *info = nullptr;
    ASSERT_EQ(parse("x$1-$2y", VK_EXPR_FLAG_STRING_RESULT, &info), "");
    const char *err = nullptr;
    EXPECT_STREQ(vk_expr_str_exec_re(r, info, VK_MAX_REG_MATCH, m, &source, &err), "xshop-7y");
    ASSERT_EQ(parse("'k=v' =~ /(\\w)=(\\w)/", 0, &info), "");
    // The match inside the expression overwrites both m and source, which have to change together.
    EXPECT_EQ(vk_expr_exec_re(r, info, VK_MAX_REG_MATCH, m, &source, &err), 1);
    EXPECT_STREQ(source, "k=v");
    // In "k=v" the second group starts after "k" and "=", at offset 2.
    EXPECT_EQ(m[2].rm_so, 2);
}

TEST_F(Expr, StringExpressions)
{
    // Quotes, braces, a lone % and a lone $ have no meaning outside a variable and pass through.
    // \101 is octal for A, but \x41 is no hex escape: only its backslash goes. The bytes c3 28 are
    // not valid UTF-8 and must come out unchanged.
    struct {
        std::string text;
        std::string value;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"uri=%{REQUEST_URI}&m=%{REQUEST_METHOD}", "uri=/item/42&m=GET"},
        {"%{tolower:ABC%{REQUEST_METHOD}}", "abcget"},
        {"it's \"quoted\" 100% {ok} $", "it's \"quoted\" 100% {ok} $"},
        {"a\\tb\\101\\\\", "a\tbA\\"},
        {"\\x41", "x41"},
        {"[$1]", "[]"},
        {"\xc3\x28 bytes", "\xc3\x28 bytes"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(str_eval(c.text, &error), c.value) << c.text << " -> " << error;
    }
    std::string error;
    // A line break is not allowed even in a string expression, and the message is the one for an
    // open quote.
    EXPECT_EQ(str_eval("two\nlines", &error), "<parse error>");
    EXPECT_EQ(error, "Unterminated string or variable");
    // Here the parse succeeds and the evaluation fails, so the marker is for a null result and the
    // reason comes from the evaluation.
    EXPECT_EQ(str_eval("%{file:" + dir + "/missing}", &error), "<null>");
    EXPECT_EQ(error, "Cannot open file " + dir + "/missing");
}

TEST_F(Expr, VaryRecordsTheHeadersUsed)
{
    // Each inner list is evaluated in turn on a single request, so a row with two conditions shows
    // how the header is added to.
    struct {
        std::vector<std::string> conditions;
        unsigned flags;
        const char *vary; // NULL: no Vary header
    } cases[] = {
        {{"%{HTTP_HOST} == 'x'"}, 0, "Host"},
        {{"%{HTTP_HOST} == 'x'"}, VK_EXPR_FLAG_NO_VARY, nullptr},
        {{"req_novary('Host') == 'x'"}, 0, nullptr},
        {{"req('X-Test') == 'x'"}, 0, "X-Test"},
        {{"%{HTTP_HOST} == 'x'", "%{HTTP_USER_AGENT} == 'y'"}, 0, "Host, User-Agent"},
        {{"%{HTTP_HOST} == 'x' || http('Accept') == 'y'"}, 0, "Host, Accept"},
        // Short-circuit: the right side is not looked at.
        {{"true || %{HTTP_HOST} == 'x'"}, 0, nullptr},
    };
    for (const auto &c : cases) {
        // A fresh request for each case, because the header names collect in its response headers
        // and would carry over to the next one.
        vk_request *req = request();
        for (const auto &text : c.conditions)
            EXPECT_GE(eval(text, c.flags, req).result, 0) << text;
        // The header is written while evaluating, whatever the result was; most of the conditions
        // here are false.
        const char *vary = vkr_table_get(req->response_headers, "Vary");
        if (c.vary)
            EXPECT_STREQ(vary, c.vary) << c.conditions[0];
        else
            EXPECT_EQ(vary, nullptr) << c.conditions[0];
    }
}

TEST_F(Expr, NestingLimitCountsRealNesting)
{
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // Long runs of one operator are not nesting.
    EXPECT_EQ(eval(repeat("1 == 2 || ", 500) + "1 == 1").result, 1);
    // The first 500 parts are true, so no link can be skipped and the last one decides.
    EXPECT_EQ(eval(repeat("1 == 1 && ", 500) + "1 == 2").result, 0);
    // 501 pieces are joined, 500 from the repeat and one after it. The count of letters on the
    // right shows that none was lost.
    EXPECT_EQ(eval(repeat("'a' . ", 500) + "'a' == '" + repeat("a", 501) + "'").result, 1);
    EXPECT_EQ(eval(repeat("(1 == 2 || 1 == 3) || ", 100) + "true").result, 1);

    // Operators that change, "!", function arguments: real nesting.
    const outcome nots = eval(repeat("!", 30) + "true");
    // 30 levels are within the parser's 64, so the text parses; the evaluation has a lower limit
    // of its own and answers -1, not -2.
    EXPECT_EQ(nots.result, -1);
    EXPECT_EQ(nots.error, "Recursion limit reached");
    EXPECT_EQ(eval(repeat("!", 10) + "true").result, 1);
    // Wraps the text once per step and changes the operator each time: n = 2 gives (false || (true
    // && true)). The left operands never decide the result, so the evaluation has to go down to
    // the innermost "true".
    auto alternating = [](int n) {
        std::string e = "true";
        for (int i = 0; i < n; ++i)
            e = i % 2 ? "(false || " + e + ")" : "(true && " + e + ")";
        return e;
    };
    EXPECT_EQ(eval(alternating(25)).error, "Recursion limit reached");
    // The shallow case must come out true, which shows that the limit and not the generated text
    // made the 25 levels fail.
    EXPECT_EQ(eval(alternating(8)).result, 1);
    // Function arguments are evaluated by another path than conditions, so the depth has to be
    // counted there as well.
    const outcome calls = eval(repeat("tolower(", 25) + "'A'" + repeat(")", 25) + " == 'a'");
    EXPECT_EQ(calls.error, "Recursion limit reached");
    EXPECT_EQ(eval(repeat("tolower(", 10) + "'A'" + repeat(")", 10) + " == 'a'").result, 1);
    // The message reaches the log with the place of the expression as well as the caller.
    EXPECT_TRUE(logged_with("Evaluation of expression from test.conf:7 failed: Recursion limit "
                            "reached"));
}

TEST_F(Expr, EvaluationIsLogged)
{
    // True conditions, strings and failures each have a message form of their own, checked one
    // after the other.
    EXPECT_EQ(eval("1 == 1").result, 1);
    EXPECT_TRUE(logged_with("Evaluation of expression from test.conf:7 gave: 1"));
    EXPECT_EQ(str_eval("v=%{REQUEST_METHOD}"), "v=GET");
    EXPECT_TRUE(logged_with("Evaluation of string expression from test.conf:7 gave: v=GET"));
    EXPECT_EQ(eval("file('/nonexistent/x') == ''").result, -1);
    EXPECT_TRUE(logged_with(
        "Evaluation of expression from test.conf:7 failed: Cannot open file /nonexistent/x"));
    // Above the level nothing is formatted.
    logged.clear();
    // Changed after the list is cleared, so what the list holds at the end can only come from the
    // next evaluation.
    server.log.log_level = VK_LOG_ERR;
    EXPECT_EQ(eval("1 == 1").result, 1);
    EXPECT_TRUE(logged.empty());
}

TEST_F(Expr, HostileTextNeverBreaksTheParser)
{
    // Pieces of the language shuffled at random, and random bytes: every
    // parse ends with a tree or an error, every tree evaluates.
    const char *pieces[] = {"%{",          "}", "(",  ")", "'",   "\"",    "\\",       "$1",
                            "=~",          "/", "m#", "#", "-n ", " -eq ", "==",       "&&",
                            "||",          "!", "in", "{", ",",   ".",     ":",        "tolower",
                            "REQUEST_URI", "a", "1",  " ", "\n",  "\xff",  "-ipmatch", "true"};
    // The fixed seed gives the same texts in each run, so a failure can be repeated.
    std::mt19937 gen(1234);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // Between 0 and 11 pieces, so the empty text is tried as well.
        const int n = static_cast<int>(gen() % 12);
        for (int j = 0; j < n; ++j)
            text += pieces[gen() % (sizeof pieces / sizeof *pieces)];
        // Every third text is thrown away for random bytes. parse() passes it on as a C string, so
        // a zero byte among them ends it early.
        if (i % 3 == 0)
            text = random_bytes(gen() % 40, static_cast<unsigned>(i));
        // The two modes read the same text by different rules, so each text goes through both.
        for (unsigned flags : {0u, unsigned(VK_EXPR_FLAG_STRING_RESULT)}) {
            vk_expr_info *info = nullptr;
            const std::string err = parse(text, flags, &info);
            // A parse error is a fine outcome here; only a text that parses has to give a tree
            // that can be evaluated.
            if (err.empty()) {
                ASSERT_NE(info, nullptr);
                const char *eerr = nullptr;
                // The string flag is the only non-zero value in the loop, and its trees need the
                // string evaluation.
                if (flags)
                    vk_expr_str_exec(r, info, &eerr);
                else
                    EXPECT_GE(vk_expr_exec(r, info, &eerr), -1);
            }
        }
    }
}

} // namespace
