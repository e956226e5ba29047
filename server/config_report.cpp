// Reports about the configuration: `velkord -L` (every directive of the
// loaded modules with its help text and where it may be used) and the
// run-time settings of `-t -D DUMP_RUN_CFG`.
#include <cstdio>
#include <cstring>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_mutex.h"
#include "vk_scoreboard.h"

namespace {

// Two plain-text reports go to standard output, built from modules and settings that are already
// loaded. vk_show_directives walks the module table and the directive list of each module, and
// turns the bits in allowed into words through where_allowed and print_override_groups.
// vk_core_dump_config prints paths and defines of the server it is given, and does so only if
// DUMP_RUN_CFG is defined.
constexpr int anywhere_bits = VK_OVERRIDE_OPTIONS | VK_OVERRIDE_FILEINFO | VK_OVERRIDE_INDEXES;
// These bits mean "anywhere" only together with VK_IN_SERVER, unlike the ones above, which suffice
// alone.
constexpr int with_server_bits = VK_OVERRIDE_LIMIT | VK_OVERRIDE_AUTHCFG | VK_IN_DIR_SECTION;

// VK_IN_SERVER with VK_IN_DIR_SECTION gives "anywhere", VK_IN_SERVER alone the "only outside"
// text, and VK_IN_DIR_SECTION alone the "only inside" text.
const char *where_allowed(int allowed)
{
    if ((allowed & anywhere_bits) || ((allowed & VK_IN_SERVER) && (allowed & with_server_bits)))
        return "anywhere";
    if (allowed & VK_IN_SERVER)
        return "only outside <Directory>, <Files>, <Location>, or <If>";
    return "only inside <Directory>, <Files>, <Location>, or <If>";
}

// The AllowOverride groups under which the directive may stand in an
// override file, in the order administrators know them.
void print_override_groups(int allowed)
{
    static constexpr struct {
        int bit;
        const char *name;
    } groups[] = {{VK_OVERRIDE_AUTHCFG, "AuthConfig"},
                  {VK_OVERRIDE_LIMIT, "Limit"},
                  {VK_OVERRIDE_OPTIONS, "Options"},
                  {VK_OVERRIDE_FILEINFO, "FileInfo"},
                  {VK_OVERRIDE_INDEXES, "Indexes"}};
    // The full set gets a phrase of its own. A mask that lacks a group is listed instead:
    // AuthConfig and Limit print as " includes AuthConfig or Limit".
    if ((allowed & VK_OVERRIDE_ALL) == VK_OVERRIDE_ALL) {
        fputs(" isn't None", stdout);
        return;
    }
    fputs(" includes ", stdout);
    bool first = true;
    for (const auto &g : groups) {
        if (!(allowed & g.bit))
            continue;
        printf("%s%s", first ? "" : " or ", g.name);
        first = false;
    }
}

} // namespace

// Both loops stop at an end mark: a null module pointer, and a definition with a null name. A null
// table or a module without a directive list is passed over.
extern "C" void vk_show_directives(void)
{
    for (int n = 0; vk_loaded_modules && vk_loaded_modules[n]; ++n) {
        const vk_module *m = vk_loaded_modules[n];
        for (const vk_directive_def *cmd = m->directives; cmd && cmd->name; ++cmd) {
            printf("%s (%s)\n", cmd->name, m->name);
            if (cmd->usage)
                printf("\t%s\n", cmd->usage);
            const int a = cmd->allowed;
            printf("\tAllowed in *.conf %s", where_allowed(a));
            if ((a & (VK_IN_DIR_SECTION | VK_OVERRIDE_ALL)) && !m->create_dir_config)
                fputs(" [no per-dir config]", stdout);
            if (a & VK_OVERRIDE_ALL) {
                fputs(" and in .htaccess\n\twhen AllowOverride", stdout);
                print_override_groups(a);
            }
            fputs("\n", stdout);
        }
    }
}

extern "C" void vk_core_dump_config(vkr_pool *p, vk_server *s)
{
    if (!vk_exists_config_define("DUMP_RUN_CFG"))
        return;
    printf("ServerRoot: \"%s\"\n", vk_server_root);
    const char *root = vk_core_server_conf(s)->document_root;
    const char *document_root = root ? vk_server_root_relative(p, root) : nullptr;
    printf("Main DocumentRoot: \"%s\"\n", document_root ? document_root : (root ? root : ""));
    const char *log = s->error_log_name ? s->error_log_name : "";
    const bool as_written = log[0] == '|' || (vkr_cstr_casecmpn(log, "syslog", 6) == 0 &&
                                              (log[6] == '\0' || log[6] == ':'));
    const char *log_path = as_written ? log : vk_server_root_relative(p, log);
    printf("Main ErrorLog: \"%s\"\n", log_path ? log_path : log);
    if (vk_scoreboard_fname) {
        const char *sb = vk_server_root_relative(p, vk_scoreboard_fname);
        printf("ScoreBoardFile: \"%s\"\n", sb ? sb : vk_scoreboard_fname);
    }
    fflush(stdout);
    vk_dump_mutexes(p, s, stdout);
    vk_mpm_dump_pidfile(p, stdout);
    if (vk_server_config_defines) {
        const auto *names = vkr_array_elts<const char *>(vk_server_config_defines);
        for (int i = 0; i < vk_server_config_defines->nelts; ++i) {
            if (const char *value = vk_config_define_value(names[i]))
                printf("Define: %s=%s\n", names[i], value);
            else
                printf("Define: %s\n", names[i]);
        }
    }
    fflush(stdout);
}
