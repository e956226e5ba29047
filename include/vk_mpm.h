/* What the server asks of its processing module: its name and the query
 * codes it answers (through the mpm_query and mpm_get_name hooks). */
#ifndef VK_MPM_H
#define VK_MPM_H

#include "vkr.h"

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

/* VKR_SUCCESS with *result set, VKR_STATUS_NOT_IMPLEMENTED for an unknown
 * code, VKR_STATUS_GENERAL when no processing module answers. */
vkr_status vk_mpm_query(int query_code, int *result);
/* The processing module's name, "" when there is none. */
const char *vk_show_mpm(void);
/* NULL when exactly one processing module is present and it is the one of
 * the first configuration; else the reason. */
const char *vk_check_mpm(void);

VKR_END_DECLS

#endif
