// The end-of-request bucket: it follows a request's last bytes down the
// output chain, and its destruction (written or dropped) ends the request:
// the request is logged, counted and its pool destroyed.
#include "vk_connection.h"
#include "vk_hooks.h"

namespace {

const char no_data[1] = "";

vkr_status eor_read(vkr_bucket *, const char **str, size_t *len, vkr_read_type_e)
{
    *str = no_data;
    *len = 0;
    return VKR_SUCCESS;
}

// A pre-cleanup of the request pool, so it runs whichever goes first: the
// bucket (which destroys the pool) or the pool (destroyed with its parent).
// data is the bucket's request slot; emptying it keeps the bucket from
// destroying the pool a second time.
vkr_status eor_request_done(void *data)
{
    auto **slot = static_cast<void **>(data);
    auto *r = static_cast<vk_request *>(*slot);
    if (!r)
        return VKR_SUCCESS;
    *slot = nullptr;
    const vk_conn_scoreboard *sb = vk_get_conn_scoreboard();
    vk_sb_handle *sbh = r->conn ? r->conn->sb_handle : nullptr;
    if (sb && sb->update_child_status && sbh)
        sb->update_child_status(sbh, VK_SB_BUSY_LOG, r);
    vk_run_log_transaction(r);
    if (sb && sb->increment_counts && sbh && sb->extended_status && sb->extended_status())
        sb->increment_counts(sbh, r);
    return VKR_SUCCESS;
}

void eor_destroy(void *data)
{
    if (auto *r = static_cast<vk_request *>(data))
        vkr_pool_destroy(r->pool);
}

} // namespace

extern "C" {

// Not copyable: a copy would destroy the same request pool again.
const vkr_bucket_type vk_bucket_type_eor = {
    "EOR",
    5,
    vkr_bucket_type::VKR_BUCKET_METADATA,
    eor_destroy,
    eor_read,
    vkr_bucket_setaside_noop,
    vkr_bucket_split_notimpl,
    vkr_bucket_copy_notimpl,
};

vkr_bucket *vk_bucket_eor_make(vkr_bucket *b, vk_request *r)
{
    b->type = &vk_bucket_type_eor;
    b->length = 0;
    b->start = 0;
    b->data = r;
    return b;
}

vkr_bucket *vk_bucket_eor_create(vkr_bucket_allocator *list, vk_request *r)
{
    auto *b = static_cast<vkr_bucket *>(vkr_bucket_alloc(sizeof(vkr_bucket), list));
    b->next = b->prev = b;
    b->free = vkr_bucket_free;
    b->list = list;
    vk_bucket_eor_make(b, r);
    if (r)
        vkr_pool_pre_cleanup_register(r->pool, &b->data, eor_request_done);
    return b;
}

} // extern "C"
