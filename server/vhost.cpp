// Virtual hosts: <VirtualHost> and the name directives, the address tables
// (256 buckets of specific addresses and a list of wildcard ones), and the
// choice of a connection's and a request's server.
#include <climits>
#include <cstdio>
#include <cstring>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_util.h"
#include "vk_vhost.h"
#include "vkr_hash.h"
#include "vkr_network_io.h"
#include "vkr_strings.h"

VK_LOG_USE_MODULE(core);

namespace {

// A server that may answer on an address, in configuration order.
struct name_chain {
    name_chain *next;
    vk_server_addr *sar;
    vk_server *server;
};

// Where a name leads: the server and its place in the name list, so that
// a pattern of an earlier server still wins over an exact name of a later.
struct name_target {
    vk_server *server;
    int position;
};

struct pattern_entry {
    const char *pattern;
    vk_server *server;
    int position;
};

// One distinct address and port.
struct ipaddr_chain {
    ipaddr_chain *next;
    vk_server_addr *sar;
    vk_server *server;      // the default: first in the configuration
    name_chain *names;      // only once two or more servers share it
    name_chain *first_name; // the single entry seen so far
    // Built once the list is complete: a request costs a hash probe, not a
    // comparison with every name of every server.
    vkr_hash *by_name;         // lower-cased ServerName and aliases
    vkr_hash *by_address_name; // lower-cased <VirtualHost> words
    vkr_array *patterns;       // of pattern_entry, in list order
};

constexpr int kBuckets = 256;
ipaddr_chain *iphash_table[kBuckets];
ipaddr_chain *default_list;
bool name_vhost_noticed = false;

unsigned hash_of(const vkr_sockaddr *sa)
{
    const unsigned char *bytes = nullptr;
    if (sa->family == VKR_INET)
        bytes = reinterpret_cast<const unsigned char *>(&sa->sa.sin.sin_addr);
    else
        bytes = reinterpret_cast<const unsigned char *>(&sa->sa.sin6.sin6_addr) + 12;
    return static_cast<unsigned>(bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]) & (kBuckets - 1);
}

bool is_wildcard(const vk_server_addr *sar) { return vkr_sockaddr_is_wildcard(sar->host_addr); }

// The chain for an address: the one with its port, else one for any port.
ipaddr_chain *find_ipaddr(const vkr_sockaddr *sa, vkr_port port)
{
    ipaddr_chain *any_port = nullptr;
    for (ipaddr_chain *ic = iphash_table[hash_of(sa)]; ic; ic = ic->next) {
        if (!vkr_sockaddr_equal(ic->sar->host_addr, sa))
            continue;
        if (ic->sar->host_port == port)
            return ic;
        if (ic->sar->host_port == 0 && !any_port)
            any_port = ic;
    }
    return any_port;
}

ipaddr_chain *find_default_server(vkr_port port)
{
    ipaddr_chain *any_port = nullptr;
    for (ipaddr_chain *ic = default_list; ic; ic = ic->next) {
        if (ic->sar->host_port == port)
            return ic;
        if (ic->sar->host_port == 0 && !any_port)
            any_port = ic;
    }
    return any_port;
}

ipaddr_chain *new_chain(vkr_pool *p, vk_server *s, vk_server_addr *sar)
{
    auto *ic = static_cast<ipaddr_chain *>(vkr_pcalloc(p, sizeof(ipaddr_chain)));
    ic->sar = sar;
    ic->server = s;
    return ic;
}

void add_name(vkr_pool *p, vk_server *s, vk_server_addr *sar, ipaddr_chain *ic)
{
    auto *nc = static_cast<name_chain *>(vkr_pcalloc(p, sizeof(name_chain)));
    nc->sar = sar;
    nc->server = s;
    ic->server = s;
    if (ic->names) {
        nc->next = ic->names;
        ic->names = nc;
    } else if (ic->first_name) {
        nc->next = ic->first_name;
        ic->names = nc;
        ic->first_name = nullptr;
    } else {
        ic->first_name = nc;
    }
}

char *lowered(vkr_pool *p, const char *name)
{
    char *copy = vkr_pstrdup(p, name);
    vk_str_tolower(copy);
    return copy;
}

void index_name(vkr_pool *p, vkr_hash *h, const char *name, vk_server *s, int position)
{
    const char *key = lowered(p, name);
    if (vkr_hash_get(h, key, VKR_HASH_KEY_STRING))
        return; // an earlier server has it
    auto *t = static_cast<name_target *>(vkr_palloc(p, sizeof(name_target)));
    t->server = s;
    t->position = position;
    vkr_hash_set(h, key, VKR_HASH_KEY_STRING, t);
}

void build_index(vkr_pool *p, ipaddr_chain *ic)
{
    ic->by_name = vkr_hash_make(p);
    ic->by_address_name = vkr_hash_make(p);
    ic->patterns = vkr_array_make(p, 4, sizeof(pattern_entry));
    int position = 0;
    const vk_server *last = nullptr;
    for (name_chain *nc = ic->names; nc; nc = nc->next, ++position) {
        vk_server *s = nc->server;
        if (nc->sar->virthost)
            index_name(p, ic->by_address_name, nc->sar->virthost, s, position);
        if (s == last)
            continue;
        last = s;
        if (s->host_name)
            index_name(p, ic->by_name, s->host_name, s, position);
        if (s->alias_names) {
            const auto *names = vkr_array_elts<const char *>(s->alias_names);
            for (int i = 0; i < s->alias_names->nelts; ++i)
                index_name(p, ic->by_name, names[i], s, position);
        }
        if (s->alias_patterns) {
            const auto *patterns = vkr_array_elts<const char *>(s->alias_patterns);
            for (int i = 0; i < s->alias_patterns->nelts; ++i)
                vkr_array_push_as<pattern_entry>(ic->patterns) = {patterns[i], s, position};
        }
    }
}

bool matches_names(const vk_server *s, const char *host)
{
    if (s->host_name && !vkr_cstr_casecmp(host, s->host_name))
        return true;
    if (s->alias_names) {
        const auto *names = vkr_array_elts<const char *>(s->alias_names);
        for (int i = 0; i < s->alias_names->nelts; ++i)
            if (!vkr_cstr_casecmp(host, names[i]))
                return true;
    }
    if (s->alias_patterns) {
        const auto *patterns = vkr_array_elts<const char *>(s->alias_patterns);
        for (int i = 0; i < s->alias_patterns->nelts; ++i)
            if (vkr_fnmatch(patterns[i], host, VKR_FNM_CASE_BLIND) == VKR_SUCCESS)
                return true;
    }
    return false;
}

vkr_port local_port(const vk_conn *c) { return c->local_address ? c->local_address->port : 0; }

bool port_fits(const name_chain *nc, vkr_port port)
{
    return nc->sar->host_port == 0 || nc->sar->host_port == port;
}

void by_host_name(vk_request *r, const ipaddr_chain *ic)
{
    const char *host = r->hostname;
    for (const char *c = host; *c; ++c) {
        if (*c >= 'A' && *c <= 'Z') { // an IPv6 literal keeps its case
            host = lowered(r->pool, host);
            break;
        }
    }
    const auto *hit =
        static_cast<const name_target *>(vkr_hash_get(ic->by_name, host, VKR_HASH_KEY_STRING));
    vk_server *chosen = hit ? hit->server : nullptr;
    const int before = hit ? hit->position : INT_MAX;
    const auto *patterns = vkr_array_elts<pattern_entry>(ic->patterns);
    for (int i = 0; i < ic->patterns->nelts && patterns[i].position < before; ++i) {
        if (vkr_fnmatch(patterns[i].pattern, host, VKR_FNM_CASE_BLIND) == VKR_SUCCESS) {
            chosen = patterns[i].server;
            break;
        }
    }
    if (!chosen) {
        // A Host naming the address as written in <VirtualHost>.
        if (const auto *t = static_cast<const name_target *>(
                vkr_hash_get(ic->by_address_name, host, VKR_HASH_KEY_STRING)))
            chosen = t->server;
    }
    if (chosen)
        r->server = chosen;
}

void by_server_path(vk_request *r, name_chain *names)
{
    const vkr_port port = local_port(r->conn);
    const char *uri = r->uri ? r->uri : "";
    for (name_chain *nc = names; nc; nc = nc->next) {
        const vk_server *s = nc->server;
        if (!port_fits(nc, port) || !s->path)
            continue;
        const size_t n = static_cast<size_t>(s->path_length);
        if (strncmp(s->path, uri, n) == 0 &&
            (n == 0 || s->path[n - 1] == '/' || uri[n] == '/' || uri[n] == '\0')) {
            r->server = nc->server;
            return;
        }
    }
}

// "%pI", or "*:port" for a wildcard, with a port of 0 shown as '*'.
const char *chain_address(vkr_pool *p, const ipaddr_chain *ic)
{
    char *text = is_wildcard(ic->sar)
                     ? vkr_psprintf(p, "*:%u", static_cast<unsigned>(ic->sar->host_port))
                     : vkr_psprintf(p, "%pI", ic->sar->host_addr);
    if (ic->sar->host_port == 0) {
        const size_t n = strlen(text);
        if (n)
            text[n - 1] = '*';
    }
    return text;
}

void dump_chain(vkr_pool *p, FILE *out, const ipaddr_chain *ic)
{
    const char *address = chain_address(p, ic);
    const vk_server *d = ic->server;
    if (!ic->names) {
        fprintf(out, "%-22s %s (%s:%u)\n", address, d->host_name ? d->host_name : "",
                d->defined_in ? d->defined_in : "", static_cast<unsigned>(d->defined_at_line));
        return;
    }
    fprintf(out, "%-22s is a NameVirtualHost\n%8s default server %s (%s:%u)\n", address, "",
            d->host_name ? d->host_name : "", d->defined_in ? d->defined_in : "",
            static_cast<unsigned>(d->defined_at_line));
    for (const name_chain *nc = ic->names; nc; nc = nc->next) {
        const vk_server *s = nc->server;
        if (nc->sar->host_port)
            fprintf(out, "%8s port %u ", "", static_cast<unsigned>(nc->sar->host_port));
        else
            fprintf(out, "%8s port * ", "");
        fprintf(out, "namevhost %s (%s:%u)\n", s->host_name ? s->host_name : "",
                s->defined_in ? s->defined_in : "", static_cast<unsigned>(s->defined_at_line));
        if (s->alias_names) {
            const auto *names = vkr_array_elts<const char *>(s->alias_names);
            for (int i = 0; i < s->alias_names->nelts; ++i)
                fprintf(out, "%16s alias %s\n", "", names[i]);
        }
        if (s->alias_patterns) {
            const auto *patterns = vkr_array_elts<const char *>(s->alias_patterns);
            for (int i = 0; i < s->alias_patterns->nelts; ++i)
                fprintf(out, "%16s wild alias %s\n", "", patterns[i]);
        }
    }
}

} // namespace

extern "C" {

const char *vk_parse_vhost_addrs(vkr_pool *p, const char *hostname, vk_server *s)
{
    vk_server_addr **tail = &s->addresses;
    while (*tail)
        tail = &(*tail)->next;
    while (*hostname) {
        char *word = vk_getword_conf(p, &hostname);
        if (!*word)
            continue;
        bool any_port = false;
        const size_t n = strlen(word);
        if (strcmp(word, "*") == 0) {
            any_port = true;
        } else if (n >= 2 && strcmp(word + n - 2, ":*") == 0) {
            any_port = true;
            word[n - 2] = '\0';
        }
        char *host = nullptr, *scope = nullptr;
        vkr_port port = 0;
        if (vkr_parse_addr_port(&host, &scope, &port, word, p) != VKR_SUCCESS)
            return "The address or port is invalid";
        if (!host)
            return "Missing address for VirtualHost";
        if (scope)
            return "Scope ids are not supported";
        if (!port && !any_port)
            port = s->port;

        vkr_sockaddr *addresses = nullptr;
        if (!strcmp(host, "*") || !vkr_cstr_casecmp(host, "_default_")) {
            if (vkr_sockaddr_info_get(&addresses, "0.0.0.0", VKR_INET, port, 0, p) != VKR_SUCCESS)
                return "Could not determine a wildcard address ('0.0.0.0') -- check resolver "
                       "configuration.";
        } else if (vkr_sockaddr_info_get(&addresses, host, VKR_UNSPEC, port, 0, p) != VKR_SUCCESS) {
            vk_log_error(VK_LOG_ERR, 0, nullptr,
                         VK_LOGNO(00547) "Could not resolve host name %s -- ignoring!", host);
            continue;
        }
        for (vkr_sockaddr *a = addresses; a; a = a->next) {
            auto *sar = static_cast<vk_server_addr *>(vkr_pcalloc(p, sizeof(vk_server_addr)));
            sar->virthost = host;
            sar->host_addr = a;
            sar->host_port = port;
            *tail = sar;
            tail = &sar->next;
        }
    }
    if (s->addresses && s->addresses->host_port)
        s->port = s->addresses->host_port;
    return nullptr;
}

const char *vk_init_virtual_host(vkr_pool *p, const char *hostname, vk_server *main_server,
                                 vk_server **ps)
{
    auto *s = static_cast<vk_server *>(vkr_pcalloc(p, sizeof(vk_server)));
    s->process = main_server->process;
    s->error_log = main_server->error_log;
    s->log.log_level = VK_LOG_LEVEL_UNSET;
    s->keepalive = -1;
    s->keepalive_max = -1;
    s->port = main_server->port;
    s->is_virtual = 1;
    s->alias_names = vkr_array_make(p, 4, sizeof(const char *));
    s->alias_patterns = vkr_array_make(p, 4, sizeof(const char *));
    s->module_config = vk_create_server_config(p, s);
    s->dir_defaults = vk_create_per_dir_config(p);
    s->limit_req_line = main_server->limit_req_line;
    s->limit_req_fieldsize = main_server->limit_req_fieldsize;
    s->limit_req_fields = main_server->limit_req_fields;
    *ps = s;
    return vk_parse_vhost_addrs(p, hostname, s);
}

const char *vk_virtualhost_section(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_GLOBAL_ONLY))
        return error;
    const char *endp = strrchr(arg, '>');
    if (!endp)
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive missing closing '>'", nullptr);
    const char *addresses = vkr_pstrmemdup(ctx->temp_pool, arg, static_cast<size_t>(endp - arg));
    const char *probe = addresses;
    if (!*vk_getword_conf(ctx->temp_pool, &probe))
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive requires additional arguments",
                           nullptr);

    vk_server *main_server = ctx->server;
    vk_server *s = nullptr;
    if (const char *error = vk_init_virtual_host(ctx->pool, addresses, main_server, &s))
        return error;
    s->next = main_server->next;
    main_server->next = s;
    s->defined_in = ctx->directive->filename;
    s->defined_at_line = ctx->directive->line_num;

    ctx->server = s;
    const char *error = vk_walk_config(ctx->directive->first_child, ctx, s->dir_defaults);
    ctx->server = main_server;
    return error;
}

const char *vk_set_server_alias(vk_directive_ctx *ctx, void *, const char *args)
{
    if (!ctx->server->is_virtual)
        return "ServerAlias only used in <VirtualHost>";
    while (*args) {
        const char *name = vk_getword_conf(ctx->pool, &args);
        if (!*name)
            continue;
        vkr_array *into =
            strpbrk(name, "*?") ? ctx->server->alias_patterns : ctx->server->alias_names;
        vkr_array_push_as<const char *>(into) = name;
    }
    return nullptr;
}

const char *vk_set_serverpath(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_DIR_LOC_FILE))
        return error;
    ctx->server->path = vkr_pstrdup(ctx->pool, arg);
    ctx->server->path_length = static_cast<int>(strlen(arg));
    return nullptr;
}

const char *vk_set_name_virtual_host(vk_directive_ctx *ctx, void *, const char *)
{
    if (!name_vhost_noticed) {
        name_vhost_noticed = true;
        vk_log_error(VK_LOG_STARTUP | VK_LOG_NOTICE, 0, nullptr,
                     VK_LOGNO(00548) "NameVirtualHost has no effect and will be removed in the "
                                     "next release %s:%d",
                     ctx->directive->filename, ctx->directive->line_num);
    }
    return nullptr;
}

void vk_init_vhost_config(vkr_pool *)
{
    memset(iphash_table, 0, sizeof(iphash_table));
    default_list = nullptr;
}

void vk_fini_vhost_config(vkr_pool *p, vk_server *main_server)
{
    if (!main_server->host_name)
        main_server->host_name = vk_get_local_host(p);

    for (vk_server *s = main_server->next; s; s = s->next) {
        bool wildcard = false;
        for (vk_server_addr *sar = s->addresses; sar; sar = sar->next) {
            ipaddr_chain *ic;
            if (is_wildcard(sar)) {
                ic = find_default_server(sar->host_port);
                if (!ic || ic->sar->host_port != sar->host_port) {
                    ic = new_chain(p, s, sar);
                    ic->next = default_list;
                    default_list = ic;
                }
                wildcard = true;
            } else {
                ic = find_ipaddr(sar->host_addr, sar->host_port);
                if (!ic || ic->sar->host_port != sar->host_port) {
                    const unsigned bucket = hash_of(sar->host_addr);
                    ic = new_chain(p, s, sar);
                    ic->next = iphash_table[bucket];
                    iphash_table[bucket] = ic;
                }
            }
            add_name(p, s, sar, ic);
        }

        if (s->host_name)
            continue;
        if (wildcard) {
            s->host_name = main_server->host_name;
        } else if (!s->addresses) {
            s->host_name = vkr_pstrdup(p, "bogus_host_without_forward_dns");
        } else {
            char *name = nullptr;
            if (vkr_getnameinfo(&name, s->addresses->host_addr, VKR_NI_NAMEREQD) == VKR_SUCCESS &&
                name) {
                s->host_name = vkr_pstrdup(p, name);
            } else {
                char *ip = nullptr;
                vkr_sockaddr_ip_get(&ip, s->addresses->host_addr);
                vk_log_error(VK_LOG_ERR, 0, main_server,
                             VK_LOGNO(00549) "Failed to resolve server name for %s (check DNS) "
                                             "-- or specify an explicit ServerName",
                             ip ? ip : "");
                s->host_name = vkr_pstrdup(p, "bogus_host_without_reverse_dns");
            }
        }
    }

    for (int i = 0; i < kBuckets; ++i)
        for (ipaddr_chain *ic = iphash_table[i]; ic; ic = ic->next)
            if (ic->names)
                build_index(p, ic);
    for (ipaddr_chain *ic = default_list; ic; ic = ic->next)
        if (ic->names)
            build_index(p, ic);

    if (vk_exists_config_define("DUMP_VHOSTS"))
        vk_dump_vhost_config(p, stdout);
}

void vk_dump_vhost_config(vkr_pool *p, FILE *out)
{
    fprintf(out, "VirtualHost configuration:\n");
    for (int i = 0; i < kBuckets; ++i)
        for (const ipaddr_chain *ic = iphash_table[i]; ic; ic = ic->next)
            dump_chain(p, out, ic);
    for (const ipaddr_chain *ic = default_list; ic; ic = ic->next)
        dump_chain(p, out, ic);
    fflush(out);
}

void vk_update_vhost_given_ip(vk_conn *c)
{
    if (!c->local_address) {
        c->vhost_candidates = nullptr;
        return;
    }
    const vkr_port port = c->local_address->port;
    ipaddr_chain *ic = find_ipaddr(c->local_address, port);
    if (!ic)
        ic = find_default_server(port);
    if (!ic) {
        c->vhost_candidates = nullptr;
        return;
    }
    c->vhost_candidates = ic->names ? ic : nullptr;
    c->home_server = ic->server;
}

void vk_update_vhost_from_headers(vk_request *r)
{
    if (!vk_fix_hostname(r) || r->status != 200)
        return;
    const auto *ic = static_cast<const ipaddr_chain *>(r->conn->vhost_candidates);
    if (!ic)
        return;
    if (r->hostname)
        by_host_name(r, ic);
    else
        by_server_path(r, ic->names);
}

int vk_matches_request_vhost(vk_request *r, const char *host, vkr_port port)
{
    const vk_server *s = r->server;
    for (const vk_server_addr *sar = s->addresses; sar; sar = sar->next) {
        if ((sar->host_port == 0 || sar->host_port == port) && sar->virthost &&
            !vkr_cstr_casecmp(sar->virthost, host))
            return 1;
    }
    return port == s->port && matches_names(s, host) ? 1 : 0;
}

int vk_vhost_iterate_given_conn(vk_conn *c, vk_vhost_iterate_conn_cb *cb, void *baton)
{
    const auto *ic = static_cast<const ipaddr_chain *>(c->vhost_candidates);
    if (!ic)
        return cb(baton, c, c->home_server);
    name_chain *names = ic->names;
    const vkr_port port = local_port(c);
    const vk_server *last = nullptr;
    for (name_chain *nc = names; nc; nc = nc->next) {
        if (!port_fits(nc, port) || nc->server == last)
            continue;
        last = nc->server;
        if (const int rv = cb(baton, c, nc->server))
            return rv;
    }
    return 0;
}

} // extern "C"
