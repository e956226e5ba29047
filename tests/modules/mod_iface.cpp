// A handler the end-to-end tests load with LoadModule to call the
// interface functions that modules use and that the server itself never
// calls. GET or POST /iface/<name>[?args] runs one of them and answers
// with what it did; a function that misbehaves shows in the answer (a
// wrong byte, a "bad ..." line), so the test compares whole bodies.
//
//   IfaceDir dir       the test's shared directory: data files to send,
//                      a configuration-style file, and where programs write
//   IfaceLocation      hands the core an empty location section (a vector
//                      without a core record, which matches no request)
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vk_config.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_http.h"
#include "vk_listen.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_module.h"
#include "vk_mpm.h"
#include "vk_protocol.h"
#include "vk_request.h"
#include "vk_unixd.h"
#include "vk_util.h"
#include "vk_varbuf.h"

extern "C" vk_module iface_module;
VK_LOG_USE_MODULE(iface);

namespace {

struct iface_conf {
    const char *dir;
};

// Made in the parent while it still runs as root, used by the children.
vkr_proc_mutex *perms_proc_mutex = nullptr;
vkr_global_mutex *perms_global_mutex = nullptr;
vkr_proc_mutex *bare_proc_mutex = nullptr; // no perms set: the control
size_t note_slot = 0;

const char *shared_dir(vk_request *r)
{
    auto *conf =
        static_cast<iface_conf *>(vk_get_module_config(r->server->module_config, &iface_module));
    return conf->dir ? conf->dir : "";
}

// The argument named key of the query ("a=1&b=2"), or fallback.
long arg_long(vk_request *r, const char *key, long fallback)
{
    const size_t klen = strlen(key);
    for (const char *p = r->args; p && *p;) {
        if (strncmp(p, key, klen) == 0 && p[klen] == '=')
            return strtol(p + klen + 1, nullptr, 10);
        p = strchr(p, '&');
        if (p)
            ++p;
    }
    return fallback;
}

const char *arg_text(vk_request *r, const char *key)
{
    const size_t klen = strlen(key);
    for (const char *p = r->args; p && *p;) {
        if (strncmp(p, key, klen) == 0 && p[klen] == '=') {
            const char *end = strchr(p + klen + 1, '&');
            return end ? vkr_pstrmemdup(r->pool, p + klen + 1,
                                        static_cast<size_t>(end - p - klen - 1))
                       : vkr_pstrdup(r->pool, p + klen + 1);
        }
        p = strchr(p, '&');
        if (p)
            ++p;
    }
    return "";
}

// The request body, whole (the tests send small ones).
char *read_body(vk_request *r, size_t *len)
{
    *len = 0;
    if (vk_setup_client_block(r, VK_BODY_DECHUNK) != VK_OK || !vk_should_client_block(r))
        return vkr_pstrdup(r->pool, "");
    constexpr size_t most = 65536;
    char *buf = static_cast<char *>(vkr_palloc(r->pool, most + 1));
    long n;
    while (*len < most && (n = vk_get_client_block(r, buf + *len, most - *len)) > 0)
        *len += static_cast<size_t>(n);
    buf[*len] = '\0';
    return buf;
}

vkr_file *open_shared(vk_request *r, const char *name, int32_t flags)
{
    vkr_file *f = nullptr;
    const char *path = vkr_pstrcat(r->pool, shared_dir(r), "/", name, nullptr);
    return vkr_file_open(&f, path, flags, 0, r->pool) == VKR_SUCCESS ? f : nullptr;
}

// ---- writing ----

int run_rwrite(vk_request *r)
{
    // Every byte value, NUL included, in pieces of growing size.
    char all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);
    for (int piece = 1; piece <= 256; piece *= 2)
        for (int at = 0; at < 256; at += piece)
            if (vk_rwrite(all + at, piece, r) != piece)
                vk_rputs("bad vk_rwrite result", r);
    if (vk_rwrite(all, -1, r) != -1)
        vk_rputs("bad vk_rwrite of a negative count", r);
    return VK_OK;
}

int run_rputc(vk_request *r)
{
    static const unsigned char bytes[] = {'r', 'p', 'u', 't', 'c', 0, 0xff, 0x80, '\n'};
    for (unsigned char ch : bytes)
        if (vk_rputc(ch, r) != ch)
            vk_rputs("bad vk_rputc result", r);
    return VK_OK;
}

int run_send_fd(vk_request *r)
{
    vkr_file *f = open_shared(r, "data.bin", VKR_FOPEN_READ | VKR_FOPEN_SENDFILE_ENABLED);
    if (!f)
        return 404;
    const vkr_off offset = arg_long(r, "offset", 0);
    const size_t len = static_cast<size_t>(arg_long(r, "len", 0));
    vk_rputs("[", r);
    size_t sent = 1;
    const vkr_status rv = vk_send_fd(f, r, offset, len, &sent);
    vk_rputs("]", r);
    if (rv != VKR_SUCCESS || sent != len)
        vk_rprintf(r, "bad vk_send_fd: status %d, %zu sent", rv, sent);
    return VK_OK;
}

int run_send_mmap(vk_request *r)
{
    vkr_file *f = open_shared(r, "data.bin", VKR_FOPEN_READ);
    vkr_finfo info;
    vkr_mmap *mm = nullptr;
    if (!f || vkr_file_info_get(&info, VKR_FINFO_SIZE, f) != VKR_SUCCESS ||
        vkr_mmap_create(&mm, f, 0, static_cast<size_t>(info.size), VKR_MMAP_READ, r->pool) !=
            VKR_SUCCESS)
        return 500;
    const size_t offset = static_cast<size_t>(arg_long(r, "offset", 0));
    const size_t len = static_cast<size_t>(arg_long(r, "len", 0));
    vk_rputs("[", r);
    const size_t result = vk_send_mmap(mm, r, offset, len);
    vk_rputs("]", r);
    if (result != static_cast<size_t>(info.size))
        vk_rprintf(r, "bad vk_send_mmap result %zu", result);
    return VK_OK;
}

int run_basic_header(vk_request *r)
{
    vk_set_content_type(r, "text/plain");
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    // As the header filter would write it for a 404.
    r->status = 404;
    r->status_text = nullptr;
    vk_basic_http_header(r, bb);
    r->status = 200;
    r->status_text = nullptr;
    char *text = nullptr;
    size_t len = 0;
    vkr_brigade_pflatten(bb, &text, &len, r->pool);
    vk_rwrite(text, static_cast<int>(len), r);
    return VK_OK;
}

// ---- reading the request body ----

// Lines of a configuration-style body read with vk_getline (folded when
// fold=1), each split into words by vk_getword_conf_nc.
int run_getline(vk_request *r)
{
    if (vk_setup_client_block(r, VK_BODY_DECHUNK) != VK_OK)
        return 400;
    const int fold = static_cast<int>(arg_long(r, "fold", 0));
    const int size = static_cast<int>(arg_long(r, "size", 200));
    char *line = static_cast<char *>(vkr_palloc(r->pool, static_cast<size_t>(size)));
    for (int n; (n = vk_getline(line, size, r, fold)) >= 0;) {
        vk_rprintf(r, "%d:", n);
        if (n == size) {
            vk_rputs(" (too long)\n", r);
            break;
        }
        for (char *rest = line; *rest;)
            vk_rvputs(r, " <", vk_getword_conf_nc(r->pool, &rest), ">", nullptr);
        vk_rputc('\n', r);
    }
    return VK_OK;
}

int run_rgetline(vk_request *r)
{
    if (vk_setup_client_block(r, VK_BODY_DECHUNK) != VK_OK)
        return 400;
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    for (;;) {
        char *line = nullptr; // allocated by the reader
        size_t len = 0;
        const vkr_status rv = vk_rgetline(&line, 8192, &len, r, 0, bb);
        if (rv != VKR_SUCCESS) {
            vk_rputs(rv == VKR_STATUS_EOF ? "end\n" : "error\n", r);
            break;
        }
        vk_rprintf(r, "%zu [%s]\n", len, line);
    }
    return VK_OK;
}

int run_mime_headers(vk_request *r)
{
    if (vk_setup_client_block(r, VK_BODY_DECHUNK) != VK_OK)
        return 400;
    // The header block in the body lands in the request's headers.
    vk_get_mime_headers(r);
    vk_rprintf(r, "status %d\n", r->status);
    for (const char *name : {"X-One", "X-Two", "X-Folded"}) {
        const char *value = vkr_table_get(r->request_headers, name);
        vk_rprintf(r, "%s: %s\n", name, value ? value : "(none)");
    }
    r->status = 200;
    return VK_OK;
}

// ---- words and buffers ----

int run_words(vk_request *r)
{
    size_t len = 0;
    char *rest = read_body(r, &len);
    const std::string_view kind = arg_text(r, "kind");
    while (*rest) {
        const char *word = kind == "white"   ? vk_getword_white_nc(r->pool, &rest)
                           : kind == "nulls" ? vk_getword_nulls_nc(r->pool, &rest, ':')
                           : kind == "conf"  ? vk_getword_conf_nc(r->pool, &rest)
                                             : vk_getword_nc(r->pool, &rest, ':');
        vk_rvputs(r, "<", word, ">", nullptr);
    }
    return VK_OK;
}

int run_varbuf(vk_request *r)
{
    vk_varbuf vb;
    vk_varbuf_init(r->pool, &vb, 8);
    // Past the pool's small sizes into a block of its own, NULs included.
    const int pieces = static_cast<int>(arg_long(r, "pieces", 3));
    for (int i = 0; i < pieces; ++i) {
        char piece[16];
        const int n = snprintf(piece, sizeof piece, "%d,", i);
        vk_varbuf_strmemcat(&vb, piece, static_cast<size_t>(n));
    }
    vk_varbuf_strmemcat(&vb, "x\0y", 3);
    vk_varbuf_strmemcat(&vb, "ignored", 0);
    size_t len = 0;
    char *copy = vk_varbuf_pdup(r->pool, &vb, "<<", 2, ">", 1, &len);
    vk_varbuf_free(&vb);
    vk_rprintf(r, "%zu ", len);
    vk_rwrite(copy, static_cast<int>(len), r);
    if (copy[len] != '\0')
        vk_rputs(" bad: not terminated", r);
    return VK_OK;
}

int run_cfg_getc(vk_request *r)
{
    vk_config_file *cfp = nullptr;
    const char *path = vkr_pstrcat(r->pool, shared_dir(r), "/settings.conf", nullptr);
    if (vk_pcfg_openfile(&cfp, r->pool, path) != VKR_SUCCESS)
        return 404;
    // Character by character; the line count follows the newlines.
    char ch;
    int chars = 0;
    while (vk_cfg_getc(&ch, cfp) == VKR_SUCCESS) {
        vk_rputc(ch, r);
        ++chars;
    }
    vk_rprintf(r, "-- %d characters, line %u\n", chars, cfp->line_number);
    vk_cfg_closefile(cfp);
    return VK_OK;
}

// ---- randomness ----

int run_random_pick(vk_request *r)
{
    const uint32_t min = static_cast<uint32_t>(strtoul(arg_text(r, "min"), nullptr, 10));
    const uint32_t max = static_cast<uint32_t>(strtoul(arg_text(r, "max"), nullptr, 10));
    const long count = arg_long(r, "count", 1);
    uint32_t lowest = UINT32_MAX, highest = 0;
    long outside = 0;
    for (long i = 0; i < count && i < 1000000; ++i) {
        const uint32_t n = vk_random_pick(min, max);
        lowest = n < lowest ? n : lowest;
        highest = n > highest ? n : highest;
        if (n < min || (min <= max && n > max))
            ++outside;
    }
    vk_rprintf(r, "lowest %u highest %u outside %ld\n", lowest, highest, outside);
    return VK_OK;
}

int run_random_bytes(vk_request *r)
{
    const size_t n = static_cast<size_t>(arg_long(r, "n", 16));
    if (n > 4096)
        return 400;
    // Guards on both sides must stay as they are.
    unsigned char *buf = static_cast<unsigned char *>(vkr_palloc(r->pool, n + 2));
    memset(buf, 0xa5, n + 2);
    vk_random_insecure_bytes(buf + 1, n);
    for (size_t i = 1; i <= n; ++i)
        vk_rprintf(r, "%02x", buf[i]);
    if (buf[0] != 0xa5 || buf[n + 1] != 0xa5)
        vk_rputs(" bad: wrote outside", r);
    return VK_OK;
}

// ---- requests, modules, server ----

int run_notes(vk_request *r)
{
    void **slot = vk_get_request_note(r, note_slot);
    const bool fresh = slot && !*slot;
    if (slot)
        *slot = r;
    void **again = vk_get_request_note(r, note_slot);
    vk_rprintf(r, "slot>=core %d fresh %d kept %d beyond %s\n", note_slot >= VK_NUM_CORE_NOTES,
               fresh, again == slot && again && *again == r,
               vk_get_request_note(r, note_slot + 1) ? "a slot" : "none");
    return VK_OK;
}

int run_initial(vk_request *r)
{
    vk_rprintf(r, "initial %d\n", vk_is_initial_req(r));
    return VK_OK;
}

// ?text= answers 404 with that text; ?uri= with that local document.
int run_custom(vk_request *r)
{
    const char *text = arg_text(r, "text");
    vk_custom_response(r, 404, *text ? text : arg_text(r, "uri"));
    return 404;
}

// ?code= answers with that status, ?notes= as its error notes, ?line= as
// its status text (+ for a blank), ?env= set in the environment.
int run_status(vk_request *r)
{
    if (const char *notes = arg_text(r, "notes"); *notes)
        vkr_table_setn(r->notes, "error-notes", notes);
    if (char *line = const_cast<char *>(arg_text(r, "line")); *line) {
        for (char *c = line; *c; ++c)
            if (*c == '+')
                *c = ' ';
        r->status_text = line;
    }
    if (const char *env = arg_text(r, "env"); *env)
        vkr_table_setn(r->env, env, "1");
    return static_cast<int>(arg_long(r, "code", 500));
}

// ?uri= answers through an internal redirect to that local URI; without
// it the request redirects to itself, round and round. ?type= keeps that
// content type through the redirect that keeps the handler.
int run_redirect(vk_request *r)
{
    const char *to = arg_text(r, "uri");
    if (const char *type = arg_text(r, "type"); *type) {
        vk_set_content_type(r, type);
        r->handler = "iface";
        vk_internal_redirect_handler(to, r);
        return VK_OK;
    }
    vk_internal_redirect(*to ? to : r->uri, r);
    return VK_OK;
}

// A sub-request's status, path, file and type; with run and a successful
// lookup, its body follows; then "end".
int report_subreq(vk_request *r, vk_request *rr, bool run)
{
    vk_rprintf(r, "status %d uri %s file %s type %s\n", rr->status, rr->uri ? rr->uri : "-",
               rr->filename ? rr->filename : "-", rr->content_type ? rr->content_type : "-");
    if (run && rr->status == 200) {
        vk_rflush(r);
        vk_rprintf(r, "result %d\n", vk_run_sub_req(rr));
    }
    vk_destroy_sub_req(rr);
    vk_rputs("end\n", r);
    return VK_OK;
}

// ?uri= looked up as a sub-request (?run=1 runs it). Without a URI:
// itself, run, nested deeper and deeper.
int run_subreq(vk_request *r)
{
    const bool run = arg_long(r, "run", 0) != 0;
    const char *uri = arg_text(r, "uri");
    if (!*uri)
        uri = vkr_pstrcat(r->pool, r->uri, "?run=1", nullptr);
    return report_subreq(r, vk_sub_req_lookup_uri(uri, r, run ? r->out_filters : nullptr), run);
}

// ?file= looked up next to this request's file (?run=1 runs it).
int run_subfile(vk_request *r)
{
    const bool run = arg_long(r, "run", 0) != 0;
    return report_subreq(
        r, vk_sub_req_lookup_file(arg_text(r, "file"), r, run ? r->out_filters : nullptr), run);
}

// ?name= as an entry of this request's directory, known by name only or
// (?stat=1) with its attributes; ?merge=1 passes the query on.
int run_dirent(vk_request *r)
{
    vkr_finfo entry{};
    const char *name = arg_text(r, "name");
    if (arg_long(r, "stat", 0)) {
        const char *dir = vk_make_dirstr_parent(r->pool, r->filename);
        vkr_stat(&entry, vk_make_full_path(r->pool, dir, name), VKR_FINFO_MIN | VKR_FINFO_LINK,
                 r->pool);
    }
    entry.name = name;
    const int kind = arg_long(r, "merge", 0) ? VK_SUBREQ_MERGE_ARGS : VK_SUBREQ_NO_ARGS;
    return report_subreq(r, vk_sub_req_lookup_dirent(&entry, r, kind, nullptr), false);
}

// ?uri= looked up and taken over: this request now stands for it.
int run_fast(vk_request *r)
{
    vk_request *rr = vk_sub_req_lookup_uri(arg_text(r, "uri"), r, nullptr);
    vkr_table_setn(rr->notes, "looked-up", "yes");
    if (rr->status == 200)
        vk_internal_fast_redirect(rr, r);
    const char *note = vkr_table_get(r->notes, "looked-up");
    vk_rprintf(r, "status %d uri %s file %s type %s note %s\n", rr->status, r->uri,
               r->filename ? r->filename : "-", r->content_type ? r->content_type : "-",
               note ? note : "-");
    return VK_OK;
}

int print_env(void *rec, const char *key, const char *value)
{
    vk_rprintf(static_cast<vk_request *>(rec), "%s=%s\n", key, value);
    return 1;
}

// The status and environment a redirected request sees.
int run_env(vk_request *r)
{
    vk_rprintf(r, "status %d method %s type %s\n", r->status, r->method,
               r->content_type ? r->content_type : "-");
    vkr_table_do(print_env, r, r->env, nullptr);
    return VK_OK;
}

int run_names(vk_request *r)
{
    vk_rprintf(r, "module %s\nroot %s\n", vk_find_module_name(&iface_module),
               vk_default_server_root());
    FILE *out = tmpfile();
    if (!out)
        return 500;
    vk_mpm_dump_pidfile(r->pool, out);
    char line[PATH_MAX + 32] = "";
    rewind(out);
    if (!fgets(line, sizeof line, out))
        strcpy(line, "nothing written\n");
    fclose(out);
    vk_rputs(line, r);
    return VK_OK;
}

int run_ids(vk_request *r)
{
    // ?uid=&gid= ask for the "#digits" form (a '#' cannot travel in a query).
    const char *user = *arg_text(r, "uid") ? vkr_pstrcat(r->pool, "#", arg_text(r, "uid"), nullptr)
                                           : arg_text(r, "user");
    const char *group = *arg_text(r, "gid") ? vkr_pstrcat(r->pool, "#", arg_text(r, "gid"), nullptr)
                                            : arg_text(r, "group");
    vk_rprintf(r, "uid %ld gid %ld\n", static_cast<long>(vk_uname2id(user)),
               static_cast<long>(vk_gname2id(group)));
    return VK_OK;
}

const char *lock_result(vkr_pool *p, vkr_status rv)
{
    char buf[120];
    return rv == VKR_SUCCESS ? "ok" : vkr_pstrdup(p, vkr_strerror(rv, buf, sizeof buf));
}

int run_mutex_perms(vk_request *r)
{
    if (!perms_proc_mutex || !perms_global_mutex || !bare_proc_mutex)
        return 500;
    vkr_status rv = vkr_proc_mutex_lock(perms_proc_mutex);
    if (rv == VKR_SUCCESS)
        vkr_proc_mutex_unlock(perms_proc_mutex);
    vk_rprintf(r, "proc %s\n", lock_result(r->pool, rv));
    rv = vkr_global_mutex_lock(perms_global_mutex);
    if (rv == VKR_SUCCESS)
        vkr_global_mutex_unlock(perms_global_mutex);
    vk_rprintf(r, "global %s\n", lock_result(r->pool, rv));
    rv = vkr_proc_mutex_lock(bare_proc_mutex);
    if (rv == VKR_SUCCESS)
        vkr_proc_mutex_unlock(bare_proc_mutex);
    vk_rprintf(r, "without %s\n", lock_result(r->pool, rv));
    return VK_OK;
}

// ---- processes, logs, listeners ----

int run_process(vk_request *r)
{
    vkr_procattr *attr = nullptr;
    vkr_proc proc{};
    const char *const args[] = {"/bin/sh", "-c",   "echo \"$0 $*\"; id -u", "started", "with",
                                "words",   nullptr};
    vkr_status rv = vkr_procattr_create(&attr, r->pool);
    if (rv == VKR_SUCCESS)
        rv = vkr_procattr_io_set(attr, VKR_NO_PIPE, VKR_FULL_BLOCK, VKR_NO_PIPE);
    if (rv == VKR_SUCCESS)
        rv = vk_os_create_privileged_process(r, &proc, args[0], args, nullptr, attr, r->pool);
    if (rv != VKR_SUCCESS) {
        vk_rprintf(r, "not started: %s\n", lock_result(r->pool, rv));
        return VK_OK;
    }
    char out[256];
    size_t got = 0;
    for (size_t n = sizeof out - got; got < sizeof out; n = sizeof out - got) {
        if (vkr_file_read(proc.out, out + got, &n) != VKR_SUCCESS)
            break;
        got += n;
    }
    vkr_file_close(proc.out);
    int code = -1;
    vkr_exit_why_e why;
    vkr_proc_wait(&proc, &code, &why, VKR_WAIT);
    vk_rwrite(out, static_cast<int>(got), r);
    vk_rprintf(r, "exit %d\n", code);
    return VK_OK;
}

int run_wait(vk_request *r)
{
    vkr_proc proc{};
    const char *const args[] = {"/bin/sh", "-c", "exit 7", nullptr};
    if (vkr_proc_create(&proc, args[0], args, nullptr, nullptr, r->pool) != VKR_SUCCESS)
        return 500;
    // Each call waits at most a second when nothing has exited yet.
    for (int tries = 0; tries < 30; ++tries) {
        vkr_exit_why_e why{};
        int code = -1;
        vkr_proc done{};
        vk_wait_or_timeout(&why, &code, &done, r->pool, r->server);
        if (done.pid == proc.pid) {
            vk_rprintf(r, "reaped exit %d normal %d\n", code, why == VKR_PROC_EXIT);
            return VK_OK;
        }
    }
    vk_rputs("not reaped\n", r);
    return VK_OK;
}

struct pipe_conn {
    vk_piped_log *log;
};

// /iface/pipe-open?text= starts a log program for this connection and
// writes one line to it; /iface/pipe-close ends it.
int run_pipe_open(vk_request *r)
{
    const char *program =
        vkr_pstrcat(r->pool, "|$echo $$ > ", shared_dir(r), "/pipe.pid; exec cat >> ",
                    shared_dir(r), "/pipe.txt", nullptr);
    vk_piped_log *pl = vk_open_piped_log(r->conn->pool, program);
    if (!pl)
        return 500;
    auto *d = static_cast<pipe_conn *>(vkr_pcalloc(r->conn->pool, sizeof(pipe_conn)));
    d->log = pl;
    vk_set_module_config(r->conn->module_data, &iface_module, d);

    // Both ends are one pipe.
    vkr_os_file in = -1, out = -1;
    struct stat in_st, out_st;
    const bool one_pipe = vkr_os_file_get(&in, vk_piped_log_read_fd(pl)) == VKR_SUCCESS &&
                          vkr_os_file_get(&out, vk_piped_log_write_fd(pl)) == VKR_SUCCESS &&
                          in != out && fstat(in, &in_st) == 0 && fstat(out, &out_st) == 0 &&
                          S_ISFIFO(in_st.st_mode) && in_st.st_ino == out_st.st_ino &&
                          (fcntl(in, F_GETFL) & O_ACCMODE) == O_RDONLY &&
                          (fcntl(out, F_GETFL) & O_ACCMODE) == O_WRONLY;
    const char *line = vkr_pstrcat(r->pool, arg_text(r, "text"), "\n", nullptr);
    const vkr_status rv =
        vkr_file_write_full(vk_piped_log_write_fd(pl), line, strlen(line), nullptr);
    vk_rprintf(r, "one pipe %d written %d\n", one_pipe, rv == VKR_SUCCESS);
    return VK_OK;
}

int run_pipe_close(vk_request *r)
{
    auto *d = static_cast<pipe_conn *>(vk_get_module_config(r->conn->module_data, &iface_module));
    if (!d || !d->log)
        return 409;
    vk_close_piped_log(d->log);
    d->log = nullptr;
    vk_rputs("closed\n", r);
    return VK_OK;
}

// Standard error pointed at the error log of a copy of the server record
// whose log is a file of the shared directory; a marker written to it must
// land there. Standard error is put back after.
int run_log2stderr(vk_request *r)
{
    vkr_file *target =
        open_shared(r, "stderr.txt", VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_APPEND);
    const int saved = dup(STDERR_FILENO);
    if (!target || saved < 0)
        return 500;
    vk_server copy = *r->server;
    copy.error_log = target;
    vk_error_log2stderr(&copy);
    const char *marker = vkr_pstrcat(r->pool, "iface stderr ", arg_text(r, "text"), "\n", nullptr);
    const bool written =
        write(STDERR_FILENO, marker, strlen(marker)) == static_cast<ssize_t>(strlen(marker));
    dup2(saved, STDERR_FILENO);
    close(saved);
    vkr_file_close(target);
    vk_rprintf(r, "written %d\n", written);
    return VK_OK;
}

// The records Listen made carry no tag: asked to keep those, nothing
// closes. Asked to keep another tag, every one closes; that is tried in a
// process of its own so that this child keeps serving.
int run_listeners(vk_request *r)
{
    int records = 0, open_before = 0;
    for (vk_listener *l = vk_listeners; l; l = l->next) {
        ++records;
        open_before += l->is_open;
    }
    const int kept = vk_close_selected_listeners(nullptr);
    int open_after = 0;
    for (vk_listener *l = vk_listeners; l; l = l->next)
        open_after += l->is_open;
    vk_rprintf(r, "records %d kept %d open %d then %d\n", records, kept, open_before, open_after);

    int report[2];
    if (pipe(report) != 0)
        return 500;
    const pid_t pid = fork();
    if (pid == 0) {
        static const int other_tag = 0;
        int still_open = 0, fds_open = 0;
        const int carrying = vk_close_selected_listeners(&other_tag);
        for (vk_listener *l = vk_listeners; l; l = l->next) {
            still_open += l->is_open;
            vkr_os_sock fd = -1;
            if (vkr_os_sock_get(&fd, l->socket) == VKR_SUCCESS && fd >= 0 &&
                fcntl(fd, F_GETFD) >= 0)
                ++fds_open;
        }
        char text[96];
        const int n =
            snprintf(text, sizeof text, "foreign tag: carrying %d open %d descriptors %d\n",
                     carrying, still_open, fds_open);
        ssize_t ignored = write(report[1], text, static_cast<size_t>(n));
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    char text[96];
    ssize_t n = pid > 0 ? read(report[0], text, sizeof text) : -1;
    close(report[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    if (n > 0)
        vk_rwrite(text, static_cast<int>(n), r);
    return VK_OK;
}

struct route {
    const char *name;
    int (*run)(vk_request *);
};

constexpr route routes[] = {
    {"rwrite", run_rwrite},
    {"rputc", run_rputc},
    {"send-fd", run_send_fd},
    {"send-mmap", run_send_mmap},
    {"basic-header", run_basic_header},
    {"getline", run_getline},
    {"rgetline", run_rgetline},
    {"mime-headers", run_mime_headers},
    {"words", run_words},
    {"varbuf", run_varbuf},
    {"cfg-getc", run_cfg_getc},
    {"random-pick", run_random_pick},
    {"random-bytes", run_random_bytes},
    {"notes", run_notes},
    {"initial", run_initial},
    {"custom", run_custom},
    {"status", run_status},
    {"redirect", run_redirect},
    {"env", run_env},
    {"subreq", run_subreq},
    {"subfile", run_subfile},
    {"dirent", run_dirent},
    {"fast", run_fast},
    {"names", run_names},
    {"ids", run_ids},
    {"mutex-perms", run_mutex_perms},
    {"process", run_process},
    {"wait", run_wait},
    {"pipe-open", run_pipe_open},
    {"pipe-close", run_pipe_close},
    {"log2stderr", run_log2stderr},
    {"listeners", run_listeners},
};

int handler(vk_request *r)
{
    constexpr std::string_view prefix = "/iface/";
    const std::string_view uri = r->uri ? r->uri : "";
    if (!uri.starts_with(prefix))
        return VK_DECLINED;
    const std::string_view name = uri.substr(prefix.size());
    for (const route &each : routes)
        if (name == each.name) {
            // A type chosen before (a redirect that keeps it) stays.
            if (!r->content_type)
                vk_set_content_type(r, "application/octet-stream");
            return each.run(r);
        }
    return 404;
}

// ---- configuration ----

void *create_server_config(vkr_pool *p, vk_server *) { return vkr_pcalloc(p, sizeof(iface_conf)); }

const char *set_dir(vk_directive_ctx *ctx, void *, const char *dir)
{
    auto *conf =
        static_cast<iface_conf *>(vk_get_module_config(ctx->server->module_config, &iface_module));
    conf->dir = dir;
    return nullptr;
}

const char *add_location(vk_directive_ctx *ctx, void *)
{
    vk_add_per_url_conf(ctx->server, vk_create_per_dir_config(ctx->pool));
    return nullptr;
}

int make_mutexes(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *s)
{
    // Semaphore sets: their owner is whoever made them, here root.
    vkr_status rv = vkr_proc_mutex_create(&perms_proc_mutex, nullptr, VKR_LOCK_SYSVSEM, pconf);
    if (rv == VKR_SUCCESS)
        rv = vk_unixd_set_proc_mutex_perms(perms_proc_mutex);
    if (rv == VKR_SUCCESS)
        rv = vkr_global_mutex_create(&perms_global_mutex, nullptr, VKR_LOCK_SYSVSEM, pconf);
    if (rv == VKR_SUCCESS)
        rv = vk_unixd_set_global_mutex_perms(perms_global_mutex);
    if (rv == VKR_SUCCESS)
        rv = vkr_proc_mutex_create(&bare_proc_mutex, nullptr, VKR_LOCK_SYSVSEM, pconf);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_ERR, rv, s, "iface: cannot make the semaphores");
        return 500;
    }
    return VK_OK;
}

void register_hooks(vkr_pool *)
{
    note_slot = vk_register_request_note();
    vk_hook_post_config(make_mutexes, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_handler(handler, nullptr, nullptr, VK_HOOK_FIRST);
}

const vk_directive_def iface_cmds[] = {
    VK_INIT_TAKE1("IfaceDir", set_dir, 0, VK_IN_SERVER, "the tests' shared directory"),
    VK_INIT_NO_ARGS("IfaceLocation", add_location, 0, VK_IN_SERVER,
                    "add an empty location section"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module iface_module = {
    VK_STANDARD_MODULE_STUFF("mod_iface.c"),
    nullptr,
    nullptr,
    nullptr,
    create_server_config,
    nullptr,
    iface_cmds,
    register_hooks,
};

} // extern "C"
