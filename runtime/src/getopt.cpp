// Command-line option parsing: short options grouped or separate, option
// arguments attached or in the next word, "--" to end the options, and
// long options.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vkr_getopt.h"
#include "vkr_strings.h"

namespace {

// Parses one option per call from a private copy of argv. The state's ind is the current word and
// place the unread rest of it; while place is not empty, the next call continues inside a group
// such as -abc, otherwise next_option_word looks for a new word. With interleave set, words that
// are not options are skipped, and permute moves each finished option word in front of them.
// Pointing place at this empty string marks the current word as used up.
const char kEmpty[] = "";

// The default error output: arg is a FILE, with stderr standing in when it is null.
void default_errfn(void *arg, const char *fmt, ...)
{
    auto *out = static_cast<FILE *>(arg);
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vfprintf(out ? out : stderr, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
}

const char *progname(const vkr_getopt_state *os)
{
    return os->argc > 0 && os->argv[0] ? vkr_filepath_name_get(os->argv[0]) : "";
}

// Hands rv back unchanged so that callers can report and return in one statement. A null errfn
// silences the message but not the status.
vkr_status report(vkr_getopt_state *os, const char *text, int ch, vkr_status rv)
{
    if (os->errfn)
        os->errfn(os->errarg, "%s: %s -- %c\n", progname(os), text, ch);
    return rv;
}

// With interleaving: move the word at ind in front of the non-options
// skipped so far, so that the remaining arguments end up after the options.
void permute(vkr_getopt_state *os)
{
    // Words skip_start to skip_end - 1 are the skipped ones, and skip_end to ind - 1 the option
    // words just used. For "prog a b -x" with skip_start 1, skip_end 3 and ind 4, -x is lifted
    // out, a and b shift up by one, and the result is "prog -x a b" with skip_start 2 and skip_end
    // 4.
    int len1 = os->skip_end - os->skip_start;
    int len2 = os->ind - os->skip_end;
    const char **argv = os->argv + os->skip_start;
    while (len2-- > 0) {
        const char *tmp = argv[len1];
        std::memmove(argv + 1, argv, sizeof(char *) * static_cast<size_t>(len1));
        argv[0] = tmp;
        ++argv;
    }
    os->skip_start += os->ind - os->skip_end;
    os->skip_end = os->ind;
}

// Skip non-options when interleaving; false when no option word is left.
bool next_option_word(vkr_getopt_state *os)
{
    if (os->interleave) {
        // A lone "-" counts as an ordinary argument, by custom a name for standard input.
        while (os->ind < os->argc && (os->argv[os->ind][0] != '-' || os->argv[os->ind][1] == '\0'))
            ++os->ind;
        os->skip_end = os->ind;
    }
    if (os->ind >= os->argc || os->argv[os->ind][0] != '-' || os->argv[os->ind][1] == '\0') {
        // The skipped words now sit together after the options, so ind is set back to the first of
        // them, where the caller goes on reading.
        if (os->interleave)
            os->ind = os->skip_start;
        return false;
    }
    return true;
}

} // namespace

vkr_status vkr_getopt_init(vkr_getopt_state **os, vkr_pool *cont, int argc, const char *const *argv)
{
    auto *s = static_cast<vkr_getopt_state *>(vkr_pcalloc(cont, sizeof(vkr_getopt_state)));
    s->cont = cont;
    s->reset = 0;
    s->errfn = default_errfn;
    s->errarg = stderr;
    s->place = kEmpty;
    s->argc = argc;
    // A private copy, NULL-terminated, so that interleaving can reorder it.
    s->argv = static_cast<const char **>(
        vkr_palloc(cont, sizeof(char *) * static_cast<size_t>(argc + 1)));
    for (int i = 0; i < argc; ++i)
        s->argv[i] = argv[i];
    s->argv[argc] = nullptr;
    s->interleave = 0;
    // Word 0 is the program name, so parsing and the skipped range both begin at 1.
    s->ind = 1;
    s->skip_start = 1;
    s->skip_end = 1;
    *os = s;
    return VKR_SUCCESS;
}

// Returns the next short option in optch and its argument, if it takes one, in optarg. In opts, a
// letter followed by ':' takes an argument. The end of the options gives VKR_STATUS_EOF, with ind
// at the first remaining argument.
vkr_status vkr_getopt(vkr_getopt_state *os, const char *opts, char *optch, const char **optarg)
{
    if (os->reset || !*os->place) {
        os->reset = 0;
        if (!next_option_word(os)) {
            os->place = kEmpty;
            *optch = 0;
            return VKR_STATUS_EOF;
        }
        os->place = os->argv[os->ind];
        if (os->place[1] == '-' && os->place[2] == '\0') {
            // "--" ends the options
            ++os->ind;
            if (os->interleave) {
                // The "--" itself is moved ahead of the skipped words: "prog a -- b" becomes "prog
                // -- a b", and ind ends at 2, on a.
                permute(os);
                os->ind = os->skip_start;
            }
            os->place = kEmpty;
            *optch = 0;
            return VKR_STATUS_EOF;
        }
        ++os->place; // past '-'
    }

    os->opt = static_cast<unsigned char>(*os->place++);
    // ':' is only a marker in opts, so "-:" must not match it.
    const char *oli = os->opt == ':' ? nullptr : std::strchr(opts, os->opt);
    if (!oli) {
        // ind moves on only when the word is used up; with letters left, the next call carries on
        // in the same word.
        if (!*os->place) {
            ++os->ind;
            if (os->interleave)
                permute(os);
        }
        *optch = static_cast<char>(os->opt);
        return report(os, "illegal option", os->opt, VKR_STATUS_BADCH);
    }
    if (oli[1] != ':') {
        *optarg = nullptr;
        if (!*os->place) {
            ++os->ind;
            if (os->interleave)
                permute(os);
        }
    } else {
        // The argument is the rest of the word, as in "-ofile", or else the next word, as in "-o
        // file". The next word is taken even if it starts with '-'.
        if (*os->place) {
            *optarg = os->place;
        } else if (os->argc > os->ind + 1) {
            *optarg = os->argv[++os->ind];
        } else {
            os->place = kEmpty;
            ++os->ind;
            if (os->interleave)
                permute(os);
            *optch = static_cast<char>(os->opt);
            // A leading ':' in opts asks for no message here; the caller still gets the option
            // letter and the status.
            if (*opts == ':')
                return VKR_STATUS_BADARG;
            return report(os, "option requires an argument", os->opt, VKR_STATUS_BADARG);
        }
        os->place = kEmpty;
        ++os->ind;
        if (os->interleave)
            permute(os);
    }
    *optch = static_cast<char>(os->opt);
    return VKR_SUCCESS;
}

// Like vkr_getopt, but driven by a table that ends at an entry whose optch is 0, and also
// accepting long names. A long option is always a whole word, while short ones may be grouped.
vkr_status vkr_getopt_long(vkr_getopt_state *os, const vkr_getopt_option *opts, int *optch,
                           const char **optarg)
{
    if (os->reset || !*os->place) {
        os->reset = 0;
        if (!next_option_word(os)) {
            os->place = kEmpty;
            return VKR_STATUS_EOF;
        }
        // ind moves past the word at once, so for "--name value" it already points at the value,
        // and permute counts the word as used.
        const char *p = os->argv[os->ind++] + 1;
        *optarg = nullptr;
        if (*p == '-' && p[1] != '\0') {
            // --name, --name=value, --name value
            ++p;
            const char *eq = std::strchr(p, '=');
            size_t len = eq ? static_cast<size_t>(eq - p) : std::strlen(p);
            for (int i = 0; opts[i].optch != 0; ++i) {
                // Both tests together demand the full name: "--ver" matches the first 3 characters
                // of "version" but fails because the name goes on. After an equal strncmp the name
                // has at least len characters, so name[len] can be read.
                if (!opts[i].name || std::strncmp(p, opts[i].name, len) != 0 ||
                    opts[i].name[len] != '\0')
                    continue;
                if (opts[i].has_arg) {
                    if (eq) {
                        *optarg = eq + 1;
                    } else if (os->ind < os->argc) {
                        *optarg = os->argv[os->ind++];
                    } else {
                        if (os->interleave)
                            permute(os);
                        if (os->errfn)
                            os->errfn(os->errarg, "%s: option requires an argument -- %s\n",
                                      progname(os), p);
                        return VKR_STATUS_BADARG;
                    }
                } else if (eq) {
                    // The word is moved even when it is rejected, so that parsing can continue
                    // after the error with the argument order intact.
                    if (os->interleave)
                        permute(os);
                    if (os->errfn)
                        os->errfn(os->errarg, "%s: erroneous argument -- %s\n", progname(os), p);
                    return VKR_STATUS_BADARG;
                }
                if (os->interleave)
                    permute(os);
                *optch = opts[i].optch;
                return VKR_SUCCESS;
            }
            if (os->interleave)
                permute(os);
            if (os->errfn)
                os->errfn(os->errarg, "%s: invalid option -- %s\n", progname(os), p);
            return VKR_STATUS_BADCH;
        }
        if (*p == '-') {
            // "--" ends the options
            if (os->interleave) {
                permute(os);
                os->ind = os->skip_start;
            }
            os->place = kEmpty;
            return VKR_STATUS_EOF;
        }
        if (*p == '\0') {
            return report(os, "invalid option", '-', VKR_STATUS_BADCH);
        }
        os->place = p;
        --os->ind; // the short-option path below advances it
    }

    // Short options, possibly grouped.
    int ch = static_cast<unsigned char>(*os->place++);
    const vkr_getopt_option *found = nullptr;
    for (int i = 0; opts[i].optch != 0; ++i)
        if (opts[i].optch == ch) {
            found = &opts[i];
            break;
        }
    if (!found) {
        if (!*os->place) {
            ++os->ind;
            if (os->interleave)
                permute(os);
        }
        return report(os, "invalid option character", ch, VKR_STATUS_BADCH);
    }
    // Same choice as in vkr_getopt: the rest of the word first, then the next word.
    if (found->has_arg) {
        if (*os->place) {
            *optarg = os->place;
        } else if (os->ind + 1 < os->argc) {
            *optarg = os->argv[++os->ind];
        } else {
            os->place = kEmpty;
            ++os->ind;
            if (os->interleave)
                permute(os);
            return report(os, "option requires an argument", ch, VKR_STATUS_BADARG);
        }
        os->place = kEmpty;
        ++os->ind;
    } else {
        *optarg = nullptr;
        if (!*os->place)
            ++os->ind;
    }
    // Waits until the whole group is read, because ind still points at the word while letters
    // remain. After an option's argument it moves the option and its argument together.
    if (os->interleave && !*os->place)
        permute(os);
    *optch = ch;
    return VKR_SUCCESS;
}
