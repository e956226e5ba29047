// vkmapc: compile a text map of "key value" lines into a DBM file.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tool_options.h"
#include "vkr.h"

namespace {

// Copies the first two blank-separated words of each usable line in a text map into a DBM file as
// key and value. run handles the options and opens input and output, then to_dbm pulls lines from
// a line_reader, lets split_pair find the words, and stores them one pair at a time. Failures
// travel back as return values instead of calls to exit, so main can destroy the pool and then
// shut the runtime down on each path after start-up.
constexpr size_t read_chunk = 8192;

// A null format, input or output means the option was not given; run relies on this to spot both
// missing and repeated options.
struct program_state {
    bool verbose = false;
    const char *format = nullptr;
    const char *input = nullptr;
    const char *output = nullptr;
    const char *shortname = "vkmapc";
    vkr_file *errfile = nullptr;
};

// Unlike std::isspace this ignores the locale and accepts negative char values, so bytes of UTF-8
// text are fine in keys and values.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The key and value of a map line; false for a line that holds no pair
// (comment, indented or empty line, key without value).
bool split_pair(std::string_view line, std::string_view &key, std::string_view &value)
{
    if (line.empty() || line[0] == '#' || is_space(line[0]))
        return false;
    // "red  blue green\n" gives key "red" (0 to 3) and value "blue" (5 to 9); the rest of the line
    // is ignored. For "red\n" the value comes out empty and the result is false, although key has
    // been set.
    size_t i = 0;
    while (i < line.size() && !is_space(line[i]))
        ++i;
    key = line.substr(0, i);
    while (i < line.size() && is_space(line[i]))
        ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i]))
        ++i;
    value = line.substr(start, i - start);
    return !value.empty();
}

const char *availability(const char *type)
{
    return vkr_dbm_type_available(type) ? "available" : "unavailable";
}

constexpr const char *option_letters = "vf:i:o:";

// On standard error, or on `out` for --help.
int usage(const program_state &st, vkr_file *out = nullptr)
{
    if (!out)
        out = st.errfile;
    vkr_file_printf(out,
                    "%s -- Program to Create DBM Files for use by RewriteMap\n"
                    "Usage: %s [-v] [-f format] -i SOURCE_TXT -o OUTPUT_DBM\n\n"
                    "Options: \n"
                    " -v    More verbose output\n\n"
                    " -i    Source Text File. If '-', use stdin.\n\n",
                    st.shortname, st.shortname);
    vkr_file_printf(out,
                    " -o    Output DBM.\n\n"
                    " -f    DBM Format.  If not specified, will use the VKR Default.\n"
                    "           GDBM for GDBM files (%s)\n"
                    "           SDBM for SDBM files (%s)\n"
                    "           DB   for berkeley DB files (%s)\n"
                    "           NDBM for NDBM files (%s)\n"
                    "           default for the default DBM type\n\n",
                    availability("GDBM"), availability("SDBM"), availability("DB"),
                    availability("NDBM"));
    return 1;
}

// Store every pair of the input; the first failure (read or store) ends it.
vkr_status to_dbm(const program_state &st, vkr_dbm *dbm, vkr_file *in, vkr_pool *pool,
                  bool &read_failed)
{
    // Whole lines: a long one must not be cut into pieces that would look
    // like pairs of their own.
    vkr_line_reader *reader = nullptr;
    vkr_status rv = vkr_line_reader_create(&reader, in, read_chunk, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    vkr_pool *line_pool = nullptr;
    rv = vkr_pool_create(&line_pool, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    for (;;) {
        const char *data;
        size_t len;
        rv = vkr_line_reader_next(reader, &data, &len);
        if (rv == VKR_STATUS_EOF) {
            rv = VKR_SUCCESS;
            break;
        }
        if (rv != VKR_SUCCESS) {
            read_failed = true;
            break;
        }
        std::string_view key, value;
        if (!split_pair(std::string_view(data, len), key, value))
            continue;
        vkr_datum dbmkey{vkr_pstrmemdup(line_pool, key.data(), key.size()), key.size()};
        vkr_datum dbmval{vkr_pstrmemdup(line_pool, value.data(), value.size()), value.size()};
        rv = vkr_dbm_store(dbm, dbmkey, dbmval);
        if (rv != VKR_SUCCESS)
            break;
        if (st.verbose)
            vkr_file_printf(st.errfile, "    '%s' -> '%s'\n", dbmkey.dptr, dbmval.dptr);
        vkr_pool_clear(line_pool);
    }
    vkr_pool_destroy(line_pool);
    return rv;
}

int run(int argc, const char *const *argv, vkr_pool *pool)
{
    program_state st;
    vkr_status rv = vkr_file_open_stderr(&st.errfile, pool);
    if (rv != VKR_SUCCESS)
        return 1;
    if (argc > 0 && argv[0] && *argv[0]) {
        const char *base = vkr_filepath_name_get(argv[0]);
        if (base && *base)
            st.shortname = base;
    }
    char errbuf[256];

    vkr_getopt_state *opt = nullptr;
    rv = vkr_getopt_init(&opt, pool, argc, argv);
    if (rv != VKR_SUCCESS) {
        vkr_file_printf(st.errfile, "Error: vkr_getopt_init failed.\n\n");
        return 1;
    }
    const vk_tool::long_option option = vk_tool::find_long_option(argc, argv, option_letters);
    switch (option.kind) {
    case vk_tool::long_kind::none:
        break;
    case vk_tool::long_kind::help: {
        vkr_file *out = nullptr;
        if (vkr_file_open_stdout(&out, pool) != VKR_SUCCESS)
            return 1;
        usage(st, out);
        return 0;
    }
    case vk_tool::long_kind::version:
        vk_tool::print_version("vkmapc");
        return 0;
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown(st.shortname, option.word);
        vkr_file_printf(st.errfile, "Error: Parsing Arguments Failed\n\n");
        return usage(st);
    }
    if (argc <= 1)
        return usage(st);

    char ch;
    const char *arg;
    while ((rv = vkr_getopt(opt, option_letters, &ch, &arg)) == VKR_SUCCESS) {
        const char **slot = nullptr;
        bool seen = false;
        switch (ch) {
        case 'v':
            seen = st.verbose;
            st.verbose = true;
            break;
        case 'f':
            slot = &st.format;
            break;
        case 'i':
            slot = &st.input;
            break;
        case 'o':
            slot = &st.output;
            break;
        }
        if (slot) {
            seen = *slot != nullptr;
            *slot = arg;
        }
        if (seen) {
            vkr_file_printf(st.errfile, "Error: -%c can only be passed once\n\n", ch);
            return usage(st);
        }
    }
    if (rv != VKR_STATUS_EOF) {
        vkr_file_printf(st.errfile, "Error: Parsing Arguments Failed\n\n");
        return usage(st);
    }
    if (!st.input) {
        vkr_file_printf(st.errfile, "Error: No input file specified.\n\n");
        return usage(st);
    }
    if (!st.output) {
        vkr_file_printf(st.errfile, "Error: No output DBM specified.\n\n");
        return usage(st);
    }
    if (!st.format)
        st.format = "default";
    if (st.verbose)
        vkr_file_printf(st.errfile, "DBM Format: %s\n", st.format);

    vkr_file *in = nullptr;
    if (std::strcmp(st.input, "-") == 0)
        rv = vkr_file_open_stdin(&in, pool);
    else
        rv = vkr_file_open(&in, st.input, VKR_FOPEN_READ | VKR_FOPEN_BUFFERED, VKR_FPROT_OS_DEFAULT,
                           pool);
    if (rv != VKR_SUCCESS) {
        vkr_file_printf(st.errfile, "Error: Cannot open input file '%s': (%d) %s\n\n", st.input, rv,
                        vkr_strerror(rv, errbuf, sizeof(errbuf)));
        return 1;
    }
    if (st.verbose)
        vkr_file_printf(st.errfile, "Input File: %s\n", st.input);

    vkr_dbm *dbm = nullptr;
    rv = vkr_dbm_open_ex(&dbm, st.format, st.output, VKR_DBM_RWCREATE, VKR_FPROT_OS_DEFAULT, pool);
    if (vkr_status_is_not_implemented(rv)) {
        vkr_file_printf(st.errfile, "Error: The requested DBM Format '%s' is not available.\n\n",
                        st.format);
        return 1;
    }
    if (rv != VKR_SUCCESS) {
        vkr_file_printf(st.errfile, "Error: Cannot open output DBM '%s': (%d) %s\n\n", st.output,
                        rv, vkr_strerror(rv, errbuf, sizeof(errbuf)));
        return 1;
    }
    if (st.verbose)
        vkr_file_printf(st.errfile, "DBM File: %s\n", st.output);

    bool read_failed = false;
    rv = to_dbm(st, dbm, in, pool, read_failed);
    if (rv != VKR_SUCCESS) {
        if (read_failed)
            vkr_file_printf(st.errfile, "Error: Cannot read input file '%s': (%d) %s\n\n", st.input,
                            rv, vkr_strerror(rv, errbuf, sizeof(errbuf)));
        else
            vkr_file_printf(st.errfile, "Error: Converting to DBM: (%d) %s\n\n", rv,
                            vkr_strerror(rv, errbuf, sizeof(errbuf)));
        vkr_dbm_close(dbm);
        return 1;
    }
    vkr_dbm_close(dbm);
    if (st.verbose)
        vkr_file_printf(st.errfile, "Conversion Complete.\n");
    return 0;
}

} // namespace

int main(int argc, const char *const argv[])
{
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS) {
        // errfile is not open yet at this point, so plain stdio is used.
        std::fputs("vkmapc: cannot initialise the runtime\n", stderr);
        return 1;
    }
    vkr_pool *pool = nullptr;
    // Stays 1 if the pool cannot be created, so that failure is reported through the exit status.
    int status = 1;
    if (vkr_pool_create(&pool, nullptr) == VKR_SUCCESS) {
        status = run(argc, argv, pool);
        vkr_pool_destroy(pool);
    }
    vkr_terminate();
    return status;
}
