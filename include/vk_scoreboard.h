/* The scoreboard: one block of shared memory through which the parent and
 * every child see each other's state, one record per child slot and one
 * per worker thread slot.
 *
 * The layout is binary and fixed (other processes map the same segment):
 *   global record (24 bytes), N process records (32 bytes each), then N
 *   rows of T worker records (248 bytes each), row i for child slot i,
 * where N is the server limit and T the thread limit of the processing
 * module. No lock protects it: every record has one writer, readers
 * tolerate stale values. */
#ifndef VK_SCOREBOARD_H
#define VK_SCOREBOARD_H

#include "vk_config.h"

VKR_BEGIN_DECLS

/* Worker statuses. */
#define VK_SB_DEAD 0
#define VK_SB_STARTING 1
#define VK_SB_READY 2
#define VK_SB_BUSY_READ 3
#define VK_SB_BUSY_WRITE 4
#define VK_SB_BUSY_KEEPALIVE 5
#define VK_SB_BUSY_LOG 6
#define VK_SB_BUSY_DNS 7
#define VK_SB_CLOSING 8
#define VK_SB_GRACEFUL 9
#define VK_SB_STATUS_COUNT 10

/* Creation types (pre_mpm). */
#define VK_SB_NOT_SHARED 1
#define VK_SB_SHARED 2

#define VK_SB_CLIENT_TEXT 32
#define VK_SB_REQUEST_TEXT 64
#define VK_SB_VHOST_TEXT 32

typedef struct vk_scoreboard_global {
    int32_t max_children;
    int32_t max_threads;
    int32_t live_generation;
    int32_t reserved;
    int64_t created_at; /* vkr_time */
} vk_scoreboard_global;

typedef struct vk_scoreboard_process {
    int32_t child_pid; /* 0: the slot is free */
    int32_t child_generation;
    uint8_t stopping;
    uint8_t accept_paused;
    /* Connections waiting in the listener for the rest of a request head;
     * in the two bytes the layout keeps spare, so it saturates at 65535. */
    uint16_t conns_head_wait;
    uint32_t open_conns;
    uint32_t conns_writing;
    uint32_t conns_lingering;
    uint32_t conns_idle;
    uint32_t conns_suspended;
} vk_scoreboard_process;

typedef struct vk_scoreboard_worker {
    uint32_t os_thread;
    int32_t global_index; /* child slot * T + thread slot */
    int32_t owner_pid;
    int32_t owner_generation;
    uint8_t state;
    uint8_t reserved1;
    uint16_t conn_requests;
    uint8_t reserved2[4];
    int64_t conn_bytes_sent;
    uint64_t total_requests;
    int64_t total_bytes;
    uint64_t child_requests;
    int64_t child_bytes;
    int64_t request_began; /* vkr_time */
    int64_t request_ended;
    int64_t last_change;
    int64_t cpu_ticks[4]; /* user, system, children's user, children's system */
    char client_text[VK_SB_CLIENT_TEXT];
    char request_text[VK_SB_REQUEST_TEXT];
    char vhost_text[VK_SB_VHOST_TEXT];
} vk_scoreboard_worker;

/* The in-process view of the segment (heap memory of each process). */
typedef struct vk_scoreboard {
    vk_scoreboard_global *global;
    vk_scoreboard_process *processes;
    vk_scoreboard_worker **workers; /* N rows of T records */
} vk_scoreboard;

/* The child and thread slot of a worker; the connection carries it. */
struct vk_sb_handle {
    int32_t child_num;
    int32_t thread_num;
};

/* NULL before creation. */
extern vk_scoreboard *vk_scoreboard_image;
/* ExtendedStatus (reset to Off at every configuration pass) and
 * SeeRequestTail (kept until changed). */
extern int vk_extended_status;
extern int vk_mod_status_reqtail;
/* ScoreBoardFile as written, or NULL for anonymous memory. */
extern const char *vk_scoreboard_fname;

/* Size for the processing module's server and thread limits (remembered). */
size_t vk_calc_scoreboard_size(void);
/* pre_mpm hook: create the segment (type VK_SB_SHARED) or heap block, or
 * clear it in place when it exists. VK_OK, or 500 after logging. */
int vk_create_scoreboard(vkr_pool *p, int sb_type);
/* Build the view over a segment of vk_calc_scoreboard_size() bytes and
 * write N and T into it. */
void vk_init_scoreboard(void *segment);
/* For a process that attaches afresh; with detached 0 there is nothing to do. */
vkr_status vk_reopen_scoreboard(vkr_pool *p, vkr_shm **shm, int detached);
vkr_status vk_cleanup_scoreboard(void *dummy);
int vk_exists_scoreboard_image(void);

void vk_create_sb_handle(vk_sb_handle **new_sbh, vkr_pool *p, int child_num, int thread_num);
/* NULL outside 0..N-1 / 0..T-1 or before creation. */
vk_scoreboard_worker *vk_get_scoreboard_worker_from_indexes(int child_num, int thread_num);
vk_scoreboard_worker *vk_get_scoreboard_worker(const vk_sb_handle *sbh);
vk_scoreboard_process *vk_get_scoreboard_process(int child_num);
vk_scoreboard_global *vk_get_scoreboard_global(void);
/* The slot of the child, or -1: every slot in use is searched. */
int vk_find_child_by_pid(const vkr_proc *pid);

/* Set a worker's status; the previous one, or -1 for a bad handle. */
int vk_update_child_status_from_indexes(int child_num, int thread_num, int status, vk_request *r);
int vk_update_child_status(vk_sb_handle *sbh, int status, vk_request *r);
int vk_update_child_status_from_conn(vk_sb_handle *sbh, int status, vk_conn *c);
/* Count a finished request. */
void vk_increment_counts(vk_sb_handle *sbh, vk_request *r);
/* Phase 1: the request began; 2: it ended. */
#define VK_START_PREQUEST 1
#define VK_STOP_PREQUEST 2
void vk_time_process_request(vk_sb_handle *sbh, int phase);

/* The optional function "vk_logio_get_last_bytes": bytes of the last request. */
typedef vkr_off vk_logio_get_last_bytes_fn(const vk_conn *c);

/* Directives of the core's table (top level only). */
const char *vk_set_scoreboard(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_set_extended_status(vk_directive_ctx *ctx, void *dummy, int on);
const char *vk_set_reqtail(vk_directive_ctx *ctx, void *dummy, int on);

#define VK_SCOREBOARD_COMMANDS                                                                     \
    VK_INIT_TAKE1("ScoreBoardFile", vk_set_scoreboard, 0, VK_IN_SERVER,                            \
                  "A file for Velkor to maintain runtime process management information"),         \
        VK_INIT_FLAG("ExtendedStatus", vk_set_extended_status, 0, VK_IN_SERVER,                    \
                     "\"On\" to track extended status information, \"Off\" to disable"),           \
        VK_INIT_FLAG("SeeRequestTail", vk_set_reqtail, 0, VK_IN_SERVER,                            \
                     "For extended status, \"On\" to see the last 63 chars of the request line, "  \
                     "\"Off\" (default) to see the first 63")

VKR_END_DECLS

#endif
