// vkmeter: an HTTP/1.0 load generator and benchmark.
//
// One process, one thread: every connection is a non-blocking socket in one
// runtime pollset, driven by a small state machine (connect, TLS handshake,
// write, read, keep-alive reuse). Each completed request leaves a sample of
// four timings; the report turns the samples into statistics.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslconf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_options.h"
#include "vkr.h"

namespace {

constexpr const char *meter_version = "2.3";
constexpr const char *option_letters = "n:c:t:s:b:T:p:u:v:rkVhwix:y:z:C:H:P:A:g:X:de:SqB:Z:f:";
constexpr const char *meter_revision = "$Revision: 1430300 $";
constexpr int max_concurrency = 20000;
constexpr size_t receive_size = 8192;
constexpr int head_capacity = 2047;        // response head characters kept
constexpr size_t request_head_room = 2048; // formatted request head, NUL included
// Size of the stack buffer for one base64 string. add_credentials() compares the encoded length
// with it before encoding, because the encoder itself is given no buffer size.
constexpr int credentials_room = 1024;
constexpr size_t servername_room = 1024;
// Percentages of the percentile table, printed in this order. Entries below 100 are turned into an
// index into the sorted samples, and 100 selects the last sample.
constexpr int percs[] = {50, 66, 75, 80, 90, 95, 98, 99, 100};

// none means that no option has chosen a method yet. main() needs it apart from get to refuse
// mixtures of -i, -p and -u, and replaces it with get once the options are read.
enum class method_kind { none = 0, get = 1, head = 2, put = 3, post = 4 };

const char *method_name(method_kind m)
{
    switch (m) {
    case method_kind::head:
        return "HEAD";
    case method_kind::put:
        return "PUT";
    case method_kind::post:
        return "POST";
    default:
        return "GET";
    }
}

// Life of a slot's socket. The numeric values index the event table in set_conn_state(), so a new
// or reordered state needs a matching entry there. During a TLS handshake the state stays
// connected, and SSL_in_init() tells that phase apart.
enum class conn_state { idle = 0, connecting = 1, connected = 2, reading = 3 };

// The -f choice. all leaves the library's own version range alone; the other values pin both ends
// of the range to one version or end the program.
enum class tls_protocol { all, ssl2, ssl3, tls1, tls1_1, tls1_2 };

// One of the concurrent slots. It outlives its sockets: start_connect() resets it for a new
// connection, and read_once() resets part of it for the next request on a kept-alive one. The
// array comes from calloc, so all-zero must stay a valid idle slot with no pool, no socket and no
// polled events.
struct bench_connection {
    // Created at the slot's first connect and cleared, not destroyed, before each later one. The
    // socket is allocated from it, so the old socket has to be closed before the clear.
    vkr_pool *pool;
    vkr_socket *socket; // null while the slot has no socket
    // Its reqevents field doubles as the record of pollset membership: 0 means that the entry is
    // not in the pollset.
    vkr_pollfd poll_entry;
    conn_state state;
    // Bytes of the current response, head included. Zero means that no part of the answer has
    // come, which is what the retry of a dropped kept-alive connection tests.
    uint64_t bytes_read;
    // Bytes after the response head only. It is compared with content_length to find the end of a
    // keep-alive response and with doclen_ to spot a differing length.
    int64_t body_read;
    // Bytes of the request still to send. Zero also tells write_request() that a new request
    // begins, so it has to be zero whenever a connection is ready for one.
    uint64_t write_left;
    uint64_t written;
    // Meaningful only while keepalive_ok is set; otherwise the response ends when the server
    // closes the stream.
    int64_t content_length;
    // Start of the response as a NUL-terminated string, with one byte beyond the capacity for the
    // NUL. parse_head() cuts it at the blank line, so later searches cannot run into the body.
    char header_buf[head_capacity + 1];
    int header_fill;
    bool keepalive_ok;
    bool header_done;
    vkr_time t_start;
    // Taken when the first write begins, which for TLS is after the handshake. The reported
    // connect time therefore includes the handshake.
    vkr_time t_connected;
    vkr_time t_write_end;
    vkr_time t_read_begin;
    vkr_time t_done;
    int slot;
    SSL *tls;
    // The current request went out on a kept-alive connection: a close
    // before any answer byte means the server dropped an idle connection.
    bool reused;
    // The current request was counted in `started` and has no sample yet.
    bool in_flight;
    // The current request was already counted as failed (or as a write
    // error): its close must not touch the document length bookkeeping.
    bool failed;
    // Changes whenever the slot drops its socket: events polled for an
    // earlier socket must not be applied to a later one.
    uint32_t generation;
};

// Timings of one finished request in microseconds. start_time is a point in time and the others
// are durations. total_time contains connect_time, and the reports call the difference between the
// two the processing time.
struct bench_sample {
    int64_t start_time;
    int64_t wait_time;
    int64_t connect_time;
    int64_t total_time;
};

// The signal handler only sets this flag and wakes the poll; the report is
// printed from the main loop.
volatile sig_atomic_t interrupted = 0;
// Lets the handler reach the pollset, since a signal handler gets no pointer to the meter. test()
// sets it before installing the handler.
vkr_pollset *wake_pollset = nullptr;

// BIO wrappers around stdout and stderr for the OpenSSL print functions. make_tls_context()
// creates them with BIO_NOCLOSE, so freeing them would leave the C streams open.
BIO *bio_out = nullptr;
BIO *bio_err = nullptr;

void on_interrupt(int)
{
    interrupted = 1;
    if (wake_pollset)
        vkr_pollset_wakeup(wake_pollset);
}

// atoi without its undefined overflow: leading white space, a sign and the
// leading digits; anything else gives 0.
long long parse_number(const char *s)
{
    errno = 0;
    long long v = std::strtoll(s, nullptr, 10);
    return v;
}

// Limits the parsed value to the int range instead of cutting off high bits. "99999999999" gives
// 2147483647, and text without leading digits gives 0, which the callers' range checks can then
// refuse.
int to_int(const char *s)
{
    long long v = parse_number(s);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

int64_t floor0(int64_t v) { return v < 0 ? 0 : v; }

int64_t to_ms(int64_t usec) { return (usec + 500) / 1000; }

// The first line of a response head that starts with the header name
// (any case), or null.
const char *find_header(const char *head, const char *name)
{
    const size_t n = std::strlen(name);
    for (const char *line = head; line;) {
        // Only line starts are compared, so the same text inside another header's value does not
        // match. The caller passes the name with its colon, which keeps a longer header name with
        // the same beginning from matching.
        if (strncasecmp(line, name, n) == 0)
            return line;
        line = std::strchr(line, '\n');
        if (line)
            ++line;
    }
    return nullptr;
}

// Tells addresses from names, because the TLS server name extension carries DNS names and not
// literal addresses. The buffer has the size of the larger IPv6 form, so it serves both calls, and
// its content is not used.
bool is_ip_literal(const char *host)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

class meter {
public:
    explicit meter(vkr_pool *pool) : cntxt_(pool) {}

    int main(int argc, const char *const *argv);

private:
    // ---- the command line ----
    bool parse_options(vkr_getopt_state *opt);
    void check_arguments(const vkr_getopt_state *opt, int argc);
    void set_body_method(method_kind kind, const char *file, const char *mixed);
    void add_header(const char *arg);
    void set_proxy(const char *arg);
    void set_protocol(const char *arg);

    // ---- settings ----
    vkr_pool *cntxt_;
    const char *progname_ = "vkmeter";
    int requests_ = 1;
    int concurrency_ = 1;
    int tlimit_ = 0;
    // In microseconds. It limits both the wait for any event in the poll and the time that sending
    // one request may take.
    vkr_interval_time vkrtimeout_ = 30 * VKR_USEC_PER_SEC;
    // Zero leaves the socket buffer sizes of the system untouched.
    int windowsize_ = 0;
    const char *myhost_ = nullptr;
    method_kind method_ = method_kind::none;
    bool send_body_ = false;
    char *postdata_ = nullptr;
    int64_t postlen_ = 0;
    const char *content_type_ = "";
    bool keepalive_ = false;
    const char *cookie_ = "";
    const char *auth_ = "";
    const char *hdrs_ = "";
    bool opt_host_ = false, opt_accept_ = false, opt_useragent_ = false;
    bool isproxy_ = false;
    const char *proxyhost_ = "";
    int proxyport_ = 0;
    int verbosity_ = 0;
    bool use_html_ = false;
    const char *tablestring_ = "";
    const char *trstring_ = "";
    const char *tdstring_ = "bgcolor=white";
    bool percentile_ = true;
    bool confidence_ = true;
    // Number of completed requests between two progress lines, 0 for none. -q sets it to 0, and
    // main() recomputes a nonzero value from the request count.
    int heartbeatres_ = 100;
    // Set by -r. Without it, a receive error on a plain connection ends the whole program.
    bool recverrok_ = false;
    const char *gnuplot_ = nullptr;
    const char *csvperc_ = nullptr;
    const char *ssl_cipher_ = nullptr;
    tls_protocol protocol_ = tls_protocol::all;
    bool is_ssl_ = false;

    // ---- URL values ----
    const char *fullurl_ = "";
    // The host without IPv6 brackets, as needed for address lookup and the TLS server name.
    // host_field_ is the same host with the brackets put back for the Host header.
    char *hostname_ = nullptr;
    vkr_port port_ = 0;
    const char *path_ = "";
    const char *host_field_ = "";
    // ":port" for the Host header, or empty when the port is the default of the scheme.
    const char *colonhost_ = "";
    // Where the sockets really connect: the proxy when -X is given, otherwise the host and port of
    // the URL.
    const char *connecthost_ = "";
    vkr_port connectport_ = 0;

    // ---- request ----
    char request_head_[request_head_room] = {};
    size_t reqlen_ = 0;
    char *request_ = nullptr; // head, then the body when there is one
    uint64_t request_total_ = 0;
    vkr_sockaddr *destsa_ = nullptr;
    vkr_sockaddr *mysa_ = nullptr;
    SSL_CTX *ssl_ctx_ = nullptr;

    // ---- run ----
    int started_ = 0, done_ = 0, good_ = 0, bad_ = 0;
    // bad_ is raised next to the connect, receive, length and exception counters. Answers outside
    // 2xx go to err_response_ and, when their head is complete, do not raise bad_.
    int err_conn_ = 0, err_recv_ = 0, err_length_ = 0, err_except_ = 0, err_response_ = 0;
    int epipe_ = 0, doneka_ = 0;
    // doclen_ is the body length of the first good response and the reference for the later ones.
    // totalposted_ counts request heads as well as bodies, before any TLS encryption.
    int64_t totalread_ = 0, totalbread_ = 0, totalposted_ = 0, doclen_ = 0;
    char servername_[servername_room] = {};
    // Protocol, cipher, key size and cipher bits of the first completed handshake, null until
    // then. Later connections do not change it.
    char *ssl_info_ = nullptr;
    // lasttime_ is refreshed as requests start and finish. It is compared with stoptime_ to end
    // the run and supplies the end time of the report.
    vkr_time start_ = 0, lasttime_ = 0, stoptime_ = 0;
    bench_connection *con_ = nullptr;
    // Has room for requests_ samples and is filled in order of completion. The text report sorts
    // it in place, so that order is gone afterwards.
    bench_sample *stats_ = nullptr;
    vkr_pollset *readbits_ = nullptr;
    // One receive buffer serves all connections: each receive is counted and copied as far as
    // needed before the next one runs.
    char buffer_[receive_size];

    // command line and request
    [[noreturn]] void usage(std::FILE *out = stderr, int status = 22);
    [[noreturn]] void err(const char *s);
    [[noreturn]] void vkr_err(const char *s, vkr_status rv);
    void copyright();
    void open_postfile(const char *pfile);
    bool parse_url(const char *url);
    void add_credentials(const char *arg, const char *header, const char *too_long);
    void build_request_head();
    void finish_request();
    void make_tls_context();

    // engine
    void test();
    void set_polled_events(bench_connection *c, int16_t new_reqevents);
    void set_conn_state(bench_connection *c, conn_state state);
    void start_connect(bench_connection *c);
    void drop_socket(bench_connection *c, bool shutdown_tls);
    void connect_failed(bench_connection *c, vkr_status rv);
    void finish_connect(bench_connection *c);
    void connected(bench_connection *c);
    void ssl_proceed_handshake(bench_connection *c);
    void ssl_print_info(bench_connection *c);
    void write_request(bench_connection *c);
    void read_connection(bench_connection *c);
    bool read_once(bench_connection *c);
    void end_of_response(bench_connection *c);
    bool dropped_while_idle(bench_connection *c);
    void close_connection(bench_connection *c);
    void forget_request(bench_connection *c);
    void store_sample(bench_connection *c);
    void progress();
    void parse_head(bench_connection *c, size_t received, size_t copied);

    // reports
    void output_results(int sig);
    void output_html_results();
    void write_csv();
    void write_gnuplot();
};

// ---------------------------------------------------------------- fatal exits

void meter::err(const char *s)
{
    // The message goes to stderr and the count of finished requests to stdout, so a run that is
    // cut short still says how far it came.
    std::fprintf(stderr, "%s\n", s);
    if (done_)
        std::printf("Total of %d requests completed\n", done_);
    std::exit(1);
}

// Like err(), but adds the runtime's text for the status and uses the status as the exit code.
void meter::vkr_err(const char *s, vkr_status rv)
{
    char buf[120];
    std::fprintf(stderr, "%s: %s (%d)\n", s, vkr_strerror(rv, buf, sizeof(buf)), rv);
    if (done_)
        std::printf("Total of %d requests completed\n", done_);
    std::exit(rv);
}

// ---------------------------------------------------------------- command line

void meter::usage(std::FILE *out, int status)
{
    struct help_line {
        const char *option;
        const char *text;
    };
    static constexpr help_line lines[] = {
        {"-n requests", "Number of requests to perform"},
        {"-c concurrency", "Number of multiple requests to make at a time"},
        {"-t timelimit", "Seconds to max. to spend on benchmarking\nThis implies -n 50000"},
        {"-s timeout", "Seconds to max. wait for each response\nDefault is 30 seconds"},
        {"-b windowsize", "Size of TCP send/receive buffer, in bytes"},
        {"-B address", "Address to bind to when making outgoing connections"},
        {"-p postfile", "File containing data to POST. Remember also to set -T"},
        {"-u putfile", "File containing data to PUT. Remember also to set -T"},
        {"-T content-type", "Content-type header to use for POST/PUT data, eg.\n"
                            "'application/x-www-form-urlencoded'\nDefault is 'text/plain'"},
        {"-v verbosity", "How much troubleshooting info to print"},
        {"-w", "Print out results in HTML tables"},
        {"-i", "Use HEAD instead of GET"},
        {"-x attributes", "String to insert as table attributes"},
        {"-y attributes", "String to insert as tr attributes"},
        {"-z attributes", "String to insert as td or th attributes"},
        {"-C attribute", "Add cookie, eg. 'Velkor=1234'. (repeatable)"},
        {"-H attribute", "Add Arbitrary header line, eg. 'Accept-Encoding: gzip'\n"
                         "Inserted after all normal header lines. (repeatable)"},
        {"-A attribute", "Add Basic WWW Authentication, the attributes\n"
                         "are a colon separated username and password."},
        {"-P attribute", "Add Basic Proxy Authentication, the attributes\n"
                         "are a colon separated username and password."},
        {"-X proxy:port", "Proxyserver and port number to use"},
        {"-V", "Print version number and exit"},
        {"-k", "Use HTTP KeepAlive feature"},
        {"-d", "Do not show percentiles served table."},
        {"-S", "Do not show confidence estimators and warnings."},
        {"-q", "Do not show progress when doing more than 150 requests"},
        {"-g filename", "Output collected data to gnuplot format file."},
        {"-e filename", "Output CSV file with percentages served"},
        {"-r", "Don't exit on socket receive errors."},
        {"-h", "Display usage information (this message)"},
        {"-Z ciphersuite", "Specify SSL/TLS cipher suite (See openssl ciphers)"},
        {"-f protocol", "Specify SSL/TLS protocol\n(SSL2, SSL3, TLS1, TLS1.1, TLS1.2 or ALL)"},
    };
    std::fprintf(out, "Usage: %s [options] [http[s]://]hostname[:port]/path\n", progname_);
    std::fprintf(out, "Options are:\n");
    for (const help_line &l : lines) {
        std::fprintf(out, "    %-16s", l.option);
        for (const char *p = l.text; *p;) {
            const char *nl = std::strchr(p, '\n');
            size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
            std::fprintf(out, "%.*s\n", static_cast<int>(n), p);
            if (!nl)
                break;
            p = nl + 1;
            std::fprintf(out, "%20s", "");
        }
    }
    std::exit(status);
}

void meter::copyright()
{
    if (!use_html_) {
        std::printf("This is Velkormeter, Version %s <%s>\n", meter_version, meter_revision);
        std::printf("\n");
    } else {
        std::printf("<p>\n");
        std::printf(" This is Velkormeter, Version %s <i>&lt;%s&gt;</i><br>\n", meter_version,
                    meter_revision);
        std::printf("</p>\n<p>\n");
    }
}

// The whole body file into one buffer; any failure ends the program.
void meter::open_postfile(const char *pfile)
{
    char errbuf[120];
    vkr_file *f = nullptr;
    vkr_status rv = vkr_file_open(&f, pfile, VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, cntxt_);
    if (rv != VKR_SUCCESS) {
        std::fprintf(stderr, "vkmeter: Could not open POST data file (%s): %s\n", pfile,
                     vkr_strerror(rv, errbuf, sizeof(errbuf)));
        std::exit(1);
    }
    vkr_finfo finfo;
    rv = vkr_file_info_get(&finfo, VKR_FINFO_SIZE, f);
    if (rv != VKR_SUCCESS) {
        std::fprintf(stderr, "vkmeter: Could not stat POST data file (%s): %s\n", pfile,
                     vkr_strerror(rv, errbuf, sizeof(errbuf)));
        std::exit(1);
    }
    postlen_ = finfo.size;
    // One spare byte: an empty file still gets a real buffer.
    postdata_ = static_cast<char *>(std::malloc(static_cast<size_t>(postlen_) + 1));
    if (!postdata_) {
        std::fprintf(stderr, "vkmeter: Could not allocate POST data buffer\n");
        std::exit(1);
    }
    // The status counts only for a file that has content, because a read of zero bytes from an
    // empty file may well report the end of the file.
    size_t got = 0;
    rv = vkr_file_read_full(f, postdata_, static_cast<size_t>(postlen_), &got);
    if (postlen_ > 0 && rv != VKR_SUCCESS) {
        std::fprintf(stderr, "vkmeter: Could not read POST data file: %s\n",
                     vkr_strerror(rv, errbuf, sizeof(errbuf)));
        std::exit(1);
    }
    vkr_file_close(f);
}

bool meter::parse_url(const char *url)
{
    fullurl_ = vkr_pstrdup(cntxt_, url);
    const size_t len = std::strlen(url);
    const char *h = url;
    if (len > 7 && std::strncmp(url, "http://", 7) == 0) {
        h = url + 7;
        is_ssl_ = false;
    } else if (len > 8 && std::strncmp(url, "https://", 8) == 0) {
        h = url + 8;
        is_ssl_ = true;
    }
    const char *slash = std::strchr(h, '/');
    if (!slash)
        return false;
    path_ = vkr_pstrdup(cntxt_, slash);
    char *hostport = vkr_pstrmemdup(cntxt_, h, static_cast<size_t>(slash - h));
    char *scope_id = nullptr;
    vkr_port port = 0;
    if (vkr_parse_addr_port(&hostname_, &scope_id, &port, hostport, cntxt_) != VKR_SUCCESS)
        return false;
    if (!hostname_ || !*hostname_ || scope_id)
        return false;
    host_field_ =
        hostport[0] == '[' ? vkr_pstrcat(cntxt_, "[", hostname_, "]", nullptr) : hostname_;
    const vkr_port default_port = is_ssl_ ? 443 : 80;
    port_ = port == 0 ? default_port : port;
    colonhost_ = port_ == default_port ? "" : vkr_psprintf(cntxt_, ":%d", port_);
    return true;
}

void meter::add_credentials(const char *arg, const char *header, const char *too_long)
{
    while (*arg == ' ' || *arg == '\t' || *arg == '\n' || *arg == '\r' || *arg == '\v' ||
           *arg == '\f')
        ++arg;
    const size_t n = std::strlen(arg);
    // The first test keeps the length within int before it is cast. The second makes sure that the
    // encoded text fits the buffer below.
    if (n > static_cast<size_t>(INT_MAX / 2) ||
        vkr_base64_encode_len(static_cast<int>(n)) > credentials_room)
        err(too_long);
    char coded[credentials_room];
    vkr_base64_encode(coded, arg, static_cast<int>(n));
    // Appends rather than replaces, so -A and -P can both be given and each adds its own complete
    // header line.
    auth_ = vkr_pstrcat(cntxt_, auth_, header, coded, "\r\n", nullptr);
}

// The request head, formatted once; a head that does not fit ends the run.
void meter::build_request_head()
{
    if (isproxy_) {
        connecthost_ = proxyhost_;
        connectport_ = static_cast<vkr_port>(proxyport_);
    } else {
        connecthost_ = hostname_;
        connectport_ = port_;
    }
    if (!opt_host_)
        hdrs_ = vkr_pstrcat(cntxt_, hdrs_, "Host: ", host_field_, colonhost_, "\r\n", nullptr);
    if (!opt_useragent_)
        hdrs_ =
            vkr_pstrcat(cntxt_, hdrs_, "User-Agent: Velkormeter/", meter_version, "\r\n", nullptr);
    if (!opt_accept_)
        hdrs_ = vkr_pstrcat(cntxt_, hdrs_, "Accept: */*\r\n", nullptr);

    const char *target = isproxy_ ? fullurl_ : path_;
    const char *ka = keepalive_ ? "Connection: Keep-Alive\r\n" : "";
    int n;
    if (!send_body_)
        n = std::snprintf(request_head_, sizeof(request_head_), "%s %s HTTP/1.0\r\n%s%s%s%s\r\n",
                          method_name(method_), target, ka, cookie_, auth_, hdrs_);
    else
        n = std::snprintf(request_head_, sizeof(request_head_),
                          "%s %s HTTP/1.0\r\n%s%s%sContent-length: %ld\r\n"
                          "Content-type: %s\r\n%s\r\n",
                          method_name(method_), target, ka, cookie_, auth_,
                          static_cast<long>(postlen_),
                          *content_type_ ? content_type_ : "text/plain", hdrs_);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(request_head_))
        err("Request too long\n");
    reqlen_ = static_cast<size_t>(n);
}

// The bytes every request sends, and the addresses to use.
void meter::finish_request()
{
    if (verbosity_ >= 2)
        std::printf("INFO: %s header == \n---\n%s\n---\n", method_name(method_), request_head_);
    // Head and body are joined in one block, so write_request() needs only a pointer and an
    // offset. Without a body request_ points at request_head_ inside the object and owns nothing.
    // The total is never 0, which matters because write_left == 0 has a meaning of its own.
    if (send_body_) {
        request_total_ = reqlen_ + static_cast<uint64_t>(postlen_);
        request_ = static_cast<char *>(std::malloc(request_total_));
        if (!request_) {
            std::fprintf(stderr, "error creating request buffer: out of memory\n");
            std::exit(1);
        }
        std::memcpy(request_, request_head_, reqlen_);
        std::memcpy(request_ + reqlen_, postdata_, static_cast<size_t>(postlen_));
    } else {
        request_ = request_head_;
        request_total_ = reqlen_;
    }

    vkr_status rv;
    // The local address is resolved first so that its family can restrict the destination lookup:
    // a socket of one family cannot be bound to an address of the other. Port 0 leaves the choice
    // of the local port to the system.
    if (myhost_) {
        rv = vkr_sockaddr_info_get(&mysa_, myhost_, VKR_UNSPEC, 0, 0, cntxt_);
        if (rv != VKR_SUCCESS)
            vkr_err(vkr_psprintf(cntxt_, "vkr_sockaddr_info_get() for %s", myhost_), rv);
    }
    rv = vkr_sockaddr_info_get(&destsa_, connecthost_, mysa_ ? mysa_->family : VKR_UNSPEC,
                               connectport_, 0, cntxt_);
    if (rv != VKR_SUCCESS)
        vkr_err(vkr_psprintf(cntxt_, "vkr_sockaddr_info_get() for %s", connecthost_), rv);
}

// OpenSSL information callback, installed when the verbosity is above 2. where is a set of flags,
// so the kinds are tested by bit; for alerts ret holds the alert code.
void ssl_state_cb(const SSL *s, int where, int ret)
{
    if (where & SSL_CB_ALERT) {
        BIO_printf(bio_err, "SSL/TLS Alert [%s] %s:%s\n", (where & SSL_CB_READ) ? "read" : "write",
                   SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_LOOP) {
        BIO_printf(bio_err, "SSL/TLS State [%s] %s\n", SSL_is_server(s) ? "-" : "connect",
                   SSL_state_string_long(s));
    } else if (where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) {
        BIO_printf(bio_err, "SSL/TLS Handshake [%s] %s\n",
                   (where & SSL_CB_HANDSHAKE_START) ? "Start" : "Done", SSL_state_string_long(s));
    }
}

// BIO callback that dumps the raw traffic of a connection when the verbosity is above 3. OpenSSL
// calls it before and after each operation, and only the call after a read or write is logged,
// when the data and its length are known. ret has to be returned unchanged, since OpenSSL uses it
// as the result of the operation.
long ssl_print_cb(BIO *bio, int oper, const char *argp, size_t len, int, long, int ret,
                  size_t *processed)
{
    const int base = oper & ~BIO_CB_RETURN;
    if (!(oper & BIO_CB_RETURN) || (base != BIO_CB_READ && base != BIO_CB_WRITE))
        return ret;
    BIO *out = reinterpret_cast<BIO *>(BIO_get_callback_arg(bio));
    // In this form of the callback the byte count comes through processed, while ret only says
    // whether the operation worked.
    const long moved = ret > 0 && processed ? static_cast<long>(*processed) : ret;
    BIO_printf(out, "%s %p [%p] (%d bytes => %ld (0x%lX))\n",
               base == BIO_CB_READ ? "read from" : "write to", static_cast<void *>(bio),
               static_cast<const void *>(argp), static_cast<int>(len), moved,
               static_cast<unsigned long>(moved));
    if (moved > 0)
        BIO_dump(out, argp, static_cast<int>(moved));
    return ret;
}

const char *protocol_label(tls_protocol p)
{
    switch (p) {
    case tls_protocol::ssl2:
        return "SSLv2";
    case tls_protocol::ssl3:
        return "SSLv3";
    case tls_protocol::tls1:
        return "TLSv1";
    case tls_protocol::tls1_1:
        return "TLSv1.1";
    case tls_protocol::tls1_2:
        return "TLSv1.2";
    default:
        return "all";
    }
}

// The client context: one protocol version when -f names one, no
// certificate verification.
void meter::make_tls_context()
{
    // main() calls this for plain HTTP runs too, so an unusable -f or -Z value ends the program
    // whatever the URL's scheme.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    bio_out = BIO_new_fp(stdout, BIO_NOCLOSE);
    bio_err = BIO_new_fp(stderr, BIO_NOCLOSE);

    ssl_ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ssl_ctx_) {
        BIO_printf(bio_err, "Could not initialize SSL Context.\n");
        ERR_print_errors(bio_err);
        std::exit(1);
    }
    // Zero means that no version is pinned. available turns false for a protocol that the library
    // was built without or refuses to set, and both cases end in the same message below.
    int version = 0;
    bool available = true;
    switch (protocol_) {
    case tls_protocol::all:
        break;
    case tls_protocol::ssl2:
        available = false; // no TLS library of this generation speaks it
        break;
    case tls_protocol::ssl3:
#ifdef OPENSSL_NO_SSL3
        available = false;
#endif
        version = SSL3_VERSION;
        break;
    case tls_protocol::tls1:
#ifdef OPENSSL_NO_TLS1
        available = false;
#endif
        version = TLS1_VERSION;
        break;
    case tls_protocol::tls1_1:
#ifdef OPENSSL_NO_TLS1_1
        available = false;
#endif
        version = TLS1_1_VERSION;
        break;
    case tls_protocol::tls1_2:
        version = TLS1_2_VERSION;
        break;
    }
    if (available && version != 0) {
        // Versions before TLS 1.2 are refused above security level 0.
        if (version < TLS1_2_VERSION)
            SSL_CTX_set_security_level(ssl_ctx_, 0);
        // The same value as minimum and maximum leaves exactly one protocol to negotiate.
        available = SSL_CTX_set_min_proto_version(ssl_ctx_, version) == 1 &&
                    SSL_CTX_set_max_proto_version(ssl_ctx_, version) == 1;
    }
    if (!available) {
        std::fprintf(stderr, "%s: the TLS library cannot provide the protocol %s\n", progname_,
                     protocol_label(protocol_));
        std::exit(1);
    }
    // Releasing the buffers of idle sessions keeps memory use down when thousands of connections
    // are open at once.
    SSL_CTX_set_options(ssl_ctx_, SSL_OP_ALL);
    SSL_CTX_set_mode(ssl_ctx_, SSL_MODE_RELEASE_BUFFERS);
    // The call fails when no cipher in the list is usable, and the run ends here rather than at
    // the first handshake.
    if (ssl_cipher_ && !SSL_CTX_set_cipher_list(ssl_ctx_, ssl_cipher_)) {
        std::fprintf(stderr, "error setting cipher list [%s]\n", ssl_cipher_);
        ERR_print_errors_fp(stderr);
        std::exit(1);
    }
    if (verbosity_ > 2)
        SSL_CTX_set_info_callback(ssl_ctx_, ssl_state_cb);
}

// The options into the settings; false after -V, which leaves nothing to do.
bool meter::parse_options(vkr_getopt_state *opt)
{
    char ch;
    const char *arg = nullptr;
    vkr_status status;
    while ((status = vkr_getopt(opt, option_letters, &ch, &arg)) == VKR_SUCCESS) {
        switch (ch) {
        case 'n':
            requests_ = to_int(arg);
            if (requests_ <= 0)
                err("Invalid number of requests\n");
            break;
        case 'k':
            keepalive_ = true;
            break;
        case 'q':
            heartbeatres_ = 0;
            break;
        case 'c':
            concurrency_ = to_int(arg);
            break;
        case 'b':
            windowsize_ = to_int(arg);
            break;
        case 'i':
            if (method_ != method_kind::none)
                err("Cannot mix HEAD with other methods\n");
            method_ = method_kind::head;
            break;
        case 'g':
            gnuplot_ = arg;
            break;
        case 'd':
            percentile_ = false;
            break;
        case 'e':
            csvperc_ = arg;
            break;
        case 'S':
            confidence_ = false;
            break;
        case 's':
            vkrtimeout_ = static_cast<vkr_interval_time>(to_int(arg)) * VKR_USEC_PER_SEC;
            break;
        case 'p':
            set_body_method(method_kind::post, arg, "Cannot mix POST with other methods\n");
            break;
        case 'u':
            set_body_method(method_kind::put, arg, "Cannot mix PUT with other methods\n");
            break;
        case 'r':
            recverrok_ = true;
            break;
        case 'v':
            verbosity_ = to_int(arg);
            break;
        case 't':
            tlimit_ = to_int(arg);
            requests_ = 50000;
            break;
        case 'T':
            content_type_ = arg;
            break;
        case 'C':
            cookie_ = vkr_pstrcat(cntxt_, "Cookie: ", arg, "\r\n", nullptr);
            break;
        case 'A':
            add_credentials(arg, "Authorization: Basic ", "Authentication credentials too long\n");
            break;
        case 'P':
            add_credentials(arg, "Proxy-Authorization: Basic ", "Proxy credentials too long\n");
            break;
        case 'H':
            add_header(arg);
            break;
        case 'w':
            use_html_ = true;
            break;
        case 'x':
            use_html_ = true;
            tablestring_ = arg;
            break;
        case 'X':
            set_proxy(arg);
            break;
        case 'y':
            use_html_ = true;
            trstring_ = arg;
            break;
        case 'z':
            use_html_ = true;
            tdstring_ = arg;
            break;
        case 'h':
            usage();
        case 'V':
            copyright();
            return false;
        case 'B':
            myhost_ = arg;
            break;
        case 'Z':
            ssl_cipher_ = arg;
            break;
        case 'f':
            set_protocol(arg);
            break;
        default:
            usage();
        }
    }
    if (status != VKR_STATUS_EOF)
        usage();
    return true;
}

// The URL after the options, and the settings as they work together.
void meter::check_arguments(const vkr_getopt_state *opt, int argc)
{
    if (opt->ind != argc - 1) {
        std::fprintf(stderr, "%s: wrong number of arguments\n", progname_);
        usage();
    }
    if (method_ == method_kind::none)
        method_ = method_kind::get;
    if (!parse_url(opt->argv[opt->ind])) {
        std::fprintf(stderr, "%s: invalid URL\n", progname_);
        usage();
    }
    // No slot at all would leave nothing to poll: refuse 0 like any value
    // out of range.
    if (concurrency_ < 1 || concurrency_ > max_concurrency) {
        std::fprintf(stderr, "%s: Invalid Concurrency [Range 1..%d]\n", progname_, max_concurrency);
        usage();
    }
    if (concurrency_ > requests_) {
        std::fprintf(stderr,
                     "%s: Cannot use concurrency level greater than total number of requests\n",
                     progname_);
        usage();
    }
    if (heartbeatres_ && requests_ > 150)
        heartbeatres_ = std::max(requests_ / 10, 100);
    else
        heartbeatres_ = 0;
}

void meter::set_body_method(method_kind kind, const char *file, const char *mixed)
{
    if (method_ != method_kind::none)
        err(mixed);
    open_postfile(file);
    method_ = kind;
    send_body_ = true;
}

void meter::add_header(const char *arg)
{
    hdrs_ = vkr_pstrcat(cntxt_, hdrs_, arg, "\r\n", nullptr);
    if (strncasecmp(arg, "Host:", 5) == 0)
        opt_host_ = true;
    else if (strncasecmp(arg, "Accept:", 7) == 0)
        opt_accept_ = true;
    else if (strncasecmp(arg, "User-Agent:", 11) == 0)
        opt_useragent_ = true;
}

// HOST[:PORT]
void meter::set_proxy(const char *arg)
{
    const char *colon = std::strchr(arg, ':');
    if (colon) {
        proxyhost_ = vkr_pstrmemdup(cntxt_, arg, static_cast<size_t>(colon - arg));
        proxyport_ = to_int(colon + 1);
    } else {
        proxyhost_ = vkr_pstrdup(cntxt_, arg);
        proxyport_ = 0;
    }
    isproxy_ = true;
}

// An unknown name leaves the protocol as it was.
void meter::set_protocol(const char *arg)
{
    if (strncasecmp(arg, "ALL", 3) == 0)
        protocol_ = tls_protocol::all;
    else if (strncasecmp(arg, "SSL2", 4) == 0)
        protocol_ = tls_protocol::ssl2;
    else if (strncasecmp(arg, "SSL3", 4) == 0)
        protocol_ = tls_protocol::ssl3;
    else if (strncasecmp(arg, "TLS1.1", 6) == 0)
        protocol_ = tls_protocol::tls1_1;
    else if (strncasecmp(arg, "TLS1.2", 6) == 0)
        protocol_ = tls_protocol::tls1_2;
    else if (strncasecmp(arg, "TLS1", 4) == 0)
        protocol_ = tls_protocol::tls1;
}

int meter::main(int argc, const char *const *argv)
{
    if (argc > 0 && argv[0])
        progname_ = argv[0];
    const vk_tool::long_option option = vk_tool::find_long_option(argc, argv, option_letters);
    switch (option.kind) {
    case vk_tool::long_kind::none:
        break;
    case vk_tool::long_kind::help:
        usage(stdout, 0);
    case vk_tool::long_kind::version:
        copyright();
        return 0;
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown(vkr_filepath_name_get(progname_), option.word);
        usage();
    }
    vkr_getopt_state *opt = nullptr;
    vkr_getopt_init(&opt, cntxt_, argc, argv);
    if (!parse_options(opt))
        return 0;
    check_arguments(opt, argc);

    make_tls_context();
    build_request_head();

    vkr_signal(SIGPIPE, SIG_IGN);
    copyright();
    test();
    return 0;
}

// ---------------------------------------------------------------- engine

void meter::set_polled_events(bench_connection *c, int16_t new_reqevents)
{
    // Changes what the slot waits for. A registered entry is taken out and added again with the
    // new events, and 0 leaves it out. The removal has to come before reqevents is overwritten,
    // because the old value tells whether the entry is registered.
    if (c->poll_entry.reqevents == new_reqevents)
        return;
    vkr_status rv;
    if (c->poll_entry.reqevents != 0) {
        rv = vkr_pollset_remove(readbits_, &c->poll_entry);
        if (rv != VKR_SUCCESS)
            vkr_err("vkr_pollset_remove()", rv);
    }
    c->poll_entry.reqevents = new_reqevents;
    if (new_reqevents != 0) {
        rv = vkr_pollset_add(readbits_, &c->poll_entry);
        if (rv != VKR_SUCCESS)
            vkr_err("vkr_pollset_add()", rv);
    }
}

void meter::set_conn_state(bench_connection *c, conn_state state)
{
    // Indexed by conn_state. A connecting socket becomes writable when the connect settles; the
    // later states wait for input. The handshake overrides this entry through set_polled_events()
    // when TLS needs something else.
    static constexpr int16_t events_of[] = {0, VKR_POLLOUT, VKR_POLLIN, VKR_POLLIN};
    c->state = state;
    set_polled_events(c, events_of[static_cast<int>(state)]);
}

// Take the slot's socket out of the pollset and close it (and its TLS
// session). Events already polled for it are ignored from now on.
void meter::drop_socket(bench_connection *c, bool shutdown_tls)
{
    // The order matters: the entry leaves the pollset while the socket is still open, and TLS is
    // shut down while it can still write to the socket. The session's BIO does not own the
    // descriptor, so the socket is closed separately. The error queue is cleared because all
    // connections in the thread share it.
    set_conn_state(c, conn_state::idle);
    if (c->tls) {
        if (shutdown_tls)
            SSL_shutdown(c->tls);
        SSL_free(c->tls);
        c->tls = nullptr;
        ERR_clear_error();
    }
    if (c->socket) {
        vkr_socket_close(c->socket);
        c->socket = nullptr;
    }
    c->generation++;
}

void meter::start_connect(bench_connection *c)
{
    if (started_ >= requests_)
        return;
    if (c->socket)
        drop_socket(c, false);

    c->bytes_read = 0;
    c->body_read = 0;
    c->keepalive_ok = false;
    c->header_fill = 0;
    c->header_done = false;
    c->write_left = 0;
    c->reused = false;
    c->in_flight = false;
    c->failed = false;
    if (c->pool) {
        vkr_pool_clear(c->pool);
    } else {
        vkr_status rv = vkr_pool_create(&c->pool, cntxt_);
        if (rv != VKR_SUCCESS)
            vkr_err("vkr_pool_create", rv);
    }

    vkr_status rv =
        vkr_socket_create(&c->socket, destsa_->family, SOCK_STREAM, VKR_PROTO_TCP, c->pool);
    if (rv != VKR_SUCCESS)
        vkr_err("socket", rv);
    if (mysa_) {
        rv = vkr_socket_bind(c->socket, mysa_);
        if (rv != VKR_SUCCESS)
            vkr_err("bind", rv);
    }
    c->poll_entry.p = c->pool;
    c->poll_entry.desc_type = VKR_POLL_SOCKET;
    c->poll_entry.reqevents = 0;
    c->poll_entry.rtnevents = 0;
    c->poll_entry.desc.s = c->socket;
    c->poll_entry.client_data = c;

    rv = vkr_socket_opt_set(c->socket, VKR_SO_NONBLOCK, 1);
    if (rv != VKR_SUCCESS)
        vkr_err("socket nonblock", rv);
    if (windowsize_ != 0) {
        rv = vkr_socket_opt_set(c->socket, VKR_SO_SNDBUF, windowsize_);
        if (rv != VKR_SUCCESS && !vkr_status_is_not_implemented(rv))
            vkr_err("socket send buffer", rv);
        rv = vkr_socket_opt_set(c->socket, VKR_SO_RCVBUF, windowsize_);
        if (rv != VKR_SUCCESS && !vkr_status_is_not_implemented(rv))
            vkr_err("socket receive buffer", rv);
    }

    c->t_start = lasttime_ = vkr_time_now();
    // A request that fails before a stage was reached measures 0 there.
    c->t_connected = c->t_write_end = c->t_read_begin = c->t_start;

    if (is_ssl_) {
        c->tls = SSL_new(ssl_ctx_);
        if (!c->tls) {
            BIO_printf(bio_err, "SSL_new failed.\n");
            ERR_print_errors(bio_err);
            std::exit(1);
        }
        vkr_os_sock fd = -1;
        vkr_os_sock_get(&fd, c->socket);
        BIO *bio = BIO_new_socket(fd, BIO_NOCLOSE);
        if (!bio) {
            BIO_printf(bio_err, "SSL_new failed.\n");
            ERR_print_errors(bio_err);
            std::exit(1);
        }
        SSL_set_bio(c->tls, bio, bio);
        SSL_set_connect_state(c->tls);
        if (!is_ip_literal(hostname_))
            SSL_set_tlsext_host_name(c->tls, hostname_);
        if (verbosity_ > 3) {
            BIO_set_callback_ex(bio, ssl_print_cb);
            BIO_set_callback_arg(bio, reinterpret_cast<char *>(bio_err));
        }
    }

    rv = vkr_socket_connect(c->socket, destsa_);
    if (rv == VKR_SUCCESS) {
        connected(c);
    } else if (rv == EINPROGRESS || rv == EALREADY) {
        set_conn_state(c, conn_state::connecting);
        c->write_left = 0;
    } else {
        connect_failed(c, rv);
    }
}

void meter::connect_failed(bench_connection *c, vkr_status rv)
{
    drop_socket(c, false);
    err_conn_++;
    // bad_ counts failures of other kinds too. The limit also ends the mutual calls between this
    // method and start_connect() when connects fail immediately, so the recursion stays shallow.
    if (bad_++ > 10) {
        std::fprintf(stderr, "\nTest aborted after 10 failures\n\n");
        vkr_err("vkr_socket_connect()", rv);
    }
    start_connect(c);
}

// Any event on a connecting socket settles the connect: asking again
// reports success or the reason it failed.
void meter::finish_connect(bench_connection *c)
{
    vkr_status rv = vkr_socket_connect(c->socket, destsa_);
    if (rv == VKR_SUCCESS)
        connected(c);
    else if (rv != EINPROGRESS && rv != EALREADY)
        connect_failed(c, rv);
}

void meter::connected(bench_connection *c)
{
    // The state is set before the next step, because the handshake may ask for other events and a
    // later state change would undo that.
    set_conn_state(c, conn_state::connected);
    if (c->tls)
        ssl_proceed_handshake(c);
    else
        write_request(c);
}

void print_cert(BIO *bio, X509 *cert)
{
    char buf[1024];
    // X.509 stores the version counting from zero, so a version 3 certificate holds 2.
    BIO_printf(bio, "Certificate version: %ld\n", X509_get_version(cert) + 1);
    BIO_printf(bio, "Valid from: ");
    ASN1_TIME_print(bio, X509_get0_notBefore(cert));
    BIO_printf(bio, "\n");
    BIO_printf(bio, "Valid to  : ");
    ASN1_TIME_print(bio, X509_get0_notAfter(cert));
    BIO_printf(bio, "\n");
    // The get0 functions lend their result, so neither the key nor the dates are freed here.
    EVP_PKEY *pk = X509_get0_pubkey(cert);
    BIO_printf(bio, "Public key is %d bits\n", pk ? EVP_PKEY_get_bits(pk) : 0);
    X509_NAME_oneline(X509_get_issuer_name(cert), buf, sizeof(buf));
    BIO_printf(bio, "The issuer name is %s\n", buf);
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
    BIO_printf(bio, "The subject name is %s\n", buf);
    BIO_printf(bio, "Extension Count: %d\n", X509_get_ext_count(cert));
}

// Prints the details of one handshake when the verbosity is 2 or more, for each new connection.
// Certificates go to stdout, the cipher and session data to stderr.
void meter::ssl_print_info(bench_connection *c)
{
    BIO_printf(bio_err, "\n");
    STACK_OF(X509) *sk = SSL_get_peer_cert_chain(c->tls);
    // On the client side entry 0 of the chain is the server's own certificate, which is printed
    // separately below, so the loop starts at 1.
    if (sk)
        for (int i = 1; i < sk_X509_num(sk); i++)
            print_cert(bio_out, sk_X509_value(sk, i));
    X509 *cert = SSL_get0_peer_certificate(c->tls);
    if (cert) {
        BIO_printf(bio_out, "Peer certificate\n");
        print_cert(bio_out, cert);
    } else {
        BIO_printf(bio_out, "Anon DH\n");
    }
    const SSL_CIPHER *ci = SSL_get_current_cipher(c->tls);
    int alg_bits = 0;
    BIO_printf(bio_err, "Transport Protocol      :%s\n", SSL_get_version(c->tls));
    BIO_printf(bio_err, "Cipher Suite Protocol   :%s\n", SSL_CIPHER_get_version(ci));
    BIO_printf(bio_err, "Cipher Suite Name       :%s\n", SSL_CIPHER_get_name(ci));
    int secret_bits = SSL_CIPHER_get_bits(ci, &alg_bits);
    BIO_printf(bio_err, "Cipher Suite Cipher Bits:%d (%d)\n", secret_bits, alg_bits);
    SSL_SESSION_print(bio_err, SSL_get_session(c->tls));
}

void meter::ssl_proceed_handshake(bench_connection *c)
{
    for (;;) {
        // SSL_get_error() also looks at the thread's error queue, so an entry left by another
        // connection could make this result look like a failure.
        ERR_clear_error();
        int ret = SSL_do_handshake(c->tls);
        int ecode = SSL_get_error(c->tls, ret);
        switch (ecode) {
        case SSL_ERROR_NONE: {
            if (verbosity_ >= 2)
                ssl_print_info(c);
            // Filled once for the report. A typical value is
            // "TLSv1.2,ECDHE-RSA-AES256-GCM-SHA384,2048,256": protocol, cipher, bits of the
            // certificate key and bits of the cipher.
            if (!ssl_info_) {
                const SSL_CIPHER *ci = SSL_get_current_cipher(c->tls);
                X509 *cert = SSL_get0_peer_certificate(c->tls);
                EVP_PKEY *pk = cert ? X509_get0_pubkey(cert) : nullptr;
                ssl_info_ = vkr_psprintf(cntxt_, "%s,%s,%d,%d", SSL_get_version(c->tls),
                                         SSL_CIPHER_get_name(ci), pk ? EVP_PKEY_get_bits(pk) : 0,
                                         SSL_CIPHER_get_bits(ci, nullptr));
            }
            // The request goes out straight after the handshake, without another round through the
            // poll.
            write_request(c);
            return;
        }
        // The handshake can pause here many times. The state stays connected, and the main loop
        // calls this method again while SSL_in_init() holds.
        case SSL_ERROR_WANT_READ:
            set_polled_events(c, VKR_POLLIN);
            return;
        case SSL_ERROR_WANT_WRITE:
            // Wait for room rather than spin on a full socket.
            set_polled_events(c, VKR_POLLOUT);
            return;
        default:
            // The handshake cannot go on (protocol or system error, or a
            // request this client cannot answer): the connection failed.
            BIO_printf(bio_err, "SSL handshake failed (%d).\n", ecode);
            ERR_print_errors(bio_err);
            // The failed connection still gets a sample in close_connection() and so uses up one
            // of the requests. failed has to be set before that call, which otherwise would
            // compare a body length that never came and send a TLS shutdown.
            bad_++;
            err_conn_++;
            c->failed = true;
            close_connection(c);
            return;
        }
    }
}

void meter::write_request(bench_connection *c)
{
    if (c->write_left == 0 && started_ >= requests_) {
        // Nothing left to send on this connection: let it go, the slot
        // stays idle. A request already begun is sent whole.
        drop_socket(c, c->tls && !SSL_in_init(c->tls));
        return;
    }
    vkr_time now;
    for (;;) {
        now = lasttime_ = vkr_time_now();
        if (c->write_left == 0) {
            vkr_socket_timeout_set(c->socket, 0);
            c->t_connected = now;
            c->written = 0;
            c->write_left = request_total_;
            // A request counts from its first byte, so that no slot begins
            // one while the others finish theirs past -n.
            started_++;
            c->in_flight = true;
        } else if (now > c->t_connected + vkrtimeout_) {
            std::printf("Send request timed out!\n");
            epipe_++;
            c->failed = true;
            close_connection(c);
            return;
        }
        size_t sent = 0;
        const char *from = request_ + c->written;
        if (c->tls) {
            ERR_clear_error();
            const int want = static_cast<int>(std::min<uint64_t>(c->write_left, INT_MAX));
            int e = SSL_write(c->tls, from, want);
            if (e == want) {
                sent = static_cast<size_t>(e);
            } else {
                int ecode = SSL_get_error(c->tls, e);
                if (ecode != SSL_ERROR_WANT_WRITE && ecode != SSL_ERROR_WANT_READ) {
                    if (dropped_while_idle(c))
                        return;
                    BIO_printf(bio_err, "SSL write failed - closing connection\n");
                    ERR_print_errors(bio_err);
                    epipe_++;
                    c->failed = true;
                    close_connection(c);
                    return;
                }
                // Not sent yet: the same bytes go again on the next pass.
            }
        } else {
            sent = static_cast<size_t>(c->write_left);
            vkr_status rv = vkr_socket_send(c->socket, from, &sent);
            if (rv != VKR_SUCCESS && !vkr_status_is_eagain(rv)) {
                if (dropped_while_idle(c))
                    return;
                epipe_++;
                std::printf("Send request failed!\n");
                c->failed = true;
                close_connection(c);
                return;
            }
        }
        totalposted_ += static_cast<int64_t>(sent);
        c->written += sent;
        c->write_left -= sent;
        if (c->write_left == 0)
            break;
    }
    c->t_write_end = lasttime_ = vkr_time_now();
    set_conn_state(c, conn_state::reading);
}

void meter::progress()
{
    // Has to run after store_sample(), which raises done_; each multiple of the step is then
    // reported once.
    if (heartbeatres_ && done_ % heartbeatres_ == 0) {
        std::fprintf(stderr, "Completed %d requests\n", done_);
        std::fflush(stderr);
    }
}

void meter::store_sample(bench_connection *c)
{
    // Callers check done_ < requests_ first, since the array has no room beyond that.
    bench_sample &s = stats_[done_++];
    s.start_time = c->t_start;
    // When no answer byte came, t_read_begin still equals t_start and lies before t_write_end; the
    // negative difference is stored as 0.
    s.wait_time = floor0(c->t_read_begin - c->t_write_end);
    s.connect_time = floor0(c->t_connected - c->t_start);
    s.total_time = floor0(c->t_done - c->t_start);
    c->in_flight = false;
}

// A request that ends without a sample gives its place back, so that
// another attempt can still complete the run.
void meter::forget_request(bench_connection *c)
{
    if (c->in_flight) {
        started_--;
        c->in_flight = false;
    }
}

void meter::close_connection(bench_connection *c)
{
    // Decides between a retry and a result. All three conditions are needed: no answer byte, a
    // reused connection, and no failure counted already. On a retry neither a sample nor an error
    // is recorded.
    if (c->bytes_read == 0 && c->reused && !c->failed) {
        // The server closed a kept-alive connection before answering: no
        // request happened; it goes again on a new connection.
        forget_request(c);
    } else {
        if (!c->failed) {
            // end_of_response() has already raised good_, so 1 marks the first good answer, whose
            // length becomes the reference. A differing length counts as a failure, but the
            // request still gets its sample.
            if (good_ == 1)
                doclen_ = c->body_read;
            else if (c->body_read != doclen_) {
                bad_++;
                err_length_++;
            }
        }
        // Connections that finish after the last wanted sample are closed without being recorded,
        // which keeps stats_ within its size.
        if (done_ < requests_) {
            c->t_done = lasttime_ = vkr_time_now();
            store_sample(c);
            progress();
        }
        c->in_flight = false;
    }
    drop_socket(c, c->tls && !c->failed);
    // The slot goes on with a new connection by itself, and start_connect() does nothing once all
    // requests are out. Callers must treat the slot as changed when this method returns.
    start_connect(c);
}

// A kept-alive connection that fails before any byte of the answer came
// was closed by the server while idle (a reset and a broken pipe say the
// same as an end of stream): the request goes again on a new connection.
bool meter::dropped_while_idle(bench_connection *c)
{
    if (!c->reused || c->bytes_read != 0)
        return false;
    // failed is still false here, so close_connection() takes its retry branch. After a true
    // result the caller has to return at once, as the slot may already hold a new socket.
    close_connection(c);
    return true;
}

// The server ended the stream: the response is complete as it stands.
void meter::end_of_response(bench_connection *c)
{
    // An end of stream before any byte on a reused connection is not an answer and must not count
    // as good, or it could set the reference length to 0.
    if (!(c->bytes_read == 0 && c->reused))
        good_++;
    close_connection(c);
}

// TLS may hold decrypted bytes the socket no longer signals: read until
// the session has none left or the slot has moved on.
void meter::read_connection(bench_connection *c)
{
    while (read_once(c) && c->tls && SSL_pending(c->tls) > 0) {
    }
}

// One receive. True when bytes were taken and the slot still reads on the
// same connection, so that another receive may follow.
bool meter::read_once(bench_connection *c)
{
    // Remembered because the calls below can close the socket and open another in the same slot.
    // Comparing the two values at the end tells the caller whether it may go on reading.
    const uint32_t generation = c->generation;
    // Capacity on the way in, number of bytes received on the way out.
    size_t r = sizeof(buffer_);
    if (c->tls) {
        ERR_clear_error();
        int n = SSL_read(c->tls, buffer_, static_cast<int>(r));
        if (n <= 0) {
            int ecode = SSL_get_error(c->tls, n);
            unsigned long reason = ecode == SSL_ERROR_SSL ? ERR_GET_REASON(ERR_peek_error()) : 0;
            if (ecode == SSL_ERROR_ZERO_RETURN ||
                (ecode == SSL_ERROR_SYSCALL && n == 0 && c->bytes_read > 0) ||
                (ecode == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                // A close without close_notify ends the response like a
                // plain end of stream.
                ERR_clear_error();
                end_of_response(c);
                return false;
            }
            // No complete TLS record has arrived yet; the slot keeps its state and waits for the
            // next event.
            if (ecode == SSL_ERROR_WANT_READ || ecode == SSL_ERROR_WANT_WRITE)
                return false;
            if (dropped_while_idle(c))
                return false;
            BIO_printf(bio_err, "SSL read failed (%d) - closing connection\n", ecode);
            ERR_print_errors(bio_err);
            err_recv_++;
            bad_++;
            c->failed = true;
            close_connection(c);
            return false;
        }
        r = static_cast<size_t>(n);
    } else {
        vkr_status rv = vkr_socket_recv(c->socket, buffer_, &r);
        if (vkr_status_is_eagain(rv))
            return false;
        if (rv == VKR_STATUS_EOF && r == 0) {
            end_of_response(c);
            return false;
        }
        if (rv != VKR_SUCCESS) {
            if (dropped_while_idle(c))
                return false;
            err_recv_++;
            // With -r the request counts as failed and the slot carries on. Without it the program
            // ends below with the status of the receive.
            if (recverrok_) {
                bad_++;
                c->failed = true;
                close_connection(c);
                if (verbosity_ >= 1) {
                    char buf[120];
                    std::fprintf(stderr, "%s: %s (%d)\n", "vkr_socket_recv",
                                 vkr_strerror(rv, buf, sizeof(buf)), rv);
                }
                return false;
            }
            vkr_err("vkr_socket_recv", rv);
        }
    }

    totalread_ += static_cast<int64_t>(r);
    // The first byte of a response ends the waiting time, which began when the request was fully
    // written.
    if (c->bytes_read == 0)
        c->t_read_begin = vkr_time_now();
    c->bytes_read += r;

    if (c->header_done) {
        c->body_read += static_cast<int64_t>(r);
        totalbread_ += static_cast<int64_t>(r);
    } else {
        // Only as much as fits is kept for the head search, and the rest is passed on as a count.
        // With an empty head buffer and 8192 bytes received, 2047 are copied and 6145 are only
        // counted. Bytes go uncopied only when the buffer is full, and then parse_head() either
        // finds the end of the head or gives the response up.
        const size_t space = static_cast<size_t>(head_capacity - c->header_fill);
        const size_t tocopy = std::min(space, r);
        std::memcpy(c->header_buf + c->header_fill, buffer_, tocopy);
        c->header_fill += static_cast<int>(tocopy);
        c->header_buf[c->header_fill] = '\0';
        if (verbosity_ >= 2)
            std::printf("LOG: header received:\n%s\n", c->header_buf);
        parse_head(c, r, tocopy);
        if (!c->header_done)
            return c->generation == generation; // waiting for more, or moved on
    }

    if (c->keepalive_ok && c->body_read >= c->content_length) {
        // Complete response on a reusable connection.
        good_++;
        if (good_ == 1)
            doclen_ = c->body_read;
        else if (c->body_read != doclen_) {
            bad_++;
            err_length_++;
        }
        // The same bookkeeping as in close_connection(), done here because the connection stays
        // open. doneka_ counts only requests that finish this way.
        if (done_ < requests_) {
            c->t_done = vkr_time_now();
            store_sample(c);
            doneka_++;
            progress();
        }
        // Prepares the slot for the next response. All of this has to happen before
        // write_request(), which may already fail and then consults reused, bytes_read and failed.
        c->in_flight = false;
        c->keepalive_ok = false;
        c->content_length = 0;
        c->header_done = false;
        c->header_fill = 0;
        c->bytes_read = 0;
        c->body_read = 0;
        c->failed = false;
        c->reused = true;
        // The next request's clock starts now, and the later stages start at the same value so
        // that a stage never reached measures 0.
        c->t_start = c->t_connected = lasttime_ = vkr_time_now();
        c->t_write_end = c->t_read_begin = c->t_start;
        write_request(c);
    }
    // write_request() may have dropped the socket or opened a new one. A changed generation stops
    // the caller from reading the new connection on behalf of the old event.
    return c->generation == generation && c->state == conn_state::reading;
}

// Look for the end of the response head in what has arrived so far and,
// once it is there, take what the report and keep-alive need from it.
void meter::parse_head(bench_connection *c, size_t received, size_t copied)
{
    char *s = std::strstr(c->header_buf, "\r\n\r\n");
    size_t l = 4;
    if (!s) {
        s = std::strstr(c->header_buf, "\n\n");
        l = 2;
    }
    if (!s) {
        if (c->header_fill < head_capacity)
            return;
        // The head does not fit: a bad response and a failed request,
        // which counts against -n like any other; the slot starts over.
        err_response_++;
        if (bad_++ > 10)
            err("\nTest aborted after 10 failures\n\n");
        c->failed = true;
        close_connection(c);
        return;
    }
    const size_t head_len = static_cast<size_t>(s - c->header_buf);
    const int64_t after_head =
        static_cast<int64_t>(static_cast<size_t>(c->header_fill) - head_len - l) +
        static_cast<int64_t>(received - copied);
    *s = '\0';
    const char *head = c->header_buf;

    if (good_ == 0) {
        const char *p = std::strstr(head, "Server:");
        if (p) {
            p += 7;
            if (*p)
                ++p;
            size_t i = 0;
            while (i < servername_room - 1 && static_cast<unsigned char>(p[i]) > ' ' &&
                   static_cast<unsigned char>(p[i]) <= 0x7E) {
                servername_[i] = p[i];
                ++i;
            }
            servername_[i] = '\0';
        }
    }

    char respcode[4] = "500";
    const char *p = std::strstr(head, "HTTP");
    if (p && std::strlen(p) > 9) {
        size_t i = 0;
        for (; i < 3 && p[9 + i]; ++i)
            respcode[i] = p[9 + i];
        respcode[i] = '\0';
    }
    if (respcode[0] != '2') {
        err_response_++;
        if (verbosity_ >= 2)
            std::printf("WARNING: Response code not 2xx (%s)\n", respcode);
    } else if (verbosity_ >= 3) {
        std::printf("LOG: Response code = %s\n", respcode);
    }
    c->header_done = true;

    if (keepalive_ && (std::strstr(head, "Keep-Alive") || std::strstr(head, "keep-alive"))) {
        c->keepalive_ok = true;
        c->content_length = 0;
        const char *cl = find_header(head, "Content-Length:");
        if (cl && method_ != method_kind::head) {
            cl += 15;
            while (*cl == ' ' || *cl == '\t')
                ++cl;
            int64_t v = 0;
            while (*cl >= '0' && *cl <= '9' && v < INT64_MAX / 10 - 9)
                v = v * 10 + (*cl++ - '0');
            c->content_length = v;
        }
    }
    c->body_read += after_head;
    totalbread_ += after_head;
}

void meter::test()
{
    if (!use_html_) {
        std::printf("Benchmarking %s ", hostname_);
        if (isproxy_)
            std::printf("[through %s:%d] ", proxyhost_, proxyport_);
        std::printf("(be patient)%s", heartbeatres_ ? "\n" : "...");
        std::fflush(stdout);
    }

    con_ = static_cast<bench_connection *>(
        std::calloc(static_cast<size_t>(concurrency_), sizeof(bench_connection)));
    stats_ = static_cast<bench_sample *>(
        std::calloc(static_cast<size_t>(requests_), sizeof(bench_sample)));
    if (!con_ || !stats_)
        err("Cannot allocate memory for result statistics");
    vkr_status rv = vkr_pollset_create(&readbits_, static_cast<uint32_t>(concurrency_), cntxt_,
                                       VKR_POLLSET_NOCOPY | VKR_POLLSET_WAKEABLE);
    if (rv != VKR_SUCCESS)
        vkr_err("vkr_pollset_create failed", rv);

    finish_request();

    start_ = lasttime_ = vkr_time_now();
    stoptime_ = tlimit_ ? start_ + static_cast<vkr_time>(tlimit_) * VKR_USEC_PER_SEC : INT64_MAX;
    wake_pollset = readbits_;
    vkr_signal_ex(SIGINT, on_interrupt, 0);

    for (int i = 0; i < concurrency_; i++) {
        con_[i].slot = i;
        start_connect(&con_[i]);
    }

    do {
        int32_t n = 0;
        const vkr_pollfd *pollresults = nullptr;
        for (;;) {
            if (interrupted)
                output_results(SIGINT);
            vkr_interval_time timeout = vkrtimeout_;
            const vkr_time now = vkr_time_now();
            if (tlimit_ && stoptime_ - now < timeout)
                timeout = std::max<vkr_time>(stoptime_ - now, 0);
            rv = vkr_pollset_poll(readbits_, timeout, &n, &pollresults);
            if (rv == VKR_STATUS_INTERRUPTED)
                continue;
            // The time limit, not the server, ended the wait.
            if (rv == VKR_STATUS_TIMEOUT && tlimit_ && vkr_time_now() >= stoptime_) {
                lasttime_ = vkr_time_now();
                n = 0;
                break;
            }
            if (rv != VKR_SUCCESS)
                vkr_err("vkr_pollset_poll", rv);
            break;
        }
        for (int i = 0; i < n; i++) {
            auto *c = static_cast<bench_connection *>(pollresults[i].client_data);
            const int16_t rtnev = pollresults[i].rtnevents;
            if (c->state == conn_state::idle)
                continue;
            if (c->state == conn_state::connecting) {
                finish_connect(c);
                continue;
            }
            if (c->state == conn_state::connected && c->tls && SSL_in_init(c->tls)) {
                ssl_proceed_handshake(c);
                continue;
            }
            const uint32_t generation = c->generation;
            if (rtnev & (VKR_POLLIN | VKR_POLLPRI | VKR_POLLHUP)) {
                read_connection(c);
                if (c->generation != generation || c->state == conn_state::idle)
                    continue;
            }
            if (rtnev & (VKR_POLLERR | VKR_POLLNVAL)) {
                // A receive reports a pending socket error (a reset, say)
                // once the bytes that came before it are read.
                while (read_once(c)) {
                }
                if (c->generation != generation || c->state == conn_state::idle)
                    continue;
                // A failed request like any other: it was sent and counts.
                bad_++;
                err_except_++;
                c->failed = true;
                close_connection(c);
                continue;
            }
            if (rtnev & VKR_POLLOUT)
                write_request(c);
        }
    } while (lasttime_ < stoptime_ && done_ < requests_);

    if (heartbeatres_)
        std::fprintf(stderr, "Finished %d requests\n", done_);
    else
        std::printf("..done\n");

    if (use_html_)
        output_html_results();
    else
        output_results(0);
}

// ---------------------------------------------------------------- reports

bool by_connect(const bench_sample &a, const bench_sample &b)
{
    return a.connect_time < b.connect_time;
}

bool by_processing(const bench_sample &a, const bench_sample &b)
{
    return a.total_time - a.connect_time < b.total_time - b.connect_time;
}

bool by_wait(const bench_sample &a, const bench_sample &b) { return a.wait_time < b.wait_time; }

bool by_total(const bench_sample &a, const bench_sample &b) { return a.total_time < b.total_time; }

// Expects the samples sorted by the same value that the function extracts, and n of at least 1.
// Five samples give the one at index 2; four give the mean of indexes 1 and 2, cut to a whole
// number, so 10 and 15 give 12.
template <typename Value>
int64_t median_of(const bench_sample *s, int n, Value value)
{
    if (n % 2)
        return value(s[n / 2]);
    return (value(s[n / 2 - 1]) + value(s[n / 2])) / 2;
}

// Compares the distance between mean and median with the standard deviation, all in milliseconds.
// With a deviation of 5, a distance of 12 prints the error, 7 the warning and 4 nothing. A single
// sample has distance 0 and deviation 0 and stays silent.
void print_sanity(const char *what, int64_t mean, int64_t median, double sd)
{
    double d = static_cast<double>(mean) - static_cast<double>(median);
    if (d < 0)
        d = -d;
    if (d > 2 * sd)
        std::printf("ERROR: The median and mean for %s are more than twice the standard\n"
                    "       deviation apart. These results are NOT reliable.\n",
                    what);
    else if (d > sd)
        std::printf("WARNING: The median and mean for %s are not within a normal deviation\n"
                    "        These results are probably not that reliable.\n",
                    what);
}

void meter::output_results(int sig)
{
    if (sig)
        lasttime_ = vkr_time_now();
    const double timetaken = static_cast<double>(lasttime_ - start_) / 1000000.0;

    std::printf("\n\n");
    std::printf("Server Software:        %s\n", servername_);
    std::printf("Server Hostname:        %s\n", hostname_);
    std::printf("Server Port:            %hu\n", static_cast<unsigned short>(port_));
    if (is_ssl_ && ssl_info_)
        std::printf("SSL/TLS Protocol:       %s\n", ssl_info_);
    std::printf("\n");
    std::printf("Document Path:          %s\n", path_);
    std::printf("Document Length:        %ld bytes\n", static_cast<long>(doclen_));
    std::printf("\n");
    std::printf("Concurrency Level:      %d\n", concurrency_);
    std::printf("Time taken for tests:   %.3f seconds\n", timetaken);
    std::printf("Complete requests:      %d\n", done_);
    std::printf("Failed requests:        %d\n", bad_);
    if (bad_)
        std::printf("   (Connect: %d, Receive: %d, Length: %d, Exceptions: %d)\n", err_conn_,
                    err_recv_, err_length_, err_except_);
    std::printf("Write errors:           %d\n", epipe_);
    if (err_response_)
        std::printf("Non-2xx responses:      %d\n", err_response_);
    if (keepalive_)
        std::printf("Keep-Alive requests:    %d\n", doneka_);
    std::printf("Total transferred:      %ld bytes\n", static_cast<long>(totalread_));
    if (send_body_)
        std::printf("Total body sent:        %ld\n", static_cast<long>(totalposted_));
    std::printf("HTML transferred:       %ld bytes\n", static_cast<long>(totalbread_));

    if (timetaken != 0 && done_) {
        std::printf("Requests per second:    %.2f [#/sec] (mean)\n", done_ / timetaken);
        std::printf("Time per request:       %.3f [ms] (mean)\n",
                    concurrency_ * timetaken * 1000 / done_);
        std::printf("Time per request:       %.3f [ms] (mean, across all concurrent requests)\n",
                    timetaken * 1000 / done_);
        std::printf("Transfer rate:          %.2f [Kbytes/sec] received\n",
                    static_cast<double>(totalread_) / 1024 / timetaken);
        if (send_body_) {
            std::printf("                        %.2f kb/s sent\n",
                        static_cast<double>(totalposted_) / timetaken / 1024);
            std::printf("                        %.2f kb/s total\n",
                        static_cast<double>(totalread_ + totalposted_) / timetaken / 1024);
        }
    }

    if (done_ > 0) {
        int64_t mincon = INT64_MAX, mintot = INT64_MAX, mind = INT64_MAX, minwait = INT64_MAX;
        int64_t maxcon = 0, maxtot = 0, maxd = 0, maxwait = 0;
        int64_t totalcon = 0, total = 0, totald = 0, totalwait = 0;
        for (int i = 0; i < done_; i++) {
            const bench_sample &s = stats_[i];
            const int64_t processing = s.total_time - s.connect_time;
            mincon = std::min(mincon, s.connect_time);
            mind = std::min(mind, processing);
            minwait = std::min(minwait, s.wait_time);
            mintot = std::min(mintot, s.total_time);
            maxcon = std::max(maxcon, s.connect_time);
            maxd = std::max(maxd, processing);
            maxwait = std::max(maxwait, s.wait_time);
            maxtot = std::max(maxtot, s.total_time);
            totalcon += s.connect_time;
            totald += processing;
            totalwait += s.wait_time;
            total += s.total_time;
        }
        const int64_t meancon = totalcon / done_;
        const int64_t meand = totald / done_;
        const int64_t meanwait = totalwait / done_;
        const int64_t meantot = total / done_;

        double sdcon = 0, sdd = 0, sdwait = 0, sdtot = 0;
        for (int i = 0; i < done_; i++) {
            const bench_sample &s = stats_[i];
            double a;
            a = static_cast<double>(s.connect_time - meancon);
            sdcon += a * a;
            a = static_cast<double>(s.total_time - s.connect_time - meand);
            sdd += a * a;
            a = static_cast<double>(s.wait_time - meanwait);
            sdwait += a * a;
            a = static_cast<double>(s.total_time - meantot);
            sdtot += a * a;
        }
        if (done_ > 1) {
            sdcon = std::sqrt(sdcon / (done_ - 1));
            sdd = std::sqrt(sdd / (done_ - 1));
            sdwait = std::sqrt(sdwait / (done_ - 1));
            sdtot = std::sqrt(sdtot / (done_ - 1));
        } else {
            sdcon = sdd = sdwait = sdtot = 0;
        }

        bench_sample *const first = stats_, *const last = stats_ + done_;
        std::sort(first, last, by_connect);
        int64_t medcon =
            median_of(stats_, done_, [](const bench_sample &s) { return s.connect_time; });
        std::sort(first, last, by_processing);
        int64_t medd = median_of(
            stats_, done_, [](const bench_sample &s) { return s.total_time - s.connect_time; });
        std::sort(first, last, by_wait);
        int64_t medwait =
            median_of(stats_, done_, [](const bench_sample &s) { return s.wait_time; });
        std::sort(first, last, by_total);
        int64_t medtot =
            median_of(stats_, done_, [](const bench_sample &s) { return s.total_time; });

        mincon = to_ms(mincon);
        mind = to_ms(mind);
        minwait = to_ms(minwait);
        mintot = to_ms(mintot);
        const int64_t mmeancon = to_ms(meancon), mmeand = to_ms(meand), mmeanwait = to_ms(meanwait),
                      mmeantot = to_ms(meantot);
        medcon = to_ms(medcon);
        medd = to_ms(medd);
        medwait = to_ms(medwait);
        medtot = to_ms(medtot);
        maxcon = to_ms(maxcon);
        maxd = to_ms(maxd);
        maxwait = to_ms(maxwait);
        maxtot = to_ms(maxtot);
        sdcon /= 1000;
        sdd /= 1000;
        sdwait /= 1000;
        sdtot /= 1000;

        if (confidence_) {
            std::printf("              min  mean[+/-sd] median   max\n");
            std::printf("Connect:    %5ld %4ld %5.1f %6ld %7ld\n", static_cast<long>(mincon),
                        static_cast<long>(mmeancon), sdcon, static_cast<long>(medcon),
                        static_cast<long>(maxcon));
            std::printf("Processing: %5ld %4ld %5.1f %6ld %7ld\n", static_cast<long>(mind),
                        static_cast<long>(mmeand), sdd, static_cast<long>(medd),
                        static_cast<long>(maxd));
            std::printf("Waiting:    %5ld %4ld %5.1f %6ld %7ld\n", static_cast<long>(minwait),
                        static_cast<long>(mmeanwait), sdwait, static_cast<long>(medwait),
                        static_cast<long>(maxwait));
            std::printf("Total:      %5ld %4ld %5.1f %6ld %7ld\n", static_cast<long>(mintot),
                        static_cast<long>(mmeantot), sdtot, static_cast<long>(medtot),
                        static_cast<long>(maxtot));
            print_sanity("the initial connection time", mmeancon, medcon, sdcon);
            print_sanity("the processing time", mmeand, medd, sdd);
            print_sanity("the waiting time", mmeanwait, medwait, sdwait);
            print_sanity("the total time", mmeantot, medtot, sdtot);
        } else {
            std::printf("              min   avg   max\n");
            std::printf("Connect:    %5ld %5ld%5ld\n", static_cast<long>(mincon),
                        static_cast<long>(mmeancon), static_cast<long>(maxcon));
            std::printf("Processing: %5ld %5ld%5ld\n", static_cast<long>(mintot - mincon),
                        static_cast<long>(mmeantot - mmeancon), static_cast<long>(maxtot - maxcon));
            std::printf("Total:      %5ld %5ld%5ld\n", static_cast<long>(mintot),
                        static_cast<long>(mmeantot), static_cast<long>(maxtot));
        }

        if (percentile_ && done_ > 1) {
            std::printf("\nPercentage of the requests served within a certain time (ms)\n");
            for (int p : percs) {
                if (p <= 0)
                    std::printf(" 0%%  <0> (never)\n");
                else if (p < 100)
                    std::printf("  %d%%  %5ld\n", p,
                                static_cast<long>(to_ms(
                                    stats_[static_cast<int>(static_cast<int64_t>(done_) * p / 100)]
                                        .total_time)));
                else
                    std::printf(" 100%%  %5ld (longest request)\n",
                                static_cast<long>(to_ms(stats_[done_ - 1].total_time)));
            }
        }
        if (csvperc_)
            write_csv();
        if (gnuplot_)
            write_gnuplot();
    }
    std::fflush(stdout);
    if (sig)
        std::exit(1);
}

void meter::write_csv()
{
    // Writes one row for each percentage from 0 to 99, in milliseconds with three decimals.
    // Expects at least one sample and the array sorted by total time.
    FILE *out = std::fopen(csvperc_, "w");
    if (!out) {
        std::perror("Cannot open CSV output file");
        std::exit(1);
    }
    std::fprintf(out, "Percentage served,Time in ms\n");
    for (int i = 0; i < 100; i++) {
        int64_t t;
        if (i == 0) {
            t = stats_[0].total_time;
        } else {
            // Rounds to the nearest index and falls back to the last sample at the end. With 50
            // samples, 25 percent gives 13, and 99 percent gives 50, which is past the end and
            // reads index 49.
            int pos = static_cast<int>(0.5 + i * static_cast<double>(done_) / 100.0);
            t = pos >= done_ ? stats_[done_ - 1].total_time : stats_[pos].total_time;
        }
        std::fprintf(out, "%d,%.3f\n", i, static_cast<double>(t) / 1000.0);
    }
    std::fclose(out);
}

void meter::write_gnuplot()
{
    FILE *out = std::fopen(gnuplot_, "w");
    if (!out) {
        std::perror("Cannot open gnuplot output file");
        std::exit(1);
    }
    std::fprintf(out, "starttime\tseconds\tctime\tdtime\tttime\twait\n");
    char tmstring[VKR_CTIME_LEN];
    for (int i = 0; i < done_; i++) {
        const bench_sample &s = stats_[i];
        // A start time that cannot be formatted leaves an empty first field, so the number of
        // columns stays the same.
        if (vkr_ctime(tmstring, s.start_time) != VKR_SUCCESS)
            tmstring[0] = '\0';
        // The columns are rounded one by one, so they need not add up: 1400 microseconds of
        // connecting and 1400 of processing print as 1 and 1, but their total of 2800 prints as 3.
        std::fprintf(out, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\n", tmstring,
                     static_cast<long>(s.start_time / VKR_USEC_PER_SEC),
                     static_cast<long>(to_ms(s.connect_time)),
                     static_cast<long>(to_ms(s.total_time - s.connect_time)),
                     static_cast<long>(to_ms(s.total_time)), static_cast<long>(to_ms(s.wait_time)));
    }
    std::fclose(out);
}

void meter::output_html_results()
{
    const double timetaken = static_cast<double>(lasttime_ - start_) / 1000000.0;
    const char *tr = trstring_, *td = tdstring_;

    std::printf("\n\n<table %s>\n", tablestring_);
    std::printf("<tr %s><th colspan=2 %s>Server Software:</th><td colspan=2 %s>%s</td></tr>\n", tr,
                td, td, servername_);
    std::printf("<tr %s><th colspan=2 %s>Server Hostname:</th><td colspan=2 %s>%s</td></tr>\n", tr,
                td, td, hostname_);
    std::printf("<tr %s><th colspan=2 %s>Server Port:</th><td colspan=2 %s>%hu</td></tr>\n", tr, td,
                td, static_cast<unsigned short>(port_));
    std::printf("<tr %s><th colspan=2 %s>Document Path:</th><td colspan=2 %s>%s</td></tr>\n", tr,
                td, td, path_);
    std::printf(
        "<tr %s><th colspan=2 %s>Document Length:</th><td colspan=2 %s>%ld bytes</td></tr>\n", tr,
        td, td, static_cast<long>(doclen_));
    std::printf("<tr %s><th colspan=2 %s>Concurrency Level:</th><td colspan=2 %s>%d</td></tr>\n",
                tr, td, td, concurrency_);
    std::printf("<tr %s><th colspan=2 %s>Time taken for tests:</th>"
                "<td colspan=2 %s>%.3f seconds</td></tr>\n",
                tr, td, td, timetaken);
    std::printf("<tr %s><th colspan=2 %s>Complete requests:</th><td colspan=2 %s>%d</td></tr>\n",
                tr, td, td, done_);
    std::printf("<tr %s><th colspan=2 %s>Failed requests:</th><td colspan=2 %s>%d</td></tr>\n", tr,
                td, td, bad_);
    if (bad_)
        std::printf("<tr %s><td colspan=4 %s >   (Connect: %d, Length: %d, Exceptions: %d)"
                    "</td></tr>\n",
                    tr, td, err_conn_, err_length_, err_except_);
    if (err_response_)
        std::printf("<tr %s><th colspan=2 %s>Non-2xx responses:</th>"
                    "<td colspan=2 %s>%d</td></tr>\n",
                    tr, td, td, err_response_);
    if (keepalive_)
        std::printf("<tr %s><th colspan=2 %s>Keep-Alive requests:</th>"
                    "<td colspan=2 %s>%d</td></tr>\n",
                    tr, td, td, doneka_);
    std::printf("<tr %s><th colspan=2 %s>Total transferred:</th>"
                "<td colspan=2 %s>%ld bytes</td></tr>\n",
                tr, td, td, static_cast<long>(totalread_));
    if (send_body_)
        std::printf("<tr %s><th colspan=2 %s>Total body sent:</th>"
                    "<td colspan=2 %s>%ld</td></tr>\n",
                    tr, td, td, static_cast<long>(totalposted_));
    std::printf("<tr %s><th colspan=2 %s>HTML transferred:</th>"
                "<td colspan=2 %s>%ld bytes</td></tr>\n",
                tr, td, td, static_cast<long>(totalbread_));

    if (timetaken != 0) {
        std::printf("<tr %s><th colspan=2 %s>Requests per second:</th>"
                    "<td colspan=2 %s>%.2f</td></tr>\n",
                    tr, td, td, done_ / timetaken);
        std::printf("<tr %s><th colspan=2 %s>Transfer rate:</th>"
                    "<td colspan=2 %s>%.2f kb/s received</td></tr>\n",
                    tr, td, td, static_cast<double>(totalread_) / 1024 / timetaken);
        if (send_body_) {
            std::printf("<tr %s><td colspan=2 %s>&nbsp;</td>"
                        "<td colspan=2 %s>%.2f kb/s sent</td></tr>\n",
                        tr, td, td, static_cast<double>(totalposted_) / 1024 / timetaken);
            std::printf("<tr %s><td colspan=2 %s>&nbsp;</td>"
                        "<td colspan=2 %s>%.2f kb/s total</td></tr>\n",
                        tr, td, td,
                        static_cast<double>(totalread_ + totalposted_) / 1024 / timetaken);
        }
    }

    if (done_ > 0) {
        int64_t mincon = INT64_MAX, mintot = INT64_MAX, maxcon = 0, maxtot = 0;
        int64_t totalcon = 0, total = 0;
        for (int i = 0; i < done_; i++) {
            const bench_sample &s = stats_[i];
            mincon = std::min(mincon, s.connect_time);
            mintot = std::min(mintot, s.total_time);
            maxcon = std::max(maxcon, s.connect_time);
            maxtot = std::max(maxtot, s.total_time);
            totalcon += s.connect_time;
            total += s.total_time;
        }
        mincon = to_ms(mincon);
        mintot = to_ms(mintot);
        maxcon = to_ms(maxcon);
        maxtot = to_ms(maxtot);
        totalcon = to_ms(totalcon);
        total = to_ms(total);
        const int64_t avgcon = totalcon / done_, avgtot = total / done_;

        std::printf("<tr %s><th %s colspan=4>Connnection Times (ms)</th></tr>\n", tr, td);
        std::printf("<tr %s><th %s>&nbsp;</th> <th %s>min</th>   <th %s>avg</th>   "
                    "<th %s>max</th></tr>\n",
                    tr, td, td, td, td);
        std::printf("<tr %s><th %s>Connect:</th><td %s>%5ld</td><td %s>%5ld</td>"
                    "<td %s>%5ld</td></tr>\n",
                    tr, td, td, static_cast<long>(mincon), td, static_cast<long>(avgcon), td,
                    static_cast<long>(maxcon));
        std::printf("<tr %s><th %s>Processing:</th><td %s>%5ld</td><td %s>%5ld</td>"
                    "<td %s>%5ld</td></tr>\n",
                    tr, td, td, static_cast<long>(mintot - mincon), td,
                    static_cast<long>(avgtot - avgcon), td, static_cast<long>(maxtot - maxcon));
        std::printf("<tr %s><th %s>Total:</th><td %s>%5ld</td><td %s>%5ld</td>"
                    "<td %s>%5ld</td></tr>\n",
                    tr, td, td, static_cast<long>(mintot), td, static_cast<long>(avgtot), td,
                    static_cast<long>(maxtot));
    }
    std::printf("</table>\n");
}

} // namespace

int main(int argc, const char *const argv[])
{
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS) {
        std::fputs("vkmeter: cannot initialise the runtime\n", stderr);
        return 1;
    }
    // Registered with atexit because many error paths leave through std::exit() and would not come
    // back here.
    std::atexit(vkr_terminate);
    vkr_pool *pool = nullptr;
    if (vkr_pool_create(&pool, nullptr) != VKR_SUCCESS) {
        std::fputs("vkmeter: cannot create a memory pool\n", stderr);
        return 1;
    }
    // Static: the receive buffer and the request head are large.
    static meter m(pool);
    int status = m.main(argc, argv);
    // The settings and addresses in the meter point into this pool, so it goes only after the run
    // has ended.
    vkr_pool_destroy(pool);
    return status;
}
