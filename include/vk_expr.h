/* The expression language of <If> sections and of modules: conditions
 * ("%{REQUEST_URI} =~ m#^/a#i && -f %{REQUEST_FILENAME}") and string
 * expressions ("text %{VAR} %{func:arg}").
 *
 * An expression is parsed once, at configuration time, into a tree that
 * lives in the configuration pool and is shared read-only by every request.
 * Names of variables, functions and operators are bound while parsing
 * through the expr_lookup hook; the core registers its own names there, and
 * a module can add more or pass a lookup function of its own. */
#ifndef VK_EXPR_H
#define VK_EXPR_H

#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_regex.h"

VKR_BEGIN_DECLS

/* Flags of vk_expr_info. */
#define VK_EXPR_FLAG_LEGACY_COMPARE 1 /* string comparisons: the longer text is greater */
#define VK_EXPR_FLAG_NO_VARY 2        /* record no Vary header names */
#define VK_EXPR_FLAG_RESTRICTED 4     /* refuse the restricted functions and operators */
#define VK_EXPR_FLAG_STRING_RESULT 8  /* a string expression, not a condition */

/* Node kinds; arg1 and arg2 by kind. A word is a kind of 22-24, 26, 27 or
 * 34; a boolean node one of 1-6, 29 or 31. */
typedef enum vk_expr_node_kind {
    vk_node_true = 1,
    vk_node_false = 2,
    vk_node_not = 3,        /* operand */
    vk_node_or = 4,         /* left, right */
    vk_node_and = 5,        /* left, right */
    vk_node_comparison = 6, /* comparison node (7-21) */
    vk_cmp_int_eq = 7,      /* 7-12: left word, right word */
    vk_cmp_int_ne = 8,
    vk_cmp_int_lt = 9,
    vk_cmp_int_le = 10,
    vk_cmp_int_gt = 11,
    vk_cmp_int_ge = 12,
    vk_cmp_in = 13,            /* word, list_element chain or call_list_func */
    vk_cmp_regex_match = 14,   /* word, word_regex */
    vk_cmp_regex_nomatch = 15, /* word, word_regex */
    vk_cmp_str_eq = 16,        /* 16-21: left word, right word */
    vk_cmp_str_ne = 17,
    vk_cmp_str_lt = 18,
    vk_cmp_str_le = 19,
    vk_cmp_str_gt = 20,
    vk_cmp_str_ge = 21,
    vk_word_concat = 22,      /* left word, right word */
    vk_word_digits = 23,      /* text */
    vk_word_string = 24,      /* text */
    vk_word_regex = 25,       /* vk_regex */
    vk_word_backref = 26,     /* int group number, 0-9 */
    vk_word_variable = 27,    /* vk_expr_var_func_t, its data */
    vk_list_element = 28,     /* word, next element or NULL */
    vk_call_unary = 29,       /* info_unary, argument word */
    vk_info_unary = 30,       /* vk_expr_op_unary_t, its data */
    vk_call_binary = 31,      /* info_binary, binary_args */
    vk_info_binary = 32,      /* vk_expr_op_binary_t, its data */
    vk_binary_args = 33,      /* left word, right word */
    vk_call_string_func = 34, /* info_string_func, argument word */
    vk_info_string_func = 35, /* vk_expr_string_func_t, its data */
    vk_call_list_func = 36,   /* info_list_func, argument word */
    vk_info_list_func = 37    /* vk_expr_list_func_t, its data */
} vk_expr_node_kind;

typedef struct vk_expr_node {
    int kind;
    const void *arg1;
    const void *arg2;
} vk_expr_node;

typedef struct vk_expr_info {
    const vk_expr_node *root_node;
    const char *filename; /* where the expression was written, for log messages */
    unsigned int line_number;
    unsigned int flags;
    int module_index; /* whose log level governs the evaluation's messages */
} vk_expr_info;

/* What is being looked up. */
#define VK_EXPR_FUNC_VAR 0
#define VK_EXPR_FUNC_STRING 1
#define VK_EXPR_FUNC_LIST 2
#define VK_EXPR_FUNC_OP_UNARY 3
#define VK_EXPR_FUNC_OP_BINARY 4

struct vk_expr_lookup_parms {
    int type;         /* VK_EXPR_FUNC_* */
    const char *name; /* as written; operators without their '-' */
    unsigned int flags;
    vkr_pool *pool;      /* lives as long as the tree */
    vkr_pool *temp_pool; /* error texts */
    const void **func;   /* out: the implementation */
    const void **data;   /* out: its data */
    const char **error;  /* out: why the lookup failed */
    const char *arg;     /* the argument's text when it is a constant, else NULL */
};

typedef struct vk_expr_eval_ctx {
    vk_request *request; /* NULL outside a request */
    vk_conn *connection;
    vk_server *server;
    vkr_pool *pool;     /* results are allocated here */
    const char **error; /* set on failure */
    const vk_expr_info *info;
    vk_regmatch *captures; /* of the last capturing regex match */
    size_t capture_count;
    const char **match_source; /* the text that match ran on, or NULL */
    const char **vary;         /* header names the result depends on; NULL: none kept */
    const char **result_string;
    void *data; /* for the functions of other modules */
    int depth;
} vk_expr_eval_ctx;

typedef const char *vk_expr_var_func_t(vk_expr_eval_ctx *ctx, const void *data);
typedef const char *vk_expr_string_func_t(vk_expr_eval_ctx *ctx, const void *data, const char *arg);
typedef vkr_array *vk_expr_list_func_t(vk_expr_eval_ctx *ctx, const void *data, const char *arg);
typedef int vk_expr_op_unary_t(vk_expr_eval_ctx *ctx, const void *data, const char *arg);
typedef int vk_expr_op_binary_t(vk_expr_eval_ctx *ctx, const void *data, const char *arg1,
                                const char *arg2);
typedef int vk_expr_lookup_fn_t(vk_expr_lookup_parms *parms);

/* ---- parsing ---- */

/* NULL on success (info->root_node set), else the error text. */
const char *vk_expr_parse(vkr_pool *pool, vkr_pool *ptemp, vk_expr_info *info, const char *expr,
                          vk_expr_lookup_fn_t *lookup_fn);
/* Parse an expression given to a directive: the info (with the directive's
 * file and line), or NULL with *err set. lookup_fn NULL: the default. */
vk_expr_info *vk_expr_parse_cmd_mi(const vk_directive_ctx *cmd, const char *expr,
                                   unsigned int flags, const char **err,
                                   vk_expr_lookup_fn_t *lookup_fn, int module_index);
/* Runs the expr_lookup hook. */
int vk_expr_lookup_default(vk_expr_lookup_parms *parms);

/* Node constructors of the grammar (ctx: the parse in progress). The named
 * ones return NULL when the lookup fails. */
struct vk_expr_parse_ctx;
vk_expr_node *vk_expr_make(int kind, const void *arg1, const void *arg2,
                           struct vk_expr_parse_ctx *ctx);
vk_expr_node *vk_expr_var_make(const char *name, struct vk_expr_parse_ctx *ctx);
vk_expr_node *vk_expr_str_func_make(const char *name, const vk_expr_node *arg,
                                    struct vk_expr_parse_ctx *ctx);
vk_expr_node *vk_expr_list_func_make(const char *name, const vk_expr_node *arg,
                                     struct vk_expr_parse_ctx *ctx);
vk_expr_node *vk_expr_unary_op_make(const char *name, const vk_expr_node *arg,
                                    struct vk_expr_parse_ctx *ctx);
vk_expr_node *vk_expr_binary_op_make(const char *name, const vk_expr_node *arg1,
                                     const vk_expr_node *arg2, struct vk_expr_parse_ctx *ctx);

/* ---- evaluation ---- */

/* 1 true, 0 false, -1 error (*err set). $0-$9 refer to the last capturing
 * match of this evaluation. */
int vk_expr_exec(vk_request *r, const vk_expr_info *info, const char **err);
/* The same, with the caller's capture slots: $N then also refers to a match
 * made before, and the caller sees the evaluation's matches. */
int vk_expr_exec_re(vk_request *r, const vk_expr_info *info, size_t nmatch, vk_regmatch *pmatch,
                    const char **source, const char **err);
/* With a context the caller filled; conditions 1, 0 or -1, string
 * expressions 1 (value in *result_string) or -1. */
int vk_expr_exec_ctx(vk_expr_eval_ctx *ctx);
/* A string expression's value, or NULL with *err set. */
const char *vk_expr_str_exec(vk_request *r, const vk_expr_info *info, const char **err);
const char *vk_expr_str_exec_re(vk_request *r, const vk_expr_info *info, size_t nmatch,
                                vk_regmatch *pmatch, const char **source, const char **err);

/* Register the core's names on expr_lookup and the post_config step that
 * finds the HTTPS test of a TLS module. Called from the core module's hook
 * registration. */
void vk_expr_init(vkr_pool *pool);

VKR_END_DECLS

#endif
