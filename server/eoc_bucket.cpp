// The end-of-connection bucket: metadata telling the filters that the
// connection is about to close.
#include "vk_connection.h"

namespace {

// Supplies a zero-length metadata bucket type, with one function that turns an existing bucket
// into it and one that allocates a bucket and passes it to the first.
const char no_data[1] = "";

vkr_status eoc_read(vkr_bucket *, const char **str, size_t *len, vkr_read_type_e)
{
    *str = no_data;
    *len = 0;
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

const vkr_bucket_type vk_bucket_type_eoc = {
    "EOC",
    5,
    vkr_bucket_type::VKR_BUCKET_METADATA,
    vkr_bucket_destroy_noop,
    eoc_read,
    vkr_bucket_setaside_noop,
    vkr_bucket_split_notimpl,
    vkr_bucket_simple_copy,
};

vkr_bucket *vk_bucket_eoc_make(vkr_bucket *b)
{
    b->type = &vk_bucket_type_eoc;
    b->length = 0;
    b->start = 0;
    b->data = nullptr;
    return b;
}

vkr_bucket *vk_bucket_eoc_create(vkr_bucket_allocator *list)
{
    auto *b = static_cast<vkr_bucket *>(vkr_bucket_alloc(sizeof(vkr_bucket), list));
    // Linked to itself, the bucket is a complete ring of one, ready to be put into a brigade.
    b->next = b->prev = b;
    b->free = vkr_bucket_free;
    b->list = list;
    return vk_bucket_eoc_make(b);
}

} // extern "C"
