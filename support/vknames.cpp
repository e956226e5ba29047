// vknames: replace the client address at the start of each log line by its
// host name, looking every distinct address up once.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tool_options.h"
#include "vkr.h"

namespace {

// Filters log lines from standard input to standard output, swapping a leading address for a host
// name. main sets up the library and the root pool, then run parses the options, opens the streams
// and loops over the lines. For a line whose first character could begin an address, run cuts off
// the first field and asks the resolver, which answers from its cache or does a reverse lookup,
// confirmed by a forward one under -c. One counters object is shared by the loop and the resolver,
// and is written out at the end if -s was given.
constexpr size_t io_buffer_size = 131072;

// After each line handled, entries equals withname + resolves + cachehits, since a line takes
// exactly one of those paths. noreverse and doublefailed count subsets of resolves, and a single
// lookup raises at most one of them.
struct counters {
    long entries = 0;
    long withname = 0;
    long resolves = 0;
    long noreverse = 0;
    long doublefailed = 0;
    long cachehits = 0;
    long cachesize = 0;
};

// What the cache answers for an address: its name, or the address itself
// when the reverse or the forward check failed.
struct cached_name {
    const char *name;
};

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Compares family, length and raw address bytes only, so ports and host names play no part. The
// length test comes before memcmp so that both buffers hold at least the number of bytes compared.
bool same_address(const vkr_sockaddr *a, const vkr_sockaddr *b)
{
    return a->family == b->family && a->ipaddr_len == b->ipaddr_len &&
           std::memcmp(a->ipaddr_ptr, b->ipaddr_ptr, static_cast<size_t>(a->ipaddr_len)) == 0;
}

// Uses two pools with different lifetimes: pool_ holds the cache and its strings until the end of
// the run, while lookup_pool_ holds the scratch data of one lookup and is cleared after it. This
// keeps memory growing with the number of distinct addresses, not with the number of lines. The
// counters are held by reference and must outlive the resolver.
class resolver {
public:
    resolver(vkr_pool *pool, vkr_pool *lookup_pool, bool double_check, counters &count)
        : pool_(pool), lookup_pool_(lookup_pool), cache_(vkr_hash_make(pool)),
          double_check_(double_check), count_(count)
    {
    }

    // The replacement for an address text (from the cache: the name or the
    // address itself), or NULL when a fresh lookup leaves the line as read.
    // *is_address is false when the text neither parses nor resolves.
    const char *name_of(std::string_view field, bool *is_address)
    {
        *is_address = true;
        // The key is the field's bytes with an explicit length, so the view needs no terminating
        // NUL. Different spellings of one address are separate entries.
        if (auto *hit = static_cast<cached_name *>(
                vkr_hash_get(cache_, field.data(), static_cast<ssize_t>(field.size())))) {
            ++count_.cachehits;
            return hit->name;
        }
        // The resolver would stop at a NUL byte: "127.0.0.1\0junk" is no address.
        if (field.find('\0') != std::string_view::npos) {
            *is_address = false;
            return nullptr;
        }
        // The field is a view into the line and has no terminator of its own, so the lookup gets a
        // copy.
        const char *host = vkr_pstrmemdup(lookup_pool_, field.data(), field.size());
        vkr_sockaddr *sa = nullptr;
        if (vkr_sockaddr_info_get(&sa, host, VKR_UNSPEC, 0, 0, lookup_pool_) != VKR_SUCCESS ||
            !sa) {
            // A failed text is not cached, so the same word on a later line is looked up again.
            vkr_pool_clear(lookup_pool_);
            *is_address = false;
            return nullptr;
        }
        ++count_.resolves;
        ++count_.cachesize;
        // remember must run before the clear below, because the name from lookup_name lives in the
        // lookup pool. The pointer returned here is the copy in pool_, or NULL.
        const char *name = remember(field, lookup_name(sa));
        vkr_pool_clear(lookup_pool_);
        return name;
    }

private:
    // The confirmed reverse name of sa (in the lookup pool), or NULL.
    const char *lookup_name(vkr_sockaddr *sa)
    {
        char *name = nullptr;
        if (vkr_getnameinfo(&name, sa, VKR_NI_NAMEREQD) != VKR_SUCCESS || !name) {
            ++count_.noreverse;
            return nullptr;
        }
        if (double_check_) {
            vkr_sockaddr *forward = nullptr;
            bool confirmed = false;
            if (vkr_sockaddr_info_get(&forward, name, sa->family, 0, 0, lookup_pool_) ==
                VKR_SUCCESS)
                for (const vkr_sockaddr *f = forward; f && !confirmed; f = f->next)
                    confirmed = same_address(f, sa);
            if (!confirmed) {
                ++count_.doublefailed;
                return nullptr;
            }
        }
        return name;
    }

    // Cache the answer for field (the address itself when name is NULL);
    // returns the cached copy of name, or NULL.
    const char *remember(std::string_view field, const char *name)
    {
        auto *entry = static_cast<cached_name *>(vkr_palloc(pool_, sizeof(cached_name)));
        const char *key = vkr_pstrmemdup(pool_, field.data(), field.size());
        entry->name = name ? vkr_pstrdup(pool_, name) : key;
        vkr_hash_set(cache_, key, static_cast<ssize_t>(field.size()), entry);
        return name ? entry->name : nullptr;
    }

    vkr_pool *pool_;
    vkr_pool *lookup_pool_;
    vkr_hash *cache_;
    bool double_check_;
    counters &count_;
};

// The colon makes -s take an argument, while -c takes none. The long option scan and parse_options
// share this string, so both see the same set of letters.
constexpr const char *option_letters = "s:c";

// Returns 1 so that a caller can pass it on as the exit status of a refused command line; the help
// case ignores it and exits with 0.
int usage(vkr_file *err, const char *shortname)
{
    vkr_file_printf(err,
                    "%s -- Resolve IP-addresses to hostnames in Velkor log files.\n"
                    "Usage: %s [-s STATFILE] [-c]\n\n"
                    "Options:\n"
                    "  -s   Record statistics to STATFILE when finished.\n\n"
                    "  -c   Perform double lookups when resolving IP addresses.\n",
                    shortname, shortname);
    return 1;
}

// Stops at the first failed write and returns its status. The two failure counts are printed only
// when they are not zero.
vkr_status print_statistics(vkr_file *out, const counters &c)
{
    vkr_status rv = vkr_file_printf(out,
                                    "vknames Statistics:\n"
                                    "Entries: %ld\n"
                                    "    With name   : %ld\n"
                                    "    Resolves    : %ld\n",
                                    c.entries, c.withname, c.resolves);
    if (rv == VKR_SUCCESS && c.noreverse)
        rv = vkr_file_printf(out, "    - No reverse : %ld\n", c.noreverse);
    if (rv == VKR_SUCCESS && c.doublefailed)
        rv = vkr_file_printf(out, "    - Double lookup failed : %ld\n", c.doublefailed);
    if (rv == VKR_SUCCESS)
        rv = vkr_file_printf(out, "Cache hits      : %ld\nCache size      : %ld\n", c.cachehits,
                             c.cachesize);
    return rv;
}

vkr_status write_text(vkr_file *out, std::string_view text)
{
    return vkr_file_write_full(out, text.data(), text.size(), nullptr);
}

struct names_options {
    const char *shortname = "vknames";
    const char *statfile = nullptr; // -s
    bool double_check = false;      // -c
};

// false for a command line to refuse with the usage text.
bool parse_options(int argc, const char *const *argv, vkr_pool *pool, names_options &options)
{
    vkr_getopt_state *opt = nullptr;
    if (vkr_getopt_init(&opt, pool, argc, argv) != VKR_SUCCESS)
        return false;
    char ch;
    const char *arg;
    vkr_status rv;
    while ((rv = vkr_getopt(opt, option_letters, &ch, &arg)) == VKR_SUCCESS) {
        if (ch == 'c') {
            // A repeated option is refused, not overridden; the same goes for -s below.
            if (options.double_check)
                return false;
            options.double_check = true;
        } else if (ch == 's') {
            if (options.statfile)
                return false;
            options.statfile = arg;
        }
    }
    // No operands: input comes from standard input only.
    return rv == VKR_STATUS_EOF && opt->ind >= argc;
}

// The exit status.
int save_statistics(vkr_file *err, const names_options &options, const counters &count,
                    vkr_pool *pool)
{
    const char *shortname = options.shortname;
    const char *statfile = options.statfile;
    vkr_file *stats = nullptr;
    vkr_status rv =
        vkr_file_open(&stats, statfile, VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_TRUNCATE,
                      VKR_FPROT_OS_DEFAULT, pool);
    if (rv != VKR_SUCCESS) {
        vkr_file_printf(err, "%s: Could not open %s for writing.", shortname, statfile);
        return 1;
    }
    rv = print_statistics(stats, count);
    // The file is closed even after a failed write, and a failure to close counts as an error too.
    // The earlier error wins if both fail.
    vkr_status crv = vkr_file_close(stats);
    if (rv == VKR_SUCCESS)
        rv = crv;
    if (rv != VKR_SUCCESS) {
        char errbuf[256];
        vkr_file_printf(err, "%s: Could not write %s: %s\n", shortname, statfile,
                        vkr_strerror(rv, errbuf, sizeof(errbuf)));
        return 1;
    }
    return 0;
}

int run(int argc, const char *const *argv, vkr_pool *pool)
{
    vkr_file *err = nullptr;
    if (vkr_file_open_stderr(&err, pool) != VKR_SUCCESS)
        return 1;
    names_options options;
    if (argc > 0 && argv[0] && *argv[0]) {
        const char *base = vkr_filepath_name_get(argv[0]);
        if (base && *base)
            options.shortname = base;
    }
    // Long options are handled before parse_options, which knows only the short letters, and
    // before standard input is opened.
    const vk_tool::long_option option = vk_tool::find_long_option(argc, argv, option_letters);
    switch (option.kind) {
    case vk_tool::long_kind::none:
        break;
    case vk_tool::long_kind::help: {
        vkr_file *out = nullptr;
        if (vkr_file_open_stdout(&out, pool) != VKR_SUCCESS)
            return 1;
        usage(out, options.shortname);
        return 0;
    }
    case vk_tool::long_kind::version:
        vk_tool::print_version("vknames");
        return 0;
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown(options.shortname, option.word);
        return usage(err, options.shortname);
    }
    if (!parse_options(argc, argv, pool, options))
        return usage(err, options.shortname);
    const char *shortname = options.shortname;
    vkr_status rv;

    vkr_file *in = nullptr, *out = nullptr;
    if (vkr_file_open_stdin(&in, pool) != VKR_SUCCESS ||
        vkr_file_open_flags_stdout(&out, VKR_FOPEN_WRITE | VKR_FOPEN_BUFFERED, pool) !=
            VKR_SUCCESS) {
        vkr_file_printf(err, "%s: Could not open the standard streams.\n", shortname);
        return 1;
    }
    // The buffer comes from the root pool because out uses it until the final flush.
    char *outbuf = static_cast<char *>(vkr_palloc(pool, io_buffer_size));
    vkr_file_buffer_set(out, outbuf, io_buffer_size);

    vkr_pool *lookup_pool = nullptr;
    if (vkr_pool_create(&lookup_pool, pool) != VKR_SUCCESS)
        return 1;
    counters count;
    resolver names(pool, lookup_pool, options.double_check, count);
    // Whole lines: a long one must not be split into pieces that would each
    // be taken for a line starting with an address.
    vkr_line_reader *reader = nullptr;
    if (vkr_line_reader_create(&reader, in, io_buffer_size, pool) != VKR_SUCCESS)
        return 1;
    const char *data;
    size_t len;
    char errbuf[256];

    vkr_status wrv = VKR_SUCCESS;
    // wrv is tested first, so no more input is read once a write has failed.
    while (wrv == VKR_SUCCESS && (rv = vkr_line_reader_next(reader, &data, &len)) == VKR_SUCCESS) {
        std::string_view line(data, len);
        ++count.entries;
        // A cheap filter that spares most ordinary words a lookup. The colon lets through forms
        // such as "::1"; a word such as "example" also passes, as e is a hex digit, and is left to
        // the resolver.
        if (!is_hex_digit(line[0]) && line[0] != ':') {
            ++count.withname;
            wrv = write_text(out, line);
            continue;
        }
        std::string_view field, rest;
        size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            field = line.substr(0, line.size() - (line.back() == '\n' ? 1 : 0));
            rest = "\n";
        } else {
            field = line.substr(0, space);
            rest = line.substr(space + 1);
        }
        bool is_address = true;
        const char *name = names.name_of(field, &is_address);
        if (!is_address)
            ++count.withname;
        // NULL covers both text that is no address and a first lookup that gave no usable name;
        // the line goes out untouched.
        if (!name) {
            wrv = write_text(out, line);
            continue;
        }
        wrv = write_text(out, name);
        if (wrv == VKR_SUCCESS)
            wrv = write_text(out, " ");
        if (wrv == VKR_SUCCESS)
            wrv = write_text(out, rest);
    }
    // Output is buffered, so a write error may show up only here. The flush also runs after a read
    // error, so the lines handled up to then still get out.
    if (wrv == VKR_SUCCESS)
        wrv = vkr_file_flush(out);
    // The write status must be checked before rv: after a failed write, rv is still VKR_SUCCESS
    // from the last read and would be reported below as a read error.
    if (wrv != VKR_SUCCESS) {
        vkr_file_printf(err, "%s: Could not write to standard output: %s\n", shortname,
                        vkr_strerror(wrv, errbuf, sizeof(errbuf)));
        return 1;
    }
    if (rv != VKR_STATUS_EOF) {
        vkr_file_printf(err, "%s: Could not read standard input: %s\n", shortname,
                        vkr_strerror(rv, errbuf, sizeof(errbuf)));
        return 1;
    }

    if (options.statfile)
        return save_statistics(err, options, count, pool);
    return 0;
}

} // namespace

int main(int argc, const char *const argv[])
{
    // Must come before any pool is created. On failure the message goes through stdio, as the
    // library's own streams can't be relied on yet.
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS) {
        std::fputs("vknames: cannot initialise the runtime\n", stderr);
        return 1;
    }
    vkr_pool *pool = nullptr;
    // Stays 1 if the pool can't be created. Otherwise run's result replaces it, and the pool is
    // destroyed before the library is shut down.
    int status = 1;
    if (vkr_pool_create(&pool, nullptr) == VKR_SUCCESS) {
        status = run(argc, argv, pool);
        vkr_pool_destroy(pool);
    }
    vkr_terminate();
    return status;
}
