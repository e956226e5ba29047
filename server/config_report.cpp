// `velkord -L`: every directive of the loaded modules with its help text
// and where it may be used.
#include <cstdio>

#include "vk_config.h"

namespace {

constexpr int anywhere_bits = VK_OVERRIDE_OPTIONS | VK_OVERRIDE_FILEINFO | VK_OVERRIDE_INDEXES;
constexpr int with_server_bits = VK_OVERRIDE_LIMIT | VK_OVERRIDE_AUTHCFG | VK_IN_DIR_SECTION;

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
