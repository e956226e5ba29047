// vkroll: copy standard input to a log file, starting a new file when a
// time interval ends or the file grows past a size. Written to be run as a
// piped log: it ends when its input does.
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_options.h"
#include "vkr.h"

namespace {

// Most bytes taken from standard input by one read. Each such read is one chunk: it is written,
// echoed and counted as lost as a unit, whatever number of log lines it holds.
constexpr size_t buffer_size = 65536;
constexpr size_t max_path = 1024;
constexpr size_t error_line_size = 256;
// One day either way, so the stored UTC offset stays between -86400 and 86400 seconds.
constexpr int64_t max_offset_minutes = 24 * 60;

enum rotate_reason { ROTATE_NONE = 0, ROTATE_NEW = 1, ROTATE_TIME = 2, ROTATE_SIZE = 3 };
// Indexed directly by rotate_reason, so the texts must stay in the order of the enum values and a
// new reason needs its text here.
constexpr const char *reason_text[] = {"None", "Open a new file", "Time interval expired",
                                       "Maximum size reached"};

// Filled by main and get_time_or_size before any input is read, then passed on as const. The
// pointers refer to argument text owned elsewhere, so nothing here is freed.
struct rotate_config {
    int64_t rotate_size = 0;    // bytes; 0: no size rotation
    int64_t rotate_seconds = 0; // 0: no time rotation
    int64_t utc_offset = 0;     // seconds, when not use_localtime
    bool use_localtime = false;
    bool use_pattern = false;
    bool force_open = false;
    bool verbose = false;
    bool echo = false;
    const char *log_root = nullptr;
    bool truncate_mode = false;
    const char *link_path = nullptr;
    const char *post_program = nullptr;
    bool create_empty = false;
};

// Has no destructor, so a plain copy hands the open file over. do_rotate decides which copy is
// live and destroys the pool explicitly. The name is held by value, so it survives that pool.
struct rotate_file {
    vkr_pool *pool = nullptr;
    vkr_file *file = nullptr;
    char name[max_path] = "";
};

struct rotate_status {
    rotate_file current;
    vkr_pool *pool = nullptr;
    char error_line[error_line_size] = "";
    int reason = ROTATE_NONE;
    int64_t log_end = 0;
    int message_count = 0;
    // Chunks that could not be written since the last note about them; the
    // note is written as soon as the log takes writes again.
    int lost_count = 0;
    vkr_status loss_status = VKR_SUCCESS; // of the last failed write
    vkr_off loss_offset = 0;
    bool loss_mid_line = false; // the failed write stopped inside a line
    bool loss_reported = false; // on standard error, once per failing spell
    bool open_failing = false;  // a new file could not be opened
};

// On standard error, or on `out` for --help.
[[noreturn]] void usage(const char *argv0, const char *reason, std::FILE *out = stderr,
                        int status = 1)
{
    if (reason)
        std::fprintf(out, "%s\n", reason);
    std::fprintf(out,
                 "Usage: %s [-v] [-l] [-L linkname] [-p prog] [-f] [-t] [-e] [-c] <logfile> "
                 "{<rotation time in seconds>|<rotation size>(B|K|M|G)} "
                 "[offset minutes from UTC]\n\n",
                 argv0);
    std::fprintf(out, "Add this:\n\nTransferLog \"|%s /some/where 86400\"\n\n", argv0);
    std::fprintf(out, "or \n\nTransferLog \"|%s /some/where 5M\"\n\n", argv0);
    std::fputs("to velkord.conf. By default, the generated name will be\n"
               "<logfile>.nnnn where nnnn is the system time at which the log\n"
               "nominally starts (N.B. if using a rotation time, the time will\n"
               "always be a multiple of the rotation time, so you can synchronize\n"
               "cron scripts with it). If <logfile> contains strftime conversion\n"
               "specifications, those will be used instead. At the end of each\n"
               "rotation time or when the file size is reached a new log is\n"
               "started.\n"
               "\n"
               "Options:\n"
               "  -v       Verbose operation. Messages are written to stderr.\n"
               "  -l       Base rotation on local time instead of UTC.\n"
               "  -L path  Create hard link from current log to specified path.\n"
               "  -p prog  Run specified program after opening a new log file. See below.\n"
               "  -f       Force opening of log on program start.\n"
               "  -t       Truncate logfile instead of rotating, tail friendly.\n"
               "  -e       Echo log to stdout for further processing.\n"
               "  -c       Create log even if it is empty.\n"
               "\n"
               "The program is invoked as \"[prog] <curfile> [<prevfile>]\"\n"
               "where <curfile> is the filename of the newly opened logfile, and\n"
               "<prevfile>, if given, is the filename of the previously used logfile.\n"
               "\n",
               out);
    std::exit(status);
}

// Whole text as a signed decimal number.
bool parse_integer(const char *text, int64_t *value)
{
    // An empty string would leave the end pointer on its terminator and pass the check below as
    // the number 0.
    if (!*text)
        return false;
    // errno is the only sign of an out of range value, so a leftover from an earlier call must be
    // cleared first.
    errno = 0;
    char *end = nullptr;
    int64_t v = vkr_strtoi64(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

// Leading decimal digits; false on overflow.
bool leading_digits(const char *text, int64_t *value)
{
    // Text without a leading digit gives true and 0. The caller has to refuse the zero itself.
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        int digit = *text - '0';
        // Tested before multiplying, because signed overflow is undefined. With v at
        // 922337203685477580 a next digit of 7 gives exactly INT64_MAX and passes; a digit of 8
        // lowers the limit to 922337203685477579 and is refused.
        if (v > (INT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Tells the arguments after the log name apart by form and position: a unit letter means a size, a
// number in last place after a size or time is the UTC offset, another number is the interval. So
// "86400 5M 60" sets all three, while in "5M 60" the 60 is an offset of 3600 seconds, not an
// interval.
void get_time_or_size(rotate_config &config, const char *arg, bool last, const char *argv0)
{
    struct unit {
        char letter;
        int64_t multiplier;
    };
    constexpr unit units[] = {{'B', 1}, {'K', 1024}, {'M', 1048576}, {'G', 1073741824}};
    for (const unit &u : units) {
        // Only capital letters match. "5m" finds no unit and goes on to the number parsing below,
        // which refuses it.
        const char *at = std::strchr(arg, u.letter);
        if (!at)
            continue;
        if (config.rotate_size > 0)
            usage(argv0, "Rotation size parameter allowed only once");
        int64_t value = 0;
        // "5M" gives 5 * 1048576 = 5242880 bytes. Dividing the limit by the multiplier keeps the
        // product from overflowing.
        if (at[1] == '\0' && leading_digits(arg, &value) && value <= INT64_MAX / u.multiplier)
            config.rotate_size = value * u.multiplier;
        // Any failed condition above leaves the size at 0, so this one test reports them all,
        // along with an explicit size of zero.
        if (config.rotate_size <= 0)
            usage(argv0, "Invalid rotation size parameter");
        return;
    }
    if ((config.rotate_size > 0 || config.rotate_seconds > 0) && last) {
        // This works because main reads all options before the positional arguments, so -l is
        // already known here.
        if (config.use_localtime)
            usage(argv0, "UTC offset parameter is not valid with -l");
        int64_t minutes = 0;
        if (!parse_integer(arg, &minutes) || minutes < -max_offset_minutes ||
            minutes > max_offset_minutes)
            usage(argv0, "Invalid UTC offset parameter");
        config.utc_offset = minutes * 60;
        return;
    }
    if (config.rotate_seconds > 0)
        usage(argv0, "Rotation time parameter allowed only once");
    int64_t seconds = 0;
    // The lower bound matters beyond input checking: do_rotate divides by this value, and 0 means
    // no time rotation elsewhere.
    if (!parse_integer(arg, &seconds) || seconds < 1 || seconds > INT32_MAX)
        usage(argv0, "Invalid rotation time parameter");
    config.rotate_seconds = seconds;
}

// Seconds since the epoch, moved by the configured or the local offset.
int64_t get_now(const rotate_config &config)
{
    vkr_time now = vkr_time_now();
    int64_t offset = config.utc_offset;
    if (config.use_localtime) {
        vkr_time_exp lt;
        // If the lookup fails, the offset stays at utc_offset, which is 0 here because -l and an
        // explicit offset exclude each other.
        if (vkr_time_exp_lt(&lt, now) == VKR_SUCCESS)
            offset = lt.tm_gmtoff;
    }
    return vkr_time_sec(now) + offset;
}

const char *error_text(vkr_status rv, char *buf, size_t size)
{
    return vkr_strerror(rv, buf, size);
}

void dump_config(const rotate_config &config)
{
    std::fprintf(stderr, "Rotation time interval:      %12" PRId64 "\n", config.rotate_seconds);
    std::fprintf(stderr, "Rotation size interval:      %12" PRId64 "\n", config.rotate_size);
    std::fprintf(stderr, "Rotation time UTC offset:    %12" PRId64 "\n", config.utc_offset);
    std::fprintf(stderr, "Rotation based on localtime: %12s\n",
                 config.use_localtime ? "yes" : "no");
    std::fprintf(stderr, "Rotation file date pattern:  %12s\n", config.use_pattern ? "yes" : "no");
    std::fprintf(stderr, "Rotation file forced open:   %12s\n", config.force_open ? "yes" : "no");
    std::fprintf(stderr, "Rotation verbose:            %12s\n", config.verbose ? "yes" : "no");
    std::fprintf(stderr, "Rotation create empty logs:  %12s\n", config.create_empty ? "yes" : "no");
    std::fprintf(stderr, "Rotation file name: %21s\n", config.log_root);
    std::fprintf(stderr, "Post-rotation prog: %21s\n",
                 config.post_program ? config.post_program : "(none)");
}

// Runs before each chunk is written and only ever sets the reason; clearing it is left to
// do_rotate. Having no file counts as a reason too, which is how the first log gets opened without
// -f.
void check_rotate(const rotate_config &config, rotate_status &status)
{
    if (!status.current.file) {
        status.reason = ROTATE_NEW;
    } else if (config.rotate_size) {
        vkr_finfo finfo;
        // Stays -1 when the size cannot be read, so the size test fails and the time test still
        // gets its turn.
        vkr_off current_size = -1;
        if (vkr_file_info_get(&finfo, VKR_FINFO_SIZE, status.current.file) == VKR_SUCCESS)
            current_size = finfo.size;
        // Strictly greater: with a limit of 5242880 a file of exactly that size takes one more
        // chunk. As the test precedes the write, a file can pass the limit by up to one chunk
        // before it is seen.
        if (current_size > config.rotate_size)
            status.reason = ROTATE_SIZE;
        else if (config.rotate_seconds && get_now(config) >= status.log_end)
            status.reason = ROTATE_TIME;
    } else if (config.rotate_seconds) {
        if (get_now(config) >= status.log_end)
            status.reason = ROTATE_TIME;
    } else {
        std::fputs("No rotation time or size specified\n", stderr);
        std::exit(2);
    }
    if (status.reason != ROTATE_NONE && config.verbose)
        std::fprintf(stderr, "File rotation needed, reason: %s\n", reason_text[status.reason]);
}

// Collect finished post-rotation programs without waiting for any.
void reap_children(vkr_pool *pool)
{
    // The bound keeps one call finite. Usually the loop ends earlier, at the first answer that is
    // not a finished child.
    for (int i = 0; i < 1024; ++i) {
        vkr_proc proc;
        int code;
        vkr_exit_why_e why;
        if (vkr_proc_wait_all_procs(&proc, &code, &why, VKR_NOWAIT, pool) != VKR_STATUS_CHILD_DONE)
            return;
    }
}

void run_post_program(const rotate_config &config, rotate_status &status, const char *newname,
                      const char *prevname)
{
    // Programs are started and never waited for, so each new start first collects those that have
    // ended; otherwise they would pile up as zombies.
    reap_children(status.pool);
    vkr_pool *pool = nullptr;
    if (vkr_pool_create(&pool, status.pool) != VKR_SUCCESS)
        return;
    char err[120];
    vkr_procattr *attr = nullptr;
    vkr_status rv = vkr_procattr_create(&attr, pool);
    if (rv != VKR_SUCCESS) {
        std::fprintf(stderr, "post_rotate: vkr_procattr_create failed for '%s': %s\n",
                     config.post_program, error_text(rv, err, sizeof err));
        vkr_pool_destroy(pool);
        return;
    }
    // The program must not read the log stream meant for us.
    vkr_file *devnull = nullptr;
    rv = vkr_procattr_error_check_set(attr, 1);
    if (rv == VKR_SUCCESS)
        rv = vkr_procattr_cmdtype_set(attr, VKR_PROGRAM_ENV);
    if (rv == VKR_SUCCESS)
        rv = vkr_file_open(&devnull, "/dev/null", VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, pool);
    if (rv == VKR_SUCCESS)
        rv = vkr_procattr_child_in_set(attr, devnull, nullptr);
    if (rv != VKR_SUCCESS) {
        std::fprintf(stderr, "post_rotate: could not set up process attributes for '%s': %s\n",
                     config.post_program, error_text(rv, err, sizeof err));
        vkr_pool_destroy(pool);
        return;
    }
    // When there is no previous file, prevname is null and ends the list early, so the program
    // gets one file name instead of two.
    const char *argv[4] = {config.post_program, newname, prevname, nullptr};
    if (config.verbose)
        std::fprintf(stderr, "Calling post-rotate program: %s\n", config.post_program);
    vkr_proc proc;
    rv = vkr_proc_create(&proc, config.post_program, argv, nullptr, attr, pool);
    if (rv != VKR_SUCCESS)
        std::fprintf(stderr, "Could not spawn post-rotate process '%s': %s\n", config.post_program,
                     error_text(rv, err, sizeof err));
    vkr_pool_destroy(pool);
}

void post_rotate(const rotate_config &config, rotate_status &status, const char *newname,
                 const char *prevname)
{
    if (config.link_path) {
        // A hard link cannot be made over an existing name, so the old one goes first. The result
        // is ignored because on a first run there may be nothing to remove; a real obstacle shows
        // up as a failure of the link call.
        vkr_file_remove(config.link_path, status.pool);
        if (config.verbose)
            std::fprintf(stderr, "Linking %s to %s\n", newname, config.link_path);
        vkr_status rv = vkr_file_link(newname, config.link_path);
        if (rv != VKR_SUCCESS) {
            char err[120];
            std::fprintf(stderr, "Error linking file %s to %s (%s)\n", newname, config.link_path,
                         error_text(rv, err, sizeof err));
            std::exit(2);
        }
    }
    if (config.post_program)
        run_post_program(config, status, newname, prevname);
}

// The name for a file whose interval starts at `start`; false when it does
// not fit.
bool make_name(const rotate_config &config, int64_t start, char *name, size_t size)
{
    if (config.use_pattern) {
        vkr_time_exp e;
        size_t len = 0;
        // The offset is already part of start, so it is broken down as UTC; converting to local
        // time here would apply the offset twice.
        if (vkr_time_exp_gmt(&e, vkr_time_from_sec(start)) != VKR_SUCCESS ||
            vkr_strftime(name, &len, size, config.log_root, &e) != VKR_SUCCESS || len == 0)
            return false;
        return true;
    }
    int n = config.truncate_mode
                ? std::snprintf(name, size, "%s", config.log_root)
                : std::snprintf(name, size, "%s.%010" PRId64, config.log_root, start);
    // snprintf returns the length it wanted to write, so a result equal to size already means the
    // name was cut.
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Rounds towards minus infinity where C++ division rounds towards zero; b must be positive. With a
// = -1 and b = 3600 the quotient is 0 and the result -1, so the interval starts at -3600 and not
// after the moment it should contain.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

bool write_note(rotate_status &status, const char *note)
{
    size_t len = std::strlen(note);
    size_t done = 0;
    return vkr_file_write_full(status.current.file, note, len, &done) == VKR_SUCCESS && done == len;
}

void do_rotate(const rotate_config &config, rotate_status &status)
{
    int64_t now = get_now(config);
    int64_t start = now;
    status.reason = ROTATE_NONE;
    if (config.rotate_seconds) {
        start = floor_div(now, config.rotate_seconds) * config.rotate_seconds;
        int64_t previous_end = status.log_end;
        status.log_end = start + config.rotate_seconds;
        // Rotated before the interval was over (by size): name it by now.
        if (start < previous_end)
            start = now;
    }

    rotate_file next;
    char err[120];
    bool named = make_name(config, start, next.name, sizeof next.name);

    // A new name equal to the live file's (two size rotations within one
    // second, or a pattern coarser than the interval) would hand the live
    // file over as "previous": keep writing it instead. Truncation mode
    // reopens one name on purpose.
    if (named && status.current.file && !config.truncate_mode &&
        std::strcmp(next.name, status.current.name) == 0) {
        if (config.verbose)
            std::fprintf(stderr, "Keeping file %s: the new name is the current one\n", next.name);
        return;
    }

    vkr_status rv = named ? vkr_pool_create(&next.pool, status.pool) : ENAMETOOLONG;
    if (rv == VKR_SUCCESS) {
        if (config.verbose)
            std::fprintf(stderr, "Opening file %s\n", next.name);
        int32_t flags = VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_APPEND;
        if (config.truncate_mode)
            flags |= VKR_FOPEN_TRUNCATE;
        rv = vkr_file_open(&next.file, next.name, flags, VKR_FPROT_OS_DEFAULT, next.pool);
    }
    if (rv != VKR_SUCCESS) {
        if (next.pool)
            vkr_pool_destroy(next.pool);
        const char *shown = named ? next.name : config.log_root;
        if (!status.current.file) {
            std::fprintf(stderr, "Could not open log file '%s' (%s)\n", shown,
                         error_text(rv, err, sizeof err));
            std::exit(2);
        }
        // Keep the current file and everything already in it; say so once
        // per failing spell, in the log and on standard error.
        if (!status.open_failing) {
            status.open_failing = true;
            std::fprintf(stderr, "Could not open log file '%s' (%s)\n", shown,
                         error_text(rv, err, sizeof err));
            std::snprintf(status.error_line, sizeof status.error_line,
                          "Error opening new log file, continuing in this file: %-25.25s\n",
                          error_text(rv, err, sizeof err));
            if (!write_note(status, status.error_line))
                std::fprintf(stderr, "Error writing to the file %s\n", status.current.name);
        }
        return;
    }
    status.open_failing = false;

    bool same_file = status.current.file && std::strcmp(next.name, status.current.name) == 0;
    const char *previous = status.current.file && !same_file ? status.current.name : nullptr;
    post_rotate(config, status, next.name, previous);

    if (status.current.file) {
        if (config.verbose)
            std::fprintf(stderr, "Closing file %s\n", status.current.name);
        vkr_file_close(status.current.file);
        vkr_pool_destroy(status.current.pool);
    }
    status.current = next;
    status.message_count = 0;
    status.loss_mid_line = false;
}

// Leaves the note in error_line. A leading newline closes a line the failed write left half done,
// so the note starts on its own line. The 120 byte error text keeps the whole within error_line.
void format_loss_note(rotate_status &status)
{
    char err[120];
    std::snprintf(status.error_line, sizeof status.error_line,
                  "%sError %d writing to log file at offset %" PRId64 ". %10d messages lost (%s)\n",
                  status.loss_mid_line ? "\n" : "", status.loss_status,
                  static_cast<int64_t>(status.loss_offset), status.lost_count,
                  error_text(status.loss_status, err, sizeof err));
}

void report_loss_once(rotate_status &status)
{
    if (!status.loss_reported) {
        status.loss_reported = true;
        std::fprintf(stderr, "Error writing to the file %s\n", status.current.name);
    }
}

// Write one chunk. A failed write loses that chunk only: what the file
// already holds stays, and a note telling how many chunks were lost goes
// into the log as soon as it takes writes again (a full disk is not
// emptied to make room for it).
void write_chunk(rotate_status &status, const char *buf, size_t len)
{
    // An unwritten note goes ahead of new data, so it stands where the gap is. If even the note
    // fails, this chunk is not tried and is added to the count. Past this block lost_count is 0.
    if (status.lost_count > 0) {
        format_loss_note(status);
        if (!write_note(status, status.error_line)) {
            status.message_count++;
            status.lost_count++;
            report_loss_once(status);
            return;
        }
        status.lost_count = 0;
        status.loss_reported = false;
    }
    size_t done = 0;
    vkr_status rv = vkr_file_write_full(status.current.file, buf, len, &done);
    status.message_count++;
    if (rv == VKR_SUCCESS && done == len)
        return;
    vkr_off offset = 0;
    // Moves nothing, since the distance is 0; it only asks for the position after the failed
    // write. The note shows -1 if that is unknown.
    if (vkr_file_seek(status.current.file, VKR_CUR, &offset) != VKR_SUCCESS)
        offset = -1;
    status.lost_count++;
    // A short write without an error code still has to give the note a failure status.
    status.loss_status = rv == VKR_SUCCESS ? VKR_STATUS_GENERAL : rv;
    status.loss_offset = offset;
    // Bytes that did get through stay in the file. If 10 of 50 were written and the tenth is not a
    // newline, the next note must first end that line.
    status.loss_mid_line = done > 0 && buf[done - 1] != '\n';
    format_loss_note(status);
    // Tried at once, as a note may fit where a large chunk did not. Otherwise the count stays at 1
    // and the next call begins with the note.
    if (write_note(status, status.error_line)) {
        status.lost_count = 0;
        return;
    }
    report_loss_once(status);
}

constexpr const char *option_letters = "lL:p:ftvec";

// The option letters into config.
void parse_options(vkr_getopt_state *opt, rotate_config &config, const char *argv0)
{
    char c;
    const char *optarg = nullptr;
    vkr_status rv;
    while ((rv = vkr_getopt(opt, option_letters, &c, &optarg)) == VKR_SUCCESS) {
        switch (c) {
        case 'l':
            config.use_localtime = true;
            break;
        case 'L':
            config.link_path = optarg;
            break;
        case 'p':
            config.post_program = optarg;
            break;
        case 'f':
            config.force_open = true;
            break;
        case 't':
            config.truncate_mode = true;
            break;
        case 'v':
            config.verbose = true;
            break;
        case 'e':
            config.echo = true;
            break;
        case 'c':
            config.create_empty = true;
            break;
        }
    }
    if (rv != VKR_STATUS_EOF)
        usage(argv0, nullptr);
}

// The log name, then the rotation time or size and the offset.
void check_arguments(const vkr_getopt_state *opt, int argc, rotate_config &config,
                     const char *argv0)
{
    int remaining = argc - opt->ind;
    if (remaining < 2 || remaining > 4)
        usage(argv0, "Incorrect number of arguments");
    config.log_root = opt->argv[opt->ind];
    for (int i = opt->ind + 1; i < argc; ++i)
        get_time_or_size(config, opt->argv[i], i == argc - 1, argv0);
    config.use_pattern = std::strchr(config.log_root, '%') != nullptr;
}

// With -c and a rotation time, stdin is polled so that an idle log still
// rotates on time; false when it cannot be.
bool watch_input(vkr_file *f_stdin, vkr_pool *pool, vkr_pollset **pollset)
{
    vkr_pollfd pfd{};
    pfd.p = pool;
    pfd.desc_type = VKR_POLL_FILE;
    pfd.reqevents = VKR_POLLIN;
    pfd.desc.f = f_stdin;
    return vkr_pollset_create(pollset, 1, pool, 0) == VKR_SUCCESS &&
           vkr_pollset_add(*pollset, &pfd) == VKR_SUCCESS;
}

// Copy stdin into the log (and stdout with -e), rotating when due, until
// the end of the input; the exit status.
int run(const rotate_config &config, rotate_status &status, vkr_pool *pool)
{
    vkr_file *f_stdin = nullptr;
    vkr_file *f_stdout = nullptr;
    if (vkr_file_open_stdin(&f_stdin, pool) != VKR_SUCCESS) {
        std::fputs("Unable to open stdin\n", stderr);
        return 1;
    }
    if (vkr_file_open_stdout(&f_stdout, pool) != VKR_SUCCESS) {
        std::fputs("Unable to open stdout\n", stderr);
        return 1;
    }
    // A reader of the echo that goes away is a write error, not a signal.
    vkr_signal(SIGPIPE, SIG_IGN);

    if (config.verbose)
        dump_config(config);

    vkr_pollset *pollset = nullptr;
    bool polling = config.create_empty && config.rotate_seconds;
    if (polling && !watch_input(f_stdin, pool, &pollset)) {
        std::fputs("Unable to poll stdin\n", stderr);
        return 5;
    }

    if (config.force_open)
        do_rotate(config, status);

    char *buf = static_cast<char *>(vkr_palloc(pool, buffer_size));
    for (;;) {
        size_t nread = 0;
        bool timed_out = false;
        vkr_status rv;
        if (polling) {
            int64_t wait =
                status.log_end ? status.log_end - get_now(config) : config.rotate_seconds;
            if (wait > 0) {
                int32_t num = 0;
                const vkr_pollfd *ready = nullptr;
                rv = vkr_pollset_poll(pollset, vkr_time_from_sec(wait), &num, &ready);
                if (vkr_status_is_eintr(rv))
                    continue;
                if (vkr_status_is_timeup(rv))
                    timed_out = true;
                else if (rv != VKR_SUCCESS) {
                    std::fputs("Unable to poll stdin\n", stderr);
                    return 5;
                }
            } else {
                timed_out = true;
            }
        }
        if (!timed_out) {
            nread = buffer_size;
            rv = vkr_file_read(f_stdin, buf, &nread);
            if (rv == VKR_STATUS_EOF || (rv == VKR_SUCCESS && nread == 0))
                return 0;
            if (vkr_status_is_eintr(rv))
                continue;
            if (rv != VKR_SUCCESS) {
                char err[120];
                std::fprintf(stderr, "Error reading stdin (%s)\n",
                             vkr_strerror(rv, err, sizeof err));
                return 3;
            }
        }

        check_rotate(config, status);
        if (status.reason != ROTATE_NONE)
            do_rotate(config, status);

        write_chunk(status, buf, nread);

        if (config.echo) {
            size_t done = 0;
            if (vkr_file_write_full(f_stdout, buf, nread, &done) != VKR_SUCCESS) {
                std::fputs("Unable to write to stdout\n", stderr);
                return 4;
            }
        }
    }
}

} // namespace

int main(int argc, const char *const argv[])
{
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS)
        return 1;
    std::atexit(vkr_terminate);

    vkr_pool *pool = nullptr;
    vkr_pool_create(&pool, nullptr);
    const char *argv0 = argc > 0 ? argv[0] : "vkroll";

    rotate_config config;
    rotate_status status;
    status.pool = pool;

    const vk_tool::long_option option = vk_tool::find_long_option(argc, argv, option_letters);
    switch (option.kind) {
    case vk_tool::long_kind::none:
        break;
    case vk_tool::long_kind::help:
        usage(argv0, nullptr, stdout, 0);
    case vk_tool::long_kind::version:
        vk_tool::print_version("vkroll");
        return 0;
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown(vkr_filepath_name_get(argv0), option.word);
        usage(argv0, nullptr);
    }
    vkr_getopt_state *opt = nullptr;
    vkr_getopt_init(&opt, pool, argc, argv);
    parse_options(opt, config, argv0);
    check_arguments(opt, argc, config, argv0);
    return run(config, status, pool);
}
