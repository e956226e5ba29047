/* Status values and their texts. */
#ifndef VKR_ERRNO_H
#define VKR_ERRNO_H

#include <errno.h>

#include "vkr_general.h"

VKR_BEGIN_DECLS

#define VKR_SUCCESS 0

/* The runtime's own statuses live above every system errno value. */
#define VKR_OS_START_ERROR 20000

/* Argument and state errors. */
#define VKR_STATUS_NO_STAT (VKR_OS_START_ERROR + 1)        /* could not stat */
#define VKR_STATUS_NO_POOL (VKR_OS_START_ERROR + 2)        /* no pool given */
#define VKR_STATUS_BAD_DATE (VKR_OS_START_ERROR + 4)       /* invalid date */
#define VKR_STATUS_INVALID_SOCKET (VKR_OS_START_ERROR + 5) /* socket not usable */
#define VKR_STATUS_NO_PROC (VKR_OS_START_ERROR + 6)        /* no process given */
#define VKR_STATUS_NO_TIME (VKR_OS_START_ERROR + 7)        /* no time given */
#define VKR_STATUS_NO_DIR (VKR_OS_START_ERROR + 8)         /* no directory given */
#define VKR_STATUS_NO_LOCK (VKR_OS_START_ERROR + 9)        /* no lock given / mutex "none" */
#define VKR_STATUS_NO_POLL (VKR_OS_START_ERROR + 10)       /* no poll structure */
#define VKR_STATUS_NO_SOCKET (VKR_OS_START_ERROR + 11)     /* no socket given */
#define VKR_STATUS_NO_THREAD (VKR_OS_START_ERROR + 12)     /* no thread given */
#define VKR_STATUS_NO_THREAD_KEY (VKR_OS_START_ERROR + 13)
#define VKR_STATUS_GENERAL (VKR_OS_START_ERROR + 14)      /* general failure */
#define VKR_STATUS_NO_SHM_AVAIL (VKR_OS_START_ERROR + 15) /* no shared memory left */
#define VKR_STATUS_BAD_IP (VKR_OS_START_ERROR + 16)       /* bad IP address text */
#define VKR_STATUS_BAD_MASK (VKR_OS_START_ERROR + 17)     /* bad network mask */
#define VKR_STATUS_DSO_OPEN (VKR_OS_START_ERROR + 19)     /* shared object failed to load */
#define VKR_STATUS_ABS_PATH (VKR_OS_START_ERROR + 20)     /* path is absolute */
#define VKR_STATUS_NOT_RELATIVE (VKR_OS_START_ERROR + 21) /* path is not relative */
#define VKR_STATUS_INCOMPLETE_PATH (VKR_OS_START_ERROR + 22)
#define VKR_STATUS_ABOVE_ROOT (VKR_OS_START_ERROR + 23)   /* path is above the root */
#define VKR_STATUS_BAD_PATH (VKR_OS_START_ERROR + 24)     /* path is malformed */
#define VKR_STATUS_PATH_WILD (VKR_OS_START_ERROR + 25)    /* path holds wildcards */
#define VKR_STATUS_PROC_UNKNOWN (VKR_OS_START_ERROR + 27) /* process not recognised */
#define VKR_STATUS_NO_ENTROPY (VKR_OS_START_ERROR + 28)   /* random generator not ready */

/* Result statuses (not necessarily errors) live in a range of their own. */
#define VKR_OS_START_STATUS (VKR_OS_START_ERROR + 50000)
#define VKR_STATUS_IN_CHILD (VKR_OS_START_STATUS + 1)  /* vkr_proc_fork: in the child */
#define VKR_STATUS_IN_PARENT (VKR_OS_START_STATUS + 2) /* vkr_proc_fork: in the parent */
#define VKR_STATUS_DETACH (VKR_OS_START_STATUS + 3)
#define VKR_STATUS_NOT_DETACH (VKR_OS_START_STATUS + 4)
#define VKR_STATUS_CHILD_DONE (VKR_OS_START_STATUS + 5) /* child has exited */
#define VKR_STATUS_CHILD_NOT_DONE (VKR_OS_START_STATUS + 6)
#define VKR_STATUS_TIMEUP (VKR_OS_START_STATUS + 7)
#define VKR_STATUS_INCOMPLETE (VKR_OS_START_STATUS + 8) /* partial result */
#define VKR_STATUS_BADCH (VKR_OS_START_STATUS + 12)     /* getopt: unknown option */
#define VKR_STATUS_BADARG (VKR_OS_START_STATUS + 13)    /* getopt: missing argument; bad argument */
#define VKR_STATUS_EOF (VKR_OS_START_STATUS + 14)       /* end of file / end of options */
#define VKR_STATUS_NOT_FOUND (VKR_OS_START_STATUS + 15) /* not found */
#define VKR_STATUS_ANONYMOUS (VKR_OS_START_STATUS + 19) /* shared memory is anonymous */
#define VKR_STATUS_FILEBASED (VKR_OS_START_STATUS + 20) /* shared memory is file based */
#define VKR_STATUS_KEYBASED (VKR_OS_START_STATUS + 21)
#define VKR_STATUS_INIT (VKR_OS_START_STATUS + 22) /* information only */
#define VKR_STATUS_NOT_IMPLEMENTED (VKR_OS_START_STATUS + 23)
#define VKR_STATUS_MISMATCH (VKR_OS_START_STATUS + 24) /* password mismatch */
#define VKR_STATUS_BUSY (VKR_OS_START_STATUS + 25)

/* The runtime's waits report these system values directly. */
#define VKR_STATUS_AGAIN EAGAIN
#define VKR_STATUS_INTERRUPTED EINTR
#define VKR_STATUS_TIMEOUT VKR_STATUS_TIMEUP

/* Utility companion statuses. */
#define VKR_UTIL_START_ERROR (VKR_OS_START_STATUS + 50000)
#define VKR_STATUS_BAD_URI (VKR_UTIL_START_ERROR + 1) /* a URI that cannot be parsed */
#define VKR_STATUS_XML_ERROR (VKR_UTIL_START_ERROR + 2)

/* Resolver (getaddrinfo, getnameinfo) failures keep their own code, as its
 * magnitude since some systems number them below zero: the log shows
 * "(EAI n)" and vkr_strerror the resolver's own text. */
#define VKR_OS_START_EAIERR 670000
#define VKR_OS_EAIERR_SPACE 50000

/* Tests that accept every spelling of a condition. */
static inline int vkr_status_is_eagain(vkr_status s) { return s == EAGAIN || s == EWOULDBLOCK; }
static inline int vkr_status_is_eintr(vkr_status s) { return s == EINTR; }
static inline int vkr_status_is_timeup(vkr_status s)
{
    return s == VKR_STATUS_TIMEUP || s == ETIMEDOUT;
}
static inline int vkr_status_is_enoent(vkr_status s) { return s == ENOENT; }
static inline int vkr_status_is_eexist(vkr_status s) { return s == EEXIST; }
static inline int vkr_status_is_eof(vkr_status s) { return s == VKR_STATUS_EOF; }
static inline int vkr_status_is_not_implemented(vkr_status s)
{
    return s == VKR_STATUS_NOT_IMPLEMENTED || s == ENOTSUP || s == ENOSYS || s == ENOPROTOOPT;
}

/* The text for a status, written into buf (always NUL-terminated); returns buf. */
char *vkr_strerror(vkr_status status, char *buf, size_t bufsize);

/* The current thread's errno as a status. */
static inline vkr_status vkr_get_os_error(void) { return errno; }

VKR_END_DECLS

#endif
