// The HTTP protocol rules of responses: the status-line table, the method
// registry and Allow, the keep-alive decision, the default charset,
// conditional requests, and error responses with their built-in pages.
#include <cinttypes>
#include <cstring>
#include <string_view>
#include <sys/uio.h>

#include "vk_core.h"
#include "vk_http.h"
#include "vk_http_text.h"
#include "vk_identity.h"
#include "vk_log.h"
#include "vk_mpm.h"
#include "vk_names.h"
#include "vk_request.h"
#include "vk_util.h"

#include "http_internal.h"

// Turns status codes and method names into the numbers and text a response needs, decides whether
// a connection outlives its answer, weighs the If-... request fields, and builds error pages. The
// slot from vk_index_of_response ties the parts together: it indexes the status lines, the
// configured error documents and a request's own replacements. Method numbers serve both as
// indexes of the name table and as bit positions in the mask of a method list. The registry and
// the content-type patterns are file-wide state set up from a pool, whose cleanup resets them
// before they can dangle. An error goes through vk_send_error_response, which resets the filters
// and headers, chooses a custom or built-in text, drops the unread body and sends the page.
VK_LOG_USE_MODULE(http);

using namespace vk_http_text;

// ---- status lines ----

namespace {

// First slot of each status class, with the table size as the end of the last. A class is as wide
// as its highest listed code: 4xx runs to 431, so it takes 32 slots, 39 to 70. Listing a higher
// code in a class means moving every later offset and slot_500, and VK_RESPONSE_CODES must still
// cover the last slot.
constexpr int status_class_offsets[] = {0, 3, 30, 39, 71, VK_RESPONSE_CODES};
// Must equal the 5xx entry of status_class_offsets, since it is the fallback slot for any status
// without a line.
constexpr int slot_500 = 71;

struct status_entry {
    int code;
    const char *line;
};

// The line holds the code and the reason together. page_title depends on the text after the first
// four characters being the reason, so each line needs three digits and one space.
constexpr status_entry status_entries[] = {
    {100, "100 Continue"},
    {101, "101 Switching Protocols"},
    {102, "102 Processing"},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {203, "203 Non-Authoritative Information"},
    {204, "204 No Content"},
    {205, "205 Reset Content"},
    {206, "206 Partial Content"},
    {207, "207 Multi-Status"},
    {208, "208 Already Reported"},
    {226, "226 IM Used"},
    {300, "300 Multiple Choices"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {303, "303 See Other"},
    {304, "304 Not Modified"},
    {305, "305 Use Proxy"},
    {307, "307 Temporary Redirect"},
    {308, "308 Permanent Redirect"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {402, "402 Payment Required"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},
    {406, "406 Not Acceptable"},
    {407, "407 Proxy Authentication Required"},
    {408, "408 Request Timeout"},
    {409, "409 Conflict"},
    {410, "410 Gone"},
    {411, "411 Length Required"},
    {412, "412 Precondition Failed"},
    {413, "413 Request Entity Too Large"},
    {414, "414 Request-URI Too Long"},
    {415, "415 Unsupported Media Type"},
    {416, "416 Requested Range Not Satisfiable"},
    {417, "417 Expectation Failed"},
    {421, "421 Misdirected Request"},
    {422, "422 Unprocessable Entity"},
    {423, "423 Locked"},
    {424, "424 Failed Dependency"},
    {426, "426 Upgrade Required"},
    {428, "428 Precondition Required"},
    {429, "429 Too Many Requests"},
    {431, "431 Request Header Fields Too Large"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {504, "504 Gateway Timeout"},
    {505, "505 HTTP Version Not Supported"},
    {506, "506 Variant Also Negotiates"},
    {507, "507 Insufficient Storage"},
    {508, "508 Loop Detected"},
    {510, "510 Not Extended"},
    {511, "511 Network Authentication Required"},
};

struct status_table {
    const char *lines[VK_RESPONSE_CODES];
};

// Spreads the entries over the slots: 404 goes to 39 + 4 = 43. Codes that are not listed, such as
// 306 in slot 36, stay null, and vk_index_of_response tests for that.
constexpr status_table make_status_table()
{
    status_table t{};
    for (const status_entry &e : status_entries)
        t.lines[status_class_offsets[e.code / 100 - 1] + e.code % 100] = e.line;
    return t;
}

// Being constexpr, the table is built while compiling, so an entry whose slot lies beyond the
// array stops the build.
constexpr status_table status_lines = make_status_table();

} // namespace

extern "C" {

// The result is a slot that has a line, whatever the input, so callers can index with it
// unchecked. Unknown codes share the slot of 500, and therefore also share its error document.
int vk_index_of_response(int status)
{
    if (status < 100 || status >= 600)
        return slot_500;
    const int level = status / 100 - 1;
    const int slot = status_class_offsets[level] + status % 100;
    // The first test keeps a code from running into the next class: 299 would give 3 + 99 = 102,
    // past the 2xx end of 30. The second catches gaps inside a class, such as 306.
    if (slot >= status_class_offsets[level + 1] || !status_lines.lines[slot])
        return slot_500;
    return slot;
}

const char *vk_get_status_line(int status)
{
    return status_lines.lines[vk_index_of_response(status)];
}

// Statuses after which vk_set_keepalive closes whatever the client asked for. After some of them,
// such as 400 or 413, the remaining input may not begin at a new request. A 404 leaves the
// connection usable.
int vk_status_drops_connection(int status)
{
    switch (status) {
    case 400:
    case 408:
    case 411:
    case 413:
    case 414:
    case 500:
    case 501:
    case 503:
        return 1;
    default:
        return 0;
    }
}

} // extern "C"

// ---- methods ----

namespace {

// The position of a name is its method number, so the order must follow the VK_M_ constants. The
// assertion below checks the count alone and would not notice two names swapped. HEAD is absent
// because it shares GET's number.
constexpr const char *builtin_methods[] = {
    "GET",
    "PUT",
    "POST",
    "DELETE",
    "CONNECT",
    "OPTIONS",
    "TRACE",
    "PATCH",
    "PROPFIND",
    "PROPPATCH",
    "MKCOL",
    "COPY",
    "MOVE",
    "LOCK",
    "UNLOCK",
    "VERSION-CONTROL",
    "CHECKOUT",
    "UNCHECKOUT",
    "CHECKIN",
    "UPDATE",
    "LABEL",
    "REPORT",
    "MKWORKSPACE",
    "MKACTIVITY",
    "BASELINE-CONTROL",
    "MERGE",
};
static_assert(sizeof(builtin_methods) / sizeof(builtin_methods[0]) == VK_M_INVALID);

// The 26 built-in names take 0 to 25 and VK_M_INVALID is 26, so registered extensions get 27 to
// 62, which is room for 36. In a method list, bit 26 says that names without a number are kept as
// strings.
constexpr int first_extension = VK_M_INVALID + 1;
constexpr int last_extension = VK_METHODS - 2; // 62

// Written while the configuration is read; only read while serving.
vkr_hash *methods_registry = nullptr;
// Indexed by method number and null where nothing is registered. Entries point at the literals
// above or at copies in the registry's pool, which is why reset_methods has to clear them.
const char *method_names[VK_METHODS];
int next_method_number = first_extension;

// Runs as the cleanup of the registry's pool. The hash, the numbers and the copied names go away
// with that pool, so every pointer to them is dropped and numbering starts again at 27 for the
// next configuration.
vkr_status reset_methods(void *)
{
    methods_registry = nullptr;
    for (auto &name : method_names)
        name = nullptr;
    next_method_number = first_extension;
    return VKR_SUCCESS;
}

// Enters a name in both directions, name to number in the hash and number to name in the array.
// The name is stored by pointer and must live as long as the pool; the hash value is a pool copy
// because the hash holds pointers.
void register_one(vkr_pool *p, const char *name, int number)
{
    int *slot = static_cast<int *>(vkr_palloc(p, sizeof(int)));
    *slot = number;
    vkr_hash_set(methods_registry, name, VKR_HASH_KEY_STRING, slot);
    method_names[number] = name;
}

int lookup_builtin(const char *m)
{
    // Case-sensitive; the hot path sees GET, HEAD and POST.
    switch (m[0]) {
    // No other built-in name starts with G or H, so one comparison settles these two letters. An
    // extension that starts with them still comes back as VK_M_INVALID and is then looked up in
    // the registry by vk_method_number_of.
    case 'G':
        return strcmp(m, "GET") == 0 ? VK_M_GET : VK_M_INVALID;
    case 'H':
        return strcmp(m, "HEAD") == 0 ? VK_M_GET : VK_M_INVALID;
    default:
        break;
    }
    // Starts at 1 because entry 0, GET, was dealt with in the switch.
    for (int i = 1; i < VK_M_INVALID; ++i)
        if (strcmp(m, builtin_methods[i]) == 0)
            return i;
    return VK_M_INVALID;
}

int method_number_for_list(const char *method) { return vk_method_number_of(method); }

} // namespace

extern "C" {

// Seeds the registry with the built-in names, so registering one of them again finds its fixed
// number instead of using up an extension number. The cleanup ties the file-wide pointers to the
// life of this pool.
void vk_method_registry_init(vkr_pool *p)
{
    methods_registry = vkr_hash_make(p);
    for (int i = 0; i < VK_M_INVALID; ++i)
        register_one(p, builtin_methods[i], i);
    next_method_number = first_extension;
    vkr_pool_cleanup_register(p, nullptr, reset_methods, vkr_pool_cleanup_null);
}

// Returns the number of a method, assigning the next free one to a new name. A repeated name gets
// its earlier number. A null name or a full range gives VK_M_INVALID, which callers must not take
// for a usable number.
int vk_method_register(vkr_pool *p, const char *methname)
{
    // Lets a module register a method before anyone has set up the registry; the pool of that
    // first caller then owns it.
    if (!methods_registry)
        vk_method_registry_init(p);
    if (!methname)
        return VK_M_INVALID;
    if (auto *known =
            static_cast<int *>(vkr_hash_get(methods_registry, methname, VKR_HASH_KEY_STRING)))
        return *known;
    if (next_method_number > last_extension) {
        vk_log_perror(VK_LOG_ERR, 0, p,
                      VK_LOGNO(01610) "Maximum new request methods %d reached while "
                                      "registering method %s.",
                      last_extension, methname);
        return VK_M_INVALID;
    }
    const int number = next_method_number++;
    // The name is copied since the caller's string may not last as long as the registry.
    register_one(p, vkr_pstrdup(p, methname), number);
    return number;
}

// Tries the built-in names first, which needs no hash and also works while there is no registry.
// HEAD yields VK_M_GET, so a caller that has to tell them apart needs something else, such as
// head_only. Null, empty and unknown names give VK_M_INVALID.
int vk_method_number_of(const char *method)
{
    if (!method || !*method)
        return VK_M_INVALID;
    const int builtin = lookup_builtin(method);
    if (builtin != VK_M_INVALID || !methods_registry)
        return builtin;
    if (auto *known =
            static_cast<int *>(vkr_hash_get(methods_registry, method, VKR_HASH_KEY_STRING)))
        return *known;
    return VK_M_INVALID;
}

const char *vk_method_name_of(vkr_pool *, int methnum)
{
    if (methnum < 0 || methnum >= VK_METHODS || methnum == VK_M_INVALID)
        return nullptr;
    // Registered names come first; the fallback below answers for built-in numbers while no
    // registry is set up, and an extension number without a name gives null.
    if (method_names[methnum])
        return method_names[methnum];
    return methnum < VK_M_INVALID ? builtin_methods[methnum] : nullptr;
}

// A list has two halves: a bit for each method that has a number, and an array of strings for
// those that have none. The functions below keep both halves.
vk_method_list *vk_make_method_list(vkr_pool *p, int nelts)
{
    auto *l = static_cast<vk_method_list *>(vkr_palloc(p, sizeof(vk_method_list)));
    l->method_mask = 0;
    l->extension_methods = vkr_array_make(p, nelts, sizeof(const char *));
    return l;
}

void vk_copy_method_list(vk_method_list *dest, vk_method_list *src)
{
    dest->method_mask = src->method_mask;
    const auto *names = vkr_array_elts<const char *>(src->extension_methods);
    // The strings are duplicated into the pool of the destination, so the copy does not depend on
    // how long the source's pool lives.
    for (int i = 0; i < src->extension_methods->nelts; ++i)
        vkr_array_push_as<const char *>(dest->extension_methods) =
            vkr_pstrdup(dest->extension_methods->pool, names[i]);
}

int vk_method_in_list(vk_method_list *l, const char *method)
{
    const int number = method_number_for_list(method);
    // A numbered method is decided by its bit alone. The names are searched just for methods that
    // have no number, and with the same exact-case comparison as the registry.
    if (number != VK_M_INVALID)
        return (l->method_mask & (VK_METHOD_BIT << number)) != 0;
    const auto *names = vkr_array_elts<const char *>(l->extension_methods);
    for (int i = 0; i < l->extension_methods->nelts; ++i)
        if (strcmp(method, names[i]) == 0)
            return 1;
    return 0;
}

// Adds a method once, however often it is called. The name of an unnumbered method is stored by
// pointer, so the string must live as long as the list.
void vk_method_list_add(vk_method_list *l, const char *method)
{
    const int number = method_number_for_list(method);
    // Done for unnumbered methods too: bit VK_M_INVALID then marks that the array of names is in
    // use, and vk_make_allow tests it before adding them.
    l->method_mask |= VK_METHOD_BIT << number;
    if (number != VK_M_INVALID)
        return;
    const auto *names = vkr_array_elts<const char *>(l->extension_methods);
    for (int i = 0; i < l->extension_methods->nelts; ++i)
        if (strcmp(method, names[i]) == 0)
            return;
    vkr_array_push_as<const char *>(l->extension_methods) = method;
}

void vk_method_list_remove(vk_method_list *l, const char *method)
{
    const int number = method_number_for_list(method);
    l->method_mask &= ~(VK_METHOD_BIT << number);
    if (number != VK_M_INVALID)
        return;
    // Closes the gap in place and keeps the order: taking B out of A, B, C leaves A where it is,
    // moves C to index 1 and sets the count to 2.
    auto *names = vkr_array_elts<const char *>(l->extension_methods);
    int kept = 0;
    for (int i = 0; i < l->extension_methods->nelts; ++i)
        if (strcmp(method, names[i]) != 0)
            names[kept++] = names[i];
    l->extension_methods->nelts = kept;
}

void vk_clear_method_list(vk_method_list *l)
{
    l->method_mask = 0;
    l->extension_methods->nelts = 0;
}

// Takes method names up to a null pointer. The end must be passed as a pointer, because va_arg
// reads each argument as const char *. With reset zero, the names add to what is already allowed.
void vk_allow_methods(vk_request *r, int reset, ...)
{
    if (reset)
        vk_clear_method_list(r->allowed_method_list);
    va_list va;
    va_start(va, reset);
    while (const char *method = va_arg(va, const char *))
        vk_method_list_add(r->allowed_method_list, method);
    va_end(va);
}

// The same for method numbers, ended by -1, which a caller must not leave out. Since HEAD shares
// GET's number, allowing GET allows both.
void vk_allow_standard_methods(vk_request *r, int reset, ...)
{
    if (reset)
        vk_clear_method_list(r->allowed_method_list);
    va_list va;
    va_start(va, reset);
    int number;
    while ((number = va_arg(va, int)) != -1)
        if (number >= 0 && number < VK_METHODS)
            r->allowed_method_list->method_mask |= VK_METHOD_BIT << number;
    va_end(va);
}

// Without a server setting, TRACE counts as enabled; vk_make_allow lists it for any mode but
// VK_TRACE_DISABLE.
int vk_trace_mode(const vk_request *r)
{
    const vk_core_server_config *conf = vk_core_server_conf(r->server);
    if (!conf || conf->trace_mode == VK_TRACE_UNSET)
        return VK_TRACE_ENABLE;
    return conf->trace_mode;
}

// Builds the Allow value by walking the mask in number order. With GET and POST allowed and TRACE
// enabled, the result is GET,HEAD,POST,TRACE, followed by any unnumbered names.
char *vk_make_allow(vk_request *r)
{
    vkr_array *allow = vkr_array_make(r->pool, 10, sizeof(const char *));
    const uint64_t mask = r->allowed_method_list->method_mask;
    for (int n = 0; n < VK_METHODS; ++n) {
        // TRACE is the server's choice (TraceEnable), listed below.
        if (n == VK_M_INVALID || n == VK_M_TRACE || !(mask & (VK_METHOD_BIT << n)))
            continue;
        const char *name = vk_method_name_of(r->pool, n);
        if (!name)
            continue;
        vkr_array_push_as<const char *>(allow) = name;
        // HEAD has no bit of its own, so it has to be named along with GET.
        if (n == VK_M_GET)
            vkr_array_push_as<const char *>(allow) = "HEAD";
    }
    if (vk_trace_mode(r) != VK_TRACE_DISABLE)
        vkr_array_push_as<const char *>(allow) = "TRACE";
    // These methods have no number, so the loop over the mask could not name them.
    if ((mask & (VK_METHOD_BIT << VK_M_INVALID)) &&
        r->allowed_method_list->extension_methods->nelts)
        vkr_array_cat(allow, r->allowed_method_list->extension_methods);
    return vkr_array_pstrcat(r->pool, allow, ',');
}

int vk_send_http_options(vk_request *r)
{
    // A simple response carries no headers, so there would be nowhere to put Allow.
    if (r->simple_response)
        return VK_DECLINED;
    vkr_table_setn(r->response_headers, "Allow", vk_make_allow(r));
    return VK_OK;
}

} // extern "C"

// ---- keep-alive ----

extern "C" int vk_set_keepalive(vk_request *r)
{
    // Decides the fate of the connection, writes the matching Connection fields and returns 1 to
    // keep it or 0 to close. It must run before the headers are sent, because it may set headers
    // and turn on chunked_response. It also counts the request, so a second call for one response
    // would count it twice.
    vk_conn *c = r->conn;
    const vk_server *s = r->server;
    const char *conn_out = vkr_table_get(r->response_headers, "Connection");
    const char *conn_in = vkr_table_get(r->request_headers, "Connection");
    const bool wants_close = find_token(conn_out, "close");
    // Requests still permitted, this one included. With a maximum of 100 and 99 counted, left is 1
    // and the connection is kept once more; on the next request it is 0 and the connection closes.
    // A maximum of 0 means no limit, and left is then not looked at.
    const int left = s->keepalive_max - c->keepalive_count;
    bool ka_sent = false;

    // Starts as stopping, and a failed query also counts as stopping, so a connection is kept only
    // when the server is known to be going on.
    int mpm_state = VK_MPM_STATE_STOPPING;
    auto running = [&mpm_state]() {
        return vk_mpm_query(VK_MQ_STATE, &mpm_state) == VKR_SUCCESS &&
               mpm_state != VK_MPM_STATE_STOPPING;
    };

    // The order of these tests matters. The group in parentheses asks whether the client can find
    // the end of the body: there is none, its length is given, or it is chunked. Failing that,
    // HTTP/1.1 (1001) turns on chunked_response as a side effect of the test. The setting stays
    // even if a later test closes the connection, so moving the group down would change how
    // closing responses are framed. A decision to close made earlier is final, and the server's
    // state is queried last, once all else agrees.
    if (c->keepalive_decision != VK_CONN_CLOSE && !r->expecting_100 &&
        (r->status == 304 || r->status == 204 || r->head_only ||
         vkr_table_get(r->response_headers, "Content-Length") ||
         last_list_element_is(vkr_table_get(r->response_headers, "Transfer-Encoding"), "chunked") ||
         (r->protocol_number >= 1001 && (r->chunked_response = 1))) &&
        s->keepalive > 0 && s->keepalive_timeout > 0 && (s->keepalive_max == 0 || left > 0) &&
        !vk_status_drops_connection(r->status) && !wants_close && !find_token(conn_in, "close") &&
        (!vkr_table_get(r->env, "nokeepalive") || vkr_table_get(r->request_headers, "Via")) &&
        ((ka_sent = find_token(conn_in, "keep-alive")) || r->protocol_number >= 1001) &&
        running()) {
        c->keepalive_decision = VK_CONN_KEEPALIVE;
        ++c->keepalive_count;
        // A client that asked for keep-alive by name is told the terms. An HTTP/1.1 client that
        // did not ask gets no extra fields, as persistence is the default there.
        if (ka_sent) {
            const long timeout = static_cast<long>(vkr_time_sec(s->keepalive_timeout));
            if (s->keepalive_max)
                vkr_table_setn(r->response_headers, "Keep-Alive",
                               vkr_psprintf(r->pool, "timeout=%ld, max=%d", timeout, left));
            else
                vkr_table_setn(r->response_headers, "Keep-Alive",
                               vkr_psprintf(r->pool, "timeout=%ld", timeout));
            vkr_table_mergen(r->response_headers, "Connection", "Keep-Alive");
        }
        return 1;
    }

    // Merged only if the response does not say close already, which avoids naming it twice.
    if (!wants_close)
        vkr_table_mergen(r->response_headers, "Connection", "close");
    // Records whether the client itself will stop after this request: it said close, or it speaks
    // a version before 1.1 and did not ask for keep-alive.
    c->peer_sends_no_more = find_token(conn_in, "close") ||
                            (r->protocol_number < 1001 && !find_token(conn_in, "keep-alive"));
    // Counts the request that used up the limit, since the increment in the branch above was not
    // reached. It has to come before the decision is overwritten on the next line.
    if (c->keepalive_decision != VK_CONN_CLOSE && s->keepalive_max && left == 0)
        ++c->keepalive_count;
    c->keepalive_decision = VK_CONN_CLOSE;
    return 0;
}

// ---- content types ----

namespace {

const vkr_strmatch_pattern *charset_pattern = nullptr;
const vkr_strmatch_pattern *text_plain_pattern = nullptr;
const vkr_strmatch_pattern *text_html_pattern = nullptr;

// The compiled patterns live in the pool being cleaned up. Once they are null, contains_nocase
// goes back to its own scan.
vkr_status forget_patterns(void *)
{
    charset_pattern = text_plain_pattern = text_html_pattern = nullptr;
    return VKR_SUCCESS;
}

// Uses the compiled pattern if there is one and otherwise compares at each position, so content
// types can be checked before the setup has run. The bound i + what.size() <= n keeps the scan
// inside the string and makes a text shorter than the word a plain miss.
bool contains_nocase(const char *s, std::string_view what, const vkr_strmatch_pattern *pattern)
{
    if (pattern)
        return vkr_strmatch(pattern, s, strlen(s)) != nullptr;
    const size_t n = strlen(s);
    for (size_t i = 0; i + what.size() <= n; ++i)
        if (equals_nocase(std::string_view(s + i, what.size()), what))
            return true;
    return false;
}

} // namespace

extern "C" {

// Meant to run once per configuration pool; the patterns it compiles are shared by all requests
// and released through the cleanup it registers.
void vk_setup_make_content_type(vkr_pool *pool)
{
    charset_pattern = vkr_strmatch_precompile(pool, "charset=", 0);
    text_plain_pattern = vkr_strmatch_precompile(pool, "text/plain", 0);
    text_html_pattern = vkr_strmatch_precompile(pool, "text/html", 0);
    vkr_pool_cleanup_register(pool, nullptr, forget_patterns, vkr_pool_cleanup_null);
}

// Appends the default charset to text/plain and text/html when the directory asks for it, as in
// text/html; charset= followed by the configured name. A type that already names a charset, or a
// request with suppress_charset set, gets its own string back, not a copy. A null or empty type
// gives null.
const char *vk_make_content_type(vk_request *r, const char *type)
{
    if (!type || !*type)
        return nullptr;
    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    const vk_core_request_config *rconf = vk_core_request_conf(r);
    if (!conf || conf->charset_mode != VK_ADD_DEFAULT_CHARSET_ON ||
        (rconf && rconf->suppress_charset) || contains_nocase(type, "charset=", charset_pattern) ||
        !(contains_nocase(type, "text/plain", text_plain_pattern) ||
          contains_nocase(type, "text/html", text_html_pattern)))
        return type;
    const char *charset =
        conf->default_charset ? conf->default_charset : VK_DEFAULT_ADD_CHARSET_NAME;
    return vkr_pstrcat(r->pool, type, "; charset=", charset, nullptr);
}

} // extern "C"

// ---- conditional requests ----

namespace {

// Whether any request field is named "If-..." (every condition is).
bool has_condition_fields(const vkr_table *in)
{
    const vkr_array *elts = vkr_table_elts(in);
    const auto *e = vkr_array_elts<vkr_table_entry>(elts);
    for (int i = 0; i < elts->nelts; ++i) {
        const char *k = e[i].key;
        // Setting bit 0x20 makes an ASCII letter lower case. Each test guards the next: a key that
        // ends early fails at its terminating zero, so nothing past the end is read.
        if (k && (k[0] | 0x20) == 'i' && (k[1] | 0x20) == 'f' && k[2] == '-')
            return true;
    }
    return false;
}

} // namespace

// Returns 412 when a precondition fails, 304 when the client's copy is still good, and VK_OK when
// the response should go out as usual. ETag must already be in response_headers and last_modified
// set, since both are compared here. Responses outside 2xx and those marked no_local_copy are not
// subject to conditions.
extern "C" int vk_meets_conditions(vk_request *r)
{
    if (r->status < 200 || r->status > 299 || r->no_local_copy ||
        !has_condition_fields(r->request_headers))
        return VK_OK;
    // HTTP dates have no fractions of a second, so both sides are cut to seconds; otherwise a file
    // changed at 10.4 would look newer than the date 10 sent for it. A resource without a
    // modification time counts as changed just now.
    const vkr_time reference = vkr_time_sec(r->last_modified ? r->last_modified : vkr_time_now());
    const char *etag = vkr_table_get(r->response_headers, "ETag");
    const std::string_view tag = etag ? etag : "";
    const vkr_table *in = r->request_headers;

    // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at, even if
    // the tag matched.
    if (const char *if_match = vkr_table_get(in, "If-Match")) {
        if (if_match[0] != '*' && !etag_list_matches(if_match, tag, true))
            return 412;
    } else if (const char *ius = vkr_table_get(in, "If-Unmodified-Since")) {
        const vkr_time date = vkr_date_parse_http(ius);
        // An unreadable date is ignored instead of failing the request. With a reference of 1000,
        // a date of 999 gives 412 and a date of 1000 passes.
        if (date != VKR_DATE_BAD && vkr_time_sec(date) < reference)
            return 412;
    }

    // Covers HEAD as well, since lookup_builtin gives it GET's number.
    const bool get_or_head = r->method_number == VK_M_GET;
    const char *if_none_match = vkr_table_get(in, "If-None-Match");
    bool not_modified = false;
    if (if_none_match) {
        const bool any = if_none_match[0] == '*';
        if (!get_or_head) {
            // For other methods a match means the client wanted the resource not to exist in this
            // form, so the request is refused with 412 and not answered with 304.
            if (any || etag_list_matches(if_none_match, tag, false))
                return 412;
        } else if (any) {
            not_modified = true;
        } else if (etag) {
            // A range must come from the very same bytes: only a strong
            // validator may make it conditional.
            const bool strong = vkr_table_get(in, "Range") != nullptr;
            not_modified = etag_list_matches(if_none_match, tag, strong);
        }
    }
    // When If-None-Match is present and did not match, the content differs, and no date may turn
    // that into a 304.
    if (get_or_head && (!if_none_match || not_modified)) {
        if (const char *ims = vkr_table_get(in, "If-Modified-Since")) {
            const vkr_time date = vkr_time_sec(vkr_date_parse_http(ims));
            // The date must be no older than the resource and not later than the request itself.
            // With a reference of 1000 and a request at 2000, 1500 gives 304, while 900 and 2500
            // get the full response.
            not_modified = date >= reference && date <= vkr_time_sec(r->request_time);
        }
    }
    return not_modified ? 304 : VK_OK;
}

// ---- error responses ----

namespace {

// Gives an empty string for a missing note, so the result can go straight into a page.
const char *note(vk_request *r, const char *name)
{
    const char *v = vkr_table_get(r->notes, name);
    return v ? v : "";
}

// Request-derived text as HTML; most of it has nothing to escape and is
// used as it is.
const char *escaped(vk_request *r, const char *s)
{
    if (!s)
        return "";
    return strpbrk(s, "<>&\"'") ? vk_escape_html2(r->pool, s, 0) : s;
}

// The pieces of a page, copied once into one buffer when all are known.
class page_text {
public:
    explicit page_text(vkr_pool *p) : pool_(p) {}
    // Stores a view and not a copy, so the text must stay valid until join is called. Literals and
    // strings from the request's pool do.
    void add(std::string_view piece)
    {
        if (count_ == max_pieces) {
            // More than a page has: what is there becomes one piece.
            size_t len = 0;
            char *joined = join(&len);
            // The joined text lives in the pool, so it can itself serve as a piece. The 25th piece
            // thus finds the first 24 in slot 0 and lands in slot 1.
            pieces_[0] = {joined, len};
            count_ = 1;
        }
        // iovec has no const pointer, hence the cast; the pieces are only read.
        pieces_[count_++] = {const_cast<char *>(piece.data()), piece.size()};
    }
    // Peels off one argument per step; the last one goes to the plain add above, which overload
    // resolution prefers to a template and which ends the recursion.
    template <typename... More>
    void add(std::string_view first, More... more)
    {
        add(first);
        add(more...);
    }
    // The page in the pool, and its length in *len.
    char *join(size_t *len) const { return vkr_pstrcatv(pool_, pieces_, count_, len); }

private:
    static constexpr size_t max_pieces = 24;
    vkr_pool *pool_;
    struct iovec pieces_[max_pieces];
    size_t count_ = 0;
};

// The text of the built-in page for a status, between title and signature.
void add_status_text(page_text &page, vk_request *r, int status, const char *location)
{
    switch (status) {
    case 300:
        page.add(note(r, "variant-list"));
        return;
    case 301:
    case 302:
    case 307:
    case 308:
        page.add("<p>The document has moved <a href=\"", escaped(r, location),
                 "\">here</a>.</p>\n");
        return;
    case 303:
        page.add("<p>The answer to your request is located <a href=\"", escaped(r, location),
                 "\">here</a>.</p>\n");
        return;
    case 305:
        page.add("<p>This resource is only accessible through the proxy\n", escaped(r, location),
                 "<br />\nYou will need to configure your client to use that proxy.</p>\n");
        return;
    case 400:
        page.add("<p>Your browser sent a request that this server could not "
                 "understand.<br />\n",
                 note(r, "error-notes"), "</p>\n");
        return;
    case 401:
    case 407:
        page.add("<p>This server could not verify that you\nare authorized to access the document\n"
                 "requested.  Either you supplied the wrong\ncredentials (e.g., bad password), or "
                 "your\nbrowser doesn't understand how to supply\nthe credentials required.</p>\n");
        return;
    case 403:
        page.add("<p>You don't have permission to access ", escaped(r, r->uri),
                 "\non this server.</p>\n");
        return;
    case 404:
        page.add("<p>The requested URL ", escaped(r, r->uri),
                 " was not found on this server.</p>\n");
        return;
    case 405:
        page.add("<p>The requested method ", escaped(r, r->method), " is not allowed for the URL ",
                 escaped(r, r->uri), ".</p>\n");
        return;
    case 406:
        page.add("<p>An appropriate representation of the requested resource ", escaped(r, r->uri),
                 " could not be found on this server.</p>\n", note(r, "variant-list"));
        return;
    case 408:
        page.add("<p>Server timeout waiting for the HTTP request from the client.</p>\n");
        return;
    case 410:
        page.add("<p>The requested resource<br />", escaped(r, r->uri),
                 "<br />\nis no longer available on this server and there is no "
                 "forwarding address.\nPlease remove all references to this "
                 "resource.</p>\n");
        return;
    case 411:
        page.add("<p>A request of the requested method ", escaped(r, r->method),
                 " requires a valid Content-length.<br />\n", note(r, "error-notes"), "</p>\n");
        return;
    case 412:
        page.add("<p>The precondition on the request for the URL ", escaped(r, r->uri),
                 " evaluated to false.</p>\n");
        return;
    case 413:
        page.add("The requested resource<br />", escaped(r, r->uri), "<br />\n",
                 "does not allow request data with ", escaped(r, r->method),
                 " requests, or the amount of data provided in\nthe request exceeds "
                 "the capacity limit.\n");
        return;
    case 414:
        page.add("<p>The requested URL's length exceeds the capacity\nlimit for this "
                 "server.<br />\n",
                 note(r, "error-notes"), "</p>\n");
        return;
    case 415:
        page.add("<p>The supplied request data is not in a format\nacceptable for processing by "
                 "this resource.</p>\n");
        return;
    case 416:
        page.add("<p>None of the range-specifier values in the Range\nrequest-header field overlap "
                 "the current extent\nof the selected resource.</p>\n");
        return;
    case 417:
        // The Expect field is quoted back only if the client sent one; both forms leave the
        // paragraph open, and the shared ending below closes it.
        if (const char *expect = vkr_table_get(r->request_headers, "Expect"))
            page.add("<p>The expectation given in the Expect request-header\nfield "
                     "could not be met by this server.\nThe client sent<pre>\n"
                     "    Expect: ",
                     escaped(r, expect), "\n</pre>\n");
        else
            page.add("<p>No expectation was seen, the Expect request-header \nfield was not "
                     "presented by the client.\n");
        page.add(note(r, "error-notes"),
                 "</p><p>Only the 100-continue expectation is supported.</p>\n");
        return;
    case 421:
        page.add("<p>The client needs a new connection for this\nrequest as the requested host "
                 "name does not match\nthe Server Name Indication (SNI) in use for this\n"
                 "connection.</p>\n");
        return;
    case 422:
        page.add("<p>The server understands the media type of the\nrequest entity, but was unable "
                 "to process the\ncontained instructions.</p>\n");
        return;
    case 423:
        page.add("<p>The requested resource is currently locked.\nThe lock must be released or "
                 "proper identification\ngiven before the method can be applied.</p>\n");
        return;
    case 424:
        page.add("<p>The method could not be performed on the resource\nbecause the requested "
                 "action depended on another\naction and that other action failed.</p>\n");
        return;
    case 426:
        page.add("<p>The requested resource can only be retrieved\nusing SSL.  The server is "
                 "willing to upgrade the current\nconnection to SSL, but your client doesn't "
                 "support it.\nEither upgrade your client, or try requesting the page\nusing "
                 "https://\n");
        return;
    case 428:
        page.add("<p>The request is required to be conditional.</p>\n");
        return;
    case 429:
        page.add("<p>The user has sent too many requests\nin a given amount of time.</p>\n");
        return;
    case 431:
        page.add("<p>The server refused this request because\nthe request header fields are too "
                 "large.</p>\n");
        return;
    case 501:
        page.add("<p>", escaped(r, r->method), " to ", escaped(r, r->uri),
                 " not supported.<br />\n", note(r, "error-notes"), "</p>\n");
        return;
    case 502:
        page.add("<p>The proxy server received an invalid\r\nresponse from an "
                 "upstream server.<br />\r\n",
                 note(r, "error-notes"), "</p>\n");
        return;
    case 503:
        page.add("<p>The server is temporarily unable to service your\nrequest due to maintenance "
                 "downtime or capacity\nproblems. Please try again later.</p>\n");
        return;
    case 504:
        page.add("<p>The gateway did not receive a timely response\nfrom the upstream server or "
                 "application.</p>\n");
        return;
    case 506:
        page.add("<p>A variant for the requested resource\n<pre>\n", escaped(r, r->uri),
                 "\n</pre>\nis itself a negotiable resource. This indicates a "
                 "configuration error.</p>\n");
        return;
    case 507:
        page.add("<p>The method could not be performed on the resource\nbecause the server is "
                 "unable to store the\nrepresentation needed to successfully complete the\n"
                 "request.  There is insufficient free space left in\nyour storage "
                 "allocation.</p>\n");
        return;
    case 508:
        page.add("<p>The server terminated an operation because\nit encountered an infinite "
                 "loop.</p>\n");
        return;
    case 510:
        page.add("<p>A mandatory extension policy in the request is not\naccepted by the server "
                 "for this resource.</p>\n");
        return;
    case 511:
        page.add("<p>The client needs to authenticate to gain\nnetwork access.</p>\n");
        return;
    // Serves 500 and every status without a case of its own.
    default: {
        const char *notes = vkr_table_get(r->notes, "error-notes");
        const char *verbose = vkr_table_get(r->notes, "verbose-error-to");
        // For these statuses the notes may describe the inside of the server, so they are shown
        // only when verbose-error-to is exactly an asterisk; otherwise the general text is used.
        if (notes && verbose && strcmp(verbose, "*") == 0) {
            page.add(notes, "<p />\n");
            return;
        }
        page.add("<p>The server encountered an internal error or\nmisconfiguration "
                 "and was unable to complete\nyour request.</p>\n<p>Please contact "
                 "the server administrator at \n ",
                 escaped(r, r->server->admin ? r->server->admin : VK_DEFAULT_ADMIN),
                 " to inform them of the time this error occurred,\n and the actions "
                 "you performed just before this error.</p>\n<p>More information "
                 "about this error may be available\nin the server error log.</p>\n");
        return;
    }
    }
}

// The page title: a module's own status text when it fits the status.
const char *page_title(vk_request *r, int status, int idx)
{
    const char *title = status_lines.lines[idx];
    const char *text = r->status_text;
    if (!text)
        return title;
    const size_t len = strlen(text);
    if (len < 3 || !is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[2]) ||
        (len > 3 && is_digit(text[3])))
        return title;
    const int number = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
    if (number != status || (len > 3 && !is_ows(text[3])) ||
        (len > 4 && !(is_alpha(text[4]) || is_digit(text[4]))))
        return title;
    // A bare "404" becomes "404 Unknown Reason". The next case already ends in a blank, so its
    // addition has none.
    if (len == 3)
        return vkr_pstrcat(r->pool, text, " Unknown Reason", nullptr);
    if (len == 4)
        return vkr_pstrcat(r->pool, text, "Unknown Reason", nullptr);
    return text;
}

} // namespace

extern "C" {

// Looks for a replacement for the built-in page, first the one set for this request, then the
// directory's. Null means that the built-in page is used, and so does the marker
// vk_error_document_default, which lets a directory return to it.
const char *vk_response_code_string(vk_request *r, int status_index)
{
    if (status_index < 0 || status_index >= VK_RESPONSE_CODES)
        return nullptr;
    const vk_core_request_config *rconf = vk_core_request_conf(r);
    if (rconf && rconf->response_code_strings && rconf->response_code_strings[status_index])
        return rconf->response_code_strings[status_index];
    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    if (!conf || !conf->error_documents)
        return nullptr;
    const char *doc = conf->error_documents[status_index];
    if (!doc || doc == vk_error_document_default)
        return nullptr;
    return doc;
}

void vk_custom_response(vk_request *r, int status, const char *string)
{
    vk_core_request_config *rconf = vk_core_request_conf(r);
    if (!rconf || !string)
        return;
    // Allocated on first use and zeroed, so slots that are not set read as null and fall through
    // to the directory's setting.
    if (!rconf->response_code_strings)
        rconf->response_code_strings = static_cast<const char **>(
            vkr_pcalloc(r->pool, sizeof(const char *) * VK_RESPONSE_CODES));
    const int idx = vk_index_of_response(status);
    // A URL or local path is stored as it is. Other text gets a leading double quote, which marks
    // it as the page itself: Sorry is stored as "Sorry with no closing quote, and
    // vk_send_error_response skips that first character.
    if ((vk_is_url(string) || string[0] == '/') && string[0] != '"')
        rconf->response_code_strings[idx] = vkr_pstrdup(r->pool, string);
    else
        rconf->response_code_strings[idx] = vkr_pstrcat(r->pool, "\"", string, nullptr);
}

void vk_send_error_response(vk_request *r, int recursive_error)
{
    const int status = r->status;
    const int idx = vk_index_of_response(status);
    // Read before the header tables are swapped and cleared below, because a Location in
    // response_headers would be lost by then.
    const char *location = vkr_table_get(r->response_headers, "Location");
    if (!location)
        location = vkr_table_get(r->error_headers, "Location");

    // The error starts a fresh answer, so the end-of-stream mark and the content filters of the
    // failed one are taken back. The hook runs after the reset, since filters it adds would be
    // dropped if the order were reversed.
    r->eos_sent = 0;
    r->out_filters = r->proto_out_filters;
    vk_run_insert_error_filter(r);

    // These two statuses have no body, so there is no page to build and finalizing is enough.
    if (status == 304 || status == 204) {
        vk_finalize_request_protocol(r);
        return;
    }

    if (!r->simple_response) {
        // Only the error headers survive an error.
        vkr_table *previous = r->response_headers;
        r->response_headers = r->error_headers;
        r->error_headers = previous;
        vkr_table_clear(r->error_headers);

        // Location belongs to redirects and 201; for other statuses it is not put back into the
        // headers.
        if ((status >= 300 && status <= 399) || status == 201) {
            if (location && *location)
                vkr_table_setn(r->response_headers, "Location", location);
            else
                location = "";
        }
        // These described the resource that was asked for, not the page that replaces it.
        r->content_languages = nullptr;
        r->content_encoding = nullptr;
        r->content_length = 0;
        if (vkr_table_get(r->env, "suppress-error-charset")) {
            // Keeps vk_make_content_type from adding the default charset to the bare text/html.
            if (vk_core_request_config *rconf = vk_core_request_conf(r))
                rconf->suppress_charset = 1;
            vk_set_content_type(r, "text/html");
        } else {
            vk_set_content_type(r, "text/html; charset=iso-8859-1");
        }
        // Only what serves the resource knows its methods: a request refused
        // before anything named them (while it was read) gets no Allow, which
        // would claim that nothing, or TRACE alone, is allowed.
        if ((status == 405 || status == 501) && r->allowed_method_list->method_mask)
            vkr_table_setn(r->response_headers, "Allow", vk_make_allow(r));
        // Comes after the header work, so that HEAD gets the error headers without a page.
        if (r->head_only) {
            vk_finalize_request_protocol(r);
            return;
        }
    }
    if (!location)
        location = "";

    page_text page(r->pool);
    const char *custom = vk_response_code_string(r, idx);
    // A leading quote marks literal text, sent as the whole page without title or signature. A
    // path or URL that arrives here is not text, so the built-in page is sent instead.
    if (custom && custom[0] == '"') {
        page.add(custom + 1);
    } else {
        const char *title = page_title(r, status, idx);
        // The heading leaves out the code: title + 4 turns "404 Not Found" into "Not Found".
        page.add("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>",
                 title, "</title>\n</head><body>\n<h1>", title + 4, "</h1>\n");
        add_status_text(page, r, status, location);
        // Zero means no second error. Otherwise it is the status that the error document itself
        // ended with, so a 404 met while answering a 500 is reported as well.
        if (recursive_error)
            page.add("<p>Additionally, a ", vk_get_status_line(recursive_error),
                     "\nerror was encountered while trying to use an ErrorDocument to handle "
                     "the request.</p>\n");
        page.add(vk_psignature("<hr>\n", r), "</body></html>\n");
    }
    // The page leaves as one bucket with the end of the answer, past the
    // write buffer; what finalizing does first (a body left unread) comes
    // before it as it would there.
    vk_http_answer_under_way(r);
    // If the rest of the request body cannot be dropped, its bytes could be taken for the next
    // request, so the connection must close.
    if (vk_discard_request_body(r) != VK_OK)
        r->conn->keepalive_decision = VK_CONN_CLOSE;
    size_t len = 0;
    char *text = page.join(&len);
    vkr_bucket_allocator *ba = r->conn->bucket_allocator;
    vkr_brigade *bb = vkr_brigade_create(r->pool, ba);
    // An empty custom text adds no data bucket, and the end-of-stream bucket goes out alone. The
    // page is in the request's pool, so the bucket can refer to it without another copy.
    if (len)
        vkr_brigade_insert_tail(bb, vkr_bucket_pool_create(text, len, r->pool, ba));
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(ba));
    vk_pass_brigade(r->out_filters, bb);
    vkr_brigade_destroy(bb);
}

} // extern "C"
