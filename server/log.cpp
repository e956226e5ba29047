// Logging: deciding whether a message passes the level in effect and
// writing it in the default layout, and the standard error stream that
// start-up messages go to.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "vk_config.h"
#include "vk_log.h"
#include "vk_main.h"

VK_LOG_USE_MODULE(core);

extern "C" {
int vk_default_loglevel = VK_LOG_WARNING;
}

namespace {

constexpr size_t max_line = 8192;

vkr_file *stderr_log = nullptr;
vkr_pool *stderr_pool = nullptr;

const char *const level_names[] = {"emerg",  "alert",  "crit",   "error",  "warn",   "notice",
                                   "info",   "debug",  "trace1", "trace2", "trace3", "trace4",
                                   "trace5", "trace6", "trace7", "trace8"};

// "[Wed Jun 09 10:12:41.123456 2027] "
size_t format_time(char *buf, size_t len)
{
    const vkr_time now = vkr_time_now();
    char date[VKR_CTIME_LEN];
    vkr_ctime(date, now);
    // date is "Www Mmm dd hh:mm:ss yyyy"; the microseconds go after the seconds.
    return static_cast<size_t>(vkr_snprintf(buf, len, "[%.19s.%06d%s] ", date,
                                            static_cast<int>(vkr_time_usec(now)), date + 19));
}

void write_line(const vk_server *s, const char *line, size_t len)
{
    vkr_file *target = s && s->error_log ? s->error_log : stderr_log;
    if (target) {
        vkr_file_write_full(target, line, len, nullptr);
        vkr_file_write_full(target, "\n", 1, nullptr);
        vkr_file_flush(target);
        return;
    }
    fwrite(line, 1, len, stderr);
    fputc('\n', stderr);
    fflush(stderr);
}

void log_error_core(const char *file, int line, int module_index, int level, vkr_status status,
                    const vk_server *s, const vk_conn *c, const vk_request *r, const char *fmt,
                    va_list args)
{
    const int level_only = level & VK_LOG_LEVELMASK;
    const bool startup = (level & VK_LOG_STARTUP) != 0;
    if (r && !c)
        c = r->conn;
    if (r && !s)
        s = r->server;
    if (c && !s)
        s = c->home_server;

    int limit;
    if (!s)
        limit = vk_default_loglevel;
    else if (r)
        limit = vk_get_request_module_loglevel(r, module_index);
    else if (c)
        limit = vk_get_conn_module_loglevel(c, module_index);
    else
        limit = vk_get_server_module_loglevel(s, module_index);
    if (level_only > limit && level_only != VK_LOG_NOTICE)
        return;

    char buf[max_line];
    size_t len = 0;
    // vkr_snprintf reports what it wrote, so len stays below sizeof buf.
    auto room = [&]() { return sizeof buf - len; };
    auto advance = [&](int n) {
        if (n > 0)
            len += static_cast<size_t>(n);
    };

    if (!startup) {
        len += format_time(buf, sizeof buf);
        const char *module = vk_find_module_short_name(module_index);
        advance(vkr_snprintf(buf + len, room(), "[%s:%s] [pid %d] ", module ? module : "",
                             level_names[level_only], static_cast<int>(getpid())));
    }
    if (level_only >= VK_LOG_DEBUG) {
        const char *base = file;
        if (file && file[0] == '/')
            if (const char *slash = strrchr(file, '/'))
                base = slash + 1;
        advance(vkr_snprintf(buf + len, room(), "%s(%d): ", base ? base : "", line));
    }
    if (status != VKR_SUCCESS) {
        char text[256];
        advance(vkr_snprintf(buf + len, room(), "(%d)%s: ", status,
                             vkr_strerror(status, text, sizeof text)));
    }
    if (r && r->client_ip) {
        advance(vkr_snprintf(buf + len, room(), "[client %s:%d] ", r->client_ip,
                             r->client_addr ? r->client_addr->port : 0));
    } else if (c && c->peer_ip_text) {
        advance(vkr_snprintf(buf + len, room(), "[remote %s:%d] ", c->peer_ip_text,
                             c->peer_address ? c->peer_address->port : 0));
    }
    advance(vkr_vsnprintf(buf + len, room(), fmt, args));
    write_line(s, buf, len);
}

} // namespace

extern "C" {

void vk_log_error_(const char *file, int line, int module_index, int level, vkr_status status,
                   const vk_server *s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, s, nullptr, nullptr, fmt, args);
    va_end(args);
}

void vk_log_cerror_(const char *file, int line, int module_index, int level, vkr_status status,
                    const vk_conn *c, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, nullptr, c, nullptr, fmt, args);
    va_end(args);
}

void vk_log_rerror_(const char *file, int line, int module_index, int level, vkr_status status,
                    const vk_request *r, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, nullptr, nullptr, r, fmt, args);
    va_end(args);
}

void vk_log_perror_(const char *file, int line, int module_index, int level, vkr_status status,
                    vkr_pool *, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_core(file, line, module_index, level, status, nullptr, nullptr, nullptr, fmt, args);
    va_end(args);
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
    vkr_status rc = vkr_file_open(&file, filename,
                                  VKR_FOPEN_APPEND | VKR_FOPEN_WRITE | VKR_FOPEN_CREATE |
                                      VKR_FOPEN_LARGEFILE,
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
