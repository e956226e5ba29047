// The CGI/1.1 environment of a request and the readers of the header
// block a script prints before its body.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_http.h"
#include "vk_identity.h"
#include "vk_log.h"
#include "vk_names.h"
#include "vk_protocol.h"
#include "vk_request.h"
#include "vk_script.h"
#include "vk_util.h"
#include "vkr_strings.h"
#include "vkr_uri.h"

VK_LOG_USE_MODULE(core);

namespace {

// Used only when neither the request's environment nor the server's own has a PATH.
constexpr const char *kDefaultPath = "/bin:/usr/bin:/usr/ucb:/usr/bsd:/usr/local/bin";

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 may have.
bool is_alnum(unsigned char c) { return std::isalnum(c) != 0; }

// "HTTP_" and the header name upper-cased with '-' as '_'; NULL for a name
// that holds anything but letters, digits and '-'.
const char *header_to_env(vkr_pool *p, const char *name)
{
    const size_t n = strlen(name);
    // Five bytes for the prefix, n for the name and one for the NUL. Accept-Language becomes
    // HTTP_ACCEPT_LANGUAGE.
    char *out = static_cast<char *>(vkr_palloc(p, n + 6));
    memcpy(out, "HTTP_", 5);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // An underscore in the name ends in the null return. Otherwise X_Foo and X-Foo would both
        // become HTTP_X_FOO and could not be told apart.
        if (is_alnum(c))
            out[5 + i] = static_cast<char>(std::toupper(c));
        else if (c == '-')
            out[5 + i] = '_';
        else
            return nullptr;
    }
    out[5 + n] = '\0';
    return out;
}

void not_exported(vk_request *r, const char *name)
{
    vk_log_rerror(VK_LOG_TRACE1, 0, r, "Not exporting header with invalid name as envvar: %s",
                  vk_escape_logitem(r->pool, name));
}

// Log levels set for the request take the place of the server's.
int log_level_for(const vk_request *r, int module_index)
{
    const vk_log_levels *levels = r->log_config ? r->log_config : &r->server->log;
    return vk_get_module_loglevel(levels, module_index);
}

int copy_cookie(void *rec, const char *key, const char *value)
{
    vkr_table_add(static_cast<vkr_table *>(rec), key, value);
    return 1;
}

// ---- line readers ----

int read_file_line(char *buf, int len, void *data)
{
    // The three readers share one contract with the scanner: -1 for a timeout, 0 when nothing more
    // can be read, otherwise the number of characters stored.
    const vkr_status rv = vkr_file_gets(buf, len, static_cast<vkr_file *>(data));
    if (rv == VKR_STATUS_TIMEUP)
        return -1;
    if (rv != VKR_SUCCESS)
        return 0;
    return static_cast<int>(strlen(buf));
}

// Bytes from the head of the brigade up to a newline; carriage returns
// are dropped, buckets used up are deleted.
int read_brigade_line(char *buf, int len, void *data)
{
    // The brigade itself keeps the reading position. Each call starts at its head, so once the
    // blank line has been read, what is left in it is the body.
    auto *bb = static_cast<vkr_brigade *>(data);
    int stored = 0;
    bool done = false;
    while (!done && stored < len - 1 && !vkr_brigade_empty(bb)) {
        vkr_bucket *e = vkr_brigade_first(bb);
        // The end-of-stream bucket is left in place, so another call stops at it again and returns
        // 0.
        if (vkr_bucket_is_eos(e))
            break;
        const char *bytes = nullptr;
        size_t n = 0;
        const vkr_status rv = vkr_bucket_read(e, &bytes, &n, VKR_BLOCK_READ);
        if (rv == VKR_STATUS_TIMEUP)
            return -1;
        if (rv != VKR_SUCCESS)
            break;
        size_t used = 0;
        // One byte is kept back for the NUL. A line that is too long is returned in pieces, and
        // the scanner notices the missing newline.
        while (used < n && stored < len - 1) {
            const char c = bytes[used++];
            if (c == '\r')
                continue;
            buf[stored++] = c;
            if (c == '\n') {
                done = true;
                break;
            }
        }
        // Splitting puts the unread bytes in a bucket of their own, so that deleting the head
        // drops only what was used. For "A: b\nbody" the split is at 5 and "body" stays.
        if (used < n)
            vkr_bucket_split(e, used);
        vkr_bucket_delete(vkr_brigade_first(bb));
    }
    buf[stored] = '\0';
    return stored;
}

// Reading position of read_string_line between calls: current is the next unread character, used
// the number of strings taken from the argument list so far.
struct string_list {
    va_list args;
    const char *current;
    int used;
};

int read_string_line(char *buf, int len, void *data)
{
    auto *list = static_cast<string_list *>(data);
    int stored = 0;
    while (stored < len - 1) {
        // Moving on to the next string does not end the line, so "Foo: " followed by "bar\n" is
        // read as one header line.
        if (!list->current || !*list->current) {
            list->current = va_arg(list->args, const char *);
            if (!list->current)
                break;
            ++list->used;
            continue;
        }
        const char c = *list->current++;
        buf[stored++] = c;
        if (c == '\n')
            break;
    }
    buf[stored] = '\0';
    return stored;
}

int scan_strings(vk_request *r, char *buffer, int module_index, const char **termch, int *termarg,
                 va_list args)
{
    string_list list;
    // The scan advances its own copy of the list. The caller's args stay as they were and the
    // caller still ends them itself.
    va_copy(list.args, args);
    list.current = nullptr;
    list.used = 0;
    const int status =
        vk_scan_script_header_err_core_ex(r, buffer, read_string_line, &list, module_index);
    va_end(list.args);
    // Tells the caller where reading stopped. After the single string "A: b\n\nbody" has been
    // scanned, *termch points at "body" and *termarg is 1.
    if (termch)
        *termch = list.current;
    if (termarg)
        *termarg = list.used;
    return status;
}

} // namespace

extern "C" {

// Builds the null-terminated array of NAME=value strings that a new process takes as its
// environment. The array and its strings live in the pool.
char **vk_create_environment(vkr_pool *p, vkr_table *t)
{
    const vkr_array *elts = vkr_table_elts(t);
    const auto *entries = vkr_array_elts<vkr_table_entry>(elts);
    // Two entries more than the table holds: one for TZ and one for the closing null.
    char **env = static_cast<char **>(vkr_palloc(p, (elts->nelts + 2) * sizeof(char *)));
    int j = 0;
    const char *tz = getenv("TZ");
    // The server's own time zone is passed on unless the table already sets one.
    if (tz && !vkr_table_get(t, "TZ"))
        env[j++] = vkr_pstrcat(p, "TZ=", tz, nullptr);
    for (int i = 0; i < elts->nelts; ++i) {
        if (!entries[i].key)
            continue;
        char *name = vkr_pstrdup(p, entries[i].key);
        // Characters that cannot stand in a variable name become underscores, and so does a
        // leading digit: 1A-B turns into _A_B. This works on a copy, so the table's key is not
        // changed.
        for (char *c = name; *c; ++c)
            if ((c == name && std::isdigit(static_cast<unsigned char>(*c))) ||
                !is_alnum(static_cast<unsigned char>(*c)))
                *c = '_';
        env[j++] = vkr_pstrcat(p, name, "=", entries[i].val ? entries[i].val : "", nullptr);
    }
    env[j] = nullptr;
    return env;
}

// Adds what is known about the headers, the server, the connection and any earlier redirect.
// r->conn may be null: the address and port then fall back to empty or are left out.
void vk_add_common_vars(vk_request *r)
{
    const auto *headers = vkr_array_elts<vkr_table_entry>(vkr_table_elts(r->request_headers));
    const int header_count = vkr_table_elts(r->request_headers)->nelts;
    // An empty environment is filled directly. Otherwise the variables are gathered in a table of
    // their own and overlapped onto r->env at the end.
    const bool direct = vkr_is_empty_table(r->env);
    vkr_table *e = direct ? r->env : vkr_table_make(r->pool, header_count + 25);

    for (int i = 0; i < header_count; ++i) {
        const char *name = headers[i].key;
        if (!name || !headers[i].val)
            continue;
        // CGI gives these two headers names without the HTTP_ prefix, so they are taken out before
        // the general rule.
        if (!vkr_cstr_casecmp(name, "Content-type")) {
            vkr_table_addn(e, "CONTENT_TYPE", headers[i].val);
        } else if (!vkr_cstr_casecmp(name, "Content-length")) {
            vkr_table_addn(e, "CONTENT_LENGTH", headers[i].val);
        } else if (!vkr_cstr_casecmp(name, "Authorization") ||
                   !vkr_cstr_casecmp(name, "Proxy-Authorization")) {
            continue; // credentials stay with the server
        } else if (!vkr_cstr_casecmp(name, "Proxy")) {
            // HTTP_PROXY would be read as a proxy setting by the script's
            // own HTTP clients.
            not_exported(r, name);
        } else if (const char *var = header_to_env(r->pool, name)) {
            vkr_table_addn(e, var, headers[i].val);
        } else {
            not_exported(r, name);
        }
    }

    // A PATH already set for the request goes before the one of the server process.
    const char *path = vkr_table_get(r->env, "PATH");
    if (!path)
        path = getenv("PATH");
    // Copied because the memory behind getenv may change when the environment does.
    vkr_table_addn(e, "PATH", vkr_pstrdup(r->pool, path ? path : kDefaultPath));
    if (const char *ld = getenv("LD_LIBRARY_PATH"))
        vkr_table_addn(e, "LD_LIBRARY_PATH", vkr_pstrdup(r->pool, ld));

    vk_conn *c = r->conn;
    vkr_table_addn(e, "SERVER_SIGNATURE", vk_psignature("", r));
    vkr_table_addn(e, "SERVER_SOFTWARE", vk_get_server_banner());
    const char *server_name = vk_get_server_name_for_url(r);
    vkr_table_addn(e, "SERVER_NAME", vk_escape_html(r->pool, server_name ? server_name : ""));
    vkr_table_addn(e, "SERVER_ADDR", c && c->local_ip_text ? c->local_ip_text : "");
    vkr_table_addn(e, "SERVER_PORT",
                   vkr_psprintf(r->pool, "%u", static_cast<unsigned>(vk_get_server_port(r))));
    if (c) {
        if (const char *host = vk_get_remote_host(c, r->dir_config, VK_REMOTE_HOST, nullptr))
            vkr_table_addn(e, "REMOTE_HOST", host);
    }
    vkr_table_addn(e, "REMOTE_ADDR", r->client_ip ? r->client_ip : "");
    const char *document_root = vk_document_root(r);
    vkr_table_addn(e, "DOCUMENT_ROOT", document_root ? document_root : "");
    const char *scheme = vk_run_http_scheme(r);
    vkr_table_addn(e, "REQUEST_SCHEME", scheme ? scheme : "http");
    const vk_core_request_config *rc = vk_core_request_conf(r);
    vkr_table_addn(e, "CONTEXT_PREFIX", rc && rc->context_prefix ? rc->context_prefix : "");
    // Falls back to the document root, and to an empty string when that is missing too.
    vkr_table_addn(e, "CONTEXT_DOCUMENT_ROOT",
                   rc && rc->context_document_root ? rc->context_document_root
                                                   : (document_root ? document_root : ""));
    vkr_table_addn(e, "SERVER_ADMIN", r->server->admin ? r->server->admin : VK_DEFAULT_ADMIN);

    const char *script = r->filename ? r->filename : "";
    // Only with this note is the query cut off, so "/app.php?x=1" becomes "/app.php". Without it a
    // question mark is kept as part of the file name.
    if (vkr_table_get(r->notes, "proxy-noquery")) {
        if (const char *q = strchr(script, '?'))
            script = vkr_pstrmemdup(r->pool, script, static_cast<size_t>(q - script));
    }
    vkr_table_addn(e, "SCRIPT_FILENAME", script);

    // The request's client address goes before the address of the connection's peer. With neither,
    // REMOTE_PORT is not added.
    if (r->client_addr)
        vkr_table_addn(e, "REMOTE_PORT", vkr_psprintf(r->pool, "%u", r->client_addr->port));
    else if (c && c->peer_address)
        vkr_table_addn(e, "REMOTE_PORT", vkr_psprintf(r->pool, "%u", c->peer_address->port));
    if (r->user) {
        vkr_table_addn(e, "REMOTE_USER", r->user);
    } else {
        // Walks back through the redirects to the nearest request that had a user. The different
        // variable name lets a script tell that login from one made for this request.
        for (const vk_request *prev = r->redirect_prev; prev; prev = prev->redirect_prev) {
            if (prev->user) {
                vkr_table_addn(e, "REDIRECT_REMOTE_USER", prev->user);
                break;
            }
        }
    }
    if (r->auth_scheme)
        vkr_table_addn(e, "AUTH_TYPE", r->auth_scheme);
    if (const char *ident = vk_get_remote_logname(r))
        vkr_table_addn(e, "REMOTE_IDENT", ident);
    // Only the request directly before this one is looked at here, unlike the search for a user
    // above.
    if (const vk_request *prev = r->redirect_prev) {
        if (prev->args)
            vkr_table_addn(e, "REDIRECT_QUERY_STRING", prev->args);
        if (prev->uri)
            vkr_table_addn(e, "REDIRECT_URL", prev->uri);
    }

    if (!direct)
        vkr_table_overlap(r->env, e, VKR_OVERLAP_TABLES_SET);
}

// Finds where the path info begins in the URI by comparing both from the end. For "/cgi/a.cgi/x/y"
// and "/x/y" the result is 10, the length of "/cgi/a.cgi".
int vk_find_path_info(const char *uri, const char *path_info)
{
    int lu = static_cast<int>(strlen(uri));
    int lp = static_cast<int>(strlen(path_info));
    // In the example the loop stops with lu at 9, the last character of the script name, because
    // lp has run out.
    while (lu-- && lp-- && uri[lu] == path_info[lp]) {
        if (path_info[lp] == '/') {
            // A run of slashes in the URI counts as the single slash in the path info, so
            // "a.cgi//x" still matches "/x".
            while (lu && uri[lu - 1] == '/')
                --lu;
        }
    }
    // lu is -1 when the whole URI was used up, and must be a valid index again before the next
    // loop reads from it.
    if (lu == -1)
        lu = 0;
    // Moves forward to the next slash or the end, so the cut never falls inside a path segment.
    while (uri[lu] != '\0' && uri[lu] != '/')
        ++lu;
    return lu;
}

void vk_add_cgi_vars(vk_request *r)
{
    vkr_table *e = r->env;
    vkr_table_setn(e, "GATEWAY_INTERFACE", "CGI/1.1");
    vkr_table_setn(e, "SERVER_PROTOCOL", r->protocol ? r->protocol : "");
    vkr_table_setn(e, "REQUEST_METHOD", r->method ? r->method : "");
    vkr_table_setn(e, "QUERY_STRING", r->args ? r->args : "");

    const char *request_uri = "";
    if (r->request_line) {
        const char *p = r->request_line;
        // The first word, the method, is skipped and the second kept: "GET /a?b=1 HTTP/1.1" gives
        // "/a?b=1", just as the client sent it.
        vk_getword_white(r->pool, &p);
        request_uri = vk_getword_white(r->pool, &p);
    }
    vkr_table_setn(e, "REQUEST_URI", request_uri);

    const char *uri = r->uri ? r->uri : "";
    // For a request with the protocol INCLUDED the URI is not cut: SCRIPT_NAME is all of it, and
    // PATH_INFO is added beside it.
    const bool included = r->protocol && strcmp(r->protocol, "INCLUDED") == 0;
    if (!included && r->path_info && *r->path_info) {
        const int at = vk_find_path_info(uri, r->path_info);
        vkr_table_setn(e, "SCRIPT_NAME", vkr_pstrmemdup(r->pool, uri, static_cast<size_t>(at)));
        vkr_table_setn(e, "PATH_INFO", r->path_info);
    } else {
        vkr_table_setn(e, "SCRIPT_NAME", uri);
        if (included && r->path_info && *r->path_info)
            vkr_table_setn(e, "PATH_INFO", r->path_info);
    }

    // The file the path info would name if it were a URI of its own.
    if (r->path_info && *r->path_info) {
        // The path info is escaped first because the lookup takes a URI. It then runs as a
        // subrequest, which finds the file name by the server's usual mapping.
        vk_request *sub = vk_sub_req_lookup_uri(vk_escape_uri(r->pool, r->path_info), r, nullptr);
        if (sub && sub->filename)
            vkr_table_setn(
                e, "PATH_TRANSLATED",
                vkr_pstrcat(r->pool, sub->filename, sub->path_info ? sub->path_info : "", nullptr));
        // Destroyed only now, after its file name has been joined into a string from r->pool that
        // outlives it.
        if (sub)
            vk_destroy_sub_req(sub);
    }
}

// Splits the query string into names and values. "a=1&b&&c=" gives a the value "1", b the value
// "1" and c an empty one, and the empty pair is skipped.
vkr_table *vk_args_to_table(vk_request *r)
{
    vkr_table *t = vkr_table_make(r->pool, 10);
    if (!r->args)
        return t;
    const char *args = r->args;
    while (*args) {
        char *pair = vk_getword_nulls(r->pool, &args, '&');
        if (!*pair)
            continue;
        const char *rest = pair;
        char *name = vk_getword_nulls(r->pool, &rest, '=');
        // Looked up in the whole pair, because an empty rest alone cannot tell "c=" from "c".
        const bool has_value = strchr(pair, '=') != nullptr;
        char *value = has_value ? vkr_pstrdup(r->pool, rest) : vkr_pstrdup(r->pool, "1");
        // Decoding comes after splitting, so an encoded & or = inside a value does not act as a
        // separator.
        vk_unescape_urlencoded(name);
        vk_unescape_urlencoded(value);
        vkr_table_setn(t, name, value);
    }
    return t;
}

// Reads header lines until a blank one and applies them to the request. Returns 500 for bad or
// missing headers, 504 for a timeout, and otherwise VK_OK or the status from vk_meets_conditions.
// A buffer passed in must hold VK_SCRIPT_HEADER_BUFFER bytes, as the readers are given that size.
int vk_scan_script_header_err_core_ex(vk_request *r, char *buffer, vk_script_line_fn *getline,
                                      void *data, int module_index)
{
    char local[VK_SCRIPT_HEADER_BUFFER];
    char *w = buffer ? buffer : local;
    const char *script = r->filename ? vkr_filepath_name_get(r->filename) : "";
    const bool trace = log_level_for(r, module_index) >= VK_LOG_TRACE1;

    // Cookies already set for the request are copied in first, since this table replaces all of
    // them at the end.
    vkr_table *cookies = vkr_table_make(r->pool, 2);
    vkr_table_do(copy_cookie, cookies, r->error_headers, "Set-Cookie", nullptr);
    // Headers without special handling wait here until the blank line, so a block that breaks off
    // does not leave them in error_headers.
    vkr_table *merge = vkr_table_make(r->pool, 10);
    bool first_line = true;
    bool saw_status = false;

    auto drain = [&] {
        // Without a buffer from the caller the remaining output is read and dropped. With one it
        // is left unread.
        if (!buffer) {
            // Kept apart from w, because the message logged afterwards still quotes the bad line
            // in w.
            char rest[VK_SCRIPT_HEADER_BUFFER];
            while (getline(rest, sizeof(rest), data) > 0) {
            }
        }
    };
    auto malformed = [&](const char *why) {
        drain();
        vk_log_rerror(VK_LOG_ERR | VK_LOG_TOCLIENT, 0, r,
                      "malformed header from script '%s': Bad header: %.30s", script, why);
        return 500;
    };

    for (;;) {
        const int n = getline(w, VK_SCRIPT_HEADER_BUFFER, data);
        if (n < 0) {
            vk_log_rerror(VK_LOG_ERR | VK_LOG_TOCLIENT, VKR_STATUS_TIMEUP, r,
                          "Script timed out before returning headers: %s", script);
            return 504;
        }
        // Zero before the blank line means that the header block never ended. Only the wording
        // depends on whether a line had been read.
        if (n == 0) {
            vk_log_rerror(VK_LOG_ERR | VK_LOG_TOCLIENT, 0, r, "%s: %s",
                          first_line ? "End of script output before headers"
                                     : "Premature end of script headers",
                          script);
            return 500;
        }
        // A line that filled the buffer without ending, or one holding a
        // NUL, is not a header line: reading on would take its rest as one.
        if (memchr(w, '\0', static_cast<size_t>(n)) ||
            (n >= VK_SCRIPT_HEADER_BUFFER - 1 && w[n - 1] != '\n'))
            return malformed(w);

        size_t len = static_cast<size_t>(n);
        // The newline goes first, then a carriage return before it, so that a line of just "\r\n"
        // becomes empty and ends the headers.
        if (len && w[len - 1] == '\n')
            w[--len] = '\0';
        if (len && w[len - 1] == '\r')
            w[--len] = '\0';
        if (trace) {
            if (first_line)
                vk_log_rerror(VK_LOG_TRACE4, 0, r, "Headers from script '%s':", script);
            vk_log_rerror(VK_LOG_TRACE4, 0, r, "  %s", w);
        }
        first_line = false;

        if (w[0] == '\0') {
            int cond = VK_OK;
            // Conditions are checked only for a GET where the script gave no status of its own,
            // since an explicit Status must stand.
            if (!saw_status && r->method_number == VK_M_GET)
                cond = vk_meets_conditions(r);
            vkr_table_overlap(r->error_headers, merge, VKR_OVERLAP_TABLES_MERGE);
            // The old cookies are removed first because the table already starts with copies of
            // them, and they would be sent twice otherwise. They are kept out of the merge above
            // since Set-Cookie lines cannot be joined into one.
            if (!vkr_is_empty_table(cookies)) {
                vkr_table_unset(r->error_headers, "Set-Cookie");
                r->error_headers = vkr_table_overlay(r->pool, r->error_headers, cookies);
            }
            return cond;
        }

        char *colon = strchr(w, ':');
        // The colon is the only thing asked of a line here. Cutting the line at it turns the front
        // of w into the name.
        if (!colon)
            return malformed(w);
        *colon = '\0';
        const char *name = w;
        char *value = colon + 1;
        while (*value == ' ' || *value == '\t')
            ++value;

        if (!vkr_cstr_casecmp(name, "Content-type")) {
            char *end = value + strlen(value);
            while (end > value && std::isspace(static_cast<unsigned char>(end[-1])))
                *--end = '\0';
            // Copied to the pool because value points into w, which the next line overwrites.
            char *type = vkr_pstrdup(r->pool, value);
            vk_content_type_tolower(type);
            vk_set_content_type(r, type);
        } else if (!vkr_cstr_casecmp(name, "Status")) {
            saw_status = true;
            // atoi stops at the first character that is not a digit: "404 Not Found" sets the
            // status to 404, while the status text keeps the whole value.
            r->status = atoi(value);
            r->status_text = vkr_pstrdup(r->pool, value);
            if (r->status < 100 || r->status > 599)
                vk_log_rerror(VK_LOG_ERR | VK_LOG_TOCLIENT, 0, r,
                              "Invalid status line from script '%s': %.30s", script, value);
            else
                vk_log_rerror(VK_LOG_TRACE1, 0, r, "Status line from script '%s': %.30s", script,
                              value);
        } else if (!vkr_cstr_casecmp(name, "Location") ||
                   !vkr_cstr_casecmp(name, "Content-Length") ||
                   !vkr_cstr_casecmp(name, "Content-Range") ||
                   !vkr_cstr_casecmp(name, "Transfer-Encoding") ||
                   !vkr_cstr_casecmp(name, "ETag")) {
            vkr_table_set(r->response_headers, name, value);
        } else if (!vkr_cstr_casecmp(name, "Last-Modified")) {
            // The date first updates the request's modification time and the header is then made
            // from that, so the order matters. The conditions checked at the blank line come later
            // still.
            vk_update_mtime(r, vkr_date_parse_http(value));
            vk_set_last_modified(r);
        } else if (!vkr_cstr_casecmp(name, "Set-Cookie")) {
            vkr_table_add(cookies, name, value);
        } else {
            vkr_table_add(merge, name, value);
        }
    }
}

int vk_scan_script_header_err_core(vk_request *r, char *buffer, vk_script_line_fn *getline,
                                   void *data)
{
    return vk_scan_script_header_err_core_ex(r, buffer, getline, data, VK_LOG_MODULE_INDEX);
}

// Reads from a file by way of read_file_line, and logs under this file's own module index. The _ex
// form lets the caller name the module.
int vk_scan_script_header_err(vk_request *r, vkr_file *f, char *buffer)
{
    return vk_scan_script_header_err_core_ex(r, buffer, read_file_line, f, VK_LOG_MODULE_INDEX);
}

int vk_scan_script_header_err_ex(vk_request *r, vkr_file *f, char *buffer, int module_index)
{
    return vk_scan_script_header_err_core_ex(r, buffer, read_file_line, f, module_index);
}

// Consumes the header lines from bb, so on success the caller can pass on what remains as the
// body.
int vk_scan_script_header_err_brigade(vk_request *r, vkr_brigade *bb, char *buffer)
{
    return vk_scan_script_header_err_core_ex(r, buffer, read_brigade_line, bb, VK_LOG_MODULE_INDEX);
}

int vk_scan_script_header_err_brigade_ex(vk_request *r, vkr_brigade *bb, char *buffer,
                                         int module_index)
{
    return vk_scan_script_header_err_core_ex(r, buffer, read_brigade_line, bb, module_index);
}

// The strings follow as variable arguments and must end with a null pointer, which is how
// read_string_line finds the end. termch and termarg may be null when the stopping place is of no
// interest.
int vk_scan_script_header_err_strs(vk_request *r, char *buffer, const char **termch, int *termarg,
                                   ...)
{
    va_list args;
    va_start(args, termarg);
    const int status = scan_strings(r, buffer, VK_LOG_MODULE_INDEX, termch, termarg, args);
    va_end(args);
    return status;
}

int vk_scan_script_header_err_strs_ex(vk_request *r, char *buffer, int module_index,
                                      const char **termch, int *termarg, ...)
{
    va_list args;
    va_start(args, termarg);
    const int status = scan_strings(r, buffer, module_index, termch, termarg, args);
    va_end(args);
    return status;
}

} // extern "C"
