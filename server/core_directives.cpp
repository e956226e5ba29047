// The core's directives: their handlers and the table that lists them.
// First the ones that act while the configuration is read (defines,
// conditional sections, includes, the server root and run-time
// directory), then those that set the core configuration records, the
// server record and the error log. The records themselves are in
// core_config.cpp, the rest of the core module in core.cpp.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_directive.h"
#include "vk_identity.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_mutex.h"
#include "vk_unixd.h"
#include "vk_util.h"
#include "vk_vhost.h"

// Turns the arguments of the core's directives into stored settings. A handler takes the directive
// context, usually a record pointer and the argument text, checks them, and answers null for
// success or an error text that refuses the line. Settings of a section go through
// dir_conf(config); settings of a server are reached from ctx->server or server_conf(ctx),
// whatever record was passed in. Entries marked VK_EXEC_ON_READ run while the file is still being
// read, so a Define or ServerRoot affects the lines below it. Defines and the run-time directory
// are process-wide, and pool cleanups put them back when the configuration pool goes.
VK_LOG_USE_MODULE(core);

// Where a directive may stand is its entry's allowed bits: one allowed
// only with VK_IN_SERVER never runs in a directory-type section, <Limit>
// or an override file. A handler checks by hand only what the bits cannot
// say: a virtual host, or an override file that AllowOverrideList opened
// to a directive allowed in sections.

namespace {

// The cast is unchecked, so it is valid only in handlers that the directive table hands the core's
// own per-directory record. Handlers for server settings leave that argument alone.
vk_core_dir_config *dir_conf(void *config) { return static_cast<vk_core_dir_config *>(config); }

vk_core_server_config *server_conf(const vk_directive_ctx *ctx)
{
    return vk_core_server_conf(ctx->server);
}

// Keyword arguments are compared without regard to case. Names of defines and of prelinked modules
// are compared with strcmp instead, so there case matters.
bool is(const char *word, const char *keyword) { return vkr_cstr_casecmp(word, keyword) == 0; }

// ---- Options and AllowOverride ----

struct option_keyword {
    const char *name;
    vk_allow_options_t bits;
};

// A word may stand for several bits: Includes is the IncludesNOEXEC bit plus the exec one, and
// RunScripts is MultiViews and ExecCGI together. set_options adds, removes and permits the whole
// group at once, so a change here alters what "+word" and "-word" do.
constexpr option_keyword option_keywords[] = {
    {"Indexes", VK_OPT_INDEXES},
    {"Includes", VK_OPT_INCLUDES | VK_OPT_INC_WITH_EXEC},
    {"IncludesNOEXEC", VK_OPT_INCLUDES},
    {"FollowSymLinks", VK_OPT_SYM_LINKS},
    {"SymLinksIfOwnerMatch", VK_OPT_SYM_OWNER},
    {"ExecCGI", VK_OPT_EXECCGI},
    {"MultiViews", VK_OPT_MULTI},
    {"RunScripts", VK_OPT_MULTI | VK_OPT_EXECCGI},
    {"All", VK_OPT_ALL},
    {"None", VK_OPT_NONE},
};

// Answers with the entry rather than its bits, so that a known word such as None can be told from
// an unknown one, for which the result is null. Both callers turn null into an "Illegal option"
// error.
const option_keyword *find_option(const char *word)
{
    for (const auto &k : option_keywords)
        if (is(word, k.name))
            return &k;
    return nullptr;
}

// The comma-separated Options list of "AllowOverride Options=...".
const char *set_allow_opts(vk_directive_ctx *ctx, vk_core_dir_config *d, const char *list)
{
    // The bits gather in a local variable and reach the record only after the last word, so an
    // unknown word leaves override_options as it was. For "Indexes,MultiViews" the loop runs twice
    // and ends with VK_OPT_INDEXES | VK_OPT_MULTI.
    unsigned opts = 0;
    const char *rest = list;
    while (*rest) {
        // vk_getword cuts off the text up to the next comma and moves rest beyond it, which is
        // what makes the loop end.
        const char *word = vk_getword(ctx->temp_pool, &rest, ',');
        const option_keyword *k = find_option(word);
        if (!k)
            return vkr_pstrcat(ctx->pool, "Illegal option ", word, nullptr);
        opts |= k->bits;
    }
    // The unset marker is masked out, so the stored value reads as an explicit choice.
    d->override_options = static_cast<vk_allow_options_t>(opts & ~VK_OPT_UNSET);
    return nullptr;
}

// AllowOverride and AllowOverrideList make no sense where override files
// are never read.
void warn_useless_in_location(vk_directive_ctx *ctx, bool list)
{
    // The context check answers null when the directive stands outside the location and files
    // sections. That is the normal case, and nothing is logged. The error text it gives otherwise
    // is dropped, because misuse here earns a warning and not a refusal.
    if (!vk_check_cmd_context(ctx, VK_NOT_IN_LOCATION | VK_NOT_IN_FILES))
        return;
    const vk_config_node *node = ctx->directive;
    const int line = node ? node->line_num : 0;
    const char *file = node ? node->filename : "";
    if (list)
        vk_log_perror(VK_LOG_WARNING, 0, ctx->temp_pool,
                      VK_LOGNO(00115) "Useless use of AllowOverrideList at %s:%d", file, line);
    else
        vk_log_perror(VK_LOG_WARNING, 0, ctx->temp_pool,
                      VK_LOGNO(00114) "Useless use of AllowOverride in line %d of %s.", line, file);
}

// Raw-argument directives receive the rest of the line without a count of the words. Without this
// test, an empty line would pass through the word loops with no round run and be accepted in
// silence.
const char *needs_words(vk_directive_ctx *ctx, const char *args)
{
    if (*args)
        return nullptr;
    return vkr_pstrcat(ctx->pool, ctx->cmd->name, " requires at least one argument", nullptr);
}

// ---- ErrorDocument ----

// Slots of the status lines: 1xx 0-2, 2xx 3-29, 3xx 30-38, 4xx 39-70, 5xx
// 71-82; a status without a line shares the slot of 500.
int response_index(int status)
{
    // The first slot of each status class, with 83 at the end as the limit of the last one. Status
    // 404 has class index 3 and gets slot 39 + 4 = 43; status 226 gets 3 + 26 = 29.
    static constexpr int offsets[] = {0, 3, 30, 39, 71, 83};
    static constexpr bool present[83] = {
        // 100-102
        true, true, true,
        // 200-226
        true, true, true, true, true, true, true, true, true, false, false, false, false, false,
        false, false, false, false, false, false, false, false, false, false, false, false, true,
        // 300-308
        true, true, true, true, true, true, false, true, true,
        // 400-431
        true, true, true, true, true, true, true, true, true, true, true, true, true, true, true,
        true, true, true, false, false, false, false, true, true, true, false, true, false, true,
        true, false, true,
        // 500-511
        true, true, true, true, true, true, true, true, true, false, true, true};
    constexpr int internal_error = 71;
    // Keeps the class index within 0 to 4, so that both offsets[cls] and offsets[cls + 1] exist.
    if (status < 100 || status >= 600)
        return internal_error;
    const int cls = status / 100 - 1;
    const int slot = offsets[cls] + status % 100;
    // The bound must be tested before the table is read. Status 599 gives 71 + 99 = 170, far
    // beyond the 83 entries, and 299 gives 102, which is past the start of the 3xx slots. Status
    // 306 passes the bound with slot 36 but is marked absent. All three end in the slot of 500.
    if (slot >= offsets[cls + 1] || !present[slot])
        return internal_error;
    return slot;
}

// ---- ServerName ----

const char *invalid_port(vk_directive_ctx *ctx, const char *arg)
{
    return vkr_pstrcat(ctx->pool, "The port number \"", arg,
                       "\" is outside the appropriate range (i.e., 1..65535).", nullptr);
}

// ---- limits ----

const char *max_ranges(vk_directive_ctx *ctx, int &field, const char *arg)
{
    // Shared by the three range directives, which pass the field to set by reference. The field
    // changes only when the word is understood. A plain number must be at least 1, so "0" is an
    // error and refusing ranges has to be spelled "none".
    int64_t n = 0;
    if (is(arg, "none"))
        field = VK_MAXRANGES_NORANGES;
    else if (is(arg, "default"))
        field = VK_MAXRANGES_DEFAULT;
    else if (is(arg, "unlimited"))
        field = VK_MAXRANGES_UNLIMITED;
    else if (vk_slot_parse_integer(arg, 1, INT_MAX, &n))
        field = static_cast<int>(n);
    else
        return vkr_pstrcat(ctx->pool, ctx->cmd->name,
                           " requires 'none', 'default', 'unlimited' or a positive integer",
                           nullptr);
    return nullptr;
}

// Checks one of the two numbers of LimitInternalRecursion and hands it back through out, which
// stays untouched on error. The subrequest flag does no more than pick the wording of the warning.
const char *recursion_limit(vk_directive_ctx *ctx, const char *arg, int *out, bool subrequest)
{
    int64_t n = 0;
    // The whole int range is let through here, so that "0" or "-5" gets the clearer message below,
    // while text that is no number or does not fit an int is refused at once.
    if (!vk_slot_parse_integer(arg, INT_MIN, INT_MAX, &n))
        return vkr_pstrcat(ctx->pool, "LimitInternalRecursion requires a positive integer, not \"",
                           arg, "\"", nullptr);
    if (n < 1)
        return "The recursion limit must be greater than zero.";
    // Values from 1 to 3 are accepted as given; the warning does not change them.
    if (n < 4) {
        if (subrequest)
            vk_log_error(
                VK_LOG_WARNING, 0, ctx->server,
                VK_LOGNO(00120) "Limiting the subrequest depth to a very low level may cause "
                                "normal requests to fail.");
        else
            vk_log_error(
                VK_LOG_WARNING, 0, ctx->server,
                VK_LOGNO(00119) "Limiting internal redirects to very low numbers may cause "
                                "normal requests to fail.");
    }
    *out = static_cast<int>(n);
    return nullptr;
}

// Looks a module up by name in three places, from the cheapest to the one that depends on another
// module being present. Null means that none of them knows the name. <IfModule> uses that as its
// test, and LogLevel uses it to try a second spelling.
vk_module *find_module(vk_directive_ctx *ctx, const char *name)
{
    if (vk_module *m = vk_find_linked_module(name))
        return m;
    // The symbol table ends with an entry whose name is null. Names must match exactly, including
    // case.
    for (const vk_module_symbol *s = vk_prelinked_module_symbols; s->name; ++s)
        if (strcmp(s->name, name) == 0)
            return s->modp;
    // Loaded modules are known to the loader, when it is there.
    using finder = vk_module *(*)(vk_server *, const char *);
    // The loader's function is fetched by name at run time, so the core needs no link to it. The
    // compiler cannot compare the signatures: the finder type has to agree with the function
    // registered under this name.
    auto find = reinterpret_cast<finder>(vkr_dynamic_fn_retrieve("vk_find_loaded_module_symbol"));
    // Inside a virtual host the main server is asked instead, provided it is already set. Without
    // any server, or without the loader, the answer is null.
    vk_server *s =
        ctx->server && ctx->server->is_virtual && vk_server_conf ? vk_server_conf : ctx->server;
    return find && s ? find(s, name) : nullptr;
}

// ---- defines ----

bool defines_copied = false;
// The list of names as it stood before the first change made by the configuration. It may be null,
// and reset_config_defines puts that back too.
vkr_array *saved_server_config_defines = nullptr;
// Values of the defines that were given one, created when the first such define is read. A name
// without a value appears only in the vk_server_config_defines array.
vkr_table *server_config_defined_vars = nullptr;

// Runs when the configuration pool is cleared. The working copy of the names and the table of
// values live in that pool, so the global pointers have to let go of them here. Clearing
// defines_copied makes the next reading of the configuration start from a fresh copy.
vkr_status reset_config_defines(void *)
{
    vk_server_config_defines = saved_server_config_defines;
    saved_server_config_defines = nullptr;
    server_config_defined_vars = nullptr;
    defines_copied = false;
    return VKR_SUCCESS;
}

// A define consists of a name in the array and, if a value was given, an entry in the table of
// values. vk_exists_config_define reads the first and vk_config_define_value the second.
const char *set_define(vk_directive_ctx *ctx, void *, const char *name, const char *value)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_HTACCESS))
        return error;
    if (strchr(name, ':'))
        return "Variable name must not contain ':'";
    // Has to come before the push: it swaps the array for a private copy, so that the names held
    // from before the configuration are not changed.
    vk_init_config_defines(ctx->pool);
    // A name is added only once. unset_define relies on that, since it stops at the first match.
    if (!vk_exists_config_define(name))
        vkr_array_push_as<const char *>(vk_server_config_defines) = vkr_pstrdup(ctx->pool, name);
    if (value) {
        if (!server_config_defined_vars)
            server_config_defined_vars = vkr_table_make(ctx->pool, 5);
        // A repeated Define with a new value replaces the old one, while the name in the array
        // stays as it is.
        vkr_table_setn(server_config_defined_vars, vkr_pstrdup(ctx->pool, name),
                       vkr_pstrdup(ctx->pool, value));
    }
    return nullptr;
}

// Undoes both halves of a define. A name that is not defined is no error: the loop finds nothing
// and the directive succeeds.
const char *unset_define(vk_directive_ctx *ctx, void *, const char *name)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_HTACCESS))
        return error;
    if (strchr(name, ':'))
        return "Variable name must not contain ':'";
    // The copy is made even though this directive only removes. Otherwise the removal would
    // shorten the saved list itself and outlast this configuration.
    vk_init_config_defines(ctx->pool);
    auto *names = vkr_array_elts<const char *>(vk_server_config_defines);
    for (int i = 0; i < vk_server_config_defines->nelts; ++i) {
        if (strcmp(names[i], name) == 0) {
            // The last name fills the gap and the count drops by one, so nothing has to be
            // shifted. Removing A from A, B, C leaves C, B. The order of the names changes, which
            // does no harm because lookups scan the whole list.
            names[i] = names[vk_server_config_defines->nelts - 1];
            --vk_server_config_defines->nelts;
            break;
        }
    }
    // The table does not exist until some define has had a value.
    if (server_config_defined_vars)
        vkr_table_unset(server_config_defined_vars, name);
    return nullptr;
}

// ---- conditional sections ----

// <IfDefine> and <IfModule>: keep or drop the content by the test.
template <class Test>
const char *conditional_section(vk_directive_ctx *ctx, void *mconfig, const char *arg, Test test)
{
    // The section's record pointer is really the place where the parsed subtree has to be stored.
    // Both outcomes write it: the built tree when the content is kept, null when it is dropped.
    auto **sub_tree = static_cast<vk_config_node **>(mconfig);
    // The last '>' is taken as the end of the tag. The command name already starts with '<', so
    // the error text reads "<IfDefine> directive missing closing '>'".
    const char *endp = strrchr(arg, '>');
    if (!endp)
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive missing closing '>'", nullptr);
    const char *name = vkr_pstrmemdup(ctx->temp_pool, arg, static_cast<size_t>(endp - arg));
    bool negate = false;
    if (name[0] == '!') {
        negate = true;
        ++name;
    }
    // Tested after the '!' is removed, so that "<IfDefine !>" is refused just like "<IfDefine >".
    if (!name[0])
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive requires additional arguments",
                           nullptr);
    // The comparison applies the negation. For "<IfDefine !SSL>" negate is true: with SSL
    // undefined, false != true keeps the content; with SSL defined, true != true fails and the
    // content is skipped.
    if (test(name) != negate) {
        vk_config_node *current = nullptr, *parent = nullptr;
        const char *error =
            vk_build_cont_config(ctx->pool, ctx->temp_pool, ctx, &current, &parent, ctx->cmd->name);
        *sub_tree = current;
        return error;
    }
    *sub_tree = nullptr;
    // Dropped content must still be read up to the closing tag, or its lines would be taken as
    // directives of the enclosing section.
    return vk_soak_end_container(ctx, ctx->cmd->name);
}

// The test sees the names as they are at this point of the reading. A Define further up therefore
// counts, and one further down does not.
const char *start_ifdefine(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return conditional_section(ctx, mconfig, arg,
                               [](const char *name) { return vk_exists_config_define(name) != 0; });
}

// The lambda captures ctx because the search for loaded modules needs the server.
const char *start_ifmod(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return conditional_section(
        ctx, mconfig, arg, [ctx](const char *name) { return find_module(ctx, name) != nullptr; });
}

// ---- includes ----

const char *include_config(vk_directive_ctx *ctx, void *mconfig, const char *name)
{
    // An override file may not make the server read other files, whatever
    // AllowOverrideList names.
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_HTACCESS))
        return error;
    // The nesting depth is kept as user data of the configuration pool under this key. Nested
    // includes that use the same pool share one counter, and it vanishes with the pool.
    static const char sentinel_key[] = "vk_include_sentinel";
    void *data = nullptr;
    vkr_pool_userdata_get(&data, sentinel_key, ctx->pool);
    auto *depth = static_cast<unsigned *>(data);
    if (!depth) {
        depth = static_cast<unsigned *>(vkr_pcalloc(ctx->pool, sizeof(unsigned)));
        vkr_pool_userdata_setn(depth, sentinel_key, nullptr, ctx->pool);
    }
    // Counted up before the file is opened, so a file that includes itself stops here instead of
    // recursing until the stack is exhausted. A depth of exactly VK_MAX_INCLUDE_DEPTH is still
    // accepted.
    if (++*depth > VK_MAX_INCLUDE_DEPTH) {
        *depth = 0;
        return vkr_psprintf(ctx->pool,
                            "Exceeded maximum include depth of %u, There appears to be a "
                            "recursion.",
                            static_cast<unsigned>(VK_MAX_INCLUDE_DEPTH));
    }
    const char *conffile = vk_server_root_relative(ctx->pool, name);
    if (!conffile) {
        *depth = 0;
        return vkr_pstrcat(ctx->pool, "Invalid Include path ", name, nullptr);
    }
    // The name may be a pattern, and the trees of the files read are hooked in through mconfig.
    // The table's info value tells the two directives apart: 0 for Include, 1 for IncludeOptional,
    // which makes the last argument true and a missing file acceptable.
    const char *error =
        vk_process_fnmatch_configs(ctx->server, conffile, static_cast<vk_config_node **>(mconfig),
                                   ctx->pool, ctx->temp_pool, ctx->info != 0);
    // Success takes back the one level added above. After an error the count goes to zero instead,
    // so that a failed reading does not leave a remainder behind in the pool. An enclosing include
    // that gets the same error does the same and does not subtract from zero.
    if (error)
        *depth = 0;
    else
        --*depth;
    return error;
}

// ---- server root and run-time directory ----

const char *runtime_dir = nullptr;

// Pool cleanup: without it the pointer would still refer to the cleared pool's memory while the
// next configuration is being read.
vkr_status forget_runtime_dir(void *)
{
    runtime_dir = nullptr;
    return VKR_SUCCESS;
}

// Changes the one process-wide root, which is why a virtual host may not set it. It runs on
// reading, so later lines that name relative paths already see the new value.
const char *set_server_root(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    char *root = nullptr;
    // The merge turns the argument into its true name, and root is valid only if that succeeded.
    // The order of the two tests therefore matters.
    if (vkr_filepath_merge(&root, nullptr, arg, VKR_FILEPATH_TRUENAME, ctx->pool) != VKR_SUCCESS ||
        !vk_is_directory(ctx->temp_pool, root))
        return "ServerRoot must be a valid directory";
    vk_server_root = root;
    return nullptr;
}

const char *set_runtime_dir(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    // A relative path is resolved against the server root as known at this moment, so ServerRoot
    // has to come earlier in the configuration to have an effect here.
    const char *dir = vk_server_root_relative(ctx->pool, arg);
    if (!dir || !vk_is_directory(ctx->temp_pool, dir))
        return "DefaultRuntimeDir must be a valid directory, absolute or relative to ServerRoot";
    runtime_dir = dir;
    // Registered after the pointer is set and on the pool that owns the string, so the two end
    // together. A second DefaultRuntimeDir registers the cleanup again, which is harmless because
    // it only stores null.
    vkr_pool_cleanup_register(ctx->pool, nullptr, forget_runtime_dir, vkr_pool_cleanup_null);
    return nullptr;
}

// ---- the run-time settings ----

const char *set_add_default_charset(vk_directive_ctx *, void *config, const char *arg)
{
    // "Off" and "On" are taken as switches in any case of letters; another word is the charset
    // name itself and switches the mode on as well. With "Off" the name field is left alone, and
    // the mode alone carries the decision.
    vk_core_dir_config *d = dir_conf(config);
    if (is(arg, "Off")) {
        d->charset_mode = VK_ADD_DEFAULT_CHARSET_OFF;
    } else if (is(arg, "On")) {
        d->charset_mode = VK_ADD_DEFAULT_CHARSET_ON;
        d->default_charset = VK_DEFAULT_ADD_CHARSET_NAME;
    } else {
        d->charset_mode = VK_ADD_DEFAULT_CHARSET_ON;
        d->default_charset = arg;
    }
    return nullptr;
}

// Reports its own argument as the error: the returned text is never null, so the line always
// fails. It is meant to stand in a conditional section that is normally dropped.
const char *generate_error(vk_directive_ctx *ctx, void *, const char *args)
{
    const size_t len = strlen(args);
    if (len == 0)
        return "The Error directive was used with no message.";
    // Quotes are removed only as a matching pair, and the length test keeps a single quote
    // character from counting as both ends. With 8 characters in "no SSL" including its quotes,
    // the 6 between them are copied.
    if (len >= 2 && (args[0] == '"' || args[0] == '\'') && args[len - 1] == args[0])
        return vkr_pstrmemdup(ctx->pool, args + 1, len - 2);
    return vkr_pstrdup(ctx->pool, args);
}

// The whole line is stored as one string, so several file names stay together, separated as they
// were written.
const char *set_access_name(vk_directive_ctx *ctx, void *, const char *args)
{
    if (const char *error = needs_words(ctx, args))
        return error;
    server_conf(ctx)->override_file_names = vkr_pstrdup(ctx->pool, args);
    return nullptr;
}

const char *set_document_root(vk_directive_ctx *ctx, void *, const char *arg)
{
    vk_core_server_config *conf = server_conf(ctx);
    // With the check turned off the argument is stored exactly as written, neither made absolute
    // nor tested for existence.
    if (!vk_document_root_check) {
        conf->document_root = arg;
        return nullptr;
    }
    const char *path = vk_server_root_relative(ctx->pool, arg);
    if (!path)
        return "DocumentRoot must be a directory";
    char *root = nullptr;
    // A missing directory is fatal for the main server only. A virtual host logs the problem and
    // keeps the unresolved absolute path, so one absent site does not stop the others from
    // starting.
    if (vkr_filepath_merge(&root, nullptr, path, VKR_FILEPATH_TRUENAME, ctx->pool) != VKR_SUCCESS ||
        !vk_is_directory(ctx->temp_pool, root)) {
        if (!ctx->server->is_virtual)
            return "DocumentRoot must be a directory";
        vk_log_perror(VK_LOG_STARTUP | VK_LOG_EMERG, 0, ctx->temp_pool,
                      VK_LOGNO(00112) "Warning: DocumentRoot [%s] does not exist", path);
        conf->document_root = path;
        return nullptr;
    }
    conf->document_root = root;
    return nullptr;
}

const char *set_error_document(vk_directive_ctx *ctx, void *config, const char *code_text,
                               const char *document)
{
    vk_core_dir_config *d = dir_conf(config);
    const int code = static_cast<int>(vkr_atoi64(code_text));
    // Codes without a status line share the slot of 500. An index equal to that slot is therefore
    // an error unless the code really is 500; otherwise "ErrorDocument 306" would overwrite the
    // document for 500.
    const int index = response_index(code);
    if (code != 500 && index == response_index(500))
        return vkr_pstrcat(ctx->pool, "Unsupported HTTP response code ", code_text, nullptr);

    // The kind decides how the text is stored, and the order of the tests matters. A space makes
    // it a message even if it starts with '/' or looks like a URL, and a single word that is
    // neither path nor URL is a message too.
    enum class kind { message, local_path, url } what;
    if (strchr(document, ' '))
        what = kind::message;
    else if (document[0] == '/')
        what = kind::local_path;
    else if (vk_is_url(document))
        what = kind::url;
    else
        what = kind::message;

    // A full URL would be answered with a redirect, whose status replaces the 401 that makes a
    // client ask for credentials. The line is skipped with a notice and an earlier setting for 401
    // remains.
    if (code == 401 && what == kind::url) {
        vk_log_perror(VK_LOG_NOTICE, 0, ctx->temp_pool,
                      VK_LOGNO(00113) "cannot use a full URL in a 401 ErrorDocument directive --- "
                                      "ignoring!");
        return nullptr;
    }
    // Allocated on first use and zeroed, so a null entry means that this section says nothing
    // about the status. VK_RESPONSE_CODES has to cover the highest slot of response_index, which
    // is 82.
    if (!d->error_documents)
        d->error_documents = static_cast<const char **>(
            vkr_pcalloc(ctx->pool, sizeof(const char *) * VK_RESPONSE_CODES));
    // "default" was classed as a message above, so it must be caught before the message branch. It
    // stores a shared marker pointer. A message gets a leading quote character, which later tells
    // it from a path or URL; "Not here" is stored with one quote in front and none behind.
    if (is(document, "default"))
        d->error_documents[index] = vk_error_document_default;
    else if (what == kind::message)
        d->error_documents[index] = vkr_pstrcat(ctx->pool, "\"", document, nullptr);
    else
        d->error_documents[index] = vkr_pstrdup(ctx->pool, document);
    return nullptr;
}

// Builds the set of directive groups an override file may use. Words are handled from left to
// right and mostly add bits, so the order counts where None or All is involved.
const char *set_override(vk_directive_ctx *ctx, void *config, const char *args)
{
    warn_useless_in_location(ctx, false);
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_HTACCESS))
        return error;
    if (const char *error = needs_words(ctx, args))
        return error;
    vk_core_dir_config *d = dir_conf(config);
    // A line starts from nothing, so a second AllowOverride in the same section replaces the first
    // instead of adding to it.
    d->allow_override = 0;
    while (*args) {
        const char *word = vk_getword_conf(ctx->temp_pool, &args);
        if (!*word)
            continue;
        // Splits "Options=Indexes,MultiViews" into the key "Options" and the value
        // "Indexes,MultiViews". The key is a view because the word itself is not cut: the error
        // message at the end needs it whole.
        const char *value = strchr(word, '=');
        const std::string_view key = value
                                         ? std::string_view(word, static_cast<size_t>(value - word))
                                         : std::string_view(word);
        if (value)
            ++value;
        // The view does not end in a null character at the '=', so the length is compared first.
        // That also keeps "Option" or "OptionsX" from matching "Options".
        auto key_is = [&key](const char *name) {
            return key.size() == strlen(name) &&
                   vkr_cstr_casecmpn(key.data(), name, key.size()) == 0;
        };
        if (key_is("Limit")) {
            d->allow_override |= VK_OVERRIDE_LIMIT;
        } else if (key_is("Options")) {
            d->allow_override |= VK_OVERRIDE_OPTIONS;
            if (value) {
                if (const char *error = set_allow_opts(ctx, d, value))
                    return error;
            } else {
                // Without a list each option is permitted. With a list, set_allow_opts stores only
                // the named ones.
                d->override_options = VK_OPT_ALL;
            }
        } else if (key_is("FileInfo")) {
            d->allow_override |= VK_OVERRIDE_FILEINFO;
        } else if (key_is("AuthConfig")) {
            d->allow_override |= VK_OVERRIDE_AUTHCFG;
        } else if (key_is("Indexes")) {
            d->allow_override |= VK_OVERRIDE_INDEXES;
        } else if (key_is("Nonfatal") && value) {
            if (is(value, "Override"))
                d->allow_override |= VK_NONFATAL_OVERRIDE;
            else if (is(value, "Unknown"))
                d->allow_override |= VK_NONFATAL_UNKNOWN;
            else if (is(value, "All"))
                d->allow_override |= VK_NONFATAL_ALL;
        } else if (key_is("None") && !value) {
            // None and All assign where the other words add, so they discard what earlier words of
            // the line gathered. Both are matched only without a value; "All=x" falls through to
            // the error.
            d->allow_override = 0;
        } else if (key_is("All") && !value) {
            d->allow_override = VK_OVERRIDE_ALL;
        } else {
            // Including a bare "Nonfatal": it says nothing about what to tolerate.
            return vkr_pstrcat(ctx->pool, "Illegal override option ", word, nullptr);
        }
        // Repeated after each word, because an assigned mask such as VK_OVERRIDE_ALL is taken
        // whole. The unset marker must not remain in a line that made a choice.
        d->allow_override &= ~VK_OVERRIDE_UNSET;
    }
    return nullptr;
}

const char *set_override_list(vk_directive_ctx *ctx, void *config, int argc, char *const argv[])
{
    warn_useless_in_location(ctx, true);
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_HTACCESS))
        return error;
    if (argc == 0)
        return "AllowOverrideList requires at least one argument";
    vk_core_dir_config *d = dir_conf(config);
    // Created even when the list ends up empty. "AllowOverrideList None" thus leaves an empty
    // table, which differs from the null of a section that never had the directive.
    d->override_list = vkr_table_make(ctx->pool, argc);
    const vk_config_node *node = ctx->directive;
    const char *file = node ? node->filename : "";
    const int line = node ? node->line_num : 0;
    for (int i = 0; i < argc; ++i) {
        if (is(argv[i], "None")) {
            // None has to stand alone, so with more than one argument it is an error. Words before
            // it may already be in the table by then, but the refused line ends the reading.
            if (argc != 1)
                return "'None' not allowed with other directives in AllowOverrideList";
            continue;
        }
        vk_module *m = nullptr;
        // Only directives of known modules can be listed. An unknown name is logged and dropped
        // rather than refused, so the remaining names still take effect.
        const vk_directive_def *cmd = vk_find_command_in_modules(argv[i], &m);
        if (!cmd) {
            vk_log_perror(
                VK_LOG_WARNING, 0, ctx->temp_pool,
                VK_LOGNO(00116) "Discarding unrecognized directive `%s' in AllowOverrideList "
                                "at %s:%d",
                argv[i], file, line);
            continue;
        }
        // A directive must be allowed in directory sections or belong to some override group. One
        // allowed only at server level, such as DocumentRoot, has neither bit and is left out with
        // a warning.
        if (!(cmd->allowed & (VK_IN_DIR_SECTION | VK_OVERRIDE_ALL))) {
            vk_log_perror(
                VK_LOG_WARNING, 0, ctx->temp_pool,
                VK_LOGNO(02304) "Discarding directive `%s' not allowed in AllowOverrideList "
                                "at %s:%d",
                argv[i], file, line);
            continue;
        }
        vkr_table_setn(d->override_list, argv[i], "1");
    }
    return nullptr;
}

// Keeps three masks in step: options is the result for this section, while options_plus and
// options_minus record the signed changes on their own. Absolute and signed words may not be
// mixed, except that signed words may follow a leading None or All.
const char *set_options(vk_directive_ctx *ctx, void *config, const char *args)
{
    if (const char *error = needs_words(ctx, args))
        return error;
    vk_core_dir_config *d = dir_conf(config);
    bool first = true;
    bool absolute_seen = false;   // any word without a sign
    bool strict_absolute = false; // one that is neither None nor All
    bool relative_seen = false;
    constexpr const char *mixed = "Either all Options must start with + or -, or no Option may.";
    while (*args) {
        const char *word = vk_getword_conf(ctx->temp_pool, &args);
        if (!*word)
            continue;
        char action = '\0';
        if (*word == '+' || *word == '-') {
            action = *word++;
            // "Options Indexes -MultiViews" is refused here because Indexes set strict_absolute.
            // "Options All -Indexes" passes: All leaves that flag false, then the minus clears
            // VK_OPT_INDEXES from options and notes it in options_minus.
            if (strict_absolute)
                return mixed;
            relative_seen = true;
        } else {
            // The reverse order has no exception: once a signed word was seen, an unsigned one is
            // refused, even None or All.
            if (relative_seen)
                return mixed;
            if (!absolute_seen) {
                // An absolute list says exactly what holds here: earlier
                // relative words of this section do not survive it.
                d->options = VK_OPT_NONE;
                d->options_plus = 0;
                d->options_minus = 0;
                absolute_seen = true;
            }
        }
        const option_keyword *k = find_option(word);
        if (!k)
            return vkr_pstrcat(ctx->pool, "Illegal option ", word, nullptr);
        // None and All describe the complete set, so a sign makes no sense and they must come
        // first. Any other unsigned word sets strict_absolute, after which signed words are no
        // longer accepted.
        if (k->bits == VK_OPT_NONE) {
            if (action)
                return "You may not use 'Options +None' or 'Options -None'.";
            if (!first)
                return "'Options None' must be the first Option given.";
        } else if (k->bits == VK_OPT_ALL && is(word, "All")) {
            if (action)
                return "You may not use 'Options +All' or 'Options -All'.";
            if (!first)
                return "'Options All' must be the first option given.";
        } else if (!action) {
            strict_absolute = true;
        }
        first = false;
        const unsigned bits = k->bits;
        // All bits of the word must be permitted here, not just some: RunScripts needs both
        // VK_OPT_MULTI and VK_OPT_EXECCGI. The test comes before the masks are changed and applies
        // to removal as well.
        if ((static_cast<unsigned>(ctx->override_opts) & bits) != bits)
            return vkr_pstrcat(ctx->pool, "Option ", word, " not allowed here", nullptr);
        // The last sign wins for an option named twice. Each branch sets the bit in one mask and
        // clears it in the other, so no bit is both added and removed.
        if (action == '-') {
            d->options_minus = static_cast<vk_allow_options_t>(d->options_minus | bits);
            d->options_plus = static_cast<vk_allow_options_t>(d->options_plus & ~bits);
            d->options = static_cast<vk_allow_options_t>(d->options & ~bits);
        } else if (action == '+') {
            d->options_plus = static_cast<vk_allow_options_t>(d->options_plus | bits);
            d->options_minus = static_cast<vk_allow_options_t>(d->options_minus & ~bits);
            d->options = static_cast<vk_allow_options_t>(d->options | bits);
        } else {
            d->options = static_cast<vk_allow_options_t>(d->options | bits);
        }
    }
    return nullptr;
}

const char *set_default_type(vk_directive_ctx *ctx, void *, const char *arg)
{
    // These two words ask for no default type, which is what the server does anyway, so they pass
    // in silence. Any other type is ignored with a warning; nothing is stored in either case.
    if (is(arg, "off") || is(arg, "none"))
        return nullptr;
    const vk_config_node *node = ctx->directive;
    vk_log_perror(VK_LOG_WARNING, 0, ctx->temp_pool,
                  VK_LOGNO(00117) "Ignoring deprecated use of DefaultType in line %d of %s.",
                  node ? node->line_num : 0, node ? node->filename : "");
    return nullptr;
}

// Works like Options but with looser rules: signed and unsigned words may be mixed. Unsigned words
// name the components, signed ones are recorded as additions and removals.
const char *set_etag_bits(vk_directive_ctx *ctx, void *config, const char *args)
{
    if (const char *error = needs_words(ctx, args))
        return error;
    vk_core_dir_config *d = dir_conf(config);
    bool reset = false;
    while (*args) {
        const char *word = vk_getword_conf(ctx->temp_pool, &args);
        if (!*word)
            continue;
        char action = '\0';
        if (*word == '+' || *word == '-')
            action = *word++;
        else if (!reset) {
            // Done once, at the first unsigned word of the line, so that it replaces earlier
            // settings of the section. A line with signed words only, such as "FileETag +Size",
            // leaves the components as they were.
            d->etag_components = d->etag_plus = d->etag_minus = VK_ETAG_UNSET;
            reset = true;
        }
        uint64_t bits;
        bool assign = false;
        if (is(word, "None") || is(word, "All")) {
            if (action)
                return vkr_pstrcat(ctx->pool, ctx->cmd->name, " keyword '", word,
                                   "' cannot be used with '+' or '-'", nullptr);
            // None and All replace the components instead of joining those already named, which is
            // what the assign flag carries to the end of the round.
            bits = is(word, "None") ? VK_ETAG_NONE : VK_ETAG_ALL;
            assign = true;
        } else if (is(word, "Size")) {
            bits = VK_ETAG_SIZE;
        } else if (is(word, "LMTime") || is(word, "MTime") || is(word, "LastModified")) {
            bits = VK_ETAG_MTIME;
        } else if (is(word, "INode")) {
            bits = VK_ETAG_INODE;
        } else {
            return vkr_pstrcat(ctx->pool, "Unknown keyword '", word, "' for ", ctx->cmd->name,
                               " directive", nullptr);
        }
        // An addition cancels an earlier removal of the same component and the other way round, so
        // the later word decides.
        if (action == '+') {
            d->etag_plus |= bits;
            d->etag_minus &= ~bits;
        } else if (action == '-') {
            d->etag_minus |= bits;
            d->etag_plus &= ~bits;
        } else {
            // For "INode +Size" the first word puts the inode bit into the components and clears
            // both change masks; the second then sets the size bit in etag_plus. Written as "+Size
            // INode", the unsigned word comes last and wipes the addition.
            d->etag_components = assign ? bits : (d->etag_components | bits);
            d->etag_plus = d->etag_minus = 0;
        }
    }
    return nullptr;
}

const char *set_protocol(vk_directive_ctx *ctx, void *, const char *arg)
{
    // Lowercased on a private copy, because the argument is read-only. Protocol names thus compare
    // the same however they were written.
    char *name = vkr_pstrdup(ctx->pool, arg);
    vk_str_tolower(name);
    vk_set_server_protocol(ctx->server, name);
    return nullptr;
}

const char *set_accept_filter(vk_directive_ctx *ctx, void *, const char *protocol,
                              const char *filter)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    // The table is created on first use and keyed by the lowercased protocol, so "HTTP" and "http"
    // are one entry and the later line replaces the earlier filter.
    vk_core_server_config *conf = server_conf(ctx);
    if (!conf->accept_filters)
        conf->accept_filters = vkr_table_make(ctx->pool, 3);
    char *proto = vkr_pstrdup(ctx->pool, protocol);
    char *name = vkr_pstrdup(ctx->pool, filter);
    vk_str_tolower(proto);
    vk_str_tolower(name);
    vkr_table_setn(conf->accept_filters, proto, name);
    return nullptr;
}

const char *set_server_name(vk_directive_ctx *ctx, void *, const char *arg)
{
    // A server has a single name, so patterns are refused and the message points to the directive
    // that accepts them.
    if (strpbrk(arg, "*?"))
        return vkr_pstrcat(ctx->pool, "Invalid ServerName \"", arg,
                           "\" use ServerAlias to set multiple server names.", nullptr);
    vk_server *s = ctx->server;
    // Must be cut off before the search for the port, or the colon of "://" would be taken as the
    // port separator.
    if (const char *sep = strstr(arg, "://")) {
        char *scheme = vkr_pstrmemdup(ctx->pool, arg, static_cast<size_t>(sep - arg));
        vk_str_tolower(scheme);
        s->scheme = scheme;
        arg = sep + 3;
    }
    // A bracketed IPv6 address keeps its colons.
    const char *host_end = arg;
    // The search for the port begins after the closing bracket. In "[::1]:443" the colon found is
    // the one before 443, and the stored host name is "[::1]" with its brackets.
    if (*arg == '[') {
        const char *close = strchr(arg, ']');
        host_end = close ? close + 1 : arg + strlen(arg);
    }
    const char *colon = strchr(host_end, ':');
    if (!colon) {
        s->host_name = vkr_pstrdup(ctx->pool, arg);
        // Port 0 records that none was given. An explicit 0 cannot produce it, as the range below
        // starts at 1.
        s->port = 0;
        return nullptr;
    }
    int64_t port = 0;
    // The text after the colon must be a number from 1 to 65535 as a whole; an empty port, as in
    // "host:", is refused too. Name and port are stored only after this check.
    if (!vk_slot_parse_integer(colon + 1, 1, 65535, &port))
        return invalid_port(ctx, arg);
    s->host_name = vkr_pstrmemdup(ctx->pool, arg, static_cast<size_t>(colon - arg));
    s->port = static_cast<vkr_port>(port);
    return nullptr;
}

// One argument sets the main format. With two, the first chooses between the connection and the
// request formats, which are lists: each further line adds one more format.
const char *set_error_log_format(vk_directive_ctx *ctx, void *, const char *arg1, const char *arg2)
{
    vk_core_server_config *conf = server_conf(ctx);
    const char *error = nullptr;
    if (!arg2) {
        // The main format is parsed with the flag 1 and the additional ones with 0. A null result
        // means failure, and error then carries the reason; the old format stays in place.
        vkr_array *items = vk_parse_errorlog_format(ctx->pool, arg1, 1, &error);
        if (!items)
            return error;
        conf->error_log_format = items;
        return nullptr;
    }
    vkr_array **list = nullptr;
    if (is(arg1, "connection"))
        list = &conf->error_log_conn_formats;
    else if (is(arg1, "request"))
        list = &conf->error_log_req_formats;
    else
        return "ErrorLogFormat type must be one of request, connection";
    // The list is created even if the format text is empty. An empty second argument therefore
    // leaves an existing list with nothing added, which differs from the null of a server that
    // never had the directive.
    if (!*list)
        *list = vkr_array_make(ctx->pool, 5, sizeof(vkr_array *));
    if (*arg2) {
        vkr_array *items = vk_parse_errorlog_format(ctx->pool, arg2, 0, &error);
        if (!items)
            return error;
        vkr_array_push_as<vkr_array *>(*list) = items;
    }
    return nullptr;
}

const char *set_timeout(vk_directive_ctx *ctx, void *, const char *arg)
{
    // Zero is accepted. With a million microseconds to the second the cap is 9223372036854
    // seconds; larger numbers are refused and not shortened.
    int64_t seconds = 0;
    // The limit keeps the microseconds within 64 bits.
    if (!vk_slot_parse_integer(arg, 0, INT64_MAX / VKR_USEC_PER_SEC, &seconds))
        return vkr_pstrcat(ctx->pool, "Timeout \"", arg,
                           "\" must be a non-negative number of seconds", nullptr);
    ctx->server->timeout = vkr_time_from_sec(seconds);
    return nullptr;
}

// Called once for each word of the line. A plain level sets the general level, "module:level" sets
// that of one module, and the words take effect in the order written.
const char *set_loglevel(vk_directive_ctx *ctx, void *config, const char *word)
{
    vk_log_levels *levels;
    // A path means that the directive stands in a directory-type section, whose levels are kept
    // apart from the server's and created on first use.
    if (ctx->path) {
        vk_core_dir_config *d = dir_conf(config);
        if (!d->log_levels)
            d->log_levels = vk_new_log_config(ctx->pool, nullptr);
        levels = d->log_levels;
    } else {
        levels = &ctx->server->log;
    }

    const char *colon = strrchr(word, ':');
    if (!colon) {
        int level = 0;
        if (const char *error = vk_parse_log_level(word, &level))
            return error;
        levels->log_level = level;
        // A general level clears the module levels set before it. "LogLevel info ssl:debug" thus
        // keeps debug for ssl, while "LogLevel ssl:debug info" loses it and puts the module back
        // on info.
        vk_reset_module_loglevels(levels, VK_LOG_LEVEL_NONE);
        vk_log_error(VK_LOG_TRACE3, 0, ctx->server, "Setting LogLevel for all modules to %s",
                     vk_log_level_name(level));
        return nullptr;
    }
    // Splits "http2:trace1" into the module name "http2" and the level word "trace1". The name is
    // only needed for the lookup and the messages, so the temporary pool is enough, while errors
    // that are returned come from ctx->pool.
    const char *module_name =
        vkr_pstrmemdup(ctx->temp_pool, word, static_cast<size_t>(colon - word));
    const char *level_word = colon + 1;
    if (!*level_word)
        return vkr_psprintf(ctx->pool,
                            "Module specifier '%s' must be followed by a log level keyword",
                            module_name);
    int level = 0;
    if (const char *error = vk_parse_log_level(level_word, &level))
        return vkr_psprintf(ctx->pool, "%s:%s: %s", module_name, level_word, error);
    // The name is tried as written first and then with "_module" appended, so both "ssl_module"
    // and the short "ssl" can be used.
    vk_module *m = find_module(ctx, module_name);
    if (!m) {
        const char *with_suffix = vkr_pstrcat(ctx->temp_pool, module_name, "_module", nullptr);
        vk_log_error(VK_LOG_TRACE6, 0, ctx->server, "Cannot find module '%s', trying '%s'",
                     module_name, with_suffix);
        m = find_module(ctx, with_suffix);
    }
    if (!m)
        return vkr_psprintf(ctx->pool, "Cannot find module %s", module_name);
    // The level is stored under the module's index, so the module has to be found first; a name
    // that stays unknown is an error and changes nothing.
    vk_set_module_loglevel(ctx->pool, levels, m->index, level);
    vk_log_error(VK_LOG_TRACE3, 0, ctx->server, "Setting LogLevel for module %s to %s", module_name,
                 vk_log_level_name(level));
    return nullptr;
}

const char *set_server_tokens(vk_directive_ctx *ctx, void *, const char *arg, const char *)
{
    // The setting is a single variable for the whole process, so a value given in one virtual host
    // would alter the others.
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    if (is(arg, "OS"))
        vk_server_tokens = VK_TOKENS_OS;
    else if (is(arg, "Min") || is(arg, "Minimal"))
        vk_server_tokens = VK_TOKENS_MINIMAL;
    else if (is(arg, "Major"))
        vk_server_tokens = VK_TOKENS_MAJOR;
    else if (is(arg, "Minor"))
        vk_server_tokens = VK_TOKENS_MINOR;
    else if (is(arg, "Prod") || is(arg, "ProductOnly"))
        vk_server_tokens = VK_TOKENS_PRODUCT_ONLY;
    else if (is(arg, "Full"))
        vk_server_tokens = VK_TOKENS_FULL;
    else
        return "ServerTokens takes 1 argument, 'Prod', 'Major', 'Minor', 'Min', 'OS', or 'Full'";
    return nullptr;
}

const char *set_limit_req_body(vk_directive_ctx *, void *config, const char *arg)
{
    vkr_off limit = 0;
    char *end = nullptr;
    // The number is read as a file offset in base 10, so limits above 4 GB fit where that type has
    // 64 bits. Overflow is reported as a failed parse.
    if (vkr_strtoff(&limit, arg, &end, 10) != VKR_SUCCESS)
        return "LimitRequestBody argument is not parsable.";
    // Text after the digits is refused, so "12k" does not pass as 12. A negative number parses but
    // is rejected here; 0 is accepted.
    if (*end || limit < 0)
        return "LimitRequestBody requires a non-negative integer.";
    dir_conf(config)->body_limit = limit;
    return nullptr;
}

const char *set_max_ranges(vk_directive_ctx *ctx, void *config, const char *arg)
{
    return max_ranges(ctx, dir_conf(config)->range_limit, arg);
}

const char *set_max_overlaps(vk_directive_ctx *ctx, void *config, const char *arg)
{
    return max_ranges(ctx, dir_conf(config)->overlap_limit, arg);
}

const char *set_max_reversals(vk_directive_ctx *ctx, void *config, const char *arg)
{
    return max_ranges(ctx, dir_conf(config)->reversal_limit, arg);
}

// One or two values are passed on with the address of the section's field, which
// vk_unixd_set_rlimit fills. The RLIMIT constant has to fit the field: CPU time here, address
// space for the memory limit below.
const char *set_rlimit_cpu(vk_directive_ctx *ctx, void *config, const char *arg, const char *arg2)
{
    return vk_unixd_set_rlimit(ctx, &dir_conf(config)->cpu_limit, arg, arg2, RLIMIT_CPU);
}

const char *set_rlimit_mem(vk_directive_ctx *ctx, void *config, const char *arg, const char *arg2)
{
    return vk_unixd_set_rlimit(ctx, &dir_conf(config)->memory_limit, arg, arg2, RLIMIT_AS);
}

// Logs an error but answers null, so a configuration that uses the directive still loads and
// simply runs without this limit.
const char *no_set_limit(vk_directive_ctx *ctx, void *, const char *, const char *)
{
    vk_log_error(VK_LOG_ERR, 0, ctx->server, VK_LOGNO(00118) "%s not supported on this platform",
                 ctx->cmd->name);
    return nullptr;
}

// Both numbers are checked before either is stored, so an error in the second leaves the record
// unchanged. With one argument it counts for both: "LimitInternalRecursion 10" gives 10 redirects
// and 10 nested subrequests.
const char *set_recursion_limit(vk_directive_ctx *ctx, void *, const char *arg1, const char *arg2)
{
    vk_core_server_config *conf = server_conf(ctx);
    int redirects = 0, subrequests = 0;
    if (const char *error = recursion_limit(ctx, arg1, &redirects, false))
        return error;
    if (arg2) {
        if (const char *error = recursion_limit(ctx, arg2, &subrequests, true))
            return error;
    } else {
        subrequests = redirects;
    }
    conf->redirect_depth_limit = redirects;
    conf->subrequest_depth_limit = subrequests;
    return nullptr;
}

const char *set_allow_encoded_slashes(vk_directive_ctx *ctx, void *, const char *arg)
{
    // Decoding happens before any section is chosen: the server's
    // directory defaults hold it.
    vk_core_dir_config *d = vk_core_dir_conf(ctx->server->dir_defaults);
    if (is(arg, "on")) {
        d->encoded_slashes_allowed = 1;
        d->encoded_slashes_decoded = 1;
    } else if (is(arg, "off")) {
        d->encoded_slashes_allowed = 0;
        d->encoded_slashes_decoded = 0;
    } else if (is(arg, "nodecode")) {
        d->encoded_slashes_allowed = 1;
        d->encoded_slashes_decoded = 0;
    } else {
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, " must be On, Off, or NoDecode", nullptr);
    }
    return nullptr;
}

// ---- rules of the settings the generic slot setters store ----

using vk_slot::keyword;

// Finds the record for settings kept in the core's server configuration. The generic setters add
// the table's offset to what this returns, so it belongs only with offsets into
// vk_core_server_config, as TraceEnable has.
void *core_server_config(vk_directive_ctx *ctx, void *) { return vk_core_server_conf(ctx->server); }

// The empty entry closes the word list. The same holds for the lists below, and new words must be
// put before it.
constexpr keyword on_off_words[] = {{"on", 1}, {"off", 0}, {}};
// A rule joins three things: where the record is found, which words are accepted, and the error
// text. The type in angle brackets must be that of the field named in the directive table, because
// the setter reaches it through a bare offset and the compiler cannot compare the two.
constexpr vk_slot::keywords<unsigned char> on_off{vk_slot::section, on_off_words,
                                                  "parameter must be 'on' or 'off'"};

constexpr keyword path_info_words[] = {{"on", VK_REQ_ACCEPT_PATH_INFO},
                                       {"off", VK_REQ_REJECT_PATH_INFO},
                                       {"default", VK_REQ_DEFAULT_PATH_INFO},
                                       {}};
constexpr vk_slot::keywords<int> path_info{vk_slot::section, path_info_words,
                                           "AcceptPathInfo must be set to on, off or default"};

constexpr keyword host_lookup_words[] = {{"on", VK_HOSTNAME_LOOKUP_ON},
                                         {"off", VK_HOSTNAME_LOOKUP_OFF},
                                         {"double", VK_HOSTNAME_LOOKUP_DOUBLE},
                                         {}};
constexpr vk_slot::keywords<unsigned char> host_lookup{
    vk_slot::section, host_lookup_words, "parameter must be 'on', 'off', or 'double'"};

constexpr keyword signature_words[] = {
    {"On", VK_SIGNATURE_ON}, {"Off", VK_SIGNATURE_OFF}, {"EMail", VK_SIGNATURE_EMAIL}, {}};
constexpr vk_slot::keywords<int> signature{vk_slot::section, signature_words,
                                           "ServerSignature: use one of: off | on | email"};

constexpr keyword canonical_name_words[] = {{"on", VK_USE_CANONICAL_NAME_ON},
                                            {"off", VK_USE_CANONICAL_NAME_OFF},
                                            {"dns", VK_USE_CANONICAL_NAME_DNS},
                                            {}};
constexpr vk_slot::keywords<unsigned char> canonical_name{
    vk_slot::section, canonical_name_words, "parameter must be 'on', 'off', or 'dns'"};

// Unlike its neighbours this setting belongs to a whole server and not to a section, so its rule
// names core_server_config as the place to look.
constexpr keyword trace_words[] = {
    {"on", VK_TRACE_ENABLE}, {"off", VK_TRACE_DISABLE}, {"extended", VK_TRACE_EXTENDED}, {}};
constexpr vk_slot::keywords<int> trace{core_server_config, trace_words,
                                       "TraceEnable must be one of 'on', 'off', or 'extended'"};

// Shared by LimitRequestLine and LimitRequestFieldsize, whose fields lie directly in vk_server.
// The limits for the number of fields follow the same range and differ only in the error text.
constexpr vk_slot::integer<int> request_limit{vk_slot::server, 0, INT_MAX,
                                              "%s \"%s\" must be a non-negative integer"};
constexpr vk_slot::integer<int> request_fields_limit{
    vk_slot::server, 0, INT_MAX, "%s \"%s\" must be a non-negative integer (0 = no limit)"};

constexpr vk_slot::string server_text{vk_slot::server};

// A 64-bit field, so the upper bound is that of int64_t, whereas the request limits above stop at
// INT_MAX.
constexpr vk_slot::integer<int64_t> xml_body_limit{
    vk_slot::section, 0, INT64_MAX, "LimitXMLRequestBody requires a non-negative integer."};

// Short names for the places a directive may stand, used in the table. This one is for directives
// that must act during reading, such as Define and Include: without VK_EXEC_ON_READ they would run
// after the lines that depend on them had been parsed.
constexpr int in_server_sections_read = VK_IN_SERVER | VK_IN_DIR_SECTION | VK_EXEC_ON_READ;
constexpr int in_server = VK_IN_SERVER;
constexpr int in_server_sections = VK_IN_SERVER | VK_IN_DIR_SECTION;
// Allowed in directory-type sections but in no override group. That is what keeps AllowOverride
// itself out of the files whose rights it controls.
constexpr int in_sections = VK_IN_DIR_SECTION;
constexpr int file_info = VK_OVERRIDE_FILEINFO;
constexpr int anywhere = VK_OVERRIDE_ALL;

} // namespace

// In the order of the core's directive list; sections, virtual hosts,
// listeners, mutexes and the process-model directives join it with their
// own code.
constexpr vk_directive_def vk_core_cmds[] = {
    VK_INIT_RAW_ARGS("<Directory", vk_core_dirsection, 0, in_server,
                     "Container for directives affecting resources located in the specified "
                     "directories"),
    VK_INIT_RAW_ARGS("<Location", vk_core_urlsection, 0, in_server,
                     "Container for directives affecting resources accessed through the specified "
                     "URL paths"),
    VK_VHOST_SECTION_COMMANDS,
    VK_INIT_RAW_ARGS("<Files", vk_core_filesection, 0, anywhere,
                     "Container for directives affecting files matching specified patterns"),
    VK_INIT_RAW_ARGS("<Limit", vk_limit_section, 0, VK_OVERRIDE_LIMIT | VK_OVERRIDE_AUTHCFG,
                     "Container for authentication directives when accessed using specified HTTP "
                     "methods"),
    VK_INIT_RAW_ARGS("<LimitExcept", vk_limit_section, 1, VK_OVERRIDE_LIMIT | VK_OVERRIDE_AUTHCFG,
                     "Container for authentication directives to be applied when any HTTP method "
                     "other than those specified is used to access the resource"),
    VK_INIT_TAKE1("<IfModule", start_ifmod, 0, VK_EXEC_ON_READ | VK_OVERRIDE_ALL,
                  "Container for directives based on existence of specified modules"),
    VK_INIT_TAKE1("<IfDefine", start_ifdefine, 0, VK_EXEC_ON_READ | VK_OVERRIDE_ALL,
                  "Container for directives based on existence of command line defines"),
    VK_INIT_RAW_ARGS("<DirectoryMatch", vk_core_dirsection, 1, in_server,
                     "Container for directives affecting resources located in the specified "
                     "directories"),
    VK_INIT_RAW_ARGS("<LocationMatch", vk_core_urlsection, 1, in_server,
                     "Container for directives affecting resources accessed through the specified "
                     "URL paths"),
    VK_INIT_RAW_ARGS("<FilesMatch", vk_core_filesection, 1, anywhere,
                     "Container for directives affecting files matching specified patterns"),
    VK_INIT_TAKE1("AddDefaultCharset", set_add_default_charset, 0, file_info,
                  "The name of the default charset to add to any Content-Type without one or 'Off' "
                  "to disable"),
    VK_INIT_TAKE1("AcceptPathInfo", vk_slot::set<path_info>,
                  offsetof(vk_core_dir_config, path_info_mode), file_info,
                  "Set to on or off for PATH_INFO to be accepted by handlers, or default for the "
                  "per-handler preference"),
    VK_INIT_TAKE12("Define", set_define, 0, in_server_sections_read,
                   "Define a variable, optionally to a value.  Same as passing -D to the "
                   "command line."),
    VK_INIT_TAKE1("UnDefine", unset_define, 0, in_server_sections_read,
                  "Undefine the existence of a variable. Undo a Define."),
    VK_INIT_RAW_ARGS("Error", generate_error, 0, anywhere,
                     "Generate error message from within configuration"),
    VK_INIT_RAW_ARGS("<If", vk_core_ifsection, VK_CONDITION_IF, anywhere,
                     "Container for directives to be conditionally applied"),
    VK_INIT_RAW_ARGS("<ElseIf", vk_core_ifsection, VK_CONDITION_ELSEIF, anywhere,
                     "Container for directives to be conditionally applied"),
    VK_INIT_RAW_ARGS("<Else", vk_core_ifsection, VK_CONDITION_ELSE, anywhere,
                     "Container for directives to be conditionally applied"),
    VK_INIT_RAW_ARGS("AccessFileName", set_access_name, 0, in_server,
                     "Name(s) of per-directory config files (default: .htaccess)"),
    VK_INIT_TAKE1("DocumentRoot", set_document_root, 0, in_server,
                  "Root directory of the document tree"),
    VK_INIT_TAKE2("ErrorDocument", set_error_document, 0, file_info,
                  "Change responses for HTTP errors"),
    VK_INIT_RAW_ARGS("AllowOverride", set_override, 0, in_sections,
                     "Controls what groups of directives can be configured by per-directory "
                     "config files"),
    VK_INIT_TAKE_ARGV("AllowOverrideList", set_override_list, 0, in_sections,
                      "Controls what individual directives can be configured by per-directory "
                      "config files"),
    VK_INIT_RAW_ARGS("Options", set_options, 0, VK_OVERRIDE_OPTIONS,
                     "Set a number of attributes for a given directory"),
    VK_INIT_TAKE1("DefaultType", set_default_type, 0, file_info,
                  "the default media type for otherwise untyped files (DEPRECATED)"),
    VK_INIT_RAW_ARGS("FileETag", set_etag_bits, 0, file_info,
                     "Specify components used to construct a file's ETag"),
    VK_INIT_TAKE1("EnableMMAP", vk_slot::set<on_off>, offsetof(vk_core_dir_config, mmap_mode),
                  file_info, "Controls whether memory-mapping may be used to read files"),
    VK_INIT_TAKE1("EnableSendfile", vk_slot::set<on_off>,
                  offsetof(vk_core_dir_config, sendfile_mode), file_info,
                  "Controls whether sendfile may be used to transmit files"),
    VK_INIT_TAKE1("Protocol", set_protocol, 0, in_server, "Set the Protocol for velkord to use."),
    VK_INIT_TAKE2("AcceptFilter", set_accept_filter, 0, in_server,
                  "Set the Accept Filter to use for a protocol"),
    VK_INIT_TAKE1("Port", vk_set_deprecated, 0, in_server,
                  "Port was replaced with Listen in Velkor 2.0"),
    VK_INIT_TAKE1("HostnameLookups", vk_slot::set<host_lookup>,
                  offsetof(vk_core_dir_config, host_lookup), in_server_sections,
                  "\"on\" to enable, \"off\" to disable reverse DNS lookups, or \"double\" to "
                  "enable double-reverse DNS lookups"),
    VK_INIT_TAKE1("ServerAdmin", vk_slot::set<server_text>, offsetof(vk_server, admin), in_server,
                  "The email address of the server administrator"),
    VK_INIT_TAKE1("ServerName", set_server_name, 0, in_server,
                  "The hostname and port of the server"),
    VK_INIT_TAKE1("ServerSignature", vk_slot::set<signature>,
                  offsetof(vk_core_dir_config, signature_mode), anywhere,
                  "En-/disable server signature (on|off|email)"),
    VK_INIT_TAKE1("ServerRoot", set_server_root, 0, VK_IN_SERVER | VK_EXEC_ON_READ,
                  "Common directory of server-related files (logs, confs, etc.)"),
    VK_INIT_TAKE1("DefaultRuntimeDir", set_runtime_dir, 0, VK_IN_SERVER | VK_EXEC_ON_READ,
                  "Common directory for run-time files (shared memory, locks, etc.)"),
    VK_INIT_TAKE1("ErrorLog", vk_slot::set<server_text>, offsetof(vk_server, error_log_name),
                  in_server, "The filename of the error log"),
    VK_INIT_TAKE12("ErrorLogFormat", set_error_log_format, 0, in_server,
                   "Format string for the ErrorLog"),
    VK_VHOST_NAME_COMMANDS,
    VK_INIT_TAKE1("Timeout", set_timeout, 0, in_server, "Timeout duration (sec)"),
    VK_INIT_FLAG("ContentDigest", vk_set_flag_slot_char,
                 offsetof(vk_core_dir_config, content_digest), VK_OVERRIDE_OPTIONS,
                 "whether or not to send a Content-MD5 header with each request"),
    VK_INIT_TAKE1("UseCanonicalName", vk_slot::set<canonical_name>,
                  offsetof(vk_core_dir_config, canonical_name), in_server_sections,
                  "How to work out the ServerName : Port when constructing URLs"),
    VK_INIT_TAKE1("UseCanonicalPhysicalPort", vk_slot::set<on_off>,
                  offsetof(vk_core_dir_config, canonical_phys_port), in_server_sections,
                  "Whether to use the physical Port when constructing URLs"),
    VK_INIT_TAKE1("Include", include_config, 0, in_server_sections_read,
                  "Name(s) of the config file(s) to be included; fails if the wildcard does "
                  "not match at least one file"),
    VK_INIT_TAKE1("IncludeOptional", include_config, 1, in_server_sections_read,
                  "Name or pattern of the config file(s) to be included; ignored if the file "
                  "does not exist or the pattern does not match any files"),
    VK_INIT_ITERATE("LogLevel", set_loglevel, 0, in_server_sections,
                    "Level of verbosity in error logging"),
    VK_VHOST_NAMEVHOST_COMMANDS,
    VK_INIT_TAKE12("ServerTokens", set_server_tokens, 0, in_server,
                   "Determine tokens displayed in the Server: header - Min(imal), Major, Minor, "
                   "Prod, OS or Full"),
    VK_INIT_TAKE1("LimitRequestLine", vk_slot::set<request_limit>,
                  offsetof(vk_server, limit_req_line), in_server,
                  "Limit on maximum size of an HTTP request line"),
    VK_INIT_TAKE1("LimitRequestFieldsize", vk_slot::set<request_limit>,
                  offsetof(vk_server, limit_req_fieldsize), in_server,
                  "Limit on maximum size of an HTTP request header field"),
    VK_INIT_TAKE1("LimitRequestFields", vk_slot::set<request_fields_limit>,
                  offsetof(vk_server, limit_req_fields), in_server,
                  "Limit (0 = unlimited) on max number of header fields in a request message"),
    VK_INIT_TAKE1("LimitRequestBody", set_limit_req_body, 64, anywhere,
                  "Limit (in bytes) on maximum size of request message body"),
    VK_INIT_TAKE1("LimitXMLRequestBody", vk_slot::set<xml_body_limit>,
                  offsetof(vk_core_dir_config, xml_body_limit), anywhere,
                  "Limit (in bytes) on maximum size of an XML-based request body"),
    VK_MUTEX_COMMANDS,
    VK_INIT_TAKE1("MaxRanges", set_max_ranges, 0, in_server_sections,
                  "Maximum number of Ranges in a request before returning the entire resource, or "
                  "none to refuse ranges"),
    VK_INIT_TAKE1("MaxRangeOverlaps", set_max_overlaps, 0, in_server_sections,
                  "Maximum number of overlaps in Ranges in a request before returning the entire "
                  "resource, or none to refuse overlapping ranges"),
    VK_INIT_TAKE1("MaxRangeReversals", set_max_reversals, 0, in_server_sections,
                  "Maximum number of reversals in Ranges in a request before returning the entire "
                  "resource, or none to refuse reversed ranges"),
    VK_INIT_TAKE12("RLimitCPU", set_rlimit_cpu, offsetof(vk_core_dir_config, cpu_limit), anywhere,
                   "Soft/hard limits for max CPU usage in seconds"),
    VK_INIT_TAKE12("RLimitMEM", set_rlimit_mem, offsetof(vk_core_dir_config, memory_limit),
                   anywhere, "Soft/hard limits for max memory usage per process"),
    VK_INIT_TAKE12("RLimitNPROC", no_set_limit, 0, anywhere,
                   "soft/hard limits for max number of processes per uid"),
    VK_INIT_TAKE12("LimitInternalRecursion", set_recursion_limit, 0, in_server,
                   "maximum recursion depth of internal redirects and subrequests"),
    VK_INIT_TAKE1("ForceType", vk_set_string_slot_lower, offsetof(vk_core_dir_config, forced_type),
                  file_info, "a mime type that overrides other configured type"),
    VK_INIT_TAKE1("SetHandler", vk_set_string_slot_lower,
                  offsetof(vk_core_dir_config, forced_handler), file_info,
                  "a handler name that overrides any other configured handler"),
    VK_INIT_TAKE1("SetOutputFilter", vk_set_string_slot,
                  offsetof(vk_core_dir_config, output_filter_names), file_info,
                  "filter (or ; delimited list of filters) to be run on the request content"),
    VK_INIT_TAKE1("SetInputFilter", vk_set_string_slot,
                  offsetof(vk_core_dir_config, input_filter_names), file_info,
                  "filter (or ; delimited list of filters) to be run on the request body"),
    VK_INIT_TAKE1("AllowEncodedSlashes", set_allow_encoded_slashes, 0, in_server,
                  "Allow URLs containing '/' encoded as '%2F'"),
    VK_MPM_CORE_COMMANDS,
    VK_INIT_TAKE1("TraceEnable", vk_slot::set<trace>, offsetof(vk_core_server_config, trace_mode),
                  in_server, "'on' (default), 'off' or 'extended' to trace request body content"),
    VK_DIRECTIVE_END,
};

// Gives the configuration its own copy of the list of defines, made when it is first about to
// change it. set_define and unset_define call this before each change; calls after the first
// return at once.
void vk_init_config_defines(vkr_pool *pconf)
{
    // A second pass would save the already changed copy as the original, and the cleanup would
    // then restore a list from a pool that is being cleared.
    if (defines_copied)
        return;
    defines_copied = true;
    saved_server_config_defines = vk_server_config_defines;
    // Without earlier names there is nothing to copy, so an empty list is made instead. Callers
    // can count on a non-null array afterwards.
    vk_server_config_defines = saved_server_config_defines
                                   ? vkr_array_copy(pconf, saved_server_config_defines)
                                   : vkr_array_make(pconf, 5, sizeof(const char *));
    // Tied to the same pool as the copy, so the global pointer returns to the saved list when the
    // copy's memory goes.
    vkr_pool_cleanup_register(pconf, nullptr, reset_config_defines, vkr_pool_cleanup_null);
}

// Null means that no value is recorded, which is also the case for a name defined without one.
// Whether a name is defined at all is answered by vk_exists_config_define.
const char *vk_config_define_value(const char *name)
{
    return server_config_defined_vars ? vkr_table_get(server_config_defined_vars, name) : nullptr;
}

// Null if no DefaultRuntimeDir is in force, so callers must be ready to choose a directory
// themselves. The string is valid only as long as the configuration pool.
const char *vk_core_runtime_dir(void) { return runtime_dir; }

extern "C" {

// Scans the names one by one and compares them exactly, so "SSL" and "ssl" are two defines. It
// answers 1 or 0 and looks at the names alone, not at their values.
int vk_exists_config_define(const char *name)
{
    // There may be no list yet: this can be asked before vk_init_config_defines has made one, for
    // example by an <IfDefine> ahead of the first Define.
    if (!vk_server_config_defines)
        return 0;
    const auto *names = vkr_array_elts<const char *>(vk_server_config_defines);
    for (int i = 0; i < vk_server_config_defines->nelts; ++i)
        if (strcmp(names[i], name) == 0)
            return 1;
    return 0;
}

} // extern "C"
