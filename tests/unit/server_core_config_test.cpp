// The core configuration records: what the directives store, how a
// section's record merges over the one it inherits from, the server merge,
// and the section lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server_test_process.h"
#include "vk_config.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_main.h"

// The chain merge of the walks (server/server_internal.h).
extern "C" vk_config_vector *vk_merge_chain_start(vkr_pool *p, const vk_config_vector *first);
// Lays overlay over a chain begun with vk_merge_chain_start, changing the chain's own record.
// Sections must be added from the outermost to the innermost, as each one wins over those before
// it.
extern "C" void vk_merge_chain_add(vkr_pool *p, vk_config_vector *chain,
                                   const vk_config_vector *overlay);

namespace {

// A reading position in a text owned by the caller, which must stay alive while the configuration
// is read.
struct text_source {
    const char *at;
};

// Hands the configuration reader one character at a time. At the terminating null it reports the
// end without moving on, so further calls report the end again.
vkr_status text_getch(char *ch, void *param)
{
    auto *src = static_cast<text_source *>(param);
    if (!*src->at)
        return VKR_STATUS_EOF;
    *ch = *src->at++;
    return VKR_SUCCESS;
}

// Chooses the context in which apply() runs its text: the permission bits, the pool and whether
// there is a section path.
enum class where { server, section, override_file };

// Runs real directive text through the parser and the tree walk, then inspects the core records
// and what merging them gives. SetUp brings up a server from an empty configuration; section()
// makes a record, apply() fills it and merge() lays one over another. Merged records may share
// tables and lists with their inputs, so the tests check both which pointers are shared and that
// the inputs keep their contents.
class CoreConfig : public ::testing::Test {
protected:
    vk_process process{};
    vkr_pool *pconf = nullptr;
    vkr_pool *ptemp = nullptr;
    vk_server *server = nullptr;

    void SetUp() override
    {
        static const char *const argv[] = {"core_config", nullptr};
        start_test_process(&process, argv);
        pconf = process.config_pool;
        // The prelinked modules, the temporary pool, the log and the array of defines are all in
        // place before vk_read_config runs, and the pre-config hooks come after it.
        ASSERT_EQ(vk_setup_prelinked_modules(&process), nullptr);
        vkr_pool_create(&ptemp, pconf);
        vk_open_stderr_log(process.pool);
        // This global points into the pool of the current test's process, so TearDown resets it
        // and the next test makes its own.
        vk_server_config_defines = vkr_array_make(process.pool, 2, sizeof(const char *));
        // Reading /dev/null yields an empty configuration, so the server starts with nothing but
        // built-in defaults.
        server = vk_read_config(&process, ptemp, "/dev/null", &vk_conftree);
        ASSERT_NE(server, nullptr);
        vk_conftree = nullptr;
        ASSERT_EQ(vk_run_pre_config(pconf, ptemp, ptemp), VK_OK);
    }

    void TearDown() override
    {
        end_test_process(&process);
        vk_server_config_defines = nullptr;
    }

    // A vector with a fresh core record for a section at path.
    vk_config_vector *section(const char *path = "/srv/site")
    {
        // The core slot is filled with a record made for path. The path is copied into pconf, so
        // the caller's string need not last.
        vk_config_vector *v = vk_create_per_dir_config(pconf);
        vk_set_core_module_config(v, vk_create_core_dir_config(pconf, vkr_pstrdup(pconf, path)));
        return v;
    }

    // Execute configuration text into vector as it would run at server
    // level, in a section, or in an override file (with the given
    // AllowOverride and Options permissions). Returns the error or "".
    std::string apply(vk_config_vector *vector, const char *text, where w = where::section,
                      int overrides = VK_OVERRIDE_ALL, int override_opts = VK_OVERRIDE_OPTS_ALL,
                      vkr_table *override_list = nullptr)
    {
        vk_directive_ctx ctx = vk_default_directive_ctx;
        ctx.server = server;
        ctx.temp_pool = ptemp;
        // Override file text is processed in the temporary pool, while server and section text
        // goes into the configuration pool that the merged records also use.
        ctx.pool = w == where::override_file ? ptemp : pconf;
        // A directive is accepted or refused by comparing its allowed places with these bits. The
        // overrides argument counts for override files alone; the other two places have fixed
        // bits.
        ctx.override = w == where::server    ? VK_SERVER_CONTEXT
                       : w == where::section ? VK_DIR_SECTION_CONTEXT
                                             : overrides;
        ctx.override_opts = override_opts;
        ctx.override_list = override_list;
        // Outside server level the path comes from the core record in vector, so vector must
        // already hold one, as those from section() do.
        ctx.path = w == where::server ? nullptr : vk_core_dir_conf(vector)->section_path;
        text_source src{text};
        // The reader keeps a pointer to src, a local variable, so the file must not be used after
        // apply() returns. Both the parse and the walk finish before that.
        ctx.config_file =
            vk_pcfg_open_custom(ptemp, "test.conf", &src, text_getch, nullptr, nullptr);
        vk_config_node *tree = nullptr;
        // Errors can come from either step. The walk runs only when the tree was built, and the
        // first error is what the caller gets.
        const char *error = vk_build_config(&ctx, ctx.pool, ptemp, &tree);
        if (!error)
            error = vk_walk_config(tree, &ctx, vector);
        return error ? error : "";
    }

    // Merges into a result taken from pconf, with base as the inherited side and overlay as the
    // winning one.
    vk_core_dir_config *merge(vk_config_vector *base, vk_config_vector *overlay)
    {
        return static_cast<vk_core_dir_config *>(
            vk_merge_core_dir_configs(pconf, vk_core_dir_conf(base), vk_core_dir_conf(overlay)));
    }
};

// Marks an expectation to be skipped. A case therefore cannot ask for the value -1 itself.
constexpr int no_check = -1;

// Up to three layers of configuration text, applied from the outside in, with the option bits or
// entity tag bits that should result.
struct merge_case {
    const char *name;
    const char *base;    // server defaults
    const char *overlay; // a section
    const char *third;   // a section inside it, or NULL
    int options;         // expected, or no_check
    int64_t etag;        // expected, or no_check
};

// Words with + or - change what is inherited, while plain words replace it. In "relative words
// stack", Indexes becomes ExecCGI after "+ExecCGI -Indexes", and "+MultiViews" then gives ExecCGI
// and MultiViews. In "etag plus", INode becomes INode and Size, and "-INode" leaves Size. In
// "absolute forgets earlier relative", the plain FollowSymLinks drops the +Indexes before it.
const merge_case merge_cases[] = {
    {"plus under absolute", "Options FollowSymLinks", "Options +Indexes", nullptr,
     VK_OPT_SYM_LINKS | VK_OPT_INDEXES, no_check},
    {"absolute replaces", "Options FollowSymLinks", "Options Indexes", nullptr, VK_OPT_INDEXES,
     no_check},
    {"defaults follow links", "", "", nullptr, VK_OPT_UNSET | VK_OPT_SYM_LINKS, no_check},
    {"noexec takes exec away", "Options Includes", "Options +IncludesNOEXEC", nullptr,
     VK_OPT_INCLUDES, no_check},
    {"minus removes inherited", "Options All", "Options -FollowSymLinks", nullptr,
     VK_OPT_ALL & ~VK_OPT_SYM_LINKS, no_check},
    {"relative words stack", "Options Indexes", "Options +ExecCGI -Indexes", "Options +MultiViews",
     VK_OPT_EXECCGI | VK_OPT_MULTI, no_check},
    {"None then plus", "Options All", "Options None +Indexes", nullptr, VK_OPT_INDEXES, no_check},
    {"absolute forgets earlier relative", "Options None",
     "Options +Indexes\nOptions FollowSymLinks", "Options +ExecCGI",
     VK_OPT_SYM_LINKS | VK_OPT_EXECCGI, no_check},
    {"etag minus", "FileETag MTime Size", "FileETag -MTime", nullptr, no_check, VK_ETAG_SIZE},
    {"etag plus", "FileETag INode", "FileETag +Size", "FileETag -INode", no_check, VK_ETAG_SIZE},
    {"etag absolute", "FileETag All", "FileETag None", nullptr, no_check, VK_ETAG_NONE},
    {"etag plus over none", "FileETag None", "FileETag +MTime", nullptr, no_check, VK_ETAG_MTIME},
    {"etag absolute list", "FileETag Size", "FileETag INode LastModified", nullptr, no_check,
     VK_ETAG_INODE | VK_ETAG_MTIME},
    {"etag inherited", "FileETag LMTime", "", nullptr, no_check, VK_ETAG_MTIME},
};

TEST_F(CoreConfig, MergeOptionsAndEntityTags)
{
    for (const merge_case &c : merge_cases) {
        SCOPED_TRACE(c.name);
        vk_config_vector *base = vk_create_per_dir_config(pconf);
        // The base is built like server defaults: a record without a path, filled at server level.
        // The overlay is an ordinary section.
        vk_set_core_module_config(base, vk_create_core_dir_config(pconf, nullptr));
        ASSERT_EQ(apply(base, c.base, where::server), "");
        vk_config_vector *overlay = section("/srv");
        ASSERT_EQ(apply(overlay, c.overlay), "");
        vk_core_dir_config *merged = merge(base, overlay);
        // A sealed overlay (as a finished section is) merges to the same.
        vk_core_dir_config sealed = *vk_core_dir_conf(overlay);
        // A copy is sealed, so that the overlay itself stays unsealed for the chain merge further
        // down.
        vk_core_dir_config_seal(&sealed);
        vk_core_dir_config by_groups = *static_cast<vk_core_dir_config *>(
            vk_merge_core_dir_configs(pconf, vk_core_dir_conf(base), &sealed));
        // The two merges may differ in merge_groups, so it is made equal before the comparison.
        // The memcmp compares pointers and not what they point to, which is enough here because
        // the texts set only options and entity tags.
        by_groups.merge_groups = merged->merge_groups;
        EXPECT_EQ(memcmp(&by_groups, merged, sizeof *merged), 0);
        // A snapshot taken before the chain starts shows whether merging in place wrote through to
        // the record the chain began with.
        const vk_core_dir_config base_before = *vk_core_dir_conf(base);
        vk_config_vector *chain = vk_merge_chain_start(pconf, base);
        vk_merge_chain_add(pconf, chain, overlay);
        if (c.third) {
            vk_config_vector *inner = section("/srv/inner");
            ASSERT_EQ(apply(inner, c.third), "");
            // The inner section goes over the result so far, not over the base, which is the same
            // order in which the chain takes it.
            merged = static_cast<vk_core_dir_config *>(
                vk_merge_core_dir_configs(pconf, merged, vk_core_dir_conf(inner)));
            vk_merge_chain_add(pconf, chain, inner);
        }
        // Merging in place along a chain gives the same record and leaves
        // the first one as it was.
        EXPECT_EQ(memcmp(vk_core_dir_conf(chain), merged, sizeof *merged), 0);
        EXPECT_EQ(memcmp(vk_core_dir_conf(base), &base_before, sizeof base_before), 0);
        if (c.options != no_check) {
            // The unset mark is compared apart from the option bits. It survives only when no
            // layer has an Options line, as in "defaults follow links"; there the result still
            // follows symbolic links.
            EXPECT_EQ(merged->options & ~VK_OPT_UNSET, c.options & ~VK_OPT_UNSET);
            EXPECT_EQ(merged->options & VK_OPT_UNSET, c.options & VK_OPT_UNSET);
        }
        if (c.etag != no_check) {
            EXPECT_EQ(merged->etag_components, static_cast<uint64_t>(c.etag));
        }
    }
}

TEST_F(CoreConfig, MergeErrorDocuments)
{
    // The table is indexed by a status code's place in the server's list, not by the code itself.
    // The 4xx codes start at 39 and the 5xx codes at 71, so 404 is at 39 + 4 = 43 and 502 at 71 +
    // 2 = 73.
    constexpr int not_found = 39 + 4, internal_error = 71, forbidden = 39 + 3;
    vk_config_vector *base = section("/srv");
    ASSERT_EQ(apply(base, "ErrorDocument 404 /missing.html\nErrorDocument 403 /no.html"), "");
    vk_config_vector *overlay = section("/srv/app");
    ASSERT_EQ(apply(overlay, "ErrorDocument 500 \"Oops, it broke\"\nErrorDocument 403 default"),
              "");
    const vk_core_dir_config *merged = merge(base, overlay);
    ASSERT_NE(merged->error_documents, nullptr);
    EXPECT_STREQ(merged->error_documents[not_found], "/missing.html");
    // A leading quote marks the entry as message text and not a path or URL. The closing quote of
    // the directive is dropped.
    EXPECT_STREQ(merged->error_documents[internal_error], "\"Oops, it broke");
    // The word default is stored as a marker compared by address. Because it is not null, it wins
    // over the inherited /no.html, where a null entry would let that through.
    EXPECT_EQ(merged->error_documents[forbidden], vk_error_document_default);
    // The base keeps its own table.
    EXPECT_EQ(vk_core_dir_conf(base)->error_documents[internal_error], nullptr);
    EXPECT_STREQ(vk_core_dir_conf(base)->error_documents[forbidden], "/no.html");

    // Only one side has a table: it is used as it is.
    vk_config_vector *empty = section("/srv/empty");
    // With a table on one side only, the result points to that same table and no copy is made.
    // Writing to it after a merge would change both records.
    EXPECT_EQ(merge(base, empty)->error_documents, vk_core_dir_conf(base)->error_documents);
    EXPECT_EQ(merge(empty, overlay)->error_documents, vk_core_dir_conf(overlay)->error_documents);

    // A one-word document is a message; a URL is kept, except for 401.
    vk_config_vector *v = section("/x");
    ASSERT_EQ(apply(v, "ErrorDocument 410 Gone\nErrorDocument 502 http://up.example/\n"
                       "ErrorDocument 401 http://login.example/"),
              "");
    EXPECT_STREQ(vk_core_dir_conf(v)->error_documents[39 + 10], "\"Gone");
    EXPECT_STREQ(vk_core_dir_conf(v)->error_documents[71 + 2], "http://up.example/");
    // For 401 the directive succeeds but stores nothing, so the entry stays null.
    EXPECT_EQ(vk_core_dir_conf(v)->error_documents[39 + 1], nullptr);
}

TEST_F(CoreConfig, MergeSectionListsAndServers)
{
    vk_config_vector *a = section("/a"), *b = section("/b"), *c = section("/c");
    vk_config_vector *base = section("/srv"), *overlay = section("/srv/x");
    // One section in the base and two in the overlay show the order of the merged list: inherited
    // sections first, then the overlay's in the order they were added.
    vk_add_file_conf(pconf, vk_core_dir_conf(base), a);
    vk_add_file_conf(pconf, vk_core_dir_conf(overlay), b);
    vk_add_file_conf(pconf, vk_core_dir_conf(overlay), c);
    const vk_core_dir_config *merged = merge(base, overlay);
    ASSERT_EQ(merged->file_sections->nelts, 3);
    const auto *files = vkr_array_elts<vk_config_vector *>(merged->file_sections);
    EXPECT_EQ(files[0], a);
    EXPECT_EQ(files[1], b);
    EXPECT_EQ(files[2], c);
    // The base still counts one section, so the joined list is a new array and not the base's
    // array grown in place.
    EXPECT_EQ(vk_core_dir_conf(base)->file_sections->nelts, 1);
    EXPECT_EQ(merge(section(), overlay)->file_sections, vk_core_dir_conf(overlay)->file_sections);

    // A virtual host's <Directory> sections follow the main server's.
    vk_server virt{};
    // The mark must be set before the record is created: for a virtual host, the document root and
    // the accept filters are left null so that the merge can take them from the main server.
    virt.is_virtual = 1;
    auto *main_conf = vk_core_server_conf(server);
    auto *virt_conf =
        static_cast<vk_core_server_config *>(vk_create_core_server_config(pconf, &virt));
    EXPECT_EQ(virt_conf->document_root, nullptr);
    EXPECT_EQ(virt_conf->accept_filters, nullptr);
    vk_add_per_dir_conf(server, a);
    // The host exists only as a bare record here, so its section is pushed straight onto the list,
    // while the main server's goes in through vk_add_per_dir_conf.
    vkr_array_push_as<vk_config_vector *>(virt_conf->directory_sections) = b;
    virt_conf->trace_mode = VK_TRACE_DISABLE;
    virt_conf->redirect_depth_limit = 5;
    auto *merged_server = static_cast<vk_core_server_config *>(
        vk_merge_core_server_configs(pconf, main_conf, virt_conf));
    ASSERT_EQ(merged_server->directory_sections->nelts, 2);
    EXPECT_EQ(vkr_array_elts<vk_config_vector *>(merged_server->directory_sections)[0], a);
    EXPECT_EQ(vkr_array_elts<vk_config_vector *>(merged_server->directory_sections)[1], b);
    // What the host leaves unset comes from the main server, with the accept filters shared by
    // pointer. Its own trace mode and redirect depth win.
    EXPECT_STREQ(merged_server->document_root, main_conf->document_root);
    EXPECT_STREQ(merged_server->override_file_names, ".htaccess");
    EXPECT_EQ(merged_server->accept_filters, main_conf->accept_filters);
    EXPECT_STREQ(vkr_table_get(merged_server->accept_filters, "https"), "data");
    EXPECT_EQ(merged_server->trace_mode, VK_TRACE_DISABLE);
    EXPECT_EQ(merged_server->redirect_depth_limit, 5);
    // Neither side sets this limit, and setting the redirect depth alone on the host does not
    // touch it.
    EXPECT_EQ(merged_server->subrequest_depth_limit, 0);
}

TEST_F(CoreConfig, UnsetFieldsInheritAndSetOnesWin)
{
    vk_config_vector *base = section("/srv");
    ASSERT_EQ(apply(base, "HostnameLookups on\nEnableMMAP off\nAddDefaultCharset utf-8\n"
                          "LimitRequestBody 100\nMaxRanges 5\nForceType Text/Plain\n"
                          "ServerSignature Off\nAcceptPathInfo off\nRLimitCPU 100 200\n"),
              "");
    vk_config_vector *overlay = section("/srv/x");
    // Several of these values could be mistaken for unset ones: LimitRequestBody 0 must beat the
    // inherited 100, and AddDefaultCharset Off must beat utf-8.
    ASSERT_EQ(apply(overlay, "EnableMMAP on\nAddDefaultCharset Off\nLimitRequestBody 0\n"
                             "MaxRanges unlimited\nSetHandler CGI-Script\nLogLevel core:debug\n"),
              "");
    const vk_core_dir_config *m = merge(base, overlay);
    EXPECT_EQ(m->host_lookup, VK_HOSTNAME_LOOKUP_ON);
    EXPECT_EQ(m->mmap_mode, VK_ENABLE_MMAP_ON);
    EXPECT_EQ(m->charset_mode, VK_ADD_DEFAULT_CHARSET_OFF);
    EXPECT_EQ(m->body_limit, 0);
    EXPECT_EQ(m->range_limit, VK_MAXRANGES_UNLIMITED);
    // Forced types and handlers are stored in lower case: Text/Plain becomes text/plain and
    // CGI-Script becomes cgi-script.
    EXPECT_STREQ(m->forced_type, "text/plain");
    EXPECT_STREQ(m->forced_handler, "cgi-script");
    // ServerSignature Off is stored as 1, a set value that the overlay inherits.
    EXPECT_EQ(m->signature_mode, 1);
    EXPECT_EQ(m->path_info_mode, VK_REQ_REJECT_PATH_INFO);
    ASSERT_NE(m->cpu_limit, nullptr);
    EXPECT_EQ(m->cpu_limit->rlim_cur, 100u);
    EXPECT_EQ(m->cpu_limit->rlim_max, 200u);
    // The path is the overlay's own; a merged record stands for the inner section.
    EXPECT_STREQ(m->section_path, "/srv/x");
    // Neither side limits XML bodies, so the field keeps -1. The default is filled in only when a
    // request asks for the limit.
    EXPECT_EQ(m->xml_body_limit, -1);
    ASSERT_NE(m->log_levels, nullptr);
    // The core module has index 0, so "core:debug" shows up under that index.
    EXPECT_EQ(vk_get_module_loglevel(m->log_levels, 0), VK_LOG_DEBUG);
    // The section's record and the server's levels are untouched.
    EXPECT_EQ(server->log.log_level, VK_LOG_WARNING);
    EXPECT_EQ(vk_core_dir_conf(base)->log_levels, nullptr);

    // Levels of both sides combine: the overlay's module level over the
    // base's general one.
    ASSERT_EQ(apply(base, "LogLevel info"), "");
    // The base now says info for everything and the overlay says debug for core. The result gives
    // debug for index 0 and info for index 1, which has no level of its own.
    const vk_core_dir_config *both = merge(base, overlay);
    EXPECT_EQ(both->log_levels->log_level, VK_LOG_INFO);
    EXPECT_EQ(vk_get_module_loglevel(both->log_levels, 0), VK_LOG_DEBUG);
    EXPECT_EQ(vk_get_module_loglevel(both->log_levels, 1), VK_LOG_INFO);
    // The overlay's general level is still unset, so the inherited one was filled in on a separate
    // record.
    EXPECT_EQ(vk_core_dir_conf(overlay)->log_levels->log_level, VK_LOG_LEVEL_UNSET);
}

TEST_F(CoreConfig, SealedSectionsMergeTheSameAsUnsealed)
{
    vk_config_vector *base = section("/srv");
    // The base sets a value in many groups of fields, so a group wrongly skipped or wrongly taken
    // from the overlay shows up as a difference.
    ASSERT_EQ(apply(base, "HostnameLookups on\nErrorDocument 404 /nf.html\nForceType text/plain\n"
                          "AllowOverride FileInfo\nMaxRanges 5\nLogLevel info\n"
                          "Options +Indexes\nFileETag +Size\n"),
              "");
    vk_add_file_conf(pconf, vk_core_dir_conf(base), section("*.txt"));
    // One overlay per group of fields, and one that sets nothing.
    for (const char *text :
         {"", "AllowOverride None", "AllowOverrideList ForceType", "ErrorDocument 500 /e.html",
          "EnableSendfile on", "AddDefaultCharset utf-8", "LimitXMLRequestBody 10",
          "ServerSignature EMail", "SetHandler h", "SetOutputFilter a;b", "RLimitMEM 1000",
          "LogLevel core:debug", "MaxRangeOverlaps 2", "Options -Indexes", "FileETag -Size",
          "<Files x>\n</Files>"}) {
        SCOPED_TRACE(text);
        vk_config_vector *overlay = section("/srv/x");
        ASSERT_EQ(apply(overlay, text), "");
        // The copy shares the overlay's pointers, so both merges work from the same tables and
        // strings, and only the sealing differs.
        vk_core_dir_config sealed = *vk_core_dir_conf(overlay);
        vk_core_dir_config_seal(&sealed);
        for (bool merged_base : {false, true}) {
            SCOPED_TRACE(merged_base ? "over a merged base" : "over a section");
            // A merged base has its + and - words applied and knows its groups.
            vk_core_dir_config known = *vk_core_dir_conf(base), unknown = known;
            // Only known is sealed. The merge of unknown has no record of which groups are set,
            // and both must give the same result.
            vk_core_dir_config_seal(&known);
            if (merged_base) {
                // Merging a sealed empty record over the base changes no setting, but it yields a
                // record whose relative words are already applied and which is marked as
                // normalized.
                vk_core_dir_config empty =
                    *static_cast<vk_core_dir_config *>(vk_create_core_dir_config(pconf, nullptr));
                vk_core_dir_config_seal(&empty);
                known = *static_cast<vk_core_dir_config *>(
                    vk_merge_core_dir_configs(pconf, &known, &empty));
                unknown = known;
                // Clearing the groups hides that knowledge from the plain merge, while all other
                // fields stay equal.
                unknown.merge_groups = 0;
                // Makes sure this pass really has a normalized base; otherwise it would only
                // repeat the first one.
                ASSERT_TRUE(known.merge_groups & VK_MERGE_NORMALIZED);
            }
            auto *plain = static_cast<vk_core_dir_config *>(
                vk_merge_core_dir_configs(pconf, &unknown, vk_core_dir_conf(overlay)));
            auto *grouped = static_cast<vk_core_dir_config *>(
                vk_merge_core_dir_configs(pconf, &known, &sealed));
            grouped->merge_groups = plain->merge_groups;
            // Lists and log levels are new records on both sides: compare what
            // they hold.
            EXPECT_EQ(plain->file_sections ? plain->file_sections->nelts : -1,
                      grouped->file_sections ? grouped->file_sections->nelts : -1);
            // The base sets LogLevel info, so both results have levels to ask. Index 0 is core,
            // which the "LogLevel core:debug" overlay changes.
            EXPECT_EQ(vk_get_module_loglevel(plain->log_levels, 0),
                      vk_get_module_loglevel(grouped->log_levels, 0));
            // Once their contents are compared, the pointers are made equal, so that the memcmp
            // below does not fail merely because each merge allocated its own.
            grouped->file_sections = plain->file_sections;
            grouped->log_levels = plain->log_levels;
            // If only one result had a table, the pointers would stay different and the final
            // memcmp would fail. Inside the tables pointers are compared as well, which works
            // because both merges take their entries from the same inputs.
            if (plain->error_documents && grouped->error_documents) {
                EXPECT_EQ(memcmp(plain->error_documents, grouped->error_documents,
                                 sizeof(const char *) * VK_RESPONSE_CODES),
                          0);
                grouped->error_documents = plain->error_documents;
            }
            EXPECT_EQ(memcmp(plain, grouped, sizeof *plain), 0);
        }
    }
}

// One piece of text in one place, with the exact error expected or, after success, the override
// settings it should store.
struct directive_case {
    const char *name;
    where w;
    int overrides;     // override files: the AllowOverride groups
    int override_opts; // override files: the Options AllowOverride permits
    const char *text;
    const char *error;  // "" for success
    int allow_override; // expected after success, or no_check
    // Checked like allow_override: after success only, and not when it is no_check.
    int override_options;
};

// Options without a list permits all options, and "Options=All,None" does too. Includes stands for
// two bits, so permitting VK_OPT_INCLUDES alone refuses it. With the nonfatal override bit, a
// refused Options line is passed over and the ForceType after it still runs, so the text as a
// whole succeeds.
const directive_case directive_cases[] = {
    {"groups", where::section, 0, 0, "AllowOverride FileInfo Nonfatal=Unknown", "",
     VK_OVERRIDE_FILEINFO | VK_NONFATAL_UNKNOWN, no_check},
    {"options list", where::section, 0, 0, "AllowOverride AuthConfig Options=Indexes,ExecCGI", "",
     VK_OVERRIDE_AUTHCFG | VK_OVERRIDE_OPTIONS, VK_OPT_INDEXES | VK_OPT_EXECCGI},
    {"options plain", where::section, 0, 0, "AllowOverride Options", "", VK_OVERRIDE_OPTIONS,
     VK_OPT_ALL},
    {"options all", where::section, 0, 0, "AllowOverride Options=All,None", "", VK_OVERRIDE_OPTIONS,
     VK_OPT_ALL},
    {"none", where::section, 0, 0, "AllowOverride None", "", 0, no_check},
    {"all nonfatal", where::section, 0, 0, "AllowOverride All Nonfatal=All", "",
     VK_OVERRIDE_ALL | VK_NONFATAL_ALL, no_check},
    {"unknown word", where::section, 0, 0, "AllowOverride Limit Everything",
     "Illegal override option Everything", no_check, no_check},
    {"unknown option", where::section, 0, 0, "AllowOverride Options=Indexes,Fast",
     "Illegal option Fast", no_check, no_check},
    {"bare nonfatal", where::section, 0, 0, "AllowOverride Nonfatal",
     "Illegal override option Nonfatal", no_check, no_check},
    {"list with none", where::section, 0, 0, "AllowOverrideList None ForceType",
     "'None' not allowed with other directives in AllowOverrideList", no_check, no_check},
    {"server level", where::server, 0, 0, "AllowOverride All", "AllowOverride not allowed here",
     no_check, no_check},
    {"option permitted", where::override_file, VK_OVERRIDE_OPTIONS, VK_OPT_INDEXES,
     "Options +Indexes", "", no_check, no_check},
    {"option refused", where::override_file, VK_OVERRIDE_OPTIONS, VK_OPT_INDEXES, "Options ExecCGI",
     "Option ExecCGI not allowed here", no_check, no_check},
    {"includes needs both bits", where::override_file, VK_OVERRIDE_OPTIONS, VK_OPT_INCLUDES,
     "Options Includes", "Option Includes not allowed here", no_check, no_check},
    {"group refused", where::override_file, VK_OVERRIDE_FILEINFO, 0, "Options None",
     "Options not allowed here", no_check, no_check},
    {"nonfatal override", where::override_file, VK_OVERRIDE_FILEINFO | VK_NONFATAL_OVERRIDE, 0,
     "Options None\nForceType text/plain", "", no_check, no_check},
    {"define in override file", where::override_file, VK_OVERRIDE_ALL, VK_OPT_ALL, "Define X",
     "Define not allowed here", no_check, no_check},
    // Server-level directives are refused in sections by their allowed bits.
    {"server name in a section", where::section, 0, 0, "ServerName example.org",
     "ServerName not allowed here", no_check, no_check},
    {"request limit in a section", where::section, 0, 0, "LimitRequestLine 100",
     "LimitRequestLine not allowed here", no_check, no_check},
    {"error log in a section", where::section, 0, 0, "ErrorLog logs/x", "ErrorLog not allowed here",
     no_check, no_check},
    {"keep-alive in a section", where::section, 0, 0, "KeepAlive Off", "KeepAlive not allowed here",
     no_check, no_check},
    {"server root in a section", where::section, 0, 0, "ServerRoot /",
     "ServerRoot not allowed here", no_check, no_check},
};

TEST_F(CoreConfig, SectionAndOverrideFileDirectives)
{
    for (const directive_case &c : directive_cases) {
        SCOPED_TRACE(c.name);
        // A new section for each case, so settings stored by one do not leak into the next.
        vk_config_vector *v = section();
        EXPECT_EQ(apply(v, c.text, c.w, c.overrides, c.override_opts), c.error);
        // After an error the record is not checked, since the text may have been carried out in
        // part.
        if (!*c.error && c.allow_override != no_check) {
            EXPECT_EQ(vk_core_dir_conf(v)->allow_override, c.allow_override);
        }
        if (!*c.error && c.override_options != no_check) {
            EXPECT_EQ(vk_core_dir_conf(v)->override_options, c.override_options);
        }
    }
}

TEST_F(CoreConfig, OverrideListKeepsOnlyDirectoryDirectives)
{
    vk_config_vector *v = section();
    // Unknown names and directives that cannot stand in a directory, such as LoadModule, are
    // dropped without an error, and the rest of the list is kept.
    ASSERT_EQ(apply(v, "AllowOverrideList ForceType NoSuchThing LoadModule Options"), "");
    const vkr_table *list = vk_core_dir_conf(v)->override_list;
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(vkr_table_get(list, "ForceType"), "1");
    EXPECT_STREQ(vkr_table_get(list, "Options"), "1");
    EXPECT_EQ(vkr_table_get(list, "NoSuchThing"), nullptr);
    EXPECT_EQ(vkr_table_get(list, "LoadModule"), nullptr);
    // None replaces the names stored before with an empty table.
    ASSERT_EQ(apply(v, "AllowOverrideList None"), "");
    EXPECT_TRUE(vkr_is_empty_table(vk_core_dir_conf(v)->override_list));
}

// AllowOverrideList lets a directive into an override file past its
// allowed bits; those that must never stand there refuse it themselves.
TEST_F(CoreConfig, OverrideListCannotOpenWhatOverrideFilesRefuse)
{
    vk_config_vector *v = section();
    ASSERT_EQ(apply(v, "AllowOverrideList Define UnDefine AllowOverride ForceType"), "");
    vkr_table *list = vk_core_dir_conf(v)->override_list;
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"Define X", "Define cannot occur within htaccess files"},
        {"UnDefine X", "UnDefine cannot occur within htaccess files"},
        {"AllowOverride All", "AllowOverride cannot occur within htaccess files"},
        {"ForceType text/plain", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Both permission masks are 0, so only the list can let a directive in. ForceType passes
        // this way, which shows that the list works; the others get past it and fail with their
        // own message instead of "not allowed here".
        EXPECT_EQ(apply(section(), c.text, where::override_file, 0, 0, list), c.error);
    }
}

TEST_F(CoreConfig, ServerLevelDirectivesFillTheServer)
{
    ASSERT_EQ(apply(server->dir_defaults,
                    "ServerName HTTPS://www.example.com:8443\nServerAdmin ops@example.com\n"
                    "Timeout 7\nLimitRequestFields 0\nLimitInternalRecursion 12\nProtocol HTTP\n"
                    "AcceptFilter HTTPS None\nAccessFileName .acl .htaccess\nTraceEnable off\n"
                    "AllowEncodedSlashes NoDecode\nDocumentRoot /tmp\n",
                    where::server),
              "");
    EXPECT_STREQ(server->scheme, "https");
    EXPECT_STREQ(server->host_name, "www.example.com");
    EXPECT_EQ(server->port, 8443);
    EXPECT_STREQ(server->admin, "ops@example.com");
    // Timeouts are given in seconds and kept in microseconds, so 7 is stored as 7 *
    // VKR_USEC_PER_SEC.
    EXPECT_EQ(server->timeout, 7 * VKR_USEC_PER_SEC);
    EXPECT_EQ(server->limit_req_fields, 0);
    // This points to the live record, so the checks at the end of the test see the limits changed
    // by later apply() calls.
    const vk_core_server_config *conf = vk_core_server_conf(server);
    EXPECT_EQ(conf->redirect_depth_limit, 12);
    // LimitInternalRecursion with a single number sets both depths.
    EXPECT_EQ(conf->subrequest_depth_limit, 12);
    EXPECT_STREQ(vk_get_server_protocol(server), "http");
    EXPECT_STREQ(vkr_table_get(conf->accept_filters, "https"), "none");
    EXPECT_STREQ(conf->override_file_names, ".acl .htaccess");
    EXPECT_EQ(conf->trace_mode, VK_TRACE_DISABLE);
    EXPECT_STREQ(conf->document_root, "/tmp");
    const vk_core_dir_config *defaults = vk_core_dir_conf(server->dir_defaults);
    // NoDecode accepts encoded slashes but leaves them encoded, which takes two separate fields.
    EXPECT_EQ(defaults->encoded_slashes_allowed, 1);
    EXPECT_EQ(defaults->encoded_slashes_decoded, 0);

    // Without a port the server has none; IPv6 addresses keep their colons.
    ASSERT_EQ(apply(server->dir_defaults, "ServerName [2001:db8::1]:81", where::server), "");
    // The port is what follows the closing bracket; the colons inside the brackets belong to the
    // address, and the brackets stay in the name.
    EXPECT_STREQ(server->host_name, "[2001:db8::1]");
    EXPECT_EQ(server->port, 81);
    ASSERT_EQ(apply(server->dir_defaults, "ServerName example.org", where::server), "");
    EXPECT_STREQ(server->host_name, "example.org");
    // The port falls back to 0, so the 81 from the ServerName before it does not linger.
    EXPECT_EQ(server->port, 0);

    // A low recursion limit warns and still applies to both depths.
    ASSERT_EQ(apply(server->dir_defaults, "LimitInternalRecursion 3", where::server), "");
    EXPECT_EQ(conf->redirect_depth_limit, 3);
    EXPECT_EQ(conf->subrequest_depth_limit, 3);
}

TEST_F(CoreConfig, ConditionalSectionsNeedAnIfBeforeAnElse)
{
    // Makes a section with only its kind set and no expression, since adding one looks at the
    // order of kinds.
    auto conditional = [this](int kind) {
        vk_config_vector *v = section("/if");
        vk_core_dir_conf(v)->condition_kind = static_cast<unsigned char>(kind);
        return v;
    };
    constexpr const char *orphan =
        "<Else> or <ElseIf> section without previous <If> or <ElseIf> section in same scope";
    vk_core_dir_config *conf = vk_core_dir_conf(section());
    EXPECT_STREQ(vk_add_if_conf(pconf, conf, conditional(VK_CONDITION_ELSE)), orphan);
    // A refused section does not even create the list.
    EXPECT_EQ(conf->if_sections, nullptr);
    EXPECT_EQ(vk_add_if_conf(pconf, conf, conditional(VK_CONDITION_IF)), nullptr);
    EXPECT_EQ(vk_add_if_conf(pconf, conf, conditional(VK_CONDITION_ELSEIF)), nullptr);
    EXPECT_EQ(vk_add_if_conf(pconf, conf, conditional(VK_CONDITION_ELSE)), nullptr);
    // An Else closes the run: an ElseIf after it has no If or ElseIf directly before it and is
    // refused like the first one.
    EXPECT_STREQ(vk_add_if_conf(pconf, conf, conditional(VK_CONDITION_ELSEIF)), orphan);
    // If, ElseIf and Else were added; the two refused sections were not.
    EXPECT_EQ(conf->if_sections->nelts, 3);
}

TEST_F(CoreConfig, RequestAccessors)
{
    // A zeroed request with only its directory configuration is enough for these accessors.
    vk_request r{};
    r.dir_config = section();
    EXPECT_EQ(vk_get_limit_xml_body(&r), VK_DEFAULT_LIMIT_XML_BODY);
    ASSERT_EQ(apply(r.dir_config, "LimitXMLRequestBody 0\nOptions Indexes"), "");
    // An explicit 0 is returned as it is, whereas the unset field above gave the default limit.
    EXPECT_EQ(vk_get_limit_xml_body(&r), 0);
    EXPECT_EQ(vk_allow_options(&r), VK_OPT_INDEXES);
    // No AllowOverride was applied, so the accessor returns the unset mark and does not turn it
    // into a set of permissions.
    EXPECT_EQ(vk_allow_overrides(&r), VK_OVERRIDE_UNSET);
}

} // namespace
