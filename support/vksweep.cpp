// vksweep: keep an on-disk HTTP response cache within size and file-count
// limits, list the URLs it holds, and delete single URLs from it.
//
// The cache tree is written by another program and may hold anything, so
// it is read as hostile input: every deletion walks from the cache root
// one component at a time and follows no symbolic link, and a header is
// believed only as far as the file backs it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "tool_options.h"
#include "vkr.h"

namespace {

// Works in one of three modes on a cache tree that is reached through one root descriptor:
// deleting given URLs, listing the cached ones, or sweeping the tree down to its limits. Parsing
// the command line fills the shared options and makes the root the current directory, so it must
// come before the root is opened and a mode is chosen. A sweep notes the time, scans recursively
// while deleting strays and collecting entries, then purges those entries until size and inode
// count fit; a daemon repeats this. Deleting a URL hashes it into a name and follows the
// directories whose names spell out its beginning. Signals set a flag that the sweeping and
// listing loops poll.
constexpr int header_format_entry = 6;
constexpr int header_format_vary = 5;
// The URL key starts right after these bytes. A file of 200 bytes therefore has room for a key of
// at most 80.
constexpr size_t header_record_size = 120;
constexpr vkr_time one_hour = 3600 * VKR_USEC_PER_SEC;
constexpr vkr_interval_time nice_pause = 10000; // 10 ms
constexpr vkr_interval_time retry_pause = 5000; // 5 ms
constexpr int stat_attempts = 10;
constexpr const char temp_prefix[] = "vktmp";
constexpr size_t temp_prefix_len = sizeof temp_prefix - 1;
// Five characters of prefix and six more. A file with the prefix but another length is not deleted
// as a temporary.
constexpr size_t temp_name_len = 11;
constexpr int64_t kbyte = 1024;
constexpr int64_t mbyte = 1048576;
constexpr int64_t gbyte = 1073741824;

// The options as the command line sets them; the whole program reads them.
struct sweep_options {
    bool dryrun = false;          // -D
    bool verbose = false;         // -v
    bool realclean = false;       // -r
    bool benice = false;          // -n
    bool deldirs = false;         // -t, or -r
    bool listurls = false;        // -a or -A
    bool listextended = false;    // -A
    bool isdaemon = false;        // -d
    bool intelligent = false;     // -i
    bool limit_found = false;     // -l
    bool inodes_found = false;    // -L
    bool round_found = false;     // -R
    bool proxypath_found = false; // -p
    bool pidfile_found = false;   // -P
    vkr_interval_time repeat = 0;
    vkr_off max = 0;
    vkr_off inodes = 0;
    vkr_off round_unit = 0;
    const char *proxypath = nullptr;
    const char *pidfilename = nullptr;
};
sweep_options options;

// Program-wide state.
volatile sig_atomic_t interrupted = 0;
size_t baselen = 0;
// Start of the current cycle in microseconds, set by run_sweep before the scan. Scan and purge
// compare file times with this one value, so it has to be set before either runs.
vkr_time now = 0;
// Bytes of temporaries, orphaned bodies and unreadable headers deleted during the scan. They never
// enter the entry list, so the purge totals do not contain them and printstats shows them apart.
vkr_off unsolicited = 0;
// Paces the pauses of -n in after_deletion. It does not move without -n, so it is no count of
// deletions.
long delcount = 0;
const char *shortname = "vksweep";
vkr_file *errfile = nullptr; // none once a daemon has detached
vkr_file *outfile = nullptr;

int root_fd = -1; // the cache root; every path below is relative to it
const char *root_path = "";
long nodes = 0;       // inodes the tree has now, by our count
long found_nodes = 0; // inodes the scan found

enum part_type { PART_HEADER = 1, PART_DATA = 2 };

// One name of a directory, gathered while scanning it.
struct dir_record {
    // Bits of part_type: 1 for a header alone, 2 for a body alone, 3 for both. The scan picks its
    // action from this value.
    int type = 0;
    vkr_time htime = 0;
    vkr_time dtime = 0;
    vkr_off hsize = 0;
    vkr_off dsize = 0;
    // Deletion walks from the root and needs this full form; reading a header goes through the
    // open directory and uses base instead.
    std::string name; // relative to the root, without extension
    std::string base; // within its directory, without extension
};

// What purge needs to know of one entry. Sizes are as the file system gave them and are rounded
// where they are summed; an entry without a body file has 0 for dtime and dsize.
struct cache_entry {
    vkr_time expire;
    vkr_time response_time;
    vkr_time htime;
    vkr_time dtime;
    vkr_off hsize;
    vkr_off dsize;
    std::string name;
};

// The flag word of the header record as the writer's compiler lays out its
// bit-fields: the first field takes the most significant bit on big-endian
// machines and the least significant one on little-endian machines.
struct header_flags {
    unsigned int has_body : 1;
    unsigned int header_only : 1;
};
// read_header copies this struct out of the record at offset 72, so its size decides how many
// bytes are taken from there.
static_assert(sizeof(header_flags) == 4);

struct header_info {
    uint32_t format = 0;
    int32_t status = 0;
    uint64_t name_len = 0;
    int64_t entity_version = 0;
    vkr_time date = 0;
    vkr_time expire = 0;
    vkr_time request_time = 0;
    vkr_time response_time = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    bool has_body = false;
    bool header_only = false;
};

void err_printf(const char *fmt, ...) VKR_PRINTF(1, 2);
void err_printf(const char *fmt, ...)
{
    if (!errfile)
        return;
    va_list ap;
    va_start(ap, fmt);
    char *text = vkr_pvsprintf(vkr_file_pool_get(errfile), fmt, ap);
    va_end(ap);
    vkr_file_puts(text, errfile);
}

const char *status_text(vkr_status rv)
{
    // One buffer serves every call, so the text holds only until the next one. Use it at most once
    // in a message, and copy it if it must last.
    static char buf[256];
    return vkr_strerror(rv, buf, sizeof buf);
}

// A handler may do very little, so it just sets the flag. The loops test it between steps, which
// lets a deletion under way finish before the program stops.
void on_signal(int) { interrupted = 1; }

int oom(int)
{
    // Goes straight to stderr, since err_printf would have to take memory from a pool to build its
    // text. _Exit skips the atexit handlers, which might need memory too.
    std::fputs("vksweep: out of memory\n", stderr);
    std::_Exit(1);
}

// Ends the program, and callers count on that: the option handlers return nothing and have no
// other way to refuse an argument. Leaving through exit still runs the handler main registers with
// atexit.
[[noreturn]] void usage(const char *error, int status = 1)
{
    if (error)
        err_printf("%s error: %s\n", shortname, error);
    const char *n = shortname;
    err_printf("%s -- program for cleaning the disk cache.\n"
               "Usage: %s [-Dvtrn] -pPATH [-lLIMIT|-LLIMIT] [-PPIDFILE]\n"
               "       %s [-nti] -dINTERVAL -pPATH [-lLIMIT|-LLIMIT] [-PPIDFILE]\n"
               "       %s [-Dvt] -pPATH URL ...\n\nOptions:\n",
               n, n, n, n);
    // The help text is passed as an argument, so nothing in it is taken for a format directive.
    err_printf("%s", "  -d   Run as a daemon, cleaning once every INTERVAL minutes.\n"
                     "       Cannot be combined with -D, -v, -r, -a or -A.\n"
                     "\n"
                     "  -D   Dry run: report what would be deleted and delete nothing.\n"
                     "       Directories that -t would remove are not counted, so the\n"
                     "       inode figure of the statistics is marked as an estimate.\n"
                     "\n"
                     "  -v   Verbose: print statistics when done (not with -d).\n"
                     "\n"
                     "  -r   Clean thoroughly. This assumes that the Velkor web server is \n"
                     "       not running. This option is mutually exclusive with the -d\n"
                     "       option and implies -t.\n"
                     "\n"
                     "  -n   Be nice: pause now and then, leaving the disk to others.\n"
                     "\n"
                     "  -t   Also remove directories left empty by the cleaning.\n"
                     "\n"
                     "  -p   PATH is the root directory of the disk cache.\n"
                     "\n"
                     "  -P   Write the process id to PIDFILE.\n"
                     "\n"
                     "  -R   Round every file size up to a multiple of ROUND bytes,\n"
                     "       to account for the block size of the file system.\n"
                     "\n"
                     "  -l   LIMIT is the total size the cache may take. A suffix of K,\n"
                     "       M or G (either case) counts in KBytes, MBytes or GBytes;\n"
                     "       B or none counts in bytes.\n"
                     "\n"
                     "  -L   LIMIT is the number of inodes the cache may take, written\n"
                     "       like the -l limit.\n"
                     "\n"
                     "  -i   Intelligent: with -d, clean only when the modification time\n"
                     "       of the cache root has changed since the last run.\n"
                     "\n"
                     "  -a   List the URLs held in the cache, one per line; each variant\n"
                     "       of a URL gives a line of its own.\n"
                     "\n"
                     "  -A   List the URLs with their attributes: url, header size, body size,\n"
                     "       status, entity version, date, expiry, request time,\n"
                     "       response time, body present, head request.\n"
                     "\n"
                     "Each URL given after the options is deleted from the cache. The\n"
                     "cache knows a reverse-proxied URL by its scheme, host name, \":\",\n"
                     "port, path, \"?\" and query, for example\n"
                     "\"http://www.example.com:80/index.html?\". The \"?\" must always be\n"
                     "written, with or without a query.\n");
    std::exit(status);
}

[[noreturn]] void usage_repeated_arg(vkr_pool *pool, char option)
{
    usage(vkr_psprintf(pool, "The option '%c' cannot be specified more than once", option));
}

bool has_prefix_nocase(const char *s, const char *prefix, size_t n)
{
    return vkr_cstr_casecmpn(s, prefix, n) == 0;
}

vkr_off rounded(vkr_off size)
{
    // Adding the unit less one before dividing rounds up: with a unit of 4096, 5000 becomes 9095 /
    // 4096 = 2 units, or 8192. Units of 0 and 1 leave the size as it is, which also keeps the
    // default of 0 out of the division.
    if (options.round_unit >= 2 && size > 0)
        return ((size + options.round_unit - 1) / options.round_unit) * options.round_unit;
    return size;
}

vkr_time mtime_of(const struct stat &st)
{
    // Nanoseconds become whole microseconds, so the result can be compared directly with now and
    // with the times in a header.
    return vkr_time_make(st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000);
}

void nap(vkr_interval_time t) { vkr_sleep(t); }

// ---- descriptors ----

class fd_guard {
public:
    // Takes ownership of the descriptor. A negative number means none, so the result of a failed
    // open can be passed straight in and tested through get().
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Two guards on one descriptor would close the number twice, and the second close could hit a
    // file opened in between.
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// O_NOFOLLOW guards just the last component of a path, so name must be a single component; that is
// why deeper paths are opened step by step. With O_DIRECTORY, anything but a real directory fails.
int open_subdir(int dirfd, const char *name)
{
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Refusing ".." keeps a walk from climbing out of the root. Refusing the empty component turns
// away a leading, doubled or trailing slash.
bool plain_component(const std::string &c) { return !c.empty() && c != "." && c != ".."; }

// The directory that holds relpath (relative to the root), reached one
// component at a time without following links. base gets the last
// component. -1 with errno set when a component is missing or not a
// directory.
int open_parent(const std::string &relpath, std::string *base)
{
    size_t start = 0;
    // The loop closes each descriptor as it moves on, so it starts from a duplicate and root_fd
    // stays open for later walks.
    int fd = dup(root_fd);
    if (fd < 0)
        return -1;
    // For "a/b/c.data" this opens a, then b within a, and returns the descriptor of b with base
    // set to "c.data". The caller owns the descriptor. A path without a slash yields the duplicate
    // of the root.
    for (;;) {
        size_t slash = relpath.find('/', start);
        std::string component =
            relpath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!plain_component(component)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        if (slash == std::string::npos) {
            *base = component;
            return fd;
        }
        int next = open_subdir(fd, component.c_str());
        // close may change errno, and the caller is promised the reason the open failed.
        int saved = errno;
        close(fd);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        fd = next;
        start = slash + 1;
    }
}

// ---- deleting ----

// Remove the parents of relpath left empty, toward the root. A removed
// ".vary" directory takes its header file along.
void remove_empty_parents(const std::string &relpath)
{
    // For "ab/cd.header.vary/ef/gh.data" the climb tries to remove "ab/cd.header.vary/ef", then
    // "ab/cd.header.vary" and with it the file "ab/cd.header", then "ab". The root itself is not
    // tried, because the climb ends when no slash is left.
    std::string path = relpath;
    for (;;) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return;
        path.resize(slash);
        std::string base;
        // Removing a directory fails while it holds anything, and that failure ends the climb. No
        // separate test for emptiness is made, so a file created in the meantime keeps its
        // directory.
        fd_guard parent(open_parent(path, &base));
        if (parent.get() < 0 || unlinkat(parent.get(), base.c_str(), AT_REMOVEDIR) != 0)
            return;
        nodes--;
        constexpr const char vary_ext[] = ".vary";
        constexpr size_t vary_len = sizeof vary_ext - 1;
        if (base.size() > vary_len &&
            base.compare(base.size() - vary_len, vary_len, vary_ext) == 0) {
            // Cutting off ".vary" leaves the name of the header file beside the directory, which
            // has no variants left to point at.
            std::string header = base.substr(0, base.size() - vary_len);
            if (unlinkat(parent.get(), header.c_str(), 0) == 0)
                nodes--;
        }
    }
}

// Runs after each attempt, whether or not a file was removed. It may remove directories, so a
// caller cannot count on the file's directory still having a name afterwards.
void after_deletion(const std::string &relpath)
{
    if (options.deldirs && !options.dryrun)
        remove_empty_parents(relpath);
    // With -n, every tenth deletion is followed by a pause of 10 ms.
    if (options.benice && ++delcount % 10 == 0)
        nap(nice_pause);
}

// Failures are not reported. They show in nodes, which falls only when the file was removed or, in
// a dry run, was there to remove; the inode limit in purge relies on this count.
void delete_file(const std::string &relpath)
{
    std::string base;
    fd_guard dir(open_parent(relpath, &base));
    if (dir.get() >= 0) {
        // A dry run lowers the count as a real one would, so purge picks its victims and stops by
        // the same arithmetic.
        if (options.dryrun) {
            struct stat st;
            if (fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                nodes--;
        } else if (unlinkat(dir.get(), base.c_str(), 0) == 0) {
            nodes--;
        }
    }
    after_deletion(relpath);
}

// The header goes first. If the program stops between the two, what stays is a body without a
// header, which a later scan recognises as an orphan. With -t the first call may already remove
// the directory; the second then finds nothing, which does no harm.
void delete_entry(const std::string &name)
{
    delete_file(name + ".header");
    delete_file(name + ".data");
}

// ---- headers ----

enum class header_kind { unreadable, entry, vary, other };

// True only when all len bytes were read; reaching the end of the file early counts as failure.
// The offset is explicit and the descriptor's own position is not used, so calls may come in any
// order.
bool read_exact(int fd, void *buf, size_t len, off_t offset)
{
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, p + done, len - done, offset + static_cast<off_t>(done));
        // A signal can break off a read before it delivers anything. That is no fault of the file,
        // so the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Copying the bytes avoids reading through a cast pointer, for which the record need not be
// aligned. Values are taken in the byte order of this machine.
template <typename T>
T field(const unsigned char *record, size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Opens a header file for reading: a regular file only, never through a
// link, never blocking on something that is not a file.
int open_header(int dirfd, const char *name, struct stat *st)
{
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    // The type is checked on the open descriptor, so it holds for the very file that is read
    // later, even if the name is given to another file meanwhile.
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the format and, for the two known ones, what the tool needs. A
// record whose key would run past the end of the file is corrupt.
header_kind read_header(int fd, const struct stat &st, header_info *info)
{
    // The result steers the scan: unreadable covers a short file or a key that does not fit, other
    // covers a format the tool does not know. Only for an entry is the whole of info filled; for
    // vary just format and expire are set.
    uint32_t format = 0;
    if (!read_exact(fd, &format, sizeof format, 0))
        return header_kind::unreadable;
    info->format = format;
    if (format == header_format_vary) {
        vkr_time expire;
        // In this format the expiry follows the four bytes of the format number directly, unlike
        // in an entry, where it sits at offset 32.
        if (!read_exact(fd, &expire, sizeof expire, 4))
            return header_kind::unreadable;
        info->expire = expire;
        return header_kind::vary;
    }
    if (format != header_format_entry)
        return header_kind::other;
    unsigned char record[header_record_size];
    if (!read_exact(fd, record, sizeof record, 0))
        return header_kind::unreadable;
    info->status = field<int32_t>(record, 4);
    info->name_len = field<uint64_t>(record, 8);
    info->entity_version = field<int64_t>(record, 16);
    info->date = field<int64_t>(record, 24);
    info->expire = field<int64_t>(record, 32);
    info->request_time = field<int64_t>(record, 40);
    info->response_time = field<int64_t>(record, 48);
    info->inode = field<uint64_t>(record, 56);
    info->device = field<uint64_t>(record, 64);
    header_flags flags = field<header_flags>(record, 72);
    info->has_body = flags.has_body;
    info->header_only = flags.header_only;
    // name_len comes from the file and list_dir allocates that many bytes, so it is held against
    // the file's size first. With 200 bytes, room is 80 and a name_len of 81 is refused.
    uint64_t room = static_cast<uint64_t>(st.st_size) - header_record_size;
    if (info->name_len > room)
        return header_kind::unreadable;
    return header_kind::entry;
}

header_kind read_header_at(int dirfd, const std::string &name, header_info *info)
{
    struct stat st;
    fd_guard fd(open_header(dirfd, name.c_str(), &st));
    if (fd.get() < 0)
        return header_kind::unreadable;
    return read_header(fd.get(), st, info);
}

// A symbolic link to a directory gives false, because the link itself is examined.
bool is_directory_at(int dirfd, const std::string &name)
{
    struct stat st;
    return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Distance in either direction counts: at 10:00, times of 08:59 and 11:01 give true and 09:30
// gives false. Strays that are younger stay, since the program that writes the cache may not have
// finished with them.
bool off_by_an_hour(vkr_time t) { return t > now + one_hour || t < now - one_hour; }

// ---- scanning ----

bool read_names(int dirfd, std::vector<std::string> *names)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and the caller keeps dirfd. Names are gathered before anything is deleted, so no
    // deletion disturbs the reading.
    int copy = dup(dirfd);
    if (copy < 0)
        return false;
    DIR *dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return false;
    }
    // The copy shares its position with dirfd, which may have been read.
    rewinddir(dir);
    // readdir returns null both at the end and on an error; errno, cleared here, tells the two
    // apart.
    errno = 0;
    while (struct dirent *d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, ".."))
            names->emplace_back(d->d_name);
    }
    bool ok = errno == 0;
    closedir(dir);
    return ok;
}

// Tries ten times with 5 ms after each failure, so a name that has vanished costs about 50 ms. A
// signal ends the attempts early.
bool stat_with_retries(int dirfd, const char *name, struct stat *st)
{
    for (int attempt = 0; attempt < stat_attempts; ++attempt) {
        if (fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        if (interrupted)
            return false;
        nap(retry_pause);
    }
    return false;
}

// Scans one directory: subdirectories are handled on the way, then this directory's temporaries
// are deleted, then its headers and bodies are judged in pairs. False means the scan is
// incomplete, and clean_once then skips the purge. Each level of recursion keeps its directory
// open.
bool process_dir(int dirfd, const std::string &prefix, std::vector<cache_entry> &entries)
{
    if (interrupted)
        return false;
    std::vector<std::string> names;
    if (!read_names(dirfd, &names))
        return false;

    std::vector<dir_record> records;
    std::vector<std::pair<std::string, vkr_off>> temporaries;
    std::unordered_map<std::string, size_t> index;
    // Finds or creates the record for a base name, so that "x.header" and "x.data" meet in one
    // record whichever comes first. The reference points into a vector that may move when it
    // grows, so it must not be kept past the next call.
    auto record_for = [&](const std::string &base) -> dir_record & {
        auto it = index.find(base);
        if (it != index.end())
            return records[it->second];
        index.emplace(base, records.size());
        records.emplace_back();
        records.back().base = base;
        records.back().name = prefix + base;
        return records.back();
    };

    for (const std::string &name : names) {
        if (interrupted)
            return false;
        // Counted before the name is examined, so directories, temporaries and files the tool does
        // not know take their share of the inode limit too.
        nodes++;
        found_nodes++;
        const char *dot = std::strchr(name.c_str(), '.');
        bool looks_temporary =
            !dot && has_prefix_nocase(name.c_str(), temp_prefix, temp_prefix_len);
        // Without -r a temporary may belong to a running server, so it is left alone and not even
        // examined.
        if (looks_temporary && !options.realclean)
            continue;
        struct stat st;
        if (!stat_with_retries(dirfd, name.c_str(), &st)) {
            if (options.realclean || interrupted)
                return false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            fd_guard sub(open_subdir(dirfd, name.c_str()));
            if (sub.get() < 0) {
                if (options.realclean)
                    return false;
                continue;
            }
            if (!process_dir(sub.get(), prefix + name + "/", entries))
                return false;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        if (looks_temporary && name.size() == temp_name_len) {
            temporaries.emplace_back(prefix + name, st.st_size);
            continue;
        }
        if (!dot || dot == name.c_str())
            continue;
        // The extension starts at the first dot. "x.header.vary" therefore has the extension
        // ".header.vary" and is not taken for a header.
        std::string base = name.substr(0, static_cast<size_t>(dot - name.c_str()));
        if (vkr_cstr_casecmp(dot, ".header") == 0) {
            dir_record &r = record_for(base);
            r.type |= PART_HEADER;
            r.hsize = st.st_size;
            r.htime = mtime_of(st);
        } else if (vkr_cstr_casecmp(dot, ".data") == 0) {
            dir_record &r = record_for(base);
            r.type |= PART_DATA;
            r.dsize = st.st_size;
            r.dtime = mtime_of(st);
        }
    }

    // Deletion waits until the whole directory has been read and sorted out.
    for (const auto &[name, size] : temporaries) {
        if (interrupted)
            return false;
        delete_file(name);
        unsolicited += size;
    }
    for (dir_record &r : records) {
        if (interrupted)
            return false;
        header_info info;
        switch (r.type) {
        case PART_HEADER:
            switch (read_header_at(dirfd, r.base + ".header", &info)) {
            // A vary header leads to a directory of variants. Without that directory, or once it
            // has expired, it is of no use.
            case header_kind::vary:
                if (!is_directory_at(dirfd, r.base + ".header.vary") || info.expire < now)
                    delete_entry(r.name);
                break;
            // The entry is kept for the purge even without a body. Its body time of 0 puts it
            // ahead of bodies with ordinary dates when the oldest go first.
            case header_kind::entry:
                entries.push_back(
                    {info.expire, info.response_time, r.htime, 0, r.hsize, 0, r.name});
                break;
            case header_kind::other:
                delete_entry(r.name);
                break;
            case header_kind::unreadable:
                // A header that cannot be read may be one still being written. It gets an hour,
                // unless -r says that no server is running.
                if (options.realclean || off_by_an_hour(r.htime)) {
                    delete_entry(r.name);
                    unsolicited += r.hsize;
                }
                break;
            }
            break;
        case PART_DATA:
            // A body without a header may likewise be waiting for it and gets the same hour.
            if (options.realclean || off_by_an_hour(r.dtime)) {
                delete_entry(r.name);
                unsolicited += r.dsize;
            }
            break;
        case PART_HEADER | PART_DATA:
            switch (read_header_at(dirfd, r.base + ".header", &info)) {
            case header_kind::entry:
                if (!info.has_body) {
                    // A body the header disowns is an orphan.
                    delete_file(r.name + ".data");
                    // The body is deleted or, in a dry run, counted as deleted, so its size must
                    // not enter the total that purge compares with the limit.
                    r.dsize = 0;
                }
                entries.push_back(
                    {info.expire, info.response_time, r.htime, r.dtime, r.hsize, r.dsize, r.name});
                break;
            case header_kind::vary:
                // The directory decides: if it is gone, the header goes as well; if it exists,
                // just the body is removed, since a vary header has none.
                if (!is_directory_at(dirfd, r.base + ".header.vary"))
                    delete_entry(r.name);
                else
                    delete_file(r.name + ".data");
                break;
            case header_kind::other:
                delete_entry(r.name);
                break;
            case header_kind::unreadable:
                if (options.realclean || off_by_an_hour(r.htime)) {
                    delete_entry(r.name);
                    unsolicited += r.hsize + r.dsize;
                }
                break;
            }
            break;
        default:
            break;
        }
    }
    if (options.benice)
        nap(nice_pause);
    return true;
}

// ---- purging and statistics ----

struct shown_size {
    long whole;
    long tenth;
    char unit;
};

// Below 1024 K in K, else in M; the tenth is truncated, not rounded.
shown_size show(vkr_off bytes)
{
    // 1536 bytes give 1.5K: one whole unit, and 512 * 10 / 1024 = 5 tenths. 1048575 bytes give
    // 1023.9K, and one byte more gives 1.0M.
    vkr_off unit = bytes < mbyte ? kbyte : mbyte;
    return {static_cast<long>(bytes / unit), static_cast<long>(((bytes % unit) * 10) / unit),
            unit == kbyte ? 'K' : 'M'};
}

struct sweep_stats {
    vkr_off total = 0; // size before the purge
    vkr_off sum = 0;   // size now
    // Zero means no limit, here and for inodes below.
    vkr_off max = 0;   // size limit
    long ntotal = 0;   // inodes the scan found
    long inodes = 0;   // inode limit
    long etotal = 0;   // entries before
    long entries = 0;  // entries now
    // Deletions by purge pass: dated in the future, expired, and still fresh. Together they equal
    // etotal less entries.
    long dfuture = 0;
    long dexpired = 0;
    long dfresh = 0;
};

void printstats(const sweep_stats &s)
{
    if (!options.verbose)
        return;
    err_printf("Cleaned %s. Statistics:\n", root_path);
    if (unsolicited) {
        shown_size u = show(unsolicited);
        // Fewer than 103 bytes would print as 0.0K, as if nothing had been removed, so the
        // smallest figure shown is 0.1K.
        if (u.whole == 0 && u.tenth == 0)
            u.tenth = 1;
        err_printf("unsolicited size %d.%d%c\n", static_cast<int>(u.whole),
                   static_cast<int>(u.tenth), u.unit);
    }
    char max_unit = s.max < mbyte ? 'K' : 'M';
    long max_shown = static_cast<long>(s.max / (s.max < mbyte ? kbyte : mbyte));
    err_printf("size limit %ld.0%c\n", max_shown, max_unit);
    err_printf("inodes limit %ld\n", s.inodes);
    shown_size t = show(s.total);
    shown_size n = show(s.sum);
    err_printf("total size was %ld.%ld%c, total size now %ld.%ld%c\n", t.whole, t.tenth, t.unit,
               n.whole, n.tenth, n.unit);
    err_printf("total inodes was %ld, total %sinodes now %ld\n", s.ntotal,
               options.dryrun && options.deldirs ? "estimated " : "", nodes);
    err_printf("total entries was %ld, total entries now %ld\n", s.etotal, s.entries);
    err_printf("%ld entries deleted (%ld from future, %ld expired, %ld fresh)\n",
               s.etotal - s.entries, s.dfuture, s.dexpired, s.dfresh);
}

// Deletes only while a limit is exceeded, so expired entries stay if there is room. Three passes
// go from the least useful entries to the fresh ones, and the test is repeated before each
// candidate. With a limit of 100 and fresh entries of 60, 50 and 40 bytes, oldest first, removing
// the 60 leaves 90 and the purge stops.
void purge(std::vector<cache_entry> &list, sweep_stats &s)
{
    for (const cache_entry &e : list)
        s.sum += rounded(e.hsize) + rounded(e.dsize);
    s.total = s.sum;
    s.entries = static_cast<long>(list.size());
    s.etotal = s.entries;

    // Either limit alone is enough to go on. The size comes from s.sum, which remove lowers; the
    // inode count comes from nodes, which delete_file and the removal of empty directories lower.
    auto over = [&] { return (s.max && s.sum > s.max) || (s.inodes && nodes > s.inodes); };
    std::vector<bool> gone(list.size(), false);
    auto remove = [&](size_t i) {
        delete_entry(list[i].name);
        s.sum -= rounded(list[i].hsize) + rounded(list[i].dsize);
        s.entries--;
        // Entries are marked and not erased, so indices stay valid and a later pass does not
        // remove one twice.
        gone[i] = true;
    };

    if (over()) {
        for (size_t i = 0; i < list.size() && over() && !interrupted; ++i) {
            const cache_entry &e = list[i];
            // A time later than the start of the cycle cannot be right by this machine's clock, so
            // these go before the expired ones.
            if (e.response_time > now || e.htime > now || e.dtime > now) {
                remove(i);
                s.dfuture++;
            }
        }
        for (size_t i = 0; i < list.size() && over() && !interrupted; ++i) {
            // An expiry of 0 is not treated as a date; such an entry can still go in the last
            // pass.
            if (!gone[i] && list[i].expire && list[i].expire < now) {
                remove(i);
                s.dexpired++;
            }
        }
        // Oldest body first; equal times keep list order.
        std::vector<size_t> order;
        for (size_t i = 0; i < list.size(); ++i)
            if (!gone[i])
                order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return list[a].dtime < list[b].dtime; });
        for (size_t k = 0; k < order.size() && over() && !interrupted; ++k) {
            remove(order[k]);
            s.dfresh++;
        }
    }
    if (!interrupted)
        printstats(s);
}

// ---- listing ----

bool list_dir(int dirfd)
{
    // False means just that a signal came in, and it ends the listing at every level. A directory
    // or header that cannot be read is passed over.
    if (interrupted)
        return false;
    std::vector<std::string> names;
    if (!read_names(dirfd, &names))
        return true;
    for (const std::string &name : names) {
        if (interrupted)
            return false;
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            fd_guard sub(open_subdir(dirfd, name.c_str()));
            if (sub.get() >= 0 && !list_dir(sub.get()))
                return false;
            continue;
        }
        const char *dot = std::strchr(name.c_str(), '.');
        if (!S_ISREG(st.st_mode) || !dot || vkr_cstr_casecmp(dot, ".header") != 0)
            continue;
        struct stat hst;
        fd_guard fd(open_header(dirfd, name.c_str(), &hst));
        if (fd.get() < 0)
            continue;
        header_info info;
        if (read_header(fd.get(), hst, &info) != header_kind::entry)
            continue;
        // read_header has checked the length against the file size, which bounds this allocation.
        std::string key(static_cast<size_t>(info.name_len), '\0');
        if (!read_exact(fd.get(), key.data(), key.size(), header_record_size))
            continue;
        vkr_off body_size = 0;
        if (info.has_body) {
            std::string data = name.substr(0, static_cast<size_t>(dot - name.c_str())) + ".data";
            struct stat dst;
            // The header records which file its body is. A body with another inode or device
            // belongs to some other response, so the entry is not listed.
            if (fstatat(dirfd, data.c_str(), &dst, AT_SYMLINK_NOFOLLOW) != 0 ||
                static_cast<uint64_t>(dst.st_ino) != info.inode ||
                static_cast<uint64_t>(dst.st_dev) != info.device)
                continue;
            body_size = dst.st_size;
        }
        if (options.listextended)
            vkr_file_printf(outfile, "%s %ld %ld %d %ld %ld %ld %ld %ld %d %d\n", key.c_str(),
                            static_cast<long>(rounded(hst.st_size)),
                            static_cast<long>(rounded(body_size)), info.status,
                            static_cast<long>(info.entity_version), static_cast<long>(info.date),
                            static_cast<long>(info.expire), static_cast<long>(info.request_time),
                            static_cast<long>(info.response_time), info.has_body ? 1 : 0,
                            info.header_only ? 1 : 0);
        else
            vkr_file_printf(outfile, "%s\n", key.c_str());
    }
    if (options.benice)
        nap(nice_pause);
    return true;
}

// ---- deleting one URL ----

constexpr char name_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@";

// Turns the URL into the name its files carry: the 16 bytes of the MD5 digest become 22 characters
// of six bits each. Fifteen bytes make five groups of three, with four characters per group, and
// the last byte gives two more.
std::string encode_name(const char *key)
{
    unsigned char digest[VKR_MD5_DIGESTSIZE];
    vkr_md5(digest, key, std::strlen(key));
    std::string out;
    for (int i = 0; i < 15; i += 3) {
        uint32_t x = (uint32_t{digest[i]} << 16) | (uint32_t{digest[i + 1]} << 8) | digest[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out += name_alphabet[(x >> shift) & 0x3f];
    }
    // The last byte is split into its upper six bits and its lower two, which move to the top of
    // the final character. 0xff gives 63 and 48, or "@" and "w".
    out += name_alphabet[digest[15] >> 2];
    out += name_alphabet[(digest[15] & 0x3) << 4];
    return out;
}

enum class url_result { found, not_cached, failed };

// Like is_directory_at, this looks at the name itself, so a symbolic link is not a regular file
// here.
bool is_regular_at(int dirfd, const std::string &name)
{
    struct stat st;
    return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::string shown_path(const std::string &relpath)
{
    return std::string(root_path) + "/" + relpath;
}

// Remove a file; a missing one is no error.
bool remove_file_at(int dirfd, const std::string &base, const std::string &relpath)
{
    if (unlinkat(dirfd, base.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    err_printf("Could not remove file %s: %s\n", shown_path(relpath).c_str(), status_text(errno));
    return false;
}

// Remove a directory and what it holds, following no link; a directory
// that stays non-empty is no error.
bool remove_tree_at(int dirfd, const std::string &base, const std::string &relpath)
{
    fd_guard dir(open_subdir(dirfd, base.c_str()));
    if (dir.get() < 0) // gone, or not a directory we may enter: left alone
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    std::vector<std::string> names;
    bool ok = read_names(dir.get(), &names);
    for (const std::string &name : names) {
        std::string path = relpath + "/" + name;
        // A link to a directory is not a directory here, so the link itself is unlinked and its
        // target is left untouched.
        if (is_directory_at(dir.get(), name)) {
            // The recursive call stands before "&& ok", so an earlier failure does not keep it
            // from running.
            ok = remove_tree_at(dir.get(), name, path) && ok;
        } else if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            err_printf("Could not remove file '%s': %s\n", shown_path(path).c_str(),
                       status_text(errno));
            ok = false;
        }
    }
    if (unlinkat(dirfd, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
        errno != EEXIST) {
        err_printf("Could not remove directory %s: %s\n", shown_path(relpath).c_str(),
                   status_text(errno));
        ok = false;
    }
    return ok;
}

// The name is split over nested directories: remaining is what the directories entered so far have
// not used up. For "AbCdEf", entering "Ab" leaves "CdEf", and then "Cd" leaves "Ef". Each step
// shortens remaining, so the recursion ends. relpath ends in a slash, except at the root, where it
// is empty.
url_result find_directory(int dirfd, const std::string &relpath, const std::string &remaining,
                          int parentfd, const std::string &dirbase)
{
    std::string header = remaining + ".header";
    std::string data = remaining + ".data";
    std::string vary = header + ".vary";
    // One of the three is enough to call the URL cached, so leftovers without a header are cleared
    // away too.
    if (is_regular_at(dirfd, header) || is_regular_at(dirfd, data) ||
        is_directory_at(dirfd, vary)) {
        if (options.dryrun)
            return url_result::found;
        bool ok = remove_file_at(dirfd, header, relpath + header);
        // Each removal stands to the left of "&& ok", so the later ones are carried out even after
        // a failure.
        ok = remove_file_at(dirfd, data, relpath + data) && ok;
        ok = remove_tree_at(dirfd, vary, relpath + vary) && ok;
        // This fails while the directory holds other files, which is as intended, so the result is
        // ignored. The root has a parentfd of -1 and is not tried.
        if (options.deldirs && parentfd >= 0)
            unlinkat(parentfd, dirbase.c_str(), AT_REMOVEDIR);
        return ok ? url_result::found : url_result::failed;
    }
    std::vector<std::string> names;
    if (!read_names(dirfd, &names)) {
        err_printf("Could not open directory %s: %s\n", shown_path(relpath).c_str(),
                   status_text(errno));
        return url_result::failed;
    }
    for (const std::string &name : names) {
        // A directory fits when its name begins remaining. One as long as remaining is passed
        // over, since nothing would be left to name the files.
        if (name.size() >= remaining.size() || remaining.compare(0, name.size(), name) != 0)
            continue;
        if (!is_directory_at(dirfd, name))
            continue;
        fd_guard sub(open_subdir(dirfd, name.c_str()));
        if (sub.get() < 0) {
            err_printf("Could not open directory %s: %s\n", shown_path(relpath + name).c_str(),
                       status_text(errno));
            return url_result::failed;
        }
        url_result r = find_directory(sub.get(), relpath + name + "/",
                                      remaining.substr(name.size()), dirfd, name);
        // A miss here does not settle it: "A" and "Ab" can both begin the same name, so the search
        // goes on with the next directory. A hit or a failure ends it.
        if (r != url_result::not_cached)
            return r;
    }
    return url_result::not_cached;
}

url_result delete_url(const char *url)
{
    return find_directory(root_fd, "", encode_name(url), -1, "");
}

// ---- numbers ----

bool parse_limit(const char *arg, vkr_off *value)
{
    char *end = nullptr;
    vkr_off v = 0;
    // Demanding a digit first refuses an empty argument, a sign and leading blanks.
    if (*arg < '0' || *arg > '9' || vkr_strtoff(&v, arg, &end, 10) != VKR_SUCCESS || v < 0)
        return false;
    vkr_off multiplier = 1;
    if (*end) {
        // One suffix letter may follow the number, so "10M" is accepted as 10 * 1048576 =
        // 10485760, while "10MB" is refused.
        if (end[1] != '\0')
            return false;
        switch (*end) {
        case 'K':
        case 'k':
            multiplier = kbyte;
            break;
        case 'M':
        case 'm':
            multiplier = mbyte;
            break;
        case 'G':
        case 'g':
            multiplier = gbyte;
            break;
        case 'B':
        case 'b':
            break;
        default:
            return false;
        }
    }
    // Signed overflow is undefined, so the test divides instead of multiplying. With G the largest
    // number accepted is 8589934591.
    if (v > INT64_MAX / multiplier)
        return false;
    *value = v * multiplier;
    return true;
}

// ---- the pid file ----

bool write_pidfile(const char *path, vkr_pool *pool, vkr_status *rv)
{
    vkr_file *file = nullptr;
    *rv = vkr_file_open(
        &file, path, VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_TRUNCATE | VKR_FOPEN_BUFFERED,
        VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_GREAD | VKR_FPROT_WREAD, pool);
    if (*rv != VKR_SUCCESS)
        return false;
    *rv = vkr_file_printf(file, "%d\n", static_cast<int>(getpid()));
    // The file is closed even if the write failed, and the first bad status is the one the caller
    // gets.
    vkr_status closed = vkr_file_close(file);
    if (*rv == VKR_SUCCESS)
        *rv = closed;
    return *rv == VKR_SUCCESS;
}

// ---- the root's modification time for -i ----

bool root_mtime(vkr_time *t)
{
    // Tries up to ten times, 5 ms apart. On false, *t is left unset and must not be read.
    for (int attempt = 0; attempt < 10 && !interrupted; ++attempt) {
        struct stat st;
        if (fstat(root_fd, &st) == 0) {
            *t = mtime_of(st);
            return true;
        }
        nap(retry_pause);
    }
    return false;
}

// ---- the options ----

void set_realclean(const char *, vkr_pool *) { options.deldirs = true; }

void set_extended_listing(const char *, vkr_pool *) { options.listextended = true; }

void set_interval(const char *arg, vkr_pool *pool)
{
    char *end = nullptr;
    errno = 0;
    int64_t minutes = vkr_strtoi64(arg, &end, 10);
    if (errno == ERANGE || minutes > INT64_MAX / vkr_time_from_sec(60))
        usage(vkr_psprintf(pool, "Invalid interval: %s\n\n", arg));
    // Below one minute is refused later; multiplying it could overflow.
    options.repeat = (*end || end == arg || minutes < 1) ? 0 : minutes * vkr_time_from_sec(60);
}

void set_size_limit(const char *arg, vkr_pool *pool)
{
    if (!parse_limit(arg, &options.max))
        usage(vkr_psprintf(pool, "Invalid limit: %s\n\n", arg));
}

void set_inode_limit(const char *arg, vkr_pool *pool)
{
    if (!parse_limit(arg, &options.inodes))
        usage(vkr_psprintf(pool, "Invalid limit: %s\n\n", arg));
}

void set_proxypath(const char *arg, vkr_pool *pool)
{
    options.proxypath = arg;
    // Done while the options are being parsed; open_root later opens "." and depends on it.
    vkr_status rv = vkr_filepath_set(arg, pool);
    if (rv != VKR_SUCCESS)
        usage(vkr_psprintf(pool, "Could not set filepath to '%s': %s", arg, status_text(rv)));
}

void set_pidfile(const char *arg, vkr_pool *) { options.pidfilename = arg; }

void set_round(const char *arg, vkr_pool *pool)
{
    char *end = nullptr;
    vkr_off v = 0;
    if (vkr_strtoff(&v, arg, &end, 10) != VKR_SUCCESS || *end || end == arg)
        usage(vkr_psprintf(pool, "Invalid round value: %s\n\n", arg));
    if (v < 0)
        usage(vkr_psprintf(pool, "Round value must be positive: %s\n\n", arg));
    // 0 and 1 are accepted and mean no rounding.
    options.round_unit = v;
}

// Each option may be given once: a second use is refused when its seen flag
// is set, which -a and -A share and -r sets for -t as well.
struct option_rule {
    char letter;
    // Points to the flag in options that marks the option as used. parse_options sets it before
    // calling apply, so apply is left with the argument and any side effects.
    bool sweep_options::*seen;
    void (*apply)(const char *arg, vkr_pool *pool); // beyond setting seen; may be null
};

constexpr option_rule option_rules[] = {
    {'i', &sweep_options::intelligent, nullptr},
    {'D', &sweep_options::dryrun, nullptr},
    {'n', &sweep_options::benice, nullptr},
    {'t', &sweep_options::deldirs, nullptr},
    {'v', &sweep_options::verbose, nullptr},
    {'r', &sweep_options::realclean, set_realclean},
    {'d', &sweep_options::isdaemon, set_interval},
    {'l', &sweep_options::limit_found, set_size_limit},
    {'L', &sweep_options::inodes_found, set_inode_limit},
    {'a', &sweep_options::listurls, nullptr},
    {'A', &sweep_options::listurls, set_extended_listing},
    {'p', &sweep_options::proxypath_found, set_proxypath},
    {'P', &sweep_options::pidfile_found, set_pidfile},
    {'R', &sweep_options::round_found, set_round},
};

// A colon after a letter means that it takes an argument, which reaches the rule's apply function.
// The letters here and in option_rules must agree: one listed here without a rule would be
// accepted and have no effect.
constexpr const char *option_letters = "iDnvrtd:l:L:p:P:R:aA";

// The command line into options; the getopt state holds the URLs after them.
vkr_getopt_state *parse_options(int argc, const char *const argv[], vkr_pool *pool)
{
    if (argc < 2)
        usage(nullptr);
    const vk_tool::long_option option = vk_tool::find_long_option(argc, argv, option_letters);
    switch (option.kind) {
    case vk_tool::long_kind::none:
        break;
    case vk_tool::long_kind::help:
        errfile = outfile; // the usage, asked for, goes to standard output
        // usage does not return, so control cannot run on into the next case.
        usage(nullptr, 0);
    case vk_tool::long_kind::version:
        vk_tool::print_version("vksweep");
        std::exit(0);
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown(shortname, option.word);
        usage(nullptr);
    }
    vkr_getopt_state *o = nullptr;
    vkr_getopt_init(&o, pool, argc, argv);
    char opt;
    const char *arg = nullptr;
    vkr_status rv;
    while ((rv = vkr_getopt(o, option_letters, &opt, &arg)) == VKR_SUCCESS) {
        for (const option_rule &rule : option_rules) {
            if (rule.letter != opt)
                continue;
            if (options.*rule.seen)
                usage_repeated_arg(pool, opt);
            options.*rule.seen = true;
            if (rule.apply)
                rule.apply(arg, pool);
            break;
        }
    }
    if (rv != VKR_STATUS_EOF)
        usage(nullptr);
    if (!options.proxypath)
        usage("Option -p must be specified");
    return o;
}

// -p made the cache root the current directory: hold it open.
void open_root(vkr_pool *pool)
{
    // Must follow parse_options, where -p changes the directory. The descriptor stays open for the
    // whole run as the start of the walks, while the path is used for messages.
    root_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char *path = nullptr;
    vkr_status rv = VKR_SUCCESS;
    if (root_fd < 0 || (rv = vkr_filepath_get(&path, 0, pool)) != VKR_SUCCESS)
        usage(vkr_psprintf(pool, "Could not get the filepath: %s",
                           status_text(root_fd < 0 ? errno : rv)));
    root_path = path;
    baselen = std::strlen(path);
}

void check_url_options()
{
    if (options.isdaemon)
        usage("Option -d cannot be used with URL arguments, aborting");
    if (options.intelligent)
        usage("Option -i cannot be used with URL arguments, aborting");
    if (options.limit_found)
        usage("Option -l cannot be used with URL arguments, aborting");
}

// The exit status: 0 when one was removed, 2 when none was cached, 1 on a
// failure.
int delete_urls(const vkr_getopt_state *o, int argc)
{
    bool removed = false, failed = false;
    // o->ind is the index of the first argument after the options. A failure does not stop the
    // loop, so the remaining URLs are still tried.
    for (int i = o->ind; i < argc; ++i) {
        const char *url = o->argv[i];
        switch (delete_url(url)) {
        case url_result::found:
            removed = true;
            if (options.verbose)
                err_printf("Removed: %s\n", url);
            break;
        case url_result::not_cached:
            if (options.verbose)
                err_printf("Not cached: %s\n", url);
            break;
        case url_result::failed:
            failed = true;
            if (options.verbose)
                err_printf("Error while removed: %s\n", url);
            break;
        }
    }
    // A failure outweighs a removal: one URL removed and one not cached gives 0, one removed and
    // one failed gives 1.
    return failed ? 1 : removed ? 0 : 2;
}

void check_sweep_options()
{
    // set_interval stores 0 for an interval that is malformed or below one minute, and it is
    // refused here.
    if (options.isdaemon && options.repeat <= 0)
        usage("Option -d must be greater than zero");
    if (options.isdaemon &&
        (options.verbose || options.realclean || options.dryrun || options.listurls))
        usage("Option -d cannot be used with -v, -r, -D, -a or -A");
    if (!options.isdaemon && options.intelligent)
        usage("Option -i cannot be used without -d");
    // A sweep without a limit would have no goal. Listing deletes nothing and needs none.
    if (!options.listurls && options.max <= 0 && options.inodes <= 0)
        usage("At least one of option -l or -L must be greater than zero");
}

// With -i: whether the root changed since the last cleaning.
class change_watch {
public:
    explicit change_watch(bool on) : mode_(on ? mode::first : mode::off) {}

    // Whether this cycle should clean.
    bool due()
    {
        vkr_time t;
        if (mode_ == mode::first) {
            // The first cycle cleans whatever the time is, since there is nothing to compare with.
            // If the time cannot be read, the mode stays and the next cycle tries again.
            if (root_mtime(&t)) {
                last_mtime_ = t;
                mode_ = mode::compare;
            }
        } else if (mode_ == mode::compare) {
            if (root_mtime(&t)) {
                bool changed = t != last_mtime_;
                last_mtime_ = t;
                return changed;
            }
            // Without a time there is no telling whether the root changed, so this cycle cleans
            // and the next one starts afresh.
            mode_ = mode::first;
        }
        return true;
    }

    // After a cleaning: its own changes are not a reason for the next.
    void cleaned()
    {
        vkr_time t;
        if (mode_ != mode::off && root_mtime(&t))
            last_mtime_ = t;
    }

private:
    enum class mode { off, first, compare };
    mode mode_;
    vkr_time last_mtime_ = 0;
};

// One scan and purge; false when the scan failed.
bool clean_once()
{
    std::vector<cache_entry> entries;
    // A daemon comes through here once per interval, so the totals of the previous cycle have to
    // be cleared. The caller must have set now already.
    delcount = 0;
    unsolicited = 0;
    nodes = 0;
    found_nodes = 0;
    bool scanned = process_dir(root_fd, "", entries);
    // After an incomplete scan the totals would be too low to hold against the limits, so nothing
    // is purged.
    if (scanned) {
        sweep_stats stats;
        stats.max = options.max;
        stats.inodes = static_cast<long>(options.inodes);
        stats.ntotal = found_nodes;
        purge(entries, stats);
    }
    return scanned;
}

// Sleep out the rest of the interval, waking for a signal.
void wait_for_next_cycle()
{
    vkr_interval_time delay = options.repeat - (vkr_time_now() - now);
    // The interval runs from the start of the cycle: with 30 minutes and a cleaning of 4, the wait
    // is 26. If the cleaning took longer than the interval, or the clock was set back, a full
    // interval is waited.
    if (delay <= 0 || delay > options.repeat)
        delay = options.repeat;
    while (delay > 0 && !interrupted) {
        // Sleeping in steps of at most one second lets a signal end the wait within about that
        // time.
        vkr_interval_time step = std::min<vkr_interval_time>(delay, vkr_time_from_sec(1));
        nap(step);
        delay -= step;
    }
}

int run_sweep(vkr_pool *pool)
{
    vkr_status rv;
    // Written while errors can still be shown, so a daemon with an unusable path fails visibly
    // before it detaches.
    if (options.pidfilename && !write_pidfile(options.pidfilename, pool, &rv)) {
        err_printf("Could not write the pid file '%s': %s\n", options.pidfilename, status_text(rv));
        return 1;
    }

    if (options.listurls) {
        list_dir(root_fd);
        vkr_file_flush(outfile);
        return interrupted ? 1 : 0;
    }

    if (options.isdaemon) {
        vkr_file_close(errfile);
        // err_printf does nothing from here on, which keeps it away from the closed stream.
        errfile = nullptr;
        if (vkr_proc_detach(VKR_PROC_DETACH_DAEMONIZE) != VKR_SUCCESS)
            return 1;
        // Detaching leaves the daemon with a new process id, so the file is written again to
        // replace the old one.
        if (options.pidfilename && !write_pidfile(options.pidfilename, pool, &rv))
            return 1;
    }

    change_watch watch(options.intelligent);
    do {
        vkr_pool *cycle = nullptr;
        vkr_pool_create(&cycle, pool);
        now = vkr_time_now();
        if (watch.due()) {
            // A single run gives up when the scan fails; a daemon carries on and tries again after
            // the interval.
            if (!clean_once() && !interrupted && !options.isdaemon) {
                err_printf("An error occurred, cache cleaning aborted.\n");
                return 1;
            }
            watch.cleaned();
        }
        vkr_pool_destroy(cycle);
        if (options.isdaemon && !interrupted)
            wait_for_next_cycle();
    } while (options.isdaemon && !interrupted);

    if (!options.isdaemon && interrupted) {
        err_printf("Cache cleaning aborted due to user request.\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, const char *const argv[])
{
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS)
        return 1;
    std::atexit(vkr_terminate);
    // Messages carry this name, so it is settled before the options are parsed: "/usr/bin/vksweep"
    // becomes "vksweep".
    if (argc > 0 && argv[0]) {
        const char *slash = std::strrchr(argv[0], '/');
        shortname = slash ? slash + 1 : argv[0];
    }
    vkr_pool *pool = nullptr;
    if (vkr_pool_create_ex(&pool, nullptr, oom, nullptr) != VKR_SUCCESS)
        return 1;
    // The streams must exist before the options are parsed, because usage writes to them.
    vkr_file_open_stderr(&errfile, pool);
    vkr_file_open_stdout(&outfile, pool);
    vkr_signal(SIGINT, on_signal);
    vkr_signal(SIGTERM, on_signal);

    const vkr_getopt_state *o = parse_options(argc, argv, pool);
    open_root(pool);
    // Arguments left after the options are URLs and select deletion. Without them the program
    // lists or sweeps, and those modes have option rules of their own.
    if (o->ind < argc) {
        check_url_options();
        return delete_urls(o, argc);
    }
    check_sweep_options();
    return run_sweep(pool);
}
