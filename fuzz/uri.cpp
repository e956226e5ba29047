// URI parsing and writing back. The input is one URI reference (a NUL ends
// it early). Beyond not crashing: writing a parsed URI with its password
// shown and parsing that text again gives the same parts, and the same holds
// for a CONNECT target through vkr_uri_parse_hostinfo.
#include <cstring>
#include <string>

#include "harness.h"

namespace {

bool same(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

std::string describe(const vkr_uri &u)
{
    auto part = [](const char *s) { return s ? "\"" + std::string(s) + "\"" : std::string("-"); };
    return "scheme=" + part(u.scheme) + " user=" + part(u.user) + " password=" + part(u.password) +
           " host=" + part(u.hostname) + " port=" + std::to_string(u.port) +
           " path=" + part(u.path) + " query=" + part(u.query) + " fragment=" + part(u.fragment);
}

// The parts a reader acts on. The port text may change (a default port is
// left out, an empty one disappears) but not the port it names.
void check_same_parts(const vkr_uri &a, const vkr_uri &b, const char *what, const char *text)
{
    const bool equal = same(a.scheme, b.scheme) && same(a.user, b.user) &&
                       same(a.password, b.password) && same(a.hostname, b.hostname) &&
                       a.port == b.port && same(a.path, b.path) && same(a.query, b.query) &&
                       same(a.fragment, b.fragment);
    if (!equal)
        fuzz::fail(what, std::string(text) + " | " + describe(a) + " | " + describe(b));
}

constexpr unsigned all_flags[] = {
    0,
    VKR_URI_UNP_OMITSITEPART,
    VKR_URI_UNP_OMITUSER,
    VKR_URI_UNP_OMITPASSWORD,
    VKR_URI_UNP_OMITUSERINFO,
    VKR_URI_UNP_REVEALPASSWORD,
    VKR_URI_UNP_OMITPATHINFO,
    VKR_URI_UNP_OMITQUERY,
    VKR_URI_UNP_OMITUSERINFO | VKR_URI_UNP_OMITQUERY,
    VKR_URI_UNP_OMITSITEPART | VKR_URI_UNP_OMITQUERY,
};

void round_trip(vkr_pool *p, const char *text)
{
    vkr_uri uri;
    if (vkr_uri_parse(p, text, &uri) != VKR_SUCCESS)
        return;
    fuzz::check(uri.is_initialized, "parsed URI not marked initialized", text);
    vkr_uri_port_of_scheme(uri.scheme);
    for (unsigned flags : all_flags)
        fuzz::check(vkr_uri_unparse(p, &uri, flags) != nullptr, "unparse gave no text", text);

    const char *written = vkr_uri_unparse(p, &uri, VKR_URI_UNP_REVEALPASSWORD);
    vkr_uri again;
    if (vkr_uri_parse(p, written, &again) != VKR_SUCCESS)
        fuzz::fail("written URI does not parse", std::string(text) + " -> " + written);
    check_same_parts(uri, again, "written URI parses to other parts", written);

    // Writing is stable: the second text is the first.
    const char *rewritten = vkr_uri_unparse(p, &again, VKR_URI_UNP_REVEALPASSWORD);
    fuzz::check(strcmp(written, rewritten) == 0, "writing a re-parsed URI changes it",
                std::string(written) + " -> " + rewritten);
}

void hostinfo_round_trip(vkr_pool *p, const char *text)
{
    vkr_uri uri;
    if (vkr_uri_parse_hostinfo(p, text, &uri) != VKR_SUCCESS)
        return;
    fuzz::check(uri.hostname != nullptr && uri.port_str != nullptr && *uri.port_str,
                "CONNECT target without host or port", text);
    const char *written = vkr_uri_unparse(p, &uri, VKR_URI_UNP_REVEALPASSWORD);
    fuzz::check(strncmp(written, "//", 2) == 0, "CONNECT target written without //", written);
    vkr_uri again;
    if (vkr_uri_parse_hostinfo(p, written + 2, &again) != VKR_SUCCESS)
        fuzz::fail("written CONNECT target does not parse", std::string(text) + " -> " + written);
    check_same_parts(uri, again, "written CONNECT target parses to other parts", written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vkr_pool *p = fuzz::input_pool();
    const std::string text(reinterpret_cast<const char *>(data), size);
    round_trip(p, text.c_str());
    hostinfo_round_trip(p, text.c_str());
    vkr_pool_destroy(p);
    return 0;
}
