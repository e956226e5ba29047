// Base64 with the standard alphabet and '=' padding.
#include <climits>
#include <cstring>

#include "vkr_crypto.h"

namespace {

// Converts between raw bytes and base64 text, in buffers given by the caller or taken from a pool.
// Two tables drive it: the alphabet for encoding and its inverse for decoding. The exported
// functions wrap encode and decode; a caller sizes its buffer with the matching length function
// and then converts, and the pool variants do both steps. Decoding stops at the first character
// outside the alphabet, be it '=', a space or the terminating NUL, and reports no error for it.
constexpr char encode_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char not_base64 = 64;

struct decode_map {
    unsigned char value[256];
    constexpr decode_map() : value{}
    {
        for (auto &v : value)
            v = not_base64;
        // Stopping at 64 leaves out the string's own NUL, which keeps the value not_base64.
        // coded_prefix_length needs that to end at the terminator.
        for (unsigned i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(encode_table[i])] = static_cast<unsigned char>(i);
    }
};

constexpr decode_map decode_table{};

// Number of leading characters that belong to the alphabet.
size_t coded_prefix_length(const char *coded)
{
    const auto *c = reinterpret_cast<const unsigned char *>(coded);
    size_t n = 0;
    while (decode_table.value[c[n]] != not_base64)
        ++n;
    return n;
}

// The count returned includes the NUL, so "M" gives "TQ==" and 5.
int encode(char *dst, const unsigned char *src, int len)
{
    char *p = dst;
    int i = 0;
    for (; i + 2 < len; i += 3) {
        *p++ = encode_table[src[i] >> 2];
        *p++ = encode_table[((src[i] & 0x03) << 4) | (src[i + 1] >> 4)];
        *p++ = encode_table[((src[i + 1] & 0x0f) << 2) | (src[i + 2] >> 6)];
        *p++ = encode_table[src[i + 2] & 0x3f];
    }
    // One byte left: 'M' (0x4D) gives the values 19 and 16, hence "TQ==". Two left: "Ma" gives 19,
    // 22 and 4, hence "TWE=".
    if (i < len) {
        *p++ = encode_table[src[i] >> 2];
        if (i + 1 == len) {
            *p++ = encode_table[(src[i] & 0x03) << 4];
            *p++ = '=';
        } else {
            *p++ = encode_table[((src[i] & 0x03) << 4) | (src[i + 1] >> 4)];
            *p++ = encode_table[(src[i + 1] & 0x0f) << 2];
        }
        *p++ = '=';
    }
    *p++ = '\0';
    return static_cast<int>(p - dst);
}

// Decodes the alphabet prefix of coded; a trailing group of one character
// carries fewer than 8 bits and yields nothing.
int decode(unsigned char *dst, const char *coded)
{
    const auto *in = reinterpret_cast<const unsigned char *>(coded);
    const size_t n = coded_prefix_length(coded);
    unsigned char *out = dst;
    size_t i = 0;
    for (; i + 3 < n; i += 4) {
        const unsigned a = decode_table.value[in[i]], b = decode_table.value[in[i + 1]];
        const unsigned c = decode_table.value[in[i + 2]], d = decode_table.value[in[i + 3]];
        *out++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        *out++ = static_cast<unsigned char>((b << 4) | (c >> 2));
        *out++ = static_cast<unsigned char>((c << 6) | d);
    }
    // Two characters carry one byte and three carry two. For "TQ" the values are 19 and 16, so 19
    // << 2 | 16 >> 4 is 77, 'M'.
    const size_t rest = n - i;
    if (rest >= 2) {
        const unsigned a = decode_table.value[in[i]], b = decode_table.value[in[i + 1]];
        *out++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (rest == 3) {
            const unsigned c = decode_table.value[in[i + 2]];
            *out++ = static_cast<unsigned char>((b << 4) | (c >> 2));
        }
    }
    return static_cast<int>(out - dst);
}

} // namespace

extern "C" {

int vkr_base64_encode_len(int len)
{
    if (len < 0)
        len = 0;
    // Computed in long long because the result can pass INT_MAX. The 1 is for the NUL: 4 bytes
    // need 6 / 3 * 4 + 1 = 9.
    const long long n = (static_cast<long long>(len) + 2) / 3 * 4 + 1;
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

int vkr_base64_encode(char *coded_dst, const char *plain_src, int len_plain_src)
{
    return encode(coded_dst, reinterpret_cast<const unsigned char *>(plain_src),
                  len_plain_src < 0 ? 0 : len_plain_src);
}

int vkr_base64_encode_binary(char *coded_dst, const unsigned char *plain_src, int len_plain_src)
{
    return encode(coded_dst, plain_src, len_plain_src < 0 ? 0 : len_plain_src);
}

int vkr_base64_decode_len(const char *coded_src)
{
    const size_t n = coded_prefix_length(coded_src);
    // An upper bound, as a partial group counts in full: "TWE=" has a prefix of 3 and reserves 4
    // bytes, while decoding writes 2 and the NUL.
    const size_t bytes = (n + 3) / 4 * 3 + 1;
    return bytes > INT_MAX ? -1 : static_cast<int>(bytes);
}

int vkr_base64_decode(char *plain_dst, const char *coded_src)
{
    const int n = decode(reinterpret_cast<unsigned char *>(plain_dst), coded_src);
    plain_dst[n] = '\0';
    // Unlike the encoders' count, n leaves out the NUL.
    return n;
}

// Appends no NUL; the return value alone tells where the data ends.
int vkr_base64_decode_binary(unsigned char *plain_dst, const char *coded_src)
{
    return decode(plain_dst, coded_src);
}

char *vkr_pbase64_encode(vkr_pool *p, const char *string)
{
    const size_t len = strlen(string);
    // Above this limit vkr_base64_encode_len could return -1, which the cast below would turn into
    // a huge size.
    if (len > INT_MAX / 4 * 3 - 3)
        return nullptr;
    const int n = static_cast<int>(len);
    char *out = static_cast<char *>(vkr_palloc(p, static_cast<size_t>(vkr_base64_encode_len(n))));
    vkr_base64_encode(out, string, n);
    return out;
}

char *vkr_pbase64_decode(vkr_pool *p, const char *bufcoded)
{
    const int len = vkr_base64_decode_len(bufcoded);
    if (len < 0)
        return nullptr;
    char *out = static_cast<char *>(vkr_palloc(p, static_cast<size_t>(len)));
    vkr_base64_decode(out, bufcoded);
    return out;
}

} // extern "C"
