// Start-up and shutdown of the runtime, versions, system random bytes.

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

#include "vkr_errno.h"
#include "vkr_general.h"
#include "vkr_pools.h"

// Counts starts and stops under one mutex, so that the first vkr_initialize sets up the pools and
// the vkr_terminate that balances the last one tears them down. Random bytes come straight from
// the kernel and need no prior start.
vkr_status vkr_pool_initialize(void);
void vkr_pool_terminate(void);

namespace {
std::mutex init_mutex;
int init_count = 0;
} // namespace

vkr_status vkr_initialize(void)
{
    std::lock_guard<std::mutex> lock(init_mutex);
    if (init_count++ > 0)
        return VKR_SUCCESS;
    vkr_status rv = vkr_pool_initialize();
    // Takes the count back, so that a later call tries the set-up again.
    if (rv != VKR_SUCCESS)
        --init_count;
    return rv;
}

vkr_status vkr_app_initialize(int *, const char *const **, const char *const **)
{
    return vkr_initialize();
}

void vkr_terminate(void)
{
    std::lock_guard<std::mutex> lock(init_mutex);
    // A surplus call is ignored, keeping the count from going below 0.
    if (init_count == 0 || --init_count > 0)
        return;
    vkr_pool_terminate();
}

void vkr_terminate2(void) { vkr_terminate(); }

vkr_status vkr_generate_random_bytes(unsigned char *buf, size_t len)
{
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues until buf is full.
        ssize_t n = getrandom(buf, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return VKR_SUCCESS;
}

const char *vkr_version_string(void) { return VKR_VERSION_STRING; }
const char *vku_version_string(void) { return VKU_VERSION_STRING; }
