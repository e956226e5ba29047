// HTTP and mail date parsing. The input is one date text (a NUL ends it
// early). Beyond not crashing: the loose parser agrees with the strict one
// wherever the strict one succeeds, and any accepted date written back in
// the RFC 1123 form parses strictly to the same second. The mask matcher
// gets the text split at its first '|' as data and mask.
#include <cstring>
#include <string>

#include "harness.h"

namespace {

// 10000-01-01T00:00:00Z: a zone offset can carry the last day of year 9999
// past it, and the written form has four digits of year.
constexpr int64_t first_unwritable_second = INT64_C(253402300800);

void check_written_form(vkr_time t, const std::string &text)
{
    fuzz::check(t > 0 && t % VKR_USEC_PER_SEC == 0, "date is not a positive whole second", text);
    if (vkr_time_sec(t) >= first_unwritable_second)
        return;
    char written[VKR_RFC822_DATE_LEN];
    fuzz::check(vkr_rfc822_date(written, t) == VKR_SUCCESS, "date cannot be written", text);
    const vkr_time again = vkr_date_parse_http(written);
    if (again != t)
        fuzz::fail("written date parses to another time",
                   text + " -> " + written + " (" + std::to_string(vkr_time_sec(t)) + " vs " +
                       std::to_string(vkr_time_sec(again)) + ")");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::process_pool();
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();

    const vkr_time strict = vkr_date_parse_http(s);
    const vkr_time loose = vkr_date_parse_rfc(s);
    if (strict != VKR_DATE_BAD) {
        fuzz::check(loose == strict, "loose parse differs from strict parse", text);
        check_written_form(strict, text);
    }
    if (loose != VKR_DATE_BAD)
        check_written_form(loose, text);

    const size_t bar = text.find('|');
    if (bar != std::string::npos) {
        const std::string value = text.substr(0, bar);
        const std::string mask = text.substr(bar + 1);
        vkr_date_checkmask(value.c_str(), mask.c_str());
    }
    return 0;
}
