// A module the end-to-end tests load with LoadModule to use expressions the
// way a module does: ExprCondition and ExprString parse their argument at
// configuration time (a bad one stops the configuration with the parser's
// message), and a fixups hook evaluates each on every request, answering
// with X-Expr-<n> headers: "true", "false" or "error" for a condition, the
// value for a string expression.
#include "vk_config.h"
#include "vk_expr.h"
#include "vk_hooks.h"

extern "C" vk_module exprtest_module;

namespace {

struct parsed {
    const vk_expr_info *info;
    bool string_result;
};

struct exprtest_conf {
    vkr_array *exprs; // of parsed
};

void *create_server_config(vkr_pool *p, vk_server *)
{
    auto *conf = static_cast<exprtest_conf *>(vkr_pcalloc(p, sizeof(exprtest_conf)));
    conf->exprs = vkr_array_make(p, 4, sizeof(parsed));
    return conf;
}

const char *add(vk_directive_ctx *ctx, const char *text, unsigned flags)
{
    const char *err = nullptr;
    const vk_expr_info *info =
        vk_expr_parse_cmd_mi(ctx, text, flags, &err, nullptr, exprtest_module.index);
    if (!info)
        return vkr_psprintf(ctx->pool, "Cannot parse expression '%s': %s", text, err);
    auto *conf = static_cast<exprtest_conf *>(
        vk_get_module_config(ctx->server->module_config, &exprtest_module));
    vkr_array_push_as<parsed>(conf->exprs) =
        parsed{info, (flags & VK_EXPR_FLAG_STRING_RESULT) != 0};
    return nullptr;
}

const char *add_condition(vk_directive_ctx *ctx, void *, const char *text)
{
    return add(ctx, text, 0);
}

const char *add_string(vk_directive_ctx *ctx, void *, const char *text)
{
    return add(ctx, text, VK_EXPR_FLAG_STRING_RESULT);
}

int fixups(vk_request *r)
{
    auto *conf = static_cast<exprtest_conf *>(
        vk_get_module_config(r->server->module_config, &exprtest_module));
    for (int i = 0; i < conf->exprs->nelts; ++i) {
        const parsed &e = reinterpret_cast<const parsed *>(conf->exprs->elts)[i];
        const char *err = nullptr;
        const char *value;
        if (e.string_result) {
            value = vk_expr_str_exec(r, e.info, &err);
        } else {
            const int rc = vk_expr_exec(r, e.info, &err);
            value = rc > 0 ? "true" : rc == 0 ? "false" : nullptr;
        }
        // The evaluation has logged why.
        if (!value)
            value = "error";
        vkr_table_setn(r->response_headers, vkr_psprintf(r->pool, "X-Expr-%d", i + 1), value);
    }
    return VK_DECLINED;
}

void register_hooks(vkr_pool *) { vk_hook_fixups(fixups, nullptr, nullptr, VK_HOOK_MIDDLE); }

const vk_directive_def exprtest_cmds[] = {
    VK_INIT_TAKE1("ExprCondition", add_condition, 0, VK_IN_SERVER,
                  "a condition evaluated on every request"),
    VK_INIT_TAKE1("ExprString", add_string, 0, VK_IN_SERVER,
                  "a string expression evaluated on every request"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module exprtest_module = {
    VK_STANDARD_MODULE_STUFF("mod_exprtest.c"),
    nullptr,
    nullptr,
    nullptr,
    create_server_config,
    nullptr,
    exprtest_cmds,
    register_hooks,
};

} // extern "C"
