// A line protocol that the end-to-end tests and benchmarks of the event
// module load with LoadModule. It serves every connection in place of
// HTTP, one line per call of process_connection, and leaves the
// connection in the state the event module expects: write completion
// after an answer, lingering close at the end.
//
//   any line          echoed as it came
//   SLOW n            n bytes of a-z repeated, from a file (so the answer
//                     goes out by sendfile and waits in write completion
//                     while the client does not read)
//   AFTER ms text     "OK"; ms later a worker logs "lineproto timer: text"
//   HOLD ms           keeps the worker for ms milliseconds, then "OK"
//   QUIT [SHORT]      "BYE" and close; SHORT asks for a short lingering close
//
// `LineProtocolPort n` keeps the protocol to connections on local port n;
// the others are left to HTTP.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "vk_config.h"
#include "vk_connection.h"
#include "vk_hooks.h"
#include "vk_http.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_module.h"
#include "vk_mpm.h"
#include "vkr_time.h"

extern "C" vk_module lineproto_module;
VK_LOG_USE_MODULE(lineproto);

namespace {

constexpr size_t max_line = 8192;
constexpr vkr_off max_slow = vkr_off{1} << 30;
// One period of the pattern is the alphabet; the file holds whole periods.
constexpr size_t pattern_periods = 40330;
constexpr size_t pattern_size = 26 * pattern_periods;

// Written in each configuration generation, read by the children.
const char *pattern_path = nullptr;
pid_t pattern_owner = 0;

// Texts of pending timers live here (a timer outlives its connection).
vkr_pool *timer_texts = nullptr;
vkr_thread_mutex *timer_texts_lock = nullptr;

struct line_conn {
    vkr_brigade *in;
    vkr_brigade *out;
    vkr_file *pattern; // opened on the first SLOW, in the connection's pool
};

vkr_status remove_pattern(void *data)
{
    // Only the process that wrote it; children share the configuration.
    if (getpid() == pattern_owner)
        vkr_file_remove(static_cast<const char *>(data), nullptr);
    return VKR_SUCCESS;
}

int make_pattern(vkr_pool *pconf, vkr_pool *, vkr_pool *ptemp, vk_server *s)
{
    const char *dir = nullptr;
    if (vkr_temp_dir_get(&dir, ptemp) != VKR_SUCCESS)
        dir = "/tmp";
    char *path = vkr_pstrcat(pconf, dir, "/vk-lineproto-XXXXXX", nullptr);
    vkr_file *f = nullptr;
    vkr_status rv = vkr_file_mktemp(
        &f, path, VKR_FOPEN_READ | VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_EXCL, ptemp);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_ERR, rv, s, "lineproto: cannot create the pattern file");
        return 500;
    }
    // The children read it after dropping their privileges.
    chmod(path, 0644);
    pattern_owner = getpid();
    pattern_path = path;
    vkr_pool_cleanup_register(pconf, path, remove_pattern, vkr_pool_cleanup_null);
    char period[26];
    for (int i = 0; i < 26; ++i)
        period[i] = static_cast<char>('a' + i);
    char block[26 * 256];
    for (size_t i = 0; i < sizeof block; i += sizeof period)
        memcpy(block + i, period, sizeof period);
    for (size_t left = pattern_size; left > 0 && rv == VKR_SUCCESS;) {
        const size_t n = left < sizeof block ? left : sizeof block;
        rv = vkr_file_write_full(f, block, n, nullptr);
        left -= n;
    }
    vkr_file_close(f);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_ERR, rv, s, "lineproto: cannot write the pattern file");
        return 500;
    }
    return VK_OK;
}

void child_init(vkr_pool *pchild, vk_server *)
{
    vkr_pool_create(&timer_texts, pchild);
    vkr_thread_mutex_create(&timer_texts_lock, VKR_THREAD_MUTEX_DEFAULT, pchild);
}

void log_timer(void *baton)
{
    vk_log_error(VK_LOG_NOTICE, 0, vk_server_conf, "lineproto timer: %s",
                 static_cast<const char *>(baton));
}

line_conn *conn_data(vk_conn *c)
{
    auto *d = static_cast<line_conn *>(vk_get_module_config(c->module_data, &lineproto_module));
    if (!d) {
        d = static_cast<line_conn *>(vkr_pcalloc(c->pool, sizeof(line_conn)));
        d->in = vkr_brigade_create(c->pool, c->bucket_allocator);
        d->out = vkr_brigade_create(c->pool, c->bucket_allocator);
        vk_set_module_config(c->module_data, &lineproto_module, d);
    }
    return d;
}

void say(line_conn *d, std::string_view text)
{
    vkr_brigade_write(d->out, nullptr, nullptr, text.data(), text.size());
}

bool parse_count(std::string_view word, vkr_off *out)
{
    if (word.empty() || word.size() > 18)
        return false;
    vkr_off n = 0;
    for (char ch : word) {
        if (ch < '0' || ch > '9')
            return false;
        n = n * 10 + (ch - '0');
    }
    *out = n;
    return true;
}

void slow(vk_conn *c, line_conn *d, std::string_view arg)
{
    vkr_off n = 0;
    if (!parse_count(arg, &n) || n > max_slow || !pattern_path) {
        say(d, "ERR\n");
        return;
    }
    vkr_status rv = VKR_SUCCESS;
    if (!d->pattern &&
        (rv = vkr_file_open(&d->pattern, pattern_path, VKR_FOPEN_READ | VKR_FOPEN_SENDFILE_ENABLED,
                            0, c->pool)) != VKR_SUCCESS) {
        vk_log_cerror(VK_LOG_ERR, rv, c, "lineproto: cannot open %s", pattern_path);
        d->pattern = nullptr;
        say(d, "ERR\n");
        return;
    }
    for (vkr_off left = n; left > 0;) {
        const size_t piece =
            left < static_cast<vkr_off>(pattern_size) ? static_cast<size_t>(left) : pattern_size;
        vkr_brigade_insert_tail(
            d->out, vkr_bucket_file_create(d->pattern, 0, piece, c->pool, c->bucket_allocator));
        left -= static_cast<vkr_off>(piece);
    }
}

void after(line_conn *d, std::string_view arg)
{
    const size_t space = arg.find(' ');
    vkr_off ms = 0;
    if (space == std::string_view::npos || !parse_count(arg.substr(0, space), &ms) ||
        !timer_texts) {
        say(d, "ERR\n");
        return;
    }
    const std::string_view text = arg.substr(space + 1);
    vkr_thread_mutex_lock(timer_texts_lock);
    char *baton = vkr_pstrmemdup(timer_texts, text.data(), text.size());
    vkr_thread_mutex_unlock(timer_texts_lock);
    say(d, vk_mpm_register_timed_callback(vkr_time_from_msec(ms), log_timer, baton) == VKR_SUCCESS
               ? "OK\n"
               : "ERR\n");
}

// 0: every port.
int only_port = 0;

const char *set_port(vk_directive_ctx *ctx, void *, const char *arg)
{
    only_port = atoi(arg);
    return only_port > 0 && only_port < 65536
               ? nullptr
               : vkr_psprintf(ctx->pool, "LineProtocolPort: \"%s\" is not a port", arg);
}

constexpr vk_directive_def lineproto_cmds[] = {
    VK_INIT_TAKE1("LineProtocolPort", set_port, 0, VK_IN_SERVER,
                  "the only local port that speaks the line protocol"),
    VK_DIRECTIVE_END,
};

int process_connection(vk_conn *c)
{
    // Only a processing module that keeps connection states runs this
    // protocol; any other leaves the connection to HTTP.
    vk_conn_state *cs = c->conn_state;
    if (!cs)
        return VK_DECLINED;
    if (only_port && (!c->local_address || c->local_address->port != only_port))
        return VK_DECLINED;
    line_conn *d = conn_data(c);
    vkr_status rv = vk_get_brigade(c->in_filters, d->in, VK_READ_LINE, VKR_BLOCK_READ, 0);
    char line[max_line + 1];
    size_t len = max_line;
    if (rv == VKR_SUCCESS)
        rv = vkr_brigade_flatten(d->in, line, &len);
    vkr_brigade_cleanup(d->in);
    if (rv != VKR_SUCCESS || len == 0) {
        // End of stream, a time-out or a reset.
        cs->state = VK_CS_LINGER_START;
        return VK_OK;
    }

    std::string_view text(line, len);
    std::string_view command = text;
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
        command.remove_suffix(1);
    c->keepalive_decision = VK_CONN_KEEPALIVE;
    if (command == "QUIT" || command == "QUIT SHORT") {
        if (command.size() > 4)
            vkr_table_setn(c->notes, "short-lingering-close", "1");
        say(d, "BYE\n");
        c->keepalive_decision = VK_CONN_CLOSE;
    } else if (command.starts_with("SLOW ")) {
        slow(c, d, command.substr(5));
    } else if (command.starts_with("AFTER ")) {
        after(d, command.substr(6));
    } else if (command.starts_with("HOLD ")) {
        vkr_off ms = 0;
        if (parse_count(command.substr(5), &ms) && ms <= 60000) {
            vkr_sleep(vkr_time_from_msec(ms));
            say(d, "OK\n");
        } else {
            say(d, "ERR\n");
        }
    } else {
        say(d, text);
    }
    // No flush: what the network does not take at once is left to write
    // completion.
    rv = vk_pass_brigade(c->out_filters, d->out);
    vkr_brigade_cleanup(d->out);
    if (rv != VKR_SUCCESS)
        c->is_aborted = 1;

    c->input_pending = 0;
    if (c->keepalive_decision == VK_CONN_KEEPALIVE && !c->is_aborted) {
        rv = vk_get_brigade(c->in_filters, d->in, VK_READ_SPECULATIVE, VKR_NONBLOCK_READ, 1);
        c->input_pending = rv == VKR_SUCCESS && !vkr_brigade_empty(d->in);
        vkr_brigade_cleanup(d->in);
    }
    cs->state = VK_CS_WRITE_COMPLETION;
    return VK_OK;
}

void register_hooks(vkr_pool *)
{
    vk_hook_post_config(make_pattern, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_child_init(child_init, nullptr, nullptr, VK_HOOK_MIDDLE);
    // Ahead of HTTP, which comes last.
    vk_hook_process_connection(process_connection, nullptr, nullptr, VK_HOOK_MIDDLE);
}

} // namespace

extern "C" {

vk_module lineproto_module = {
    VK_STANDARD_MODULE_STUFF("mod_lineproto.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    lineproto_cmds,
    register_hooks,
};

} // extern "C"
