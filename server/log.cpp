// The error log: deciding whether a message passes the level in effect,
// building its line in the default layout or an ErrorLogFormat layout,
// writing it to the server's target (a file, a log program's pipe or
// syslog, else standard error), log ids, and the standard error stream
// that start-up messages go to.
//
// A line is built in stack buffers: logging allocates nothing from the heap
// and takes no lock, so concurrent threads only meet in the one write call
// of each line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_time.h"
#include "vk_util.h"

VK_LOG_USE_MODULE(core);

extern "C" {
int vk_default_loglevel = VK_LOG_WARNING;
}

namespace {

constexpr size_t max_line = 8192;
// A line is cut here before its newline is appended.
constexpr size_t max_written_line = 8190;
constexpr const char mask[] = "XXXXXXXX";

vkr_file *stderr_log = nullptr;
vkr_pool *stderr_pool = nullptr;
// Standard error as it was at start-up, when that was a terminal: where a
// refused restart is also told.
int startup_terminal = -1;

const char *const level_names[] = {"emerg",  "alert",  "crit",   "error",  "warn",   "notice",
                                   "info",   "debug",  "trace1", "trace2", "trace3", "trace4",
                                   "trace5", "trace6", "trace7", "trace8"};

// ---- hiding secrets ----

bool is_secret_header(const char *name)
{
    return vkr_cstr_casecmp(name, "Authorization") == 0 ||
           vkr_cstr_casecmp(name, "Proxy-Authorization") == 0 ||
           vkr_cstr_casecmp(name, "Cookie") == 0;
}

// Where the password of "scheme://user:password@host..." starts and ends,
// or false when the URI carries none.
bool find_uri_password(const char *uri, const char **start, const char **end)
{
    const char *authority = strstr(uri, "://");
    if (!authority)
        return false;
    authority += 3;
    const char *auth_end = authority + strcspn(authority, "/?#");
    const char *at = nullptr;
    for (const char *p = authority; p < auth_end; ++p)
        if (*p == '@')
            at = p;
    if (!at)
        return false;
    const char *colon =
        static_cast<const char *>(memchr(authority, ':', static_cast<size_t>(at - authority)));
    if (!colon)
        return false;
    *start = colon + 1;
    *end = at;
    return true;
}

// The text to log for a header value: the value itself, or a masked form
// written into buf.
const char *loggable_header(const char *name, const char *value, char *buf, size_t buflen)
{
    if (name && is_secret_header(name)) {
        // Keep the scheme word of an Authorization value, hide the rest.
        const char *space = vkr_cstr_casecmp(name, "Cookie") != 0 ? strchr(value, ' ') : nullptr;
        const int scheme_len = space ? static_cast<int>(space - value) : 0;
        vkr_snprintf(buf, buflen, "%.*s%s%s", scheme_len, value, space ? " " : "", mask);
        return buf;
    }
    const char *start = nullptr, *end = nullptr;
    if (find_uri_password(value, &start, &end)) {
        vkr_snprintf(buf, buflen, "%.*s%s%s", static_cast<int>(start - value), value, mask, end);
        return buf;
    }
    return value;
}

// ---- time ----

// "Www Mmm dd hh:mm:ss[.uuuuuu] yyyy", or with compact
// "yyyy-mm-dd hh:mm:ss[.uuuuuu]", local time; "" when buf is too small.
void format_time(char *buf, size_t len, vkr_time t, bool usec, bool compact)
{
    const int option = (usec ? VK_CTIME_OPTION_USEC : 0) | (compact ? VK_CTIME_OPTION_COMPACT : 0);
    size_t room = len;
    if (vk_recent_ctime_ex(buf, t, option, &room) != VKR_SUCCESS && len > 0)
        buf[0] = '\0';
}

bool mpm_is_threaded()
{
    int result = VK_MQ_NOT_SUPPORTED;
    return vk_mpm_query(VK_MQ_IS_THREADED, &result) == VKR_SUCCESS && result != VK_MQ_NOT_SUPPORTED;
}

// ---- item handlers ----

int put(char *buf, int buflen, const char *text)
{
    if (!text || buflen <= 0)
        return 0;
    const size_t n = strnlen(text, static_cast<size_t>(buflen));
    memcpy(buf, text, n);
    return static_cast<int>(n);
}

int putf(char *buf, int buflen, const char *fmt, ...) VKR_PRINTF(3, 4);
int putf(char *buf, int buflen, const char *fmt, ...)
{
    if (buflen <= 0)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    const int n = vkr_vsnprintf(buf, static_cast<size_t>(buflen), fmt, ap);
    va_end(ap);
    return n < 0 ? 0 : n;
}

// The escaper terminates what it writes: it gets buflen bytes with the NUL,
// so the text itself stays within the buflen - 1 bytes of room.
int put_escaped(char *buf, int buflen, const char *text)
{
    if (!text || buflen <= 0)
        return 0;
    return static_cast<int>(vk_escape_errorlog_item(buf, text, static_cast<size_t>(buflen)));
}

int log_literal(const vk_log_line_context *, const char *arg, char *buf, int buflen)
{
    return put(buf, buflen, arg);
}

int log_remote_address(const vk_log_line_context *info, const char *arg, char *buf, int buflen)
{
    if (info->r && !(arg && *arg == 'c')) {
        if (!info->r->client_ip)
            return 0;
        return putf(buf, buflen, "%s:%d", info->r->client_ip,
                    info->r->client_addr ? info->r->client_addr->port : 0);
    }
    if (!info->c || !info->c->peer_ip_text)
        return 0;
    return putf(buf, buflen, "%s:%d", info->c->peer_ip_text,
                info->c->peer_address ? info->c->peer_address->port : 0);
}

int log_local_address(const vk_log_line_context *info, const char *, char *buf, int buflen)
{
    if (!info->c || !info->c->local_ip_text)
        return 0;
    return putf(buf, buflen, "%s:%d", info->c->local_ip_text,
                info->c->local_address ? info->c->local_address->port : 0);
}

int log_table_entry(const vkr_table *table, const char *name, char *buf, int buflen, bool header)
{
    if (!table || !name)
        return 0;
    const char *value = vkr_table_get(table, name);
    if (!value)
        return 0;
    char masked[max_line];
    if (header)
        value = loggable_header(name, value, masked, sizeof masked);
    return put_escaped(buf, buflen, value);
}

int log_env_var(const vk_log_line_context *info, const char *arg, char *buf, int buflen)
{
    return info->r ? log_table_entry(info->r->env, arg, buf, buflen, false) : 0;
}

int log_header(const vk_log_line_context *info, const char *arg, char *buf, int buflen)
{
    return info->r ? log_table_entry(info->r->request_headers, arg, buf, buflen, true) : 0;
}

int log_note(const vk_log_line_context *info, const char *arg, char *buf, int buflen)
{
    return info->r ? log_table_entry(info->r->notes, arg, buf, buflen, false) : 0;
}

int format_status(char *buf, int buflen, vkr_status status)
{
    if (status == VKR_SUCCESS)
        return 0;
    int n;
    if (status < 670000)
        n = putf(buf, buflen, "(%d)", status);
    else if (status < 720000)
        n = putf(buf, buflen, "(EAI %d)", status - 670000);
    else if (status < 820000)
        n = putf(buf, buflen, "(OS %d)", status - 720000);
    else
        n = putf(buf, buflen, "(os 0x%08x)", static_cast<unsigned>(status - 720000));
    char text[256];
    return n + put(buf + n, buflen - n, vkr_strerror(status, text, sizeof text));
}

int log_status(const vk_log_line_context *info, const char *, char *buf, int buflen)
{
    return format_status(buf, buflen, info->status);
}

int log_file_line(const vk_log_line_context *info, const char *, char *buf, int buflen)
{
    if (!info->file)
        return 0;
    const char *name = info->file;
    if (name[0] == '/')
        name = vkr_filepath_name_get(name);
    return putf(buf, buflen, "%s(%d)", name, info->line);
}

int log_keepalives(const vk_log_line_context *info, const char *, char *buf, int buflen)
{
    return info->c ? putf(buf, buflen, "%d", info->c->keepalive_count) : 0;
}

int log_level_name(const vk_log_line_context *info, const char *, char *buf, int buflen)
{
    return info->level >= 0 && info->level <= VK_LOG_TRACE8
               ? put(buf, buflen, level_names[info->level])
               : 0;
}

int log_id(const vk_log_line_context *info, const char *arg, char *buf, int buflen)
{
    const char *id = nullptr;
    if (arg && *arg == 'c')
        id = info->c ? info->c->log_id : nullptr;
    else if (arg && *arg == 'C')
        id = !info->r && info->c ? info->c->log_id : nullptr;
    else
        id = info->rmain ? info->rmain->log_id : nullptr;
    return put(buf, buflen, id);
}

int log_module_name(const vk_log_line_context *info, const char *, char *buf, int buflen)
{
    return put(buf, buflen, vk_find_module_short_name(info->module_index));
}

int log_pid(const vk_log_line_context *, const char *, char *buf, int buflen)
{
    return putf(buf, buflen, "%d", static_cast<int>(getpid()));
}

int log_ctime(const vk_log_line_context *, const char *arg, char *buf, int buflen)
{
    const bool usec = arg && strchr(arg, 'u');
    const bool compact = arg && strchr(arg, 'c');
    char text[64];
    format_time(text, sizeof text, vkr_time_now(), usec, compact);
    return put(buf, buflen, text);
}

int log_tid(const vk_log_line_context *, const char *, char *buf, int buflen)
{
    if (!mpm_is_threaded())
        return 0;
    vkr_os_thread tid = vkr_os_thread_current();
    return putf(buf, buflen, "%pT", static_cast<void *>(&tid));
}

int log_server_name(const vk_log_line_context *info, const char *, char *buf, int buflen)
{
    return info->s ? put(buf, buflen, info->s->host_name) : 0;
}

int log_virtual_host(const vk_log_line_context *info, const char *, char *buf, int buflen)
{
    if (!info->r)
        return 0;
    if (info->r->hostname)
        return put_escaped(buf, buflen, info->r->hostname);
    return info->r->server ? put(buf, buflen, info->r->server->host_name) : 0;
}

// ---- the item registry (letter -> handler), per configuration generation ----

vkr_hash *errorlog_hash = nullptr;

vkr_status forget_errorlog_hash(void *hash)
{
    if (errorlog_hash == hash)
        errorlog_hash = nullptr;
    return VKR_SUCCESS;
}

struct registered_handler {
    vk_errorlog_handler_fn *func;
    int flags;
};

// ---- parsing a format ----

// Literal text: to the next '%', and before a space that follows a
// non-space character, so that every blank-separated word starts a field.
void parse_literal(vkr_pool *p, vk_log_format_item *it, const char **sp)
{
    const char *s = *sp;
    it->func = log_literal;
    if (*s == ' ')
        it->flags |= VK_LOG_ITEM_FIELD_START;
    char text[max_line];
    size_t n = 0;
    bool prev_space = false;
    while (*s && *s != '%' && n < max_line - 1) {
        if (*s == ' ' && n > 0 && !prev_space)
            break;
        char ch;
        if (*s == '\\') {
            if (s[1] == '\0') {
                ch = '\\';
                ++s;
            } else {
                switch (s[1]) {
                case 'n':
                    ch = '\n';
                    break;
                case 'r':
                    ch = '\r';
                    break;
                case 't':
                    ch = '\t';
                    break;
                default:
                    ch = s[1];
                    break;
                }
                s += 2;
            }
        } else {
            ch = *s++;
        }
        prev_space = ch == ' ';
        text[n++] = ch;
    }
    it->arg = vkr_pstrmemdup(p, text, n);
    *sp = s;
}

// One "%..." item; *sp points at the '%'.
bool parse_item(vkr_pool *p, vk_log_format_item *it, const char **sp, const char **error)
{
    const char *s = *sp + 1;
    // "% " starts a field; the next item (text or '%') fills this slot.
    while (*s == ' ') {
        it->flags |= VK_LOG_ITEM_FIELD_START;
        ++s;
        if (*s != '%') {
            *sp = s;
            parse_literal(p, it, sp);
            return true;
        }
        ++s;
    }
    if (*s == '%') {
        it->func = log_literal;
        it->arg = "%";
        *sp = s + 1;
        return true;
    }
    while (*s) {
        switch (*s) {
        case '{': {
            ++s;
            const char *close = strchr(s, '}');
            const size_t n = close ? static_cast<size_t>(close - s) : strlen(s);
            it->arg = vkr_pstrmemdup(p, s, n);
            s += close ? n + 1 : n;
            break;
        }
        case '+':
            it->flags |= VK_LOG_ITEM_REQUIRED;
            ++s;
            break;
        case '-':
            it->flags |= VK_LOG_ITEM_DASH_IF_EMPTY;
            ++s;
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            unsigned level = 0;
            while (*s >= '0' && *s <= '9') {
                // Anything this large is out of range anyway; do not overflow.
                if (level < 1000)
                    level = level * 10 + static_cast<unsigned>(*s - '0');
                ++s;
            }
            it->min_loglevel = level;
            break;
        }
        case 'M':
            it->func = nullptr;
            it->flags |= VK_LOG_ITEM_MESSAGE;
            *sp = s + 1;
            return true;
        default: {
            const auto *h =
                errorlog_hash
                    ? static_cast<const registered_handler *>(vkr_hash_get(errorlog_hash, s, 1))
                    : nullptr;
            if (!h) {
                *error = vkr_psprintf(p, "Unrecognized error log format directive %%%c", *s);
                return false;
            }
            it->func = h->func;
            *sp = s + 1;
            return true;
        }
        }
    }
    *error = "Ran off end of error log format parsing args to some directive";
    return false;
}

// ---- building lines ----

struct line_buffer {
    char buf[max_line];
    size_t len = 0;
    // Room for item text: one byte stays free for the NUL.
    int room() const { return static_cast<int>(sizeof buf - 1 - len); }
    void add(int n)
    {
        if (n > 0)
            len += static_cast<size_t>(n);
    }
};

// The message, formatted and escaped into the line.
size_t add_message(line_buffer &line, const char *fmt, va_list *args)
{
    char text[max_line];
    va_list copy;
    va_copy(copy, *args);
    vkr_vsnprintf(text, sizeof text, fmt, copy);
    va_end(copy);
    const size_t n = vk_escape_errorlog_item(line.buf + line.len, text, sizeof line.buf - line.len);
    line.len += n;
    return n;
}

void build_default(line_buffer &line, const vk_log_line_context *info, const char *fmt,
                   va_list *args, size_t *msg_start, size_t *msg_end)
{
    if (!info->using_syslog && !info->startup) {
        line.add(put(line.buf, line.room(), "["));
        char text[64];
        format_time(text, sizeof text, vkr_time_now(), true, false);
        line.add(putf(line.buf + line.len, line.room(), "%s] ", text));
    }
    if (!info->startup) {
        const char *module = vk_find_module_short_name(info->module_index);
        line.add(putf(line.buf + line.len, line.room(), "[%s:%s] [pid %d", module ? module : "",
                      level_names[info->level], static_cast<int>(getpid())));
        if (mpm_is_threaded()) {
            vkr_os_thread tid = vkr_os_thread_current();
            line.add(putf(line.buf + line.len, line.room(), ":tid %pT", static_cast<void *>(&tid)));
        }
        line.add(put(line.buf + line.len, line.room(), "] "));
    }
    if (info->level >= VK_LOG_DEBUG) {
        const int n = log_file_line(info, nullptr, line.buf + line.len, line.room());
        line.add(n);
        if (n)
            line.add(put(line.buf + line.len, line.room(), ": "));
    }
    if (info->status != VKR_SUCCESS) {
        line.add(format_status(line.buf + line.len, line.room(), info->status));
        line.add(put(line.buf + line.len, line.room(), ": "));
    }
    const vk_conn *c = info->c;
    if (info->r && info->r->client_ip) {
        line.add(putf(line.buf + line.len, line.room(), "[%s %s:%d] ",
                      c && c->sb_handle ? "client" : "remote", info->r->client_ip,
                      info->r->client_addr ? info->r->client_addr->port : 0));
    } else if (!info->r && c && c->peer_ip_text) {
        line.add(putf(line.buf + line.len, line.room(), "[%s %s:%d] ",
                      c->sb_handle ? "client" : "remote", c->peer_ip_text,
                      c->peer_address ? c->peer_address->port : 0));
    }
    *msg_start = line.len;
    add_message(line, fmt, args);
    *msg_end = line.len;
    // The Referer as the client sent it: escaped like the message, so that
    // it cannot forge lines, and without a password.
    if (info->r && info->r->request_headers) {
        if (const char *referer = vkr_table_get(info->r->request_headers, "Referer")) {
            line.add(put(line.buf + line.len, line.room(), ", referer: "));
            char masked[max_line];
            line.add(put_escaped(line.buf + line.len, line.room(),
                                 loggable_header("Referer", referer, masked, sizeof masked)));
        }
    }
}

// false: a required item was empty and the line must not be written.
bool build_formatted(line_buffer &line, const vkr_array *items, const vk_log_line_context *info,
                     const char *fmt, va_list *args, size_t *msg_start, size_t *msg_end)
{
    size_t field_start = 0;
    bool skipping = false;
    const auto *it = vkr_array_elts<vk_log_format_item>(items);
    for (int i = 0; i < items->nelts && line.room() > 0; ++i) {
        if (it[i].flags & VK_LOG_ITEM_FIELD_START) {
            if (skipping)
                skipping = false;
            field_start = line.len;
        }
        if (it[i].flags & VK_LOG_ITEM_MESSAGE) {
            *msg_start = line.len;
            add_message(line, fmt, args);
            *msg_end = line.len;
            continue;
        }
        if (skipping)
            continue;
        if (info->level >= 0 && static_cast<unsigned>(info->level) < it[i].min_loglevel) {
            line.len = field_start;
            skipping = true;
            continue;
        }
        const int n =
            it[i].func ? it[i].func(info, it[i].arg, line.buf + line.len, line.room()) : 0;
        if (n > 0) {
            line.add(n < line.room() ? n : line.room());
        } else if (it[i].flags & VK_LOG_ITEM_REQUIRED) {
            return false;
        } else if (it[i].flags & VK_LOG_ITEM_DASH_IF_EMPTY) {
            line.buf[line.len++] = '-';
        } else {
            line.len = field_start;
            skipping = true;
        }
    }
    return true;
}

void write_line(vkr_file *file, bool to_syslog, int level, line_buffer &line)
{
    if (to_syslog) {
        syslog(level < VK_LOG_DEBUG ? level : VK_LOG_DEBUG, "%.*s", static_cast<int>(line.len),
               line.buf);
        return;
    }
    size_t len = line.len > max_written_line ? max_written_line : line.len;
    line.buf[len++] = '\n';
    if (file) {
        vkr_file_write_full(file, line.buf, len, nullptr);
        vkr_file_flush(file);
        return;
    }
    fwrite(line.buf, 1, len, stderr);
    fflush(stderr);
}

// ---- deciding and routing ----

bool is_syslog_name(const char *name)
{
    return name && vkr_cstr_casecmpn(name, "syslog", 6) == 0 && (name[6] == '\0' || name[6] == ':');
}

int effective_level(const vk_server *s, const vk_conn *c, const vk_request *r, int module_index)
{
    const vk_log_levels *levels;
    if (r)
        levels = r->log_config          ? r->log_config
                 : c && c->log_override ? c->log_override
                                        : &r->server->log;
    else if (c && c->log_override && (!c->home_server || c->log_override != &c->home_server->log))
        levels = c->log_override;
    else
        levels = &s->log;
    return vk_get_module_loglevel(levels, module_index);
}

const vk_request *main_request(const vk_request *r)
{
    while (r && r->parent)
        r = r->parent;
    return r;
}

void give_log_id(const vk_conn *c, const vk_request *r)
{
    const char *id = nullptr;
    if (vk_run_generate_log_id(c, r, &id) != VK_OK || !id)
        return;
    if (r)
        const_cast<vk_request *>(r)->log_id = id;
    else
        const_cast<vk_conn *>(c)->log_id = id;
}

void emit_once_lines(const vkr_array *formats, vk_log_line_context info, vkr_file *file,
                     bool to_syslog, int syslog_level)
{
    for (int i = 0; formats && i < formats->nelts; ++i) {
        line_buffer line;
        size_t unused_start = 0, unused_end = 0;
        va_list none{};
        if (build_formatted(line, vkr_array_elts<vkr_array *>(formats)[i], &info, "", &none,
                            &unused_start, &unused_end) &&
            line.len)
            write_line(file, to_syslog, syslog_level, line);
    }
}

void log_error_core(const char *file, int line_number, int module_index, int level,
                    vkr_status status, const vk_server *s, const vk_conn *c, const vk_request *r,
                    vkr_pool *pool, const char *fmt, va_list *args)
{
    if (r)
        c = r->conn;
    const int level_only = level & VK_LOG_LEVELMASK;
    const bool startup = (level & VK_LOG_STARTUP) != 0;

    vkr_file *target = nullptr;
    bool to_syslog = false;
    if (!s) {
        if (level_only != VK_LOG_NOTICE && level_only > vk_default_loglevel)
            return;
        target = stderr_log;
    } else {
        const int limit = effective_level(s, c, r, module_index);
        if (!s->error_log && is_syslog_name(s->error_log_name)) {
            if (level_only > limit)
                return;
            to_syslog = true;
        } else {
            if (level_only != VK_LOG_NOTICE && level_only > limit)
                return;
            // A server whose log is not open yet writes to standard error.
            target = s->error_log ? s->error_log : stderr_log;
        }
    }

    const vk_core_server_config *sconf =
        s && s->module_config && vk_get_core_module_config(s->module_config)
            ? vk_core_server_conf(s)
            : nullptr;
    const vk_request *rmain = main_request(r);
    bool conn_lines = false, req_lines = false;
    if (sconf) {
        if (c && !c->log_id) {
            give_log_id(c, nullptr);
            conn_lines = sconf->error_log_conn_formats != nullptr;
        }
        if (rmain && !rmain->log_id) {
            give_log_id(c, rmain);
            req_lines = sconf->error_log_req_formats != nullptr;
        }
    }

    vk_log_line_context info{};
    info.s = s;
    info.c = c;
    info.pool = pool;
    info.file = file;
    info.line = line_number;
    info.status = status;
    info.using_syslog = to_syslog;
    info.startup = startup;
    info.format = fmt;
    info.module_index = VK_LOG_NO_MODULE;
    info.level = -1;
    if (conn_lines)
        emit_once_lines(sconf->error_log_conn_formats, info, target, to_syslog, level_only);
    if (req_lines) {
        info.r = rmain;
        info.rmain = rmain;
        emit_once_lines(sconf->error_log_req_formats, info, target, to_syslog, level_only);
    }

    info.r = r;
    info.rmain = rmain;
    info.module_index = module_index;
    info.level = level_only;
    line_buffer line;
    size_t msg_start = 0, msg_end = 0;
    if (sconf && sconf->error_log_format) {
        if (!build_formatted(line, sconf->error_log_format, &info, fmt, args, &msg_start, &msg_end))
            return;
    } else {
        build_default(line, &info, fmt, args, &msg_start, &msg_end);
    }
    if (!line.len)
        return;
    write_line(target, to_syslog, level_only, line);

    // The hook sees the message alone (as far as it was written).
    size_t end = msg_end < max_written_line ? msg_end : max_written_line;
    if (msg_start > end)
        msg_start = end;
    line.buf[end] = '\0';
    vk_run_error_log(&info, line.buf + msg_start);
}

// ---- opening the targets ----

vkr_status forget_stderr_pool(void *pool)
{
    if (stderr_pool == pool)
        stderr_pool = nullptr;
    return VKR_SUCCESS;
}

struct facility_name {
    const char *name;
    int value;
};

constexpr facility_name facilities[] = {
    {"auth", LOG_AUTH},     {"cron", LOG_CRON},     {"daemon", LOG_DAEMON}, {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},     {"news", LOG_NEWS},     {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},     {"uucp", LOG_UUCP},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// syslog keeps the identity pointer: it must outlive every generation.
const char *syslog_ident()
{
    static char ident[64];
    vkr_cpystrn(ident, vk_server_argv0 ? vk_server_argv0 : "velkord", sizeof ident);
    return ident;
}

// only_check: what a restart check does, opening a file and closing it
// again, and looking at a program without starting it.
int open_error_log(vk_server *s, bool is_main, vkr_pool *p, bool only_check = false)
{
    const char *name = s->error_log_name;
    if (name[0] == '|') {
        const char *program = name + 1;
        if (*program == '|')
            ++program;
        vkr_cmdtype_e cmdtype = VKR_PROGRAM_ENV;
        if (*program == '$') {
            cmdtype = VKR_SHELLCMD_ENV;
            ++program;
        }
        if (only_check) {
            const char *why = vk_check_log_program(p, program, cmdtype);
            if (!why)
                return VK_OK;
            vk_log_error(VK_LOG_STARTUP, 0, nullptr,
                         VK_LOGNO(10025) "ErrorLog program '%s' cannot be started: %s", program,
                         why);
            vk_log_error(VK_LOG_STARTUP, 0, nullptr,
                         VK_LOGNO(00089) "Couldn't start ErrorLog process '%s'.", program);
            return VK_DONE;
        }
        vkr_file *pipe_in = nullptr;
        const vkr_status rc = vk_log_child(p, program, &pipe_in, cmdtype, is_main);
        if (rc != VKR_SUCCESS) {
            vk_log_error(VK_LOG_STARTUP, rc, nullptr,
                         VK_LOGNO(00089) "Couldn't start ErrorLog process '%s'.", program);
            return VK_DONE;
        }
        s->error_log = pipe_in;
        return VK_OK;
    }
    if (is_syslog_name(name)) {
        s->error_log = nullptr;
        if (only_check)
            return VK_OK;
        if (name[6] == ':') {
            for (const auto &f : facilities) {
                if (vkr_cstr_casecmp(name + 7, f.name) == 0) {
                    openlog(syslog_ident(), LOG_NDELAY | LOG_CONS | LOG_PID, f.value);
                    break;
                }
            }
        } else {
            openlog(syslog_ident(), LOG_NDELAY | LOG_CONS | LOG_PID, LOG_LOCAL7);
        }
        return VK_OK;
    }
    const char *path = vk_server_root_relative(p, name);
    if (!path) {
        vk_log_error(VK_LOG_STARTUP, VKR_STATUS_BAD_PATH, nullptr,
                     VK_LOGNO(00090) "%s: Invalid error log path %s.", vk_server_argv0, name);
        return VK_DONE;
    }
    const vkr_status rc =
        vkr_file_open(&s->error_log, path,
                      VKR_FOPEN_APPEND | VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_LARGEFILE,
                      VKR_FPROT_OS_DEFAULT, p);
    if (rc != VKR_SUCCESS) {
        s->error_log = nullptr;
        vk_log_error(VK_LOG_STARTUP, rc, nullptr,
                     VK_LOGNO(00091) "%s: could not open error log file %s.", vk_server_argv0,
                     path);
        return VK_DONE;
    }
    if (only_check) {
        vkr_file_close(s->error_log);
        s->error_log = nullptr;
    }
    return VK_OK;
}

// The virtual host of s_main's list before virt that logs where virt does.
const vk_server *same_error_log(const vk_server *s_main, const vk_server *virt)
{
    for (const vk_server *q = s_main; q != virt; q = q->next)
        if (q->error_log_name && strcmp(q->error_log_name, virt->error_log_name) == 0)
            return q;
    return nullptr;
}

vkr_status destroy_pool(void *pool)
{
    vkr_pool_destroy(static_cast<vkr_pool *>(pool));
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

void vk_log_error_(const char *file, int line, int module_index, int level, vkr_status status,
                   const vk_server *s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, s, nullptr, nullptr, nullptr, fmt,
                   &args);
    va_end(args);
}

void vk_log_cerror_(const char *file, int line, int module_index, int level, vkr_status status,
                    const vk_conn *c, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, c ? c->home_server : nullptr, c,
                   nullptr, c ? c->pool : nullptr, fmt, &args);
    va_end(args);
}

void vk_log_cserror_(const char *file, int line, int module_index, int level, vkr_status status,
                     const vk_conn *c, const vk_server *s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, s, c, nullptr, c ? c->pool : nullptr,
                   fmt, &args);
    va_end(args);
}

void vk_log_rerror_(const char *file, int line, int module_index, int level, vkr_status status,
                    const vk_request *r, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, r ? r->server : nullptr, nullptr, r,
                   r ? r->pool : nullptr, fmt, &args);
    va_end(args);
    // A message meant for the client feeds the error page (once).
    if (r && r->notes && (level & VK_LOG_TOCLIENT) &&
        (level & VK_LOG_LEVELMASK) <= VK_LOG_WARNING && !vkr_table_get(r->notes, "error-notes")) {
        va_start(args, fmt);
        char *text = vkr_pvsprintf(r->pool, fmt, args);
        va_end(args);
        vkr_table_setn(r->notes, "error-notes", vk_escape_html2(r->pool, text, 0));
    }
}

void vk_log_perror_(const char *file, int line, int module_index, int level, vkr_status status,
                    vkr_pool *p, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, nullptr, nullptr, nullptr, p, fmt,
                   &args);
    va_end(args);
}

void vk_log_assert(const char *expression, const char *file, int line)
{
    char now[VKR_CTIME_LEN];
    vkr_ctime(now, vkr_time_now());
    vk_log_error_(file, line, VK_LOG_NO_MODULE, VK_LOG_CRIT, 0, nullptr,
                  VK_LOGNO(00102) "[%s] file %s, line %d, assertion \"%s\" failed", now, file, line,
                  expression);
    abort();
}

void vk_log_command_line(vkr_pool *p, const vk_server *s)
{
    const vk_process *process = s && s->process ? s->process : nullptr;
    if (!process)
        return;
    const char *line = "";
    for (int i = 0; i < process->argc; ++i)
        line = i ? vkr_pstrcat(p, line, " ", process->argv[i], nullptr) : process->argv[i];
    vk_log_error(VK_LOG_NOTICE, 0, s, VK_LOGNO(00094) "Command line: '%s'", line);
}

const char *vk_parse_log_level(const char *word, int *level)
{
    for (int i = 0; word && i <= VK_LOG_TRACE8; ++i) {
        if (vkr_cstr_casecmp(word, level_names[i]) == 0) {
            *level = i;
            return nullptr;
        }
    }
    return "Log level keyword must be one of emerg/alert/crit/error/warn/notice/info/debug/"
           "trace1/.../trace8";
}

const char *vk_log_level_name(int level)
{
    return level >= 0 && level <= VK_LOG_TRACE8 ? level_names[level] : nullptr;
}

vkr_status vk_register_errorlog_handler(vkr_pool *p, const char *tag,
                                        vk_errorlog_handler_fn *handler, int flags)
{
    if (!tag || !tag[0] || tag[0] == 'M' || !handler)
        return EINVAL;
    if (!errorlog_hash) {
        errorlog_hash = vkr_hash_make(p);
        vkr_pool_cleanup_register(p, errorlog_hash, forget_errorlog_hash, vkr_pool_cleanup_null);
    }
    auto *h = static_cast<registered_handler *>(vkr_palloc(p, sizeof(registered_handler)));
    h->func = handler;
    h->flags = flags;
    vkr_hash_set(errorlog_hash, vkr_pstrmemdup(p, tag, 1), 1, h);
    return VKR_SUCCESS;
}

vkr_array *vk_parse_errorlog_format(vkr_pool *p, const char *s, int is_main, const char **error)
{
    vkr_array *items = vkr_array_make(p, 30, sizeof(vk_log_format_item));
    bool has_message = false;
    *error = nullptr;
    while (*s) {
        auto &it = vkr_array_push_as<vk_log_format_item>(items);
        if (*s == '%') {
            if (!parse_item(p, &it, &s, error))
                return nullptr;
        } else {
            parse_literal(p, &it, &s);
        }
        if (it.flags & VK_LOG_ITEM_MESSAGE) {
            if (!is_main) {
                *error = "%M cannot be used in once-per-request or once-per-connection formats";
                return nullptr;
            }
            has_message = true;
        }
        if (is_main && (it.flags & VK_LOG_ITEM_REQUIRED)) {
            *error = "The '+' flag cannot be used in the main error log format";
            return nullptr;
        }
        if (!is_main && it.min_loglevel) {
            *error = "The loglevel cannot be used as a condition in once-per-request or "
                     "once-per-connection formats";
            return nullptr;
        }
        if (it.min_loglevel > VK_LOG_TRACE8) {
            *error = "The specified loglevel modifier is out of range";
            return nullptr;
        }
    }
    if (is_main && !has_message) {
        *error = "main ErrorLogFormat must contain message format string '%M'";
        return nullptr;
    }
    return items;
}

void vk_register_core_errorlog_handlers(vkr_pool *p)
{
    static constexpr struct {
        const char *tag;
        vk_errorlog_handler_fn *func;
    } items[] = {
        {"a", log_remote_address}, {"A", log_local_address}, {"e", log_env_var},
        {"E", log_status},         {"F", log_file_line},     {"i", log_header},
        {"k", log_keepalives},     {"l", log_level_name},    {"L", log_id},
        {"m", log_module_name},    {"n", log_note},          {"P", log_pid},
        {"t", log_ctime},          {"T", log_tid},           {"v", log_server_name},
        {"V", log_virtual_host},
    };
    for (const auto &item : items)
        vk_register_errorlog_handler(p, item.tag, item.func, 0);
}

int vk_generate_log_id(const vk_conn *c, const vk_request *r, const char **id)
{
    const vkr_time t = r && r->request_time ? r->request_time : vkr_time_now();
    const auto pid = static_cast<uint64_t>(getpid());
    uint64_t value = static_cast<uint64_t>(t);
    value ^= pid << 40;
    value ^= ((pid >> 24) & 0xFF) << 56;
    value ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c ? c->serving_thread : nullptr))
             << 32;
    unsigned char bytes[sizeof value];
    memcpy(bytes, &value, sizeof value);
    vkr_pool *p = r ? r->pool : c ? c->pool : nullptr;
    if (!p)
        return VK_DECLINED;
    char *text = static_cast<char *>(
        vkr_palloc(p, static_cast<size_t>(vkr_base64_encode_len(sizeof bytes))));
    const int len = vkr_base64_encode_binary(text, bytes, sizeof bytes);
    // 12 characters with one '=' of padding: drop it.
    if (len >= 2 && text[len - 2] == '=')
        text[len - 2] = '\0';
    *id = text;
    return VK_OK;
}

const char *vk_log_mask_uri(vkr_pool *p, const char *uri)
{
    const char *start = nullptr, *end = nullptr;
    if (!uri || !find_uri_password(uri, &start, &end))
        return uri;
    return vkr_pstrcat(p, vkr_pstrmemdup(p, uri, static_cast<size_t>(start - uri)), mask, end,
                       nullptr);
}

const char *vk_log_mask_header(vkr_pool *p, const char *name, const char *value)
{
    if (!value)
        return value;
    if (name && is_secret_header(name)) {
        const char *space = vkr_cstr_casecmp(name, "Cookie") != 0 ? strchr(value, ' ') : nullptr;
        return space ? vkr_pstrcat(p, vkr_pstrmemdup(p, value, static_cast<size_t>(space - value)),
                                   " ", mask, nullptr)
                     : mask;
    }
    return vk_log_mask_uri(p, value);
}

int vk_open_logs(vkr_pool *, vkr_pool *plog, vkr_pool *, vk_server *s_main)
{
    vk_log_pipes_open_logs(plog);
    // The main log lives in a pool of its own that outlasts this
    // generation's log pool, so that standard error stays open until the
    // next generation has its own log.
    vkr_pool *new_stderr_pool = nullptr;
    vkr_pool_create(&new_stderr_pool, vkr_pool_parent_get(plog));
    vkr_pool_tag(new_stderr_pool, "stderr_pool");

    if (open_error_log(s_main, true, new_stderr_pool) != VK_OK) {
        vkr_pool_destroy(new_stderr_pool);
        return VK_DONE;
    }
    bool replaced = false;
    if (s_main->error_log && stderr_log) {
        vkr_file_flush(s_main->error_log);
        const vkr_status rc = vkr_file_dup2(stderr_log, s_main->error_log, new_stderr_pool);
        if (rc != VKR_SUCCESS) {
            vk_log_error(VK_LOG_CRIT, rc, s_main,
                         VK_LOGNO(00092) "unable to replace stderr with error_log");
        } else {
            if (stderr_pool)
                vkr_pool_destroy(stderr_pool);
            stderr_pool = new_stderr_pool;
            vkr_pool_cleanup_register(stderr_pool, stderr_pool, forget_stderr_pool,
                                      vkr_pool_cleanup_null);
            vkr_file_close(s_main->error_log);
            s_main->error_log = stderr_log;
            replaced = true;
        }
    }
    if (!replaced) {
        // What was opened (if anything) lives as long as this generation;
        // the previous generation's log (and its program) is not needed.
        vkr_pool_cleanup_register(plog, new_stderr_pool, destroy_pool, vkr_pool_cleanup_null);
        if (stderr_pool)
            vkr_pool_destroy(stderr_pool);
        if (!freopen("/dev/null", "w", stderr))
            vk_log_error(VK_LOG_CRIT, errno, s_main,
                         VK_LOGNO(00093) "unable to replace stderr with /dev/null");
    }

    for (vk_server *virt = s_main->next; virt; virt = virt->next) {
        if (!virt->error_log_name) {
            virt->error_log = s_main->error_log;
            virt->error_log_name = s_main->error_log_name;
            continue;
        }
        if (const vk_server *same = same_error_log(s_main, virt)) {
            virt->error_log = same->error_log;
            continue;
        }
        if (open_error_log(virt, false, plog) != VK_OK)
            return VK_DONE;
    }
    return VK_OK;
}

int vk_check_error_logs(vkr_pool *p, vk_server *s_main)
{
    // Every failure is reported, not only the first.
    int rv = s_main->error_log_name ? open_error_log(s_main, true, p, true) : VK_OK;
    for (vk_server *virt = s_main->next; virt; virt = virt->next)
        if (virt->error_log_name && !same_error_log(s_main, virt) &&
            open_error_log(virt, false, p, true) != VK_OK)
            rv = VK_DONE;
    return rv;
}

void vk_keep_startup_terminal(void)
{
    if (startup_terminal < 0 && isatty(STDERR_FILENO))
        startup_terminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

void vk_log_to_every_target(const vk_server *s, int level, const char *text)
{
    vk_log_error_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, 0, s, "%s", text);
    const int level_only = level & VK_LOG_LEVELMASK;
    if (!s || s->error_log || !is_syslog_name(s->error_log_name))
        syslog(LOG_DAEMON | (level_only < VK_LOG_DEBUG ? level_only : VK_LOG_DEBUG), "%s", text);
    if (startup_terminal >= 0) {
        const size_t len = strlen(text);
        const struct iovec parts[] = {{const_cast<char *>(text), len},
                                      {const_cast<char *>("\n"), 1}};
        // A terminal that went away is not worth more than a failed write.
        if (writev(startup_terminal, parts, 2) < 0 && errno != EINTR && errno != EAGAIN) {
            close(startup_terminal);
            startup_terminal = -1;
        }
    }
}

vkr_status vk_open_stderr_log(vkr_pool *p) { return vkr_file_open_stderr(&stderr_log, p); }

vkr_file *vk_stderr_log(void) { return stderr_log; }

vkr_status vk_replace_stderr_log(vkr_pool *p, const char *fname)
{
    const char *filename = vk_server_root_relative(p, fname);
    if (!filename) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_CRIT, VKR_STATUS_BAD_PATH, nullptr,
                     VK_LOGNO(00085) "Invalid -E error log file %s", fname);
        return VKR_STATUS_BAD_PATH;
    }
    vkr_file *file = nullptr;
    vkr_status rc =
        vkr_file_open(&file, filename,
                      VKR_FOPEN_APPEND | VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_LARGEFILE,
                      VKR_FPROT_OS_DEFAULT, p);
    if (rc != VKR_SUCCESS) {
        vk_log_error(VK_LOG_STARTUP, rc, nullptr,
                     VK_LOGNO(00086) "%s: could not open error log file %s.", vk_server_argv0,
                     fname);
        return rc;
    }
    const bool borrowed = !stderr_pool;
    if (borrowed)
        stderr_pool = p;
    rc = vkr_file_open_stderr(&stderr_log, stderr_pool);
    if (rc == VKR_SUCCESS) {
        vkr_file_flush(stderr_log);
        rc = vkr_file_dup2(stderr_log, file, stderr_pool);
        vkr_file_close(file);
    }
    if (borrowed)
        stderr_pool = nullptr;
    if (rc != VKR_SUCCESS)
        vk_log_error(VK_LOG_CRIT, rc, nullptr,
                     VK_LOGNO(00087) "unable to replace stderr with error log file");
    return rc;
}

} // extern "C"
