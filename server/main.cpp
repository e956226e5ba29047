// velkord: the command line, the first configuration pass and the loop of
// configuration generations that hands control to the processing module.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server_internal.h"
#include "vk_hooks.h"
#include "vk_identity.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_unixd.h"
#include "vk_util.h"
#include "vk_vhost.h"

// Starts the server: sets up the process pools, reads the command line, makes one trial
// configuration pass and then enters the endless loop that builds a configuration and hands it to
// vk_run_mpm. Both kinds of pass keep the same order: read_configuration, the pre_config hooks,
// the directive tree, check_config, open_logs and post_config. What belongs to one configuration
// hangs on process->config_pool and goes when that is cleared, while the command-line values
// outlive it because the next turn needs them again. Once init_process has succeeded, main leaves
// through destroy_and_exit_process.
VK_LOG_USE_MODULE(core);

#ifndef VELKORD_ROOT
#define VELKORD_ROOT "/usr/local/velkor.velkord.2.4.4"
#endif
#ifndef VKRUNAS_BIN
#define VKRUNAS_BIN VELKORD_ROOT "/bin/vkrunas"
#endif

namespace {

// A colon marks an option that takes an argument. There is no 'k' here although usage() lists -k,
// so that option must be gone from the arguments before vkr_getopt runs; otherwise the loop ends
// with an error and main calls usage().
constexpr const char *option_string = "C:c:D:d:E:e:f:vVlLtTSMh?X";

// The configuration pool, plog and pcommands are made under process->pool and go with it. The
// record itself lies in that pool too, so nothing may read process after the destroy. Because the
// function is [[noreturn]], callers need no break or return behind it.
[[noreturn]] void destroy_and_exit_process(vk_process *process, int status)
{
    // Give a piped-log child the moment it needs to read the last lines.
    vkr_sleep(10000);
    // Set before the pool goes, so that cleanups run by the destroy see the server as exiting.
    vk_main_state = VK_MAIN_EXIT;
    vkr_pool_destroy(process->pool);
    vkr_terminate();
    exit(status);
}

// Builds the one record that lives as long as the process. argc and argv come as pointers because
// vkr_app_initialize may replace them, and the record keeps the values they have after that call.
vk_process *init_process(int *argc, const char *const **argv)
{
    vkr_pool *pool = nullptr;
    // failed names the step being tried, so one error branch serves both calls. That branch writes
    // to stderr directly, as no log is open until vk_open_stderr_log below.
    const char *failed = "vkr_app_initialize()";
    vkr_status rv = vkr_app_initialize(argc, argv, nullptr);
    if (rv == VKR_SUCCESS) {
        failed = "vkr_pool_create()";
        rv = vkr_pool_create(&pool, nullptr);
    }
    if (rv != VKR_SUCCESS) {
        char ctimebuf[VKR_CTIME_LEN];
        vkr_ctime(ctimebuf, vkr_time_now());
        fprintf(stderr, "[%s] [crit] (%d) %s: %s failed to initial context, exiting\n", ctimebuf,
                rv, (*argv)[0], failed);
        exit(1);
    }
    vkr_pool_abort_set(vk_abort_on_oom, pool);
    vkr_pool_tag(pool, "process");
    vk_open_stderr_log(pool);

    auto *process = static_cast<vk_process *>(vkr_pcalloc(pool, sizeof(vk_process)));
    process->pool = pool;
    vkr_pool_create(&process->config_pool, pool);
    vkr_pool_abort_set(vk_abort_on_oom, process->config_pool);
    vkr_pool_tag(process->config_pool, "pconf");
    process->argc = *argc;
    process->argv = *argv;
    process->short_name = vkr_filepath_name_get((*argv)[0]);
    return process;
}

// One line of the usage: a start-up message, or standard output for --help.
void usage_line(bool help, const char *format, ...) VKR_PRINTF(2, 3);
void usage_line(bool help, const char *format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (help)
        printf("%s\n", text);
    else
        vk_log_error(VK_LOG_STARTUP, 0, nullptr, "%s", text);
}

[[noreturn]] void usage(vk_process *process, bool help = false)
{
    const char *bin = process->argv[0];
    const int pad = static_cast<int>(strlen(bin));
    auto line = [help](const char *text) { usage_line(help, "%s", text); };
    usage_line(help, "Usage: %s [-D name] [-d directory] [-f file]", bin);
    usage_line(help, "       %*s [-C \"directive\"] [-c \"directive\"]", pad, "");
    usage_line(help, "       %*s [-k start|restart|graceful|graceful-stop|stop]", pad, "");
    usage_line(help, "       %*s [-v] [-V] [-h] [-l] [-L] [-t] [-T] [-S] [-X]", pad, "");
    line("Options:");
    line("  -D name            : define a name for use in <IfDefine name> directives");
    line("  -d directory       : specify an alternate initial ServerRoot");
    line("  -f file            : specify an alternate ServerConfigFile");
    line("  -C \"directive\"     : process directive before reading config files");
    line("  -c \"directive\"     : process directive after reading config files");
    line("  -e level           : show startup errors of level (see LogLevel)");
    line("  -E file            : log startup errors to file");
    line("  -v                 : show version number");
    line("  -V                 : show compile settings");
    line("  -h                 : list available command line options (this page)");
    line("  -l                 : list compiled in modules");
    line("  -L                 : list available configuration directives");
    line("  -t -D DUMP_VHOSTS  : show parsed vhost settings");
    line("  -t -D DUMP_RUN_CFG : show parsed run settings");
    line("  -S                 : a synonym for -t -D DUMP_VHOSTS -D DUMP_RUN_CFG");
    line("  -t -D DUMP_MODULES : show all loaded modules ");
    line("  -M                 : a synonym for -t -D DUMP_MODULES");
    line("  -t                 : run syntax check for config files");
    line("  -T                 : start without DocumentRoot(s) check");
    line("  -X                 : debug mode (only one worker, do not detach)");
    destroy_and_exit_process(process, help ? 0 : 1);
}

[[noreturn]] void show_version(vk_process *process)
{
    printf("Server version: %s\n", vk_get_server_description());
    printf("Server built:   %s\n", vk_get_server_built());
    destroy_and_exit_process(process, 0);
}

// --help and --version, the long forms of -h and -v, where getopt would
// read the next word; any other long option stays an illegal "-".
void answer_long_option(vk_process *process, const vkr_getopt_state *opt)
{
    if (*opt->place || opt->ind >= opt->argc)
        return;
    const char *word = opt->argv[opt->ind];
    if (strcmp(word, "--help") == 0)
        usage(process, true);
    if (strcmp(word, "--version") == 0)
        show_version(process);
}

// Asks the processing module through vk_mpm_query; a query that fails leaves its line out. For the
// event module event_query reports static threads and dynamic processes, so the lines read "yes
// (fixed thread count)" and "yes (variable process count)".
void show_mpm_settings()
{
    printf("Server MPM:     %s\n", vk_show_mpm());
    int result = 0;
    if (vk_mpm_query(VK_MQ_IS_THREADED, &result) == VKR_SUCCESS) {
        printf("  threaded:     ");
        if (result == VK_MQ_DYNAMIC)
            printf("yes (variable thread count)\n");
        else if (result == VK_MQ_STATIC)
            printf("yes (fixed thread count)\n");
        else
            printf("no\n");
    }
    if (vk_mpm_query(VK_MQ_IS_FORKED, &result) == VKR_SUCCESS) {
        printf("    forked:     ");
        if (result == VK_MQ_DYNAMIC)
            printf("yes (variable process count)\n");
        else if (result == VK_MQ_STATIC)
            printf("yes (fixed process count)\n");
        else
            printf("no\n");
    }
}

void show_compile_settings()
{
    printf("Server version: %s\n", vk_get_server_description());
    printf("Server built:   %s\n", vk_get_server_built());
    printf("Server's Module Magic Number: %u:%u\n", VK_MODULE_MAGIC_NUMBER_MAJOR,
           VK_MODULE_MAGIC_NUMBER_MINOR);
    printf("Server loaded:  VKR %s, VKR-UTIL %s\n", vkr_version_string(), vku_version_string());
    printf("Compiled using: VKR %s, VKR-UTIL %s\n", VKR_VERSION_STRING, VKU_VERSION_STRING);
    printf("Architecture:   %ld-bit\n", 8L * static_cast<long>(sizeof(void *)));
    show_mpm_settings();
    printf("Server compiled with....\n");
#if VKR_HAS_SENDFILE
    printf(" -D VKR_HAS_SENDFILE\n");
#endif
#if VKR_HAS_MMAP
    printf(" -D VKR_HAS_MMAP\n");
#endif
#if VKR_HAVE_IPV6
    printf(" -D VKR_HAVE_IPV6 (IPv4-mapped addresses enabled)\n");
#endif
#if VKR_USE_PROC_PTHREAD_SERIALIZE
    printf(" -D VKR_USE_PROC_PTHREAD_SERIALIZE\n");
#endif
#if VKR_USE_PTHREAD_SERIALIZE
    printf(" -D VKR_USE_PTHREAD_SERIALIZE\n");
#endif
    // Accept needs no lock when a child listens on one socket only.
    printf(" -D SINGLE_LISTEN_UNSERIALIZED_ACCEPT\n");
#if VKR_HAS_OTHER_CHILD
    printf(" -D VKR_HAS_OTHER_CHILD\n");
#endif
    // Piped log programs are restarted when they die.
    printf(" -D VK_HAVE_RELIABLE_PIPED_LOGS\n");
    printf(" -D DYNAMIC_MODULE_LIMIT=%ld\n", static_cast<long>(DYNAMIC_MODULE_LIMIT));
    printf(" -D VELKORD_ROOT=\"" VELKORD_ROOT "\"\n");
    printf(" -D VKRUNAS_BIN=\"" VKRUNAS_BIN "\"\n");
    printf(" -D DEFAULT_PIDLOG=\"" DEFAULT_PIDLOG "\"\n");
    printf(" -D DEFAULT_SCOREBOARD=\"" DEFAULT_SCOREBOARD "\"\n");
    printf(" -D DEFAULT_ERRORLOG=\"" DEFAULT_ERRORLOG "\"\n");
    printf(" -D VK_TYPES_CONFIG_FILE=\"" VK_TYPES_CONFIG_FILE "\"\n");
    printf(" -D SERVER_CONFIG_FILE=\"" SERVER_CONFIG_FILE "\"\n");
}

// Registered on config_pool by read_configuration. When main clears that pool, vk_server_conf
// becomes null instead of still naming the old configuration's server.
vkr_status forget_server_conf(void *)
{
    vk_server_conf = nullptr;
    return VKR_SUCCESS;
}

bool is_dump_name(const char *name)
{
    return strcmp(name, "DUMP_VHOSTS") == 0 || strcmp(name, "DUMP_RUN_CFG") == 0 ||
           strcmp(name, "DUMP_MODULES") == 0;
}

// Copies the name into pcommands, which outlives every clear of pconf, so a define from the
// command line holds in all generations.
void define(vkr_pool *pcommands, const char *name)
{
    vkr_array_push_as<const char *>(vk_server_config_defines) = vkr_pstrdup(pcommands, name);
}

// Read the configuration into a fresh tree and make its main server current.
vk_server *read_configuration(vk_process *process, vkr_pool *ptemp, const char *confname)
{
    vk_server *s = vk_read_config(process, ptemp, confname, &vk_conftree);
    if (!s)
        return nullptr;
    vk_server_conf = s;
    vkr_pool_cleanup_register(process->config_pool, nullptr, forget_server_conf,
                              vkr_pool_cleanup_null);
    vkr_hook_sort_all();
    return s;
}

} // namespace

int main(int argc, const char *const *argv)
{
    vk_process *process = init_process(&argc, &argv);
    vkr_pool *pconf = process->config_pool;
    vk_pglobal = process->pool;
    vk_server_argv0 = process->short_name;
    vk_init_rng(process->pool);
    vkr_pool_abort_set(vk_abort_on_oom, vkr_pool_global());

    vkr_pool *pcommands = nullptr;
    vkr_pool_create(&pcommands, vk_pglobal);
    vkr_pool_tag(pcommands, "pcommands");
    vk_server_pre_read_config = vkr_array_make(pcommands, 1, sizeof(const char *));
    vk_server_post_read_config = vkr_array_make(pcommands, 1, sizeof(const char *));
    vk_server_config_defines = vkr_array_make(pcommands, 1, sizeof(const char *));

    if (const char *error = vk_setup_prelinked_modules(process)) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr, VK_LOGNO(00012) "%s: %s",
                     vk_server_argv0, error);
        destroy_and_exit_process(process, 1);
    }

    vk_run_rewrite_args(process);

    vkr_getopt_state *opt = nullptr;
    vkr_getopt_init(&opt, pcommands, process->argc, process->argv);
    const char *confname = SERVER_CONFIG_FILE;
    const char *def_server_root = VELKORD_ROOT;
    const char *temp_error_log = nullptr;
    bool show_compile = false;
    bool show_directives = false;
    char c;
    const char *opt_arg = nullptr;
    vkr_status rv;
    for (;;) {
        answer_long_option(process, opt);
        if ((rv = vkr_getopt(opt, option_string, &c, &opt_arg)) != VKR_SUCCESS)
            break;
        switch (c) {
        case 'c':
            vkr_array_push_as<const char *>(vk_server_post_read_config) =
                vkr_pstrdup(pcommands, opt_arg);
            break;
        case 'C':
            vkr_array_push_as<const char *>(vk_server_pre_read_config) =
                vkr_pstrdup(pcommands, opt_arg);
            break;
        case 'd':
            def_server_root = opt_arg;
            break;
        case 'D':
            define(pcommands, opt_arg);
            if (is_dump_name(opt_arg))
                vk_run_mode = VK_RUN_DUMP;
            break;
        case 'e':
            if (vk_parse_log_level(opt_arg, &vk_default_loglevel))
                usage(process);
            break;
        case 'E':
            temp_error_log = opt_arg;
            break;
        case 'X':
            define(pcommands, "DEBUG");
            break;
        case 'f':
            confname = opt_arg;
            break;
        case 'v':
            show_version(process);
        case 'l':
            vk_show_modules();
            destroy_and_exit_process(process, 0);
        case 'L':
            vk_run_mode = VK_RUN_DUMP;
            show_directives = true;
            break;
        case 't':
            if (vk_run_mode == VK_RUN_UNKNOWN)
                vk_run_mode = VK_RUN_TEST;
            break;
        case 'T':
            vk_document_root_check = 0;
            break;
        case 'S':
            vk_run_mode = VK_RUN_DUMP;
            define(pcommands, "DUMP_VHOSTS");
            define(pcommands, "DUMP_RUN_CFG");
            break;
        case 'M':
            vk_run_mode = VK_RUN_DUMP;
            define(pcommands, "DUMP_MODULES");
            break;
        case 'V':
            if (*vk_show_mpm()) {
                show_compile_settings();
                destroy_and_exit_process(process, 0);
            }
            show_compile = true;
            vk_run_mode = VK_RUN_DUMP;
            break;
        default: // 'h', '?'
            usage(process);
        }
    }
    if (vk_run_mode == VK_RUN_UNKNOWN)
        vk_run_mode = VK_RUN_NORMAL;
    if (rv != VKR_STATUS_EOF || opt->ind < opt->argc)
        usage(process);
    // The checker of a restart (-t run by the parent): it opens the logs
    // too, and everything it says goes to the parent.
    const bool restart_check = vk_run_mode == VK_RUN_TEST && getenv(VK_RESTART_CHECK_ENV);

    // The first pass: it may stop for a test, a report or signalling.
    vk_main_state = VK_MAIN_FIRST_CONFIG;
    vkr_pool *plog = nullptr;
    vkr_pool_create(&plog, vk_pglobal);
    vkr_pool_tag(plog, "plog");
    vkr_pool *ptemp = nullptr;
    vkr_pool_create(&ptemp, pconf);
    vkr_pool_tag(ptemp, "ptemp");
    vk_server_root = def_server_root;
    if (temp_error_log && !restart_check)
        vk_replace_stderr_log(process->pool, temp_error_log);

    vk_server *s = read_configuration(process, ptemp, confname);
    if (!s)
        destroy_and_exit_process(process, 1);

    if (vk_run_pre_config(pconf, plog, ptemp) != VK_OK) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_ERR, 0, nullptr,
                     VK_LOGNO(00013) "Pre-configuration failed");
        destroy_and_exit_process(process, 1);
    }

    const int tree_rv = vk_process_config_tree(s, vk_conftree, pconf, ptemp);
    if (tree_rv == VK_OK) {
        vk_fixup_virtual_hosts(pconf, s);
        vk_fini_vhost_config(pconf, s);
        vkr_hook_sort_all();
        if (vk_run_check_config(pconf, plog, ptemp, s) != VK_OK) {
            vk_log_error(VK_LOG_STARTUP | VK_LOG_ERR, 0, nullptr,
                         VK_LOGNO(00014) "Configuration check failed");
            destroy_and_exit_process(process, 1);
        }
        if (vk_run_mode != VK_RUN_NORMAL) {
            if (show_compile) {
                show_compile_settings();
            } else if (show_directives) {
                vk_show_directives();
            } else {
                if (restart_check && vk_check_error_logs(ptemp, s) != VK_OK)
                    destroy_and_exit_process(process, 1);
                vk_run_test_config(pconf, s);
                if (vk_run_mode == VK_RUN_TEST)
                    vk_log_error(VK_LOG_STARTUP, 0, nullptr, "Syntax OK");
            }
            destroy_and_exit_process(process, 0);
        }
    }
    if (tree_rv != VK_OK)
        destroy_and_exit_process(process, 1);

    using signal_fn = int (*)(int *, vkr_pool *);
    if (auto signal_server =
            reinterpret_cast<signal_fn>(vkr_dynamic_fn_retrieve("vk_signal_server"))) {
        int exit_status = 0;
        if (signal_server(&exit_status, pconf) != 0)
            destroy_and_exit_process(process, exit_status);
    }

    // The terminal (if any) is about to give way to the error log; a
    // refused restart is told there too.
    vk_keep_startup_terminal();
    vkr_pool_clear(plog);
    if (vk_run_open_logs(pconf, plog, ptemp, s) != VK_OK) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_ERR, 0, nullptr,
                     VK_LOGNO(00015) "Unable to open logs");
        destroy_and_exit_process(process, 1);
    }
    if (vk_run_post_config(pconf, plog, ptemp, s) != VK_OK) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_ERR, 0, nullptr,
                     VK_LOGNO(00016) "Configuration Failed");
        destroy_and_exit_process(process, 1);
    }
    vkr_pool_destroy(ptemp);

    // One configuration generation per turn; the processing module's answer
    // decides whether there is another.
    for (;;) {
        vk_main_state = VK_MAIN_CONFIG_DESTROY;
        vkr_hook_deregister_all();
        vkr_pool_clear(pconf);
        vk_clear_auth_internal();

        vk_main_state = VK_MAIN_CONFIG_CREATE;
        ++vk_config_generation;
        for (vk_module **m = vk_prelinked_modules; *m; ++m)
            vk_register_hooks(*m, pconf);
        vk_conftree = nullptr;
        vkr_pool_create(&ptemp, pconf);
        vkr_pool_tag(ptemp, "ptemp");
        vk_server_root = def_server_root;

        s = read_configuration(process, ptemp, confname);
        if (!s)
            destroy_and_exit_process(process, 1);
        if (vk_run_pre_config(pconf, plog, ptemp) != VK_OK) {
            vk_log_error(VK_LOG_EMERG, 0, nullptr,
                         VK_LOGNO(00017) "Pre-configuration failed, exiting");
            destroy_and_exit_process(process, 1);
        }
        if (vk_process_config_tree(s, vk_conftree, pconf, ptemp) != VK_OK)
            destroy_and_exit_process(process, 1);
        vk_fixup_virtual_hosts(pconf, s);
        vk_fini_vhost_config(pconf, s);
        vkr_hook_sort_all();
        if (vk_run_check_config(pconf, plog, ptemp, s) != VK_OK) {
            vk_log_error(VK_LOG_EMERG, 0, nullptr,
                         VK_LOGNO(00018) "Configuration check failed, exiting");
            destroy_and_exit_process(process, 1);
        }

        vkr_pool_clear(plog);
        if (vk_run_open_logs(pconf, plog, ptemp, s) != VK_OK) {
            vk_log_error(VK_LOG_EMERG, 0, nullptr, VK_LOGNO(00019) "Unable to open logs, exiting");
            destroy_and_exit_process(process, 1);
        }
        if (vk_run_post_config(pconf, plog, ptemp, s) != VK_OK) {
            vk_log_error(VK_LOG_EMERG, 0, nullptr, VK_LOGNO(00020) "Configuration Failed, exiting");
            destroy_and_exit_process(process, 1);
        }
        vkr_pool_destroy(ptemp);
        vk_run_optional_fn_retrieve();

        vk_main_state = VK_MAIN_RUN;
        // Only a requested stop ends with success.
        if (const int rv = vk_run_mpm(pconf, plog, s); rv != VK_OK)
            destroy_and_exit_process(process, rv == VK_DONE ? 0 : 1);
    }
}
