// The server's name and port for self-referring URLs (UseCanonicalName,
// UseCanonicalPhysicalPort), the client's host name (HostnameLookups and
// the double-reverse check) and the authentication accessors.
#include <cstring>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_identity.h"
#include "vk_log.h"
#include "vk_names.h"
#include "vk_util.h"
#include "vkr_crypto.h"
#include "vkr_hooks.h"
#include "vkr_network_io.h"
#include "vkr_strings.h"

VK_LOG_USE_MODULE(core);

namespace {

using auth_string_fn = const char *(*)(vk_request *);
using auth_int_fn = int (*)(vk_request *);
using ident_fn = const char *(*)(vk_request *);

auth_string_fn auth_type_provider = nullptr;
auth_string_fn auth_name_provider = nullptr;
auth_int_fn satisfies_provider = nullptr;
auth_int_fn some_auth_required_provider = nullptr;
ident_fn ident_lookup_provider = nullptr;

const vk_core_dir_config *dir_conf_of(const vk_request *r)
{
    return r->dir_config ? vk_core_dir_conf(r->dir_config) : nullptr;
}

int canonical_name_mode(const vk_request *r)
{
    const vk_core_dir_config *d = dir_conf_of(r);
    if (!d || d->canonical_name == VK_USE_CANONICAL_NAME_UNSET)
        return VK_USE_CANONICAL_NAME_OFF;
    return d->canonical_name;
}

bool physical_port(const vk_request *r)
{
    const vk_core_dir_config *d = dir_conf_of(r);
    return d && d->canonical_phys_port == VK_USE_CANONICAL_PHYS_PORT_ON;
}

vkr_port local_port(const vk_request *r)
{
    return r->conn && r->conn->local_address ? r->conn->local_address->port : 0;
}

vkr_port default_port(const vk_request *r)
{
    const vkr_port port = vk_run_default_port(r);
    return port ? port : 80;
}

// The local address's name, looked up once per connection; the server's
// name when the address has none.
const char *local_host_name(vk_request *r)
{
    vk_conn *c = r->conn;
    if (!c->local_host_name) {
        char *name = nullptr;
        if (c->local_address &&
            vkr_getnameinfo(&name, c->local_address, VKR_NI_NAMEREQD) == VKR_SUCCESS && name) {
            vk_str_tolower(name);
            c->local_host_name = vkr_pstrdup(c->pool, name);
        } else {
            c->local_host_name = vkr_pstrdup(c->pool, r->server->host_name);
        }
    }
    return c->local_host_name;
}

// Once per connection: does the client's host name resolve back to its
// address?
void double_reverse_check(vk_conn *c)
{
    if (c->reverse_check != 0)
        return;
    c->reverse_check = -1;
    if (!c->peer_host || !*c->peer_host)
        return;
    vkr_sockaddr *addresses = nullptr;
    if (vkr_sockaddr_info_get(&addresses, c->peer_host, VKR_UNSPEC, 0, 0, c->pool) != VKR_SUCCESS)
        return;
    for (const vkr_sockaddr *a = addresses; a; a = a->next) {
        if (vkr_sockaddr_equal(a, c->peer_address)) {
            c->reverse_check = 1;
            return;
        }
    }
}

const char *auth_header_of(const vk_request *r)
{
    return vkr_table_get(r->request_headers,
                         r->proxy_mode == 1 ? "Proxy-Authorization" : "Authorization");
}

} // namespace

extern "C" {

const char *vk_get_server_name(vk_request *r)
{
    switch (canonical_name_mode(r)) {
    case VK_USE_CANONICAL_NAME_ON:
        return r->server->host_name;
    case VK_USE_CANONICAL_NAME_DNS:
        return r->conn ? local_host_name(r) : r->server->host_name;
    default:
        return r->hostname ? r->hostname : r->server->host_name;
    }
}

const char *vk_get_server_name_for_url(vk_request *r)
{
    const char *name = vk_get_server_name(r);
    if (name && strchr(name, ':') && name[0] != '[')
        return vkr_pstrcat(r->pool, "[", name, "]", nullptr);
    return name;
}

vkr_port vk_get_server_port(const vk_request *r)
{
    if (canonical_name_mode(r) == VK_USE_CANONICAL_NAME_ON) {
        if (r->server->port)
            return r->server->port;
        if (physical_port(r) && local_port(r))
            return local_port(r);
        return default_port(r);
    }
    if (r->parsed_uri.port_str && r->parsed_uri.port)
        return r->parsed_uri.port;
    if (physical_port(r) && local_port(r))
        return local_port(r);
    if (r->server->port)
        return r->server->port;
    return default_port(r);
}

char *vk_construct_url(vkr_pool *p, const char *path, vk_request *r)
{
    const char *scheme = vk_run_http_scheme(r);
    if (!scheme)
        scheme = "http";
    const char *name = vk_get_server_name_for_url(r);
    const vkr_port port = vk_get_server_port(r);
    if (port == default_port(r))
        return vkr_pstrcat(p, scheme, "://", name ? name : "", path, nullptr);
    return vkr_psprintf(p, "%s://%s:%u%s", scheme, name ? name : "", static_cast<unsigned>(port),
                        path);
}

const char *vk_psignature(const char *prefix, vk_request *r)
{
    const vk_core_dir_config *d = dir_conf_of(r);
    const int mode = d ? d->signature_mode : VK_SIGNATURE_UNSET;
    if (mode != VK_SIGNATURE_ON && mode != VK_SIGNATURE_EMAIL)
        return "";
    return vk_format_signature(r->pool, prefix, mode,
                               r->server->admin ? r->server->admin : VK_DEFAULT_ADMIN,
                               vk_get_server_name(r), vk_get_server_port(r));
}

const char *vk_get_remote_host(vk_conn *c, void *dir_config, int kind, int *is_ip)
{
    if (is_ip)
        *is_ip = 0;
    int lookups = VK_HOSTNAME_LOOKUP_OFF;
    if (dir_config) {
        const vk_core_dir_config *d =
            vk_core_dir_conf(static_cast<const vk_config_vector *>(dir_config));
        if (d->host_lookup != VK_HOSTNAME_LOOKUP_UNSET)
            lookups = d->host_lookup;
    }
    if (kind != VK_REMOTE_NOLOOKUP && !c->peer_host &&
        (kind == VK_REMOTE_DOUBLE_REV || lookups != VK_HOSTNAME_LOOKUP_OFF)) {
        char *name = nullptr;
        if (c->peer_address &&
            vkr_getnameinfo(&name, c->peer_address, VKR_NI_NAMEREQD) == VKR_SUCCESS && name) {
            vk_str_tolower(name);
            c->peer_host = vkr_pstrdup(c->pool, name);
            if (lookups == VK_HOSTNAME_LOOKUP_DOUBLE) {
                double_reverse_check(c);
                if (c->reverse_check != 1)
                    c->peer_host = nullptr;
            }
        }
        if (!c->peer_host)
            c->peer_host = vkr_pstrdup(c->pool, "");
    }
    if (kind == VK_REMOTE_DOUBLE_REV) {
        double_reverse_check(c);
        if (c->reverse_check == -1)
            return nullptr;
    }
    if (c->peer_host && *c->peer_host)
        return c->peer_host;
    if (kind == VK_REMOTE_NAME || kind == VK_REMOTE_NOLOOKUP) {
        if (is_ip)
            *is_ip = 1;
        return c->peer_ip_text;
    }
    return nullptr;
}

const char *vk_get_remote_logname(vk_request *r)
{
    if (r->conn && r->conn->peer_ident)
        return r->conn->peer_ident;
    return ident_lookup_provider ? ident_lookup_provider(r) : nullptr;
}

void vk_note_auth_failure(vk_request *r)
{
    const char *type = vk_auth_type(r);
    if (type)
        vk_run_note_auth_failure(r, type);
    else
        vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(00571) "need AuthType to note auth failure: %s",
                      r->uri);
}

void vk_note_basic_auth_failure(vk_request *r) { vk_note_auth_failure(r); }

void vk_note_digest_auth_failure(vk_request *r) { vk_note_auth_failure(r); }

int vk_get_basic_auth_pw(vk_request *r, const char **pw)
{
    const char *type = vk_auth_type(r);
    if (!type || vkr_cstr_casecmp(type, "Basic") != 0)
        return VK_DECLINED;
    if (!vk_auth_name(r)) {
        vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(00572) "need AuthName: %s", r->uri);
        return 500;
    }
    const char *header = auth_header_of(r);
    if (!header) {
        vk_note_auth_failure(r);
        return 401;
    }
    const char *scheme = vk_getword(r->pool, &header, ' ');
    if (vkr_cstr_casecmp(scheme, "Basic") != 0) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(00573) "client used wrong authentication scheme: %s", r->uri);
        vk_note_auth_failure(r);
        return 401;
    }
    while (*header == ' ' || *header == '\t')
        ++header;
    char *decoded = static_cast<char *>(vkr_palloc(r->pool, vkr_base64_decode_len(header) + 1));
    const int length = vkr_base64_decode(decoded, header);
    decoded[length < 0 ? 0 : length] = '\0';
    const char *rest = decoded;
    r->user = vk_getword_nulls(r->pool, &rest, ':');
    r->auth_scheme = vkr_pstrdup(r->pool, "Basic");
    *pw = rest;
    return VK_OK;
}

const char *vk_auth_type(vk_request *r)
{
    return auth_type_provider ? auth_type_provider(r) : nullptr;
}

const char *vk_auth_name(vk_request *r)
{
    return auth_name_provider ? auth_name_provider(r) : nullptr;
}

int vk_satisfies(vk_request *r)
{
    return satisfies_provider ? satisfies_provider(r) : VK_SATISFY_NOSPEC;
}

int vk_some_auth_required(vk_request *r)
{
    return some_auth_required_provider ? some_auth_required_provider(r) : 0;
}

void vk_names_retrieve_optional_fns(void)
{
    auth_type_provider =
        reinterpret_cast<auth_string_fn>(vkr_dynamic_fn_retrieve("authn_vk_auth_type"));
    auth_name_provider =
        reinterpret_cast<auth_string_fn>(vkr_dynamic_fn_retrieve("authn_vk_auth_name"));
    satisfies_provider =
        reinterpret_cast<auth_int_fn>(vkr_dynamic_fn_retrieve("access_compat_vk_satisfies"));
    some_auth_required_provider =
        reinterpret_cast<auth_int_fn>(vkr_dynamic_fn_retrieve("authz_some_auth_required"));
    ident_lookup_provider = reinterpret_cast<ident_fn>(vkr_dynamic_fn_retrieve("vk_ident_lookup"));
}

} // extern "C"
