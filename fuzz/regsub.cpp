// Regular expressions and substitution. Byte 0 holds the compile and
// match flags; the rest is split at its first two line feeds into a
// pattern, a subject and a replacement template. Beyond not crashing: the
// error text's size is what vk_regerror says; match slots lie inside the
// subject and are ordered; substitution into a pool string and into a
// growable buffer agree, stay under the limit, and without slots copy the
// template; a match-and-substitute expression made of the three parts
// counts no more matches than the subject has bytes, plus one.
#include <cstring>
#include <string>

#include "harness.h"
#include "vk_regex.h"
#include "vk_varbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::process_pool();
    const int cflags = data[0] & (VK_REG_ICASE | VK_REG_NEWLINE | VK_REG_DOTALL);
    const int eflags = data[0] & (VK_REG_NOTBOL | VK_REG_NOTEOL);
    const std::string all(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t nl1 = all.find('\n');
    const size_t nl2 = nl1 == std::string::npos ? nl1 : all.find('\n', nl1 + 1);
    const std::string pattern = all.substr(0, nl1).c_str();
    const std::string subject =
        nl1 == std::string::npos ? "" : all.substr(nl1 + 1, nl2 - nl1 - 1).c_str();
    const std::string input = nl2 == std::string::npos ? "$0" : all.substr(nl2 + 1).c_str();

    vkr_pool *p = fuzz::input_pool();
    vk_regex re;
    const int rc = vk_regcomp(&re, pattern.c_str(), cflags);
    char buf[80];
    const size_t need = vk_regerror(rc, &re, buf, sizeof buf);
    fuzz::check(need <= sizeof buf ? strlen(buf) + 1 == need : strlen(buf) < sizeof buf,
                "error text size", pattern);
    if (rc == 0) {
        vk_regmatch m[VK_MAX_REG_MATCH];
        if (vk_regexec(&re, subject.c_str(), VK_MAX_REG_MATCH, m, eflags) == 0) {
            for (const vk_regmatch &slot : m) {
                if (slot.rm_so == -1) {
                    fuzz::check(slot.rm_eo == -1, "half-unset slot", pattern);
                    continue;
                }
                fuzz::check(slot.rm_so <= slot.rm_eo && size_t(slot.rm_eo) <= subject.size(),
                            "slot outside the subject", pattern);
            }
            char *out = nullptr;
            const vkr_status st =
                vk_pregsub_ex(p, &out, input.c_str(), subject.c_str(), VK_MAX_REG_MATCH, m, 4096);
            vk_varbuf vb;
            vk_varbuf_init(p, &vb, 0);
            const vkr_status vst =
                vk_varbuf_regsub(&vb, input.c_str(), subject.c_str(), VK_MAX_REG_MATCH, m, 4096);
            fuzz::check(st == vst, "pool and buffer substitution disagree on status", input);
            if (st == VKR_SUCCESS) {
                fuzz::check(strlen(out) < 4096, "result over the limit", input);
                fuzz::check(strcmp(out, vb.buf) == 0, "pool and buffer results differ", input);
            }
            vk_varbuf_free(&vb);
            char *copy = nullptr;
            if (vk_pregsub_ex(p, &copy, input.c_str(), subject.c_str(), 0, m, 0) == VKR_SUCCESS)
                fuzz::check(input == copy, "no slots: not a copy", input);
        }
        vk_regfree(&re);
    }

    const std::string rx_text = "s\x01" + pattern + "\x01" + input + "\x01g";
    if (vk_rxplus *rx = vk_rxplus_compile(p, rx_text.c_str())) {
        char *result = nullptr;
        const int count = vk_rxplus_exec(p, rx, subject.c_str(), &result);
        fuzz::check(count >= 0 && size_t(count) <= subject.size() + 1, "match count", rx_text);
        fuzz::check(count == 0 || result != nullptr, "a match without a result", rx_text);
    }
    vkr_pool_destroy(p);
    return 0;
}
