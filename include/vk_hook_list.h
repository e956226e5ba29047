/* The hook catalogue: every hook of the server, in one list.
 *
 * Include it with VK_HOOK defined as
 *     VK_HOOK(kind, return type, name, (parameters), (arguments), declined value)
 * kind is one of
 *   ALL   run every function; a result other than VK_OK and VK_DECLINED stops
 *         the run and is returned, else VK_OK (also with nothing registered);
 *   FIRST run until a result differs from the declined value and return it;
 *         with nothing registered, or all declining, the declined value;
 *   VOID  run every function; nothing is returned.
 * The declined value of ALL and VOID hooks is not used.
 *
 * Not guarded: every inclusion expands the list again. */

/* configuration cycle */
VK_HOOK(ALL, int, pre_config, (vkr_pool * pconf, vkr_pool *plog, vkr_pool *ptemp),
        (pconf, plog, ptemp), VK_DECLINED)
VK_HOOK(ALL, int, check_config, (vkr_pool * pconf, vkr_pool *plog, vkr_pool *ptemp, vk_server *s),
        (pconf, plog, ptemp, s), VK_DECLINED)
VK_HOOK(VOID, void, test_config, (vkr_pool * pconf, vk_server *s), (pconf, s), 0)
VK_HOOK(ALL, int, open_logs, (vkr_pool * pconf, vkr_pool *plog, vkr_pool *ptemp, vk_server *s),
        (pconf, plog, ptemp, s), VK_DECLINED)
VK_HOOK(ALL, int, post_config, (vkr_pool * pconf, vkr_pool *plog, vkr_pool *ptemp, vk_server *s),
        (pconf, plog, ptemp, s), VK_DECLINED)
VK_HOOK(VOID, void, optional_fn_retrieve, (void), (), 0)

/* processing module */
VK_HOOK(ALL, int, pre_mpm, (vkr_pool * p, int sb_type), (p, sb_type), VK_DECLINED)
VK_HOOK(FIRST, int, mpm, (vkr_pool * pconf, vkr_pool *plog, vk_server *s), (pconf, plog, s),
        VK_DECLINED)
VK_HOOK(FIRST, int, mpm_query, (int query_code, int *result, vkr_status *rv),
        (query_code, result, rv), VK_DECLINED)
VK_HOOK(FIRST, vkr_status, mpm_register_timed_callback,
        (vkr_time t, vk_mpm_callback_fn *cbfn, void *baton), (t, cbfn, baton),
        VKR_STATUS_NOT_IMPLEMENTED)
VK_HOOK(FIRST, const char *, mpm_get_name, (void), (), NULL)
VK_HOOK(VOID, void, end_generation, (vk_server * s, int gen), (s, gen), 0)
VK_HOOK(VOID, void, child_status, (vk_server * s, pid_t pid, int gen, int slot, int status),
        (s, pid, gen, slot, status), 0)
VK_HOOK(ALL, int, monitor, (vkr_pool * p, vk_server *s), (p, s), VK_DECLINED)
VK_HOOK(ALL, int, drop_privileges, (vkr_pool * pchild, vk_server *s), (pchild, s), VK_DECLINED)
VK_HOOK(VOID, void, child_init, (vkr_pool * pchild, vk_server *s), (pchild, s), 0)

/* connections */
VK_HOOK(FIRST, vk_conn *, create_connection,
        (vkr_pool * p, vk_server *server, vkr_socket *csd, long conn_id, vk_sb_handle *sbh,
         vkr_bucket_allocator *alloc),
        (p, server, csd, conn_id, sbh, alloc), NULL)
VK_HOOK(ALL, int, pre_connection, (vk_conn * c, vkr_socket *csd), (c, csd), VK_DECLINED)
VK_HOOK(FIRST, int, process_connection, (vk_conn * c), (c), VK_DECLINED)
VK_HOOK(FIRST, vkr_status, insert_network_bucket,
        (vk_conn * c, vkr_brigade *bb, vkr_socket *socket), (c, bb, socket), VK_STATUS_DECLINED)

/* requests */
VK_HOOK(ALL, int, create_request, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(VOID, void, pre_read_request, (vk_request * r, vk_conn *c), (r, c), 0)
VK_HOOK(ALL, int, post_read_request, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(FIRST, int, quick_handler, (vk_request * r, int lookup_uri), (r, lookup_uri), VK_DECLINED)
VK_HOOK(FIRST, int, translate_name, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(FIRST, int, map_to_storage, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(ALL, int, header_parser, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(FIRST, int, check_user_id, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(ALL, int, access_checker, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(FIRST, int, access_checker_ex, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(FIRST, int, auth_checker, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(FIRST, int, type_checker, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(ALL, int, fixups, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(VOID, void, insert_filter, (vk_request * r), (r), 0)
VK_HOOK(FIRST, int, handler, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(VOID, void, insert_error_filter, (vk_request * r), (r), 0)
VK_HOOK(ALL, int, log_transaction, (vk_request * r), (r), VK_DECLINED)
VK_HOOK(FIRST, int, note_auth_failure, (vk_request * r, const char *auth_type), (r, auth_type),
        VK_DECLINED)
VK_HOOK(FIRST, const char *, http_scheme, (const vk_request *r), (r), NULL)
VK_HOOK(FIRST, vkr_port, default_port, (const vk_request *r), (r), 0)
VK_HOOK(FIRST, vk_unix_identity *, get_vkrunas_identity, (const vk_request *r), (r), NULL)

/* logging */
VK_HOOK(VOID, void, error_log, (const vk_log_line_context *info, const char *errstr),
        (info, errstr), 0)
VK_HOOK(FIRST, int, generate_log_id, (const vk_conn *c, const vk_request *r, const char **id),
        (c, r, id), VK_DECLINED)

/* expressions and management */
VK_HOOK(FIRST, int, expr_lookup, (vk_expr_lookup_parms * parms), (parms), VK_DECLINED)
VK_HOOK(ALL, int, get_mgmt_items, (vkr_pool * p, const char *val, vkr_hash *ht), (p, val, ht),
        VK_DECLINED)
