// Character classes and small text helpers of the HTTP layer: tokens,
// field syntax, lists and dot segments. Header-only and
// allocation-free; shared by modules/http and the core's request code in
// server/.
#ifndef VK_HTTP_TEXT_H
#define VK_HTTP_TEXT_H

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vk_http_text {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr int hex_value(unsigned char c)
{
    return is_digit(c)                                ? c - '0'
           : ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') ? (c | 0x20) - 'a' + 10
                                                      : -1;
}
constexpr unsigned char to_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }
constexpr bool is_ows(unsigned char c) { return c == ' ' || c == '\t'; }

// tchar of RFC 9110 5.6.2.
constexpr bool is_tchar(unsigned char c)
{
    if (is_digit(c) || is_alpha(c))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// Bytes a field value may not hold: controls other than HTAB, and DEL.
constexpr bool is_field_ctl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

inline bool is_token(std::string_view s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!is_tchar(c))
            return false;
    return true;
}

inline bool equals_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (to_lower(static_cast<unsigned char>(a[i])) !=
            to_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

inline std::string_view trim_ows(std::string_view s)
{
    while (!s.empty() && is_ows(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && is_ows(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Call fn(element) for each comma-separated element, white space trimmed,
// empty elements skipped; commas inside quoted strings do not split. fn
// returns true to stop; the result says whether it stopped.
template <class Fn>
bool for_each_list_element(std::string_view line, Fn fn)
{
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= line.size(); ++i) {
        const bool end = i == line.size();
        if (!end) {
            const char c = line[i];
            if (quoted) {
                if (c == '\\' && i + 1 < line.size())
                    ++i;
                else if (c == '"')
                    quoted = false;
                continue;
            }
            if (c == '"') {
                quoted = true;
                continue;
            }
            if (c != ',')
                continue;
        }
        std::string_view element = trim_ows(line.substr(start, i - start));
        if (!element.empty() && fn(element))
            return true;
        start = i + 1;
    }
    return false;
}

// Some token of the line (tokens end at any non-token byte) equals token,
// ignoring case: "close" in "Keep-Alive, close".
inline bool find_token(const char *line, std::string_view token)
{
    if (!line)
        return false;
    const std::string_view s(line);
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && !is_tchar(static_cast<unsigned char>(s[i])))
            ++i;
        const size_t start = i;
        while (i < s.size() && is_tchar(static_cast<unsigned char>(s[i])))
            ++i;
        if (i > start && equals_nocase(s.substr(start, i - start), token))
            return true;
    }
    return false;
}

// The last element of a comma-separated list equals token, ignoring case.
inline bool last_list_element_is(const char *line, std::string_view token)
{
    if (!line)
        return false;
    std::string_view last;
    for_each_list_element(line, [&last](std::string_view e) {
        last = e;
        return false;
    });
    return equals_nocase(last, token);
}

// Entity tags (RFC 9110 8.8.3): strong comparison needs both strong and
// equal; weak comparison ignores the W/ prefixes.
inline bool etag_is_weak(std::string_view tag)
{
    return tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/';
}
inline std::string_view etag_opaque(std::string_view tag)
{
    return etag_is_weak(tag) ? tag.substr(2) : tag;
}

inline bool etag_list_matches(const char *line, std::string_view tag, bool strong)
{
    if (!line || tag.empty())
        return false;
    if (strong && etag_is_weak(tag))
        return false;
    return for_each_list_element(line, [tag, strong](std::string_view e) {
        if (strong)
            return !etag_is_weak(e) && e == tag;
        return etag_opaque(e) == etag_opaque(tag);
    });
}

// Remove "." and ".." segments in place (RFC 3986 5.2.4 on an absolute
// path): "/a/b/../c/./d" becomes "/a/c/d"; ".." never climbs above "/".
inline void remove_dot_segments(char *path)
{
    if (!path || path[0] != '/')
        return;
    char *out = path; // the output is a run of "/segment" pieces
    const char *in = path;
    while (*in) {
        const char *seg = in + 1; // *in is '/'
        const char *end = seg;
        while (*end && *end != '/')
            ++end;
        const size_t len = static_cast<size_t>(end - seg);
        const bool last = *end == '\0';
        if (len == 1 && seg[0] == '.') {
            if (last)
                *out++ = '/';
        } else if (len == 2 && seg[0] == '.' && seg[1] == '.') {
            while (out > path && *(out - 1) != '/')
                --out;
            if (out > path)
                --out;
            if (last)
                *out++ = '/';
        } else {
            *out++ = '/';
            memmove(out, seg, len);
            out += len;
        }
        in = end;
    }
    if (out == path)
        *out++ = '/';
    *out = '\0';
}

// Decimal 1*DIGIT without overflow into *out.
inline bool parse_decimal(std::string_view s, int64_t *out)
{
    if (s.empty())
        return false;
    int64_t v = 0;
    for (unsigned char c : s) {
        if (!is_digit(c))
            return false;
        if (v > (INT64_MAX - (c - '0')) / 10)
            return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

} // namespace vk_http_text

#endif
