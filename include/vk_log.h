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
typedef struct vk_log_line_context {
    const struct vk_server *s;
    const struct vk_conn *c;
    const struct vk_request *r;
    const struct vk_request *rmain; /* r itself unless r is a sub-request */
    vkr_pool *pool;
    const char *file;
    int line;
    int module_index;
    int level; /* -1 on once-per-connection and once-per-request lines */
    vkr_status status;
    int using_syslog;
    int startup;
    const char *format; /* the message's printf-style format */
} vk_log_line_context;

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
#define VK_LOG_USE_MODULE(name)                                                                    \
    VKR_BEGIN_DECLS extern struct vk_module name##_module;                                         \
    VKR_END_DECLS                                                                                  \
    static int *const vk_log_module_index_ptr __attribute__((unused)) = &(name##_module.index)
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

#define vk_log_error(level, status, s, ...)                                                        \
    vk_log_error_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, s, __VA_ARGS__)
#define vk_log_cerror(level, status, c, ...)                                                       \
    vk_log_cerror_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, c, __VA_ARGS__)
#define vk_log_rerror(level, status, r, ...)                                                       \
    vk_log_rerror_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, r, __VA_ARGS__)
#define vk_log_perror(level, status, p, ...)                                                       \
    vk_log_perror_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, p, __VA_ARGS__)

void vk_log_cserror_(const char *file, int line, int module_index, int level, vkr_status status,
                     const struct vk_conn *c, const struct vk_server *s, const char *fmt, ...)
    VKR_PRINTF(8, 9);
#define vk_log_cserror(level, status, c, s, ...)                                                   \
    vk_log_cserror_(__FILE__, __LINE__, VK_LOG_MODULE_INDEX, level, status, c, s, __VA_ARGS__)

/* Logs "VQ00102" at crit and aborts the process. */
void vk_log_assert(const char *expression, const char *file, int line) VKR_NORETURN;
/* "VQ00094: Command line: '...'" at notice, the arguments joined by spaces. */
void vk_log_command_line(vkr_pool *p, const struct vk_server *s);

/* Level name to number; NULL on success, else the message naming the words. */
const char *vk_parse_log_level(const char *word, int *level);
/* "emerg" .. "trace8" for 0..15, NULL otherwise. */
const char *vk_log_level_name(int level);

/* ---- ErrorLogFormat ----
 * An item handler writes at most buflen bytes of its text for the line
 * into buf (no terminating NUL needed) and returns how many it wrote; 0
 * means "nothing", which the item's flags turn into a dropped field, a "-"
 * or a suppressed line. arg is the text in braces of the item, or NULL. */
typedef int vk_errorlog_handler_fn(const vk_log_line_context *info, const char *arg, char *buf,
                                   int buflen);

/* Flags of a parsed item. */
#define VK_LOG_ITEM_FIELD_START 1   /* the item starts a new field */
#define VK_LOG_ITEM_MESSAGE 2       /* the item is the message itself */
#define VK_LOG_ITEM_REQUIRED 4      /* empty: the whole line is dropped */
#define VK_LOG_ITEM_DASH_IF_EMPTY 8 /* empty: "-" */

typedef struct vk_log_format_item {
    vk_errorlog_handler_fn *func;
    const char *arg;
    unsigned int flags;
    unsigned int min_loglevel; /* the item shows only for lines at least this verbose */
} vk_log_format_item;

/* Make handler the item of the letter tag[0] for formats parsed from now
 * on in this configuration generation. */
vkr_status vk_register_errorlog_handler(vkr_pool *p, const char *tag,
                                        vk_errorlog_handler_fn *handler, int flags);
/* Register the core's items (%a %A %e %E %F %i %k %l %L %m %n %P %t %T %v
 * %V); the core does so in its pre_config hook. */
void vk_register_core_errorlog_handlers(vkr_pool *p);
/* Parse a format into an array of vk_log_format_item allocated from p.
 * is_main: the format of the message line (else a once-per-connection or
 * once-per-request line). NULL with *error set on failure. */
vkr_array *vk_parse_errorlog_format(vkr_pool *p, const char *format, int is_main,
                                    const char **error);

/* The core's open_logs hook: open every server's ErrorLog (a file under the
 * server root, "|program" or "syslog[:facility]") and point standard error
 * at the main server's log. */
int vk_open_logs(vkr_pool *pconf, vkr_pool *plog, vkr_pool *ptemp, struct vk_server *s);

/* The core's generate_log_id hook: an 11-character id from the request's
 * arrival time (or now), the process and the serving thread. */
int vk_generate_log_id(const struct vk_conn *c, const struct vk_request *r, const char **id);

/* Copies for logging that hide secrets: a URI with its user information's
 * password replaced by "XXXXXXXX", and the value of an Authorization,
 * Proxy-Authorization or Cookie header reduced to its scheme (or nothing)
 * and "XXXXXXXX". Other values come back unchanged (not copied). */
const char *vk_log_mask_uri(vkr_pool *p, const char *uri);
const char *vk_log_mask_header(vkr_pool *p, const char *name, const char *value);

/* Standard error as the log of messages without a server (start-up). */
vkr_status vk_open_stderr_log(vkr_pool *p);
/* `-E file`: start-up messages go to the file (server-root-relative). */
vkr_status vk_replace_stderr_log(vkr_pool *p, const char *file);
/* The file start-up messages currently go to (NULL before vk_open_stderr_log). */
vkr_file *vk_stderr_log(void);

/* ---- log programs ----
 * A log program reads lines on its standard input from a pipe whose both
 * ends stay with the server; it is started again when it dies while the
 * server is not stopping (after a growing pause when it keeps dying soon
 * after its start). */
typedef struct vk_piped_log vk_piped_log;

/* "|program" runs the program directly, "|$command" through the shell;
 * the leading "|" is optional. NULL when the program cannot start (logged). */
vk_piped_log *vk_open_piped_log(vkr_pool *p, const char *program);
vk_piped_log *vk_open_piped_log_ex(vkr_pool *p, const char *program, vkr_cmdtype_e cmdtype);
/* End the program (SIGTERM) and close both ends now. */
void vk_close_piped_log(vk_piped_log *pl);
vkr_file *vk_piped_log_read_fd(vk_piped_log *pl);
/* Where a module writes its log lines. */
vkr_file *vk_piped_log_write_fd(vk_piped_log *pl);

/* The program of an "|program" ErrorLog, living as long as p; the main
 * server's gets the server's standard output as its standard error. A
 * restart of the server does not end it. *write_end is its pipe. */
vkr_status vk_log_child(vkr_pool *p, const char *program, vkr_file **write_end,
                        vkr_cmdtype_e cmdtype, int stdout_as_stderr);
/* Start the log programs whose pause after an early death is over (the
 * parent's wait for children calls it). */
void vk_piped_log_respawn_due(void);
/* The first step of opening a generation's logs: the list of read ends
 * that children close is emptied with plog. */
void vk_log_pipes_open_logs(vkr_pool *plog);
/* child_init: close the read ends of the log pipes. */
void vk_logs_child_init(vkr_pool *p, struct vk_server *s);
/* Point the process's standard error at the server's error log. */
void vk_error_log2stderr(struct vk_server *s);

/* ---- the pid file (a name relative to the server root) ---- */

/* Write "pid\n"; a file left by another pid is warned about once. An
 * unwritable file ends the process with status 1. */
void vk_log_pid(vkr_pool *p, const char *fname);
/* The pid in the file; an open or read error as it is (ENOENT when there
 * is none). A file that holds no pid (see vk_parse_pid_text) and an invalid
 * path are reported here as start-up messages and give VKR_STATUS_GENERAL. */
vkr_status vk_read_pid(vkr_pool *p, const char *fname, pid_t *mypid);

/* What the text of a pid file holds. */
typedef enum {
    VK_PID_TEXT_OK,
    VK_PID_TEXT_EMPTY,
    VK_PID_TEXT_TOO_LONG,     /* VK_PID_TEXT_MAX bytes or more */
    VK_PID_TEXT_NO_DIGIT,     /* does not start with a digit */
    VK_PID_TEXT_TRAILING,     /* digits followed by more than white space */
    VK_PID_TEXT_OUT_OF_RANGE, /* a number below 2 or above pid_max */
} vk_pid_text_status;
#define VK_PID_TEXT_MAX 25
/* Parse the len bytes of a pid file: decimal digits for a number in
 * 2..pid_max, then nothing but white space. Only a pid that names one
 * process is accepted (0, -1 and 1 would reach a group, every process or
 * init). *pid is set for VK_PID_TEXT_OK only. */
vk_pid_text_status vk_parse_pid_text(const char *text, size_t len, long pid_max, pid_t *pid);
/* The system's pid_max (/proc/sys/kernel/pid_max), or the largest value
 * Linux allows when that cannot be read. */
long vk_pid_max(void);
void vk_remove_pid(vkr_pool *p, const char *fname);

VKR_END_DECLS

#endif
