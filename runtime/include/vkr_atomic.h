/* Atomic operations on 32-bit and 64-bit integers and pointers.
 * All are sequentially consistent. */
#ifndef VKR_ATOMIC_H
#define VKR_ATOMIC_H

#include "vkr_pools.h"

VKR_BEGIN_DECLS

/* Nothing to set up on this platform; kept for callers that expect it. */
vkr_status vkr_atomic_init(vkr_pool *p);

static inline uint32_t vkr_atomic_read32(volatile uint32_t *mem)
{
    return __atomic_load_n(mem, __ATOMIC_SEQ_CST);
}
static inline void vkr_atomic_set32(volatile uint32_t *mem, uint32_t val)
{
    __atomic_store_n(mem, val, __ATOMIC_SEQ_CST);
}
/* Returns the old value. */
static inline uint32_t vkr_atomic_add32(volatile uint32_t *mem, uint32_t val)
{
    return __atomic_fetch_add(mem, val, __ATOMIC_SEQ_CST);
}
static inline void vkr_atomic_sub32(volatile uint32_t *mem, uint32_t val)
{
    __atomic_fetch_sub(mem, val, __ATOMIC_SEQ_CST);
}
/* Returns the old value. */
static inline uint32_t vkr_atomic_inc32(volatile uint32_t *mem)
{
    return __atomic_fetch_add(mem, 1, __ATOMIC_SEQ_CST);
}
/* Returns the new value. */
static inline uint32_t vkr_atomic_dec32(volatile uint32_t *mem)
{
    return __atomic_sub_fetch(mem, 1, __ATOMIC_SEQ_CST);
}
/* Store with when *mem equals cmp; returns the old value. */
static inline uint32_t vkr_atomic_cas32(volatile uint32_t *mem, uint32_t with, uint32_t cmp)
{
    __atomic_compare_exchange_n(mem, &cmp, with, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
static inline uint32_t vkr_atomic_xchg32(volatile uint32_t *mem, uint32_t val)
{
    return __atomic_exchange_n(mem, val, __ATOMIC_SEQ_CST);
}

static inline uint64_t vkr_atomic_read64(volatile uint64_t *mem)
{
    return __atomic_load_n(mem, __ATOMIC_SEQ_CST);
}
static inline void vkr_atomic_set64(volatile uint64_t *mem, uint64_t val)
{
    __atomic_store_n(mem, val, __ATOMIC_SEQ_CST);
}
static inline uint64_t vkr_atomic_add64(volatile uint64_t *mem, uint64_t val)
{
    return __atomic_fetch_add(mem, val, __ATOMIC_SEQ_CST);
}
static inline uint64_t vkr_atomic_inc64(volatile uint64_t *mem)
{
    return __atomic_fetch_add(mem, 1, __ATOMIC_SEQ_CST);
}
static inline uint64_t vkr_atomic_dec64(volatile uint64_t *mem)
{
    return __atomic_sub_fetch(mem, 1, __ATOMIC_SEQ_CST);
}

/* Store with when *mem equals cmp; returns the old pointer. */
static inline void *vkr_atomic_casptr(void *volatile *mem, void *with, const void *cmp)
{
    void *expected = (void *)cmp;
    __atomic_compare_exchange_n(mem, &expected, with, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
static inline void *vkr_atomic_xchgptr(void *volatile *mem, void *with)
{
    return __atomic_exchange_n(mem, with, __ATOMIC_SEQ_CST);
}

VKR_END_DECLS

#endif
