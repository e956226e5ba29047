// Configuration sections as the handlers store them: paths, depths,
// patterns, where each vector goes, the order of <Directory> sections, the
// method masks of <Limit>, and what an override file may put in <If>.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server_test_process.h"
#include "vk_config.h"
#include "vk_core.h"
#include "vk_expr.h"
#include "vk_hooks.h"
#include "vk_http.h"
#include "vk_main.h"
#include "vk_request.h"

namespace {

// A cursor over a NUL-terminated string that it does not own. The string has to outlive the parse,
// which holds in run() because text lives until the call returns.
struct text_source {
    const char *at;
};

// Hands the config reader one character per call and moves the cursor on. The terminating NUL is
// the end of input, so an embedded NUL would cut the text short; at the end the cursor stays put
// and *ch is left unset.
vkr_status text_getch(char *ch, void *param)
{
    auto *src = static_cast<text_source *>(param);
    if (!*src->at)
        return VKR_STATUS_EOF;
    *ch = *src->at++;
    return VKR_SUCCESS;
}

// A directive that records the method mask it runs under.
std::vector<int64_t> seen;
// Pushes the mask in force at the moment the directive is executed, so the order of seen is the
// order of execution. Returning nullptr reports success.
const char *record_limited(vk_directive_ctx *ctx, void *)
{
    seen.push_back(ctx->limited);
    return nullptr;
}
const vk_directive_def probe_cmds[] = {
    VK_INIT_NO_ARGS("SeenLimited", record_limited, 0, VK_OVERRIDE_ALL, nullptr),
    VK_DIRECTIVE_END,
};
vk_module limit_probe_module = {VK_STANDARD_MODULE_STUFF("limit_probe.c"),
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                probe_cmds,
                                nullptr};

// Gives each test a freshly set up process and server with a private directory tmp holding an
// empty subdirectory a. Tests feed configuration text through run() and then look at the vectors
// the section handlers filled in.
class Sections : public ::testing::Test {
protected:
    vk_process process{};
    vkr_pool *pconf = nullptr;
    vkr_pool *ptemp = nullptr;
    vk_server *server = nullptr;
    std::string tmp;

    void SetUp() override
    {
        static const char *const argv[] = {"sections", nullptr};
        start_test_process(&process, argv);
        pconf = process.config_pool;
        ASSERT_EQ(vk_setup_prelinked_modules(&process), nullptr);
        ASSERT_EQ(vk_add_module(&limit_probe_module, pconf, "limit_probe_module"), nullptr);
        // The vector is global and outlives a test, so entries from an earlier test in the same
        // run would otherwise be counted.
        seen.clear();
        vkr_pool_create(&ptemp, pconf);
        vk_open_stderr_log(process.pool);
        vk_server_config_defines = vkr_array_make(process.pool, 2, sizeof(const char *));
        // Reading /dev/null yields a server with no directives of its own, so whatever a test
        // finds later came from its own run() calls.
        server = vk_read_config(&process, ptemp, "/dev/null", &vk_conftree);
        ASSERT_NE(server, nullptr);
        vk_conftree = nullptr;
        ASSERT_EQ(vk_run_pre_config(pconf, ptemp, ptemp), VK_OK);
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/vksectXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        ASSERT_EQ(vkr_dir_make((tmp + "/a").c_str(), VKR_FPROT_OS_DEFAULT, pconf), VKR_SUCCESS);
    }

    void TearDown() override
    {
        // The inner directory goes first, since a directory that is not empty cannot be removed.
        // Tests therefore have to delete whatever files they put into tmp or tmp/a.
        vkr_dir_remove((tmp + "/a").c_str(), pconf);
        vkr_dir_remove(tmp.c_str(), pconf);
        // The module object is static and SetUp adds it again for the next test, so it has to be
        // taken out of the module list here.
        vk_remove_module(&limit_probe_module);
        end_test_process(&process);
        // The array came from process.pool, so the global must not keep pointing at it after the
        // process has ended.
        vk_server_config_defines = nullptr;
    }

    // Execute text at server level, or as an override file (request-pool
    // parsing: one pool for both) with all overrides. "" or the error.
    std::string run(const std::string &text, bool override_file = false,
                    vk_config_vector *into = nullptr)
    {
        vk_directive_ctx ctx = vk_default_directive_ctx;
        ctx.server = server;
        ctx.temp_pool = ptemp;
        ctx.pool = override_file ? ptemp : pconf;
        ctx.override = override_file ? VK_OVERRIDE_ALL : VK_SERVER_CONTEXT;
        ctx.override_opts = VK_OVERRIDE_OPTS_ALL;
        // An override file belongs to a directory, here the made-up /srv/, which need not exist.
        // Server-level text has no such path.
        ctx.path = override_file ? vkr_pstrdup(ptemp, "/srv/") : nullptr;
        text_source src{text.c_str()};
        ctx.config_file =
            vk_pcfg_open_custom(ptemp, "test.conf", &src, text_getch, nullptr, nullptr);
        vk_config_node *tree = nullptr;
        // Parsing and execution are separate steps: this one builds the tree, and the walk below
        // runs it against the target vector. After a parse error the walk is skipped and that
        // error is the one returned.
        const char *error = vk_build_config(&ctx, ctx.pool, ptemp, &tree);
        if (!error)
            error = vk_walk_config(tree, &ctx, into ? into : server->dir_defaults);
        // Turning nullptr into an empty string lets tests compare the result with "" and print the
        // message when they fail.
        return error ? error : "";
    }

    // Looked up afresh on each call, so a test sees the order left by vk_core_reorder_directories
    // and not an earlier one.
    const vkr_array *directories() const { return vk_core_server_conf(server)->directory_sections; }

    // The index is not checked here. Callers assert the section count or the outcome of run()
    // first.
    const vk_core_dir_config *directory(int i) const
    {
        return vk_core_dir_conf(vkr_array_elts<vk_config_vector *>(directories())[i]);
    }
};

TEST_F(Sections, DirectoryPathsDepthsAndPatterns)
{
    ASSERT_EQ(run("<Directory " + tmp +
                  "/a>\n</Directory>\n"
                  "<Directory />\n</Directory>\n"
                  "<Directory \"" +
                  tmp + "/*\">\n</Directory>\n"),
              "");
    ASSERT_EQ(directories()->nelts, 3);
    // Three levels below the root (/tmp/vksect.../a): trailing slash, depth 4.
    EXPECT_EQ(directory(0)->section_path, tmp + "/a/");
    EXPECT_EQ(directory(0)->path_depth, 4u);
    EXPECT_FALSE(directory(0)->path_is_pattern);
    EXPECT_STREQ(directory(1)->section_path, "/");
    // The root is a special case of the depth count: "/" has one slash but depth 0, while
    // /tmp/vksect.../a/ has four slashes and depth 4.
    EXPECT_EQ(directory(1)->path_depth, 0u);
    EXPECT_TRUE(directory(2)->path_is_pattern);
    // A wildcard path is flagged as a pattern but has no compiled expression, which tells it apart
    // from the sections given as regular expressions.
    EXPECT_EQ(directory(2)->path_regex, nullptr);
}

TEST_F(Sections, DirectoriesSortPlainByDepthThenRegularExpressions)
{
    ASSERT_EQ(run("<DirectoryMatch \"^/x\">\n</DirectoryMatch>\n"
                  "<Directory /p/q/r>\n</Directory>\n"
                  "<Directory ~ \"^/y\">\n</Directory>\n"
                  "<Directory /p/q>\n</Directory>\n"
                  "<Directory /s/t>\n</Directory>\n"
                  "<Directory />\n</Directory>\n"),
              "");
    // run() only appends sections in the order they were written, as the previous test relies on.
    // Sorting is a step of its own and has to come before anything that expects shallow
    // directories first.
    vk_core_reorder_directories(ptemp, server);
    std::vector<std::string> order;
    for (int i = 0; i < directories()->nelts; ++i)
        order.emplace_back(directory(i)->section_path);
    // Written order is ^/x, /p/q/r, ^/y, /p/q, /s/t, /. The root moves to the front, and /p/q/ and
    // /s/t/ tie on depth and keep their written order ahead of the deeper /p/q/r/. The regular
    // expressions come last, also as written, whether they came from DirectoryMatch or from the ~
    // form.
    EXPECT_EQ(order, (std::vector<std::string>{"/", "/p/q/", "/s/t/", "/p/q/r/", "^/x", "^/y"}));
    EXPECT_NE(directory(4)->path_regex, nullptr);
}

TEST_F(Sections, WhereEachSectionIsStored)
{
    ASSERT_EQ(run("<Location /app>\n</Location>\n"
                  "<LocationMatch \"^/a+$\">\n</LocationMatch>\n"
                  "<Files \"*.txt\">\n</Files>\n"
                  "<Directory /srv>\n<Files x.html>\n</Files>\n"
                  "<If \"true\">\n</If>\n<ElseIf \"false\">\n</ElseIf>\n<Else>\n</Else>\n"
                  "</Directory>\n"),
              "");
    const vk_core_server_config *sconf = vk_core_server_conf(server);
    ASSERT_EQ(sconf->location_sections->nelts, 2);
    const auto *locations = vkr_array_elts<vk_config_vector *>(sconf->location_sections);
    EXPECT_STREQ(vk_core_dir_conf(locations[0])->section_path, "/app");
    // Unlike a directory, a location gets no trailing slash and its depth stays 0.
    EXPECT_EQ(vk_core_dir_conf(locations[0])->path_depth, 0u);
    EXPECT_NE(vk_core_dir_conf(locations[1])->path_regex, nullptr);

    // run() walked the tree against server->dir_defaults, so a Files section outside any Directory
    // ends up there. The one nested in /srv must not be counted here, hence exactly one entry.
    const vk_core_dir_config *defaults = vk_core_dir_conf(server->dir_defaults);
    ASSERT_NE(defaults->file_sections, nullptr);
    ASSERT_EQ(defaults->file_sections->nelts, 1);
    const vk_core_dir_config *files =
        vk_core_dir_conf(vkr_array_elts<vk_config_vector *>(defaults->file_sections)[0]);
    EXPECT_STREQ(files->section_path, "*.txt");
    EXPECT_TRUE(files->path_is_pattern);

    const vk_core_dir_config *dir = directory(0);
    ASSERT_NE(dir->file_sections, nullptr);
    EXPECT_EQ(dir->file_sections->nelts, 1);
    ASSERT_NE(dir->if_sections, nullptr);
    ASSERT_EQ(dir->if_sections->nelts, 3);
    const auto *ifs = vkr_array_elts<vk_config_vector *>(dir->if_sections);
    // The three conditions share one array in written order. That order matters, because ElseIf
    // and Else only have meaning relative to what precedes them.
    const int kinds[] = {VK_CONDITION_IF, VK_CONDITION_ELSEIF, VK_CONDITION_ELSE};
    for (int i = 0; i < 3; ++i) {
        const vk_core_dir_config *c = vk_core_dir_conf(ifs[i]);
        EXPECT_EQ(c->condition_kind, kinds[i]) << i;
        EXPECT_STREQ(c->section_path, "*If") << i;
        // Checks both directions at once: If and ElseIf must carry a parsed expression, and Else,
        // at index 2, must have none.
        EXPECT_EQ(c->condition_expr == nullptr, i == 2) << i;
    }
}

TEST_F(Sections, LimitNarrowsTheMethodMask)
{
    const auto bit = [](int method) { return int64_t(VK_METHOD_BIT << method); };
    ASSERT_EQ(run("<Directory /srv>\n<Limit GET POST>\nSeenLimited\n"
                  "<LimitExcept GET>\nSeenLimited\n</LimitExcept>\n</Limit>\n</Directory>\n"),
              "");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], bit(VK_M_GET) | bit(VK_M_POST));
    // Nested sections narrow the enclosing mask and do not replace it: {GET, POST} without GET
    // leaves POST alone. Were LimitExcept computed from all methods, many more bits would be set.
    EXPECT_EQ(seen[1], bit(VK_M_POST));

    // A name the registry does not know becomes an extension method.
    seen.clear();
    // The name has to be unknown beforehand, otherwise the lookup after run() would not show that
    // the Limit section registered it.
    ASSERT_EQ(vk_method_number_of("FROBNICATE"), VK_M_INVALID);
    ASSERT_EQ(run("<Directory /srv>\n<Limit FROBNICATE>\nSeenLimited\n</Limit>\n</Directory>\n"),
              "");
    const int number = vk_method_number_of("FROBNICATE");
    ASSERT_NE(number, VK_M_INVALID);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], bit(number));
}

TEST_F(Sections, OverrideFileConditionsAreRestricted)
{
    vk_config_vector *v = vk_create_per_dir_config(ptemp);
    // An override file is executed into a vector of its own, so the test prepares one with a core
    // record for /srv/, the same path that run() puts in the context.
    vk_set_core_module_config(v, vk_create_core_dir_config(ptemp, vkr_pstrdup(ptemp, "/srv/")));
    const std::string condition = "<If \"-f '/etc/hostname'\">\n</If>\n";
    EXPECT_EQ(run(condition, true, v),
              "Cannot parse condition clause: -f not available in restricted context");
    // The same text is accepted at server level, so the refusal above comes from the override
    // context and not from the expression itself.
    EXPECT_EQ(run(condition), "");
}

// ---- the walk caches ----

class WalkCaches : public Sections {
protected:
    // A request record with what the walks use.
    vk_request *request(const char *uri, vk_request *redirected_from = nullptr)
    {
        auto *r = static_cast<vk_request *>(vkr_pcalloc(ptemp, sizeof(vk_request)));
        r->pool = ptemp;
        r->server = server;
        r->notes = vkr_table_make(ptemp, 2);
        r->uri = vkr_pstrdup(ptemp, uri);
        // This link makes a redirect chain. The tests below depend on the walks finding the
        // earlier request's cached results through it; nullptr starts a new chain.
        r->redirect_prev = redirected_from;
        r->request_module_config = vk_create_request_config(ptemp);
        auto *conf = static_cast<vk_core_request_config *>(
            vkr_pcalloc(ptemp, sizeof(vk_core_request_config)));
        // One pointer slot per registered request note, so the array is long enough for any index
        // the registry has handed out.
        conf->notes =
            static_cast<void **>(vkr_pcalloc(ptemp, sizeof(void *) * vk_request_note_count()));
        vk_set_core_module_config(r->request_module_config, conf);
        r->dir_config = server->dir_defaults;
        return r;
    }

    void write(const std::string &path, const std::string &text)
    {
        // Mode "w" truncates an existing file, which lets a test replace contents under the same
        // name.
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    // Starts again from the server defaults, which drops any location or condition settings merged
    // earlier, so callers repeat those walks afterwards. A failed ASSERT leaves only this helper,
    // not the calling test.
    void walk_storage(vk_request *r, const std::string &file)
    {
        r->filename = vkr_pstrdup(ptemp, file.c_str());
        r->dir_config = server->dir_defaults;
        ASSERT_EQ(vk_directory_walk(r), VK_OK);
        ASSERT_EQ(vk_file_walk(r), VK_OK);
    }
};

TEST_F(WalkCaches, RedirectToTheSamePlaceGetsTheSameVector)
{
    const std::string file = tmp + "/a/f.txt";
    write(file, "f\n");
    ASSERT_EQ(run("<Directory " + tmp +
                  "/a>\nForceType text/a\n</Directory>\n"
                  "<Files f.txt>\nForceType text/f\n</Files>\n"
                  "<Location /app>\nForceType text/app\n</Location>\n"
                  "<If \"true\">\nForceType text/if\n</If>\n"),
              "");
    vk_core_reorder_directories(ptemp, server);

    vk_request *first = request("/app/f.txt");
    ASSERT_EQ(vk_location_walk(first), VK_OK);
    ASSERT_EQ(vk_if_walk(first), VK_OK);
    // Keeps the result of the first round, because walk_storage resets dir_config and the second
    // round then builds on the directory and file settings.
    vk_config_vector *before_storage = first->dir_config;
    walk_storage(first, file);
    ASSERT_EQ(vk_location_walk(first), VK_OK);
    ASSERT_EQ(vk_if_walk(first), VK_OK);
    // All four sections set the type. The condition wins because its walk runs last, over text/a,
    // text/f and text/app.
    EXPECT_STREQ(vk_core_dir_conf(first->dir_config)->forced_type, "text/if");

    vk_request *second = request("/app/f.txt", first);
    ASSERT_EQ(vk_location_walk(second), VK_OK);
    ASSERT_EQ(vk_if_walk(second), VK_OK);
    // Compares pointers, not contents: the redirect must reuse the merged vector. The first
    // request has since moved on to its final vector, so the result from before the storage walk
    // has to be remembered separately.
    EXPECT_EQ(second->dir_config, before_storage);
    walk_storage(second, file);
    ASSERT_EQ(vk_location_walk(second), VK_OK);
    ASSERT_EQ(vk_if_walk(second), VK_OK);
    EXPECT_EQ(second->dir_config, first->dir_config);

    // Somewhere else: a new merge.
    vk_request *third = request("/other/f.txt", first);
    ASSERT_EQ(vk_location_walk(third), VK_OK);
    // No Location section matches /other/f.txt, so nothing is merged and the request keeps the
    // very vector it started with, despite the cached match for /app.
    EXPECT_EQ(third->dir_config, server->dir_defaults);
    remove(file.c_str());
}

TEST_F(WalkCaches, APartlyMatchingRedirectMergesAgainFromWhatStillMatches)
{
    ASSERT_EQ(run("<Location /app>\nForceType text/app\nAcceptPathInfo On\n</Location>\n"
                  "<Location /app/x>\nForceType text/app-x\n</Location>\n"
                  "<Location /app/x/y>\nSetHandler deep\n</Location>\n"),
              "");
    // Uses EXPECT because ASSERT expands to a plain return, which does not compile in a lambda
    // that returns a value.
    const auto walk = [](vk_request *r) {
        EXPECT_EQ(vk_location_walk(r), VK_OK);
        return vk_core_dir_conf(r->dir_config);
    };
    vk_request *first = request("/app/x/y");
    // All three sections match. The type comes from /app/x, which overrides /app, the handler from
    // /app/x/y, and the path info setting from /app survives both later merges.
    const vk_core_dir_config *all = walk(first);
    EXPECT_STREQ(all->forced_type, "text/app-x");
    EXPECT_STREQ(all->forced_handler, "deep");
    EXPECT_EQ(all->path_info_mode, VK_REQ_ACCEPT_PATH_INFO);

    // Two of the three cached matches still apply.
    vk_request *second = request("/app/x/z", first);
    const vk_core_dir_config *two = walk(second);
    EXPECT_STREQ(two->forced_type, "text/app-x");
    // The handler came from the third section, which /app/x/z does not match. A value here would
    // mean that the cached merge of all three had been reused whole.
    EXPECT_EQ(two->forced_handler, nullptr);
    EXPECT_EQ(two->path_info_mode, VK_REQ_ACCEPT_PATH_INFO);

    // One, and then another one than before.
    vk_request *third = request("/app/q", second);
    const vk_core_dir_config *one = walk(third);
    EXPECT_STREQ(one->forced_type, "text/app");
    vk_request *fourth = request("/app/x/y", third);
    // The cache now holds the single match for /app/q, so the walk has to go beyond it and merge
    // the two deeper sections again.
    const vk_core_dir_config *again = walk(fourth);
    EXPECT_STREQ(again->forced_type, "text/app-x");
    EXPECT_STREQ(again->forced_handler, "deep");
    // The records the earlier requests got are left as they were.
    EXPECT_STREQ(two->forced_type, "text/app-x");
    // Earlier requests still point to their vectors, so a later merge must build a new one and not
    // write into a cached one.
    EXPECT_EQ(two->forced_handler, nullptr);
    EXPECT_STREQ(one->forced_type, "text/app");
}

TEST_F(WalkCaches, TheWalkedFileOpensWithoutLinksWhereLinksAreRefused)
{
    const std::string dir = tmp + "/a", file = dir + "/f.txt", moved = tmp + "/moved";
    write(file, "checked\n");
    write(tmp + "/other.txt", "other\n");
    // Links are refused throughout tmp except below tmp/follow, where the deeper section turns
    // them on again. The sort below puts the shallower section first, so the deeper one has the
    // last word.
    ASSERT_EQ(run("<Directory " + tmp +
                  ">\nOptions None\n</Directory>\n"
                  "<Directory " +
                  tmp + "/follow>\nOptions FollowSymLinks\n</Directory>\n"),
              "");
    vk_core_reorder_directories(ptemp, server);
    // n is the buffer size going in and the number of bytes read coming out. A single read is
    // enough for these short files.
    const auto read_all = [](vkr_file *f) {
        char buf[64];
        size_t n = sizeof buf;
        vkr_file_read(f, buf, &n);
        return std::string(buf, n);
    };

    vk_request *r = request("/a/f.txt");
    walk_storage(r, file);
    ASSERT_EQ(r->file_info.filetype, VKR_REG);

    // The file is swapped for a link after the walk: the handler still
    // gets the file the walk checked.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink((tmp + "/other.txt").c_str(), file.c_str()), 0);
    vkr_file *f = nullptr;
    ASSERT_EQ(vk_open_request_file(r, VKR_FOPEN_READ, &f), VKR_SUCCESS);
    // The name now leads to other.txt and the original has been unlinked, so this text can only
    // come from a file held open since the walk.
    EXPECT_EQ(read_all(f), "checked\n");

    // Opened again, the link, or one in place of a directory on the way,
    // is refused where opening by name would follow it.
    EXPECT_EQ(vk_open_request_file(r, VKR_FOPEN_READ, &f), ELOOP);
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), dir.c_str()), 0);
    write(moved + "/f.txt", "moved\n");
    // The real directory now sits at moved and a link stands in its place, so f.txt itself is a
    // regular file again. The exact error for a link along the way is left open, unlike ELOOP
    // above.
    EXPECT_NE(vk_open_request_file(r, VKR_FOPEN_READ, &f), VKR_SUCCESS);
    // A plain open of the same path succeeds, which shows that the file is reachable and that the
    // refusal was due to the link.
    ASSERT_EQ(vkr_file_open(&f, file.c_str(), VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, ptemp),
              VKR_SUCCESS);
    EXPECT_EQ(read_all(f), "moved\n");

    // Where links are followed, the name is opened as it is.
    ASSERT_EQ(vkr_dir_make((tmp + "/follow").c_str(), VKR_FPROT_OS_DEFAULT, ptemp), VKR_SUCCESS);
    ASSERT_EQ(symlink((tmp + "/other.txt").c_str(), (tmp + "/follow/l.txt").c_str()), 0);
    vk_request *followed = request("/follow/l.txt");
    walk_storage(followed, tmp + "/follow/l.txt");
    ASSERT_EQ(vk_open_request_file(followed, VKR_FOPEN_READ, &f), VKR_SUCCESS);
    EXPECT_EQ(read_all(f), "other\n");

    unlink((tmp + "/follow/l.txt").c_str());
    rmdir((tmp + "/follow").c_str());
    // By now dir is a symbolic link, so it takes unlink and not rmdir, and the real directory is
    // removed under its new name below.
    unlink(dir.c_str());
    unlink((moved + "/f.txt").c_str());
    rmdir(moved.c_str());
    unlink((tmp + "/other.txt").c_str());
    // The fixture removes tmp/a.
    mkdir(dir.c_str(), 0755);
}

// Changes the file between calls, so the contents that come back show whether it was read again or
// taken from the cache.
TEST_F(WalkCaches, AnOverrideFileIsReadOncePerRequestChain)
{
    const std::string dir = tmp + "/a/";
    write(dir + ".htaccess", "ForceType text/first\n");
    vk_request *r = request("/a/");
    vk_config_vector *found = nullptr;
    ASSERT_EQ(vk_parse_htaccess(&found, r, VK_OVERRIDE_FILEINFO, VK_OVERRIDE_OPTS_ALL, nullptr,
                                dir.c_str(), ".htaccess"),
              VK_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(vk_core_dir_conf(found)->forced_type, "text/first");

    write(dir + ".htaccess", "ForceType text/second\n");
    vk_config_vector *again = nullptr;
    ASSERT_EQ(vk_parse_htaccess(&again, r, VK_OVERRIDE_FILEINFO, VK_OVERRIDE_OPTS_ALL, nullptr,
                                dir.c_str(), ".htaccess"),
              VK_OK);
    // The same directory, file name and permissions give the same vector, although the file on
    // disk already says text/second.
    EXPECT_EQ(again, found);
    // Other permissions are another entry: the file is read again.
    vk_config_vector *other = nullptr;
    ASSERT_EQ(vk_parse_htaccess(&other, r, VK_OVERRIDE_ALL, VK_OVERRIDE_OPTS_ALL, nullptr,
                                dir.c_str(), ".htaccess"),
              VK_OK);
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(vk_core_dir_conf(other)->forced_type, "text/second");
    // Needed before TearDown, which can remove tmp/a only when it is empty.
    remove((dir + ".htaccess").c_str());

    // No file at all is remembered too.
    vk_config_vector *none = nullptr;
    // A missing override file is not an error: the call returns VK_OK and there is simply no
    // vector to merge.
    ASSERT_EQ(vk_parse_htaccess(&none, r, VK_OVERRIDE_FILEINFO, VK_OVERRIDE_OPTS_ALL, nullptr,
                                (tmp + "/").c_str(), ".none"),
              VK_OK);
    EXPECT_EQ(none, nullptr);
}

} // namespace
