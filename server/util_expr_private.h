// The expression scanner and the parse state it shares with the grammar.
#ifndef VK_UTIL_EXPR_PRIVATE_H
#define VK_UTIL_EXPR_PRIVATE_H

#include <cstddef>

#include "vk_expr.h"

enum class expr_token {
    end,
    expr_bool,
    expr_string,
    error,
    true_,
    false_,
    digit,
    id,
    string,
    regex,
    regex_i,
    regex_backref,
    op_unary,
    op_binary,
    str_begin,
    str_end,
    var_begin,
    var_end,
    op_eq,
    op_ne,
    op_lt,
    op_le,
    op_gt,
    op_ge,
    op_str_eq,
    op_str_ne,
    op_str_lt,
    op_str_le,
    op_str_gt,
    op_str_ge,
    op_concat,
    op_in,
    op_reg,
    op_nre,
    op_or,
    op_and,
    op_not,
    open_paren,
    close_paren,
    open_brace,
    close_brace,
    comma,
    colon,
};

// The name of a token in syntax errors.
const char *expr_token_name(expr_token t);

enum class scan_state { initial, string, variable, var_arg, regex, regex_flags };

// Variables nest (%{f:%{g:...}}) by a stack of states; deeper is refused.
constexpr int scan_state_depth = 64;
constexpr size_t scan_buf_size = 8192;
constexpr const char *expr_too_deep = "Expression nested too deeply (more than 64 levels)";

struct vk_expr_parse_ctx {
    const char *input;
    size_t input_length;
    size_t input_pos;

    char *scan_ptr; // where the next byte of a string part goes
    char scan_buf[scan_buf_size];
    char scan_delim; // quote that opened the current string, NUL in a string expression
    char regex_delim;
    int at_start;

    scan_state states[scan_state_depth];
    int state_top;

    vkr_pool *pool;
    vkr_pool *temp_pool;
    const vk_expr_node *result;
    const char *error;
    const char *lookup_error;
    unsigned int flags;
    vk_expr_lookup_fn_t *lookup_fn;
};

struct expr_token_value {
    expr_token type;
    const char *text; // in pool: ids, strings, regex text, operator names, digits
    int number;       // back-reference group
};

void expr_scan_init(vk_expr_parse_ctx *ctx);
// The next token; an error token's text is also stored in ctx->error.
expr_token_value expr_scan(vk_expr_parse_ctx *ctx);

#endif
