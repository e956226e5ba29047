// The event module's pipe of death.
#include <cerrno>
#include <unistd.h>

#include "pod.h"
#include "vk_log.h"
#include "vk_main.h"

// Its messages are the event module's.
extern "C" vk_module mpm_event_module;

namespace {

constexpr char graceful_byte = '!';
constexpr char restart_byte = '$';

} // namespace

extern "C" {

vkr_status vk_event_pod_open(vkr_pool *p, vk_event_pod **pod)
{
    auto *made = static_cast<vk_event_pod *>(vkr_pcalloc(p, sizeof(vk_event_pod)));
    // Both ends block, so vk_event_pod_check sleeps in read until a byte arrives.
    const vkr_status rv = vkr_file_pipe_create_ex(&made->pod_in, &made->pod_out, VKR_FULL_BLOCK, p);
    if (rv != VKR_SUCCESS)
        return rv;
    // The caller's pointer is set only once the pipe exists; a failed open leaves it as it was.
    made->p = p;
    *pod = made;
    return VKR_SUCCESS;
}

int vk_event_pod_check(vk_event_pod *pod)
{
    // A plain read on the descriptor: a signal must be able to interrupt it.
    vkr_os_file fd = -1;
    if (vkr_os_file_get(&fd, pod->pod_in) != VKR_SUCCESS)
        return VK_POD_NONE;
    char c = 0;
    // End of file gives 0 and an error or interrupting signal gives -1, so both end as
    // VK_POD_NONE, and the caller can't tell them from an unknown byte.
    if (read(fd, &c, 1) != 1)
        return VK_POD_NONE;
    if (c == graceful_byte)
        return VK_POD_GRACEFUL;
    if (c == restart_byte)
        return VK_POD_RESTART;
    return VK_POD_NONE;
}

vkr_status vk_event_pod_signal(vk_event_pod *pod, int graceful)
{
    const char c = graceful ? graceful_byte : restart_byte;
    size_t one = 1;
    const vkr_status rv = vkr_file_write(pod->pod_out, &c, &one);
    if (rv != VKR_SUCCESS)
        vk_log_error_(__FILE__, __LINE__, mpm_event_module.index, VK_LOG_WARNING, rv,
                      vk_server_conf, VK_LOGNO(00522) "write pipe_of_death");
    return rv;
}

void vk_event_pod_killpg(vk_event_pod *pod, int num, int graceful)
{
    // The write sits in the loop condition, so the body stays empty. With num 3 and a failing
    // second write, one byte is in the pipe and the third is not tried; num 0 or less writes
    // nothing.
    for (int i = 0; i < num && vk_event_pod_signal(pod, graceful) == VKR_SUCCESS; ++i) {
    }
}

vkr_status vk_event_pod_close(vk_event_pod *pod)
{
    const vkr_status rv = vkr_file_close(pod->pod_out);
    if (rv != VKR_SUCCESS)
        return rv;
    return vkr_file_close(pod->pod_in);
}

} // extern "C"
