// Substring search with a precompiled pattern (Boyer-Moore-Horspool).
#include <cstring>

#include "vkr_uri.h"

namespace {

// How far to move the pattern on, indexed by the text byte under its last character.
struct shift_table {
    size_t shift[256];
};

constexpr unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

template <bool IgnoreCase>
const char *horspool(const vkr_strmatch_pattern *pattern, const char *s, size_t slen)
{
    const size_t m = pattern->length;
    // An empty pattern matches at the start. This return also keeps its all-zero shift table out
    // of the loop, which would never advance with it.
    if (m == 0)
        return s;
    if (!s || slen < m)
        return nullptr;
    const auto *table = static_cast<const shift_table *>(pattern->context);
    const auto *pat = reinterpret_cast<const unsigned char *>(pattern->pattern);
    const auto *text = reinterpret_cast<const unsigned char *>(s);
    auto fold = [](unsigned char c) { return IgnoreCase ? ascii_lower(c) : c; };

    // i is the text position under the pattern's last character.
    for (size_t i = m - 1; i < slen;) {
        size_t k = 0;
        // Compares backwards from the pattern's last character.
        while (k < m && fold(text[i - k]) == fold(pat[m - 1 - k]))
            ++k;
        if (k == m)
            return s + (i - (m - 1));
        // The raw text byte is the index, with no folding, which is why the precompile step fills
        // in both cases. Every shift is at least 1 when m is not 0.
        i += table->shift[text[i]];
    }
    return nullptr;
}

} // namespace

// The pattern text, table and result all live in pool p, so s need not outlast the call.
extern "C" const vkr_strmatch_pattern *vkr_strmatch_precompile(vkr_pool *p, const char *s,
                                                               int case_sensitive)
{
    if (!p || !s)
        return nullptr;
    auto *pattern =
        static_cast<vkr_strmatch_pattern *>(vkr_palloc(p, sizeof(vkr_strmatch_pattern)));
    const size_t m = strlen(s);
    pattern->pattern = vkr_pstrmemdup(p, s, m);
    pattern->length = m;
    pattern->compare = case_sensitive ? horspool<false> : horspool<true>;
    auto *table = static_cast<shift_table *>(vkr_palloc(p, sizeof(shift_table)));
    for (size_t &shift : table->shift)
        shift = m;
    // Distance from each character's last place before the final one to the end.
    const auto *pat = reinterpret_cast<const unsigned char *>(s);
    // Later places overwrite earlier ones, leaving the smallest distance. For "example", 'x' gets
    // 5 and 'l' gets 1. The final 'e' is left out, so 'e' keeps 6 from the first place; counting
    // it would give a shift of 0.
    for (size_t i = 0; i + 1 < m; ++i) {
        const size_t d = m - 1 - i;
        if (case_sensitive) {
            table->shift[pat[i]] = d;
        } else {
            const unsigned char lower = ascii_lower(pat[i]);
            table->shift[lower] = d;
            if (lower >= 'a' && lower <= 'z')
                table->shift[lower - ('a' - 'A')] = d;
        }
    }
    pattern->context = table;
    return pattern;
}
