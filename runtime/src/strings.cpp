// Bounded copies, tokenising, case-insensitive comparison, number
// conversions and shell wildcard matching.

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vkr_strings.h"
#include "vkr_tables.h"

namespace {

// Folds only A to Z and ignores the locale, so bytes above 127 compare as themselves. The unsigned
// parameter keeps such bytes from turning negative in the subtractions below.
constexpr unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
constexpr bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Copies at most dst_size - 1 characters and always terminates unless dst_size is 0. The result
// points at the terminating NUL, so a caller can append from there or take the length as result -
// dst.
char *vkr_cpystrn(char *dst, const char *src, size_t dst_size)
{
    if (dst_size == 0)
        return dst;
    char *d = dst;
    char *end = dst + dst_size - 1;
    while (d < end && *src)
        *d++ = *src++;
    *d = '\0';
    return d;
}

// Drops every white-space character rather than shortening runs: "a b  c" becomes "abc". The write
// position never overtakes the read position, so dest may be the same buffer as src.
char *vkr_collapse_spaces(char *dest, const char *src)
{
    char *d = dest;
    for (; *src; ++src)
        if (!is_space(*src))
            *d++ = *src;
    *d = '\0';
    return dest;
}

// Splits str in place. The first call passes the string, later calls pass null and resume from
// *last, so each caller holds its own state. str must be writable, since separators are
// overwritten with NULs.
char *vkr_strtok(char *str, const char *sep, char **last)
{
    if (!str)
        str = *last;
    if (!str)
        return nullptr;
    // Skipping leading separators means empty tokens never appear: "a,,b" with "," yields "a" and
    // then "b".
    str += std::strspn(str, sep);
    // Leaving *last on the terminating NUL makes further calls return null as well.
    if (*str == '\0') {
        *last = str;
        return nullptr;
    }
    char *token = str;
    str += std::strcspn(str, sep);
    // Step past the separator only if there was one; at the end of the string *last must stay on
    // the NUL and not go beyond it.
    if (*str) {
        *str = '\0';
        ++str;
    }
    *last = str;
    return token;
}

vkr_status vkr_tokenize_to_argv(const char *arg_str, char ***argv_out, vkr_pool *p)
{
    // Words are separated by white space; single or double quotes group and
    // a backslash makes the next character literal (outside and inside quotes).
    vkr_array *words = vkr_array_make(p, 8, sizeof(char *));
    const char *s = arg_str;
    // One scratch buffer serves all words. Unquoting only ever removes characters, so no word can
    // be longer than the input.
    auto *buf = static_cast<char *>(vkr_palloc(p, std::strlen(arg_str) + 1));
    for (;;) {
        while (is_space(*s))
            ++s;
        if (*s == '\0')
            break;
        char *out = buf;
        char quote = 0;
        // Builds one word. Quotes may open and close inside it, so a"b c"d gives ab cd, and ""
        // alone gives an empty word. An unclosed quote runs to the end of the input.
        while (*s) {
            char c = *s;
            // A backslash that is the last character has nothing to escape and falls through, to
            // be kept as itself.
            if (c == '\\' && s[1]) {
                *out++ = s[1];
                s += 2;
                continue;
            }
            if (quote) {
                if (c == quote)
                    quote = 0;
                else
                    *out++ = c;
                ++s;
                continue;
            }
            if (c == '"' || c == '\'') {
                quote = c;
                ++s;
                continue;
            }
            if (is_space(c))
                break;
            *out++ = c;
            ++s;
        }
        *static_cast<char **>(vkr_array_push(words)) =
            vkr_pstrmemdup(p, buf, static_cast<size_t>(out - buf));
    }
    *static_cast<char **>(vkr_array_push(words)) = nullptr;
    *argv_out = reinterpret_cast<char **>(words->elts);
    return VKR_SUCCESS;
}

// The result points into pathname and is not a copy. A path ending in '/' yields the empty string.
const char *vkr_filepath_name_get(const char *pathname)
{
    const char *slash = std::strrchr(pathname, '/');
    return slash ? slash + 1 : pathname;
}

// Orders by the first pair of bytes that differ after folding, taken as unsigned values. A shorter
// string sorts before a longer one it begins, because its NUL folds to 0.
int vkr_cstr_casecmp(const char *s1, const char *s2)
{
    const auto *a = reinterpret_cast<const unsigned char *>(s1);
    const auto *b = reinterpret_cast<const unsigned char *>(s2);
    for (;; ++a, ++b) {
        // Field names mostly come spelt alike: equal bytes need no folding.
        if (*a == *b) {
            if (*a == '\0')
                return 0;
            continue;
        }
        int d = ascii_lower(*a) - ascii_lower(*b);
        if (d != 0)
            return d;
    }
}

int vkr_cstr_casecmpn(const char *s1, const char *s2, size_t n)
{
    const auto *a = reinterpret_cast<const unsigned char *>(s1);
    const auto *b = reinterpret_cast<const unsigned char *>(s2);
    for (; n > 0; --n, ++a, ++b) {
        int d = ascii_lower(*a) - ascii_lower(*b);
        // With d equal to 0, a NUL in a means b ended here too, so the strings are equal and
        // nothing past their ends is read.
        if (d != 0 || *a == '\0')
            return d;
    }
    return 0;
}

int64_t vkr_strtoi64(const char *nptr, char **endptr, int base)
{
    // strtoll reports overflow only through errno and leaves it alone on success, so it is cleared
    // first to let the caller tell a clamped result from a real one.
    errno = 0;
    return std::strtoll(nptr, endptr, base);
}

int64_t vkr_atoi64(const char *buf)
{
    if (!buf)
        return 0;
    return std::strtoll(buf, nullptr, 10);
}

// Returns the errno value on failure, ERANGE for instance on overflow, and EINVAL when no digits
// were read. *offset is written only on success. Trailing text is no error; the caller finds it
// through endptr.
vkr_status vkr_strtoff(vkr_off *offset, const char *nptr, char **endptr, int base)
{
    errno = 0;
    char *end;
    long long v = std::strtoll(nptr, &end, base);
    if (endptr)
        *endptr = end;
    if (errno)
        return errno;
    if (end == nptr)
        return EINVAL;
    *offset = v;
    return VKR_SUCCESS;
}

char *vkr_itoa(vkr_pool *p, int n) { return vkr_psprintf(p, "%d", n); }
char *vkr_ltoa(vkr_pool *p, long n) { return vkr_psprintf(p, "%ld", n); }
char *vkr_off_t_toa(vkr_pool *p, vkr_off n) { return vkr_psprintf(p, "%" PRId64, n); }

// Writes the digits without a terminating NUL and returns the position after the last one, so
// calls can be chained. The caller provides the room, up to 20 bytes.
char *vkr_decimal_put(char *out, uint64_t n)
{
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    char digits[20];
    size_t count = 0;
    // Digits come out lowest first and are reversed below. The do-while makes 0 produce one digit.
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    while (count)
        *out++ = digits[--count];
    return out;
}

// Formats a size in exactly four characters plus NUL, so buf needs 5 bytes. A negative size prints
// as a dash.
char *vkr_strfsize(vkr_off size, char *buf)
{
    static const char units[] = "KMGTPE";
    if (size < 0) {
        vkr_cpystrn(buf, "  - ", 5);
        return buf;
    }
    // The limit is 973 and not 1000 because 973/1024 already rounds to 1.0 of the next unit, which
    // keeps every number within its columns.
    if (size < 973) {
        vkr_snprintf(buf, 5, "%3d ", static_cast<int>(size));
        return buf;
    }
    const char *u = units;
    // Each pass divides by 1024 and moves to the next unit until the value drops below 973. remain
    // holds only the bits lost in the latest division, which is enough for one decimal.
    for (;;) {
        vkr_off remain = size & 1023;
        size >>= 10;
        if (size >= 973) {
            ++u;
            continue;
        }
        // Below about 9.95 there is room for a decimal. For 9 the remainder must stay under 973,
        // as 973 would round to 10 tenths and need a fifth character.
        if (size < 9 || (size == 9 && remain < 973)) {
            // Rounds remain/1024 to tenths. Size 1536 gives size 1 and remain 512, so (2560 + 256)
            // / 512 = 5 and "1.5K". Size 973 gives size 0 and 5121 / 512 = 10, which carries into
            // "1.0K".
            int tenths = static_cast<int>((remain * 5 + 256) / 512);
            if (tenths >= 10) {
                ++size;
                tenths = 0;
            }
            vkr_snprintf(buf, 5, "%d.%d%c", static_cast<int>(size), tenths, *u);
            return buf;
        }
        if (remain >= 512)
            ++size;
        vkr_snprintf(buf, 5, "%3d%c", static_cast<int>(size), *u);
        return buf;
    }
}

/* ---- wildcard matching ---- */

namespace {

// Holds the flags for one vkr_fnmatch call, so that the character, bracket and segment tests all
// follow the same rules.
struct matcher {
    int flags;

    bool eq(char a, char b) const
    {
        if (flags & VKR_FNM_CASE_BLIND)
            return ascii_lower(static_cast<unsigned char>(a)) ==
                   ascii_lower(static_cast<unsigned char>(b));
        return a == b;
    }

    // Match c against the bracket expression at p (just after '[').
    // Returns the position after ']' and sets matched, or nullptr when the
    // bracket is not closed (then '[' is an ordinary character).
    const char *bracket(const char *p, char c, bool &matched) const
    {
        bool negate = false;
        if (*p == '!' || *p == '^') {
            negate = true;
            ++p;
        }
        bool found = false;
        bool first = true;
        // The first character is taken literally even when it is ']', so "[]a]" matches ']' or
        // 'a'.
        while (first || *p != ']') {
            first = false;
            if (*p == '\0')
                return nullptr;
            char lo = *p++;
            if (lo == '\\' && !(flags & VKR_FNM_NOESCAPE) && *p)
                lo = *p++;
            char hi = lo;
            // A '-' right before the closing ']' is an ordinary member: "[a-]" matches 'a' or '-'.
            // A single character is handled as a range whose ends are equal.
            if (*p == '-' && p[1] && p[1] != ']') {
                hi = p[1];
                p += 2;
                if (hi == '\\' && !(flags & VKR_FNM_NOESCAPE) && *p)
                    hi = *p++;
            }
            // The range ends are left unfolded and both cases of c are tried instead. For "[A-Z]"
            // and 'g', 'g' lies outside the range but 'G' lies inside.
            if (flags & VKR_FNM_CASE_BLIND) {
                unsigned char lc = ascii_lower(static_cast<unsigned char>(c));
                unsigned char uc = (lc >= 'a' && lc <= 'z') ? lc - 32 : lc;
                if ((lc >= static_cast<unsigned char>(lo) &&
                     lc <= static_cast<unsigned char>(hi)) ||
                    (uc >= static_cast<unsigned char>(lo) && uc <= static_cast<unsigned char>(hi)))
                    found = true;
            } else if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
                       static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi)) {
                found = true;
            }
        }
        // p stands on the closing ']' here. Comparing with negate inverts the answer for "[!...]"
        // and "[^...]".
        matched = found != negate;
        return p + 1;
    }

    // Match one segment (no '/' handling beyond the flags): [p, pe) against [s, se).
    bool segment(const char *p, const char *pe, const char *s, const char *se, bool at_start) const
    {
        // Only the latest '*' is remembered. On a mismatch it takes one more character and
        // matching resumes after it. For "a*bc" against "abbc", the star first takes nothing, 'c'
        // fails on the second 'b', the star takes one 'b' and "bc" then matches.
        const char *star_p = nullptr;
        const char *star_s = nullptr;
        const char *s0 = s;
        // True when at is a '.' opening the segment and VKR_FNM_PERIOD is set. Such a period has
        // to be matched by a literal, not by '*', '?' or a bracket.
        auto leading_period = [&](const char *at) {
            return (flags & VKR_FNM_PERIOD) && at == s0 && at_start && at < se && *at == '.';
        };
        // Both pattern and text must be used up for a match; leftovers on either side drop through
        // to the backtracking step.
        while (s < se || p < pe) {
            if (p < pe) {
                char pc = *p;
                if (pc == '*') {
                    if (leading_period(s))
                        goto fail;
                    while (p < pe && *p == '*')
                        ++p;
                    star_p = p;
                    star_s = s;
                    continue;
                }
                if (s < se) {
                    if (pc == '?') {
                        if (leading_period(s) || ((flags & VKR_FNM_PATHNAME) && *s == '/'))
                            goto fail;
                        ++p;
                        ++s;
                        continue;
                    }
                    if (pc == '[') {
                        if (leading_period(s) || ((flags & VKR_FNM_PATHNAME) && *s == '/'))
                            goto fail;
                        bool matched = false;
                        const char *after = bracket(p + 1, *s, matched);
                        // bracket() stops only at ']' or NUL and may run past pe. With PATHNAME,
                        // "[a/b]" is cut at the '/', so the ']' lies beyond this segment and '['
                        // is taken literally.
                        if (after && after <= pe) {
                            if (!matched)
                                goto fail;
                            p = after;
                            ++s;
                            continue;
                        }
                        // unterminated: literal '['
                    }
                    if (pc == '\\' && !(flags & VKR_FNM_NOESCAPE) && p + 1 < pe) {
                        if (!eq(p[1], *s))
                            goto fail;
                        p += 2;
                        ++s;
                        continue;
                    }
                    if (eq(pc, *s)) {
                        ++p;
                        ++s;
                        continue;
                    }
                }
            }
        fail:
            // Let the last star swallow one more character and retry. It gives up when the text is
            // used up, or at a '/' under PATHNAME, since a star may not cross one.
            if (star_p && star_s < se && !((flags & VKR_FNM_PATHNAME) && *star_s == '/')) {
                ++star_s;
                s = star_s;
                p = star_p;
                continue;
            }
            return false;
        }
        return true;
    }
};

} // namespace

// With VKR_FNM_PATHNAME, "*.c" does not match "dir/a.c", because the pattern has one segment and
// the string has two; without the flag it does.
vkr_status vkr_fnmatch(const char *pattern, const char *string, int flags)
{
    matcher m{flags};
    if (!(flags & VKR_FNM_PATHNAME)) {
        return m.segment(pattern, pattern + std::strlen(pattern), string,
                         string + std::strlen(string), true)
                   ? VKR_SUCCESS
                   : VKR_FNM_NOMATCH;
    }
    // With PATHNAME, '/' must meet '/': match segment by segment.
    const char *p = pattern;
    const char *s = string;
    for (;;) {
        const char *pe = p;
        while (*pe && *pe != '/') {
            if (*pe == '\\' && !(flags & VKR_FNM_NOESCAPE) && pe[1])
                ++pe;
            ++pe;
        }
        const char *se = std::strchr(s, '/');
        if (!se)
            se = s + std::strlen(s);
        // at_start is true for every segment, so under VKR_FNM_PERIOD a period after any '/'
        // counts as leading, not just one at the start of the string.
        if (!m.segment(p, pe, s, se, true))
            return VKR_FNM_NOMATCH;
        if (*pe == '\0' && *se == '\0')
            return VKR_SUCCESS;
        // One side has segments left and the other has none.
        if (*pe == '\0' || *se == '\0')
            return VKR_FNM_NOMATCH;
        p = pe + 1;
        s = se + 1;
    }
}

// Tells whether a pattern holds wildcards: an unescaped '?' or '*', or a '[' with a ']' somewhere
// after it. "a]b[" returns 0, as the brackets come in the wrong order.
int vkr_fnmatch_test(const char *pattern)
{
    bool nesting = false;
    for (; *pattern; ++pattern) {
        switch (*pattern) {
        case '?':
        case '*':
            return 1;
        case '\\':
            // Skips the escaped character so that it does not count. The early return on a
            // trailing backslash keeps the loop's own increment from stepping past the NUL.
            if (*++pattern == '\0')
                return 0;
            break;
        case '[':
            nesting = true;
            break;
        case ']':
            if (nesting)
                return 1;
            break;
        default:
            break;
        }
    }
    return 0;
}
