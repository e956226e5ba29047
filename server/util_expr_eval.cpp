// Evaluation of parsed expressions against a request, the core's names
// (variables, string functions, operators) and its expr_lookup hooks.
//
// Evaluation reads the tree only and allocates only from the request pool.
// Runs of one boolean operator and of concatenations are chains along the
// right operands (the parser builds them so) and are walked in a loop, so
// the nesting limit counts real nesting only.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vk_expr.h"
#include "vk_http.h"
#include "vk_identity.h"
#include "vk_log.h"
#include "vk_names.h"
#include "vk_request.h"
#include "vk_util.h"
#include "vkr_file_io.h"
#include "vkr_hooks.h"
#include "vkr_network_io.h"
#include "vkr_strings.h"
#include "vkr_time.h"

// Walks a parsed expression tree and supplies the functions its nodes point to. Conditions start
// in eval_bool, which passes comparisons to eval_comparison and operands to eval_word. A failure
// is written to *ctx->error while the evaluator returns an ordinary looking "" or false, so
// callers test failed() after each sub-evaluation; vk_expr_exec_ctx turns the outcome into -1, 0
// or 1. The lookup side, registered by vk_expr_init, answers a name with a function pointer and a
// data pointer, and the function later finds out from that data which name it serves.
VK_LOG_USE_MODULE(core);

namespace {

// Counts the guards open at one time, not the nodes. A root comparison with a plain literal
// already uses three: one each in eval_bool, eval_comparison and eval_word.
constexpr int depth_limit = 20;
// In bytes. A file of exactly this size is still read.
constexpr vkr_off file_function_limit = 10485760;

// The TLS module's test, looked up once per configuration generation.
using is_https_fn = int (*)(vk_conn *);
is_https_fn is_https = nullptr;

// ---- logging for the expression's module ----

template <typename... Args>
void log_for(const vk_expr_eval_ctx *ctx, int level, const char *fmt, Args... args)
{
    // Both the info and the request can be absent. Without info the message belongs to no module,
    // and without a request it goes to the server's log.
    const int module = ctx->info ? ctx->info->module_index : VK_LOG_NO_MODULE;
    if (ctx->request)
        vk_log_rerror_(__FILE__, __LINE__, module, level, 0, ctx->request, fmt, args...);
    else
        vk_log_error_(__FILE__, __LINE__, module, level, 0, ctx->server, fmt, args...);
}

const char *where_file(const vk_expr_eval_ctx *ctx)
{
    return ctx->info && ctx->info->filename ? ctx->info->filename : "(none)";
}
int where_line(const vk_expr_eval_ctx *ctx)
{
    return ctx->info ? static_cast<int>(ctx->info->line_number) : 0;
}

// Needs a valid ctx->error slot, which vk_expr_exec_ctx provides when its caller has none.
bool failed(const vk_expr_eval_ctx *ctx) { return *ctx->error != nullptr; }

// ---- nesting ----

class nesting {
public:
    explicit nesting(vk_expr_eval_ctx *ctx) : ctx_(ctx)
    {
        // Depths 0 to 19 may enter, so the 21st nested guard is refused. Setting the depth to
        // INT_MAX makes the refusal last: further guards in this evaluation fail as well, until
        // vk_expr_exec_ctx sets the depth back to 0.
        if (ctx->depth >= depth_limit) {
            // The first error is kept, as it is closer to the cause.
            if (!*ctx->error)
                *ctx->error = "Recursion limit reached";
            ctx->depth = INT_MAX;
            entered_ = false;
        } else {
            ++ctx->depth;
        }
    }
    ~nesting()
    {
        // A refused guard never raised the depth, and an INT_MAX mark must survive the unwinding
        // of the outer guards.
        if (entered_ && ctx_->depth != INT_MAX)
            --ctx_->depth;
    }
    // A copy would lower the depth a second time when destroyed.
    nesting(const nesting &) = delete;
    nesting &operator=(const nesting &) = delete;
    bool ok() const { return entered_; }

private:
    vk_expr_eval_ctx *ctx_;
    bool entered_ = true;
};

const vk_expr_node *node_at(const void *p) { return static_cast<const vk_expr_node *>(p); }

void add_vary(vk_expr_eval_ctx *ctx, const char *name)
{
    // A null slot means the caller wants no Vary tracking. Otherwise names gather in order of use,
    // as in "User-Agent, Host".
    if (!ctx->vary)
        return;
    if (!*ctx->vary)
        *ctx->vary = name;
    else
        *ctx->vary = vkr_pstrcat(ctx->pool, *ctx->vary, ", ", name, nullptr);
}

// ---- words ----

const char *eval_word(vk_expr_eval_ctx *ctx, const vk_expr_node *node);

const char *eval_concat(vk_expr_eval_ctx *ctx, const vk_expr_node *node)
{
    size_t count = 1;
    // For a . (b . c) the chain has two concat nodes and three parts, hence the start at one. The
    // count is taken first so that a single array is enough.
    for (const vk_expr_node *n = node; n->kind == vk_word_concat; n = node_at(n->arg2))
        ++count;
    auto *parts = static_cast<struct iovec *>(vkr_palloc(ctx->pool, count * sizeof(struct iovec)));
    size_t used = 0;
    const char *only = "";
    const vk_expr_node *n = node;
    for (size_t i = 0; i < count; ++i) {
        // A concat node carries its part on the left; the last node of the chain is itself the
        // part.
        const vk_expr_node *part = n->kind == vk_word_concat ? node_at(n->arg1) : n;
        const char *text = eval_word(ctx, part);
        if (failed(ctx))
            return "";
        if (*text) {
            parts[used].iov_base = const_cast<char *>(text);
            parts[used].iov_len = strlen(text);
            // With one non-empty part its own text is returned, which may be a literal inside the
            // tree. Results of eval_word must therefore be treated as read-only.
            only = text;
            ++used;
        }
        if (n->kind == vk_word_concat)
            n = node_at(n->arg2);
    }
    if (used <= 1)
        return only; // an empty side adds nothing: no copy
    return vkr_pstrcatv(ctx->pool, parts, used, nullptr);
}

const char *eval_backref(vk_expr_eval_ctx *ctx, const vk_expr_node *node)
{
    // The cast to size_t below turns a negative number into a huge one, so a single comparison
    // covers both ends of the range.
    const int n = *static_cast<const int *>(node->arg1);
    if (!ctx->captures || !ctx->match_source || !*ctx->match_source ||
        static_cast<size_t>(n) >= ctx->capture_count)
        return "";
    const vk_regmatch &m = ctx->captures[n];
    // A group that took no part in the match has a start of -1. An empty group gives "" as well.
    if (m.rm_so < 0 || m.rm_eo <= m.rm_so)
        return "";
    // The group is a slice without a NUL of its own, so it has to be copied. With the source
    // "abc123", start 3 and end 6 give "123".
    return vkr_pstrmemdup(ctx->pool, *ctx->match_source + m.rm_so,
                          static_cast<size_t>(m.rm_eo - m.rm_so));
}

const char *eval_word(vk_expr_eval_ctx *ctx, const vk_expr_node *node)
{
    nesting guard(ctx);
    if (!guard.ok())
        return "";
    const char *result = nullptr;
    switch (node->kind) {
    case vk_word_digits:
    case vk_word_string:
        result = static_cast<const char *>(node->arg1);
        break;
    case vk_word_concat:
        result = eval_concat(ctx, node);
        break;
    case vk_word_backref:
        result = eval_backref(ctx, node);
        break;
    // A variable node holds its function directly, with the data in arg2. A function call has one
    // node more, because it needs arg2 for its argument.
    case vk_word_variable: {
        auto *func = reinterpret_cast<vk_expr_var_func_t *>(const_cast<void *>(node->arg1));
        result = func(ctx, node->arg2);
        break;
    }
    case vk_call_string_func: {
        // The info node pairs the function with its lookup data. The argument is evaluated first,
        // and a failure there means the function is not called at all.
        const vk_expr_node *info = node_at(node->arg1);
        const char *arg = eval_word(ctx, node_at(node->arg2));
        if (failed(ctx))
            return "";
        auto *func = reinterpret_cast<vk_expr_string_func_t *>(const_cast<void *>(info->arg1));
        result = func(ctx, info->arg2, arg);
        break;
    }
    default:
        *ctx->error = "Internal evaluation error: Unknown word expression node";
        return "";
    }
    // Functions may return null for "no value". It becomes "" here, so eval_word never returns
    // null and callers can use strlen and strcmp directly.
    return result ? result : "";
}

// ---- comparisons ----

// The old order: the longer text is greater, equal lengths compare by
// signed bytes.
int legacy_compare(const char *a, const char *b)
{
    // Comparing lengths first orders plain numbers without leading zeros correctly: "9" is less
    // than "10". It also puts "b" before "aa".
    const size_t la = strlen(a), lb = strlen(b);
    if (la != lb)
        return la < lb ? -1 : 1;
    for (size_t i = 0; i < la; ++i) {
        // Signed bytes put everything from 0x80 up before ASCII: 0xE9 counts as -23 and sorts
        // ahead of 'a'.
        const auto ca = static_cast<signed char>(a[i]), cb = static_cast<signed char>(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
}

// Turns a three-way result into the answer for one operator, so that the integer, string and
// legacy comparisons can share it.
bool ordered(int kind, int cmp)
{
    switch (kind) {
    case vk_cmp_int_eq:
    case vk_cmp_str_eq:
        return cmp == 0;
    case vk_cmp_int_ne:
    case vk_cmp_str_ne:
        return cmp != 0;
    case vk_cmp_int_lt:
    case vk_cmp_str_lt:
        return cmp < 0;
    case vk_cmp_int_le:
    case vk_cmp_str_le:
        return cmp <= 0;
    case vk_cmp_int_gt:
    case vk_cmp_str_gt:
        return cmp > 0;
    // The two "greater or equal" kinds end up here. eval_comparison refuses kinds outside its
    // range before it calls this.
    default:
        return cmp >= 0;
    }
}

bool in_list(vk_expr_eval_ctx *ctx, const char *word, const vk_expr_node *list)
{
    // A list comes either from a function that returns an array or as literal elements in the
    // tree. A null array counts as an empty list, and null entries are skipped.
    if (list->kind == vk_call_list_func) {
        const vk_expr_node *info = node_at(list->arg1);
        const char *arg = eval_word(ctx, node_at(list->arg2));
        if (failed(ctx))
            return false;
        auto *func = reinterpret_cast<vk_expr_list_func_t *>(const_cast<void *>(info->arg1));
        const vkr_array *values = func(ctx, info->arg2, arg);
        if (!values)
            return false;
        const auto *texts = reinterpret_cast<const char *const *>(values->elts);
        for (int i = 0; i < values->nelts; ++i)
            if (texts[i] && strcmp(word, texts[i]) == 0)
                return true;
        return false;
    }
    // Elements are chained through arg2 and evaluated one by one. The first match ends the walk,
    // so an element behind it that would fail causes no error.
    for (const vk_expr_node *e = list; e; e = node_at(e->arg2)) {
        const char *element = eval_word(ctx, node_at(e->arg1));
        if (failed(ctx))
            return false;
        if (strcmp(word, element) == 0)
            return true;
    }
    return false;
}

bool regex_match(vk_expr_eval_ctx *ctx, const char *word, const vk_regex *re)
{
    // A pattern without groups is matched without touching the captures, so the groups of an
    // earlier match stay available to backreferences.
    if (re->re_nsub == 0 || !ctx->captures || !ctx->capture_count)
        return vk_regexec(re, word, 0, nullptr, 0) == 0;
    // The offsets in captures mean something only together with the text they were taken from, so
    // that text is recorded alongside. A failed match clears it, and from then on backreferences
    // give "".
    const bool matched = vk_regexec(re, word, ctx->capture_count, ctx->captures, 0) == 0;
    if (ctx->match_source)
        *ctx->match_source = matched ? word : nullptr;
    return matched;
}

bool eval_comparison(vk_expr_eval_ctx *ctx, const vk_expr_node *node)
{
    nesting guard(ctx);
    if (!guard.ok())
        return false;
    const vk_expr_node *left = node_at(node->arg1);
    const vk_expr_node *right = node_at(node->arg2);
    const char *l = eval_word(ctx, left);
    if (failed(ctx))
        return false;
    // The right side of these kinds is a list or a compiled regex, not a word, so they must be
    // dealt with before the general path evaluates the right side with eval_word.
    switch (node->kind) {
    case vk_cmp_in:
        return in_list(ctx, l, right);
    case vk_cmp_regex_match:
    case vk_cmp_regex_nomatch: {
        const bool m = regex_match(ctx, l, static_cast<const vk_regex *>(right->arg1));
        return node->kind == vk_cmp_regex_match ? m : !m;
    }
    default:
        break;
    }
    // This and the integer test below rely on the order of the enumeration: the ordered kinds lie
    // between vk_cmp_int_eq and vk_cmp_str_ge, with the integer ones first.
    if (node->kind < vk_cmp_int_eq || node->kind > vk_cmp_str_ge) {
        *ctx->error = "Internal evaluation error: Unknown comp expression node";
        return false;
    }
    const char *r = eval_word(ctx, right);
    if (failed(ctx))
        return false;
    int cmp = 0;
    // The legacy flag overrides the kind: integer and string operators then both compare in the
    // old order.
    if (ctx->info && (ctx->info->flags & VK_EXPR_FLAG_LEGACY_COMPARE)) {
        cmp = legacy_compare(l, r);
    } else if (node->kind <= vk_cmp_int_ge) {
        // Compared rather than subtracted, because a difference of two 64-bit values can overflow.
        // As integers "10" is greater than "9"; as strings it is less.
        const int64_t a = vkr_atoi64(l), b = vkr_atoi64(r);
        cmp = a < b ? -1 : (a > b ? 1 : 0);
    } else {
        cmp = strcmp(l, r);
    }
    return ordered(node->kind, cmp);
}

// ---- conditions ----

bool eval_bool(vk_expr_eval_ctx *ctx, const vk_expr_node *node)
{
    nesting guard(ctx);
    if (!guard.ok())
        return false;
    // Each pass decides one operand of a chain. Other node kinds return in the first pass they are
    // met.
    for (;;) {
        switch (node->kind) {
        case vk_node_true:
            return true;
        case vk_node_false:
            return false;
        case vk_node_not: {
            const bool v = eval_bool(ctx, node_at(node->arg1));
            // Without this test a failed operand, which reports false, would be turned into true.
            return failed(ctx) ? false : !v;
        }
        case vk_node_or:
        case vk_node_and: {
            // The value that settles the chain: true for "or", false for "and". In false || true
            // || x the first operand decides nothing, the second equals stop_on and is returned,
            // and x is never evaluated.
            const bool stop_on = node->kind == vk_node_or;
            const bool v = eval_bool(ctx, node_at(node->arg1));
            if (failed(ctx))
                return false;
            if (v == stop_on)
                return v;
            const vk_expr_node *right = node_at(node->arg2);
            // A different kind on the right is real nesting, so it goes through a recursive call
            // and uses up a level.
            if (right->kind != node->kind)
                return eval_bool(ctx, right);
            node = right; // the same operator: one level, walked in a loop
            continue;
        }
        case vk_node_comparison:
            return eval_comparison(ctx, node_at(node->arg1));
        case vk_call_unary: {
            const vk_expr_node *info = node_at(node->arg1);
            const char *arg = eval_word(ctx, node_at(node->arg2));
            if (failed(ctx))
                return false;
            auto *op = reinterpret_cast<vk_expr_op_unary_t *>(const_cast<void *>(info->arg1));
            return op(ctx, info->arg2, arg) != 0;
        }
        // arg2 is a node that only pairs the two operands. The left one is evaluated first, and
        // the operator runs only if both succeed.
        case vk_call_binary: {
            const vk_expr_node *info = node_at(node->arg1);
            const vk_expr_node *args = node_at(node->arg2);
            const char *a = eval_word(ctx, node_at(args->arg1));
            if (failed(ctx))
                return false;
            const char *b = eval_word(ctx, node_at(args->arg2));
            if (failed(ctx))
                return false;
            auto *op = reinterpret_cast<vk_expr_op_binary_t *>(const_cast<void *>(info->arg1));
            return op(ctx, info->arg2, a, b) != 0;
        }
        default:
            *ctx->error = "Internal evaluation error: Unknown expression node";
            return false;
        }
    }
}

// ---- variables ----

const char *two_digits(vkr_pool *p, int v) { return vkr_psprintf(p, "%02d", v); }

const char *timestamp(vkr_pool *p, const vkr_time_exp &t)
{
    // tm_year counts from 1900 and tm_mon from 0. For 2024 tm_year is 124, so 124 / 100 + 19 gives
    // 20 and 124 % 100 gives 24; 9 March 2024, 14:05:07 becomes "20240309140507".
    return vkr_psprintf(p, "%02d%02d%02d%02d%02d%02d%02d", (t.tm_year / 100) + 19, t.tm_year % 100,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// The position of a name is its case number in time_var_fn, so the two must change together.
constexpr const char *time_var_names[] = {
    "TIME_YEAR", "TIME_MON",  "TIME_DAY", "TIME_HOUR",       "TIME_MIN",
    "TIME_SEC",  "TIME_WDAY", "TIME",     "SERVER_SOFTWARE", "API_VERSION",
};

const char *time_var_fn(vk_expr_eval_ctx *ctx, const void *data)
{
    // data is the address of the name's slot in the array, stored by core_expr_lookup, so
    // subtracting the start gives the index: "TIME_DAY" gives 2. The pointer has to point into
    // this very array.
    const size_t index = static_cast<const char *const *>(data) - time_var_names;
    // The last two names do not depend on the time and are answered before the clock is read.
    if (index == 8)
        return vk_get_server_banner();
    if (index == 9)
        return "20120211";
    vkr_time_exp t{};
    // The clock is read anew for each variable, so two time variables in one expression can fall
    // on either side of a second.
    vkr_time_exp_lt(&t, vkr_time_now());
    switch (index) {
    case 0:
        return vkr_psprintf(ctx->pool, "%02d%02d", (t.tm_year / 100) + 19, t.tm_year % 100);
    case 1:
        return two_digits(ctx->pool, t.tm_mon + 1);
    case 2:
        return two_digits(ctx->pool, t.tm_mday);
    case 3:
        return two_digits(ctx->pool, t.tm_hour);
    case 4:
        return two_digits(ctx->pool, t.tm_min);
    case 5:
        return two_digits(ctx->pool, t.tm_sec);
    case 6:
        return vkr_psprintf(ctx->pool, "%d", t.tm_wday);
    default:
        return timestamp(ctx->pool, t);
    }
}

constexpr const char *header_var_names[] = {
    "HTTP_USER_AGENT", "HTTP_PROXY_CONNECTION", "HTTP_REFERER", "HTTP_COOKIE", "HTTP_FORWARDED",
    "HTTP_HOST",       "HTTP_ACCEPT",
};
// Runs parallel to header_var_names: the same index must hold the header for the variable, as with
// "HTTP_REFERER" and "Referer" at 2.
constexpr const char *header_names[] = {
    "User-Agent", "Proxy-Connection", "Referer", "Cookie", "Forwarded", "Host", "Accept",
};

const char *header_var_fn(vk_expr_eval_ctx *ctx, const void *data)
{
    const size_t index = static_cast<const char *const *>(data) - header_var_names;
    if (!ctx->request || !ctx->request->request_headers)
        return "";
    // Recorded even when the request lacks the header, since its absence shapes the answer just as
    // a value would.
    add_vary(ctx, header_names[index]);
    return vkr_table_get(ctx->request->request_headers, header_names[index]);
}

// As with the time names, the position is the case number in request_var_fn. A name put in the
// middle shifts all the later ones; the last, "REMOTE_ADDR" at 28, is served by the default case.
constexpr const char *request_var_names[] = {
    "REQUEST_METHOD",   "REQUEST_SCHEME",  "REQUEST_URI",
    "REQUEST_FILENAME", "REMOTE_HOST",     "REMOTE_IDENT",
    "REMOTE_USER",      "SERVER_ADMIN",    "SERVER_NAME",
    "SERVER_PORT",      "SERVER_PROTOCOL", "SCRIPT_FILENAME",
    "PATH_INFO",        "QUERY_STRING",    "IS_SUBREQ",
    "DOCUMENT_ROOT",    "AUTH_TYPE",       "THE_REQUEST",
    "CONTENT_TYPE",     "HANDLER",         "REQUEST_LOG_ID",
    "SCRIPT_USER",      "SCRIPT_GROUP",    "DOCUMENT_URI",
    "LAST_MODIFIED",    "CONTEXT_PREFIX",  "CONTEXT_DOCUMENT_ROOT",
    "REQUEST_STATUS",   "REMOTE_ADDR",
};

const char *request_var_fn(vk_expr_eval_ctx *ctx, const void *data)
{
    vk_request *r = ctx->request;
    if (!r)
        return "";
    const size_t index = static_cast<const char *const *>(data) - request_var_names;
    switch (index) {
    case 0:
        // This and many of the cases below may hand back null, which eval_word turns into "".
        return r->method;
    case 1:
        return vk_run_http_scheme(r);
    case 2:
        return r->uri;
    case 3:
        return r->filename;
    case 4:
        return r->conn ? vk_get_remote_host(r->conn, r->dir_config, VK_REMOTE_NAME, nullptr)
                       : nullptr;
    case 5:
        return vk_get_remote_logname(r);
    case 6:
        return r->user;
    case 7:
        return r->server ? r->server->admin : nullptr;
    case 8:
        return vk_get_server_name_for_url(r);
    case 9:
        return vkr_psprintf(ctx->pool, "%u", static_cast<unsigned>(vk_get_server_port(r)));
    case 10:
        return r->protocol;
    case 11:
        return r->filename;
    case 12:
        return r->path_info;
    case 13:
        return r->args;
    case 14:
        return r->parent ? "true" : "false";
    case 15:
        return vk_document_root(r);
    case 16:
        return r->auth_scheme;
    case 17:
        return r->request_line;
    case 18:
        return r->content_type;
    case 19:
        return r->handler;
    case 20:
        return r->log_id;
    case 21: {
        char *name = nullptr;
        // The owner counts only if the request's file information already includes it; no stat is
        // done here. An id without a name gives "", not the number.
        if ((r->file_info.valid & VKR_FINFO_USER) &&
            vkr_uid_name_get(&name, r->file_info.user, ctx->pool) == VKR_SUCCESS)
            return name;
        return "";
    }
    case 22: {
        char *name = nullptr;
        if ((r->file_info.valid & VKR_FINFO_GROUP) &&
            vkr_gid_name_get(&name, r->file_info.group, ctx->pool) == VKR_SUCCESS)
            return name;
        return "";
    }
    case 23:
        return r->uri;
    case 24: {
        vkr_time_exp t{};
        if (vkr_time_exp_lt(&t, r->last_modified) != VKR_SUCCESS)
            return "";
        return timestamp(ctx->pool, t);
    }
    case 25: {
        const vk_core_request_config *conf = vk_core_request_conf(r);
        return conf && conf->context_prefix ? conf->context_prefix : "";
    }
    case 26: {
        // Without a context document root the answer falls back to the general one, while the
        // context prefix above falls back to "".
        const vk_core_request_config *conf = vk_core_request_conf(r);
        return conf && conf->context_document_root ? conf->context_document_root
                                                   : vk_document_root(r);
    }
    case 27:
        // A status of 0 means none is set yet and gives "" rather than "0".
        return r->status ? vkr_psprintf(ctx->pool, "%d", r->status) : "";
    default:
        return r->client_ip;
    }
}

constexpr const char *conn_var_names[] = {"HTTPS", "IPV6", "CONN_LOG_ID", "CONN_REMOTE_ADDR"};

const char *conn_var_fn(vk_expr_eval_ctx *ctx, const void *data)
{
    vk_conn *c = ctx->connection;
    if (!c)
        return "";
    const size_t index = static_cast<const char *const *>(data) - conn_var_names;
    switch (index) {
    case 0:
        // Without a registered TLS test, connections report "off".
        return is_https && is_https(c) ? "on" : "off";
    case 1: {
        const vkr_sockaddr *peer = c->peer_address;
        // An IPv4 client on a dual-stack socket arrives with an IPv6 family and a mapped address.
        // It is counted as IPv4.
        const bool v6 =
            peer && peer->family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&peer->sa.sin6.sin6_addr);
        return v6 ? "on" : "off";
    }
    case 2:
        return c->log_id;
    default:
        return c->peer_ip_text;
    }
}

struct var_table {
    // Points to the original array and must not become a copy: the handlers work out their index
    // from the slot's address.
    const char *const *names;
    size_t count;
    vk_expr_var_func_t *func;
};

template <size_t N>
constexpr var_table table_of(const char *const (&names)[N], vk_expr_var_func_t *f)
{
    return var_table{names, N, f};
}

const var_table var_tables[] = {
    table_of(time_var_names, time_var_fn),
    table_of(header_var_names, header_var_fn),
    table_of(request_var_names, request_var_fn),
    table_of(conn_var_names, conn_var_fn),
};

// ---- string functions ----

const char *osenv_fn(vk_expr_eval_ctx *, const void *, const char *arg) { return getenv(arg); }

const char *env_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    // The nearest source wins: request notes, then the request's environment, then that of the
    // process. Without a request only the last is asked.
    if (vk_request *r = ctx->request) {
        if (const char *v = r->notes ? vkr_table_get(r->notes, arg) : nullptr)
            return v;
        if (const char *v = r->env ? vkr_table_get(r->env, arg) : nullptr)
            return v;
    }
    return getenv(arg);
}

const char *table_value(const vkr_table *t, const char *name)
{
    return t ? vkr_table_get(t, name) : nullptr;
}

const char *resp_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    if (!ctx->request)
        return "";
    // The error headers are asked only if the normal response headers lack the name.
    const char *v = table_value(ctx->request->response_headers, arg);
    return v ? v : table_value(ctx->request->error_headers, arg);
}

const char *req_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    if (!ctx->request)
        return "";
    // Adding the name to Vary is what sets this apart from req_novary_fn, which reads the same
    // table but leaves no trace in the response.
    add_vary(ctx, arg);
    return table_value(ctx->request->request_headers, arg);
}

const char *req_novary_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    return ctx->request ? table_value(ctx->request->request_headers, arg) : "";
}

const char *note_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    return ctx->request ? table_value(ctx->request->notes, arg) : "";
}

const char *reqenv_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    return ctx->request ? table_value(ctx->request->env, arg) : "";
}

const char *tolower_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    // Works on a copy because arg may be a literal in the tree. Only ASCII letters change,
    // whatever the locale; other bytes stay as they are.
    char *s = vkr_pstrdup(ctx->pool, arg);
    for (char *c = s; *c; ++c)
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c + ('a' - 'A'));
    return s;
}

const char *toupper_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    char *s = vkr_pstrdup(ctx->pool, arg);
    for (char *c = s; *c; ++c)
        if (*c >= 'a' && *c <= 'z')
            *c = static_cast<char>(*c - ('a' - 'A'));
    return s;
}

const char *escape_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    return vk_escape_uri(ctx->pool, arg);
}

const char *unescape_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    // Decoding happens in place, hence the copy.
    char *out = vkr_pstrdup(ctx->pool, arg);
    const int bad = vk_unescape_url_keep2f(out, 0);
    // A bad escape is logged at debug level and gives "". It does not set ctx->error, so the
    // evaluation goes on.
    if (bad) {
        log_for(ctx, VK_LOG_DEBUG, VK_LOGNO(00538) "%s %% escape in unescape('%s') at %s:%d",
                bad == 400 ? "Bad" : "Forbidden", arg, where_file(ctx), where_line(ctx));
        return "";
    }
    return out;
}

const char *file_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    vkr_file *fp = nullptr;
    // Unlike a missing header, a file that can't be opened fails the whole expression through
    // ctx->error.
    if (vkr_file_open(&fp, arg, VKR_FOPEN_READ | VKR_FOPEN_BUFFERED, VKR_FPROT_OS_DEFAULT,
                      ctx->pool) != VKR_SUCCESS) {
        *ctx->error = vkr_psprintf(ctx->pool, "Cannot open file %s", arg);
        return "";
    }
    vkr_finfo finfo{};
    const char *result = "";
    // The size is checked before anything is allocated, so an oversized file costs no pool memory.
    // An empty file takes none of the branches and gives "" without an error.
    if (vkr_file_info_get(&finfo, VKR_FINFO_SIZE, fp) != VKR_SUCCESS) {
        *ctx->error = vkr_psprintf(ctx->pool, "Cannot read from file %s", arg);
    } else if (finfo.size > file_function_limit) {
        *ctx->error = vkr_psprintf(ctx->pool, "File %s too large", arg);
    } else if (finfo.size > 0) {
        const size_t size = static_cast<size_t>(finfo.size);
        // The extra byte is for the NUL set after the read. As the result is used as a C string, a
        // NUL inside the file ends it early.
        char *buf = static_cast<char *>(vkr_palloc(ctx->pool, size + 1));
        size_t got = 0;
        if (vkr_file_read_full(fp, buf, size, &got) != VKR_SUCCESS) {
            *ctx->error = vkr_psprintf(ctx->pool, "Cannot read from file %s", arg);
        } else {
            buf[got] = '\0';
            result = buf;
        }
    }
    // Reached on success and on each failure after the open, so the handle is not left to the
    // pool.
    vkr_file_close(fp);
    return result;
}

const char *filesize_fn(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    vkr_finfo finfo{};
    // A missing, empty or non-regular file gives "0" and no error, in contrast to file_fn.
    if (vkr_stat(&finfo, arg, VKR_FINFO_MIN, ctx->pool) == VKR_SUCCESS &&
        finfo.filetype == VKR_REG && finfo.size > 0)
        return vkr_psprintf(ctx->pool, "%ld", static_cast<long>(finfo.size));
    return "0";
}

using arg_parser_fn = int (*)(vk_expr_lookup_parms *parms);

// One core function or operator. Without an arg_parser its own name becomes the data pointer,
// which is how one function can serve several names. A restricted entry is refused when the
// expression is parsed with VK_EXPR_FLAG_RESTRICTED.
struct func_entry {
    const void *func;
    const char *name;
    arg_parser_fn arg_parser;
    bool restricted;
};

// The overloads accept just the three known signatures, so an entry of another type does not
// compile. The evaluator must cast back to the same type, which it picks by node kind.
const void *fn(vk_expr_string_func_t *f) { return reinterpret_cast<const void *>(f); }
const void *fn(vk_expr_op_unary_t *f) { return reinterpret_cast<const void *>(f); }
const void *fn(vk_expr_op_binary_t *f) { return reinterpret_cast<const void *>(f); }

// "req" and "http" are two names for one function. The two entries that touch the file system are
// the restricted ones.
const func_entry string_functions[] = {
    {fn(osenv_fn), "osenv", nullptr, false},     {fn(env_fn), "env", nullptr, false},
    {fn(resp_fn), "resp", nullptr, false},       {fn(req_fn), "req", nullptr, false},
    {fn(req_fn), "http", nullptr, false},        {fn(note_fn), "note", nullptr, false},
    {fn(reqenv_fn), "reqenv", nullptr, false},   {fn(req_novary_fn), "req_novary", nullptr, false},
    {fn(tolower_fn), "tolower", nullptr, false}, {fn(toupper_fn), "toupper", nullptr, false},
    {fn(escape_fn), "escape", nullptr, false},   {fn(unescape_fn), "unescape", nullptr, false},
    {fn(file_fn), "file", nullptr, true},        {fn(filesize_fn), "filesize", nullptr, true},
};

// ---- unary operators ----

int op_nz(vk_expr_eval_ctx *, const void *data, const char *arg)
{
    // data is the operator's own name, so 'n' tests for non-empty and the other entry, "z", for
    // empty.
    const bool empty = arg[0] == '\0';
    return *static_cast<const char *>(data) == 'n' ? !empty : empty;
}

int op_R(vk_expr_eval_ctx *ctx, const void *subnet, const char *)
{
    vk_request *r = ctx->request;
    if (!r)
        return 0;
    // The request's client address comes before that of the connection, as the two can differ, for
    // example behind a proxy.
    vkr_sockaddr *addr = r->client_addr ? r->client_addr
                         : r->conn      ? r->conn->peer_address
                                        : nullptr;
    if (!addr)
        return 0;
    // The subnet was parsed once by subnet_arg_parser, which is why the text argument is ignored
    // here.
    return vkr_ipsubnet_test(static_cast<vkr_ipsubnet *>(const_cast<void *>(subnet)), addr);
}

bool equals_nocase(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

int op_T(vk_expr_eval_ctx *, const void *, const char *arg)
{
    // False are "", "0" and, in either case, "false", "no" and "off". Everything else is true:
    // "00" because something follows the 0, and "none" because it is not exactly "no".
    switch (arg[0]) {
    case '\0':
        return 0;
    case '0':
        return arg[1] != '\0';
    case 'f':
    case 'F':
        return !equals_nocase(arg, "false");
    case 'n':
    case 'N':
        return !equals_nocase(arg, "no");
    case 'o':
    case 'O':
        return !equals_nocase(arg, "off");
    default:
        return 1;
    }
}

int op_file_test(vk_expr_eval_ctx *ctx, const void *data, const char *arg)
{
    const char op = *static_cast<const char *>(data);
    vkr_finfo finfo{};
    // For L and h the stat must look at the link itself; followed to its target, it would never
    // report a link. For x the set of fields is replaced, because the permission bits are needed.
    int32_t wanted = VKR_FINFO_MIN;
    if (op == 'L' || op == 'h')
        wanted |= VKR_FINFO_LINK;
    if (op == 'x')
        wanted = VKR_FINFO_PROT | VKR_FINFO_LINK | VKR_FINFO_TYPE;
    // A failed stat makes each of these tests false, so for 'e' getting past this point is already
    // the answer.
    if (vkr_stat(&finfo, arg, wanted, ctx->pool) != VKR_SUCCESS)
        return 0;
    switch (op) {
    case 'd':
        return finfo.filetype == VKR_DIR;
    case 'e':
        return 1;
    case 'f':
        return finfo.filetype == VKR_REG;
    case 's':
        return finfo.filetype == VKR_REG && finfo.size > 0;
    case 'L':
    case 'h':
        return finfo.filetype == VKR_LNK;
    default:
        // True if the execute bit is set for owner, group or others. This does not say that the
        // server process itself may run the file.
        return (finfo.protection &
                (VKR_FPROT_UEXECUTE | VKR_FPROT_GEXECUTE | VKR_FPROT_WEXECUTE)) != 0;
    }
}

// What the server would do with a file (-F) or a URI (-U, -A): a
// sub-request through the phases, answered by its status.
int op_file_subrequest(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    vk_request *r = ctx->request;
    if (!r)
        return 0;
    vk_request *sub = vk_sub_req_lookup_file(arg, r, nullptr);
    // No sub-request counts as status 500, which makes the test false. The status and the file
    // type are read before the sub-request is destroyed.
    const int status = sub ? sub->status : 500;
    const bool found = sub && status < 300 && sub->file_info.filetype != VKR_NOFILE;
    vk_log_rerror(VK_LOG_TRACE5, 0, r, "Subrequest for -F %s at %s:%d gave status: %d", arg,
                  ctx->info->filename, ctx->info->line_number, status);
    if (sub)
        vk_destroy_sub_req(sub);
    return found;
}

int op_url_subrequest(vk_expr_eval_ctx *ctx, const void *, const char *arg)
{
    vk_request *r = ctx->request;
    if (!r)
        return 0;
    const vk_request *main_request = r;
    // Sub-requests can be nested, so the walk goes up to the request that came from the client.
    while (main_request->parent)
        main_request = main_request->parent;
    // A sub-request asking about its own URI would ask again, and again.
    if (r->parent && main_request->uri && r->uri && strcmp(main_request->uri, r->uri) == 0)
        return 0;
    vk_request *sub = vk_sub_req_lookup_uri(arg, r, nullptr);
    const int status = sub ? sub->status : 500;
    vk_log_rerror(VK_LOG_TRACE5, 0, r, "Subrequest for -U %s at %s:%d gave status: %d", arg,
                  ctx->info->filename, ctx->info->line_number, status);
    if (sub)
        vk_destroy_sub_req(sub);
    // Looser than -F: a redirect such as 302 passes here but fails there, where the status must be
    // below 300.
    return status < 400;
}

// A constant "address/mask" argument, parsed once.
int subnet_arg_parser(vk_expr_lookup_parms *parms)
{
    // Runs at lookup time, when only a constant argument has a value. A null arg means there was
    // none, and the expression is refused.
    if (!parms->arg) {
        *parms->error = vkr_psprintf(
            parms->temp_pool, "-%s requires subnet/netmask as constant argument", parms->name);
        return !VK_OK;
    }
    // Without a slash the whole text is the address and the mask is null. The cut-out address is
    // needed only for this call, while the subnet goes into parms->pool because each evaluation
    // uses it.
    const char *slash = strchr(parms->arg, '/');
    const char *addr =
        slash ? vkr_pstrmemdup(parms->temp_pool, parms->arg, size_t(slash - parms->arg))
              : parms->arg;
    vkr_ipsubnet *subnet = nullptr;
    if (vkr_ipsubnet_create(&subnet, addr, slash ? slash + 1 : nullptr, parms->pool) !=
        VKR_SUCCESS) {
        *parms->error = "parsing of subnet/netmask failed";
        return !VK_OK;
    }
    *parms->data = subnet;
    return VK_OK;
}

// Looked up case-sensitively, because "f" and "F" are different operators. op_file_test gets its
// letter through the data pointer, so its switch and these names must agree.
const func_entry unary_operators[] = {
    {fn(op_nz), "n", nullptr, false},
    {fn(op_nz), "z", nullptr, false},
    {fn(op_R), "R", subnet_arg_parser, false},
    {fn(op_T), "T", nullptr, false},
    {fn(op_file_test), "d", nullptr, true},
    {fn(op_file_test), "e", nullptr, true},
    {fn(op_file_test), "f", nullptr, true},
    {fn(op_file_test), "s", nullptr, true},
    {fn(op_file_test), "L", nullptr, true},
    {fn(op_file_test), "h", nullptr, true},
    {fn(op_file_test), "x", nullptr, true},
    {fn(op_file_subrequest), "F", nullptr, true},
    {fn(op_url_subrequest), "U", nullptr, true},
    {fn(op_url_subrequest), "A", nullptr, true},
};

// ---- binary operators ----

int op_ipmatch(vk_expr_eval_ctx *ctx, const void *subnet, const char *addr, const char *)
{
    auto *sub = static_cast<vkr_ipsubnet *>(const_cast<void *>(subnet));
    // An address as text is tested in place: the resolver (and its heap)
    // is only for names.
    vkr_sockaddr numeric{};
    if (inet_pton(AF_INET, addr, &numeric.sa.sin.sin_addr) == 1) {
        numeric.family = AF_INET;
        return vkr_ipsubnet_test(sub, &numeric);
    }
    if (inet_pton(AF_INET6, addr, &numeric.sa.sin6.sin6_addr) == 1) {
        numeric.family = AF_INET6;
        return vkr_ipsubnet_test(sub, &numeric);
    }
    vkr_sockaddr *sa = nullptr;
    // A name that can't be resolved does not match; it is not an evaluation error.
    if (vkr_sockaddr_info_get(&sa, addr, VKR_UNSPEC, 0, 0, ctx->pool) != VKR_SUCCESS || !sa)
        return 0;
    return vkr_ipsubnet_test(sub, sa);
}

int op_pattern(vk_expr_eval_ctx *, const void *data, const char *text, const char *pattern)
{
    const char *name = static_cast<const char *>(data);
    // Stays 0 for "strmatch", where '*' also matches a slash. "fnmatch" wants slashes matched
    // explicitly, and "strcmatch" ignores case.
    int flags = 0;
    if (equals_nocase(name, "fnmatch"))
        flags = VKR_FNM_PATHNAME;
    else if (equals_nocase(name, "strcmatch"))
        flags = VKR_FNM_CASE_BLIND;
    return vkr_fnmatch(pattern, text, flags) == VKR_SUCCESS;
}

const func_entry binary_operators[] = {
    {fn(op_ipmatch), "ipmatch", subnet_arg_parser, false},
    {fn(op_pattern), "fnmatch", nullptr, false},
    {fn(op_pattern), "strmatch", nullptr, false},
    {fn(op_pattern), "strcmatch", nullptr, false},
};

// ---- lookup ----

template <size_t N>
const func_entry *find(const func_entry (&table)[N], const char *name, bool case_sensitive)
{
    // The first match wins. Case counts only for the unary operators; function and binary operator
    // names match in any case.
    for (const func_entry &e : table)
        if (case_sensitive ? strcmp(e.name, name) == 0 : strcasecmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

int core_expr_lookup(vk_expr_lookup_parms *parms)
{
    const func_entry *entry = nullptr;
    switch (parms->type) {
    case VK_EXPR_FUNC_VAR:
        for (const var_table &t : var_tables) {
            for (size_t i = 0; i < t.count; ++i) {
                // The data is the slot inside the names array, not the name given by the caller,
                // since the handler derives its index from that address.
                if (strcasecmp(t.names[i], parms->name) == 0) {
                    *parms->func = reinterpret_cast<const void *>(t.func);
                    *parms->data = &t.names[i];
                    return VK_OK;
                }
            }
        }
        return VK_DECLINED;
    case VK_EXPR_FUNC_STRING:
        entry = find(string_functions, parms->name, false);
        break;
    case VK_EXPR_FUNC_OP_UNARY:
        entry = find(unary_operators, parms->name, true);
        break;
    case VK_EXPR_FUNC_OP_BINARY:
        entry = find(binary_operators, parms->name, false);
        break;
    // The core has no list functions of its own, so that type is declined and left to other hooks.
    default:
        return VK_DECLINED;
    }
    if (!entry)
        return VK_DECLINED;
    // Reported as an error rather than declined, so that the user learns of the restriction
    // instead of reading that the name does not exist.
    if ((parms->flags & VK_EXPR_FLAG_RESTRICTED) && entry->restricted) {
        const bool op =
            parms->type == VK_EXPR_FUNC_OP_UNARY || parms->type == VK_EXPR_FUNC_OP_BINARY;
        *parms->error = vkr_psprintf(parms->temp_pool, "%s%s not available in restricted context",
                                     op ? "-" : "", entry->name);
        return !VK_OK;
    }
    *parms->func = entry->func;
    // The parser stores its own data and its result decides the lookup. The function pointer is
    // already set by then.
    if (entry->arg_parser)
        return entry->arg_parser(parms);
    *parms->data = entry->name;
    return VK_OK;
}

// Registered as the very last hook, so it sees the names that the others declined. It never
// declines itself: the lookup ends with a message, such as "Unary operator '-y' does not exist".
int expr_lookup_not_found(vk_expr_lookup_parms *parms)
{
    const char *what = nullptr;
    const char *prefix = "";
    switch (parms->type) {
    case VK_EXPR_FUNC_VAR:
        what = "Variable";
        break;
    case VK_EXPR_FUNC_STRING:
        what = "Function";
        break;
    case VK_EXPR_FUNC_LIST:
        what = "List-returning function";
        break;
    case VK_EXPR_FUNC_OP_UNARY:
        what = "Unary operator";
        prefix = "-";
        break;
    case VK_EXPR_FUNC_OP_BINARY:
        what = "Binary operator";
        prefix = "-";
        break;
    default:
        *parms->error = "Inavalid expression type in expr_lookup";
        return !VK_OK;
    }
    *parms->error =
        vkr_psprintf(parms->temp_pool, "%s '%s%s' does not exist", what, prefix, parms->name);
    return !VK_OK;
}

vkr_status forget_is_https(void *)
{
    // On a restart the TLS module may be unloaded, and a pointer kept past the life of the
    // configuration pool would lead into code that is gone.
    is_https = nullptr;
    return VKR_SUCCESS;
}

int expr_post_config(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *)
{
    // Null if no loaded module has registered the function; conn_var_fn checks for that.
    is_https = reinterpret_cast<is_https_fn>(vkr_dynamic_fn_retrieve("ssl_is_https"));
    vkr_pool_cleanup_register(pconf, &is_https, forget_is_https, vkr_pool_cleanup_null);
    return VK_OK;
}

void fill_ctx(vk_expr_eval_ctx *ctx, vk_request *r, const vk_expr_info *info, const char **err)
{
    // Sets only the common fields. vary, captures and result_string are left alone, so callers
    // zero the context first and set those themselves.
    ctx->request = r;
    ctx->connection = r->conn;
    ctx->server = r->server;
    ctx->pool = r->pool;
    ctx->error = err;
    ctx->info = info;
    ctx->data = nullptr;
    ctx->depth = 0;
}

} // namespace

int vk_expr_exec_ctx(vk_expr_eval_ctx *ctx)
{
    const char *local_error = nullptr;
    // The evaluators write through ctx->error without a check, so there must be a slot even if the
    // caller wants no message.
    if (!ctx->error)
        ctx->error = &local_error;
    ctx->depth = 0;
    *ctx->error = nullptr;
    const vk_expr_info *info = ctx->info;

    // The flag decides how the root node is read: as a word here, as a condition further down.
    // String expressions return 1 even for an empty text, so the result is not a truth value.
    if (info->flags & VK_EXPR_FLAG_STRING_RESULT) {
        const char *local_result = nullptr;
        if (!ctx->result_string)
            ctx->result_string = &local_result;
        *ctx->result_string = eval_word(ctx, info->root_node);
        if (*ctx->error) {
            log_for(ctx, VK_LOG_ERR,
                    VK_LOGNO(10301) "Evaluation of expression from %s:%d failed: %s",
                    where_file(ctx), where_line(ctx), *ctx->error);
            return -1;
        }
        log_for(ctx, VK_LOG_TRACE4,
                VK_LOGNO(10302) "Evaluation of string expression from %s:%d gave: %s",
                where_file(ctx), where_line(ctx), *ctx->result_string);
        return 1;
    }

    const bool result = eval_bool(ctx, info->root_node);
    if (*ctx->error) {
        log_for(ctx, VK_LOG_ERR, VK_LOGNO(10301) "Evaluation of expression from %s:%d failed: %s",
                where_file(ctx), where_line(ctx), *ctx->error);
        return -1;
    }
    log_for(ctx, VK_LOG_TRACE4, VK_LOGNO(10303) "Evaluation of expression from %s:%d gave: %d",
            where_file(ctx), where_line(ctx), result ? 1 : 0);
    // Merged for true and false alike, since another header value could have led to the other
    // answer. A failed evaluation returns earlier and leaves the response headers alone.
    if (ctx->vary && *ctx->vary && ctx->request && ctx->request->response_headers)
        vkr_table_merge(ctx->request->response_headers, "Vary", *ctx->vary);
    return result ? 1 : 0;
}

int vk_expr_exec_re(vk_request *r, const vk_expr_info *info, size_t nmatch, vk_regmatch *pmatch,
                    const char **source, const char **err)
{
    vk_expr_eval_ctx ctx{};
    const char *vary = nullptr;
    vk_regmatch own_match[VK_MAX_REG_MATCH];
    const char *own_source = nullptr;
    fill_ctx(&ctx, r, info, err);
    ctx.vary = (info->flags & VK_EXPR_FLAG_NO_VARY) ? nullptr : &vary;
    // Without an array from the caller a local one is used, so that a backreference can still
    // refer to a match made earlier in the same expression. The source slot is replaced with it,
    // as the offsets need their text.
    if (!pmatch) {
        pmatch = own_match;
        nmatch = VK_MAX_REG_MATCH;
        source = &own_source;
    }
    ctx.captures = pmatch;
    ctx.capture_count = nmatch;
    ctx.match_source = source;
    return vk_expr_exec_ctx(&ctx);
}

int vk_expr_exec(vk_request *r, const vk_expr_info *info, const char **err)
{
    return vk_expr_exec_re(r, info, 0, nullptr, nullptr, err);
}

const char *vk_expr_str_exec_re(vk_request *r, const vk_expr_info *info, size_t nmatch,
                                vk_regmatch *pmatch, const char **source, const char **err)
{
    // A plain literal needs no evaluation. The returned text belongs to the tree and is shared by
    // all requests, so callers must not change it.
    if (info->root_node->kind == vk_word_string) {
        *err = nullptr;
        return static_cast<const char *>(info->root_node->arg1);
    }
    vk_expr_eval_ctx ctx{};
    const char *vary = nullptr;
    const char *result = nullptr;
    // May live on the stack: eval_backref copies a group into the pool, so the returned text does
    // not depend on this array.
    vk_regmatch own_match[VK_MAX_REG_MATCH];
    const char *own_source = nullptr;
    fill_ctx(&ctx, r, info, err);
    ctx.vary = (info->flags & VK_EXPR_FLAG_NO_VARY) ? nullptr : &vary;
    ctx.result_string = &result;
    if (!pmatch) {
        pmatch = own_match;
        nmatch = VK_MAX_REG_MATCH;
        source = &own_source;
    }
    ctx.captures = pmatch;
    ctx.capture_count = nmatch;
    ctx.match_source = source;
    // Null stands for a failed evaluation only; an expression with an empty result gives "".
    return vk_expr_exec_ctx(&ctx) > 0 ? result : nullptr;
}

const char *vk_expr_str_exec(vk_request *r, const vk_expr_info *info, const char **err)
{
    return vk_expr_str_exec_re(r, info, 0, nullptr, nullptr, err);
}

void vk_expr_init(vkr_pool *)
{
    // The order is what counts: the core and other modules get their turn before the fallback that
    // rejects whatever is left.
    vk_hook_expr_lookup(core_expr_lookup, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_expr_lookup(expr_lookup_not_found, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_post_config(expr_post_config, nullptr, nullptr, VK_HOOK_MIDDLE);
}
