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

VKR_END_DECLS

#endif
