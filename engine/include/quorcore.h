/*
 * QuorCore — the Quorvelin tunnelling engine, C interface.
 *
 * Strings in are NUL-terminated UTF-8. Strings out are compact JSON documents
 * allocated by the engine; the caller owns each one and frees it exactly once
 * with qc_string_free. Every function may be called from any thread and never
 * lets a fault cross into the caller.
 */
#ifndef QUORCORE_H
#define QUORCORE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QC_API __attribute__((visibility("default")))
#else
#define QC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Socket-protection callback: called with every outbound socket before it
 * connects, possibly concurrently from several engine threads. Return non-zero
 * once the socket is bound outside the tunnel; zero refuses the socket.
 */
typedef int32_t (*qc_protect_socket_fn)(int32_t fd, void *context);

QC_API uint32_t qc_abi_version(void);
QC_API char *qc_capabilities_json(void);
QC_API char *qc_parse_endpoint_json(const char *uri);
QC_API bool qc_rule_package_validate(const char *path);

QC_API char *qc_runtime_connection_plan_json(const char *profile, const char *smart_pool,
                                             const char *options);
QC_API char *qc_runtime_profile_plan_json(const char *profile, const char *smart_pool);

/*
 * Start functions: the descriptor belongs to the engine from the moment of the
 * call (closed by the engine on failure, owned by the connection on success).
 * They answer a runtime handle, or 0 with *error set to an error document when
 * error is non-NULL.
 */
QC_API uint64_t qc_runtime_start_connection_fd(const char *profile, const char *smart_pool,
                                               const char *options, int fd,
                                               qc_protect_socket_fn protect, void *context,
                                               char **error);
QC_API uint64_t qc_runtime_start_connection_fd_cancellable(const char *profile,
                                                           const char *smart_pool,
                                                           const char *options, int fd,
                                                           qc_protect_socket_fn protect,
                                                           void *context,
                                                           uint64_t cancellation_id,
                                                           char **error);
QC_API uint64_t qc_runtime_start_profile_fd(const char *profile, const char *smart_pool, int fd,
                                            qc_protect_socket_fn protect, void *context,
                                            char **error);
QC_API uint64_t qc_runtime_start_fd(const char *start_config_json, int fd,
                                    qc_protect_socket_fn protect, void *context, char **error);

QC_API char *qc_runtime_status_json(uint64_t handle);
QC_API bool qc_runtime_set_route_mode(uint64_t handle, const char *mode);
QC_API bool qc_runtime_network_changed(uint64_t handle);
QC_API char *qc_runtime_update_connection(uint64_t handle, const char *profile,
                                          const char *smart_pool, const char *options,
                                          uint64_t cancellation_id);
QC_API bool qc_runtime_stop(uint64_t handle);

QC_API uint64_t qc_start_cancellation_new(void);
QC_API bool qc_start_cancellation_cancel(uint64_t cancellation_id);
QC_API void qc_start_cancellation_release(uint64_t cancellation_id);

QC_API void qc_string_free(char *text);

#ifdef __cplusplus
}
#endif

#endif /* QUORCORE_H */
