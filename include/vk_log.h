/* Logging entry points of the server.
 *
 * Every call names its source position and the module it logs for. A source
 * file says once which module that is:
 *
 *     VK_LOG_USE_MODULE(core);
 *
 * and then logs with vk_log_error(level, status, server, fmt, ...) and the
 * connection, request and pool variants. Messages start with their numbered
 * id: vk_log_error(VK_LOG_ERR, 0, s, VK_LOGNO(01234) "text %s", arg). */
#ifndef VK_LOG_H
#define VK_LOG_H

#include "vk_module.h"

VKR_BEGIN_DECLS

/* What each error-log item handler and the error_log hook are given. */
typedef struct vk_log_line_context vk_log_line_context;

/* Levels: the low four bits of a level word. */
#define VK_LOG_EMERG 0
#define VK_LOG_ALERT 1
#define VK_LOG_CRIT 2
#define VK_LOG_ERR 3
#define VK_LOG_WARNING 4
#define VK_LOG_NOTICE 5
#define VK_LOG_INFO 6
#define VK_LOG_DEBUG 7
#define VK_LOG_TRACE1 8
#define VK_LOG_TRACE2 9
#define VK_LOG_TRACE3 10
#define VK_LOG_TRACE4 11
#define VK_LOG_TRACE5 12
#define VK_LOG_TRACE6 13
#define VK_LOG_TRACE7 14
#define VK_LOG_TRACE8 15
#define VK_LOG_LEVELMASK 15

/* Flags of a level word. */
#define VK_LOG_TOCLIENT 0x20 /* request messages of warn or worse also feed error pages */
#define VK_LOG_STARTUP 0x40  /* written bare, without time, module and pid */

/* The module index of a message that belongs to no module. */
#define VK_LOG_NO_MODULE (-1)

/* "VQnnnnn: " in front of a message. */
#define VK_LOGNO(n) "VQ" #n ": "

/* Declares which module the following log calls of this file belong to. */
#define VK_LOG_USE_MODULE(name)                                                    \
    VKR_BEGIN_DECLS extern struct vk_module name##_module; VKR_END_DECLS             \
    static int *const vk_log_module_index_ptr __attribute__((unused)) =           \
        &(name##_module.index)
#define VK_LOG_MODULE_INDEX (*vk_log_module_index_ptr)

/* Level applied to messages that have no server (start-up); `-e` sets it. */
extern int vk_default_loglevel;

void vk_log_error_(const char *file, int line, int module_index, int level, vkr_status status,
                   const struct vk_server *s, const char *fmt, ...) VKR_PRINTF(7, 8);
void vk_log_cerror_(const char *file, int line, int module_index, int level, vkr_status status,
                    const struct vk_conn *c, const char *fmt, ...) VKR_PRINTF(7, 8);
void vk_log_rerror_(const char *file, int line, int module_index, int level, vkr_status status,
                    const struct vk_request *r, const char *fmt, ...) VKR_PRINTF(7, 8);
void vk_log_perror_(const char *file, int line, int module_index, int level, vkr_status status,
                    vkr_pool *p, const char *fmt, ...) VKR_PRINTF(7, 8);

#define vk_log_error(level, status, s, ...)                                              \
    vk_log_error_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, s, __VA_ARGS__)
#define vk_log_cerror(level, status, c, ...)                                             \
    vk_log_cerror_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, c, __VA_ARGS__)
#define vk_log_rerror(level, status, r, ...)                                             \
    vk_log_rerror_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, r, __VA_ARGS__)
#define vk_log_perror(level, status, p, ...)                                             \
    vk_log_perror_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, p, __VA_ARGS__)

/* Level name to number; NULL on success, else the message naming the words. */
const char *vk_parse_log_level(const char *word, int *level);
/* "emerg" .. "trace8" for 0..15, NULL otherwise. */
const char *vk_log_level_name(int level);

/* Standard error as the log of messages without a server (start-up). */
vkr_status vk_open_stderr_log(vkr_pool *p);
/* `-E file`: start-up messages go to the file (server-root-relative). */
vkr_status vk_replace_stderr_log(vkr_pool *p, const char *file);
/* The file start-up messages currently go to (NULL before vk_open_stderr_log). */
vkr_file *vk_stderr_log(void);

VKR_END_DECLS

#endif
