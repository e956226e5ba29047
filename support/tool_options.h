// The long options every tool answers, --help and --version, and the
// refusal of any other long option. The tools' own options are single
// letters read by vkr_getopt; this reads the same words the same way, so a
// long option is only found where an option may stand. C library only:
// vkgroup and vkrunas use it too.
#ifndef VK_SUPPORT_TOOL_OPTIONS_H
#define VK_SUPPORT_TOOL_OPTIONS_H

#include <cstdio>
#include <cstring>

#ifndef VK_TOOLS_VERSION
#error "VK_TOOLS_VERSION must be defined by the build"
#endif

namespace vk_tool {

enum class long_kind { none, help, version, unknown };

struct long_option {
    long_kind kind = long_kind::none;
    const char *word = nullptr;
};

// "--" alone ends the options and is no long option.
inline long_option classify(const char *word)
{
    if (!word || word[0] != '-' || word[1] != '-' || word[2] == '\0')
        return {};
    if (std::strcmp(word, "--help") == 0)
        return {long_kind::help, word};
    if (std::strcmp(word, "--version") == 0)
        return {long_kind::version, word};
    return {long_kind::unknown, word};
}

// The first long option among the options of argv as vkr_getopt reads them
// with `letters`: grouped letters, a value attached or in the next word,
// the options ending at "--", "-" or another word. An unknown letter stops
// the search, so getopt reports it as before.
inline long_option find_long_option(int argc, const char *const *argv, const char *letters)
{
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (!word || word[0] != '-' || word[1] == '\0')
            return {};
        if (word[1] == '-')
            return classify(word);
        for (const char *p = word + 1; *p; ++p) {
            const char *letter_def = *p == ':' ? nullptr : std::strchr(letters, *p);
            if (!letter_def)
                return {};
            if (letter_def[1] == ':') {
                if (p[1] == '\0')
                    ++i; // the value is the next word
                break;
            }
        }
    }
    return {};
}

// "tool (velkord) 2.4.4"
inline void print_version(const char *tool)
{
    std::printf("%s (velkord) %s\n", tool, VK_TOOLS_VERSION);
}

inline void report_unknown(const char *program, const char *word)
{
    std::fprintf(stderr, "%s: unrecognized option '%s'\n", program, word);
}

} // namespace vk_tool

#endif
