// Cookies: Set-Cookie texts for response tables, and reading (and taking
// out) a cookie of the request.
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "vk_cookies.h"
#include "vk_log.h"

// Builds the texts for setting and expiring cookies and picks one cookie out of the request's
// headers. The four writing entry points only open the variadic list of tables and pass it to
// write_cookie or remove_cookie, which check the parts first, so a refused cookie reaches no
// table. Reading runs a single cookie_walk over the Cookie and Cookie2 entries; its state carries
// over from header to header, and vk_cookie_read acts on it after the last one. Built texts and
// the kept buffer come from the request pool.
VK_LOG_USE_MODULE(core);

namespace {

bool has_control(const char *s)
{
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and count as
    // control characters. A tab is refused here too.
    for (const auto *c = reinterpret_cast<const unsigned char *>(s); *c; ++c)
        if (*c < 0x20 || *c == 0x7f)
            return true;
    return false;
}

// A name, value and attributes that stay one cookie in one header line.
bool cookie_is_safe(const char *name, const char *val, const char *attrs)
{
    // An '=' in the name would end it early when read back, and ';' or a blank would break the
    // pair apart.
    if (!name || !*name || strpbrk(name, "=; \t") || has_control(name))
        return false;
    // A ';' in the value would start an attribute. The attributes themselves may hold ';', as it
    // is what separates them.
    if (val && (strchr(val, ';') || has_control(val)))
        return false;
    return !attrs || !has_control(attrs);
}

void add_to_tables(const char *header, const char *text, va_list tables)
{
    // The caller must end the list with a null table pointer; the first null stops the loop,
    // whatever follows it.
    while (vkr_table *t = va_arg(tables, vkr_table *))
        vkr_table_add(t, header, text);
}

const char *user_of(const vk_request *r) { return r->user ? r->user : ""; }

vkr_status write_cookie(vk_request *r, const char *name, const char *val, const char *attrs,
                        long maxage, bool version2, va_list tables)
{
    if (!cookie_is_safe(name, val, attrs))
        return EINVAL;
    // Zero means no Max-Age at all, which leaves a session cookie. Name "id", value "7" and maxage
    // 60 give "id=7;Max-Age=60;" and then the attributes.
    const char *age = maxage ? vkr_psprintf(r->pool, "Max-Age=%ld;", maxage) : "";
    const char *text = vkr_pstrcat(r->pool, name, "=", val ? val : "", ";", age,
                                   attrs && *attrs ? attrs : VK_COOKIE_DEFAULT_ATTRS, nullptr);
    if (version2)
        vk_log_rerror(VK_LOG_DEBUG, 0, r, VK_LOGNO(00008) "vk_cookie: user '%s' set cookie2: '%s'",
                      user_of(r), text);
    else
        vk_log_rerror(VK_LOG_DEBUG, 0, r, VK_LOGNO(00007) "vk_cookie: user '%s' set cookie: '%s'",
                      user_of(r), text);
    add_to_tables(version2 ? "Set-Cookie2" : "Set-Cookie", text, tables);
    return VKR_SUCCESS;
}

vkr_status remove_cookie(vk_request *r, const char *name, const char *attrs, bool version2,
                         va_list tables)
{
    if (!cookie_is_safe(name, nullptr, attrs))
        return EINVAL;
    // An empty value with Max-Age=0 makes the client drop the cookie. A client matches cookies by
    // path and domain as well, so attrs has to carry the ones the cookie was set with.
    const char *text =
        vkr_pstrcat(r->pool, name, "=;Max-Age=0;", attrs && *attrs ? attrs : "Version=1", nullptr);
    if (version2)
        vk_log_rerror(VK_LOG_DEBUG, 0, r,
                      VK_LOGNO(00010) "vk_cookie: user '%s' removed cookie2: '%s'", user_of(r),
                      text);
    else
        vk_log_rerror(VK_LOG_DEBUG, 0, r,
                      VK_LOGNO(00009) "vk_cookie: user '%s' removed cookie: '%s'", user_of(r),
                      text);
    add_to_tables(version2 ? "Set-Cookie2" : "Set-Cookie", text, tables);
    return VKR_SUCCESS;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The walk over one Cookie header: the value of the name, and the parts
// that are kept, each after the separator that preceded it.
struct cookie_walk {
    vk_request *r;
    std::string_view name;
    const char *value = nullptr;
    bool duplicate = false;
    // kept_len leaves out the closing NUL, while kept_room is the full size of the buffer and has
    // to cover it.
    char *kept_buf = nullptr;
    size_t kept_len = 0;
    size_t kept_room = 0;

    void keep(char separator, std::string_view part)
    {
        // Counts a separator even for the first part, which has none. Doubling keeps the copying
        // small over many parts: a first part of 5 bytes needs 6 and gets a room of 14.
        const size_t need = kept_len + 1 + part.size();
        if (need + 1 > kept_room) {
            const size_t room = (need + 1) * 2;
            char *grown = static_cast<char *>(vkr_palloc(r->pool, room));
            if (kept_len)
                memcpy(grown, kept_buf, kept_len);
            kept_buf = grown;
            kept_room = room;
        }
        if (kept_len) {
            kept_buf[kept_len++] = separator;
        } else {
            // The first part opens the rebuilt header, so its leading blanks go. Later parts keep
            // theirs, which preserves the client's "; " spacing.
            while (!part.empty() && is_blank(part.front()))
                part.remove_prefix(1);
        }
        memcpy(kept_buf + kept_len, part.data(), part.size());
        kept_len += part.size();
        kept_buf[kept_len] = '\0';
    }

    void header(const char *line)
    {
        // With the name "id", the line "a=1; id=7; $Path=/; b=2" sets value to "7" and keeps "a=1;
        // b=2".
        bool attributes_follow = false; // '$' parts after our cookie are its own
        char separator = ';';
        const char *at = line;
        for (;;) {
            const char *end = at + strcspn(at, ",;");
            std::string_view part(at, static_cast<size_t>(end - at));
            std::string_view trimmed = part;
            while (!trimmed.empty() && is_blank(trimmed.front()))
                trimmed.remove_prefix(1);
            // The length test comes first so that the index after the name is in range. The '='
            // must follow directly, so "id2=7" does not match "id".
            if (trimmed.size() > name.size() && trimmed.substr(0, name.size()) == name &&
                trimmed[name.size()] == '=') {
                std::string_view v = trimmed.substr(name.size() + 1);
                while (!v.empty() && is_blank(v.back()))
                    v.remove_suffix(1);
                // A repeat with the same value is harmless; only a differing one makes the cookie
                // ambiguous.
                if (value && std::string_view(value) != v)
                    duplicate = true;
                else if (!value)
                    value = vkr_pstrmemdup(r->pool, v.data(), v.size());
                attributes_follow = true;
            } else if (attributes_follow && !trimmed.empty() && trimmed.front() == '$') {
                // dropped with the cookie
            } else {
                attributes_follow = false;
                if (!trimmed.empty())
                    keep(separator, part);
            }
            if (!*end)
                break;
            // Remembered for the next part, so a dropped part takes the separator before it along.
            separator = *end;
            at = end + 1;
        }
    }
};

} // namespace

extern "C" {

vkr_status vk_cookie_write(vk_request *r, const char *name, const char *val, const char *attrs,
                           long maxage, ...)
{
    va_list tables;
    va_start(tables, maxage);
    const vkr_status rv = write_cookie(r, name, val, attrs, maxage, false, tables);
    va_end(tables);
    return rv;
}

vkr_status vk_cookie_write2(vk_request *r, const char *name, const char *val, const char *attrs,
                            long maxage, ...)
{
    va_list tables;
    va_start(tables, maxage);
    const vkr_status rv = write_cookie(r, name, val, attrs, maxage, true, tables);
    va_end(tables);
    return rv;
}

vkr_status vk_cookie_remove(vk_request *r, const char *name, const char *attrs, ...)
{
    va_list tables;
    va_start(tables, attrs);
    const vkr_status rv = remove_cookie(r, name, attrs, false, tables);
    va_end(tables);
    return rv;
}

vkr_status vk_cookie_remove2(vk_request *r, const char *name, const char *attrs, ...)
{
    va_list tables;
    va_start(tables, attrs);
    const vkr_status rv = remove_cookie(r, name, attrs, true, tables);
    va_end(tables);
    return rv;
}

vkr_status vk_cookie_read(vk_request *r, const char *name, const char **val, int remove)
{
    *val = nullptr;
    // Nothing to look for is no error: the caller gets success and a null value, the same as for a
    // cookie that is absent.
    if (!name || !*name || !r->request_headers)
        return VKR_SUCCESS;
    cookie_walk walk{r, name};
    const vkr_array *elts = vkr_table_elts(r->request_headers);
    const auto *entries = vkr_array_elts<vkr_table_entry>(elts);
    for (int i = 0; i < elts->nelts; ++i) {
        if (!entries[i].key || !entries[i].val)
            continue;
        if (vkr_cstr_casecmp(entries[i].key, "Cookie") == 0 ||
            vkr_cstr_casecmp(entries[i].key, "Cookie2") == 0) {
            walk.header(entries[i].val); // a further header joins with ';'
        }
    }
    // Differing values may come from separate headers too. This returns before any change, so *val
    // stays null and the request headers stay as they were.
    if (walk.duplicate) {
        vk_log_rerror(VK_LOG_ERR, 0, r,
                      VK_LOGNO(00011) "vk_cookie: client submitted cookie '%s' more than once: %s",
                      name, r->uri ? r->uri : "");
        return VKR_STATUS_GENERAL;
    }
    *val = walk.value;
    // The table is changed only now, after the loop is done with its entries. Both headers go, and
    // what was kept from either comes back as one Cookie header, or none if nothing was kept.
    if (remove && walk.value) {
        vkr_table_unset(r->request_headers, "Cookie");
        vkr_table_unset(r->request_headers, "Cookie2");
        if (walk.kept_len)
            vkr_table_setn(r->request_headers, "Cookie", walk.kept_buf);
    }
    return VKR_SUCCESS;
}

vkr_status vk_cookie_check_string(const char *string)
{
    if (!string || !*string || strpbrk(string, "=&;"))
        return VKR_STATUS_GENERAL;
    return VKR_SUCCESS;
}

} // extern "C"
