/* Shared by the bucket allocator, the bucket types and the brigade code. */
#ifndef VKR_BUCKETS_INTERNAL_H
#define VKR_BUCKETS_INTERNAL_H

#include "vkr_buckets.h"

namespace vkr_buckets_internal {

/* A fresh bucket record from list, unlinked (next and prev point at it). */
vkr_bucket *bucket_record(vkr_bucket_allocator *list);

/* Turn b into a heap bucket holding [0, length) of buf, a buffer of
 * capacity bytes that free_func releases with the last reference. */
vkr_bucket *heap_adopt(vkr_bucket *b, char *buf, size_t length, size_t capacity,
                       void (*free_func)(void *data));

constexpr size_t unknown_length = static_cast<size_t>(-1);

} // namespace vkr_buckets_internal

#endif
