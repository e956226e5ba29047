/* Threads, processes, side-process watching and signals. */
#ifndef VKR_THREAD_PROC_H
#define VKR_THREAD_PROC_H

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include "vkr_file_io.h"
#include "vkr_pools.h"

VKR_BEGIN_DECLS

/* ---- threads ---- */
typedef struct vkr_thread vkr_thread;
typedef struct vkr_threadattr vkr_threadattr;
typedef struct vkr_thread_once_control vkr_thread_once_control;
typedef pthread_t vkr_os_thread;
typedef void *(*vkr_thread_start)(vkr_thread *thd, void *data);

vkr_status vkr_threadattr_create(vkr_threadattr **new_attr, vkr_pool *cont);
vkr_status vkr_threadattr_detach_set(vkr_threadattr *attr, int32_t on);
vkr_status vkr_threadattr_detach_get(vkr_threadattr *attr);
vkr_status vkr_threadattr_stacksize_set(vkr_threadattr *attr, size_t stacksize);
vkr_status vkr_threadattr_guardsize_set(vkr_threadattr *attr, size_t guardsize);

/* The thread gets a pool of its own (with its own allocator, so the thread
 * allocates without locks), destroyed by vkr_thread_join, at the end of a
 * detached thread, or with cont if cont is cleared first. */
vkr_status vkr_thread_create(vkr_thread **new_thread, vkr_threadattr *attr, vkr_thread_start func,
                             void *data, vkr_pool *cont);
/* Ends the calling thread with retval (as vkr_thread_join reports it; a
 * start function that just returns gives VKR_SUCCESS). */
void vkr_thread_exit(vkr_thread *thd, vkr_status retval) VKR_NORETURN;
vkr_status vkr_thread_join(vkr_status *retval, vkr_thread *thd);
void vkr_thread_yield(void);
vkr_status vkr_thread_detach(vkr_thread *thd);
vkr_pool *vkr_thread_pool_get(const vkr_thread *thd);
vkr_status vkr_thread_data_get(void **data, const char *key, vkr_thread *thread);
vkr_status vkr_thread_data_set(void *data, const char *key, vkr_status (*cleanup)(void *),
                               vkr_thread *thread);
vkr_status vkr_os_thread_get(vkr_os_thread **thethd, vkr_thread *thd);
vkr_os_thread vkr_os_thread_current(void);
int vkr_os_thread_equal(vkr_os_thread tid1, vkr_os_thread tid2);
/* Send a signal to one thread of this process. */
vkr_status vkr_thread_kill(vkr_thread *thd, int signum);

vkr_status vkr_thread_once_init(vkr_thread_once_control **control, vkr_pool *p);
vkr_status vkr_thread_once(vkr_thread_once_control *control, void (*func)(void));

/* ---- processes ---- */
typedef enum {
    VKR_SHELLCMD,     /* through /bin/sh -c, with a clean environment */
    VKR_PROGRAM,      /* by path, the given environment only */
    VKR_PROGRAM_ENV,  /* by path, our environment */
    VKR_PROGRAM_PATH, /* searched on PATH, our environment */
    VKR_SHELLCMD_ENV  /* through /bin/sh -c, our environment */
} vkr_cmdtype_e;

typedef enum {
    VKR_WAIT, /* block until the child exits */
    VKR_NOWAIT
} vkr_wait_how_e;

typedef enum { VKR_PROC_EXIT = 1, VKR_PROC_SIGNAL = 2, VKR_PROC_SIGNAL_CORE = 4 } vkr_exit_why_e;

static inline int vkr_proc_check_exit(int why) { return why == VKR_PROC_EXIT; }
static inline int vkr_proc_check_signaled(int why)
{
    return why == VKR_PROC_SIGNAL || why == (VKR_PROC_SIGNAL | VKR_PROC_SIGNAL_CORE);
}
static inline int vkr_proc_check_core_dump(int why) { return (why & VKR_PROC_SIGNAL_CORE) != 0; }

/* vkr_procattr_io_set values */
#define VKR_NO_PIPE 0
#define VKR_FULL_BLOCK_IO 1
#define VKR_FULL_NONBLOCK_IO 2
#define VKR_PARENT_BLOCK 3 /* the parent's end blocks */
#define VKR_CHILD_BLOCK 4  /* the child's end blocks */
#define VKR_NO_FILE 8      /* the child gets no such stream (closed) */

#define VKR_PROC_DETACH_FOREGROUND 0
#define VKR_PROC_DETACH_DAEMONIZE 1

typedef struct vkr_proc {
    pid_t pid;
    vkr_file *in;  /* write end of the child's standard input, if piped */
    vkr_file *out; /* read end of its standard output */
    vkr_file *err; /* read end of its standard error */
} vkr_proc;

typedef struct vkr_procattr vkr_procattr;
/* Called in the child when the exec (or what comes before it) fails. */
typedef void(vkr_child_errfn)(vkr_pool *proc, vkr_status err, const char *description);

vkr_status vkr_procattr_create(vkr_procattr **new_attr, vkr_pool *cont);
vkr_status vkr_procattr_io_set(vkr_procattr *attr, int32_t in, int32_t out, int32_t err);
/* Use these files as the child's streams; parent_* (may be NULL) is the
 * end the parent keeps in proc->in/out/err. The runtime works on
 * duplicates: it closes its copy of the child's end in the parent once the
 * child runs, and proc->in/out/err is a copy of parent_* that the caller
 * may close while keeping its own. */
vkr_status vkr_procattr_child_in_set(vkr_procattr *attr, vkr_file *child_in, vkr_file *parent_in);
vkr_status vkr_procattr_child_out_set(vkr_procattr *attr, vkr_file *child_out,
                                      vkr_file *parent_out);
vkr_status vkr_procattr_child_err_set(vkr_procattr *attr, vkr_file *child_err,
                                      vkr_file *parent_err);
vkr_status vkr_procattr_dir_set(vkr_procattr *attr, const char *dir);
vkr_status vkr_procattr_cmdtype_set(vkr_procattr *attr, vkr_cmdtype_e cmd);
/* A detached child leads a session of its own; streams not otherwise set
 * go to /dev/null. */
vkr_status vkr_procattr_detach_set(vkr_procattr *attr, int32_t detach);
vkr_status vkr_procattr_child_errfn_set(vkr_procattr *attr, vkr_child_errfn *errfn);
/* With error checking on, vkr_proc_create reports a failed exec (and
 * failed set-up in the child) as its own result, having reaped the child.
 * Without it such a child exits with status 127. */
vkr_status vkr_procattr_error_check_set(vkr_procattr *attr, int32_t chk);
vkr_status vkr_procattr_addrspace_set(vkr_procattr *attr, int32_t addrspace);
vkr_status vkr_procattr_user_set(vkr_procattr *attr, const char *username, const char *password);
vkr_status vkr_procattr_group_set(vkr_procattr *attr, const char *groupname);
/* what: RLIMIT_CPU, RLIMIT_AS/RLIMIT_DATA, RLIMIT_NPROC, RLIMIT_NOFILE. */
vkr_status vkr_procattr_limit_set(vkr_procattr *attr, int32_t what, struct rlimit *limit);

/* VKR_STATUS_IN_CHILD in the child, VKR_STATUS_IN_PARENT in the parent.
 * Programs started by vkr_proc_create begin with no signal blocked and
 * SIGCHLD and SIGPIPE at their defaults. */
vkr_status vkr_proc_fork(vkr_proc *proc, vkr_pool *cont);
vkr_status vkr_proc_create(vkr_proc *new_proc, const char *progname, const char *const *args,
                           const char *const *env, vkr_procattr *attr, vkr_pool *pool);
/* VKR_STATUS_CHILD_DONE (exitcode/exitwhy filled) or
 * VKR_STATUS_CHILD_NOT_DONE (VKR_NOWAIT and still running), else an error
 * (ECHILD when there is no such child, and for a pid of 0 or below, which
 * never stands for "any child"). */
vkr_status vkr_proc_wait(vkr_proc *proc, int *exitcode, vkr_exit_why_e *exitwhy,
                         vkr_wait_how_e waithow);
/* Reap any child; proc->pid gets its pid (0 with VKR_NOWAIT when none has
 * exited, -1 on error). */
vkr_status vkr_proc_wait_all_procs(vkr_proc *proc, int *exitcode, vkr_exit_why_e *exitwhy,
                                   vkr_wait_how_e waithow, vkr_pool *p);
/* Detach from the terminal: a new session, standard streams on /dev/null;
 * with VKR_PROC_DETACH_DAEMONIZE also fork and let the parent exit 0. */
vkr_status vkr_proc_detach(int daemonize);
/* ESRCH for a process that is gone and for a pid of 0 or below (never a
 * process group). */
vkr_status vkr_proc_kill(vkr_proc *proc, int sig);

/* ---- side processes ("other children") ----
 * A registered process is watched for death: the owner reaps children and
 * calls vkr_proc_other_child_alert; the maintenance callback gets a reason. */
#define VKR_OC_REASON_DEATH 0      /* the process died */
#define VKR_OC_REASON_UNWRITABLE 1 /* its write descriptor is no longer writable */
#define VKR_OC_REASON_RESTART 2    /* the owner is restarting */
#define VKR_OC_REASON_UNREGISTER 3 /* the registration is going away */
#define VKR_OC_REASON_LOST 4       /* it is gone but was not reaped by us */
#define VKR_OC_REASON_RUNNING 5    /* still running (refresh found nothing wrong) */

typedef void (*vkr_other_child_fn)(int reason, void *data, int status);
/* write_fd: a descriptor whose writability tells the process is alive, or NULL.
 * The registration goes away when p is cleared (the callback then gets
 * VKR_OC_REASON_UNREGISTER, as it does from vkr_proc_other_child_unregister).
 * Callbacks run without any lock held: they may unregister or register. */
void vkr_proc_other_child_register(vkr_proc *proc, vkr_other_child_fn maintenance, void *data,
                                   vkr_file *write_fd, vkr_pool *p);
void vkr_proc_other_child_unregister(void *data);
/* Tell the registration of proc (found by pid) the reason, with status
 * passed on as given; VKR_SUCCESS when it was registered,
 * VKR_STATUS_NOT_FOUND when not. After DEATH or LOST the process is no
 * longer watched. */
vkr_status vkr_proc_other_child_alert(vkr_proc *proc, int reason, int status);
/* Check every registration still watched: one that exited is reaped here
 * and gets DEATH (status: its wait status), one that is no child of ours
 * any more gets LOST, a live one whose write descriptor reports an error or
 * hang-up gets UNWRITABLE, any other the given reason (RESTART to pass a
 * restart on, RUNNING to just check); status is -1 but for DEATH. */
void vkr_proc_other_child_refresh_all(int reason);

/* ---- signals ---- */
typedef void vkr_sigfunc(int);
/* Install a handler with SA_RESTART; returns the previous one. */
vkr_sigfunc *vkr_signal(int signo, vkr_sigfunc *func);
/* restart 0: interrupted system calls return EINTR. */
vkr_sigfunc *vkr_signal_ex(int signo, vkr_sigfunc *func, int restart);
const char *vkr_signal_description_get(int signum);
vkr_status vkr_signal_block(int signum);
vkr_status vkr_signal_unblock(int signum);
/* Block the asynchronous signals (all but SIGSEGV, SIGBUS, SIGILL, SIGFPE,
 * SIGABRT, SIGTRAP and SIGSYS) in the calling thread and the threads it
 * starts later, so that a signal thread (vkr_signal_thread) receives them. */
vkr_status vkr_setup_signal_thread(void);
/* Wait for signals and call handler(signum) until it returns nonzero. */
vkr_status vkr_signal_thread(int (*signal_handler)(int signum));

VKR_END_DECLS

#endif
