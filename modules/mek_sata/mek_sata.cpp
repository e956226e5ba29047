// The status page: what the scoreboard says about the server, as an HTML
// page for people, `key: value` lines and JSON for scripts, and the text
// exposition that metric scrapers read.
//
// `StatusPage /path` answers at that path (SetHandler status-page works
// too); ?format=html|text|json|prometheus picks the form. Only clients in
// `StatusAllow` (by default the loopback addresses) get it, everyone else
// 403. The page shows what the scoreboard holds, no more: request lines
// are the scoreboard's copies, whose passwords are already masked.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "vk_config.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_http.h"
#include "vk_identity.h"
#include "vk_log.h"
#include "vk_mpm.h"
#include "vk_protocol.h"
#include "vk_request.h"
#include "vk_scoreboard.h"
#include "vk_util.h"

extern "C" vk_module mek_sata_module;

VK_LOG_USE_MODULE(mek_sata);

namespace {

constexpr const char *status_handler = "status-page";

struct server_conf {
    const char *page;   // URL path, or NULL
    vkr_array *allowed; // of vkr_ipsubnet *; NULL: loopback only
};

void *create_server_config(vkr_pool *p, vk_server *) { return vkr_pcalloc(p, sizeof(server_conf)); }

void *merge_server_config(vkr_pool *p, void *base_v, void *add_v)
{
    const auto *base = static_cast<const server_conf *>(base_v);
    const auto *add = static_cast<const server_conf *>(add_v);
    auto *conf = static_cast<server_conf *>(vkr_palloc(p, sizeof(server_conf)));
    conf->page = add->page ? add->page : base->page;
    conf->allowed = add->allowed ? add->allowed : base->allowed;
    return conf;
}

server_conf *conf_of(const vk_server *s)
{
    return static_cast<server_conf *>(vk_get_module_config(s->module_config, &mek_sata_module));
}

// ---- directives ----

const char *set_page(vk_directive_ctx *ctx, void *, const char *path)
{
    if (path[0] != '/')
        return vkr_psprintf(ctx->pool, "StatusPage: \"%s\" is not a path beginning with /", path);
    conf_of(ctx->server)->page = path;
    return nullptr;
}

const char *add_allowed(vk_directive_ctx *ctx, void *, const char *word)
{
    server_conf *conf = conf_of(ctx->server);
    char *ip = vkr_pstrdup(ctx->pool, word);
    char *bits = strchr(ip, '/');
    if (bits)
        *bits++ = '\0';
    vkr_ipsubnet *subnet = nullptr;
    const vkr_status rv = vkr_ipsubnet_create(&subnet, ip, bits, ctx->pool);
    if (rv != VKR_SUCCESS) {
        char buf[120];
        return vkr_psprintf(ctx->pool, "StatusAllow: \"%s\" is not an address or subnet (%s)", word,
                            vkr_strerror(rv, buf, sizeof buf));
    }
    if (!conf->allowed)
        conf->allowed = vkr_array_make(ctx->pool, 4, sizeof(vkr_ipsubnet *));
    vkr_array_push_as<vkr_ipsubnet *>(conf->allowed) = subnet;
    return nullptr;
}

// ---- what the scoreboard says ----

struct state_name {
    const char *word;
    char letter;
};

// Indexed by VK_SB_*.
constexpr state_name state_names[VK_SB_STATUS_COUNT] = {
    {"dead", '.'},      {"starting", 'S'}, {"ready", '_'}, {"read", 'R'},    {"write", 'W'},
    {"keepalive", 'K'}, {"log", 'L'},      {"dns", 'D'},   {"closing", 'C'}, {"graceful", 'G'},
};

const state_name &name_of(int state)
{
    static constexpr state_name unknown{"unknown", '?'};
    return state >= 0 && state < VK_SB_STATUS_COUNT ? state_names[state] : unknown;
}

bool is_busy(int state)
{
    return state != VK_SB_DEAD && state != VK_SB_STARTING && state != VK_SB_READY;
}

// head_wait: waiting in the listener for the rest of a request head.
constexpr const char *conn_names[6] = {"open",      "writing",   "keepalive",
                                       "lingering", "suspended", "head_wait"};
constexpr int conn_kinds = 6;

void process_conns(const vk_scoreboard_process &p, uint32_t out[conn_kinds])
{
    out[0] = p.open_conns;
    out[1] = p.conns_writing;
    out[2] = p.conns_idle;
    out[3] = p.conns_lingering;
    out[4] = p.conns_suspended;
    out[5] = p.conns_head_wait;
}

struct summary {
    vkr_time now;
    vkr_time started;
    int64_t uptime; // seconds, at least 1
    int generation;
    int children;
    int threads_per_child;
    uint64_t requests;
    int64_t bytes;
    int busy;
    int idle;
    int by_state[VK_SB_STATUS_COUNT];
    uint64_t conns[conn_kinds]; // as conn_names
};

summary summarize(const vk_scoreboard *sb)
{
    summary s{};
    s.now = vkr_time_now();
    const vk_scoreboard_global *g = sb->global;
    s.started = g->created_at;
    s.uptime = (s.now - s.started) / VKR_USEC_PER_SEC;
    if (s.uptime < 1)
        s.uptime = 1;
    int generation = 0;
    if (vk_mpm_query(VK_MQ_GENERATION, &generation) != VKR_SUCCESS)
        generation = g->live_generation;
    s.generation = generation;
    int tpc = 0;
    if (vk_mpm_query(VK_MQ_THREADS_PER_CHILD, &tpc) != VKR_SUCCESS || tpc <= 0 ||
        tpc > g->max_threads)
        tpc = g->max_threads;
    s.threads_per_child = tpc;
    for (int i = 0; i < g->max_children; ++i) {
        const vk_scoreboard_process &p = sb->processes[i];
        const bool live = p.child_pid != 0;
        if (live) {
            ++s.children;
            uint32_t counts[conn_kinds];
            process_conns(p, counts);
            for (int c = 0; c < conn_kinds; ++c)
                s.conns[c] += counts[c];
        }
        for (int t = 0; t < g->max_threads; ++t) {
            const vk_scoreboard_worker &w = sb->workers[i][t];
            // Counts stay with a slot when its child goes: they are the
            // server's, not the child's.
            s.requests += w.total_requests;
            s.bytes += w.total_bytes;
            if (!live || t >= tpc)
                continue;
            const int state = w.state;
            if (state >= 0 && state < VK_SB_STATUS_COUNT)
                ++s.by_state[state];
            if (state == VK_SB_READY)
                ++s.idle;
            else if (is_busy(state))
                ++s.busy;
        }
    }
    return s;
}

// ---- writing ----

// Scoreboard text as printable ASCII: other bytes and the backslash as
// \xNN, so no request line can break a line, a tag or a JSON string.
void put_readable(vk_request *r, const char *text, size_t max, bool html)
{
    static const char hex[] = "0123456789abcdef";
    char buf[512];
    size_t n = 0;
    for (size_t i = 0; i < max && text[i]; ++i) {
        if (n > sizeof buf - 8) {
            vk_rwrite(buf, static_cast<int>(n), r);
            n = 0;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const char *rep = nullptr;
        if (html)
            rep = c == '<'    ? "&lt;"
                  : c == '>'  ? "&gt;"
                  : c == '&'  ? "&amp;"
                  : c == '"'  ? "&quot;"
                  : c == '\'' ? "&#39;"
                              : nullptr;
        else if (c == '"')
            rep = "\\\"";
        if (rep) {
            const size_t len = strlen(rep);
            memcpy(buf + n, rep, len);
            n += len;
        } else if (c < 0x20 || c >= 0x7f || c == '\\') {
            if (!html) // JSON: the escape's own backslash, escaped
                buf[n++] = '\\';
            buf[n++] = '\\';
            buf[n++] = 'x';
            buf[n++] = hex[c >> 4];
            buf[n++] = hex[c & 15];
        } else {
            buf[n++] = static_cast<char>(c);
        }
    }
    vk_rwrite(buf, static_cast<int>(n), r);
}

void put_time(vk_request *r, vkr_time t)
{
    const time_t secs = static_cast<time_t>(t / VKR_USEC_PER_SEC);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    vk_rputs(buf, r);
}

double per_second(double v, const summary &s) { return v / static_cast<double>(s.uptime); }

template <class Row>
void each_worker(const vk_scoreboard *sb, const summary &s, Row row)
{
    for (int i = 0; i < sb->global->max_children; ++i) {
        const vk_scoreboard_process &p = sb->processes[i];
        if (!p.child_pid)
            continue;
        for (int t = 0; t < s.threads_per_child; ++t)
            row(i, t, p, sb->workers[i][t]);
    }
}

void put_letters(vk_request *r, const vk_scoreboard *sb, const summary &s)
{
    each_worker(sb, s, [r](int, int, const vk_scoreboard_process &, const vk_scoreboard_worker &w) {
        vk_rputc(name_of(w.state).letter, r);
    });
}

void send_text(vk_request *r, const vk_scoreboard *sb, const summary &s)
{
    vk_rvputs(r, "version: ", vk_get_server_description(), "\nbuilt: ", vk_get_server_built(),
              "\ncurrent_time: ", nullptr);
    put_time(r, s.now);
    vk_rputs("\nstart_time: ", r);
    put_time(r, s.started);
    vk_rprintf(r, "\nuptime_seconds: %" PRId64 "\ngeneration: %d\nextended_status: %s\n", s.uptime,
               s.generation, vk_extended_status ? "on" : "off");
    if (vk_extended_status)
        vk_rprintf(r,
                   "requests: %" PRIu64 "\nbytes: %" PRId64
                   "\nrequests_per_second: %.3f\nbytes_per_second: %.1f\n",
                   s.requests, s.bytes, per_second(static_cast<double>(s.requests), s),
                   per_second(static_cast<double>(s.bytes), s));
    vk_rprintf(r, "busy_workers: %d\nidle_workers: %d\nchildren: %d\n", s.busy, s.idle, s.children);
    for (int i = 0; i < conn_kinds; ++i)
        vk_rprintf(r, "connections_%s: %" PRIu64 "\n", conn_names[i], s.conns[i]);
    vk_rputs("workers: ", r);
    put_letters(r, sb, s);
    vk_rputs("\n", r);
}

void send_json(vk_request *r, const vk_scoreboard *sb, const summary &s)
{
    vk_rputs("{\"version\":\"", r);
    put_readable(r, vk_get_server_description(), 256, false);
    vk_rputs("\",\"built\":\"", r);
    put_readable(r, vk_get_server_built(), 64, false);
    vk_rputs("\",\"current_time\":\"", r);
    put_time(r, s.now);
    vk_rputs("\",\"start_time\":\"", r);
    put_time(r, s.started);
    vk_rprintf(r, "\",\"uptime_seconds\":%" PRId64 ",\"generation\":%d,\"extended_status\":%s",
               s.uptime, s.generation, vk_extended_status ? "true" : "false");
    if (vk_extended_status)
        vk_rprintf(r,
                   ",\"requests\":%" PRIu64 ",\"bytes\":%" PRId64
                   ",\"requests_per_second\":%.3f,\"bytes_per_second\":%.1f",
                   s.requests, s.bytes, per_second(static_cast<double>(s.requests), s),
                   per_second(static_cast<double>(s.bytes), s));
    vk_rprintf(r, ",\"busy_workers\":%d,\"idle_workers\":%d,\"connections\":{", s.busy, s.idle);
    for (int i = 0; i < conn_kinds; ++i)
        vk_rprintf(r, "%s\"%s\":%" PRIu64, i ? "," : "", conn_names[i], s.conns[i]);
    vk_rputs("},\"children\":[", r);
    bool first = true;
    for (int i = 0; i < sb->global->max_children; ++i) {
        const vk_scoreboard_process &p = sb->processes[i];
        if (!p.child_pid)
            continue;
        vk_rprintf(r,
                   "%s{\"slot\":%d,\"pid\":%d,\"generation\":%d,\"stopping\":%s,"
                   "\"accepting\":%s,\"connections\":{",
                   first ? "" : ",", i, static_cast<int>(p.child_pid),
                   static_cast<int>(p.child_generation), p.stopping ? "true" : "false",
                   p.accept_paused ? "false" : "true");
        uint32_t counts[conn_kinds];
        process_conns(p, counts);
        for (int c = 0; c < conn_kinds; ++c)
            vk_rprintf(r, "%s\"%s\":%u", c ? "," : "", conn_names[c], counts[c]);
        vk_rputs("},\"workers\":[", r);
        for (int t = 0; t < s.threads_per_child; ++t) {
            const vk_scoreboard_worker &w = sb->workers[i][t];
            vk_rprintf(r, "%s{\"thread\":%d,\"state\":\"%s\"", t ? "," : "", t,
                       name_of(w.state).word);
            if (vk_extended_status)
                vk_rprintf(r,
                           ",\"requests\":%" PRIu64 ",\"bytes\":%" PRId64
                           ",\"connection_requests\":%u,\"connection_bytes\":%" PRId64,
                           w.total_requests, w.total_bytes, static_cast<unsigned>(w.conn_requests),
                           w.conn_bytes_sent);
            vk_rputs(",\"client\":\"", r);
            put_readable(r, w.client_text, sizeof w.client_text, false);
            vk_rputs("\",\"request\":\"", r);
            put_readable(r, w.request_text, sizeof w.request_text, false);
            vk_rputs("\",\"vhost\":\"", r);
            put_readable(r, w.vhost_text, sizeof w.vhost_text, false);
            vk_rputs("\"}", r);
        }
        vk_rputs("]}", r);
        first = false;
    }
    vk_rputs("]}\n", r);
}

// Label values: backslash, quote and newline escaped.
void put_label_value(vk_request *r, const char *v)
{
    for (; *v; ++v) {
        if (*v == '\\')
            vk_rputs("\\\\", r);
        else if (*v == '"')
            vk_rputs("\\\"", r);
        else if (*v == '\n')
            vk_rputs("\\n", r);
        else
            vk_rputc(*v, r);
    }
}

void metric_head(vk_request *r, const char *name, const char *type, const char *help)
{
    vk_rvputs(r, "# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n", nullptr);
}

void send_metrics(vk_request *r, const summary &s)
{
    metric_head(r, "velkord_info", "gauge", "The server's version and build date.");
    vk_rputs("velkord_info{version=\"", r);
    put_label_value(r, vk_get_server_description());
    vk_rputs("\",built=\"", r);
    put_label_value(r, vk_get_server_built());
    vk_rputs("\"} 1\n", r);
    metric_head(r, "velkord_start_time_seconds", "gauge",
                "Time of the start or the last full restart, in seconds since the epoch.");
    vk_rprintf(r, "velkord_start_time_seconds %" PRId64 "\n", s.started / VKR_USEC_PER_SEC);
    metric_head(r, "velkord_uptime_seconds", "gauge", "Seconds since the start.");
    vk_rprintf(r, "velkord_uptime_seconds %" PRId64 "\n", s.uptime);
    metric_head(r, "velkord_generation", "gauge", "Configuration generation being served.");
    vk_rprintf(r, "velkord_generation %d\n", s.generation);
    // Requests are counted only under ExtendedStatus: a counter that
    // stays 0 would look like an idle server.
    if (vk_extended_status) {
        metric_head(r, "velkord_requests_total", "counter", "Requests answered.");
        vk_rprintf(r, "velkord_requests_total %" PRIu64 "\n", s.requests);
        metric_head(r, "velkord_sent_bytes_total", "counter", "Response body bytes sent.");
        vk_rprintf(r, "velkord_sent_bytes_total %" PRId64 "\n", s.bytes);
    }
    metric_head(r, "velkord_children", "gauge", "Child processes.");
    vk_rprintf(r, "velkord_children %d\n", s.children);
    metric_head(r, "velkord_busy_workers", "gauge", "Workers handling a connection.");
    vk_rprintf(r, "velkord_busy_workers %d\n", s.busy);
    metric_head(r, "velkord_idle_workers", "gauge", "Workers waiting for work.");
    vk_rprintf(r, "velkord_idle_workers %d\n", s.idle);
    metric_head(r, "velkord_workers", "gauge", "Worker slots of the children by state.");
    for (int i = 0; i < VK_SB_STATUS_COUNT; ++i)
        vk_rprintf(r, "velkord_workers{state=\"%s\"} %d\n", state_names[i].word, s.by_state[i]);
    metric_head(r, "velkord_connections", "gauge", "Connections of the children by state.");
    for (int i = 0; i < conn_kinds; ++i)
        vk_rprintf(r, "velkord_connections{state=\"%s\"} %" PRIu64 "\n", conn_names[i], s.conns[i]);
}

constexpr const char *page_style =
    "body{font-family:system-ui,sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.4em;font-weight:600}dl{display:grid;grid-template-columns:max-content auto;"
    "gap:.2em 1.5em}dt{font-weight:600}dd{margin:0}"
    "table{border-collapse:collapse;margin-top:1em}th,td{padding:.2em .7em;text-align:left;"
    "white-space:nowrap}th{border-bottom:1px solid #999}td.n{text-align:right;"
    "font-variant-numeric:tabular-nums}tbody tr:nth-child(even){background:#f4f4f4}"
    "code{font-size:1.1em;letter-spacing:.1em;word-break:break-all;white-space:normal}";

void send_html(vk_request *r, const vk_scoreboard *sb, const summary &s)
{
    vk_rvputs(r,
              "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
              "<link rel=\"icon\" href=\"data:,\">\n"
              "<title>Server status</title>\n<style>",
              page_style,
              "</style></head>\n<body>\n<h1>Server status</h1>\n<dl>\n<dt>Version</dt><dd>",
              nullptr);
    put_readable(r, vk_get_server_description(), 256, true);
    vk_rputs("</dd>\n<dt>Built</dt><dd>", r);
    put_readable(r, vk_get_server_built(), 64, true);
    vk_rputs("</dd>\n<dt>Current time</dt><dd>", r);
    put_time(r, s.now);
    vk_rputs("</dd>\n<dt>Started</dt><dd>", r);
    put_time(r, s.started);
    vk_rprintf(r,
               "</dd>\n<dt>Uptime</dt><dd>%" PRId64 "d %02" PRId64 ":%02" PRId64 ":%02" PRId64
               "</dd>\n<dt>Generation</dt><dd>%d</dd>\n",
               s.uptime / 86400, s.uptime / 3600 % 24, s.uptime / 60 % 60, s.uptime % 60,
               s.generation);
    if (vk_extended_status)
        vk_rprintf(r,
                   "<dt>Requests</dt><dd>%" PRIu64 " (%.3f per second)</dd>\n"
                   "<dt>Bytes sent</dt><dd>%" PRId64 " (%.1f per second)</dd>\n",
                   s.requests, per_second(static_cast<double>(s.requests), s), s.bytes,
                   per_second(static_cast<double>(s.bytes), s));
    else
        vk_rputs("<dt>Requests</dt><dd>not counted: ExtendedStatus is Off</dd>\n", r);
    vk_rprintf(r,
               "<dt>Workers</dt><dd>%d busy, %d idle</dd>\n"
               "<dt>Connections</dt><dd>%" PRIu64 " open: %" PRIu64 " writing, %" PRIu64
               " keep-alive, %" PRIu64 " closing, %" PRIu64 " waiting for a request head</dd>\n",
               s.busy, s.idle, s.conns[0], s.conns[1], s.conns[2], s.conns[3], s.conns[5]);
    vk_rputs("<dt>Scoreboard</dt><dd><code>", r);
    put_letters(r, sb, s);
    vk_rputs("</code></dd>\n</dl>\n<p>", r);
    for (int i = 0; i < VK_SB_STATUS_COUNT; ++i)
        vk_rprintf(r, "%s<code>%c</code> %s", i ? ", " : "", state_names[i].letter,
                   state_names[i].word);
    vk_rputs("</p>\n", r);
    if (!vk_extended_status)
        vk_rputs("<p>ExtendedStatus is Off: requests, bytes, clients, request lines and virtual "
                 "hosts are not recorded.</p>\n",
                 r);

    vk_rputs("<h2>Children</h2>\n<table><thead><tr><th>Slot</th><th>PID</th><th>Generation</th>"
             "<th>Stopping</th><th>Accepting</th><th>Open</th><th>Writing</th>"
             "<th>Keep-alive</th><th>Closing</th><th>Head wait</th></tr></thead>\n<tbody>\n",
             r);
    for (int i = 0; i < sb->global->max_children; ++i) {
        const vk_scoreboard_process &p = sb->processes[i];
        if (!p.child_pid)
            continue;
        vk_rprintf(r,
                   "<tr><td class=\"n\">%d</td><td class=\"n\">%d</td><td class=\"n\">%d</td>"
                   "<td>%s</td><td>%s</td><td class=\"n\">%u</td><td class=\"n\">%u</td>"
                   "<td class=\"n\">%u</td><td class=\"n\">%u</td><td class=\"n\">%u</td></tr>\n",
                   i, static_cast<int>(p.child_pid), static_cast<int>(p.child_generation),
                   p.stopping ? "yes" : "no", p.accept_paused ? "no" : "yes", p.open_conns,
                   p.conns_writing, p.conns_idle, p.conns_lingering,
                   static_cast<unsigned>(p.conns_head_wait));
    }
    vk_rputs("</tbody></table>\n<h2>Workers</h2>\n<table><thead><tr><th>Worker</th><th>PID</th>"
             "<th>State</th><th>Requests</th><th>Bytes</th><th>Connection requests</th>"
             "<th>Connection bytes</th><th>Client</th><th>Virtual host</th><th>Request</th>"
             "</tr></thead>\n<tbody>\n",
             r);
    each_worker(
        sb, s, [r](int i, int t, const vk_scoreboard_process &p, const vk_scoreboard_worker &w) {
            // Idle slots that never served show only as letters above.
            if (!is_busy(w.state) && !w.total_requests)
                return;
            vk_rprintf(r,
                       "<tr><td>%d-%d</td><td class=\"n\">%d</td><td>%s</td>"
                       "<td class=\"n\">%" PRIu64 "</td><td class=\"n\">%" PRId64
                       "</td><td class=\"n\">%u</td><td class=\"n\">%" PRId64 "</td><td>",
                       i, t, static_cast<int>(p.child_pid), name_of(w.state).word, w.total_requests,
                       w.total_bytes, static_cast<unsigned>(w.conn_requests), w.conn_bytes_sent);
            put_readable(r, w.client_text, sizeof w.client_text, true);
            vk_rputs("</td><td>", r);
            put_readable(r, w.vhost_text, sizeof w.vhost_text, true);
            vk_rputs("</td><td>", r);
            put_readable(r, w.request_text, sizeof w.request_text, true);
            vk_rputs("</td></tr>\n", r);
        });
    vk_rputs("</tbody></table>\n</body></html>\n", r);
}

// ---- the request ----

// Who may ask without StatusAllow: made with each generation's pool.
vkr_ipsubnet *loopback_nets[2];

bool client_allowed(vk_request *r)
{
    vkr_sockaddr *addr = r->client_addr ? r->client_addr : r->conn->peer_address;
    const server_conf *conf = conf_of(r->server);
    if (conf && conf->allowed) {
        for (int i = 0; i < conf->allowed->nelts; ++i)
            if (vkr_ipsubnet_test(reinterpret_cast<vkr_ipsubnet **>(conf->allowed->elts)[i], addr))
                return true;
        return false;
    }
    for (vkr_ipsubnet *net : loopback_nets)
        if (addr && net && vkr_ipsubnet_test(net, addr))
            return true;
    return false;
}

enum class form { html, text, json, metrics, unknown };

form requested_form(vk_request *r)
{
    if (!r->args)
        return form::html;
    char *args = vkr_pstrdup(r->pool, r->args);
    form f = form::html;
    for (char *pair = args; pair && *pair;) {
        char *next = strchr(pair, '&');
        if (next)
            *next++ = '\0';
        if (!strncmp(pair, "format=", 7)) {
            char *value = pair + 7;
            vk_unescape_urlencoded(value);
            f = !strcmp(value, "html")         ? form::html
                : !strcmp(value, "text")       ? form::text
                : !strcmp(value, "json")       ? form::json
                : !strcmp(value, "prometheus") ? form::metrics
                                               : form::unknown;
        }
        pair = next;
    }
    return f;
}

int claim_page(vk_request *r)
{
    const server_conf *conf = conf_of(r->server);
    if (!conf || !conf->page || !r->uri || strcmp(r->uri, conf->page) != 0)
        return VK_DECLINED;
    r->handler = status_handler;
    return VK_OK;
}

// The page is no file: nothing to walk.
int skip_storage(vk_request *r)
{
    return r->handler && !r->filename && !strcmp(r->handler, status_handler) ? VK_OK : VK_DECLINED;
}

int status_page(vk_request *r)
{
    if (!r->handler || strcmp(r->handler, status_handler) != 0)
        return VK_DECLINED;
    vk_allow_standard_methods(r, 1, VK_M_GET, -1);
    if (r->method_number != VK_M_GET)
        return 405;
    if (!client_allowed(r)) {
        vk_log_rerror(VK_LOG_ERR, 0, r,
                      VK_LOGNO(10180) "Status page refused to client %s: not in StatusAllow",
                      r->client_ip ? r->client_ip : r->conn->peer_ip_text);
        return 403;
    }
    if (const int status = vk_discard_request_body(r))
        return status;
    const form f = requested_form(r);
    if (f == form::unknown)
        return 400;
    const vk_scoreboard *sb = vk_scoreboard_image;
    if (!sb) {
        vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(10181) "Status page: there is no scoreboard");
        return 503;
    }
    switch (f) {
    case form::html:
        vk_set_content_type(r, "text/html; charset=utf-8");
        break;
    case form::text:
        vk_set_content_type(r, "text/plain; charset=utf-8");
        break;
    case form::json:
        vk_set_content_type(r, "application/json");
        break;
    default:
        vk_set_content_type(r, "text/plain; version=0.0.4; charset=utf-8");
        break;
    }
    vkr_table_setn(r->response_headers, "Cache-Control", "no-store");
    if (r->head_only)
        return VK_OK;
    const summary s = summarize(sb);
    switch (f) {
    case form::html:
        send_html(r, sb, s);
        break;
    case form::text:
        send_text(r, sb, s);
        break;
    case form::json:
        send_json(r, sb, s);
        break;
    default:
        send_metrics(r, s);
        break;
    }
    return VK_OK;
}

int prepare_loopback(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *)
{
    if (vkr_ipsubnet_create(&loopback_nets[0], "127.0.0.0", "8", pconf) != VKR_SUCCESS)
        loopback_nets[0] = nullptr;
    if (vkr_ipsubnet_create(&loopback_nets[1], "::1", "128", pconf) != VKR_SUCCESS)
        loopback_nets[1] = nullptr;
    return VK_OK;
}

void register_hooks(vkr_pool *)
{
    vk_hook_post_config(prepare_loopback, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_translate_name(claim_page, nullptr, nullptr, VK_HOOK_FIRST);
    vk_hook_map_to_storage(skip_storage, nullptr, nullptr, VK_HOOK_FIRST);
    vk_hook_handler(status_page, nullptr, nullptr, VK_HOOK_MIDDLE);
}

constexpr vk_directive_def mek_sata_cmds[] = {
    VK_INIT_TAKE1("StatusPage", set_page, 0, VK_IN_SERVER,
                  "the URL path at which the status page answers"),
    VK_INIT_ITERATE("StatusAllow", add_allowed, 0, VK_IN_SERVER,
                    "client addresses or subnets (address/bits) allowed to see the status page"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module mek_sata_module = {
    VK_STANDARD_MODULE_STUFF("mek_sata.c"),
    nullptr,
    nullptr,
    nullptr,
    create_server_config,
    merge_server_config,
    mek_sata_cmds,
    register_hooks,
};

} // extern "C"
