// HTTPS: TLS on the listeners marked `https`.
//
// A pair of connection filters sits above the core's network filters: the
// input filter runs the handshake and returns decrypted bytes in every read
// mode the core input filter knows, the output filter encrypts and hands
// ciphertext to "CORE", which keeps its non-blocking writes, set-aside and
// write completion. OpenSSL sees only memory BIOs, so every byte still goes
// through the core's filters. Asked without waiting (a non-blocking
// speculative read) the input filter drives the handshake and decrypts
// only what has arrived, so a connection whose handshake or request head is
// not complete waits in the processing module's poll, not in a worker.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <openssl/x509v3.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ral_oshen.h"
#include "tls_sessions.h"
#include "vk_config.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_listen.h"
#include "vk_log.h"
#include "vk_module.h"
#include "vk_vhost.h"

extern "C" vk_module ral_oshen_module;

VK_LOG_USE_MODULE(ral_oshen);

namespace {

constexpr int tls_filter_class = VK_FTYPE_CONNECTION + 5;
constexpr size_t record_size = 16384; // the largest TLS record payload
constexpr vkr_off max_line_length = 8192;
constexpr size_t pass_threshold = 65536;
// Any result other than OK and DECLINED stops the start.
constexpr int startup_failed = 500;
// Any result other than OK and DONE aborts the connection.
constexpr int connection_refused = 500;

const char *const in_filter_name = "TLS_IN";
const char *const out_filter_name = "TLS_OUT";

const char *openssl_reason(vkr_pool *p);

// ---- configuration ----

// This generation's TLSKeyPassphraseProgram; NULL when none.
const char *passphrase_program = nullptr;

constexpr size_t default_cache_bytes = 512 * 1024;
constexpr int64_t default_rotation_seconds = 3600;
// This generation's TLSSessionCache and TLSTicketKeyRotation.
tls_session_settings session_settings{default_cache_bytes, default_rotation_seconds, nullptr};

const char *set_session_cache(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_GLOBAL_ONLY))
        return error;
    const int64_t bytes = tls_parse_cache_size(arg);
    if (bytes < 0)
        return "TLSSessionCache takes none or a size from 8K to 1024M (bytes, K or M)";
    session_settings.cache_bytes = static_cast<size_t>(bytes);
    return nullptr;
}

const char *set_ticket_rotation(vk_directive_ctx *ctx, void *, const char *arg, const char *file)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_GLOBAL_ONLY))
        return error;
    session_settings.ticket_key_file = nullptr;
    if (file) {
        if (strcasecmp(arg, "file") != 0)
            return "TLSTicketKeyRotation takes seconds, off, or file and a path";
        session_settings.ticket_key_file = vk_server_root_relative(ctx->pool, file);
        session_settings.rotation_seconds = 0;
        return nullptr;
    }
    if (!strcasecmp(arg, "off")) {
        session_settings.rotation_seconds = 0;
        return nullptr;
    }
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(arg, &end, 10);
    if (errno || end == arg || *end || v < 60 || v > 7 * 86400)
        return "TLSTicketKeyRotation takes seconds (60 to 604800), off, or file and a path";
    session_settings.rotation_seconds = v;
    return nullptr;
}

struct tls_server_conf {
    vkr_array *certs; // chain files, in order; NULL when not set here
    vkr_array *keys;  // key files, the nth for the nth chain; may be shorter
    int proto_min;    // TLS1_2_VERSION / TLS1_3_VERSION; 0 unset
    int proto_max;
    const char *ciphers; // TLS 1.2 cipher list
    const char *suites;  // TLS 1.3 suites
    const char *groups;
    bool client_auth;           // some directory of the host asks for client certificates
    vkr_array *client_ca_files; // their TLSClientCA files: the names offered to clients
    SSL_CTX *ctx;               // built at post_config for the record that names certificates
};

enum client_mode { client_unset = -1, client_none = 0, client_optional = 1, client_require = 2 };

struct tls_dir_conf {
    int mode; // client_mode
    const char *ca_file;
    X509_STORE *store; // loaded while the configuration is read; shared read-only
};

void *create_dir_config(vkr_pool *p, char *)
{
    auto *dc = static_cast<tls_dir_conf *>(vkr_pcalloc(p, sizeof(tls_dir_conf)));
    dc->mode = client_unset;
    return dc;
}

void *merge_dir_config(vkr_pool *p, void *basev, void *addv)
{
    const auto *base = static_cast<const tls_dir_conf *>(basev);
    const auto *add = static_cast<const tls_dir_conf *>(addv);
    auto *m = static_cast<tls_dir_conf *>(vkr_palloc(p, sizeof(tls_dir_conf)));
    m->mode = add->mode != client_unset ? add->mode : base->mode;
    if (add->store) {
        m->ca_file = add->ca_file;
        m->store = add->store;
    } else {
        m->ca_file = base->ca_file;
        m->store = base->store;
    }
    return m;
}

constexpr const char *default_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20";

tls_server_conf *server_conf(const vk_server *s)
{
    return static_cast<tls_server_conf *>(
        vk_get_module_config(s->module_config, &ral_oshen_module));
}

void *create_server_config(vkr_pool *p, vk_server *)
{
    return vkr_pcalloc(p, sizeof(tls_server_conf));
}

void *merge_server_config(vkr_pool *p, void *basev, void *addv)
{
    const auto *base = static_cast<const tls_server_conf *>(basev);
    const auto *add = static_cast<const tls_server_conf *>(addv);
    auto *m = static_cast<tls_server_conf *>(vkr_pcalloc(p, sizeof(tls_server_conf)));
    // A chain and its keys belong together: a host that names its own
    // chain never borrows the keys of the main server.
    if (add->certs) {
        m->certs = add->certs;
        m->keys = add->keys;
    } else {
        m->certs = base->certs;
        m->keys = base->keys;
    }
    m->proto_min = add->proto_min ? add->proto_min : base->proto_min;
    m->proto_max = add->proto_max ? add->proto_max : base->proto_max;
    m->ciphers = add->ciphers ? add->ciphers : base->ciphers;
    m->suites = add->suites ? add->suites : base->suites;
    m->groups = add->groups ? add->groups : base->groups;
    // The main server's directories apply to the hosts' requests too.
    m->client_auth = add->client_auth || base->client_auth;
    m->client_ca_files = !add->client_ca_files ? base->client_ca_files
                         : !base->client_ca_files
                             ? add->client_ca_files
                             : vkr_array_append(p, base->client_ca_files, add->client_ca_files);
    return m;
}

tls_server_conf *directive_conf(vk_directive_ctx *ctx) { return server_conf(ctx->server); }

const char *set_certificate(vk_directive_ctx *ctx, void *, const char *arg)
{
    tls_server_conf *sc = directive_conf(ctx);
    if (!sc->certs)
        sc->certs = vkr_array_make(ctx->pool, 2, sizeof(const char *));
    vkr_array_push_as<const char *>(sc->certs) = vk_server_root_relative(ctx->pool, arg);
    return nullptr;
}

const char *set_key(vk_directive_ctx *ctx, void *, const char *arg)
{
    tls_server_conf *sc = directive_conf(ctx);
    if (!sc->keys)
        sc->keys = vkr_array_make(ctx->pool, 2, sizeof(const char *));
    if (!sc->certs || sc->keys->nelts >= sc->certs->nelts)
        return "TLSKey needs a TLSCertificate before it, one key for each certificate";
    vkr_array_push_as<const char *>(sc->keys) = vk_server_root_relative(ctx->pool, arg);
    return nullptr;
}

// The words give the range offered, from the lowest to the highest.
const char *set_protocols(vk_directive_ctx *ctx, void *, int argc, char *const argv[])
{
    if (argc == 0)
        return "TLSProtocols needs at least one of TLSv1.2 and TLSv1.3";
    tls_server_conf *sc = directive_conf(ctx);
    sc->proto_min = sc->proto_max = 0;
    for (int i = 0; i < argc; ++i) {
        const int version = tls_protocol_version(argv[i]);
        if (version == 0)
            return vkr_pstrcat(ctx->pool, "TLSProtocols: '", argv[i],
                               "' is not offered; use TLSv1.2 or TLSv1.3", nullptr);
        if (!sc->proto_min || version < sc->proto_min)
            sc->proto_min = version;
        if (version > sc->proto_max)
            sc->proto_max = version;
    }
    return nullptr;
}

const char *set_string(vk_directive_ctx *ctx, void *, const char *arg)
{
    tls_server_conf *sc = directive_conf(ctx);
    const char *copy = vkr_pstrdup(ctx->pool, arg);
    switch (ctx->info) {
    case 0:
        sc->ciphers = copy;
        break;
    case 1:
        sc->suites = copy;
        break;
    default:
        sc->groups = copy;
        break;
    }
    return nullptr;
}

const char *set_client_certificate(vk_directive_ctx *ctx, void *config, const char *arg)
{
    auto *dc = static_cast<tls_dir_conf *>(config);
    if (!strcasecmp(arg, "none"))
        dc->mode = client_none;
    else if (!strcasecmp(arg, "optional"))
        dc->mode = client_optional;
    else if (!strcasecmp(arg, "require"))
        dc->mode = client_require;
    else
        return "TLSClientCertificate takes none, optional or require";
    if (dc->mode != client_none)
        directive_conf(ctx)->client_auth = true;
    return nullptr;
}

const char *set_client_ca(vk_directive_ctx *ctx, void *config, const char *arg)
{
    auto *dc = static_cast<tls_dir_conf *>(config);
    const char *path = vk_server_root_relative(ctx->pool, arg);
    X509_STORE *store = X509_STORE_new();
    if (!store || X509_STORE_load_file(store, path) != 1) {
        X509_STORE_free(store);
        return vkr_psprintf(ctx->pool, "TLSClientCA %s: %s", path, openssl_reason(ctx->pool));
    }
    vkr_pool_cleanup_register(
        ctx->pool, store,
        [](void *data) -> vkr_status {
            X509_STORE_free(static_cast<X509_STORE *>(data));
            return VKR_SUCCESS;
        },
        vkr_pool_cleanup_null);
    dc->ca_file = path;
    dc->store = store;
    tls_server_conf *sc = directive_conf(ctx);
    if (!sc->client_ca_files)
        sc->client_ca_files = vkr_array_make(ctx->pool, 2, sizeof(const char *));
    vkr_array_push_as<const char *>(sc->client_ca_files) = path;
    return nullptr;
}

const char *set_passphrase_program(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_GLOBAL_ONLY))
        return error;
    passphrase_program = vk_server_root_relative(ctx->pool, arg);
    if (access(passphrase_program, X_OK) != 0)
        return vkr_pstrcat(ctx->pool, "TLSKeyPassphraseProgram: cannot run ", passphrase_program,
                           nullptr);
    return nullptr;
}

// ---- listeners ----

// The listener that accepted the connection: its port and either its exact
// address or a wildcard one.
const vk_listener *listener_of(const vk_conn *c)
{
    const vk_listener *wildcard = nullptr;
    for (const vk_listener *l = vk_listeners; l; l = l->next) {
        if (!l->bind_address || l->bind_address->port != c->local_address->port)
            continue;
        if (vkr_sockaddr_equal(l->bind_address, c->local_address))
            return l;
        if (vkr_sockaddr_is_wildcard(l->bind_address))
            wildcard = l;
    }
    return wildcard;
}

bool is_tls_listener(const vk_listener *l)
{
    return l && l->protocol_name && strcmp(l->protocol_name, "https") == 0;
}

// ---- OpenSSL errors, without secrets ----

// The reason of the queue's first error, then the queue is emptied. The
// texts are OpenSSL's reason strings: they never carry key material.
const char *openssl_reason(vkr_pool *p)
{
    const unsigned long e = ERR_get_error();
    const char *text = "unknown error";
    char buf[256];
    if (e) {
        ERR_error_string_n(e, buf, sizeof(buf));
        text = buf;
    }
    ERR_clear_error();
    return vkr_pstrdup(p, text);
}

// ---- contexts ----

int alpn_select(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *)
{
    static const unsigned char h1[] = "\x08http/1.1";
    unsigned char *selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, h1, sizeof(h1) - 1, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// ---- keys and secrets ----

constexpr int passphrase_max = 1024;
constexpr int passphrase_wait_ms = 30000;

struct passphrase_request {
    const char *key_file;
    const vk_server *server;
    bool asked;
    const char *error; // set when the program failed
    vkr_pool *pool;
};

// Run the program with the host and the key file as arguments; its first
// line on standard output is the pass-phrase. Never a prompt: the daemon
// has no terminal.
int run_passphrase_program(char *buf, int size, passphrase_request *req)
{
    int out[2];
    if (pipe(out) != 0) {
        req->error = "pipe failed";
        return -1;
    }
    const char *host =
        vkr_psprintf(req->pool, "%s:%u", req->server->host_name ? req->server->host_name : "",
                     static_cast<unsigned>(req->server->port));
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        req->error = "fork failed";
        return -1;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(passphrase_program, passphrase_program, host, req->key_file,
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    int got = 0;
    bool timed_out = false;
    while (got < size) {
        pollfd pfd{out[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, passphrase_wait_ms);
        if (ready == 0) {
            timed_out = true;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        const ssize_t n = read(out[0], buf + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    close(out[0]);
    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        OPENSSL_cleanse(buf, static_cast<size_t>(size));
        req->error = timed_out ? "the program did not answer in 30 seconds" : "the program failed";
        return -1;
    }
    const void *nl = memchr(buf, '\n', static_cast<size_t>(got));
    int len = nl ? static_cast<int>(static_cast<const char *>(nl) - buf) : got;
    if (len > 0 && buf[len - 1] == '\r')
        --len;
    if (len == got && got == size) {
        OPENSSL_cleanse(buf, static_cast<size_t>(size));
        req->error = "the pass-phrase is too long";
        return -1;
    }
    OPENSSL_cleanse(buf + len, static_cast<size_t>(got - len));
    return len;
}

int passphrase_cb(char *buf, int size, int, void *u)
{
    auto *req = static_cast<passphrase_request *>(u);
    req->asked = true;
    if (!passphrase_program)
        return -1;
    return run_passphrase_program(buf, size < passphrase_max ? size : passphrase_max, req);
}

// NULL, or why the key file may not be used.
const char *check_key_file_mode(vkr_pool *p, const char *key_file)
{
    struct stat st;
    if (stat(key_file, &st) != 0)
        return vkr_psprintf(p, "TLSKey %s: %s", key_file, strerror(errno));
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return vkr_psprintf(p,
                            "VQ10230: The private key file %s may be read by others than its "
                            "owner (mode %03o); allow its owner only (chmod 600)",
                            key_file, static_cast<unsigned>(st.st_mode & 0777));
    return nullptr;
}

// NULL, or the message that stops the start. Nothing of the key or its
// pass-phrase reaches a message.
const char *load_key(vkr_pool *p, SSL_CTX *ctx, const vk_server *s, const char *key_file)
{
    if (const char *err = check_key_file_mode(p, key_file))
        return err;
    BIO *bio = BIO_new_file(key_file, "r");
    if (!bio)
        return vkr_psprintf(p, "TLSKey %s: %s", key_file, openssl_reason(p));
    passphrase_request req{key_file, s, false, nullptr, p};
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, passphrase_cb, &req);
    BIO_free(bio);
    if (!key) {
        ERR_clear_error();
        if (req.asked && !passphrase_program)
            return vkr_psprintf(p,
                                "VQ10231: TLSKey %s needs a pass-phrase and no "
                                "TLSKeyPassphraseProgram is set",
                                key_file);
        if (req.asked)
            return vkr_psprintf(p,
                                "VQ10232: TLSKey %s: no key with the pass-phrase of "
                                "TLSKeyPassphraseProgram %s (%s)",
                                key_file, passphrase_program,
                                req.error ? req.error : "wrong pass-phrase");
        return vkr_psprintf(p, "TLSKey %s: no private key in the file", key_file);
    }
    const int ok = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (ok != 1)
        return vkr_psprintf(p, "TLSKey %s: %s", key_file, openssl_reason(p));
    return nullptr;
}

// Warn ahead of the certificate's end; an expired one is an error, but the
// other hosts keep being served.
void check_expiry(const vk_server *s, SSL_CTX *ctx, const char *cert_file)
{
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    if (!cert)
        return;
    int days = 0, secs = 0;
    if (!ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)))
        return;
    if (days < 0 || (days == 0 && secs <= 0))
        vk_log_error(VK_LOG_ERR, 0, s,
                     VK_LOGNO(10233) "The certificate of TLSCertificate %s has expired", cert_file);
    else if (days < tls_expiry_warning_days)
        vk_log_error(VK_LOG_WARNING, 0, s,
                     VK_LOGNO(10234) "The certificate of TLSCertificate %s expires in %d days",
                     cert_file, days);
}

int servername_cb(SSL *ssl, int *alert, void *);
int client_hello_cb(SSL *ssl, int *alert, void *);

// NULL on success, else the message that stops the start.
const char *build_context(vkr_pool *p, vk_server *s, tls_server_conf *sc)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return vkr_psprintf(p, "cannot create a TLS context: %s", openssl_reason(p));
    vkr_pool_cleanup_register(
        p, ctx,
        [](void *data) -> vkr_status {
            SSL_CTX_free(static_cast<SSL_CTX *>(data));
            return VKR_SUCCESS;
        },
        vkr_pool_cleanup_null);

    SSL_CTX_set_min_proto_version(ctx, sc->proto_min ? sc->proto_min : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, sc->proto_max ? sc->proto_max : TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION);
    // The chain is what the certificate files hold: with no chain in them
    // OpenSSL would look for one in an empty store at every handshake.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
    if (!SSL_CTX_set_cipher_list(ctx, sc->ciphers ? sc->ciphers : default_ciphers))
        return vkr_psprintf(p, "TLSCiphers '%s': %s", sc->ciphers ? sc->ciphers : default_ciphers,
                            openssl_reason(p));
    if (sc->suites && !SSL_CTX_set_ciphersuites(ctx, sc->suites))
        return vkr_psprintf(p, "TLSSuites '%s': %s", sc->suites, openssl_reason(p));
    if (sc->groups && !SSL_CTX_set1_groups_list(ctx, sc->groups))
        return vkr_psprintf(p, "TLSGroups '%s': %s", sc->groups, openssl_reason(p));
    SSL_CTX_set_alpn_select_cb(ctx, alpn_select, nullptr);
    SSL_CTX_set_tlsext_servername_callback(ctx, servername_cb);
    SSL_CTX_set_client_hello_cb(ctx, client_hello_cb, nullptr);

    const auto *certs = vkr_array_elts<const char *>(sc->certs);
    const int nkeys = sc->keys ? sc->keys->nelts : 0;
    for (int i = 0; i < sc->certs->nelts; ++i) {
        const char *key = i < nkeys ? vkr_array_elts<const char *>(sc->keys)[i] : certs[i];
        if (SSL_CTX_use_certificate_chain_file(ctx, certs[i]) != 1)
            return vkr_psprintf(p, "TLSCertificate %s: %s", certs[i], openssl_reason(p));
        check_expiry(s, ctx, certs[i]);
        if (const char *err = load_key(p, ctx, s, key))
            return err;
        if (SSL_CTX_check_private_key(ctx) != 1)
            return vkr_psprintf(p, "TLSKey %s does not belong to TLSCertificate %s", key, certs[i]);
    }
    if (sc->client_auth) {
        // Any certificate is taken in the handshake; each directory checks
        // it against its own TLSClientCA when a request arrives.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE,
                           [](int, X509_STORE_CTX *) { return 1; });
        STACK_OF(X509_NAME) *names = sk_X509_NAME_new_null();
        for (int i = 0; sc->client_ca_files && i < sc->client_ca_files->nelts; ++i)
            SSL_add_file_cert_subjects_to_stack(
                names, vkr_array_elts<const char *>(sc->client_ca_files)[i]);
        SSL_CTX_set_client_CA_list(ctx, names);
    }
    // Sessions resume only with the certificates they were made with.
    unsigned char sid[SHA256_DIGEST_LENGTH];
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned int sid_len = 0;
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (int i = 0; i < sc->certs->nelts; ++i)
        EVP_DigestUpdate(md, certs[i], strlen(certs[i]) + 1);
    EVP_DigestFinal_ex(md, sid, &sid_len);
    EVP_MD_CTX_free(md);
    tls_sessions_attach(ctx, sid,
                        sid_len < SSL_MAX_SID_CTX_LENGTH ? sid_len : SSL_MAX_SID_CTX_LENGTH);
    sc->ctx = ctx;
    return nullptr;
}

// This generation's main server, for connections whose host has no
// certificate of its own.
vk_server *main_server_seen = nullptr;

int pre_config(vkr_pool *pconf, vkr_pool *, vkr_pool *)
{
    main_server_seen = nullptr;
    passphrase_program = nullptr;
    session_settings = {default_cache_bytes, default_rotation_seconds, nullptr};
    tls_sessions_pre_config(pconf);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    return VK_OK;
}

int post_config(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *main_server)
{
    main_server_seen = main_server;
    bool any_tls_listener = false;
    for (const vk_listener *l = vk_listeners; l; l = l->next)
        any_tls_listener |= is_tls_listener(l);

    if (any_tls_listener) {
        if (const char *err = tls_sessions_post_config(pconf, main_server, &session_settings)) {
            vk_log_error(VK_LOG_EMERG, 0, main_server, VK_LOGNO(10235) "%s", err);
            return startup_failed;
        }
    }

    // Records that inherit a chain share the context of the one that named
    // it; contexts are built once per distinct chain list.
    bool any_context = false;
    for (vk_server *s = main_server; s; s = s->next) {
        tls_server_conf *sc = server_conf(s);
        if (!sc->certs)
            continue;
        tls_server_conf *owner = nullptr;
        for (vk_server *o = main_server; o != s; o = o->next)
            if (server_conf(o)->certs == sc->certs && server_conf(o)->ctx) {
                owner = server_conf(o);
                break;
            }
        if (owner && owner->proto_min == sc->proto_min && owner->proto_max == sc->proto_max &&
            owner->ciphers == sc->ciphers && owner->suites == sc->suites &&
            owner->groups == sc->groups && owner->client_auth == sc->client_auth &&
            owner->client_ca_files == sc->client_ca_files) {
            sc->ctx = owner->ctx;
        } else if (const char *err = build_context(pconf, s, sc)) {
            // Messages of their own carry their own id.
            if (strncmp(err, "VQ", 2) == 0)
                vk_log_error(VK_LOG_EMERG, 0, s, "%s", err);
            else
                vk_log_error(VK_LOG_EMERG, 0, s, VK_LOGNO(10220) "%s", err);
            return startup_failed;
        }
        any_context = true;
    }
    if (any_tls_listener && !any_context) {
        vk_log_error(VK_LOG_EMERG, 0, main_server,
                     VK_LOGNO(10221) "An https listener needs a TLSCertificate and TLSKey");
        return startup_failed;
    }
    return VK_OK;
}

// ---- per connection ----

enum class tls_state {
    start,      // nothing read yet
    handshake,  // TLS bytes seen, handshake running
    open,       // application data
    plain_http, // the client spoke plain HTTP: filters pass bytes through
    failed,     // handshake or record error; the connection ends
    closed      // close_notify sent
};

struct tls_conn {
    vk_conn *c;
    SSL *ssl;
    BIO *rbio; // ciphertext from the client
    BIO *wbio; // ciphertext for the client
    vk_filter *in_f;
    vk_filter *out_f;
    vkr_brigade *plain;  // decrypted and not yet consumed
    vkr_brigade *cipher; // scratch for reads from the network
    vkr_brigade *out;    // scratch for writes to the network
    char *stage;         // plaintext gathered into one record, while TLS_OUT runs
    size_t staged;
    tls_state state;
    const char *sni;       // the name the client asked for, or NULL
    vk_server *sni_server; // the host that name chose, or NULL
    bool eof;              // the client closed (close_notify or end of stream)
    bool eos_given;        // the end-of-stream bucket went up once
};

vkr_status free_ssl(void *data)
{
    auto *tc = static_cast<tls_conn *>(data);
    if (tc->ssl) {
        SSL_free(tc->ssl); // frees both BIOs
        tc->ssl = nullptr;
    }
    return VKR_SUCCESS;
}

tls_conn *conn_ctx(const vk_conn *c)
{
    return static_cast<tls_conn *>(vk_get_module_config(c->module_data, &ral_oshen_module));
}

// Move what OpenSSL wrote into tc->out as one heap bucket.
void drain_wbio(tls_conn *tc)
{
    for (;;) {
        const size_t pending = BIO_ctrl_pending(tc->wbio);
        if (pending == 0)
            return;
        auto *buf = static_cast<char *>(vkr_bucket_alloc(pending, tc->c->bucket_allocator));
        const int n = BIO_read(tc->wbio, buf, static_cast<int>(pending));
        if (n <= 0) {
            vkr_bucket_free(buf);
            return;
        }
        vkr_brigade_insert_tail(tc->out,
                                vkr_bucket_heap_create(buf, static_cast<size_t>(n), vkr_bucket_free,
                                                       tc->c->bucket_allocator));
    }
}

// Send what OpenSSL wrote outside the output filter (handshake messages,
// tickets, alerts) now: the peer may be waiting for it.
vkr_status flush_handshake_output(tls_conn *tc)
{
    drain_wbio(tc);
    if (vkr_brigade_empty(tc->out))
        return VKR_SUCCESS;
    vkr_brigade_insert_tail(tc->out, vkr_bucket_flush_create(tc->c->bucket_allocator));
    const vkr_status rv = vk_pass_brigade(tc->out_f->next, tc->out);
    vkr_brigade_cleanup(tc->out);
    return rv;
}

// Read ciphertext from below into the read BIO. *got: bytes added; with a
// non-blocking read that finds nothing the result is success with *got 0.
vkr_status read_ciphertext(tls_conn *tc, vkr_read_type_e block, size_t *got)
{
    *got = 0;
    vkr_brigade_cleanup(tc->cipher);
    const vkr_status rv = vk_get_brigade(tc->in_f->next, tc->cipher, VK_READ_BYTES, block,
                                         static_cast<vkr_off>(record_size + 512));
    if (rv == VKR_STATUS_EOF) {
        tc->eof = true;
        return VKR_SUCCESS;
    }
    if (rv != VKR_SUCCESS)
        return rv;
    for (vkr_bucket *e = vkr_brigade_first(tc->cipher); e != vkr_brigade_sentinel(tc->cipher);
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_eos(e)) {
            tc->eof = true;
            break;
        }
        if (vkr_bucket_is_metadata(e))
            continue;
        const char *data;
        size_t len;
        const vkr_status rrv = vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
        if (rrv != VKR_SUCCESS)
            return rrv;
        if (len > 0 && BIO_write(tc->rbio, data, static_cast<int>(len)) != static_cast<int>(len))
            return VKR_STATUS_GENERAL;
        *got += len;
    }
    vkr_brigade_cleanup(tc->cipher);
    return VKR_SUCCESS;
}

void fail(tls_conn *tc, const char *what)
{
    tc->state = tls_state::failed;
    vk_log_cerror(VK_LOG_INFO, 0, tc->c, VK_LOGNO(10222) "TLS %s failed: %s", what,
                  openssl_reason(tc->c->pool));
}

void note_handshake(tls_conn *tc);

// Run the handshake as far as the input allows. VKR_SUCCESS when it is done
// (or the connection turned out to be plain HTTP), EAGAIN when a
// non-blocking read found nothing, an error otherwise.
vkr_status handshake(tls_conn *tc, vkr_read_type_e block)
{
    if (tc->state == tls_state::start) {
        // A TLS client opens with a handshake record (0x16); a letter is a
        // request line of plain HTTP, answered with 400 in plain HTTP.
        vkr_brigade_cleanup(tc->cipher);
        vkr_status rv = vk_get_brigade(tc->in_f->next, tc->cipher, VK_READ_SPECULATIVE, block, 1);
        if (rv != VKR_SUCCESS)
            return rv;
        char first = 0;
        size_t n = 1;
        if (vkr_brigade_empty(tc->cipher))
            return block == VKR_NONBLOCK_READ ? EAGAIN : VKR_STATUS_EOF;
        rv = vkr_brigade_flatten(tc->cipher, &first, &n);
        vkr_brigade_cleanup(tc->cipher);
        if (rv != VKR_SUCCESS)
            return rv;
        if (n == 0)
            return VKR_STATUS_EOF;
        if (first >= 'A' && first <= 'Z') {
            tc->state = tls_state::plain_http;
            vkr_table_unset(tc->c->notes, VK_CONN_NOTE_INPUT_TRANSFORMED);
            return VKR_SUCCESS;
        }
        tc->state = tls_state::handshake;
    }
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(tc->ssl);
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tc->ssl, r);
        // Alerts and handshake messages leave before anything else happens;
        // the tickets that end a TLS 1.3 handshake can wait for the answer
        // (fill sends them before it waits for the client).
        const bool tickets_only = r == 1 && SSL_version(tc->ssl) == TLS1_3_VERSION;
        const vkr_status frv = tickets_only ? VKR_SUCCESS : flush_handshake_output(tc);
        if (r == 1) {
            tc->state = tls_state::open;
            note_handshake(tc);
            return frv;
        }
        if (frv != VKR_SUCCESS) {
            tc->state = tls_state::failed;
            return frv;
        }
        if (err != SSL_ERROR_WANT_READ) {
            fail(tc, "handshake");
            return ECONNABORTED;
        }
        if (tc->eof) {
            tc->state = tls_state::failed;
            vk_log_cerror(VK_LOG_INFO, 0, tc->c,
                          VK_LOGNO(10223) "TLS handshake: the client closed the connection");
            return ECONNABORTED;
        }
        size_t got = 0;
        const vkr_status rv = read_ciphertext(tc, block, &got);
        if (rv != VKR_SUCCESS) {
            tc->state = tls_state::failed;
            vk_log_cerror(VK_LOG_INFO, rv, tc->c,
                          VK_LOGNO(10224) "TLS handshake: reading from the client failed");
            return rv;
        }
        if (got == 0 && !tc->eof)
            return EAGAIN;
    }
}

// Decrypt what there is into tc->plain, reading from the network when
// nothing is decryptable: blocking reads wait for one record (or the end),
// non-blocking ones take only what has arrived.
vkr_status fill(tls_conn *tc, vkr_read_type_e block)
{
    bool decrypted = false;
    for (;;) {
        auto *buf = static_cast<char *>(vkr_bucket_alloc(record_size, tc->c->bucket_allocator));
        ERR_clear_error();
        const int n = SSL_read(tc->ssl, buf, static_cast<int>(record_size));
        if (n > 0) {
            vkr_brigade_insert_tail(tc->plain, vkr_bucket_heap_create(buf, static_cast<size_t>(n),
                                                                      vkr_bucket_free,
                                                                      tc->c->bucket_allocator));
            decrypted = true;
            // Nothing left to decrypt: another SSL_read would only say so.
            if (!SSL_has_pending(tc->ssl) && BIO_ctrl_pending(tc->rbio) == 0)
                return VKR_SUCCESS;
            continue;
        }
        vkr_bucket_free(buf);
        const int err = SSL_get_error(tc->ssl, n);
        // With input to answer, what OpenSSL wrote meanwhile (tickets, a
        // key update) leaves with the answer, in the same send.
        if (decrypted && err == SSL_ERROR_WANT_READ)
            return VKR_SUCCESS;
        // Tickets, alerts: out before we wait.
        const vkr_status frv = flush_handshake_output(tc);
        if (frv != VKR_SUCCESS)
            return frv;
        if (err == SSL_ERROR_ZERO_RETURN) {
            tc->eof = true;
            return VKR_SUCCESS;
        }
        if (err != SSL_ERROR_WANT_READ) {
            fail(tc, "read");
            return ECONNABORTED;
        }
        if (decrypted || tc->eof)
            return VKR_SUCCESS;
        size_t got = 0;
        const vkr_status rv = read_ciphertext(tc, block, &got);
        if (rv != VKR_SUCCESS)
            return rv;
        if (got == 0 && !tc->eof)
            return VKR_SUCCESS; // non-blocking, nothing yet
    }
}

bool plain_has_line(tls_conn *tc)
{
    vkr_off seen = 0;
    for (vkr_bucket *e = vkr_brigade_first(tc->plain); e != vkr_brigade_sentinel(tc->plain);
         e = vkr_bucket_next(e)) {
        const char *data;
        size_t len;
        if (vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ) != VKR_SUCCESS)
            return true;
        if (memchr(data, '\n', len))
            return true;
        seen += static_cast<vkr_off>(len);
        if (seen >= max_line_length)
            return true;
    }
    return false;
}

vkr_status eat_line_ends(vkr_brigade *ahead)
{
    while (!vkr_brigade_empty(ahead)) {
        vkr_bucket *e = vkr_brigade_first(ahead);
        const char *str;
        size_t len;
        vkr_status rv = vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ);
        if (rv != VKR_SUCCESS)
            return rv;
        size_t i = 0;
        while (i < len) {
            if (str[i] == '\n')
                ++i;
            else if (str[i] == '\r' && i + 1 < len && str[i + 1] == '\n')
                i += 2;
            else
                break;
        }
        if (i < len) {
            if (i > 0) {
                rv = vkr_bucket_split(e, i);
                if (rv != VKR_SUCCESS)
                    return rv;
                vkr_bucket_delete(e);
            }
            return VKR_SUCCESS;
        }
        vkr_bucket_delete(e);
    }
    return VKR_SUCCESS;
}

vkr_status end_of_input(tls_conn *tc, vkr_brigade *b, vk_input_mode mode)
{
    if (mode == VK_READ_BYTES && !tc->eos_given) {
        tc->eos_given = true;
        vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
        return VKR_SUCCESS;
    }
    return VKR_STATUS_EOF;
}

vkr_status tls_input_filter(vk_filter *f, vkr_brigade *b, vk_input_mode mode, vkr_read_type_e block,
                            vkr_off readbytes)
{
    auto *tc = static_cast<tls_conn *>(f->ctx);
    if (mode == VK_READ_INIT)
        return vk_get_brigade(f->next, b, mode, block, readbytes);
    if (tc->state == tls_state::start || tc->state == tls_state::handshake) {
        const vkr_status rv = handshake(tc, block);
        if (tc->state != tls_state::start && tc->state != tls_state::handshake)
            vkr_table_unset(tc->c->notes, VK_CONN_NOTE_INPUT_NEGOTIATING);
        if (rv == EAGAIN)
            return VKR_SUCCESS; // nothing yet: an empty brigade
        if (rv != VKR_SUCCESS)
            return rv;
    }
    if (tc->state == tls_state::plain_http)
        return vk_get_brigade(f->next, b, mode, block, readbytes);
    if (tc->state != tls_state::open && tc->state != tls_state::closed)
        return ECONNABORTED;

    switch (mode) {
    case VK_READ_LINE: {
        while (!tc->eof && !plain_has_line(tc)) {
            vkr_off before = 0;
            vkr_brigade_length(tc->plain, 1, &before);
            const vkr_status rv = fill(tc, block);
            if (rv != VKR_SUCCESS)
                return rv;
            vkr_off after = 0;
            vkr_brigade_length(tc->plain, 1, &after);
            if (after == before && !tc->eof)
                break; // non-blocking: the caller gets what there is
        }
        if (vkr_brigade_empty(tc->plain))
            return tc->eof ? VKR_STATUS_EOF : VKR_SUCCESS;
        return vkr_brigade_split_line(b, tc->plain, VKR_BLOCK_READ, max_line_length);
    }
    case VK_READ_EAT_CRLF:
        for (;;) {
            if (vkr_brigade_empty(tc->plain)) {
                if (tc->eof)
                    return VKR_STATUS_EOF;
                const vkr_status rv = fill(tc, VKR_NONBLOCK_READ);
                if (rv != VKR_SUCCESS)
                    return rv;
                if (vkr_brigade_empty(tc->plain))
                    return tc->eof ? VKR_STATUS_EOF : EAGAIN;
            }
            const vkr_status rv = eat_line_ends(tc->plain);
            if (rv != VKR_SUCCESS || !vkr_brigade_empty(tc->plain))
                return rv;
        }
    case VK_READ_EXHAUSTIVE:
        vkr_brigade_concat(b, tc->plain);
        vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
        return VKR_SUCCESS;
    case VK_READ_BYTES:
    case VK_READ_SPECULATIVE: {
        if (readbytes <= 0)
            return EINVAL;
        vkr_off have = 0;
        vkr_brigade_length(tc->plain, 1, &have);
        // A look without waiting for more than is decrypted takes in what
        // has arrived: it is asked again when the socket is readable, and
        // would else answer the same while the client's bytes wait unread.
        if (have == 0 || (block == VKR_NONBLOCK_READ && mode == VK_READ_SPECULATIVE &&
                          have < readbytes && !tc->eof)) {
            if (have == 0 && tc->eof)
                return end_of_input(tc, b, mode);
            // The look for a next request after an answer: with nothing
            // buffered at any level the socket's poll tells soon enough,
            // and a read now would mostly find nothing.
            if (mode == VK_READ_SPECULATIVE && block == VKR_NONBLOCK_READ &&
                !SSL_has_pending(tc->ssl) && BIO_ctrl_pending(tc->rbio) == 0 &&
                vk_core_input_between_requests(tc->c))
                return VKR_SUCCESS;
            const vkr_status rv = fill(tc, block);
            if (rv != VKR_SUCCESS)
                return rv;
            vkr_brigade_length(tc->plain, 1, &have);
            if (have == 0)
                return tc->eof ? end_of_input(tc, b, mode) : VKR_SUCCESS;
        }
        if (have < readbytes)
            readbytes = have;
        vkr_bucket *split = nullptr;
        vkr_status rv = vkr_brigade_partition(tc->plain, readbytes, &split);
        if (rv != VKR_SUCCESS)
            return rv;
        if (mode == VK_READ_BYTES) {
            for (vkr_bucket *e = vkr_brigade_first(tc->plain); e != split;) {
                vkr_bucket *next = vkr_bucket_next(e);
                vkr_bucket_remove(e);
                vkr_brigade_insert_tail(b, e);
                e = next;
            }
        } else {
            for (vkr_bucket *e = vkr_brigade_first(tc->plain); e != split; e = vkr_bucket_next(e)) {
                vkr_bucket *copy = nullptr;
                rv = vkr_bucket_copy(e, &copy);
                if (rv != VKR_SUCCESS)
                    return rv;
                vkr_brigade_insert_tail(b, copy);
            }
        }
        return VKR_SUCCESS;
    }
    case VK_READ_INIT:
        break;
    }
    return EINVAL;
}

// Encrypt len bytes into one record in tc->out.
vkr_status seal(tls_conn *tc, const char *data, size_t len)
{
    ERR_clear_error();
    const int n = SSL_write(tc->ssl, data, static_cast<int>(len));
    if (n <= 0) {
        fail(tc, "write");
        return ECONNABORTED;
    }
    drain_wbio(tc);
    return VKR_SUCCESS;
}

vkr_status seal_stage(tls_conn *tc)
{
    if (tc->staged == 0)
        return VKR_SUCCESS;
    const size_t staged = tc->staged;
    tc->staged = 0;
    return seal(tc, tc->stage, staged);
}

// The stage is taken for one pass through the output filter: an idle
// connection holds no record buffer.
void release_stage(tls_conn *tc)
{
    vkr_bucket_free(tc->stage);
    tc->stage = nullptr;
    tc->staged = 0;
}

size_t out_bytes(vkr_brigade *bb)
{
    vkr_off len = 0;
    vkr_brigade_length(bb, 0, &len);
    return len > 0 ? static_cast<size_t>(len) : 0;
}

vkr_status tls_output_filter(vk_filter *f, vkr_brigade *bb)
{
    auto *tc = static_cast<tls_conn *>(f->ctx);
    if (tc->state == tls_state::plain_http || !bb)
        return vk_pass_brigade(f->next, bb);
    vk_conn *c = f->conn;

    vkr_status rv = VKR_SUCCESS;
    while (!vkr_brigade_empty(bb)) {
        vkr_bucket *e = vkr_brigade_first(bb);
        if (vkr_bucket_is_metadata(e)) {
            rv = tc->state == tls_state::open ? seal_stage(tc) : VKR_SUCCESS;
            if (rv != VKR_SUCCESS)
                break;
            if (vk_bucket_is_eoc(e) && tc->state == tls_state::open && !c->is_aborted) {
                // close_notify: the client can tell our end from a cut.
                ERR_clear_error();
                SSL_shutdown(tc->ssl);
                tc->state = tls_state::closed;
                drain_wbio(tc);
            }
            vkr_bucket_remove(e);
            vkr_brigade_insert_tail(tc->out, e);
            continue;
        }
        if (tc->state != tls_state::open) {
            // Nothing may leave unencrypted; the connection is ending.
            vkr_bucket_delete(e);
            rv = ECONNABORTED;
            continue;
        }
        const char *data;
        size_t len;
        rv = vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
        if (rv != VKR_SUCCESS)
            break;
        while (len > 0) {
            if (tc->staged == 0 && len >= record_size) {
                // A whole record's worth is sealed where it lies.
                rv = seal(tc, data, record_size);
                if (rv != VKR_SUCCESS)
                    break;
                data += record_size;
                len -= record_size;
                continue;
            }
            if (!tc->stage)
                tc->stage = static_cast<char *>(vkr_bucket_alloc(record_size, c->bucket_allocator));
            const size_t room = record_size - tc->staged;
            const size_t n = len < room ? len : room;
            memcpy(tc->stage + tc->staged, data, n);
            tc->staged += n;
            data += n;
            len -= n;
            if (tc->staged == record_size) {
                rv = seal_stage(tc);
                if (rv != VKR_SUCCESS)
                    break;
            }
        }
        vkr_bucket_delete(e);
        if (rv != VKR_SUCCESS)
            break;
        if (out_bytes(tc->out) >= pass_threshold) {
            // Large bodies go down in pieces; "CORE" blocks when it must.
            rv = vk_pass_brigade(f->next, tc->out);
            vkr_brigade_cleanup(tc->out);
            if (rv != VKR_SUCCESS)
                break;
        }
    }
    if (rv == VKR_SUCCESS && tc->state == tls_state::open)
        rv = seal_stage(tc);
    release_stage(tc);
    if (rv != VKR_SUCCESS) {
        c->is_aborted = 1;
        vkr_brigade_cleanup(bb);
        vkr_brigade_cleanup(tc->out);
        return rv;
    }
    rv = vk_pass_brigade(f->next, tc->out);
    vkr_brigade_cleanup(tc->out);
    return rv;
}

int pre_connection(vk_conn *c, vkr_socket *)
{
    const vk_listener *l = listener_of(c);
    if (!is_tls_listener(l))
        return VK_DECLINED;
    SSL_CTX *ctx = server_conf(c->home_server)->ctx;
    if (!ctx && main_server_seen)
        ctx = server_conf(main_server_seen)->ctx;
    if (!ctx) {
        vk_log_cerror(VK_LOG_ERR, 0, c,
                      VK_LOGNO(10225) "No TLS certificate for the server of this connection");
        return connection_refused;
    }
    auto *tc = static_cast<tls_conn *>(vkr_pcalloc(c->pool, sizeof(tls_conn)));
    tc->c = c;
    tc->ssl = SSL_new(ctx);
    if (!tc->ssl) {
        vk_log_cerror(VK_LOG_ERR, 0, c, VK_LOGNO(10226) "SSL_new: %s", openssl_reason(c->pool));
        return connection_refused;
    }
    vkr_pool_cleanup_register(c->pool, tc, free_ssl, vkr_pool_cleanup_null);
    tc->rbio = BIO_new(BIO_s_mem());
    tc->wbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(tc->rbio, -1);
    SSL_set_bio(tc->ssl, tc->rbio, tc->wbio);
    SSL_set_accept_state(tc->ssl);
    SSL_set_app_data(tc->ssl, tc);
    tc->plain = vkr_brigade_create(c->pool, c->bucket_allocator);
    tc->cipher = vkr_brigade_create(c->pool, c->bucket_allocator);
    tc->out = vkr_brigade_create(c->pool, c->bucket_allocator);
    tc->state = tls_state::start;
    vk_set_module_config(c->module_data, &ral_oshen_module, tc);
    tc->in_f = vk_add_input_filter(in_filter_name, tc, nullptr, c);
    tc->out_f = vk_add_output_filter(out_filter_name, tc, nullptr, c);
    // What arrives on the socket is ciphertext: a look at the raw bytes
    // cannot tell whether a request head is complete.
    vkr_table_setn(c->notes, VK_CONN_NOTE_INPUT_TRANSFORMED, "TLS");
    // Until the handshake is done the connection waits for it (Timeout),
    // not yet for a request head.
    vkr_table_setn(c->notes, VK_CONN_NOTE_INPUT_NEGOTIATING, "TLS handshake");
    return VK_OK;
}

void note_handshake(tls_conn *tc)
{
    vk_log_cerror(VK_LOG_DEBUG, 0, tc->c, VK_LOGNO(10227) "TLS handshake done: %s %s",
                  SSL_get_version(tc->ssl), SSL_get_cipher_name(tc->ssl));
}

// ---- SNI and the names of the certificate ----

bool server_has_name(const vk_server *s, const char *name)
{
    if (s->host_name && !strcasecmp(name, s->host_name))
        return true;
    if (s->alias_names) {
        const auto *names = vkr_array_elts<const char *>(s->alias_names);
        for (int i = 0; i < s->alias_names->nelts; ++i)
            if (!strcasecmp(name, names[i]))
                return true;
    }
    if (s->alias_patterns) {
        const auto *patterns = vkr_array_elts<const char *>(s->alias_patterns);
        for (int i = 0; i < s->alias_patterns->nelts; ++i)
            if (vkr_fnmatch(patterns[i], name, VKR_FNM_CASE_BLIND) == VKR_SUCCESS)
                return true;
    }
    return false;
}

struct sni_search {
    const char *name;
    vk_server *found;
};

int sni_candidate(void *baton, vk_conn *, vk_server *s)
{
    auto *search = static_cast<sni_search *>(baton);
    if (!server_conf(s)->ctx || !server_has_name(s, search->name))
        return 0;
    search->found = s;
    return 1;
}

// Before the version and cipher are chosen: the host the client names
// brings its own certificate, protocols and ciphers.
int client_hello_cb(SSL *ssl, int *, void *)
{
    auto *tc = static_cast<tls_conn *>(SSL_get_app_data(ssl));
    const unsigned char *ext = nullptr, *name = nullptr;
    size_t ext_len = 0, name_len = 0;
    if (!tc || !SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &ext_len) ||
        !tls_parse_sni(ext, ext_len, &name, &name_len))
        return SSL_CLIENT_HELLO_SUCCESS; // the default certificate
    tc->sni = vkr_pstrmemdup(tc->c->pool, reinterpret_cast<const char *>(name), name_len);
    sni_search search{tc->sni, nullptr};
    vk_vhost_iterate_given_conn(tc->c, sni_candidate, &search);
    if (!search.found)
        return SSL_CLIENT_HELLO_SUCCESS;
    tc->sni_server = search.found;
    const tls_server_conf *sc = server_conf(search.found);
    if (sc->ctx != SSL_get_SSL_CTX(ssl)) {
        SSL_set_SSL_CTX(ssl, sc->ctx);
        // Switching the context moves only the certificates.
        SSL_clear_options(ssl, SSL_get_options(ssl));
        SSL_set_options(ssl, SSL_CTX_get_options(sc->ctx));
        SSL_set_min_proto_version(ssl, SSL_CTX_get_min_proto_version(sc->ctx));
        SSL_set_max_proto_version(ssl, SSL_CTX_get_max_proto_version(sc->ctx));
        SSL_set_cipher_list(ssl, sc->ciphers ? sc->ciphers : default_ciphers);
        if (sc->suites)
            SSL_set_ciphersuites(ssl, sc->suites);
        if (sc->groups)
            SSL_set1_groups_list(ssl, sc->groups);
        SSL_set_verify(ssl, SSL_CTX_get_verify_mode(sc->ctx), SSL_CTX_get_verify_callback(sc->ctx));
        if (STACK_OF(X509_NAME) *names = SSL_CTX_get_client_CA_list(sc->ctx))
            SSL_set_client_CA_list(ssl, SSL_dup_CA_list(names));
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Acknowledge a name only when a host claimed it.
int servername_cb(SSL *ssl, int *, void *)
{
    auto *tc = static_cast<tls_conn *>(SSL_get_app_data(ssl));
    return tc && tc->sni_server ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

bool is_ip_literal(const char *host)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The DNS names of the certificate (the common name only when it has none)
// cover host.
bool certificate_covers(X509 *cert, const char *host)
{
    bool any_dns = false, covered = false;
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !covered; ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_DNS)
            continue;
        any_dns = true;
        const ASN1_IA5STRING *dns = gn->d.dNSName;
        const auto len = static_cast<size_t>(ASN1_STRING_length(dns));
        const auto *data = reinterpret_cast<const char *>(ASN1_STRING_get0_data(dns));
        if (len == 0 || len > 255 || memchr(data, 0, len))
            continue;
        char text[256];
        memcpy(text, data, len);
        text[len] = 0;
        covered = tls_name_covers(text, host);
    }
    GENERAL_NAMES_free(names);
    if (any_dns)
        return covered;
    char cn[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn)) <= 0)
        return false;
    return tls_name_covers(cn, host);
}

// A plain HTTP request on a TLS port gets its answer in plain HTTP; a
// request for a host its connection's certificate does not name is sent
// to a connection of its own (421).
int post_read_request(vk_request *r)
{
    tls_conn *tc = conn_ctx(r->conn);
    if (!tc)
        return VK_DECLINED;
    if (tc->state == tls_state::plain_http) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(10228) "plain HTTP request received on a TLS port");
        r->conn->keepalive_decision = VK_CONN_CLOSE;
        vkr_table_setn(r->notes, "error-notes",
                       "This port speaks HTTPS: the request was sent in plain HTTP.");
        return 400;
    }
    if (tc->state != tls_state::open || !r->hostname || is_ip_literal(r->hostname))
        return VK_DECLINED;
    X509 *cert = SSL_get_certificate(tc->ssl);
    if (cert && !certificate_covers(cert, r->hostname)) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(10229) "Host %s is not a name of the connection's certificate",
                      r->hostname);
        return 421;
    }
    return VK_DECLINED;
}

const char *http_scheme(const vk_request *r)
{
    const tls_conn *tc = conn_ctx(r->conn);
    return tc && tc->state != tls_state::plain_http ? "https" : nullptr;
}

vkr_port default_port(const vk_request *r)
{
    const tls_conn *tc = conn_ctx(r->conn);
    return tc && tc->state != tls_state::plain_http ? 443 : 0;
}

// ---- request facts and client certificates ----

tls_dir_conf *dir_conf(const vk_request *r)
{
    return static_cast<tls_dir_conf *>(vk_get_module_config(r->dir_config, &ral_oshen_module));
}

// "NONE", "SUCCESS" or "FAILED:reason", checked against the directory's
// TLSClientCA; kept in the request's notes.
const char *client_verify_result(vk_request *r, tls_conn *tc)
{
    if (const char *done = vkr_table_get(r->notes, "tls-client-verify"))
        return done;
    const char *result;
    X509 *peer = SSL_get0_peer_certificate(tc->ssl);
    const tls_dir_conf *dc = dir_conf(r);
    if (!peer) {
        result = "NONE";
    } else if (!dc || !dc->store) {
        result = "FAILED:no TLSClientCA";
    } else {
        X509_STORE_CTX *sctx = X509_STORE_CTX_new();
        if (sctx && X509_STORE_CTX_init(sctx, dc->store, peer, SSL_get_peer_cert_chain(tc->ssl))) {
            X509_STORE_CTX_set_purpose(sctx, X509_PURPOSE_SSL_CLIENT);
            result =
                X509_verify_cert(sctx) == 1
                    ? "SUCCESS"
                    : vkr_pstrcat(r->pool, "FAILED:",
                                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx)),
                                  nullptr);
        } else {
            result = "FAILED:internal error";
        }
        X509_STORE_CTX_free(sctx);
        ERR_clear_error();
    }
    vkr_table_setn(r->notes, "tls-client-verify", result);
    return result;
}

tls_conn *open_conn(const vk_request *r)
{
    tls_conn *tc = conn_ctx(r->conn);
    return tc && (tc->state == tls_state::open || tc->state == tls_state::closed) ? tc : nullptr;
}

int check_client_certificate(vk_request *r)
{
    const tls_dir_conf *dc = dir_conf(r);
    if (!dc || dc->mode <= client_none)
        return VK_DECLINED;
    tls_conn *tc = open_conn(r);
    const char *result = tc ? client_verify_result(r, tc) : "NONE";
    const bool ok =
        !strcmp(result, "SUCCESS") || (dc->mode == client_optional && !strcmp(result, "NONE"));
    if (ok)
        return VK_DECLINED;
    vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(10236) "Client certificate refused for %s: %s",
                  r->uri, result);
    return 403;
}

// What modules, scripts and logs learn about the connection.
int add_tls_facts(vk_request *r)
{
    tls_conn *tc = open_conn(r);
    if (!tc)
        return VK_DECLINED;
    vkr_table *e = r->env;
    vkr_table_setn(e, "HTTPS", "on");
    vkr_table_set(e, "TLS_PROTOCOL", SSL_get_version(tc->ssl));
    vkr_table_set(e, "TLS_CIPHER", SSL_get_cipher_name(tc->ssl));
    vkr_table_setn(e, "TLS_SESSION_RESUMED", SSL_session_reused(tc->ssl) ? "Resumed" : "Initial");
    if (tc->sni)
        vkr_table_set(e, "TLS_SNI", tc->sni);
    vkr_table_set(e, "TLS_CLIENT_VERIFY", client_verify_result(r, tc));
    if (X509 *peer = SSL_get0_peer_certificate(tc->ssl)) {
        char *dn = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0);
        if (dn) {
            vkr_table_set(e, "TLS_CLIENT_S_DN", dn);
            OPENSSL_free(dn);
        }
    }
    return VK_DECLINED;
}

void child_init(vkr_pool *pchild, vk_server *) { tls_sessions_child_init(pchild); }

void register_hooks(vkr_pool *)
{
    vk_hook_child_init(child_init, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_access_checker(check_client_certificate, nullptr, nullptr, VK_HOOK_FIRST);
    vk_hook_fixups(add_tls_facts, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_pre_config(pre_config, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_post_config(post_config, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_pre_connection(pre_connection, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_post_read_request(post_read_request, nullptr, nullptr, VK_HOOK_FIRST);
    vk_hook_http_scheme(http_scheme, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_default_port(default_port, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_register_input_filter(in_filter_name, tls_input_filter, nullptr, tls_filter_class);
    vk_register_output_filter(out_filter_name, tls_output_filter, nullptr, tls_filter_class);
}

constexpr vk_directive_def ral_oshen_cmds[] = {
    VK_INIT_TAKE1("TLSCertificate", set_certificate, 0, VK_IN_SERVER,
                  "A PEM file with the certificate and its chain; one per key type"),
    VK_INIT_TAKE1("TLSKey", set_key, 0, VK_IN_SERVER,
                  "The PEM private key of the TLSCertificate before it"),
    VK_INIT_TAKE_ARGV("TLSProtocols", set_protocols, 0, VK_IN_SERVER,
                      "The TLS versions offered: TLSv1.2 and/or TLSv1.3"),
    VK_INIT_TAKE1("TLSCiphers", set_string, 0, VK_IN_SERVER, "The TLS 1.2 cipher list"),
    VK_INIT_TAKE1("TLSSuites", set_string, 1, VK_IN_SERVER, "The TLS 1.3 cipher suites"),
    VK_INIT_TAKE1("TLSGroups", set_string, 2, VK_IN_SERVER,
                  "The key exchange groups, in order of preference"),
    VK_INIT_TAKE1("TLSKeyPassphraseProgram", set_passphrase_program, 0, VK_IN_SERVER,
                  "A program that prints the pass-phrase of an encrypted TLSKey"),
    VK_INIT_TAKE1("TLSSessionCache", set_session_cache, 0, VK_IN_SERVER,
                  "The size of the session cache shared by the children, or none"),
    VK_INIT_TAKE12("TLSTicketKeyRotation", set_ticket_rotation, 0, VK_IN_SERVER,
                   "Seconds a session ticket key encrypts before the next, off, or 'file' "
                   "and a file of keys"),
    VK_INIT_TAKE1("TLSClientCertificate", set_client_certificate, 0,
                  VK_IN_SERVER | VK_IN_DIR_SECTION,
                  "Whether clients show a certificate here: none, optional or require"),
    VK_INIT_TAKE1("TLSClientCA", set_client_ca, 0, VK_IN_SERVER | VK_IN_DIR_SECTION,
                  "A PEM file of the authorities whose client certificates are taken here"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module ral_oshen_module = {
    VK_STANDARD_MODULE_STUFF("ral_oshen.c"),
    nullptr,
    create_dir_config,
    merge_dir_config,
    create_server_config,
    merge_server_config,
    ral_oshen_cmds,
    register_hooks,
};

} // extern "C"
