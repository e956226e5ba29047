/* The configuration reader, the directive tree and directive dispatch.
 *
 * Text becomes a tree of vk_config_node while it is read (continuation
 * lines, comments, ${NAME} expansion, sections, and the few directives that
 * act at once: includes, defines, conditionals, module loading). Executing
 * the tree hands each directive to the module that declares it, with its
 * arguments split by the entry's argument kind. */
#ifndef VK_CONFIG_H
#define VK_CONFIG_H

#include "vk_module.h"

VKR_BEGIN_DECLS

/* ---- sources ---- */

typedef struct vk_config_file {
    vkr_status (*getch)(char *ch, void *param);
    vkr_status (*getstr)(void *buf, size_t bufsiz, void *param); /* or NULL */
    vkr_status (*close)(void *param);                            /* or NULL */
    void *param;
    const char *name;
    unsigned int line_number;
} vk_config_file;

/* Longest logical line of the main configuration, and of an override file
 * (read with one pool for permanent and temporary data). */
#define VK_MAX_CONFIG_LINE (16 * 1024 * 1024)
#define VK_MAX_STRING_LEN 8192
#define VK_CONFIG_LINE_START 200

vkr_status vk_pcfg_openfile(vk_config_file **ret_cfg, vkr_pool *p, const char *name);
vk_config_file *vk_pcfg_open_custom(vkr_pool *p, const char *descr, void *param,
                                    vkr_status (*getc_func)(char *ch, void *param),
                                    vkr_status (*gets_func)(void *buf, size_t bufsiz, void *param),
                                    vkr_status (*close_func)(void *param));
vkr_status vk_cfg_closefile(vk_config_file *cfp);
vkr_status vk_cfg_getc(char *ch, vk_config_file *cfp);
/* One logical line (continuations joined), trimmed. */
vkr_status vk_cfg_getline(char *buf, size_t bufsize, vk_config_file *cfp);
struct vk_varbuf;
vkr_status vk_varbuf_cfg_getline(struct vk_varbuf *vb, vk_config_file *cfp, size_t max_len);
/* NULL for 0, else "Error reading <name> at line <n>: <why>". */
const char *vk_pcfg_strerror(vkr_pool *p, vk_config_file *cfp, vkr_status rc);

/* ---- words ---- */

/* Next configuration word: '...' or "..." quoting with \<quote> and \\
 * escapes; unquoted words end at white space. "" at the end. */
char *vk_getword_conf(vkr_pool *p, const char **line);
char *vk_getword_conf_nc(vkr_pool *p, char **line);
/* Text up to the first stop character; skips all stop characters after it. */
char *vk_getword(vkr_pool *p, const char **line, char stop);
char *vk_getword_nc(vkr_pool *p, char **line, char stop);
/* Text up to white space; skips the white space. */
char *vk_getword_white(vkr_pool *p, const char **line);
char *vk_getword_white_nc(vkr_pool *p, char **line);
/* Like vk_getword but skips exactly one stop character (keeps empty fields). */
char *vk_getword_nulls(vkr_pool *p, const char **line, char stop);
char *vk_getword_nulls_nc(vkr_pool *p, char **line, char stop);

/* ---- the tree ---- */

typedef struct vk_config_node {
    const char *directive; /* a section opener: "<Name", without '>' */
    const char *args;      /* ">" for an opener written without arguments */
    struct vk_config_node *next;
    struct vk_config_node *first_child;
    struct vk_config_node *parent;
    void *data; /* free for modules */
    const char *filename;
    int line_num;
    /* On the first node of a top-level list: its last sibling. */
    struct vk_config_node *last;
} vk_config_node;

/* ---- directive tables ---- */

typedef struct vk_directive_ctx vk_directive_ctx;

/* The handler, by argument kind. */
typedef union vk_directive_fn {
    const char *(*no_args)(vk_directive_ctx *ctx, void *config);
    const char *(*raw_args)(vk_directive_ctx *ctx, void *config, const char *args);
    const char *(*take_argv)(vk_directive_ctx *ctx, void *config, int argc, char *const argv[]);
    const char *(*take1)(vk_directive_ctx *ctx, void *config, const char *w);
    const char *(*take2)(vk_directive_ctx *ctx, void *config, const char *w, const char *w2);
    const char *(*take3)(vk_directive_ctx *ctx, void *config, const char *w, const char *w2,
                         const char *w3);
    const char *(*flag)(vk_directive_ctx *ctx, void *config, int on);
} vk_directive_fn;

/* Argument kinds. */
enum {
    VK_ARGS_RAW = 0, /* the raw remainder */
    VK_ARGS_ONE = 1, /* exactly one word */
    VK_ARGS_TWO = 2,
    VK_ARGS_EACH = 3,             /* handler once per word, at least one */
    VK_ARGS_EACH_AFTER_FIRST = 4, /* handler once per word after the first */
    VK_ARGS_FLAG = 5,             /* On or Off */
    VK_ARGS_NONE = 6,
    VK_ARGS_ONE_OR_TWO = 7,
    VK_ARGS_THREE = 8,
    VK_ARGS_TWO_OR_THREE = 9,
    VK_ARGS_ONE_TO_THREE = 10,
    VK_ARGS_ONE_OR_THREE = 11,
    VK_ARGS_VECTOR = 12 /* up to VK_MAX_ARGC words as an array */
};
#define VK_MAX_ARGC 64

struct vk_directive_def {
    const char *name;
    vk_directive_fn handler;
    intptr_t cmd_data; /* slot setters: byte offset; others: a variant flag */
    int allowed;
    int args_how;
    const char *usage;
};

#define VK_INIT_NO_ARGS(n, f, d, w, h)                                                             \
    {                                                                                              \
        n, {.no_args = f}, (intptr_t)(d), w, VK_ARGS_NONE, h                                       \
    }
#define VK_INIT_RAW_ARGS(n, f, d, w, h)                                                            \
    {                                                                                              \
        n, {.raw_args = f}, (intptr_t)(d), w, VK_ARGS_RAW, h                                       \
    }
#define VK_INIT_TAKE_ARGV(n, f, d, w, h)                                                           \
    {                                                                                              \
        n, {.take_argv = f}, (intptr_t)(d), w, VK_ARGS_VECTOR, h                                   \
    }
#define VK_INIT_TAKE1(n, f, d, w, h)                                                               \
    {                                                                                              \
        n, {.take1 = f}, (intptr_t)(d), w, VK_ARGS_ONE, h                                          \
    }
#define VK_INIT_ITERATE(n, f, d, w, h)                                                             \
    {                                                                                              \
        n, {.take1 = f}, (intptr_t)(d), w, VK_ARGS_EACH, h                                         \
    }
#define VK_INIT_TAKE2(n, f, d, w, h)                                                               \
    {                                                                                              \
        n, {.take2 = f}, (intptr_t)(d), w, VK_ARGS_TWO, h                                          \
    }
#define VK_INIT_ITERATE2(n, f, d, w, h)                                                            \
    {                                                                                              \
        n, {.take2 = f}, (intptr_t)(d), w, VK_ARGS_EACH_AFTER_FIRST, h                             \
    }
#define VK_INIT_TAKE12(n, f, d, w, h)                                                              \
    {                                                                                              \
        n, {.take2 = f}, (intptr_t)(d), w, VK_ARGS_ONE_OR_TWO, h                                   \
    }
#define VK_INIT_TAKE3(n, f, d, w, h)                                                               \
    {                                                                                              \
        n, {.take3 = f}, (intptr_t)(d), w, VK_ARGS_THREE, h                                        \
    }
#define VK_INIT_TAKE23(n, f, d, w, h)                                                              \
    {                                                                                              \
        n, {.take3 = f}, (intptr_t)(d), w, VK_ARGS_TWO_OR_THREE, h                                 \
    }
#define VK_INIT_TAKE123(n, f, d, w, h)                                                             \
    {                                                                                              \
        n, {.take3 = f}, (intptr_t)(d), w, VK_ARGS_ONE_TO_THREE, h                                 \
    }
#define VK_INIT_TAKE13(n, f, d, w, h)                                                              \
    {                                                                                              \
        n, {.take3 = f}, (intptr_t)(d), w, VK_ARGS_ONE_OR_THREE, h                                 \
    }
#define VK_INIT_FLAG(n, f, d, w, h)                                                                \
    {                                                                                              \
        n, {.flag = f}, (intptr_t)(d), w, VK_ARGS_FLAG, h                                          \
    }
#define VK_DIRECTIVE_END                                                                           \
    {                                                                                              \
        NULL, {NULL}, 0, 0, 0, NULL                                                                \
    }

/* Allowed mask of an entry, and the override mask of a context. */
#define VK_OVERRIDE_LIMIT 0x01
#define VK_OVERRIDE_OPTIONS 0x02
#define VK_OVERRIDE_FILEINFO 0x04
#define VK_OVERRIDE_AUTHCFG 0x08
#define VK_OVERRIDE_INDEXES 0x10
#define VK_OVERRIDE_ALL 0x1F
#define VK_OVERRIDE_UNSET 0x20
#define VK_IN_DIR_SECTION 0x40
#define VK_IN_SERVER 0x80
#define VK_EXEC_ON_READ 0x100
#define VK_NONFATAL_OVERRIDE 0x200
#define VK_NONFATAL_UNKNOWN 0x400
#define VK_NONFATAL_ALL (VK_NONFATAL_OVERRIDE | VK_NONFATAL_UNKNOWN)
/* The main configuration and <VirtualHost> bodies. */
#define VK_SERVER_CONTEXT                                                                          \
    (VK_IN_SERVER | VK_OVERRIDE_OPTIONS | VK_OVERRIDE_FILEINFO | VK_OVERRIDE_INDEXES)
/* Directory-type sections. */
#define VK_DIR_SECTION_CONTEXT (VK_IN_DIR_SECTION | VK_OVERRIDE_ALL)
/* Every Options bit may be set. */
#define VK_OVERRIDE_OPTS_ALL 0xEF

/* What a directive is given when it runs. */
struct vk_directive_ctx {
    intptr_t info; /* the entry's cmd_data */
    int override;
    int override_opts;
    vkr_table *override_list; /* AllowOverrideList names, or NULL */
    int64_t limited;          /* method mask of the enclosing <Limit>, -1 outside */
    vkr_array *limited_xmethods;
    vk_method_list *xlimited;
    vk_config_file *config_file;
    vk_config_node *directive;
    vkr_pool *pool;
    vkr_pool *temp_pool;
    vk_server *server;
    char *path; /* of the enclosing directory-type section, NULL at server level */
    const vk_directive_def *cmd;
    vk_config_vector *context;
    const vk_config_node *err_directive; /* the node to blame for an error */
};

/* A context with every field empty except limited (-1). */
extern const vk_directive_ctx vk_default_directive_ctx;

/* A handler returns this to let the next module with the same directive try. */
#define VK_DECLINE_CMD "\a\b"

/* Forbidden bits of vk_check_cmd_context. */
#define VK_NOT_IN_VIRTUALHOST 0x01
#define VK_NOT_IN_LIMIT 0x02
#define VK_NOT_IN_DIRECTORY 0x04
#define VK_NOT_IN_LOCATION 0x08
#define VK_NOT_IN_FILES 0x10 /* also <If>, <ElseIf>, <Else> */
#define VK_NOT_IN_HTACCESS 0x20
#define VK_NOT_IN_DIR_LOC_FILE (VK_NOT_IN_DIRECTORY | VK_NOT_IN_LOCATION | VK_NOT_IN_FILES)
#define VK_GLOBAL_ONLY (VK_NOT_IN_VIRTUALHOST | VK_NOT_IN_LIMIT | VK_NOT_IN_DIR_LOC_FILE)

const char *vk_check_cmd_context(vk_directive_ctx *ctx, unsigned forbidden);

/* Slot setters; cmd_data is the field's offset in the configuration object.
 * vk_directive.h has setters that also check a range or a keyword list and
 * write in other objects. */
const char *vk_set_string_slot(vk_directive_ctx *ctx, void *config, const char *arg);
const char *vk_set_string_slot_lower(vk_directive_ctx *ctx, void *config, const char *arg);
const char *vk_set_int_slot(vk_directive_ctx *ctx, void *config, const char *arg);
const char *vk_set_flag_slot(vk_directive_ctx *ctx, void *config, int on);
const char *vk_set_flag_slot_char(vk_directive_ctx *ctx, void *config, int on);
const char *vk_set_file_slot(vk_directive_ctx *ctx, void *config, const char *arg);
const char *vk_set_deprecated(vk_directive_ctx *ctx, void *config, const char *args);

/* ---- dispatch ---- */

const vk_directive_def *vk_find_command(const char *name, const vk_directive_def *table);
const vk_directive_def *vk_find_command_in_modules(const char *name, vk_module **mod);
/* Execute a list of sibling nodes into the given directory vector. */
const char *vk_walk_config(vk_config_node *conftree, vk_directive_ctx *ctx,
                           vk_config_vector *section_vector);
/* Execute the main tree: 0, or 500 after logging the error. */
int vk_process_config_tree(vk_server *s, vk_config_node *conftree, vkr_pool *p, vkr_pool *ptemp);
/* `-L`: every directive of every loaded module. */
void vk_show_directives(void);
/* The core's test_config report of the run-time settings (with
 * -D DUMP_RUN_CFG). */
void vk_core_dump_config(vkr_pool *p, vk_server *s);

/* ---- reading ---- */

const char *vk_build_config(vk_directive_ctx *ctx, vkr_pool *conf_pool, vkr_pool *temp_pool,
                            vk_config_node **conftree);
/* Read the content of a kept section up to its end tag; *current gets the
 * first node of the content. */
const char *vk_build_cont_config(vkr_pool *p, vkr_pool *temp_pool, vk_directive_ctx *ctx,
                                 vk_config_node **current, vk_config_node **curr_parent,
                                 const char *orig_directive);
/* Read and drop lines up to the end tag of the section. */
const char *vk_soak_end_container(vk_directive_ctx *ctx, const char *directive);
vk_config_node *vk_add_node(vk_config_node **parent, vk_config_node *current, vk_config_node *toadd,
                            int child);
/* Build the main server and the whole tree; NULL after logging. */
vk_server *vk_read_config(vk_process *process, vkr_pool *ptemp, const char *filename,
                          vk_config_node **conftree);
const char *vk_process_resource_config(vk_server *s, const char *fname, vk_config_node **conftree,
                                       vkr_pool *p, vkr_pool *ptemp);
/* Merge the main server into every virtual host. */
void vk_fixup_virtual_hosts(vkr_pool *p, vk_server *main_server);

/* ---- override files ---- */

/* The directory vector of the first of access_names (configuration words)
 * that exists in directory (which ends in '/'), read with the given
 * permissions; *result is left alone when there is none. VK_OK, 500 for a
 * file that does not parse or breaks the permissions, 403 for one that
 * cannot be read. Results are kept for the request chain. */
int vk_parse_htaccess(vk_config_vector **result, vk_request *r, int override, int override_opts,
                      vkr_table *override_list, const char *directory, const char *access_names);

/* ---- paths ---- */

char *vk_server_root_relative(vkr_pool *p, const char *fname);
char *vk_runtime_dir_relative(vkr_pool *p, const char *fname);

/* ---- includes, defines, conditionals ---- */

#define VK_MAX_INCLUDE_DEPTH 128
#define VK_MAX_INCLUDE_DIR_DEPTH 128

const char *vk_process_fnmatch_configs(vk_server *s, const char *fname, vk_config_node **conftree,
                                       vkr_pool *p, vkr_pool *ptemp, int optional);
/* ${NAME}: a Define'd value, else the environment variable; else kept. */
const char *vk_resolve_env(vkr_pool *p, const char *word);
int vk_exists_config_define(const char *name);

VKR_END_DECLS

#endif
