// The error bucket: an HTTP status (and optional text) sent down the
// output chain for the header filter to turn into an error response.
#include "vk_connection.h"

namespace {

const char no_data[1] = "";

vkr_status error_read(vkr_bucket *, const char **str, size_t *len, vkr_read_type_e)
{
    *str = no_data;
    *len = 0;
    return VKR_SUCCESS;
}

void error_destroy(void *data)
{
    if (vkr_bucket_shared_destroy(data))
        vkr_bucket_free(data);
}

} // namespace

extern "C" {

const vkr_bucket_type vk_bucket_type_error = {
    "ERROR",
    5,
    vkr_bucket_type::VKR_BUCKET_METADATA,
    error_destroy,
    error_read,
    vkr_bucket_setaside_notimpl,
    vkr_bucket_split_notimpl,
    vkr_bucket_shared_copy,
};

vkr_bucket *vk_bucket_error_make(vkr_bucket *b, int error, const char *buf, vkr_pool *p)
{
    auto *h = static_cast<vk_bucket_error *>(vkr_bucket_alloc(sizeof(vk_bucket_error), b->list));
    h->status = error;
    h->data = buf && p ? vkr_pstrdup(p, buf) : nullptr;
    vkr_bucket_shared_make(b, h, 0, 0);
    b->type = &vk_bucket_type_error;
    return b;
}

vkr_bucket *vk_bucket_error_create(int error, const char *buf, vkr_pool *p,
                                   vkr_bucket_allocator *list)
{
    auto *b = static_cast<vkr_bucket *>(vkr_bucket_alloc(sizeof(vkr_bucket), list));
    b->next = b->prev = b;
    b->free = vkr_bucket_free;
    b->list = list;
    return vk_bucket_error_make(b, error, buf, p);
}

} // extern "C"
