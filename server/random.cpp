// The server's random numbers: one generator seeded from the system source
// at start, a lock around it in threaded children, and the pid of each
// child mixed in so that children do not repeat each other's stream.
#include <cstdlib>
#include <unistd.h>

#include "vk_log.h"
#include "vk_mpm.h"
#include "vk_unixd.h"

VK_LOG_USE_MODULE(core);

namespace {

vkr_random *rng = nullptr;
vkr_thread_mutex *rng_mutex = nullptr;

// Fills buf from the generator, or straight from the system source before
// the generator exists (a test, a tool).
void fill(void *buf, size_t size)
{
    if (!rng) {
        vkr_generate_random_bytes(static_cast<unsigned char *>(buf), size);
        return;
    }
    if (rng_mutex)
        vkr_thread_mutex_lock(rng_mutex);
    vkr_random_insecure_bytes(rng, buf, size);
    if (rng_mutex)
        vkr_thread_mutex_unlock(rng_mutex);
}

vkr_status forget_mutex(void *)
{
    rng_mutex = nullptr;
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

void vk_init_rng(vkr_pool *p)
{
    rng = vkr_random_standard_new(p);
    vkr_status rv;
    do {
        unsigned char seed[8];
        rv = vkr_generate_random_bytes(seed, sizeof seed);
        if (rv != VKR_SUCCESS)
            break;
        vkr_random_add_entropy(rng, seed, sizeof seed);
        rv = vkr_random_secure_ready(rng);
    } while (rv == VKR_STATUS_NO_ENTROPY);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_CRIT, rv, nullptr,
                     VK_LOGNO(00141) "Could not initialize random number generator");
        exit(1);
    }
}

void vk_random_child_init(vkr_pool *pchild)
{
    int threaded = 0;
    if (vk_mpm_query(VK_MQ_IS_THREADED, &threaded) == VKR_SUCCESS && threaded &&
        vkr_thread_mutex_create(&rng_mutex, VKR_THREAD_MUTEX_DEFAULT, pchild) == VKR_SUCCESS)
        vkr_pool_cleanup_register(pchild, nullptr, forget_mutex, vkr_pool_cleanup_null);
    else
        rng_mutex = nullptr;
    if (rng)
        vkr_random_after_fork(rng, getpid());
}

void vk_random_insecure_bytes(void *buf, size_t size) { fill(buf, size); }

uint32_t vk_random_pick(uint32_t min, uint32_t max)
{
    if (max < min)
        return min;
    const double range = static_cast<double>(max - min) + 1.0;
    if (max < 16384) {
        uint16_t n = 0;
        fill(&n, sizeof n);
        return min + static_cast<uint32_t>(range * (n / 65536.0));
    }
    uint32_t n = 0;
    fill(&n, sizeof n);
    return min + static_cast<uint32_t>(range * (n / 4294967296.0));
}

void vk_random_parent_after_fork(vkr_proc *)
{
    unsigned char discard[2];
    fill(discard, sizeof discard);
}

} // extern "C"
