// The section directives: <Directory>, <Location>, <Files>, <If> and their
// regular-expression and else forms, which each build a directory vector of
// their own, and <Limit>/<LimitExcept>, which narrow the method mask of the
// enclosing one. Also the order of <Directory> sections for the walk.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_expr.h"
#include "vk_http.h"
#include "vk_regex.h"
#include "vk_util.h"

// Turns each section opener into a parsed body. For path and condition sections the opener's
// argument is checked first, then the body is walked into a new vector while section_scope swaps
// the context's path and permissions, and only then is the core record filled, sealed and attached
// to the server or to the enclosing record. Limit sections make no vector: they narrow
// ctx->limited while their body goes into the current one. Both kinds recurse through walk_nested,
// which shares one depth counter per thread. Handlers return nullptr on success and an error text
// otherwise. The reordering at the end relies on the path_depth and path_regex recorded here.
VK_LOG_USE_MODULE(core);

extern "C" vk_module core_module;

namespace {

enum class section_kind { directory, location, files };

// The argument text of a section opener without its closing '>'; an error
// text when the '>' is missing or nothing stands before it.
const char *section_args(vk_directive_ctx *ctx, const char *arg, const char **out)
{
    // The last '>' ends the opener, so one inside a quoted pattern survives: `"a>b">` yields
    // `"a>b"`.
    const char *end = strrchr(arg, '>');
    if (!end)
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive missing closing '>'", nullptr);
    // Only leading blanks are skipped; trailing ones stay in the copy, which is why callers test
    // the rest with only_space.
    const char *text = vkr_pstrmemdup(ctx->pool, arg, static_cast<size_t>(end - arg));
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!*p)
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive requires additional arguments",
                           nullptr);
    *out = text;
    return nullptr;
}

bool only_space(const char *s)
{
    while (*s == ' ' || *s == '\t')
        ++s;
    return *s == '\0';
}

// Counts separators, not components: "/srv/www/" gives 3.
unsigned slash_count(const char *path)
{
    unsigned n = 0;
    for (; *path; ++path)
        n += *path == '/';
    return n;
}

// Runs the section's children into a fresh vector under the section's
// path and permissions; the context's are restored whatever happens.
struct section_scope {
    vk_directive_ctx *ctx;
    char *old_path;
    int old_override;
    const vk_directive_def *cmd; // the body's directives replace it
    // The old values are read in the initializer list, before the body overwrites them. Without
    // set_override the current permissions simply stay in force.
    section_scope(vk_directive_ctx *c, char *path, bool set_override)
        : ctx(c), old_path(c->path), old_override(c->override), cmd(c->cmd)
    {
        ctx->path = path;
        if (set_override)
            ctx->override = VK_DIR_SECTION_CONTEXT;
    }
    // Runs on the early error returns too. Putting cmd back matters to the caller, whose later
    // error texts name the section by ctx->cmd.
    ~section_scope()
    {
        ctx->path = old_path;
        ctx->override = old_override;
        ctx->cmd = cmd;
    }
    section_scope(const section_scope &) = delete;
    section_scope &operator=(const section_scope &) = delete;
};

// Sections nest by recursion: an override file must not be able to take
// the worker's stack.
constexpr int max_section_depth = 128;
thread_local int section_depth = 0;

// Sections at depth 0 to 127 are entered and the next one is refused. The counter is raised only
// after that test and lowered on success and error alike, so it is back at its old value on
// return.
const char *walk_nested(vk_directive_ctx *ctx, vk_config_node *first, vk_config_vector *into)
{
    if (section_depth >= max_section_depth)
        return vkr_psprintf(ctx->pool, "%s> sections nested more than %d deep", ctx->cmd->name,
                            max_section_depth);
    ++section_depth;
    const char *error = vk_walk_config(first, ctx, into);
    --section_depth;
    return error;
}

// The body of a section into a new vector; *conf gets its core record.
const char *walk_section_body(vk_directive_ctx *ctx, vk_config_node *node,
                              vk_config_vector **vector, vk_core_dir_config **conf)
{
    // A section_scope must already be in place, since ctx->path is handed on as the path of the
    // new vector. Both outputs are set before the walk, but callers use them only when no error
    // came back.
    vk_config_vector *v = vk_create_per_dir_config(ctx->pool);
    *conf = static_cast<vk_core_dir_config *>(
        vk_set_config_vectors(ctx->server, v, ctx->path, &core_module, ctx->pool));
    *vector = v;
    return walk_nested(ctx, node->first_child, v);
}

constexpr const char regex_error[] = "Regex could not be compiled";

const char *multiple_args(vk_directive_ctx *ctx, bool if_family)
{
    return vkr_pstrcat(
        ctx->pool, "Multiple ", ctx->cmd->name,
        if_family ? "> arguments not supported." : "> arguments not (yet) supported.", nullptr);
}

// Shared by the three path kinds, which differ in how the path is normalised and where the
// finished vector goes. ctx->info being nonzero marks the forms whose argument is itself a regular
// expression.
const char *path_section(vk_directive_ctx *ctx, void *mconfig, const char *arg, section_kind kind)
{
    // <Files> has the narrower ban because it may be nested: its vector is attached to the
    // enclosing record rather than to the server.
    const unsigned forbidden = kind == section_kind::files ? (VK_NOT_IN_LIMIT | VK_NOT_IN_LOCATION)
                                                           : VK_NOT_IN_DIR_LOC_FILE;
    if (const char *error = vk_check_cmd_context(ctx, forbidden))
        return error;
    const char *args = nullptr;
    if (const char *error = section_args(ctx, arg, &args))
        return error;
    vk_config_node *node = ctx->directive;

    char *path = vk_getword_conf(ctx->pool, &args);
    vk_regex *regex = nullptr;
    const bool match_form = ctx->info != 0;
    // "~" announces a regular expression only in the plain form; the match form would compile it
    // as the pattern itself.
    if (!match_form && strcmp(path, "~") == 0) {
        path = vk_getword_conf(ctx->pool, &args);
        if (!*path) {
            if (kind == section_kind::directory)
                return "<Directory ~ > block must specify a path";
            return vkr_pstrcat(ctx->pool, ctx->cmd->name,
                               "> directive requires additional arguments", nullptr);
        }
        regex = vk_pregcomp(ctx->pool, path, 0);
        if (!regex)
            return regex_error;
    } else if (match_form) {
        regex = vk_pregcomp(ctx->pool, path, 0);
        if (!regex)
            return regex_error;
    } else if (kind == section_kind::directory && strcmp(path, "/") != 0) {
        char *canonical = nullptr;
        const vkr_status rv =
            vkr_filepath_merge(&canonical, nullptr, path, VKR_FILEPATH_TRUENAME, ctx->pool);
        // A path with wildcards is still usable, so that status is not an error.
        if (rv != VKR_SUCCESS && rv != VKR_STATUS_PATH_WILD)
            return vkr_pstrcat(ctx->pool, "<Directory \"", path, "\"> path is invalid.", nullptr);
        path = canonical;
        // The closing slash makes depths comparable: "/srv/www" and "/srv/www/" both end up with
        // three slashes.
        const size_t len = strlen(path);
        if (len == 0 || path[len - 1] != '/')
            path = vkr_pstrcat(ctx->pool, path, "/", nullptr);
    } else if (kind == section_kind::files) {
        // Merging onto an empty root tidies the name while leaving it relative.
        char *normal = nullptr;
        if (vkr_filepath_merge(&normal, "", path, 0, ctx->pool) != VKR_SUCCESS)
            return vkr_pstrcat(ctx->pool, "<Files \"", path, "\"> is invalid.", nullptr);
        path = normal;
    }

    // A <Files> section inside another section or an override file keeps
    // the permissions it stands under.
    const bool set_override = kind != section_kind::files || !ctx->path;
    vk_config_vector *vector = nullptr;
    vk_core_dir_config *conf = nullptr;
    {
        // The braces end the scope before the record is attached, so the context is restored by
        // then.
        section_scope scope(ctx, path, set_override);
        if (const char *error = walk_section_body(ctx, node, &vector, &conf))
            return error;
    }

    conf->section_path = path;
    conf->path_regex = regex;
    // Characters such as '[' in a regular expression would look like wildcards, so the wildcard
    // test applies only to plain paths.
    conf->path_is_pattern = !regex && vk_is_matchexp(path) ? 1 : 0;
    vk_core_dir_config_seal(conf);
    switch (kind) {
    case section_kind::directory:
        // "/" would count as 1; the explicit 0 sorts it ahead of deeper plain paths. For a regular
        // expression the slashes of its text are counted.
        conf->path_depth = strcmp(path, "/") == 0 ? 0 : slash_count(path);
        vk_add_per_dir_conf(ctx->server, vector);
        break;
    case section_kind::location:
        vk_add_per_url_conf(ctx->server, vector);
        break;
    case section_kind::files:
        vk_add_file_conf(ctx->pool, static_cast<vk_core_dir_config *>(mconfig), vector);
        break;
    }
    // args now stands behind the path word. Leftovers are reported only here, so an error inside
    // the body takes precedence.
    if (!only_space(args))
        return multiple_args(ctx, false);
    return nullptr;
}

// A writable array because ctx->path is a plain char pointer. Being non-null, it also makes
// <Files> and <If> sections inside the body keep the permissions they stand under.
char if_marker[] = "*If";

// Sections of this family are chosen by a condition instead of a path. The <Else> form stores a
// null condition and relies on condition_kind.
const char *if_section(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_LIMIT))
        return error;
    const int kind = static_cast<int>(ctx->info);
    if (kind != VK_CONDITION_IF && kind != VK_CONDITION_ELSE && kind != VK_CONDITION_ELSEIF) {
        vk_log_perror(VK_LOG_EMERG, 0, ctx->temp_pool, "ifsection: bad condition kind %d", kind);
        abort();
    }
    // section_args is not used here because it rejects an empty argument, which <Else> requires.
    const char *end = strrchr(arg, '>');
    if (!end)
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive missing closing '>'", nullptr);
    const char *args = vkr_pstrmemdup(ctx->pool, arg, static_cast<size_t>(end - arg));
    vk_config_node *node = ctx->directive;

    vk_expr_info *condition = nullptr;
    if (kind == VK_CONDITION_ELSE) {
        if (!only_space(args))
            return "<Else> does not take an argument";
    } else {
        if (only_space(args))
            return vkr_pstrcat(ctx->pool, ctx->cmd->name,
                               "> directive requires additional arguments", nullptr);
        // One word is taken as the expression, so one containing blanks needs quotes; whatever is
        // left in args is refused after the body.
        const char *expr = vk_getword_conf(ctx->pool, &args);
        // A content owner writes override files: keep the functions that
        // reach outside the request away from them.
        const unsigned flags = ctx->pool == ctx->temp_pool ? VK_EXPR_FLAG_RESTRICTED : 0;
        const char *error = nullptr;
        condition = vk_expr_parse_cmd_mi(ctx, expr, flags, &error, nullptr, VK_LOG_MODULE_INDEX);
        if (error)
            return vkr_psprintf(ctx->pool, "Cannot parse condition clause: %s", error);
    }

    vk_config_vector *vector = nullptr;
    vk_core_dir_config *conf = nullptr;
    {
        // !ctx->path is evaluated before the scope installs the marker, so it tells whether this
        // section stands at the top level.
        section_scope scope(ctx, if_marker, !ctx->path);
        if (const char *error = walk_section_body(ctx, node, &vector, &conf))
            return error;
    }
    conf->condition_kind = static_cast<unsigned char>(kind);
    conf->condition_expr = condition;
    conf->path_is_pattern = 0;
    conf->path_regex = nullptr;
    vk_core_dir_config_seal(conf);
    if (const char *error =
            vk_add_if_conf(ctx->pool, static_cast<vk_core_dir_config *>(mconfig), vector))
        return error;
    if (kind != VK_CONDITION_ELSE && !only_space(args))
        return multiple_args(ctx, true);
    return nullptr;
}

// Works on a bit mask of methods and walks the body into ctx->context, so its directives land in
// the enclosing section's vector.
const char *limit_section(vk_directive_ctx *ctx, void *, const char *arg)
{
    const char *args = nullptr;
    if (const char *error = section_args(ctx, arg, &args))
        return error;
    const bool except = ctx->info != 0;
    // Override files parse with the request pool: a method first seen there
    // is not registered, since the registry outlives the request.
    const bool in_override_file = ctx->pool == ctx->temp_pool;
    uint64_t mask = 0;
    vkr_array *xmethods = nullptr;
    for (const char *word = vk_getword_conf(ctx->pool, &args); *word;
         word = vk_getword_conf(ctx->pool, &args)) {
        int number = vk_method_number_of(word);
        // <LimitExcept TRACE> is accepted, as it merely leaves TRACE out of the mask.
        if (number == VK_M_TRACE && !except)
            return "TRACE cannot be controlled by <Limit>, see TraceEnable";
        if (number == VK_M_INVALID && !in_override_file)
            number = vk_method_register(ctx->pool, word);
        // Unregistered names all share the VK_M_INVALID bit, so the names themselves are kept to
        // tell them apart.
        if (number == VK_M_INVALID) {
            if (!xmethods)
                xmethods = vkr_array_make(ctx->pool, 2, sizeof(const char *));
            vkr_array_push_as<const char *>(xmethods) = word;
        }
        mask |= VK_METHOD_BIT << number;
    }
    if (except)
        mask = ~mask;

    // Inside <Limit GET POST>, <LimitExcept GET> leaves just POST and is accepted. <Limit PUT>
    // there would leave nothing, and <Limit GET POST> would narrow nothing; both are errors.
    const uint64_t current = static_cast<uint64_t>(ctx->limited);
    if (!(mask & current))
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive excludes all methods", nullptr);
    if ((mask & current) == current)
        return vkr_pstrcat(ctx->pool, ctx->cmd->name,
                           "> directive specifies methods already excluded", nullptr);

    const int64_t old_limited = ctx->limited;
    vkr_array *old_xmethods = ctx->limited_xmethods;
    ctx->limited = static_cast<int64_t>(mask & current);
    // With no such names here, the enclosing section's list stays in force.
    if (xmethods)
        ctx->limited_xmethods = xmethods;
    const vk_directive_def *cmd = ctx->cmd;
    // The error is held back until the context has been restored.
    const char *error = walk_nested(ctx, ctx->directive->first_child, ctx->context);
    ctx->cmd = cmd;
    ctx->limited = old_limited;
    ctx->limited_xmethods = old_xmethods;
    return error;
}

} // namespace

const char *vk_core_dirsection(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return path_section(ctx, mconfig, arg, section_kind::directory);
}

const char *vk_core_urlsection(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return path_section(ctx, mconfig, arg, section_kind::location);
}

// mconfig must be the enclosing core record, since the new vector is attached to it.
const char *vk_core_filesection(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return path_section(ctx, mconfig, arg, section_kind::files);
}

const char *vk_core_ifsection(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return if_section(ctx, mconfig, arg);
}

const char *vk_limit_section(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return limit_section(ctx, mconfig, arg);
}

namespace {

struct ordered_section {
    vk_config_vector *vector;
    const vk_core_dir_config *conf;
    int position;
};

} // namespace

// Sorts a scratch array and writes the result back into the same list. For example "/a/b/", a
// regular expression, "/" and "/a/" become "/", "/a/", "/a/b/" and then the expression.
extern "C" void vk_core_reorder_directories(vkr_pool *p, vk_server *s)
{
    vkr_array *list = vk_core_server_conf(s)->directory_sections;
    if (!list || list->nelts < 2)
        return;
    auto *vectors = vkr_array_elts<vk_config_vector *>(list);
    const int n = list->nelts;
    auto *sorted = static_cast<ordered_section *>(vkr_palloc(p, sizeof(ordered_section) * n));
    for (int i = 0; i < n; ++i)
        sorted[i] = {vectors[i], vk_core_dir_conf(vectors[i]), i};
    // Plain paths before regular expressions, shallower before deeper, and
    // the configuration order between equals.
    std::sort(sorted, sorted + n, [](const ordered_section &a, const ordered_section &b) {
        // A vector without a core record counts as a plain path of depth 0.
        const bool ra = a.conf && a.conf->path_regex, rb = b.conf && b.conf->path_regex;
        if (ra != rb)
            return !ra;
        const unsigned da = a.conf ? a.conf->path_depth : 0, db = b.conf ? b.conf->path_depth : 0;
        if (da != db)
            return da < db;
        // std::sort is not stable, so the saved position is what keeps equals in configuration
        // order.
        return a.position < b.position;
    });
    for (int i = 0; i < n; ++i)
        vectors[i] = sorted[i].vector;
}
