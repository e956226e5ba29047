// printf-style formatting with the runtime's own pointer conversions.
//
// Conversions are parsed here; numbers and floating point are produced by
// the C library one conversion at a time, strings and our own %p forms
// are written directly, so that output of any length streams through the
// caller's flush function.

#include <arpa/inet.h>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string_view>

#include "vkr_errno.h"
#include "vkr_network_io.h"
#include "vkr_pools.h"
#include "vkr_strings.h"
#include "vkr_thread_proc.h"

namespace {

// Expands a printf-style format string into a small output window and calls a flush function when
// the window is full. vkr_vformatter parses each conversion into a spec, reads its argument, and
// sends the text through writer, the one place that stores characters and counts them. Numbers
// take a detour through the C library; strings and the extended %p forms go straight to put_field.
// vkr_vsnprintf supplies a fixed window with no flush, so output stops when it is full, while
// vkr_pvsprintf supplies a window that grow_flush enlarges. Nothing is flushed at the end: callers
// read curpos to learn where the text stops.
struct writer {
    vkr_vformatter_flush flush;
    vkr_vformatter_buff *b;
    int count = 0;
    bool stopped = false;

    // Stores one character, making room first if the window is full. A false result is sticky:
    // once stopped is set, later calls store nothing, so callers may ignore the result and let the
    // main loop notice.
    bool put(char c)
    {
        if (stopped)
            return false;
        // The flush is delayed until a further character needs room, so output that exactly fills
        // the window causes no flush. A flush must return 0 and also leave curpos below endpos;
        // otherwise output ends here instead of running past the window.
        if (b->curpos >= b->endpos) {
            if (!flush || flush(b) != 0 || b->curpos >= b->endpos) {
                stopped = true;
                return false;
            }
        }
        *b->curpos++ = c;
        // Counted only after the store, so count leaves out characters that found no room.
        ++count;
        return true;
    }

    bool put(std::string_view s)
    {
        for (char c : s)
            if (!put(c))
                return false;
        return true;
    }

    // A zero or negative n writes nothing, which lets put_field pass a padding that came out
    // negative.
    bool pad(char c, long n)
    {
        for (; n > 0; --n)
            if (!put(c))
                return false;
        return true;
    }
};

// One parsed conversion. For width and precision, -1 means "not given", which has to stay distinct
// from 0: "%.0s" prints nothing, while "%s" prints the whole string.
struct spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    long width = -1;
    long precision = -1;
    enum class len { none, hh, h, l, ll, j, z, t, L } length = len::none;
};

// A string with width, precision and left adjustment.
bool put_field(writer &w, const spec &sp, std::string_view text)
{
    // Precision cuts the text before the padding is worked out. With width 5, precision 2 and
    // "abc", the text becomes "ab" and the padding 3, giving "   ab", or "ab   " when left
    // adjusted.
    if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < text.size())
        text = text.substr(0, static_cast<size_t>(sp.precision));
    long padding = sp.width > 0 ? sp.width - static_cast<long>(text.size()) : 0;
    if (!sp.left && !w.pad(' ', padding))
        return false;
    if (!w.put(text))
        return false;
    return !sp.left || w.pad(' ', padding);
}

// Rebuild the conversion for the C library, without the length modifier
// (the caller passes the already widened value with its own modifier).
void build_format(char *out, const spec &sp, const char *modifier, char conv)
{
    // The caller's buffer must have room for the longest result; there is no size argument. Flags
    // are written before width and precision, the order the C library expects.
    char *p = out;
    *p++ = '%';
    if (sp.left)
        *p++ = '-';
    if (sp.plus)
        *p++ = '+';
    if (sp.space)
        *p++ = ' ';
    if (sp.alt)
        *p++ = '#';
    if (sp.zero)
        *p++ = '0';
    // Each number needs at most 19 digits for a 64-bit long, plus a dot for the precision and the
    // terminator, so 24 bytes are enough for either call.
    if (sp.width >= 0)
        p += std::snprintf(p, 24, "%ld", sp.width);
    if (sp.precision >= 0)
        p += std::snprintf(p, 24, ".%ld", sp.precision);
    while (*modifier)
        *p++ = *modifier++;
    *p++ = conv;
    *p = '\0';
}

// Lets the C library format one value. T must agree with modifier and conv, because the value goes
// through a variadic call: long long types with "ll", long double with "L", double with "". The
// format is built at run time, hence the silenced warning.
template <class T>
bool put_c_formatted(writer &w, const spec &sp, const char *modifier, char conv, T value)
{
    // Worst case with 64-bit longs: '%', 5 flags, 19 width digits, a dot and 19 precision digits,
    // 2 modifier characters, the conversion and the terminator make 49 bytes.
    char fmt[80];
    build_format(fmt, sp, modifier, conv);
    char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(small, sizeof small, fmt, value);
    // A conversion the C library rejects adds no text, and formatting carries on with the rest of
    // the string.
    if (n < 0)
        return true;
    // snprintf returns the full length without the terminator, so n equal to 128 already means the
    // text was cut. Such a result is formatted a second time into a heap block of n + 1 bytes.
    if (static_cast<size_t>(n) < sizeof small)
        return w.put(std::string_view(small, static_cast<size_t>(n)));
    char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!big)
        return false;
    std::snprintf(big, static_cast<size_t>(n) + 1, fmt, value);
#pragma GCC diagnostic pop
    bool ok = w.put(std::string_view(big, static_cast<size_t>(n)));
    std::free(big);
    return ok;
}

// "1.2.3.4:80", "[::1]:80"; IPv4-mapped IPv6 addresses show as IPv4.
size_t format_sockaddr(char *buf, size_t size, const vkr_sockaddr *sa)
{
    // Starts empty so that an address family not handled below still yields a valid string, just
    // ":" and the port.
    char ip[INET6_ADDRSTRLEN + 1] = "";
    bool v6 = false;
    if (sa->family == AF_INET) {
        inet_ntop(AF_INET, &sa->sa.sin.sin_addr, ip, sizeof ip);
    } else if (sa->family == AF_INET6) {
        const struct in6_addr *a = &sa->sa.sin6.sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a)) {
            inet_ntop(AF_INET, reinterpret_cast<const char *>(a->s6_addr) + 12, ip, sizeof ip);
        } else {
            inet_ntop(AF_INET6, a, ip, sizeof ip);
            v6 = true;
        }
    } else if (sa->family == AF_UNIX) {
        // A socket path has no port. Like the returns below, this is the length wanted, which can
        // exceed size; the %p code clamps it.
        return static_cast<size_t>(std::snprintf(buf, size, "%s", sa->sa.unx.sun_path));
    }
    // Brackets keep the colons of an IPv6 address apart from the one before the port. The port is
    // printed as stored, with no byte swap.
    int n = v6 ? std::snprintf(buf, size, "[%s]:%u", ip, static_cast<unsigned>(sa->port))
               : std::snprintf(buf, size, "%s:%u", ip, static_cast<unsigned>(sa->port));
    return n < 0 ? 0 : static_cast<size_t>(n);
}

} // namespace

// Formats fmt through the window b, calling flush when it is full; flush may be null for a fixed
// window. Returns the number of characters stored, or -1 if output was stopped. Arguments are read
// from a copy of ap_in, so the caller still owns ap_in and must end it.
int vkr_vformatter(vkr_vformatter_flush flush, vkr_vformatter_buff *b, const char *fmt,
                   va_list ap_in)
{
    writer w{flush, b};
    va_list ap;
    va_copy(ap, ap_in);
    const char *f = fmt;
    while (*f && !w.stopped) {
        if (*f != '%') {
            w.put(*f++);
            continue;
        }
        // Remembers the '%' so that an incomplete or unknown conversion can be echoed exactly as
        // written.
        const char *start = f++;
        spec sp;
        // Flags may come in any order and may repeat. A leading '0' is taken here, not as part of
        // the width: "%08d" sets zero and then reads width 8.
        for (;; ++f) {
            if (*f == '-')
                sp.left = true;
            else if (*f == '+')
                sp.plus = true;
            else if (*f == ' ')
                sp.space = true;
            else if (*f == '#')
                sp.alt = true;
            else if (*f == '0')
                sp.zero = true;
            else
                break;
        }
        if (*f == '*') {
            int v = va_arg(ap, int);
            // A negative '*' width means left adjustment with the absolute value, as in C: -6 acts
            // like "%-6d".
            if (v < 0) {
                sp.left = true;
                v = -v;
            }
            sp.width = v;
            ++f;
        } else if (*f >= '0' && *f <= '9') {
            // strtol also moves f past the digits, leaving it on the '.', the length modifier or
            // the conversion.
            sp.width = std::strtol(f, const_cast<char **>(&f), 10);
        }
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                int v = va_arg(ap, int);
                // A negative '*' precision counts as none given, as in C.
                sp.precision = v < 0 ? -1 : v;
                ++f;
            } else {
                // With no digits after the dot, strtol returns 0 and leaves f in place, so "%.f"
                // means precision 0.
                sp.precision = std::strtol(f, const_cast<char **>(&f), 10);
            }
        }
        using L = spec::len;
        // The length decides which type va_arg reads below. Reading a different type from the one
        // passed would put every later argument out of step.
        switch (*f) {
        case 'h':
            sp.length = L::h;
            if (*++f == 'h') {
                sp.length = L::hh;
                ++f;
            }
            break;
        case 'l':
            sp.length = L::l;
            if (*++f == 'l') {
                sp.length = L::ll;
                ++f;
            }
            break;
        case 'q':
            sp.length = L::ll;
            ++f;
            break;
        case 'j':
            sp.length = L::j;
            ++f;
            break;
        case 'z':
            sp.length = L::z;
            ++f;
            break;
        case 't':
            sp.length = L::t;
            ++f;
            break;
        case 'L':
            sp.length = L::L;
            ++f;
            break;
        default:
            break;
        }
        char conv = *f;
        if (conv == '\0') {
            // A lone '%' at the end: print what we saw.
            w.put(std::string_view(start, static_cast<size_t>(f - start)));
            // Leaves the main loop: f sits on the terminator and must not be advanced beyond it.
            break;
        }
        ++f;
        switch (conv) {
        case '%':
            w.put('%');
            break;
        case 'd':
        case 'i': {
            long long v;
            switch (sp.length) {
            case L::hh:
                // Variadic calls promote char and short to int, so an int is read and then
                // narrowed. With %hhd, 300 prints as 44.
                v = static_cast<signed char>(va_arg(ap, int));
                break;
            case L::h:
                v = static_cast<short>(va_arg(ap, int));
                break;
            case L::l:
                v = va_arg(ap, long);
                break;
            case L::ll:
                v = va_arg(ap, long long);
                break;
            case L::j:
                v = va_arg(ap, intmax_t);
                break;
            case L::z:
                v = va_arg(ap, ssize_t);
                break;
            case L::t:
                v = va_arg(ap, ptrdiff_t);
                break;
            default:
                v = va_arg(ap, int);
                break;
            }
            // All signed lengths are now long long, so one modifier serves them; 'i' is passed on
            // as 'd', which prints the same.
            put_c_formatted(w, sp, "ll", 'd', v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v;
            switch (sp.length) {
            case L::hh:
                // Narrowing drops the sign-extended upper bits: -1 passed to %hhx prints "ff", not
                // "ffffffff".
                v = static_cast<unsigned char>(va_arg(ap, unsigned));
                break;
            case L::h:
                v = static_cast<unsigned short>(va_arg(ap, unsigned));
                break;
            case L::l:
                v = va_arg(ap, unsigned long);
                break;
            case L::ll:
                v = va_arg(ap, unsigned long long);
                break;
            case L::j:
                v = va_arg(ap, uintmax_t);
                break;
            case L::z:
                v = va_arg(ap, size_t);
                break;
            case L::t:
                v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t));
                break;
            default:
                v = va_arg(ap, unsigned);
                break;
            }
            put_c_formatted(w, sp, "ll", conv, v);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // A float argument arrives promoted to double, so only 'L' needs a separate read.
            if (sp.length == L::L)
                put_c_formatted(w, sp, "L", conv, va_arg(ap, long double));
            else
                put_c_formatted(w, sp, "", conv, va_arg(ap, double));
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            spec s2 = sp;
            // Precision has no meaning for one character; left in place, "%.0c" would print
            // nothing. The length is given as 1, so a '\0' character is written too.
            s2.precision = -1;
            put_field(w, s2, std::string_view(&c, 1));
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            std::string_view text;
            // The search for the terminator stops at the precision, so "%.3s" may be given a
            // 3-byte array with no terminator. Without a precision the string must be terminated.
            if (sp.precision >= 0) {
                const void *nul = std::memchr(s, '\0', static_cast<size_t>(sp.precision));
                text = std::string_view(
                    s, nul ? static_cast<size_t>(static_cast<const char *>(nul) - s)
                           : static_cast<size_t>(sp.precision));
            } else {
                text = s;
            }
            put_field(w, sp, text);
            break;
        }
        case 'p': {
            void *ptr = va_arg(ap, void *);
            char buf[512];
            size_t n = 0;
            char kind = *f;
            if (kind == 'I') {
                ++f;
                const auto *sa = static_cast<const vkr_sockaddr *>(ptr);
                n = sa ? format_sockaddr(buf, sizeof buf, sa)
                       : static_cast<size_t>(std::snprintf(buf, sizeof buf, "(null)"));
            } else if (kind == 'T') {
                ++f;
                const auto *tid = static_cast<const vkr_os_thread *>(ptr);
                n = tid ? static_cast<size_t>(std::snprintf(buf, sizeof buf, "%lu",
                                                            static_cast<unsigned long>(*tid)))
                        : static_cast<size_t>(std::snprintf(buf, sizeof buf, "(null)"));
            } else if (kind == 'm') {
                ++f;
                // The argument is a pointer to the status, not the status itself; T likewise takes
                // a pointer to the thread id.
                const auto *status = static_cast<const vkr_status *>(ptr);
                if (status)
                    vkr_strerror(*status, buf, sizeof buf);
                else
                    vkr_cpystrn(buf, "(null)", sizeof buf);
                n = std::strlen(buf);
            } else {
                if (kind == 'p')
                    ++f;
                n = static_cast<size_t>(std::snprintf(buf, sizeof buf, "%p", ptr));
            }
            // snprintf reports the length it wanted, which may be more than was stored. A wanted
            // length of 600 becomes 511, the characters actually in buf.
            if (n >= sizeof buf)
                n = sizeof buf - 1;
            spec s2 = sp;
            // Width and left adjustment still apply, but a precision would cut an address or
            // message short, so it is cleared.
            s2.precision = -1;
            put_field(w, s2, std::string_view(buf, n));
            break;
        }
        case 'n': {
            void *p = va_arg(ap, void *);
            switch (sp.length) {
            case L::hh:
                *static_cast<signed char *>(p) = static_cast<signed char>(w.count);
                break;
            case L::h:
                *static_cast<short *>(p) = static_cast<short>(w.count);
                break;
            case L::l:
                *static_cast<long *>(p) = w.count;
                break;
            case L::ll:
                *static_cast<long long *>(p) = w.count;
                break;
            case L::j:
                *static_cast<intmax_t *>(p) = w.count;
                break;
            case L::z:
                *static_cast<ssize_t *>(p) = w.count;
                break;
            case L::t:
                *static_cast<ptrdiff_t *>(p) = w.count;
                break;
            default:
                *static_cast<int *>(p) = w.count;
                break;
            }
            break;
        }
        default:
            // Unknown conversion: copy it through unchanged.
            w.put(std::string_view(start, static_cast<size_t>(f - start)));
            break;
        }
    }
    va_end(ap);
    // After a stop the count is withheld; the text stored so far remains in the window for a
    // caller that wants it.
    return w.stopped ? -1 : w.count;
}

// Formats into buf, cutting what does not fit and always terminating when len is above 0. Returns
// the number of characters stored, not the length the full text would have had as the C function
// does.
int vkr_vsnprintf(char *buf, size_t len, const char *format, va_list ap)
{
    // There is no room even for the terminator, and len - 1 below would wrap around.
    if (len == 0)
        return 0;
    // One byte is held back for the terminator: a len of 8 stores at most 7 characters.
    vkr_vformatter_buff vbuff{buf, buf + len - 1};
    // The -1 for cut output is ignored on purpose here; the result comes from curpos, which is
    // valid either way.
    vkr_vformatter(nullptr, &vbuff, format, ap);
    *vbuff.curpos = '\0';
    return static_cast<int>(vbuff.curpos - buf);
}

int vkr_snprintf(char *buf, size_t len, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vkr_vsnprintf(buf, len, format, ap);
    va_end(ap);
    return n;
}

namespace {

// Formats into a stack buffer that spills into a growing heap buffer.
struct grow_buff {
    // Must stay the first member: grow_flush receives a pointer to it and casts that back to the
    // whole grow_buff.
    vkr_vformatter_buff vbuff;
    char stack[512];
    // Null while the text still fits in stack; after the first flush all of the text lives here.
    char *heap = nullptr;
    size_t heap_size = 0;
    size_t used = 0; // bytes in heap before vbuff
};

// Doubles the storage instead of emptying it, so the text stays in one piece. The first call goes
// from the 512-byte stack buffer to 1024 heap bytes, carrying over 511 characters.
int grow_flush(vkr_vformatter_buff *vb)
{
    auto *g = reinterpret_cast<grow_buff *>(vb);
    char *base = g->heap ? g->heap : g->stack;
    size_t filled = static_cast<size_t>(vb->curpos - base);
    size_t new_size = (g->heap ? g->heap_size : sizeof g->stack) * 2;
    // With a null heap this acts as malloc, which is why the stack text is copied by hand below;
    // later calls have realloc carry the text over. On failure the old block stays valid and
    // vkr_pvsprintf frees it.
    char *heap = static_cast<char *>(std::realloc(g->heap, new_size));
    if (!heap)
        return -1;
    if (!g->heap)
        std::memcpy(heap, g->stack, filled);
    g->heap = heap;
    g->heap_size = new_size;
    // The block may have moved, so both window pointers are rebuilt from the new base.
    vb->curpos = heap + filled;
    vb->endpos = heap + new_size - 1;
    return 0;
}

} // namespace

// Returns the formatted text as a string allocated from p. It does not return on running out of
// memory: the pool's abort function is called if there is one, and the process aborts if that
// function comes back.
char *vkr_pvsprintf(vkr_pool *p, const char *fmt, va_list ap)
{
    grow_buff g;
    g.vbuff.curpos = g.stack;
    g.vbuff.endpos = g.stack + sizeof g.stack - 1;
    int n = vkr_vformatter(grow_flush, &g.vbuff, fmt, ap);
    char *base = g.heap ? g.heap : g.stack;
    // The length is taken from the buffer in use, as the text may have moved from stack to heap
    // during formatting.
    size_t len = static_cast<size_t>(g.vbuff.curpos - base);
    if (n < 0) {
        // The heap buffer could not grow: out of memory.
        std::free(g.heap);
        if (vkr_abortfunc abort_fn = vkr_pool_abort_get(p))
            abort_fn(ENOMEM);
        std::abort();
    }
    // The pool copy must be made before the heap buffer is freed, since base may point into it.
    char *res = vkr_pstrmemdup(p, base, len);
    std::free(g.heap);
    return res;
}

char *vkr_psprintf(vkr_pool *p, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *res = vkr_pvsprintf(p, fmt, ap);
    va_end(ap);
    return res;
}
