/* Generic slot setters: directive handlers that read the argument, store it
 * in one field and answer a bad argument with the directive's own message.
 *
 * An entry names the setter with its rule and gives the field's offsetof
 * as its cmd_data; the rule is a constexpr object that says which object
 * holds the field, how the text is read and what the error says:
 *
 *   constexpr vk_slot::keyword on_off[] = {{"on", 1}, {"off", 0}, {}};
 *   constexpr vk_slot::keywords<unsigned char> mmap_rule{
 *       vk_slot::section, on_off, "parameter must be 'on' or 'off'"};
 *   VK_INIT_TAKE1("EnableMMAP", vk_slot::set<mmap_rule>,
 *                 offsetof(vk_core_dir_config, mmap_mode), VK_OVERRIDE_FILEINFO, "...")
 *
 * Every error text is a format given the directive name and the argument,
 * in that order ("%s \"%s\" must be a non-negative integer"); a text
 * without a conversion is returned as it is. One rule may serve several
 * entries: the offset comes from each entry.
 *
 * The setters with the offset alone (vk_set_string_slot and the others of
 * vk_config.h) write in the section's object. */
#ifndef VK_DIRECTIVE_H
#define VK_DIRECTIVE_H

#include "vk_config.h"

VKR_BEGIN_DECLS

/* ---- the readers behind the setters; 1 when the text is valid ---- */

/* A decimal integer in strtoll's syntax (leading blanks and a sign
 * allowed) with nothing after it, within [min, max]. */
int vk_slot_parse_integer(const char *text, int64_t min, int64_t max, int64_t *out);
/* A byte count: decimal digits and an optional unit K, M or G (any case;
 * powers of 1024), at most max. */
int vk_slot_parse_size(const char *text, uint64_t max, uint64_t *out);
/* A time: at most 2^40 in decimal digits and an optional unit ms, s, mi
 * or h (seconds without one), in microseconds that fit 64 bits. */
int vk_slot_parse_interval(const char *text, vkr_interval_time *out);
/* A rule's error for the argument (see above). */
const char *vk_slot_error(vk_directive_ctx *ctx, const char *format, const char *arg);

VKR_END_DECLS

#ifdef __cplusplus

#include <cstdint>
#include <limits>

namespace vk_slot {

/* The object that holds the field, from the handler's arguments. */
using object_fn = void *(*)(vk_directive_ctx *ctx, void *config);
/* The module's object for the section being configured. */
inline void *section(vk_directive_ctx *, void *config) { return config; }
/* The server record being configured. */
inline void *server(vk_directive_ctx *ctx, void *) { return ctx->server; }

/* On or Off, of a VK_INIT_FLAG entry: 1 or 0. */
template <class T>
struct flag {
    object_fn object;
};

/* A decimal integer within [min, max] (vk_slot_parse_integer). */
template <class T>
struct integer {
    object_fn object;
    int64_t min;
    int64_t max;
    const char *error;
};

/* A byte count of at most max (vk_slot_parse_size). */
template <class T>
struct size {
    object_fn object;
    uint64_t max;
    const char *error;
};

/* A time (vk_slot_parse_interval) into a vkr_interval_time. */
struct interval {
    object_fn object;
    const char *error;
};

/* One word of a list, any case, and the value it stores. A list ends with
 * an entry without a word. */
struct keyword {
    const char *word;
    int value;
};
template <class T>
struct keywords {
    object_fn object;
    const keyword *list;
    const char *error;
};

/* The argument as it is. */
struct string {
    object_fn object;
};

/* The argument made relative to the server root. */
struct path {
    object_fn object;
    const char *error;
};

namespace detail {

template <class T>
constexpr bool within(int64_t v)
{
    if (v < 0)
        return std::numeric_limits<T>::is_signed &&
               v >= static_cast<int64_t>(std::numeric_limits<T>::min());
    return static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}

template <class T>
constexpr bool fits(const keyword *k)
{
    for (; k->word; ++k)
        if (!within<T>(k->value))
            return false;
    return true;
}

template <class T>
T flag_type(const flag<T> &);

template <class T>
T &at(vk_directive_ctx *ctx, void *object)
{
    return *reinterpret_cast<T *>(static_cast<char *>(object) + ctx->info);
}

template <class T>
const char *store(vk_directive_ctx *ctx, void *object, const char *arg, const integer<T> &rule)
{
    int64_t v = 0;
    if (!vk_slot_parse_integer(arg, rule.min, rule.max, &v))
        return vk_slot_error(ctx, rule.error, arg);
    at<T>(ctx, object) = static_cast<T>(v);
    return nullptr;
}

template <class T>
const char *store(vk_directive_ctx *ctx, void *object, const char *arg, const size<T> &rule)
{
    uint64_t v = 0;
    if (!vk_slot_parse_size(arg, rule.max, &v))
        return vk_slot_error(ctx, rule.error, arg);
    at<T>(ctx, object) = static_cast<T>(v);
    return nullptr;
}

inline const char *store(vk_directive_ctx *ctx, void *object, const char *arg, const interval &rule)
{
    vkr_interval_time v = 0;
    if (!vk_slot_parse_interval(arg, &v))
        return vk_slot_error(ctx, rule.error, arg);
    at<vkr_interval_time>(ctx, object) = v;
    return nullptr;
}

template <class T>
const char *store(vk_directive_ctx *ctx, void *object, const char *arg, const keywords<T> &rule)
{
    for (const keyword *k = rule.list; k->word; ++k)
        if (vkr_cstr_casecmp(arg, k->word) == 0) {
            at<T>(ctx, object) = static_cast<T>(k->value);
            return nullptr;
        }
    return vk_slot_error(ctx, rule.error, arg);
}

inline const char *store(vk_directive_ctx *ctx, void *object, const char *arg, const string &)
{
    at<const char *>(ctx, object) = arg;
    return nullptr;
}

inline const char *store(vk_directive_ctx *ctx, void *object, const char *arg, const path &rule)
{
    const char *full = vk_server_root_relative(ctx->pool, arg);
    if (!full)
        return vk_slot_error(ctx, rule.error, arg);
    at<const char *>(ctx, object) = full;
    return nullptr;
}

template <class T>
constexpr bool valid(const integer<T> &rule)
{
    return rule.min <= rule.max && within<T>(rule.min) && within<T>(rule.max);
}
template <class T>
constexpr bool valid(const size<T> &rule)
{
    return rule.max <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}
template <class T>
constexpr bool valid(const keywords<T> &rule)
{
    return fits<T>(rule.list);
}
constexpr bool valid(const interval &) { return true; }
constexpr bool valid(const string &) { return true; }
constexpr bool valid(const path &) { return true; }

} // namespace detail

/* The handler of a one-argument entry (VK_INIT_TAKE1 or VK_INIT_ITERATE). */
template <const auto &Rule>
const char *set(vk_directive_ctx *ctx, void *config, const char *arg)
{
    static_assert(detail::valid(Rule), "the rule's values do not fit its field");
    return detail::store(ctx, Rule.object(ctx, config), arg, Rule);
}

/* The handler of a VK_INIT_FLAG entry. */
template <const auto &Rule>
const char *set_flag(vk_directive_ctx *ctx, void *config, int on)
{
    using field = decltype(detail::flag_type(Rule));
    detail::at<field>(ctx, Rule.object(ctx, config)) = on ? 1 : 0;
    return nullptr;
}

} // namespace vk_slot

#endif /* __cplusplus */

#endif
