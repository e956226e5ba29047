// Reading configuration text into the directive tree: lines to nodes,
// sections, directives executed while reading, the main configuration and
// the server-root-relative paths.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_util.h"
#include "vk_varbuf.h"
#include "vk_vhost.h"

// Turns lines from a file or from the command line into nodes of one growing tree. For each line
// build_config_sub uses current and curr_parent to know where the next node goes: openers descend,
// closing tags ascend, and commands flagged for execution on reading run at once and may yield a
// subtree. Such a command can read on from the same source, through vk_build_cont_config to keep a
// section's content or vk_soak_end_container to skip it. vk_read_config creates the main server
// first, then reads the early directives, the file and the late directives into the tree.
VK_LOG_USE_MODULE(core);

namespace {

// Kept sections (<IfDefine>, <IfModule>) read their content through the
// stack; this bounds how deep they may nest inside each other.
constexpr int max_kept_section_depth = 128;
// Override files are read by many workers at once: one count per thread.
thread_local int kept_section_depth = 0;

// Comparing the pools is the whole test, so a caller that passes one pool twice gets the
// override-file limit whatever it reads.
size_t line_limit(vkr_pool *p, vkr_pool *temp_pool)
{
    return p == temp_pool ? VK_MAX_STRING_LEN : VK_MAX_CONFIG_LINE;
}

char *lowercase_copy(vkr_pool *p, const char *s)
{
    char *copy = vkr_pstrdup(p, s);
    vk_str_tolower(copy);
    return copy;
}

bool is_exec_on_read(const vk_command_chain *chain)
{
    for (; chain; chain = chain->next)
        if (chain->cmd->allowed & VK_EXEC_ON_READ)
            return true;
    return false;
}

// Link a list of sibling nodes after the current node (or as the first
// children of the open section, or as the tree) and move current to its end.
void link_nodes(vk_config_node *first, vk_config_node **current, vk_config_node **curr_parent,
                vk_config_node **conftree)
{
    if (*current) {
        (*current)->next = first;
    } else if (*curr_parent) {
        (*curr_parent)->first_child = first;
    } else if (!*conftree) {
        *conftree = first;
    } else {
        // The tree can hold nodes although nothing has been placed through current. The cached
        // last may lie before the true end, so the walk goes on from there.
        vk_config_node *last = (*conftree)->last ? (*conftree)->last : *conftree;
        while (last->next)
            last = last->next;
        last->next = first;
    }
    // A list built by vk_build_cont_config has no parent at its top level, because it was read
    // with an empty curr_parent. Each sibling gets the real one here, while nodes further down
    // keep theirs. Closing tags and the messages about unclosed sections follow these pointers.
    vk_config_node *node = first;
    for (;;) {
        node->parent = *curr_parent;
        if (!node->next)
            break;
        node = node->next;
    }
    *current = node;
}

const char *execute_now(const char *cmd_name, const char *args, vk_directive_ctx *ctx,
                        vk_config_node **sub_tree)
{
    const vk_command_chain *chain = vk_lookup_directive(lowercase_copy(ctx->temp_pool, cmd_name));
    if (!chain)
        return vkr_pstrcat(ctx->pool, "Invalid command '", cmd_name,
                           "', perhaps misspelled or defined by a module not included in the "
                           "server configuration",
                           nullptr);
    // Several commands can share one name. The flagged ones run in chain order with the same
    // sub_tree, and the first error stops the rest.
    for (; chain; chain = chain->next) {
        if (!(chain->cmd->allowed & VK_EXEC_ON_READ))
            continue;
        if (const char *error = vk_invoke_cmd(chain->cmd, ctx, sub_tree, args))
            return error;
    }
    return nullptr;
}

// Between lines, current is the last sibling placed, or null right after an opener, and
// curr_parent is the innermost open section, or null at the top level. Blank lines and comments
// return null and change nothing.
const char *build_config_sub(vkr_pool *p, vkr_pool *temp_pool, const char *l, vk_directive_ctx *ctx,
                             vk_config_node **current, vk_config_node **curr_parent,
                             vk_config_node **conftree)
{
    if (*l == '\0' || *l == '#')
        return nullptr;
    // Variables are expanded before the line is split, so a value can supply the directive name as
    // well as arguments. Comments have already been left out and are not expanded.
    if (strchr(l, '$'))
        l = vk_resolve_env(temp_pool, l);

    const char *args = l;
    char *cmd_name = vk_getword_conf(temp_pool, &args);
    if (*cmd_name == '\0')
        return nullptr;

    const size_t name_len = strlen(cmd_name);
    const bool closing = cmd_name[0] == '<' && cmd_name[1] == '/';
    if (!closing) {
        // "<Foo>" becomes the name "<Foo" with the arguments ">", the same shape as "<Foo a>",
        // which splits into "<Foo" and "a>". The '>' is thus found in args either way.
        if (cmd_name[name_len - 1] == '>')
            cmd_name[name_len - 1] = '\0';
        if (cmd_name[0] == '<' && *args == '\0')
            args = ">";
    }

    auto *node = static_cast<vk_config_node *>(vkr_pcalloc(p, sizeof(vk_config_node)));
    // args can point into the line buffer, which the next line overwrites, so the node needs
    // copies from the pool of the tree.
    node->directive = vkr_pstrdup(p, cmd_name);
    node->args = vkr_pstrdup(p, args);
    // The pointer is stored as it is, so the name must live as long as the tree. The readers here
    // open their source from p, the same pool as the nodes.
    node->filename = ctx->config_file->name;
    node->line_num = static_cast<int>(ctx->config_file->line_number);

    const vk_command_chain *chain = vk_lookup_directive(lowercase_copy(temp_pool, cmd_name));
    // This test has to precede the ones for '<'. A flagged section opener is left to its command,
    // which deals with the content and the closing tag, and must not become an open section here
    // as well.
    if (chain && is_exec_on_read(chain)) {
        // The directive acts now; what it yields takes its place in the tree.
        node->parent = *curr_parent;
        vk_config_node *saved = ctx->directive;
        // Commands find their file and line through ctx->directive. The earlier value is put back
        // afterwards because a command may read nested lines with the same ctx, and the one around
        // it still needs its own node.
        ctx->directive = node;
        vk_config_node *sub_tree = nullptr;
        const char *error = execute_now(cmd_name, args, ctx, &sub_tree);
        ctx->directive = saved;
        if (error) {
            // A nested directive that failed has already recorded itself, and its line is more
            // exact than that of the section around it.
            if (!ctx->err_directive)
                ctx->err_directive = node;
            return error;
        }
        if (sub_tree)
            link_nodes(sub_tree, current, curr_parent, conftree);
        return nullptr;
    }

    if (cmd_name[0] != '<') {
        link_nodes(node, current, curr_parent, conftree);
        return nullptr;
    }

    // After a match, current becomes the section just closed, so that the next node is linked
    // beside it and not inside it.
    if (closing) {
        const char *error = nullptr;
        if (!*curr_parent) {
            error =
                vkr_pstrcat(p, cmd_name, " without matching <", cmd_name + 2, " section", nullptr);
        } else if (cmd_name[name_len - 1] != '>') {
            error = vkr_pstrcat(p, cmd_name, "> directive missing closing '>'", nullptr);
        } else {
            cmd_name[name_len - 1] = '\0';
            const char *open_name = (*curr_parent)->directive;
            // Both names still carry their opening signs: two characters are skipped in
            // "</Directory" and one in "<Directory". Case is ignored.
            if (vkr_cstr_casecmp(cmd_name + 2, open_name + 1) != 0)
                error = vkr_pstrcat(p, "Expected </", open_name + 1, "> but saw ", cmd_name, ">",
                                    nullptr);
        }
        if (error) {
            ctx->err_directive = node;
            return error;
        }
        *current = *curr_parent;
        *curr_parent = (*current)->parent;
        return nullptr;
    }

    // A section opener: linked like a directive, then its content follows.
    link_nodes(node, current, curr_parent, conftree);
    *curr_parent = node;
    *current = nullptr;
    return nullptr;
}

// "<file>:<line>: <Name> was not closed." for every open section, innermost
// first.
// Only the innermost ones are named: an override file may leave thousands
// open.
constexpr int max_unclosed_named = 32;

// The walk goes on past the naming limit so that err_directive ends on the outermost open section.
// With 40 open, the 32 innermost are named and the other 8 are only passed.
const char *unclosed_sections(vkr_pool *p, vk_directive_ctx *ctx, vk_config_node *open)
{
    const char *msg = "";
    for (int named = 0; open; open = open->parent) {
        if (named++ < max_unclosed_named)
            msg = vkr_psprintf(p, "%s%s%s:%u: %s> was not closed.", msg, *msg ? "\n" : "",
                               open->filename, static_cast<unsigned>(open->line_num),
                               open->directive);
        ctx->err_directive = open;
    }
    return msg;
}

// next counts lines and pos counts characters inside that line; pos returns to 0 whenever
// array_getch finishes a line.
struct array_source {
    const vkr_array *lines;
    int next;
    size_t pos; // for character reads: offset in the current line
};

vkr_status array_getstr(void *buf, size_t bufsiz, void *param)
{
    auto *src = static_cast<array_source *>(param);
    char *out = static_cast<char *>(buf);
    if (src->next >= src->lines->nelts)
        return VKR_STATUS_EOF;
    const char *line = vkr_array_elts<const char *>(src->lines)[src->next];
    const size_t len = strlen(line);
    // Whole lines only: a buffer too small is grown by the caller.
    if (len + 1 >= bufsiz) {
        if (bufsiz)
            out[0] = '\0';
        // The line is not consumed, so a retry gets it from the start. "Listen 80" has 9
        // characters and needs a buffer of at least 11.
        return ENOSPC;
    }
    memcpy(out, line, len + 1);
    ++src->next;
    return VKR_SUCCESS;
}

vkr_status array_getch(char *ch, void *param)
{
    auto *src = static_cast<array_source *>(param);
    if (src->next >= src->lines->nelts)
        return VKR_STATUS_EOF;
    const char *line = vkr_array_elts<const char *>(src->lines)[src->next];
    // The end of the string is handed out as a line break before moving on: "ab" reads as 'a', 'b'
    // and a line feed.
    if (line[src->pos] == '\0') {
        *ch = '\n';
        ++src->next;
        src->pos = 0;
        return VKR_SUCCESS;
    }
    *ch = line[src->pos++];
    return VKR_SUCCESS;
}

// Starts from the defaults and grants the full rights of a server configuration, where
// vk_parse_htaccess instead fills in the rights it was given.
vk_directive_ctx reading_ctx(vk_server *s, vk_config_file *cfp, vkr_pool *p, vkr_pool *ptemp)
{
    vk_directive_ctx ctx = vk_default_directive_ctx;
    ctx.config_file = cfp;
    ctx.pool = p;
    ctx.temp_pool = ptemp;
    ctx.server = s;
    ctx.override = VK_SERVER_CONTEXT;
    ctx.override_opts = VK_OVERRIDE_OPTS_ALL;
    ctx.limited = -1;
    return ctx;
}

const char *process_command_config(vk_server *s, const vkr_array *lines, vk_config_node **conftree,
                                   vkr_pool *p, vkr_pool *ptemp)
{
    if (!lines || lines->nelts == 0)
        return nullptr;
    auto *src = static_cast<array_source *>(vkr_pcalloc(ptemp, sizeof(array_source)));
    src->lines = lines;
    vk_config_file *cfp =
        vk_pcfg_open_custom(p, "-c/-C directives", src, array_getch, array_getstr, nullptr);
    vk_directive_ctx ctx = reading_ctx(s, cfp, p, ptemp);
    if (const char *error = vk_build_config(&ctx, p, ptemp, conftree))
        return vkr_pstrcat(p, "Syntax error in -C/-c directive: ", error, nullptr);
    return nullptr;
}

// A reading error as start-up messages, one per line of its text: the log
// escapes a line break inside a message.
void log_read_error(const char *error)
{
    // For two lines "a" and "b" the first message is "a" with the program name in front, the
    // second just "b".
    bool first = true;
    for (const char *line = error;; first = false) {
        const char *newline = strchr(line, '\n');
        const int len =
            static_cast<int>(newline ? static_cast<size_t>(newline - line) : strlen(line));
        if (first)
            vk_log_error(VK_LOG_STARTUP | VK_LOG_CRIT, 0, nullptr, "%s: %.*s", vk_server_argv0, len,
                         line);
        else
            vk_log_error(VK_LOG_STARTUP | VK_LOG_CRIT, 0, nullptr, "%.*s", len, line);
        if (!newline)
            return;
        line = newline + 1;
    }
}

bool has_command_line_directives()
{
    return (vk_server_pre_read_config && vk_server_pre_read_config->nelts) ||
           (vk_server_post_read_config && vk_server_post_read_config->nelts);
}

} // namespace

// Fields not set here are zero from the cleared allocation. Null is returned when no address can
// be obtained, and vk_read_config then gives up before reading anything.
vk_server *vk_init_server_config(vk_process *process, vkr_pool *p)
{
    auto *s = static_cast<vk_server *>(vkr_pcalloc(p, sizeof(vk_server)));
    s->process = process;
    s->error_log_name = DEFAULT_ERRORLOG;
    s->error_log = vk_stderr_log();
    s->log.log_level = VK_LOG_WARNING;
    s->log.module_levels = nullptr;
    s->admin = VK_DEFAULT_ADMIN;
    s->timeout = vkr_time_from_sec(VK_DEFAULT_TIMEOUT_SEC);
    s->keepalive_timeout = vkr_time_from_sec(VK_DEFAULT_KEEPALIVE_TIMEOUT_SEC);
    s->keepalive_max = VK_DEFAULT_KEEPALIVE_MAX;
    s->keepalive = VK_DEFAULT_KEEPALIVE;
    s->limit_req_line = VK_DEFAULT_LIMIT_REQUEST_LINE;
    s->limit_req_fieldsize = VK_DEFAULT_LIMIT_REQUEST_FIELDSIZE;
    s->limit_req_fields = VK_DEFAULT_LIMIT_REQUEST_FIELDS;

    s->addresses = static_cast<vk_server_addr *>(vkr_pcalloc(p, sizeof(vk_server_addr)));
    if (vkr_sockaddr_info_get(&s->addresses->host_addr, nullptr, VKR_UNSPEC, 0, 0, p) !=
        VKR_SUCCESS) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_CRIT, 0, nullptr,
                     VK_LOGNO(00530) "initialisation: bug or getaddrinfo fail");
        return nullptr;
    }
    s->addresses->host_port = 0;
    s->addresses->virthost = vkr_pstrdup(p, "");

    s->module_config = vk_create_server_config(p, s);
    s->dir_defaults = vk_create_default_per_dir_config(p);
    return s;
}

extern "C" {

// ctx->config_file must be open, and *conftree must be null or the head of a tree to append to.
// Null means success. After an error the nodes already linked stay in the tree, and
// ctx->err_directive is set where a directive can be blamed.
const char *vk_build_config(vk_directive_ctx *ctx, vkr_pool *p, vkr_pool *temp_pool,
                            vk_config_node **conftree)
{
    vk_config_node *current = nullptr;
    vk_config_node *curr_parent = nullptr;
    // Several sources are read into one tree, so reading resumes after its last top-level node.
    // The end is cached in the head's last, which spares later calls the walk from the start.
    if (*conftree) {
        vk_config_node *last = (*conftree)->last ? (*conftree)->last : *conftree;
        while (last->next)
            last = last->next;
        (*conftree)->last = last;
        current = last;
    }

    vk_varbuf vb;
    vk_varbuf_init(temp_pool, &vb, VK_CONFIG_LINE_START);
    const size_t limit = line_limit(p, temp_pool);
    vkr_status rc;
    while ((rc = vk_varbuf_cfg_getline(&vb, ctx->config_file, limit)) == VKR_SUCCESS) {
        const char *error =
            build_config_sub(p, temp_pool, vb.buf, ctx, &current, &curr_parent, conftree);
        if (error) {
            vk_varbuf_free(&vb);
            return error;
        }
    }
    vk_varbuf_free(&vb);
    // The end of the input is the one normal way out of the loop; another status means that
    // reading failed.
    if (rc != VKR_STATUS_EOF)
        return vk_pcfg_strerror(temp_pool, ctx->config_file, rc);
    if (curr_parent)
        return unclosed_sections(p, ctx, curr_parent);
    if (*conftree && current)
        (*conftree)->last = current;
    return nullptr;
}

// Reads a section's content for the command now running, from the same config_file, so the outer
// reader goes on with the line after the closing tag. The content comes back in *current as a list
// not yet tied to the tree; link_nodes gives it its place and parent.
const char *vk_build_cont_config(vkr_pool *p, vkr_pool *temp_pool, vk_directive_ctx *ctx,
                                 vk_config_node **current, vk_config_node **curr_parent,
                                 const char *orig_directive)
{
    vk_config_node *opener = ctx->directive;
    // Each level adds stack frames, as the section's command is called from build_config_sub and
    // calls back into it. The outermost section finds a count of 0, so with a limit of 128 the
    // 129th level is refused.
    if (kept_section_depth >= max_kept_section_depth)
        return vkr_psprintf(p, "%s> sections nested more than %d deep", orig_directive,
                            max_kept_section_depth);
    ++kept_section_depth;

    const char *end_tag = vkr_pstrcat(temp_pool, orig_directive + 1, ">", nullptr);
    vk_config_node *first = nullptr, *cur = nullptr, *par = nullptr;
    vk_varbuf vb;
    vk_varbuf_init(temp_pool, &vb, VK_CONFIG_LINE_START);
    const size_t limit = line_limit(p, temp_pool);
    const char *error = nullptr;
    bool ended = false;
    vkr_status rc;
    while ((rc = vk_varbuf_cfg_getline(&vb, ctx->config_file, limit)) == VKR_SUCCESS) {
        // The tag ends this section only when no ordinary section opened inside it is still open.
        // Otherwise the line goes to build_config_sub, which reports the mismatch. For "<IfDefine"
        // end_tag is "IfDefine>", compared with what follows the "</".
        if (!par && vb.buf[0] == '<' && vb.buf[1] == '/' &&
            vkr_cstr_casecmp(vb.buf + 2, end_tag) == 0) {
            ended = true;
            break;
        }
        error = build_config_sub(p, temp_pool, vb.buf, ctx, &cur, &par, &first);
        if (error)
            break;
    }
    vk_varbuf_free(&vb);
    // Every way out of the loop passes here. A return between the increment and this line would
    // leave the count too high for later reads on the same thread.
    --kept_section_depth;
    if (error)
        return error;
    if (!ended) {
        if (rc != VKR_STATUS_EOF)
            return vk_pcfg_strerror(temp_pool, ctx->config_file, rc);
        // The end of the source inside the section: name every open one.
        const char *inner = unclosed_sections(p, ctx, par);
        const char *outer =
            opener ? vkr_psprintf(p, "%s:%u: %s> was not closed.", opener->filename,
                                  static_cast<unsigned>(opener->line_num), orig_directive)
                   : vkr_psprintf(p, "%s> was not closed.", orig_directive);
        // The kept section encloses the ones just named, so it replaces the directive recorded by
        // unclosed_sections.
        ctx->err_directive = opener;
        return *inner ? vkr_pstrcat(p, inner, "\n", outer, nullptr) : outer;
    }
    *current = first;
    *curr_parent = nullptr;
    return nullptr;
}

// Reads past a section without making nodes or running commands, though the tags inside must still
// pair up. The open names are held in a vector and not in nested calls, so depth here costs no
// stack and is not held to max_kept_section_depth.
const char *vk_soak_end_container(vk_directive_ctx *ctx, const char *directive)
{
    // Names of the sections still to be closed, innermost last.
    std::vector<std::string> open{directive + 1};
    vk_varbuf vb;
    vk_varbuf_init(ctx->temp_pool, &vb, VK_CONFIG_LINE_START);
    const size_t limit = line_limit(ctx->pool, ctx->temp_pool);
    const char *result = nullptr;
    vkr_status rc;
    while ((rc = vk_varbuf_cfg_getline(&vb, ctx->config_file, limit)) == VKR_SUCCESS) {
        const char *line = vb.buf;
        // Lines that start otherwise cannot open or close a section. '$' is let through because a
        // variable may expand to a tag.
        if (line[0] != '<' && line[0] != '$')
            continue;
        if (strchr(line, '$'))
            line = vk_resolve_env(ctx->temp_pool, line);
        const char *args = line;
        char *word = vk_getword_conf(ctx->temp_pool, &args);
        if (word[0] != '<')
            continue;
        const size_t len = strlen(word);
        if (word[1] == '/') {
            word[len - 1] = '\0';
            if (vkr_cstr_casecmp(word + 2, open.back().c_str()) != 0) {
                result = vkr_pstrcat(ctx->pool, "Expected </", open.back().c_str(), "> but saw ",
                                     word, ">", nullptr);
                break;
            }
            open.pop_back();
            if (open.empty())
                break;
        } else {
            // "<Foo>" loses its '>' here, while "<Foo a>" was already split before it; both put
            // "Foo" on the list.
            if (*args == '\0' && word[len - 1] == '>')
                word[len - 1] = '\0';
            open.emplace_back(word + 1);
        }
    }
    vk_varbuf_free(&vb);
    // An empty list means that the section's own closing tag was found. Names left over mean that
    // the source ended or failed first.
    if (result || open.empty())
        return result;
    if (rc != VKR_STATUS_EOF)
        return vk_pcfg_strerror(ctx->temp_pool, ctx->config_file, rc);
    return vkr_pstrcat(ctx->pool, "Expected </", open.back().c_str(),
                       "> before end of configuration", nullptr);
}

const char *vk_process_resource_config(vk_server *s, const char *fname, vk_config_node **conftree,
                                       vkr_pool *p, vkr_pool *ptemp)
{
    // With -C or -c the default file need not exist.
    if (has_command_line_directives()) {
        const char *standard = vk_server_root_relative(ptemp, SERVER_CONFIG_FILE);
        vkr_finfo finfo;
        // The link itself is examined and not its target, so a dangling link counts as present and
        // goes on to fail at the opening below.
        if (standard && strcmp(fname, standard) == 0 &&
            vkr_stat(&finfo, fname, VKR_FINFO_LINK, ptemp) != VKR_SUCCESS)
            return nullptr;
    }

    vk_config_file *cfp = nullptr;
    const vkr_status rv = vk_pcfg_openfile(&cfp, p, fname);
    if (rv != VKR_SUCCESS) {
        char buf[256];
        return vkr_psprintf(p, "Could not open configuration file %s: %s", fname,
                            vkr_strerror(rv, buf, sizeof buf));
    }
    vk_directive_ctx ctx = reading_ctx(s, cfp, p, ptemp);
    const char *error = vk_build_config(&ctx, p, ptemp, conftree);
    vk_cfg_closefile(cfp);
    // A failure without a directive, such as a read error, has no line to name and is passed on as
    // it is.
    if (error && ctx.err_directive)
        return vkr_psprintf(p, "Syntax error on line %d of %s: %s", ctx.err_directive->line_num,
                            ctx.err_directive->filename, error);
    return error;
}

// The three sources share conftree, so directives end up in the order pre-read, file, post-read.
// On return the commands flagged for execution on reading have run; other directives are only in
// the tree. A failure is logged before null is returned.
vk_server *vk_read_config(vk_process *process, vkr_pool *ptemp, const char *filename,
                          vk_config_node **conftree)
{
    vkr_pool *p = process->config_pool;
    vk_server *s = vk_init_server_config(process, p);
    if (!s)
        return nullptr;
    vk_init_vhost_config(p);

    const char *error = process_command_config(s, vk_server_pre_read_config, conftree, p, ptemp);
    if (error) {
        log_read_error(error);
        return nullptr;
    }

    const char *confname = vk_server_root_relative(p, filename);
    if (!confname) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_CRIT, VKR_STATUS_BAD_PATH, nullptr,
                     VK_LOGNO(00532) "Invalid config file path %s", filename);
        return nullptr;
    }
    error = vk_process_resource_config(s, confname, conftree, p, ptemp);
    if (error) {
        log_read_error(error);
        return nullptr;
    }

    // The check sees the effect of what ran while the file was read, but not of the post-read
    // directives, which come after it.
    error = vk_check_mpm();
    if (error) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_CRIT, 0, nullptr,
                     VK_LOGNO(00534) "%s: Configuration error: %s", vk_server_argv0, error);
        return nullptr;
    }

    error = process_command_config(s, vk_server_post_read_config, conftree, p, ptemp);
    if (error) {
        log_read_error(error);
        return nullptr;
    }
    return s;
}

// Resolves the markers for unset values, so the virtual hosts must have received their own
// directives before this runs; afterwards an inherited value looks the same as one set directly.
void vk_fixup_virtual_hosts(vkr_pool *p, vk_server *main_server)
{
    vk_core_reorder_directories(p, main_server);
    // Per-directory LogLevel merges onto the level of the server.
    vk_core_dir_conf(main_server->dir_defaults)->log_levels = &main_server->log;
    for (vk_server *virt = main_server->next; virt; virt = virt->next) {
        vk_merge_server_configs(p, main_server->module_config, virt->module_config);
        virt->dir_defaults =
            vk_merge_per_dir_configs(p, main_server->dir_defaults, virt->dir_defaults);
        if (!virt->admin)
            virt->admin = main_server->admin;
        // Zero means not set for the two timeouts. The keepalive fields use -1, which leaves 0 as
        // a setting: under a main server with 1, a 0 stays 0 and a -1 becomes 1.
        if (virt->timeout == 0)
            virt->timeout = main_server->timeout;
        if (virt->keepalive_timeout == 0)
            virt->keepalive_timeout = main_server->keepalive_timeout;
        if (virt->keepalive == -1)
            virt->keepalive = main_server->keepalive;
        if (virt->keepalive_max == -1)
            virt->keepalive_max = main_server->keepalive_max;
        vk_merge_log_config(&main_server->log, &virt->log);
        // The merge above assigned a new dir_defaults, so the pointer has to be set after it. It
        // must lead to this host's levels and not to those of the main server.
        vk_core_dir_conf(virt->dir_defaults)->log_levels = &virt->log;
        vk_core_reorder_directories(p, virt);
    }
}

// With the root "/srv/w", "conf/a.conf" becomes "/srv/w/conf/a.conf". A path that does not exist
// or holds a wildcard is still returned, so existence is left for the later opening to find out.
// Null means that no usable path could be formed, and callers have to test for it.
char *vk_server_root_relative(vkr_pool *p, const char *fname)
{
    char *path = nullptr;
    const vkr_status rv =
        vkr_filepath_merge(&path, vk_server_root, fname, VKR_FILEPATH_TRUENAME, p);
    if (path && (rv == VKR_SUCCESS || rv == ENOENT || rv == ENOTDIR || rv == VKR_STATUS_PATH_WILD))
        return path;
    return nullptr;
}

// Joins fname to the configured runtime directory, or to the default one under the server root if
// none is configured. Null can come from resolving that default as well as from the final merge.
char *vk_runtime_dir_relative(vkr_pool *p, const char *fname)
{
    const char *dir = vk_core_runtime_dir();
    if (!dir)
        dir = vk_server_root_relative(p, DEFAULT_REL_RUNTIMEDIR);
    if (!dir)
        return nullptr;
    char *path = nullptr;
    const vkr_status rv = vkr_filepath_merge(&path, dir, fname, VKR_FILEPATH_TRUENAME, p);
    if (path && (rv == VKR_SUCCESS || rv == ENOENT || rv == ENOTDIR || rv == VKR_STATUS_PATH_WILD))
        return path;
    return nullptr;
}

} // extern "C"
