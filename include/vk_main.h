/* Process-wide state of the server program: the globals of the start-up and
 * configuration cycle, the phase the program is in, and build defaults. */
#ifndef VK_MAIN_H
#define VK_MAIN_H

#include "vk_config.h"

VKR_BEGIN_DECLS

/* Files named relative to the server root. */
#define SERVER_CONFIG_FILE "conf/velkord.conf"
#define DEFAULT_ERRORLOG "logs/error_log"
#define DEFAULT_PIDLOG "logs/velkord.pid"
#define DEFAULT_SCOREBOARD "logs/velkor_runtime_status"
#define VK_TYPES_CONFIG_FILE "conf/mime.types"
#define DEFAULT_REL_RUNTIMEDIR "logs"

/* Phases of the main program (vk_main_state). */
#define VK_MAIN_STARTUP 1
#define VK_MAIN_FIRST_CONFIG 2
#define VK_MAIN_CONFIG_DESTROY 3
#define VK_MAIN_CONFIG_CREATE 4
#define VK_MAIN_RUN 5
#define VK_MAIN_EXIT 6

/* What this invocation does (vk_run_mode). */
#define VK_RUN_UNKNOWN 1
#define VK_RUN_NORMAL 2
#define VK_RUN_TEST 3
#define VK_RUN_DUMP 4

/* Queries of vk_state_query. */
#define VK_SQ_MAIN_STATE 0
#define VK_SQ_RUN_MODE 1
#define VK_SQ_CONFIG_GEN 2

extern vkr_pool *vk_pglobal;
extern const char *vk_server_argv0;
extern const char *vk_server_root;
extern vk_server *vk_server_conf;
extern vk_config_node *vk_conftree;
extern vkr_array *vk_server_pre_read_config;  /* -C directives */
extern vkr_array *vk_server_post_read_config; /* -c directives */
extern vkr_array *vk_server_config_defines;   /* -D names and Define */
extern int vk_main_state;
extern int vk_run_mode;
extern int vk_config_generation;
extern int vk_document_root_check;

/* Main state (0), run mode (1), configuration generation (2); -1 otherwise. */
int vk_state_query(int query);

/* The compiled-in server root ("-d" overrides it). */
const char *vk_default_server_root(void);

/* The check of a new configuration generation before a restart: a checker
 * process runs the server program again with -t on the same command line
 * (with VK_RESTART_CHECK_ENV set in its environment), reads and checks the
 * configuration and opens every log it names. The restart goes ahead only
 * when the checker succeeds; otherwise the running generation keeps
 * serving and the reasons are logged. */
#define VK_RESTART_CHECK_ENV "VK_RESTART_CHECK"
/* The longest the parent waits for its checker, in seconds. */
#define VK_RESTART_CHECK_SECONDS 30

/* In the parent, for a pending restart of the running server s: VK_OK when
 * the restart may go on; otherwise it is refused and why has been logged on
 * the error log, syslog and the start-up terminal. */
int vk_check_restart(vk_server *s, int graceful);

/* In the checker: open every error log of the configuration (files for
 * appending; programs only looked at, see vk_check_log_program). VK_OK, or
 * VK_DONE with the reasons logged. */
int vk_check_error_logs(vkr_pool *p, vk_server *s_main);

/* Whether a log program could be started, without starting it: a program
 * run directly needs its first word, relative to the server root, to name
 * an executable regular file; a shell command needs the shell. NULL when it
 * could, else why not. */
const char *vk_check_log_program(vkr_pool *p, const char *program, vkr_cmdtype_e cmdtype);

/* Keep standard error for later messages when it is a terminal (called
 * before the first configuration's logs replace it). */
void vk_keep_startup_terminal(void);

/* Log text (with its id) on s's error log, on syslog unless s logs there
 * already, and on the start-up terminal when one was kept. */
void vk_log_to_every_target(const vk_server *s, int level, const char *text);

VKR_END_DECLS

#endif
