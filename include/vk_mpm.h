/* The process model: what the server asks of its processing module (its
 * name, the query codes it answers), the directives every process model
 * shares, waiting for and reclaiming children, signalling a running server
 * (-k), fatal-signal handling, generations and a generic pipe of death. */
#ifndef VK_MPM_H
#define VK_MPM_H

#include <stdio.h>

#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_scoreboard.h"

VKR_BEGIN_DECLS

/* Query codes. */
#define VK_MQ_SLOTS_USED 1
#define VK_MQ_IS_THREADED 2
#define VK_MQ_IS_FORKED 3
#define VK_MQ_SERVER_LIMIT 4
#define VK_MQ_THREAD_LIMIT 5
#define VK_MQ_THREADS_PER_CHILD 6
#define VK_MQ_MIN_SPARE_CHILDREN 7
#define VK_MQ_MIN_SPARE_THREADS 8
#define VK_MQ_MAX_SPARE_CHILDREN 9
#define VK_MQ_MAX_SPARE_THREADS 10
#define VK_MQ_MAX_CONNS_PER_CHILD 11
#define VK_MQ_MAX_CHILDREN 12
#define VK_MQ_STATE 13
#define VK_MQ_IS_ASYNC 14
#define VK_MQ_GENERATION 15

/* Answers of VK_MQ_IS_THREADED and VK_MQ_IS_FORKED. */
#define VK_MQ_NOT_SUPPORTED 0
#define VK_MQ_STATIC 1
#define VK_MQ_DYNAMIC 2

/* Answers of VK_MQ_STATE. */
#define VK_MPM_STATE_STARTING 0
#define VK_MPM_STATE_RUNNING 1
#define VK_MPM_STATE_STOPPING 2

/* Exit statuses of a child: slow down forking / stop the server. */
#define VK_EXIT_CHILD_SICK 7
#define VK_EXIT_CHILD_FATAL 15

/* child_status notifications. */
#define VK_CHILD_EXITED 0
#define VK_CHILD_STARTED 1
#define VK_CHILD_LOST_SLOT 2

/* What a child reads from a pipe of death. */
#define VK_POD_RESTART 0
#define VK_POD_GRACEFUL 1
#define VK_POD_NONE 120001

/* The run hook (mpm) answers VK_OK to restart, VK_DONE after a requested
 * stop, and VK_MPM_FAILED when the server must end with a failure (a
 * failed start, a fatal error of a child). */
#define VK_MPM_FAILED 500

/* VKR_SUCCESS with *result set, VKR_STATUS_NOT_IMPLEMENTED for an unknown
 * code, VKR_STATUS_GENERAL when no processing module answers. */
vkr_status vk_mpm_query(int query_code, int *result);
/* The processing module's name, "" when there is none. */
const char *vk_show_mpm(void);
/* NULL when exactly one processing module (one run hook) is present and it
 * is the one of the first configuration; else the reason. */
const char *vk_check_mpm(void);
/* Run the timed-callback hook; VKR_STATUS_NOT_IMPLEMENTED without one. */
vkr_status vk_mpm_register_timed_callback(vkr_time t, vk_mpm_callback_fn *cbfn, void *baton);

/* ---- settings every process model shares (reset at each configuration pass) ---- */

#define VK_DEFAULT_MAX_MEM_FREE (2048 * 1024)

extern const char *vk_pid_fname;               /* PidFile */
extern int vk_max_requests_per_child;          /* MaxConnectionsPerChild; 0 unlimited */
extern char vk_coredump_dir[VKR_PATH_MAX * 2]; /* CoreDumpDirectory; the server root */
extern int vk_coredumpdir_configured;
extern int vk_graceful_shutdown_timeout; /* seconds; 0 waits forever */
extern uint32_t vk_max_mem_free;         /* bytes; 0 unlimited */
extern size_t vk_thread_stacksize;       /* 0: the system default */

const char *vk_mpm_set_pidfile(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_mpm_set_max_requests(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_mpm_set_coredumpdir(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_mpm_set_graceful_shutdown(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_mpm_set_max_mem_free(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_mpm_set_thread_stacksize(vk_directive_ctx *ctx, void *dummy, const char *arg);

/* The core's share of the process-model directives (the scoreboard's
 * included), in the core's directive table. */
#define VK_MPM_CORE_COMMANDS                                                                       \
    VK_SCOREBOARD_COMMANDS,                                                                        \
        VK_INIT_TAKE1("PidFile", vk_mpm_set_pidfile, 0, VK_IN_SERVER,                              \
                      "A file for logging the server process ID"),                                 \
        VK_INIT_TAKE1("MaxRequestsPerChild", vk_mpm_set_max_requests, 0, VK_IN_SERVER,             \
                      "Maximum number of connections a particular child serves before dying. "     \
                      "(DEPRECATED, use MaxConnectionsPerChild)"),                                 \
        VK_INIT_TAKE1("MaxConnectionsPerChild", vk_mpm_set_max_requests, 0, VK_IN_SERVER,          \
                      "Maximum number of connections a particular child serves before dying."),    \
        VK_INIT_TAKE1("CoreDumpDirectory", vk_mpm_set_coredumpdir, 0, VK_IN_SERVER,                \
                      "The location of the directory Velkor changes to before dumping core"),      \
        VK_INIT_TAKE1("MaxMemFree", vk_mpm_set_max_mem_free, 0, VK_IN_SERVER,                      \
                      "Maximum number of 1k blocks a particular child's allocator may hold."),     \
        VK_INIT_TAKE1("ThreadStackSize", vk_mpm_set_thread_stacksize, 0, VK_IN_SERVER,             \
                      "Size in bytes of stack used by threads handling client connections")

/* "PidFile: \"...\"\n" with the absolute name (the run-time report). */
void vk_mpm_dump_pidfile(vkr_pool *p, FILE *out);

/* Register the core's process-model hooks: the scoreboard (pre_mpm), the
 * generation bookkeeping (child_status, post_config), the child's random
 * generator and log pipes (child_init) and the reset of the shared
 * settings (pre_config). Called from the core's hook registration. */
void vk_mpm_core_register_hooks(vkr_pool *p);

/* ---- waiting for children ---- */

/* Reap an exited child without blocking (the monitor hook runs about every
 * ten seconds first). ret->pid is -1 when none exited; then it waited up to
 * a second, or less when woken (vk_mpm_wakeup). */
void vk_wait_or_timeout(vkr_exit_why_e *status, int *exitcode, vkr_proc *ret, vkr_pool *p,
                        vk_server *s);
/* The same, waiting at most `longest` when nothing exited. */
void vk_wait_or_timeout_for(vkr_exit_why_e *status, int *exitcode, vkr_proc *ret, vkr_pool *p,
                            vk_server *s, vkr_interval_time longest);

/* The parent's waits (for children, between reclaim passes) end early when
 * woken. vk_mpm_wakeup is async-signal-safe: the parent's signal handlers,
 * SIGCHLD's included, call it so that the loop acts at once instead of on
 * its next tick. vk_mpm_wakeup_open makes the wake-up pipe (once per
 * process; later calls do nothing); a forked child calls
 * vk_mpm_wakeup_close, since the parent's wake-ups are not its business. */
vkr_status vk_mpm_wakeup_open(void);
void vk_mpm_wakeup_close(void);
void vk_mpm_wakeup(void);
/* Wait until woken or `longest` has passed; true when woken. */
int vk_mpm_wait_wakeup(vkr_interval_time longest);
/* 0, VK_EXIT_CHILD_SICK or VK_EXIT_CHILD_FATAL (after logging); a death by
 * an unusual signal is logged. */
int vk_process_child_status(vkr_proc *pid, vkr_exit_why_e why, int status);

/* Told of every reaped child: slot (or -1 for an extra process, then its
 * pid and generation). */
typedef void vk_reclaim_callback_fn_t(int childnum, pid_t pid, int generation);
/* Reap every child (scoreboard slots in use and extra processes), sending
 * SIGTERM at 3, 5 and 7 seconds and SIGKILL at 9; gives up at 10. */
void vk_reclaim_child_processes(int terminate, vk_reclaim_callback_fn_t *mpm_callback);
/* One pass that reaps what has exited, without signals. */
void vk_relieve_child_processes(vk_reclaim_callback_fn_t *mpm_callback);
/* Old children that lost their slot to a newer one but still run. */
void vk_register_extra_mpm_process(pid_t pid, int generation);
/* 1 when pid was registered (*old_gen gets its generation), else 0. */
int vk_unregister_extra_mpm_process(pid_t pid, int *old_gen);
/* Signal pid only when it is a child of this process inside our own
 * process group: for pids read from the scoreboard, which children can
 * write. EINVAL for a pid below 2 and for a refused one (logged), the
 * system error when the process is gone. */
vkr_status vk_mpm_safe_kill(pid_t pid, int sig);
/* kill(2) for one process: a pid below 2 (a process group, every process,
 * init) is refused with EINVAL without a call. */
vkr_status vk_signal_process(pid_t pid, int sig);

/* Fatal signals (SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE) leave a core in
 * CoreDumpDirectory: the parent installs the handlers, each child records
 * its pid. */
vkr_status vk_fatal_signal_setup(vk_server *s, vkr_pool *in_pconf);
vkr_status vk_fatal_signal_child_setup(vk_server *s);

/* -k: signal or query a running server. Nonzero when start-up must exit
 * with *exit_status. */
int vk_signal_server(int *exit_status, vkr_pool *pconf);

/* "#digits" or a name from the user / group database; an unknown name
 * logs and exits with status 1. */
uid_t vk_uname2id(const char *name);
gid_t vk_gname2id(const char *name);

/* ---- a generic pipe of death for other process models ---- */

typedef struct vk_pod {
    vkr_file *pod_in;  /* read end, non-blocking */
    vkr_file *pod_out; /* write end */
    vkr_pool *p;
} vk_pod;

vkr_status vk_mpm_pod_open(vkr_pool *p, vk_pod **pod);
/* 0 when a byte was read (stop), VK_POD_NONE when none, else the error. */
vkr_status vk_mpm_pod_check(vk_pod *pod);
vkr_status vk_mpm_pod_close(vk_pod *pod);
/* Write one byte and wake a child blocked in accept with a dummy connection. */
vkr_status vk_mpm_pod_signal(vk_pod *pod);
/* Up to num dummy connections, no bytes. */
void vk_mpm_pod_killpg(vk_pod *pod, int num);

VKR_END_DECLS

#endif
