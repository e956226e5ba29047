// The filter framework: the registries of named filters, adding and
// removing instances with the ordering rules of the shared request and
// connection chains, and the calls filters use to pass, pull and save
// brigades.
#include <cstdarg>
#include <cstring>

#include "vk_filter.h"
#include "vk_hooks.h"
#include "vk_log.h"

// Keeps filter types registered by name and links instances of them into the chains that brigades
// travel through. Registration fills one table per direction; the add calls look a type up by
// name, or take its handle, and place an instance by filter class. A request's chain is one linked
// list: content filters lead into protocol filters and these into the connection's, with a head
// pointer for each part, so a change at a head must also repair the pointers that reach it.
// vk_pass_brigade and vk_get_brigade call just the filter they are given; moving on to the next
// one is left to that filter.
VK_LOG_USE_MODULE(core);

namespace {

// ---- registries ----
//
// One case-insensitive hash table per direction, built in the hook pool
// ("pconf") during hook registration and only read while serving. A
// cleanup on that pool forgets the table, so every configuration cycle
// starts empty.

struct registry_entry {
    registry_entry *next;
    unsigned hash;
    vk_filter_type *type;
};

struct registry {
    registry **home; // the variable that holds it
    vkr_pool *pool;
    registry_entry **slots;
    unsigned mask; // slot count - 1 (a power of two)
    unsigned count;
};

registry *input_registry = nullptr;
registry *output_registry = nullptr;

constexpr unsigned initial_slots = 32;

inline unsigned char fold(unsigned char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<unsigned char>(ch + ('a' - 'A')) : ch;
}

unsigned fold_hash(const char *name)
{
    unsigned h = 2166136261u; // FNV-1a over the lower-cased bytes
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        h ^= fold(*p);
        h *= 16777619u;
    }
    return h;
}

bool same_name(const char *a, const char *b)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    // Stops at the first difference or at the end of a; the final comparison is true only when
    // both strings ended together.
    for (; *x && fold(*x) == fold(*y); ++x, ++y) {
    }
    return fold(*x) == fold(*y);
}

vkr_status forget_registry(void *data)
{
    auto *reg = static_cast<registry *>(data);
    // registry_for may already have put a newer table in this variable; then it must stay.
    if (*reg->home == reg)
        *reg->home = nullptr;
    return VKR_SUCCESS;
}

vkr_pool *registry_pool()
{
    return vkr_hook_global_pool ? vkr_hook_global_pool : vkr_pool_global();
}

// Returns the direction's table for the current pool, making a new one when there is none or when
// the hook pool has changed. vkr_pcalloc leaves count at 0 and the slots empty.
registry *registry_for(registry **slot)
{
    vkr_pool *p = registry_pool();
    if (*slot && (*slot)->pool == p)
        return *slot;
    auto *reg = static_cast<registry *>(vkr_pcalloc(p, sizeof(registry)));
    reg->home = slot;
    reg->pool = p;
    reg->mask = initial_slots - 1;
    reg->slots =
        static_cast<registry_entry **>(vkr_pcalloc(p, sizeof(registry_entry *) * initial_slots));
    *slot = reg;
    vkr_pool_cleanup_register(p, reg, forget_registry, vkr_pool_cleanup_null);
    return reg;
}

// Doubles the slot count and relinks the existing entries by their stored hashes. Keeping the
// count a power of two lets hash & (size - 1) choose the slot. The old slot array stays in the
// pool until that is cleared.
void grow(registry *reg)
{
    const unsigned size = (reg->mask + 1) * 2;
    auto **slots =
        static_cast<registry_entry **>(vkr_pcalloc(reg->pool, sizeof(registry_entry *) * size));
    for (unsigned i = 0; i <= reg->mask; ++i) {
        for (registry_entry *e = reg->slots[i], *next; e; e = next) {
            next = e->next;
            registry_entry **head = &slots[e->hash & (size - 1)];
            e->next = *head;
            *head = e;
        }
    }
    reg->slots = slots;
    reg->mask = size - 1;
}

vk_filter_type *lookup(const registry *reg, const char *name)
{
    if (!reg || !name)
        return nullptr;
    const unsigned h = fold_hash(name);
    for (const registry_entry *e = reg->slots[h & reg->mask]; e; e = e->next)
        if (e->hash == h && same_name(e->type->name, name))
            return e->type;
    return nullptr;
}

// Registering a known name again updates the existing type in place, so handles from earlier
// lookups and instances already in chains use the new function, class and flags. Those instances
// keep their position.
vk_filter_type *register_filter(registry **slot, const char *name, vk_filter_func func,
                                vk_init_filter_func *init_func, int filter_class,
                                unsigned int protocol_flags)
{
    if (!name)
        return nullptr;
    registry *reg = registry_for(slot);
    vk_filter_type *type = lookup(reg, name);
    if (!type) {
        char *lower = vkr_pstrdup(reg->pool, name);
        for (char *p = lower; *p; ++p)
            *p = static_cast<char>(fold(static_cast<unsigned char>(*p)));
        type = static_cast<vk_filter_type *>(vkr_pcalloc(reg->pool, sizeof(vk_filter_type)));
        type->name = lower;
        // Grows before the slot is chosen, since head depends on the mask. With 32 slots the limit
        // is 32 / 4 * 3 = 24, so the 25th name causes the step to 64.
        if (reg->count + 1 > (reg->mask + 1) / 4 * 3)
            grow(reg);
        auto *entry = static_cast<registry_entry *>(vkr_palloc(reg->pool, sizeof(registry_entry)));
        entry->hash = fold_hash(lower);
        entry->type = type;
        registry_entry **head = &reg->slots[entry->hash & reg->mask];
        entry->next = *head;
        *head = entry;
        ++reg->count;
    }
    type->func = func;
    type->init_func = init_func;
    type->filter_class = filter_class;
    type->protocol_flags = protocol_flags;
    return type;
}

// ---- chains ----

struct chain_heads {
    vk_filter **content;    // the request's first filter (NULL without a request)
    vk_filter **protocol;   // the request's first protocol filter
    vk_filter **connection; // the connection's first filter
};

// Where one direction's chains start in the request and connection records,
// and the registry of its named filters.
struct direction {
    vk_filter *vk_request::*content;
    vk_filter *vk_request::*protocol;
    vk_filter *vk_conn::*connection;
    registry **named;

    chain_heads heads(vk_request *r, vk_conn *c) const
    {
        return {r ? &(r->*content) : nullptr, r ? &(r->*protocol) : nullptr, &(c->*connection)};
    }
};

constexpr direction inputs{&vk_request::in_filters, &vk_request::proto_in_filters,
                           &vk_conn::in_filters, &input_registry};
constexpr direction outputs{&vk_request::out_filters, &vk_request::proto_out_filters,
                            &vk_conn::out_filters, &output_registry};

vk_filter *add_filter(vk_filter_type *type, void *ctx, vk_request *r, vk_conn *c,
                      const chain_heads &heads)
{
    const int cls = type->filter_class;
    if (cls < VK_FTYPE_CONNECTION && !r) {
        if (cls < VK_FTYPE_PROTOCOL)
            vk_log_cerror(VK_LOG_ERR, 0, c,
                          VK_LOGNO(00080) "a content filter was added without a request: %s",
                          type->name);
        else
            vk_log_cerror(VK_LOG_ERR, 0, c,
                          VK_LOGNO(00081) "a protocol filter was added without a request: %s",
                          type->name);
        return nullptr;
    }
    vk_filter **target = cls < VK_FTYPE_PROTOCOL     ? heads.content
                         : cls < VK_FTYPE_CONNECTION ? heads.protocol
                                                     : heads.connection;
    vkr_pool *pool = (cls < VK_FTYPE_CONNECTION && r) ? r->pool : c->pool;
    auto *f = static_cast<vk_filter *>(vkr_palloc(pool, sizeof(vk_filter)));
    f->type = type;
    f->ctx = ctx;
    f->request = cls < VK_FTYPE_CONNECTION ? r : nullptr;
    f->conn = c;
    f->next = nullptr;

    vk_filter *head = *target;
    if (!head || head->type->filter_class > cls || head->request != f->request) {
        f->next = head;
        // Heads of the request that stood on the old head (it had no
        // filters of that kind in front) move to the new filter, so the
        // request does not run past it; otherwise the filter that ran into
        // the old head now runs into the new one.
        if (head && r && heads.protocol != target && cls >= VK_FTYPE_PROTOCOL &&
            *heads.protocol == head)
            *heads.protocol = f;
        if (head && r && heads.content != target && *heads.content == head) {
            *heads.content = f;
        } else if (head && r && *heads.content != *heads.connection) {
            vk_filter *scan = *heads.content;
            while (scan && scan->next != head)
                scan = scan->next;
            if (scan && scan != head)
                scan->next = f;
        }
        *target = f;
    } else {
        // Equal classes run in the order they were added.
        vk_filter *scan = head;
        while (scan->next && scan->next->type->filter_class <= cls &&
               scan->next->request == f->request)
            scan = scan->next;
        f->next = scan->next;
        scan->next = f;
    }

    if (cls < VK_FTYPE_CONNECTION && *heads.content == *heads.connection)
        *heads.content = *heads.protocol;
    return f;
}

void remove_filter(const direction &d, vk_filter *f)
{
    if (!f)
        return;
    const chain_heads heads = d.heads(f->request, f->conn);
    vk_filter **list = f->request ? heads.content : heads.connection;
    if (heads.protocol && *heads.protocol == f)
        *heads.protocol = f->next;
    if (*list == f) {
        *list = f->next;
        return;
    }
    for (vk_filter *scan = *list; scan; scan = scan->next) {
        if (scan->next == f) {
            scan->next = f->next;
            return;
        }
    }
}

vk_filter *add_in(const direction &d, vk_filter_type *type, void *ctx, vk_request *r, vk_conn *c)
{
    if (!type)
        return nullptr;
    if (!c && r)
        c = r->conn;
    if (!c)
        return nullptr;
    return add_filter(type, ctx, r, c, d.heads(r, c));
}

vk_filter *unknown_filter(const char *name, vk_request *r, vk_conn *c)
{
    if (r)
        c = r->conn;
    vk_log_cerror(VK_LOG_ERR, 0, c, VK_LOGNO(00082) "an unknown filter was not added: %s",
                  name ? name : "(null)");
    return nullptr;
}

vk_filter *add_named(const direction &d, const char *name, void *ctx, vk_request *r, vk_conn *c)
{
    vk_filter_type *type = lookup(*d.named, name);
    if (!type)
        return unknown_filter(name, r, c);
    return add_in(d, type, ctx, r, c);
}

} // namespace

extern "C" {

vk_filter_type *vk_register_input_filter(const char *name, vk_in_filter_func *func,
                                         vk_init_filter_func *init_func, int filter_class)
{
    vk_filter_func f;
    f.in_func = func;
    return register_filter(&input_registry, name, f, init_func, filter_class, 0);
}

vk_filter_type *vk_register_output_filter(const char *name, vk_out_filter_func *func,
                                          vk_init_filter_func *init_func, int filter_class)
{
    return vk_register_output_filter_protocol(name, func, init_func, filter_class, 0);
}

vk_filter_type *vk_register_output_filter_protocol(const char *name, vk_out_filter_func *func,
                                                   vk_init_filter_func *init_func, int filter_class,
                                                   unsigned int protocol_flags)
{
    vk_filter_func f;
    f.out_func = func;
    return register_filter(&output_registry, name, f, init_func, filter_class, protocol_flags);
}

// The flags belong to the type, so this changes them for every instance of it, not just for f.
void vk_filter_protocol(vk_filter *f, unsigned int protocol_flags)
{
    if (f && f->type)
        f->type->protocol_flags = protocol_flags;
}

vk_filter_type *vk_get_input_filter_handle(const char *name)
{
    return lookup(input_registry, name);
}

vk_filter_type *vk_get_output_filter_handle(const char *name)
{
    return lookup(output_registry, name);
}

vk_filter *vk_add_input_filter(const char *name, void *ctx, vk_request *r, vk_conn *c)
{
    return add_named(inputs, name, ctx, r, c);
}

vk_filter *vk_add_output_filter(const char *name, void *ctx, vk_request *r, vk_conn *c)
{
    return add_named(outputs, name, ctx, r, c);
}

vk_filter *vk_add_input_filter_handle(vk_filter_type *type, void *ctx, vk_request *r, vk_conn *c)
{
    return add_in(inputs, type, ctx, r, c);
}

vk_filter *vk_add_output_filter_handle(vk_filter_type *type, void *ctx, vk_request *r, vk_conn *c)
{
    return add_in(outputs, type, ctx, r, c);
}

void vk_remove_input_filter(vk_filter *f) { remove_filter(inputs, f); }

void vk_remove_output_filter(vk_filter *f) { remove_filter(outputs, f); }

vkr_status vk_pass_brigade(vk_filter *f, vkr_brigade *bb)
{
    if (!f)
        return VK_NO_OUTPUT_FILTER;
    // Checked before the call, because the filter may empty the brigade. Only the last bucket
    // counts, and the requests reached through redirect_prev are marked as well.
    if (f->request && bb && !vkr_brigade_empty(bb) && vkr_bucket_is_eos(vkr_brigade_last(bb))) {
        for (vk_request *r = f->request; r; r = r->redirect_prev)
            r->eos_sent = 1;
    }
    return f->type->func.out_func(f, bb);
}

vkr_status vk_get_brigade(vk_filter *f, vkr_brigade *bb, vk_input_mode mode, vkr_read_type_e block,
                          vkr_off readbytes)
{
    if (!f)
        return VK_NO_INPUT_FILTER;
    return f->type->func.in_func(f, bb, mode, block, readbytes);
}

// Starts at the request's first output filter and turns the result into something a handler can
// return: VK_OK, VK_FILTER_ERROR unchanged, or 500 after logging for other failures.
int vk_pass_brigade_fchk(vk_request *r, vkr_brigade *bb, const char *fmt, ...)
{
    const vkr_status rv = vk_pass_brigade(r->out_filters, bb);
    if (rv == VKR_SUCCESS)
        return VK_OK;
    if (rv == VK_FILTER_ERROR)
        return VK_FILTER_ERROR;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        const char *text = vkr_pvsprintf(r->pool, fmt, ap);
        va_end(ap);
        vk_log_rerror(VK_LOG_DEBUG, rv, r, "%s", text);
    } else {
        vk_log_rerror(VK_LOG_DEBUG, rv, r, VK_LOGNO(00083) "vk_pass_brigade returned %d", rv);
    }
    return 500;
}

// Sets the buckets of b aside in p, so that they can outlive the current call, then moves them to
// the end of *saveto, which is created if NULL.
vkr_status vk_save_brigade(vk_filter *f, vkr_brigade **saveto, vkr_brigade *b, vkr_pool *p)
{
    if (!saveto || !b || !p)
        return EINVAL;
    if (!*saveto)
        *saveto = vkr_brigade_create(p, f ? f->conn->bucket_allocator : b->bucket_alloc);
    vkr_status result = VKR_SUCCESS;
    for (vkr_bucket *e = vkr_brigade_first(b); e != vkr_brigade_sentinel(b);
         e = vkr_bucket_next(e)) {
        vkr_status rv = vkr_bucket_setaside(e, p);
        if (vkr_status_is_not_implemented(rv)) {
            // Turn it into memory (a read may leave the rest behind it as
            // a new bucket, which the walk meets next) and try again.
            const char *str;
            size_t len;
            rv = vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ);
            if (rv == VKR_SUCCESS)
                rv = vkr_bucket_setaside(e, p);
        }
        if (rv != VKR_SUCCESS) {
            // A hard error stops here with the buckets still in b. A bucket that cannot be set
            // aside even as memory is moved with the others, and the returned status tells the
            // caller about it.
            if (!vkr_status_is_not_implemented(rv))
                return rv;
            result = rv;
        }
    }
    vkr_brigade_concat(*saveto, b);
    return result;
}

// Flush callback for the brigade writers below; ctx is the filter to pass to. The brigade is
// emptied even after a failure, so the writer can fill it again.
vkr_status vk_filter_flush(vkr_brigade *bb, void *ctx)
{
    const vkr_status rv = vk_pass_brigade(static_cast<vk_filter *>(ctx), bb);
    vkr_brigade_cleanup(bb);
    return rv;
}

vkr_status vk_fflush(vk_filter *f, vkr_brigade *bb)
{
    vkr_brigade_insert_tail(bb, vkr_bucket_flush_create(f->conn->bucket_allocator));
    return vk_pass_brigade(f, bb);
}

// What the writer does not hand to vk_filter_flush stays in bb for the caller to pass on.
vkr_status vk_fputstrs(vk_filter *f, vkr_brigade *bb, ...)
{
    va_list args;
    va_start(args, bb);
    const vkr_status rv = vkr_brigade_vputstrs(bb, vk_filter_flush, f, args);
    va_end(args);
    return rv;
}

vkr_status vk_fprintf(vk_filter *f, vkr_brigade *bb, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const vkr_status rv = vkr_brigade_vprintf(bb, vk_filter_flush, f, fmt, args);
    va_end(args);
    return rv;
}

} // extern "C"
