/* Readiness polling over sockets and files (epoll). */
#ifndef VKR_POLL_H
#define VKR_POLL_H

#include "vkr_file_io.h"
#include "vkr_network_io.h"
#include "vkr_pools.h"

VKR_BEGIN_DECLS

#define VKR_POLLIN 0x001
#define VKR_POLLPRI 0x002
#define VKR_POLLOUT 0x004
#define VKR_POLLERR 0x010
#define VKR_POLLHUP 0x020
#define VKR_POLLNVAL 0x040
/* Request only, for a descriptor that several processes' pollsets share (a
 * listening socket): an event wakes one of the waiting pollsets, not all. */
#define VKR_POLLEXCLUSIVE 0x100

/* vkr_pollset_create flags */
#define VKR_POLLSET_THREADSAFE 0x001 /* add/remove from any thread while another polls */
#define VKR_POLLSET_NOCOPY 0x002     /* keep the caller's vkr_pollfd instead of a copy */
#define VKR_POLLSET_WAKEABLE 0x004   /* vkr_pollset_wakeup can interrupt a poll */
#define VKR_POLLSET_NODEFAULT 0x010

typedef enum { VKR_NO_DESC, VKR_POLL_SOCKET, VKR_POLL_FILE, VKR_POLL_LASTDESC } vkr_datatype_e;

typedef union {
    vkr_file *f;
    vkr_socket *s;
} vkr_descriptor;

typedef struct vkr_pollfd {
    vkr_pool *p;
    vkr_datatype_e desc_type;
    int16_t reqevents;
    int16_t rtnevents;
    vkr_descriptor desc;
    void *client_data;
} vkr_pollfd;

typedef struct vkr_pollset vkr_pollset;

/* size is a hint for the number of descriptors. */
vkr_status vkr_pollset_create(vkr_pollset **pollset, uint32_t size, vkr_pool *p, uint32_t flags);
vkr_status vkr_pollset_destroy(vkr_pollset *pollset);
/* EEXIST when the descriptor is already in the set. */
vkr_status vkr_pollset_add(vkr_pollset *pollset, const vkr_pollfd *descriptor);
/* VKR_STATUS_NOT_FOUND when the descriptor is not in the set. */
vkr_status vkr_pollset_remove(vkr_pollset *pollset, const vkr_pollfd *descriptor);
/* Wait up to timeout (negative: forever). On success *num descriptors are
 * in *descriptors (each with rtnevents and the client_data given at add).
 * VKR_STATUS_TIMEOUT when nothing happened, VKR_STATUS_INTERRUPTED when a
 * signal or vkr_pollset_wakeup cut the wait short. The result array stays
 * valid until the next poll. */
vkr_status vkr_pollset_poll(vkr_pollset *pollset, vkr_interval_time timeout, int32_t *num,
                            const vkr_pollfd **descriptors);
vkr_status vkr_pollset_wakeup(vkr_pollset *pollset);
const char *vkr_pollset_method_name(vkr_pollset *pollset);

/* One-shot poll over an array (poll(2)); *nsds gets the number ready. */
vkr_status vkr_poll(vkr_pollfd *aprset, int32_t numsock, int32_t *nsds, vkr_interval_time timeout);

VKR_END_DECLS

#endif
