// Runs the requested file as a script, the way a program-running handler
// does: the request's CGI environment out, the script's header block read
// back through the server's reader, the rest of its output as the body.
// Requests reach it with "SetHandler vk-script-test".
#include <csignal>
#include <cstring>

#include "vk_config.h"
#include "vk_filter.h"
#include "vk_hooks.h"
#include "vk_protocol.h"
#include "vk_request.h"
#include "vk_script.h"
#include "vkr_thread_proc.h"

extern "C" vk_module scripttest_module;

namespace {

void stop_script(vkr_proc *proc)
{
    int code = 0;
    vkr_exit_why_e why = VKR_PROC_EXIT;
    if (vkr_proc_wait(proc, &code, &why, VKR_NOWAIT) == VKR_STATUS_CHILD_NOT_DONE) {
        vkr_proc_kill(proc, SIGKILL);
        vkr_proc_wait(proc, &code, &why, VKR_WAIT);
    }
}

int handler(vk_request *r)
{
    if (!r->handler || strcmp(r->handler, "vk-script-test") != 0)
        return VK_DECLINED;
    if (r->file_info.filetype != VKR_REG)
        return 404;
    vk_add_common_vars(r);
    vk_add_cgi_vars(r);
    char **env = vk_create_environment(r->pool, r->env);

    vkr_procattr *attr = nullptr;
    vkr_procattr_create(&attr, r->pool);
    vkr_procattr_io_set(attr, VKR_NO_FILE, VKR_PARENT_BLOCK, VKR_NO_PIPE);
    vkr_procattr_cmdtype_set(attr, VKR_PROGRAM);
    vkr_procattr_error_check_set(attr, 1);
    const char *argv[] = {r->filename, nullptr};
    vkr_proc proc{};
    if (vkr_proc_create(&proc, r->filename, argv, env, attr, r->pool) != VKR_SUCCESS)
        return 500;
    vkr_file_pipe_timeout_set(proc.out, r->server->timeout);

    vkr_bucket_allocator *ba = r->conn->bucket_allocator;
    vkr_brigade *bb = vkr_brigade_create(r->pool, ba);
    vkr_brigade_insert_tail(bb, vkr_bucket_pipe_create(proc.out, ba));
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(ba));
    const int status = vk_scan_script_header_err_brigade(r, bb, nullptr);
    if (status != VK_OK) {
        stop_script(&proc);
        return status;
    }
    const vkr_status rv = vk_pass_brigade(r->out_filters, bb);
    stop_script(&proc);
    return rv == VKR_SUCCESS ? VK_OK : VK_DONE;
}

void register_hooks(vkr_pool *) { vk_hook_handler(handler, nullptr, nullptr, VK_HOOK_MIDDLE); }

} // namespace

extern "C" {

vk_module scripttest_module = {
    VK_STANDARD_MODULE_STUFF("mod_scripttest.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    register_hooks,
};

} // extern "C"
