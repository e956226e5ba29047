// The event module's pipe of death: the parent writes one byte per child
// that is to stop ('!' graceful, '$' at once) and the main thread of every
// child blocks reading it. Created before the children are forked; neither
// end reaches programs the server starts.
#ifndef VK_EVENT_POD_H
#define VK_EVENT_POD_H

#include "vk_mpm.h"

VKR_BEGIN_DECLS

typedef struct vk_event_pod {
    vkr_file *pod_in;  /* read end */
    vkr_file *pod_out; /* write end */
    vkr_pool *p;
} vk_event_pod;

/* A blocking pipe in p. */
vkr_status vk_event_pod_open(vkr_pool *p, vk_event_pod **pod);
/* Block until one byte: VK_POD_GRACEFUL for '!', VK_POD_RESTART for '$',
 * VK_POD_NONE for anything else, end of file, an error or a signal. */
int vk_event_pod_check(vk_event_pod *pod);
/* Write one byte; a failure is logged and returned. */
vkr_status vk_event_pod_signal(vk_event_pod *pod, int graceful);
/* Up to num bytes, stopping at the first failure. */
void vk_event_pod_killpg(vk_event_pod *pod, int num, int graceful);
/* Close the write end, then the read end; the first error. */
vkr_status vk_event_pod_close(vk_event_pod *pod);

VKR_END_DECLS

#endif
