// The scoreboard: its segment in shared memory (anonymous, or named by
// ScoreBoardFile), the in-process view, the accessors, worker status
// updates with the extended-status texts, and counting finished requests.
#include <cstdlib>
#include <cstring>
#include <sys/times.h>

#include "vk_connection.h"
#include "vk_hooks.h"
#include "vk_http.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_scoreboard.h"

// Keeps one record per child process and one per worker thread in a single block of memory, and
// lets other code update and look up those records. vk_create_scoreboard sizes the block from the
// MPM's limits, allocates it, has vk_init_scoreboard lay pointers over it and then hands the
// connection code its callbacks; vk_cleanup_scoreboard undoes this. Status changes arrive through
// several entry points that all end in update_status, while vk_increment_counts adds up finished
// requests. The view in vk_scoreboard_image is private to the process, and a null there means no
// scoreboard, so the lookups test it first.
VK_LOG_USE_MODULE(core);

// The segment is addressed by adding up these record sizes, so a changed field stops the build
// here. All three sizes are multiples of 8, which keeps the records that follow one another 8-byte
// aligned.
static_assert(sizeof(vk_scoreboard_global) == 24, "scoreboard global record layout");
static_assert(sizeof(vk_scoreboard_process) == 32, "scoreboard process record layout");
static_assert(sizeof(vk_scoreboard_worker) == 248, "scoreboard worker record layout");
static_assert(offsetof(vk_scoreboard_process, conns_head_wait) == 10,
              "scoreboard process record layout");
static_assert(offsetof(vk_scoreboard_process, open_conns) == 12,
              "scoreboard process record layout");
static_assert(offsetof(vk_scoreboard_worker, state) == 16, "scoreboard worker record layout");
static_assert(offsetof(vk_scoreboard_worker, conn_bytes_sent) == 24,
              "scoreboard worker record layout");
static_assert(offsetof(vk_scoreboard_worker, request_began) == 64,
              "scoreboard worker record layout");
static_assert(offsetof(vk_scoreboard_worker, cpu_ticks) == 88, "scoreboard worker record layout");
static_assert(offsetof(vk_scoreboard_worker, client_text) == 120,
              "scoreboard worker record layout");
static_assert(offsetof(vk_scoreboard_worker, request_text) == 152,
              "scoreboard worker record layout");
static_assert(offsetof(vk_scoreboard_worker, vhost_text) == 216, "scoreboard worker record layout");

extern "C" {
vk_scoreboard *vk_scoreboard_image = nullptr;
int vk_extended_status = 0;
int vk_mod_status_reqtail = 0;
const char *vk_scoreboard_fname = nullptr;
}

namespace {

// Both limits are written by vk_calc_scoreboard_size alone; it has to run before
// vk_init_scoreboard, which lays out the segment from them.
int server_limit = 0;
int thread_limit = 0;
size_t scoreboard_size = 0;
// Decides how vk_cleanup_scoreboard releases the segment; set once creation has succeeded and put
// back to 0 by the cleanup.
int scoreboard_type = 0;
vkr_shm *scoreboard_shm = nullptr;
void *scoreboard_heap = nullptr; // the block of a VK_SB_NOT_SHARED scoreboard
vk_logio_get_last_bytes_fn *logio_get_last_bytes = nullptr;

vkr_pool *global_pool()
{
    // Never cleared: the segment outlives every configuration generation.
    static vkr_pool *pool = nullptr;
    // A failed creation leaves the pointer null, so the next call tries again.
    if (!pool && vkr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != VKR_SUCCESS) {
        vk_log_error(
            VK_LOG_CRIT, 0, nullptr,
            VK_LOGNO(00002) "Fatal error: unable to create global pool for use by the scoreboard");
        pool = nullptr;
    }
    return pool;
}

// Creates the segment under a file name and leaves it in scoreboard_shm; scoreboard_size must
// already be set.
vkr_status create_named(vkr_pool *pool, const char *fname)
{
    // A segment left behind under this name is removed before the new one is created. The result
    // is ignored, since having nothing to remove is no failure.
    vkr_shm_remove(fname, pool);
    const vkr_status rv = vkr_shm_create(&scoreboard_shm, scoreboard_size, fname, pool);
    if (rv != VKR_SUCCESS)
        vk_log_error(VK_LOG_CRIT, rv, nullptr,
                     VK_LOGNO(00001) "unable to create or access scoreboard \"%s\" (name-based "
                                     "shared memory failure)",
                     fname);
    return rv;
}

// A configured name takes precedence; without one an anonymous segment is tried, and a platform
// that lacks those falls back to a named segment at DEFAULT_SCOREBOARD.
vkr_status open_shared_scoreboard()
{
    vkr_pool *pool = global_pool();
    if (!pool)
        return VKR_STATUS_GENERAL;
    if (vk_scoreboard_fname) {
        const char *fname = vk_server_root_relative(pool, vk_scoreboard_fname);
        if (!fname) {
            vk_log_error(VK_LOG_CRIT, VKR_STATUS_BAD_PATH, nullptr,
                         VK_LOGNO(00003) "Fatal error: Invalid Scoreboard path %s",
                         vk_scoreboard_fname);
            return VKR_STATUS_BAD_PATH;
        }
        return create_named(pool, fname);
    }
    vkr_status rv = vkr_shm_create(&scoreboard_shm, scoreboard_size, nullptr, pool);
    if (rv == VKR_STATUS_NOT_IMPLEMENTED) {
        // Remembering the default name makes a later call take the named branch at once.
        vk_scoreboard_fname = DEFAULT_SCOREBOARD;
        const char *fname = vk_server_root_relative(pool, DEFAULT_SCOREBOARD);
        if (!fname) {
            vk_log_error(VK_LOG_CRIT, VKR_STATUS_BAD_PATH, nullptr,
                         VK_LOGNO(00003) "Fatal error: Invalid Scoreboard path %s",
                         DEFAULT_SCOREBOARD);
            return VKR_STATUS_BAD_PATH;
        }
        return create_named(pool, fname);
    }
    if (rv != VKR_SUCCESS)
        vk_log_error(VK_LOG_CRIT, rv, nullptr,
                     VK_LOGNO(00004) "Unable to create or access scoreboard (anonymous shared "
                                     "memory failure)");
    return rv;
}

// The client without a name lookup: the name found earlier, else the address.
const char *client_text(const vk_conn *c, const vk_request *r)
{
    // The request's own client address wins when it differs from the connection's peer. When the
    // two are equal, the code goes on so that a host name already found can be shown instead.
    if (r && r->client_ip && (!c->peer_ip_text || strcmp(r->client_ip, c->peer_ip_text) != 0))
        return r->client_ip;
    if (c->peer_host && *c->peer_host)
        return c->peer_host;
    return c->peer_ip_text ? c->peer_ip_text : "";
}

// The request line as the scoreboard shows it: never with a password.
void copy_request_text(vk_scoreboard_worker *ws, vk_request *r)
{
    const char *line = r->request_line;
    if (!line) {
        vkr_cpystrn(ws->request_text, "NULL", sizeof ws->request_text);
        return;
    }
    // The line is rebuilt from the parsed URI without its password, in the request's pool. The
    // protocol is left off for a simple response, as the client sent none.
    if (r->parsed_uri.password) {
        const char *uri = vkr_uri_unparse(r->pool, &r->parsed_uri, VKR_URI_UNP_OMITPASSWORD);
        line = r->simple_response || !r->protocol
                   ? vkr_pstrcat(r->pool, r->method ? r->method : "", " ", uri, nullptr)
                   : vkr_pstrcat(r->pool, r->method ? r->method : "", " ", uri, " ", r->protocol,
                                 nullptr);
    }
    // With vk_mod_status_reqtail set, a line that is too long keeps its end instead of its start.
    // In a 64-byte field room is 63, so a line of 100 characters is copied from offset 37, and its
    // last 63 characters plus the terminator just fit.
    const size_t len = strlen(line);
    const size_t room = sizeof ws->request_text - 1;
    if (vk_mod_status_reqtail && len > room)
        vkr_cpystrn(ws->request_text, line + len - room, sizeof ws->request_text);
    else
        vkr_cpystrn(ws->request_text, line, sizeof ws->request_text);
}

// "%s:%d" of the host name and port, cut as snprintf would. By hand: it
// runs at every status change of every request, where a formatter call
// cost more than the rest of the update.
void copy_vhost_text(vk_scoreboard_worker *ws, const char *host, unsigned int port)
{
    // The digits are produced last one first, so they are written backwards from the end of the
    // buffer. Port 8080 leaves d at "8080"; the do loop runs at least once, so port 0 gives "0".
    // Twelve bytes exceed the ten digits of the largest 32-bit value.
    char digits[12];
    char *d = digits + sizeof digits;
    do {
        *--d = static_cast<char>('0' + port % 10);
        port /= 10;
    } while (port);
    char *out = ws->vhost_text;
    // One byte is held back for the terminator, so the write after the loops stays inside the
    // field even when the host name alone fills it.
    char *const end = out + sizeof ws->vhost_text - 1;
    while (*host && out < end)
        *out++ = *host++;
    if (out < end)
        *out++ = ':';
    while (d < digits + sizeof digits && out < end)
        *out++ = *d++;
    *out = '\0';
}

// Returns the state the slot had before, or -1 if the indexes name no slot. A request takes
// precedence over the connection; with neither, the texts already in the record stay.
int update_status(int child_num, int thread_num, int status, vk_conn *c, vk_request *r)
{
    vk_scoreboard_worker *ws = vk_get_scoreboard_worker_from_indexes(child_num, thread_num);
    if (!ws)
        return -1;
    const int old_status = ws->state;
    ws->state = static_cast<uint8_t>(status);
    // Only the step from starting to ready fills in the slot's identity. With a thread_limit of
    // 25, thread 3 of child 2 gets global_index 2 * 25 + 3 = 53.
    if (old_status == VK_SB_STARTING && status == VK_SB_READY) {
        ws->global_index = child_num * thread_limit + thread_num;
        int generation = 0;
        if (vk_mpm_query(VK_MQ_GENERATION, &generation) == VKR_SUCCESS)
            vk_scoreboard_image->processes[child_num].child_generation = generation;
    }
    // Without extended status the update ends here, which spares the clock call and the text
    // copies.
    if (!vk_extended_status)
        return old_status;

    ws->last_change = vkr_time_now();
    // Ready or dead ends the connection's own counts, and dead also ends those of the child. The
    // total_ counters are left alone, so they carry on when the slot is used again.
    if (status == VK_SB_READY || status == VK_SB_DEAD) {
        ws->conn_requests = 0;
        ws->conn_bytes_sent = 0;
        if (status == VK_SB_DEAD) {
            ws->child_requests = 0;
            ws->child_bytes = 0;
        }
    }
    if (r) {
        vk_conn *rc = r->conn;
        if (rc)
            vkr_cpystrn(ws->client_text, client_text(rc, r), sizeof ws->client_text);
        copy_request_text(ws, r);
        if (r->server) {
            // The port is that of the connection's local address, or 0 when the request has no
            // connection or no such address.
            const unsigned int port = rc && rc->local_address ? rc->local_address->port : 0;
            copy_vhost_text(ws, r->server->host_name ? r->server->host_name : "", port);
        }
    } else if (c) {
        // No request has been read yet on this path, so the texts of the slot's previous request
        // are emptied rather than shown beside the new client.
        vkr_cpystrn(ws->client_text, client_text(c, nullptr), sizeof ws->client_text);
        ws->request_text[0] = '\0';
        ws->vhost_text[0] = '\0';
    }
    return old_status;
}

int conn_update(vk_sb_handle *sbh, int status, vk_request *r)
{
    return vk_update_child_status(sbh, status, r);
}
int conn_extended_status() { return vk_extended_status; }

// The callbacks the connection code reports through. The order of the entries must match the
// fields of vk_conn_scoreboard.
const vk_conn_scoreboard conn_reporting = {conn_update, vk_increment_counts, conn_extended_status};

} // namespace

extern "C" {

size_t vk_calc_scoreboard_size(void)
{
    // Zeroed first, so a query that fails without writing leaves a limit of 0. Negative answers
    // are raised to 0 below, because the cast to size_t would turn them into huge counts.
    server_limit = 0;
    thread_limit = 0;
    vk_mpm_query(VK_MQ_SERVER_LIMIT, &server_limit);
    vk_mpm_query(VK_MQ_THREAD_LIMIT, &thread_limit);
    if (server_limit < 0)
        server_limit = 0;
    if (thread_limit < 0)
        thread_limit = 0;
    const auto n = static_cast<size_t>(server_limit);
    const auto t = static_cast<size_t>(thread_limit);
    // For 4 children of 25 threads this is 24 + 4 * 32 + 100 * 248 = 24952 bytes.
    scoreboard_size = sizeof(vk_scoreboard_global) + n * sizeof(vk_scoreboard_process) +
                      n * t * sizeof(vk_scoreboard_worker);
    return scoreboard_size;
}

// Lays the view over a segment of at least scoreboard_size bytes: the global record, then the
// process records, then the workers child by child. It writes just the two limits into the
// segment, so clearing the rest is up to the caller.
void vk_init_scoreboard(void *segment)
{
    const auto n = static_cast<size_t>(server_limit);
    auto *image = static_cast<vk_scoreboard *>(calloc(1, sizeof(vk_scoreboard)));
    // calloc may return null for a count of zero, which the test below would take for lack of
    // memory; hence at least one entry.
    auto **rows =
        static_cast<vk_scoreboard_worker **>(calloc(n ? n : 1, sizeof(vk_scoreboard_worker *)));
    if (!image || !rows)
        abort(); // out of memory at start-up: nothing sensible is left to do
    char *at = static_cast<char *>(segment);
    image->global = reinterpret_cast<vk_scoreboard_global *>(at);
    at += sizeof(vk_scoreboard_global);
    image->processes = reinterpret_cast<vk_scoreboard_process *>(at);
    at += n * sizeof(vk_scoreboard_process);
    // With 2 children of 3 threads the workers begin at 24 + 2 * 32 = 88, and the second row at 88
    // + 3 * 248 = 832.
    for (size_t i = 0; i < n; ++i) {
        rows[i] = reinterpret_cast<vk_scoreboard_worker *>(at);
        at += static_cast<size_t>(thread_limit) * sizeof(vk_scoreboard_worker);
    }
    image->workers = rows;
    // The limits are stored beside the records they describe, and the lookups check indexes
    // against these copies.
    image->global->max_children = server_limit;
    image->global->max_threads = thread_limit;
    vk_scoreboard_image = image;
}

vkr_status vk_cleanup_scoreboard(void *)
{
    // The callbacks are withdrawn before the view is freed, so the connection code no longer
    // reports into it.
    vk_set_conn_scoreboard(nullptr);
    if (vk_scoreboard_image) {
        // The row array and the view are heap blocks of this process; the segment itself is
        // released separately below.
        free(vk_scoreboard_image->workers);
        free(vk_scoreboard_image);
        vk_scoreboard_image = nullptr;
    }
    if (scoreboard_type == VK_SB_SHARED) {
        if (scoreboard_shm)
            vkr_shm_destroy(scoreboard_shm);
        scoreboard_shm = nullptr;
    } else {
        free(scoreboard_heap);
        scoreboard_heap = nullptr;
    }
    scoreboard_type = 0;
    return VKR_SUCCESS;
}

// Returns VK_OK, or 500 when no segment could be had. If a scoreboard exists already, it is reused
// and both arguments are ignored.
int vk_create_scoreboard(vkr_pool *p, int sb_type)
{
    // Looked up on each call, also when the segment is reused, so the pointer follows the modules
    // now loaded. It may be null; vk_increment_counts then counts the bytes another way.
    logio_get_last_bytes = reinterpret_cast<vk_logio_get_last_bytes_fn *>(
        vkr_dynamic_fn_retrieve("vk_logio_get_last_bytes"));

    if (vk_scoreboard_image) {
        // A hard restart: the same segment, every record cleared.
        vk_scoreboard_image->global->created_at = vkr_time_now();
        // The sizes come from the segment's own limits, since it was laid out with those. The
        // global record keeps its limits and live_generation; only its creation time is renewed.
        const auto n = static_cast<size_t>(vk_scoreboard_image->global->max_children);
        const auto t = static_cast<size_t>(vk_scoreboard_image->global->max_threads);
        memset(vk_scoreboard_image->processes, 0, n * sizeof(vk_scoreboard_process));
        for (size_t i = 0; i < n; ++i)
            memset(vk_scoreboard_image->workers[i], 0, t * sizeof(vk_scoreboard_worker));
        return VK_OK;
    }

    // Must come before the allocation and the layout, which both use the values it sets.
    vk_calc_scoreboard_size();
    void *segment = nullptr;
    if (sb_type == VK_SB_SHARED) {
        if (open_shared_scoreboard() != VKR_SUCCESS)
            return 500;
        segment = vkr_shm_baseaddr_get(scoreboard_shm);
        if (!segment) {
            // Without a base address the segment is of no use; it is given back and the pointer
            // cleared, so no later cleanup destroys it twice.
            vkr_shm_destroy(scoreboard_shm);
            scoreboard_shm = nullptr;
            return 500;
        }
        memset(segment, 0, scoreboard_size);
    } else {
        scoreboard_heap = calloc(1, scoreboard_size);
        if (!scoreboard_heap)
            return 500;
        segment = scoreboard_heap;
    }
    vk_init_scoreboard(segment);
    scoreboard_type = sb_type;
    vk_scoreboard_image->global->live_generation = 0;
    vk_scoreboard_image->global->created_at = vkr_time_now();
    // Registered last, when there is something to release; the failure returns above leave before
    // this point.
    vkr_pool_cleanup_register(p, nullptr, vk_cleanup_scoreboard, vkr_pool_cleanup_null);
    vk_set_conn_scoreboard(&conn_reporting);
    return VK_OK;
}

// Checks a segment handed to a detached child; in other cases there is nothing to do. On failure
// an existing segment is detached and EINVAL returned.
vkr_status vk_reopen_scoreboard(vkr_pool *, vkr_shm **shm, int detached)
{
    if (!detached)
        return VKR_SUCCESS;
    // The size is worked out afresh in the child, which also sets the limits that
    // vk_init_scoreboard needs. A larger segment is accepted.
    if (!shm || !*shm || vkr_shm_size_get(*shm) < vk_calc_scoreboard_size()) {
        vk_log_error(VK_LOG_CRIT, 0, nullptr,
                     VK_LOGNO(00005) "Fatal error: shared scoreboard too small for child!");
        if (shm && *shm)
            vkr_shm_detach(*shm);
        return EINVAL;
    }
    return VKR_SUCCESS;
}

int vk_exists_scoreboard_image(void) { return vk_scoreboard_image != nullptr; }

void vk_create_sb_handle(vk_sb_handle **new_sbh, vkr_pool *p, int child_num, int thread_num)
{
    *new_sbh = static_cast<vk_sb_handle *>(vkr_palloc(p, sizeof(vk_sb_handle)));
    (*new_sbh)->child_num = child_num;
    (*new_sbh)->thread_num = thread_num;
}

// Returns null for an index outside the segment's limits or when there is no scoreboard; callers
// must test for it.
vk_scoreboard_worker *vk_get_scoreboard_worker_from_indexes(int child_num, int thread_num)
{
    if (!vk_scoreboard_image || child_num < 0 ||
        child_num >= vk_scoreboard_image->global->max_children || thread_num < 0 ||
        thread_num >= vk_scoreboard_image->global->max_threads)
        return nullptr;
    return &vk_scoreboard_image->workers[child_num][thread_num];
}

vk_scoreboard_worker *vk_get_scoreboard_worker(const vk_sb_handle *sbh)
{
    return sbh ? vk_get_scoreboard_worker_from_indexes(sbh->child_num, sbh->thread_num) : nullptr;
}

vk_scoreboard_process *vk_get_scoreboard_process(int child_num)
{
    if (!vk_scoreboard_image || child_num < 0 ||
        child_num >= vk_scoreboard_image->global->max_children)
        return nullptr;
    return &vk_scoreboard_image->processes[child_num];
}

vk_scoreboard_global *vk_get_scoreboard_global(void)
{
    return vk_scoreboard_image ? vk_scoreboard_image->global : nullptr;
}

int vk_find_child_by_pid(const vkr_proc *pid)
{
    // A pid of 0 or less is turned away because a cleared slot holds 0 and would match.
    if (!vk_scoreboard_image || !pid || pid->pid <= 0)
        return -1;
    // Old children may sit in slots above today's child limit (a graceful
    // restart that lowered MaxRequestWorkers): search every slot in use.
    int used = 0;
    // If the query fails, no slot is searched and the answer is -1.
    if (vk_mpm_query(VK_MQ_SLOTS_USED, &used) != VKR_SUCCESS || used < 0)
        used = 0;
    // The count of used slots is capped at what the segment holds: 300 used against a limit of 256
    // searches 256.
    const int limit = vk_scoreboard_image->global->max_children;
    if (used > limit)
        used = limit;
    for (int i = 0; i < used; ++i)
        if (vk_scoreboard_image->processes[i].child_pid == pid->pid)
            return i;
    return -1;
}

int vk_update_child_status_from_indexes(int child_num, int thread_num, int status, vk_request *r)
{
    if (child_num < 0)
        return -1;
    return update_status(child_num, thread_num, status, r ? r->conn : nullptr, r);
}

int vk_update_child_status(vk_sb_handle *sbh, int status, vk_request *r)
{
    if (!sbh)
        return -1;
    return update_status(sbh->child_num, sbh->thread_num, status, r ? r->conn : nullptr, r);
}

// Passes no request, so under extended status the request and host texts of the slot are emptied.
int vk_update_child_status_from_conn(vk_sb_handle *sbh, int status, vk_conn *c)
{
    if (!sbh)
        return -1;
    return update_status(sbh->child_num, sbh->thread_num, status, c, nullptr);
}

void vk_increment_counts(vk_sb_handle *sbh, vk_request *r)
{
    vk_scoreboard_worker *ws = vk_get_scoreboard_worker(sbh);
    if (!ws || !r)
        return;
    int64_t bytes;
    // The byte count from the logio function is preferred when there is one. Otherwise a HEAD
    // request, recognised by method number GET and a name starting with H, counts 0, and others
    // count bytes_sent.
    if (logio_get_last_bytes && r->conn)
        bytes = logio_get_last_bytes(r->conn);
    else if (r->method_number == VK_M_GET && r->method && r->method[0] == 'H')
        bytes = 0;
    else
        bytes = r->bytes_sent;
    struct tms t;
    // These are running figures for the whole process, not for this thread, so they replace the
    // old values instead of being added. If times fails, the old ones stay.
    if (times(&t) != static_cast<clock_t>(-1)) {
        ws->cpu_ticks[0] = t.tms_utime;
        ws->cpu_ticks[1] = t.tms_stime;
        ws->cpu_ticks[2] = t.tms_cutime;
        ws->cpu_ticks[3] = t.tms_cstime;
    }
    // The same request is counted over three spans: the slot's, the child's and the connection's.
    // update_status resets the last two; the totals last until vk_create_scoreboard clears the
    // records.
    ws->total_requests++;
    ws->child_requests++;
    ws->conn_requests++;
    ws->total_bytes += bytes;
    ws->child_bytes += bytes;
    ws->conn_bytes_sent += bytes;
}

// Stamps the start or the end of a request; any other phase changes nothing.
void vk_time_process_request(vk_sb_handle *sbh, int phase)
{
    if (!sbh || sbh->child_num < 0)
        return;
    vk_scoreboard_worker *ws = vk_get_scoreboard_worker(sbh);
    if (!ws)
        return;
    if (phase == VK_START_PREQUEST)
        ws->request_began = vkr_time_now();
    else if (phase == VK_STOP_PREQUEST)
        ws->request_ended = vkr_time_now();
}

// The name is only stored here. It is resolved against the server root when a segment is next
// created, so it does not move one that already exists.
const char *vk_set_scoreboard(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    // Kept in the process pool: it names the segment for the server's life.
    vk_scoreboard_fname = vkr_pstrdup(vk_pglobal ? vk_pglobal : ctx->pool, arg);
    return nullptr;
}

const char *vk_set_extended_status(vk_directive_ctx *ctx, void *, int on)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    vk_extended_status = on;
    return nullptr;
}

// Chooses which end of an overlong request line copy_request_text keeps.
const char *vk_set_reqtail(vk_directive_ctx *ctx, void *, int on)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    vk_mod_status_reqtail = on;
    return nullptr;
}

} // extern "C"
