// The configuration reader and tree builder. The input is configuration
// text, read as a source the way the server reads its files (line by line)
// and again character by character, each time into a throwaway pool.
//
// The directives that act while reading run for real, confined to a scratch
// server root: Include and IncludeOptional take relative paths only (the
// root holds a few small files, one including itself), and LoadModule,
// LoadFile and ServerRoot are left out, since loading code or moving the
// root out of the scratch directory is no business of a parser test.
//
// Beyond not crashing: the tree is well linked, and both ways of reading
// agree on it when the text has no NUL or CR (where they differ on purpose).
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "harness.h"
#include "vk_config.h"
#include "vk_log.h"
#include "vk_main.h"

namespace {

struct text_source {
    const char *data;
    size_t size;
    size_t pos;
};

vkr_status source_getch(char *ch, void *param)
{
    auto *src = static_cast<text_source *>(param);
    if (src->pos >= src->size)
        return VKR_STATUS_EOF;
    *ch = src->data[src->pos++];
    return VKR_SUCCESS;
}

// Like reading a line from a file: up to and including the line feed, at
// most bufsiz - 1 bytes, NUL-terminated.
vkr_status source_getstr(void *buf, size_t bufsiz, void *param)
{
    auto *src = static_cast<text_source *>(param);
    if (bufsiz == 0)
        return EINVAL;
    if (src->pos >= src->size)
        return VKR_STATUS_EOF;
    auto *out = static_cast<char *>(buf);
    size_t n = 0;
    while (n + 1 < bufsiz && src->pos < src->size) {
        const char c = src->data[src->pos++];
        out[n++] = c;
        if (c == '\n')
            break;
    }
    out[n] = '\0';
    return VKR_SUCCESS;
}

// ---- the confined directive tables ----

struct original_handler {
    const char *name;
    vk_directive_fn fn;
};
std::vector<original_handler> include_handlers;

const char *confined_include(vk_directive_ctx *ctx, void *config, const char *word)
{
    if (word[0] == '/' || strstr(word, ".."))
        return "Include outside the scratch server root is not followed here";
    for (const original_handler &h : include_handlers)
        if (strcasecmp(h.name, ctx->cmd->name) == 0)
            return h.fn.take1(ctx, config, word);
    return "Include handler missing";
}

bool left_out(const char *name)
{
    static const char *const names[] = {"LoadModule", "LoadFile", "ServerRoot"};
    for (const char *n : names)
        if (strcasecmp(n, name) == 0)
            return true;
    return false;
}

// Replace each built-in module's table by a copy with the confinements;
// must run before the modules are added, which is when their directives
// are entered into the name table.
void confine_directive_tables()
{
    static std::deque<std::vector<vk_directive_def>> tables;
    for (vk_module **m = vk_prelinked_modules; *m; ++m) {
        if (!(*m)->directives)
            continue;
        std::vector<vk_directive_def> &copy = tables.emplace_back();
        for (const vk_directive_def *d = (*m)->directives; d->name; ++d) {
            if (left_out(d->name))
                continue;
            vk_directive_def entry = *d;
            if (strcasecmp(d->name, "Include") == 0 ||
                strcasecmp(d->name, "IncludeOptional") == 0) {
                if (d->args_how != VK_ARGS_ONE)
                    fuzz::fail("Include no longer takes one word");
                include_handlers.push_back({d->name, d->handler});
                entry.handler.take1 = confined_include;
            }
            copy.push_back(entry);
        }
        copy.push_back(VK_DIRECTIVE_END);
        (*m)->directives = copy.data();
    }
}

// ---- the process ----

vk_process process{};
vk_server *server = nullptr;

void make_server_root(const std::string &root)
{
    mkdir(root.c_str(), 0700);
    mkdir((root + "/conf.d").c_str(), 0700);
    fuzz::write_file(root + "/inc.conf", "Define FROM_INCLUDE yes\n"
                                         "Included ${FROM_INCLUDE}\n"
                                         "<IfDefine FROM_INCLUDE>\n"
                                         "Inside \"a b\" 'c'\n"
                                         "</IfDefine>\n");
    fuzz::write_file(root + "/conf.d/a.conf", "<Directory /a>\nA 1 \\\n  2\n</Directory>\n");
    fuzz::write_file(root + "/conf.d/b.conf",
                     "B ${VK_FUZZ_ENV}\n<IfModule core.c>\nC\n</IfModule>\n");
    fuzz::write_file(root + "/loop.conf", "Include loop.conf\n");
    fuzz::write_file(root + "/open.conf", "<Directory /x>\nOpen\n");
    fuzz::write_file(root + "/close.conf", "</Directory>\n");
}

void start()
{
    vkr_pool *pool = fuzz::process_pool();
    vkr_pool_create(&process.config_pool, pool);
    process.pool = pool;
    static const char *const argv[] = {"config-fuzz", nullptr};
    process.argc = 1;
    process.argv = argv;
    process.short_name = "config-fuzz";
    vk_pglobal = pool;
    vk_default_loglevel = VK_LOG_EMERG;
    setenv("VK_FUZZ_ENV", "from-environment", 1);

    confine_directive_tables();
    if (const char *error = vk_setup_prelinked_modules(&process))
        fuzz::fail("module setup", error);

    const std::string root = fuzz::scratch_dir() + "/root";
    make_server_root(root);
    vk_server_root = vkr_pstrdup(pool, root.c_str());
    vk_server_config_defines = vkr_array_make(pool, 2, sizeof(const char *));
    vkr_pool *ptemp = nullptr;
    vkr_pool_create(&ptemp, process.config_pool);
    server = vk_read_config(&process, ptemp, "/dev/null", &vk_conftree);
    if (!server)
        fuzz::fail("reading the empty configuration");
    vk_conftree = nullptr;
    vkr_pool_destroy(ptemp);
}

// ---- reading ----

struct reading {
    vkr_pool *pool;
    const char *error;
    vk_config_node *tree;
};

reading read(const uint8_t *data, size_t size, bool by_line)
{
    reading r{};
    vkr_pool_create(&r.pool, process.config_pool);
    vkr_pool *ptemp = nullptr;
    vkr_pool_create(&ptemp, r.pool);
    auto *src = static_cast<text_source *>(vkr_pcalloc(r.pool, sizeof(text_source)));
    *src = {reinterpret_cast<const char *>(data), size, 0};
    vk_config_file *cfp = vk_pcfg_open_custom(r.pool, "fuzz.conf", src, source_getch,
                                              by_line ? source_getstr : nullptr, nullptr);
    vk_directive_ctx ctx = vk_default_directive_ctx;
    ctx.config_file = cfp;
    ctx.pool = r.pool;
    ctx.temp_pool = ptemp;
    ctx.server = server;
    ctx.override = VK_SERVER_CONTEXT;
    r.error = vk_build_config(&ctx, r.pool, ptemp, &r.tree);
    vk_cfg_closefile(cfp);
    return r;
}

std::string describe(const vk_config_node *n)
{
    return std::string(n->directive ? n->directive : "(null)") + " " +
           (n->args ? n->args : "(null)");
}

// Parent links and the top level's last-node shortcut; iterative, since a
// tree may be deep.
void check_links(const vk_config_node *tree)
{
    if (!tree)
        return;
    const vk_config_node *top_last = tree;
    while (top_last->next)
        top_last = top_last->next;
    fuzz::check(!tree->last || tree->last == top_last, "the top level's last node is not its last");

    std::vector<const vk_config_node *> todo{tree};
    size_t visited = 0;
    while (!todo.empty()) {
        const vk_config_node *first = todo.back();
        todo.pop_back();
        for (const vk_config_node *n = first; n; n = n->next) {
            if (++visited > (1u << 24))
                fuzz::fail("the tree has a cycle");
            fuzz::check(n->directive && n->args, "a node without directive or arguments");
            fuzz::check(n->parent == first->parent, "siblings with different parents", describe(n));
            if (n->first_child) {
                fuzz::check(n->first_child->parent == n, "a child that does not point back",
                            describe(n));
                todo.push_back(n->first_child);
            }
        }
    }
}

// The tree as lines of depth, directive and arguments, in document order.
std::vector<std::string> flatten(const vk_config_node *tree)
{
    std::vector<std::string> lines;
    std::vector<std::pair<const vk_config_node *, size_t>> todo;
    if (tree)
        todo.emplace_back(tree, 0);
    while (!todo.empty()) {
        auto [n, depth] = todo.back();
        todo.pop_back();
        lines.push_back(std::to_string(depth) + " " + describe(n));
        if (n->next)
            todo.emplace_back(n->next, depth);
        if (n->first_child)
            todo.emplace_back(n->first_child, depth + 1);
    }
    return lines;
}

struct outcome {
    bool failed;
    std::string error;
    std::vector<std::string> tree;
};

// One reading, checked and flattened; its pool is gone afterwards, and with
// it whatever Define did, so the next reading starts from the same state.
outcome read_and_check(const uint8_t *data, size_t size, bool by_line)
{
    const reading r = read(data, size, by_line);
    outcome out{r.error != nullptr, r.error ? r.error : "", {}};
    if (!r.error) {
        check_links(r.tree);
        out.tree = flatten(r.tree);
    }
    vkr_pool_destroy(r.pool);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const outcome by_line = read_and_check(data, size, true);
    const outcome by_char = read_and_check(data, size, false);
    if (memchr(data, '\0', size) || memchr(data, '\r', size))
        return 0;
    if (by_line.failed != by_char.failed)
        fuzz::fail(by_line.failed ? "only the line reading fails"
                                  : "only the character reading fails",
                   by_line.failed ? by_line.error : by_char.error);
    if (by_line.tree != by_char.tree) {
        size_t i = 0;
        while (i < by_line.tree.size() && i < by_char.tree.size() &&
               by_line.tree[i] == by_char.tree[i])
            ++i;
        fuzz::fail("the two readings build different trees",
                   (i < by_line.tree.size() ? by_line.tree[i] : "(end)") + " | " +
                       (i < by_char.tree.size() ? by_char.tree[i] : "(end)"));
    }
    return 0;
}
