// A module the end-to-end tests load to see the error log and the switch of
// identity through the real server:
//   LogProbe level text [status]  logs text at that level for the main
//                                 server from post_config (so into the open
//                                 error log), with an optional status;
//   LogProbeIdentity              on `-t`, forks a child that runs the
//                                 drop_privileges hook and prints the
//                                 identity it ends up with.
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_log.h"

extern "C" vk_module logprobe_module;

VK_LOG_USE_MODULE(logprobe);

namespace {

struct probe_message {
    int level;
    const char *text;
    vkr_status status;
};

struct probe_conf {
    vkr_array *messages;
    int identity;
};

probe_conf *conf_of(const vk_server *s)
{
    return static_cast<probe_conf *>(vk_get_module_config(s->module_config, &logprobe_module));
}

void *create_server_config(vkr_pool *p, vk_server *)
{
    auto *conf = static_cast<probe_conf *>(vkr_pcalloc(p, sizeof(probe_conf)));
    conf->messages = vkr_array_make(p, 4, sizeof(probe_message));
    return conf;
}

const char *add_message(vk_directive_ctx *ctx, void *, const char *level, const char *text,
                        const char *status)
{
    probe_message m{};
    if (const char *error = vk_parse_log_level(level, &m.level))
        return error;
    m.text = text;
    m.status = status ? atoi(status) : 0;
    vkr_array_push_as<probe_message>(conf_of(ctx->server)->messages) = m;
    return nullptr;
}

const char *ask_identity(vk_directive_ctx *ctx, void *)
{
    conf_of(ctx->server)->identity = 1;
    return nullptr;
}

int log_messages(vkr_pool *, vkr_pool *, vkr_pool *, vk_server *s)
{
    const probe_conf *conf = conf_of(s);
    const auto *m = vkr_array_elts<probe_message>(conf->messages);
    for (int i = 0; i < conf->messages->nelts; ++i)
        vk_log_error(m[i].level, m[i].status, s, "%s", m[i].text);
    return VK_OK;
}

void report_identity(vkr_pool *p, vk_server *s)
{
    if (!conf_of(s)->identity)
        return;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int rv = vk_run_drop_privileges(p, s);
        gid_t groups[64];
        const int n = getgroups(64, groups);
        printf("rv=%d uid=%ld euid=%ld gid=%ld egid=%ld groups=", rv, static_cast<long>(getuid()),
               static_cast<long>(geteuid()), static_cast<long>(getgid()),
               static_cast<long>(getegid()));
        for (int i = 0; i < n; ++i)
            printf("%s%ld", i ? "," : "", static_cast<long>(groups[i]));
        printf("\n");
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

void register_hooks(vkr_pool *)
{
    vk_hook_post_config(log_messages, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_test_config(report_identity, nullptr, nullptr, VK_HOOK_MIDDLE);
}

const vk_directive_def logprobe_cmds[] = {
    VK_INIT_TAKE23("LogProbe", add_message, 0, VK_IN_SERVER, "a level, a text and a status to log"),
    VK_INIT_NO_ARGS("LogProbeIdentity", ask_identity, 0, VK_IN_SERVER,
                    "print the identity a child switches to"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module logprobe_module = {
    VK_STANDARD_MODULE_STUFF("mod_logprobe.c"),
    nullptr,
    nullptr,
    nullptr,
    create_server_config,
    nullptr,
    logprobe_cmds,
    register_hooks,
};

} // extern "C"
