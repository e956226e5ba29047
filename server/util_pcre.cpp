// The classic compile / match / error interface over PCRE2.
//
// Patterns are compiled once (with JIT where PCRE2 has it) and shared
// read-only. Match data is kept per thread and only grows, so a match at
// request time does not allocate: PCRE2's interpreter keeps its
// backtracking frames in that match data too, and reuses them.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>

#include "vk_regex.h"
#include "vkr_strings.h"

namespace {

// Up to this many slots every thread's match data holds from the start.
constexpr uint32_t default_pairs = VK_MAX_REG_MATCH;

// The destructor runs when the thread ends, so each thread releases its own block and none is
// shared between threads.
struct thread_match_data {
    pcre2_match_data *data = nullptr;
    uint32_t pairs = 0;
    ~thread_match_data()
    {
        if (data)
            pcre2_match_data_free(data);
    }
};

thread_local thread_match_data match_data_of_thread;

// Returns the calling thread's block, grown if it holds fewer than the wanted pairs. The block
// stays owned by the thread: callers must not free it, and the next match on the same thread
// overwrites it.
pcre2_match_data *match_data(uint32_t pairs)
{
    thread_match_data &md = match_data_of_thread;
    if (pairs < default_pairs)
        pairs = default_pairs;
    if (md.data && md.pairs >= pairs)
        return md.data;
    // The new block is created before the old one is freed, so a failed allocation leaves the
    // thread with its smaller but working block.
    pcre2_match_data *fresh = pcre2_match_data_create(pairs, nullptr);
    if (!fresh)
        return nullptr;
    if (md.data)
        pcre2_match_data_free(md.data);
    md.data = fresh;
    md.pairs = pairs;
    return fresh;
}

int result_of_match_error(int rc)
{
    if (rc == PCRE2_ERROR_NOMATCH)
        return VK_REG_NOMATCH;
    // PCRE2's error codes are negative and the UTF-8 ones run downwards from ERR1 to ERR21, so
    // ERR1 is the upper end of the range here.
    if (rc == PCRE2_ERROR_NULL || rc == PCRE2_ERROR_BADOPTION || rc == PCRE2_ERROR_BADMAGIC ||
        rc == PCRE2_ERROR_BADOFFSET || rc == PCRE2_ERROR_BADUTFOFFSET ||
        (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21))
        return VK_REG_INVARG;
    if (rc == PCRE2_ERROR_NOMEMORY || rc == PCRE2_ERROR_MATCHLIMIT ||
        rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT)
        return VK_REG_ESPACE;
    return VK_REG_ASSERT;
}

// Indexed by result code minus one in vk_regerror, so the order must follow the numbering of the
// codes.
constexpr const char *result_texts[] = {"internal error", "failed to get memory", "bad argument",
                                        "match failed"};

} // namespace

int vk_regcomp(vk_regex *preg, const char *pattern, int cflags)
{
    uint32_t options = 0;
    if (cflags & VK_REG_ICASE)
        options |= PCRE2_CASELESS;
    if (cflags & VK_REG_NEWLINE)
        options |= PCRE2_MULTILINE;
    if (cflags & VK_REG_DOTALL)
        options |= PCRE2_DOTALL;

    int errcode = 0;
    PCRE2_SIZE erroffset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   options, &errcode, &erroffset, nullptr);
    // All three fields are set before the error check. A failed compile thus leaves a null
    // re_pcre, which vk_regexec_len rejects and vk_regfree skips, and -1 means that there is no
    // offset to report.
    preg->re_pcre = re;
    preg->re_nsub = 0;
    preg->re_erroffset = -1;
    if (!re) {
        preg->re_erroffset = static_cast<long>(erroffset);
        return errcode == PCRE2_ERROR_HEAP_FAILED ? VK_REG_ESPACE : VK_REG_INVARG;
    }
    // Without JIT support (or when it fails) the interpreter matches.
    (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    // The count leaves out the whole match, so a caller who wants every group needs re_nsub + 1
    // slots.
    uint32_t groups = 0;
    pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &groups);
    preg->re_nsub = static_cast<int>(groups);
    return 0;
}

int vk_regexec(const vk_regex *preg, const char *string, size_t nmatch, vk_regmatch *pmatch,
               int eflags)
{
    return vk_regexec_len(preg, string, strlen(string), nmatch, pmatch, eflags);
}

int vk_regexec_len(const vk_regex *preg, const char *buff, size_t len, size_t nmatch,
                   vk_regmatch *pmatch, int eflags)
{
    // A null pmatch is accepted with nmatch 0, for callers who only ask whether the text matches.
    if (!preg || !preg->re_pcre || !buff || (nmatch && !pmatch))
        return VK_REG_INVARG;
    // Offsets are reported as int.
    if (len > static_cast<size_t>(INT32_MAX) || nmatch > UINT32_MAX / 2)
        return VK_REG_INVARG;
    uint32_t options = 0;
    if (eflags & VK_REG_NOTBOL)
        options |= PCRE2_NOTBOL;
    if (eflags & VK_REG_NOTEOL)
        options |= PCRE2_NOTEOL;

    pcre2_match_data *md = match_data(static_cast<uint32_t>(nmatch));
    if (!md)
        return VK_REG_ESPACE;
    const int rc = pcre2_match(static_cast<const pcre2_code *>(preg->re_pcre),
                               reinterpret_cast<PCRE2_SPTR>(buff), len, 0, options, md, nullptr);
    if (rc < 0)
        return result_of_match_error(rc);

    // rc 0: more groups than the match data holds, all of it is filled.
    size_t filled = rc == 0 ? pcre2_get_ovector_count(md) : static_cast<size_t>(rc);
    // The match data may hold more pairs than the caller's array. With nmatch 1 and rc 3 only slot
    // 0 is written.
    if (filled > nmatch)
        filled = nmatch;
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(md);
    size_t i = 0;
    for (; i < filled; ++i) {
        // A group that took no part gets -1 for both ends: (a)|(b) on "b" leaves slot 1 unset and
        // puts 0 and 1 in slot 2.
        if (ovector[2 * i] == PCRE2_UNSET) {
            pmatch[i].rm_so = pmatch[i].rm_eo = -1;
        } else {
            pmatch[i].rm_so = static_cast<int>(ovector[2 * i]);
            pmatch[i].rm_eo = static_cast<int>(ovector[2 * i + 1]);
        }
    }
    // rc reaches only to the highest group that matched. For (a)|(b) on "a" it is 2, so slot 2
    // gets its -1 here.
    for (; i < nmatch; ++i)
        pmatch[i].rm_so = pmatch[i].rm_eo = -1;
    return 0;
}

size_t vk_regerror(int errcode, const vk_regex *preg, char *errbuf, size_t errbuf_size)
{
    const char *message =
        errcode >= 1 && errcode <= 4 ? result_texts[errcode - 1] : "unknown error code";
    const size_t length = strlen(message) + 1;
    static const char at_offset[] = " at offset ";
    size_t addlength = 0;
    // 11 characters of " at offset " plus the 6 that %-6d pads to, 17 in all.
    if (preg && preg->re_erroffset != -1)
        addlength = sizeof(at_offset) - 1 + 6;

    if (errbuf_size > 0) {
        if (addlength > 0 && errbuf_size >= length + addlength)
            vkr_snprintf(errbuf, errbuf_size, "%s%s%-6d", message, at_offset,
                         static_cast<int>(preg->re_erroffset));
        else
            vkr_cpystrn(errbuf, message, errbuf_size);
    }
    // The size needed for the full text with its NUL, whatever was written: "bad argument" with an
    // offset gives 13 + 17 = 30.
    return length + addlength;
}

void vk_regfree(vk_regex *preg)
{
    if (preg->re_pcre) {
        pcre2_code_free(static_cast<pcre2_code *>(preg->re_pcre));
        // Cleared so that a second call does nothing.
        preg->re_pcre = nullptr;
    }
}
