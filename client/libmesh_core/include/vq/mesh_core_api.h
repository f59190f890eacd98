#pragma once
// The C face of libmesh_core, the library the desktop app loads by name. Text calls take
// one NUL-terminated UTF-8 text (mostly a JSON object) and return a text the library
// allocated; every result goes back through vq_free_string exactly once. JSON answers
// carry "ok" and, on failure, "error".
//
// The data-plane, sign-in and identity import/export calls are part of the contract the
// app binds but never calls; they answer {"ok":false,"error":"unsupported"}, NULL or
// false.
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VQ_EXPORT __attribute__((visibility("default")))

VQ_EXPORT void vq_free_string(char* s);

// Log file of the library ("dax_log.txt"); lines are "[unix seconds] text".
VQ_EXPORT void vq_set_log_file(const char* path);
VQ_EXPORT void vq_log(const char* line);

// Room channel (TCP 9101) and the library's event loop. vq_talk_init takes the
// application-support directory as plain text and starts the servers.
VQ_EXPORT char* vq_talk_init(const char* app_dir);
// Stops the servers and joins the library's threads, as the app's quit does through
// Qt; a host without a Qt application calls it before it exits. Idempotent.
VQ_EXPORT void vq_core_stop(void);
VQ_EXPORT char* vq_talk_status(const char* json);
VQ_EXPORT char* vq_talk_register(const char* json);
VQ_EXPORT char* vq_talk_update_listen(const char* json);
VQ_EXPORT char* vq_talk_room_deleted(const char* json);
VQ_EXPORT char* vq_talk_pending(void);
VQ_EXPORT char* vq_talk_submit_result(const char* json);
VQ_EXPORT char* vq_talk_publish(const char* json);
VQ_EXPORT char* vq_talk_followup(const char* json);
VQ_EXPORT char* vq_talk_close(const char* json);
VQ_EXPORT char* vq_talk_unregister(const char* json);

// Folder shares (WebDAV, TCP 9800) and their access tables.
VQ_EXPORT char* vq_share_list(void);
VQ_EXPORT char* vq_share_register(const char* json);
VQ_EXPORT char* vq_share_remove(const char* json);
VQ_EXPORT char* vq_talk_set_folder_acl(const char* json);

// Device identity, registration and the relay-serving proof.
VQ_EXPORT char* vq_register_device(const char* json);
VQ_EXPORT char* vq_sign_relay_serving(const char* json);
VQ_EXPORT char* vq_resolve_identity(const char* json);
VQ_EXPORT char* vq_submit_user_key_add(const char* json);
VQ_EXPORT char* vq_oidc_login(const char* json);
VQ_EXPORT char* vq_identity_export(const char* json);
VQ_EXPORT char* vq_identity_import(const char* json);
VQ_EXPORT char* vq_open_browser(const char* json);

// Data plane (the helper daemon owns it on this platform).
VQ_EXPORT char* vq_wg_generate_keypair(const char* json);
VQ_EXPORT void* vq_dp_start_macos(const char* json);
VQ_EXPORT bool vq_dp_set_peers(void* handle, const char* json);
VQ_EXPORT char* vq_dp_wg_info(void* handle);
VQ_EXPORT bool vq_dp_set_vpn_consume(void* handle, const char* json);
VQ_EXPORT bool vq_dp_set_exit_gateway(void* handle, bool enabled);
VQ_EXPORT void vq_dp_stop(void* handle);
VQ_EXPORT void vq_dp_network_changed(void* handle);

#ifdef __cplusplus
}
#endif
