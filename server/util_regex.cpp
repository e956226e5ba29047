// Pool-managed regular expressions, $N substitution, and the
// match-and-substitute expressions (/re/flags, m#re#flags, s/re/subs/flags).
#include <cerrno>
#include <cstring>

#include "vk_regex.h"
#include "vk_util.h"
#include "vk_varbuf.h"
#include "vkr_pools.h"
#include "vkr_strings.h"

namespace {

// Gives vk_regfree the signature of a pool cleanup. The same function and pointer must be passed
// when registering and when killing the cleanup.
vkr_status regex_cleanup(void *preg)
{
    vk_regfree(static_cast<vk_regex *>(preg));
    return VKR_SUCCESS;
}

// Compares ASCII ranges by hand, so the locale has no say in what counts as a delimiter or a slot
// number.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// False for a slot past nmatch, an unset one (-1) and an empty one. All three add nothing to the
// result.
bool slot_has_text(size_t no, size_t nmatch, const vk_regmatch pmatch[])
{
    return no < nmatch && pmatch[no].rm_so >= 0 && pmatch[no].rm_so < pmatch[no].rm_eo;
}

// Length of the substituted text; ENOMEM when it overflows or reaches
// maxlen. Two passes (measure, then write) so the result is one allocation.
vkr_status substituted_length(const char *input, size_t nmatch, const vk_regmatch pmatch[],
                              size_t maxlen, size_t *length)
{
    // This walk must take the same branches as write_substituted, or the buffer sized from it will
    // not fit. With three characters in slot 1, the text a$1\$2 gives 1 + 3 + 1 + 1 = 6, as the
    // escaped dollar and the 2 after it are plain characters.
    size_t len = 0;
    const char *src = input;
    while (char c = *src++) {
        // VK_MAX_REG_MATCH stands for "no slot here, take the character as it is".
        size_t no = VK_MAX_REG_MATCH;
        // Only one digit is read, so $12 is slot 1 followed by the character 2.
        if (c == '$' && is_digit(*src))
            no = size_t(*src++ - '0');
        if (no >= VK_MAX_REG_MATCH) {
            // The backslash drops out and the character after it counts. A backslash at the very
            // end has nothing to escape and counts itself.
            if (c == '\\' && *src)
                src++;
            if (len == SIZE_MAX)
                return ENOMEM;
            len++;
        } else if (slot_has_text(no, nmatch, pmatch)) {
            const size_t part = size_t(pmatch[no].rm_eo - pmatch[no].rm_so);
            if (SIZE_MAX - len <= part)
                return ENOMEM;
            len += part;
        }
    }
    // maxlen includes the terminating NUL: with maxlen 5 a text of 4 passes and one of 5 is
    // refused. Zero means no limit.
    if (maxlen > 0 && len >= maxlen)
        return ENOMEM;
    *length = len;
    return VKR_SUCCESS;
}

// dst must have room for the length that substituted_length found for the same arguments, plus the
// NUL.
void write_substituted(char *dst, const char *input, const char *source, size_t nmatch,
                       const vk_regmatch pmatch[])
{
    const char *src = input;
    while (char c = *src++) {
        size_t no = VK_MAX_REG_MATCH;
        if (c == '$' && is_digit(*src))
            no = size_t(*src++ - '0');
        if (no >= VK_MAX_REG_MATCH) {
            if (c == '\\' && *src)
                c = *src++;
            *dst++ = c;
        } else if (slot_has_text(no, nmatch, pmatch)) {
            const size_t part = size_t(pmatch[no].rm_eo - pmatch[no].rm_so);
            memcpy(dst, source + pmatch[no].rm_so, part);
            dst += part;
        }
    }
    *dst = '\0';
}

// Substitute into a new pool string (vb NULL) or at the end of vb.
vkr_status regsub_core(vkr_pool *p, char **result, vk_varbuf *vb, const char *input,
                       const char *source, size_t nmatch, vk_regmatch pmatch[], size_t maxlen)
{
    if (!source || !input || nmatch > VK_MAX_REG_MATCH)
        return EINVAL;
    // With no slots the input is copied untouched, so $1 and backslashes stay in the text.
    if (!nmatch) {
        const size_t len = strlen(input);
        if (maxlen > 0 && len >= maxlen)
            return ENOMEM;
        if (!vb)
            *result = vkr_pstrmemdup(p, input, len);
        else
            vk_varbuf_strmemcat(vb, input, len);
        return VKR_SUCCESS;
    }
    size_t len = 0;
    if (const vkr_status rv = substituted_length(input, nmatch, pmatch, maxlen, &len))
        return rv;
    if (!vb) {
        char *dst = static_cast<char *>(vkr_palloc(p, len + 1));
        write_substituted(dst, input, source, nmatch, pmatch);
        *result = dst;
        return VKR_SUCCESS;
    }
    // The length may be marked as unknown. It has to be measured before it can serve as the place
    // to append.
    if (vb->strlen == VK_VARBUF_UNKNOWN)
        vb->strlen = strlen(vb->buf);
    if (len > SIZE_MAX / 2 - vb->strlen)
        return ENOMEM;
    // The write address is taken from vb->buf only after growing, in case the buffer has moved.
    vk_varbuf_grow(vb, vb->strlen + len);
    write_substituted(vb->buf + vb->strlen, input, source, nmatch, pmatch);
    vb->strlen += len;
    return VKR_SUCCESS;
}

constexpr size_t pregsub_limit = 65536;

} // namespace

// Running out of memory goes to vk_abort_on_oom, while a bad pattern returns null. The cleanup is
// registered only after success, since a failed compile holds no code to free.
vk_regex *vk_pregcomp(vkr_pool *p, const char *pattern, int cflags)
{
    auto *preg = static_cast<vk_regex *>(vkr_pcalloc(p, sizeof(vk_regex)));
    const int err = vk_regcomp(preg, pattern, cflags);
    if (err) {
        if (err == VK_REG_ESPACE)
            vk_abort_on_oom(ENOMEM);
        return nullptr;
    }
    vkr_pool_cleanup_register(p, preg, regex_cleanup, vkr_pool_cleanup_null);
    return preg;
}

// Frees the compiled code before the pool ends. The structure itself is pool memory and stays,
// with a null re_pcre.
void vk_pregfree(vkr_pool *p, vk_regex *reg)
{
    vk_regfree(reg);
    vkr_pool_cleanup_kill(p, reg, regex_cleanup);
}

vkr_status vk_pregsub_ex(vkr_pool *p, char **result, const char *input, const char *source,
                         size_t nmatch, vk_regmatch pmatch[], size_t maxlen)
{
    return regsub_core(p, result, nullptr, input, source, nmatch, pmatch, maxlen);
}

// Folds every failure into null, so a caller who must tell a too long result from bad arguments
// needs vk_pregsub_ex.
char *vk_pregsub(vkr_pool *p, const char *input, const char *source, size_t nmatch,
                 vk_regmatch pmatch[])
{
    char *result = nullptr;
    if (regsub_core(p, &result, nullptr, input, source, nmatch, pmatch, pregsub_limit))
        return nullptr;
    return result;
}

vkr_status vk_varbuf_regsub(vk_varbuf *vb, const char *input, const char *source, size_t nmatch,
                            vk_regmatch pmatch[], size_t maxlen)
{
    return regsub_core(nullptr, nullptr, vb, input, source, nmatch, pmatch, maxlen);
}

// ---- match and substitute ----

vk_rxplus *vk_rxplus_compile(vkr_pool *pool, const char *pattern)
{
    // Zeroed memory matters here: a null subs later means "match only", and null pmatch with
    // nmatch 0 means that no slots are kept.
    auto *ret = static_cast<vk_rxplus *>(vkr_pcalloc(pool, sizeof(vk_rxplus)));
    const char *str = pattern;
    const char *rxstr = pattern;
    const char *endp = nullptr;
    int cflags = 0;

    char delim = 0;
    enum class form { plain, match, substitute } kind = form::plain;
    // A letter or digit after m or s makes the text a plain expression, so "mail" is matched as it
    // stands while m#a#i has the delimiter #.
    if (*str == 'm' && str[1] && !is_alnum(str[1])) {
        kind = form::match;
        delim = *++str;
    } else if (*str == 's' && str[1] && !is_alnum(str[1])) {
        kind = form::substitute;
        delim = *++str;
    } else if (*str && !is_alnum(*str)) {
        kind = form::match;
        delim = *str;
    }
    if (kind != form::plain) {
        rxstr = str + 1;
        // The first delimiter found ends the expression, even after a backslash. For "^foo" the ^
        // is tried as delimiter, no second one is found, and the text falls back to plain.
        endp = strchr(rxstr, delim);
        if (!endp) {
            // No closing delimiter: the whole text is a plain expression.
            kind = form::plain;
            rxstr = pattern;
        }
    }
    if (kind != form::plain) {
        rxstr = vkr_pstrmemdup(pool, rxstr, size_t(endp - rxstr));
        str = endp + 1;
        // Once the expression has been closed, the replacement must be closed too: s/a/b without
        // the last slash gives null.
        if (kind == form::substitute) {
            endp = strchr(str, delim);
            if (!endp)
                return nullptr;
            ret->subs = vkr_pstrmemdup(pool, str, size_t(endp - str));
            str = endp + 1;
        }
        // i, m and s act when compiling and the others when matching. Letters not listed are
        // ignored.
        for (; *str; ++str) {
            switch (*str) {
            case 'i':
                cflags |= VK_REG_ICASE;
                break;
            case 'm':
                cflags |= VK_REG_NEWLINE;
                break;
            case 's':
                cflags |= VK_REG_DOTALL;
                break;
            case '^':
                ret->flags |= VK_REG_NOTBOL;
                break;
            case '$':
                ret->flags |= VK_REG_NOTEOL;
                break;
            case 'g':
                ret->flags |= VK_REG_MULTI;
                break;
            case 'n':
                ret->flags |= VK_REG_NOMEM;
                break;
            default:
                break;
            }
        }
    }
    if (vk_regcomp(&ret->rx, rxstr, cflags))
        return nullptr;
    vkr_pool_cleanup_register(pool, &ret->rx, regex_cleanup, vkr_pool_cleanup_null);
    ret->flags |= static_cast<uint32_t>(cflags);

    if (!(ret->flags & VK_REG_NOMEM)) {
        // One slot for the whole match plus one per unescaped '('.
        ret->nmatch = 1;
        // This may count too many: (a)(?:b) gives 3 slots for one real group. vk_regexec fills the
        // surplus with -1.
        for (const char *at = rxstr; *at; ++at) {
            if (*at == '\\' && at[1])
                ++at;
            else if (*at == '(')
                ret->nmatch++;
        }
        ret->pmatch =
            static_cast<vk_regmatch *>(vkr_pcalloc(pool, ret->nmatch * sizeof(vk_regmatch)));
    }
    return ret;
}

// Returns 0 for no match, 1 for a match without substitution, and otherwise the number of
// substitutions. *newpattern is written only when there is a replacement and a match.
int vk_rxplus_exec(vkr_pool *pool, vk_rxplus *rx, const char *pattern, char **newpattern)
{
    const int eflags = static_cast<int>(rx->flags & (VK_REG_NOTBOL | VK_REG_NOTEOL));
    if (vk_regexec(&rx->rx, pattern, rx->nmatch, rx->pmatch, eflags) != 0) {
        rx->match = nullptr;
        return 0;
    }
    rx->match = pattern;
    if (!rx->subs)
        return 1;
    if (!rx->pmatch || rx->nmatch > VK_MAX_REG_MATCH) {
        // Without usable match data the replacement has nothing to place.
        *newpattern = vkr_pstrdup(pool, pattern);
        return 1;
    }
    // A loop rather than recursion: a global substitution over a long
    // subject may match many times.
    vk_varbuf out;
    vk_varbuf_init(pool, &out, 0);
    int count = 0;
    const char *at = pattern;
    // Each round appends the text before the match, then the replacement. s/a/b/g on "xaya" builds
    // "xb", then "xbyb", and returns 2.
    for (;;) {
        ++count;
        // The offsets count from where this search began, so rx->match has to move along with at.
        rx->match = at;
        const vk_regmatch whole = rx->pmatch[0];
        vk_varbuf_strmemcat(&out, at, size_t(whole.rm_so));
        // A replacement too long for one substitution is left out.
        (void)vk_varbuf_regsub(&out, rx->subs, at, rx->nmatch, rx->pmatch, pregsub_limit);
        at += whole.rm_eo;
        if (!(rx->flags & VK_REG_MULTI) || !*at)
            break;
        if (whole.rm_so == whole.rm_eo) {
            // An empty match must not find itself again at the same place.
            vk_varbuf_strmemcat(&out, at, 1);
            ++at;
            if (!*at)
                break;
        }
        // A failed search leaves pmatch untouched, so rx->match and the slots still describe the
        // last successful match.
        if (vk_regexec(&rx->rx, at, rx->nmatch, rx->pmatch, eflags) != 0)
            break;
    }
    // Whatever follows the last match is copied unchanged.
    vk_varbuf_strcat(&out, at);
    *newpattern = vk_varbuf_pdup(pool, &out, nullptr, 0, nullptr, 0, nullptr);
    vk_varbuf_free(&out);
    return count;
}

// The result points into the subject and is not NUL-terminated, so it lasts no longer than the
// subject does. A group that matched emptily gives length 0 and a pointer, an unset or unknown one
// gives -1 and null.
void vk_rxplus_match(vk_rxplus *rx, int n, int *len, const char **match)
{
    if (n >= 0 && static_cast<size_t>(n) < rx->nmatch && rx->match && rx->pmatch &&
        rx->pmatch[n].rm_so >= 0) {
        *len = rx->pmatch[n].rm_eo - rx->pmatch[n].rm_so;
        *match = rx->match + rx->pmatch[n].rm_so;
    } else {
        *len = -1;
        *match = nullptr;
    }
}

char *vk_rxplus_pmatch(vkr_pool *pool, vk_rxplus *rx, int n)
{
    int len = 0;
    const char *match = nullptr;
    vk_rxplus_match(rx, n, &len, &match);
    return match ? vkr_pstrmemdup(pool, match, size_t(len)) : nullptr;
}
