// A stand-in for libmesh_core in the binding tests: every function of the contract,
// answers chosen by the input, and counters of the results it handed out and took
// back (vq_test_* exist only here).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vq/mesh_core_api.h"

namespace {

std::atomic<int> g_handed{0}, g_freed{0};

char* hand_out(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    ++g_handed;
    return p;
}

// {"echo":<input>}: the input comes back as it went.
char* echo(const char* in) {
    return hand_out(std::string("{\"ok\":true,\"echo\":\"") + (in ? in : "") + "\"}");
}

}  // namespace

extern "C" {

VQ_EXPORT int vq_test_handed_out() {
    return g_handed;
}
VQ_EXPORT int vq_test_freed() {
    return g_freed;
}

void vq_free_string(char* s) {
    if (s) ++g_freed;
    std::free(s);
}
void vq_set_log_file(const char*) {}
void vq_log(const char*) {}
char* vq_talk_init(const char* in) {
    return echo(in);
}
char* vq_talk_status(const char* in) {
    return echo(in);
}
char* vq_talk_register(const char* in) {
    return echo(in);
}
char* vq_talk_update_listen(const char* in) {
    return echo(in);
}
char* vq_talk_room_deleted(const char* in) {
    return echo(in);
}
char* vq_talk_pending(void) {
    return echo("");
}
char* vq_talk_submit_result(const char* in) {
    return echo(in);
}
#ifndef FAKE_CORE_WITHOUT_PUBLISH
char* vq_talk_publish(const char* in) {
    return echo(in);
}
#endif
char* vq_talk_followup(const char* in) {
    return echo(in);
}
char* vq_talk_close(const char* in) {
    return echo(in);
}
char* vq_talk_unregister(const char* in) {
    return echo(in);
}
// A result that is not UTF-8.
char* vq_share_list(void) {
    return hand_out("{\"ok\":true,\"bad\":\"\xC3\x28\xFF\"}");
}
// A path ending in "/refused" is refused without saying why.
char* vq_share_register(const char* in) {
    if (in && std::strstr(in, "/refused\"")) return hand_out("{\"ok\":false}");
    return echo(in);
}
char* vq_share_remove(const char* in) {
    return echo(in);
}
char* vq_talk_set_folder_acl(const char* in) {
    return echo(in);
}
// "bad" answers text that is not UTF-8.
char* vq_register_device(const char* in) {
    if (in && std::strcmp(in, "bad") == 0) return hand_out("\xFF\xFE");
    return echo(in);
}
// A number as input: sleeps that many milliseconds before echoing it.
char* vq_sign_relay_serving(const char* in) {
    if (in && *in >= '0' && *in <= '9') ::usleep(useconds_t(std::atoi(in)) * 1000);
    return echo(in);
}
char* vq_resolve_identity(const char* in) {
    return echo(in);
}
char* vq_submit_user_key_add(const char* in) {
    return echo(in);
}
char* vq_oidc_login(const char* in) {
    return echo(in);
}
char* vq_identity_export(const char* in) {
    return echo(in);
}
char* vq_identity_import(const char* in) {
    if (in && std::strcmp(in, "bad") == 0) return hand_out("\xFF");
    return echo(in);
}
char* vq_open_browser(const char* in) {
    return echo(in);
}
char* vq_wg_generate_keypair(const char* in) {
    return echo(in);
}
void* vq_dp_start_macos(const char*) {
    return nullptr;
}
bool vq_dp_set_peers(void*, const char*) {
    return false;
}
char* vq_dp_wg_info(void*) {
    return echo("");
}
bool vq_dp_set_vpn_consume(void*, const char*) {
    return false;
}
bool vq_dp_set_exit_gateway(void*, bool) {
    return false;
}
void vq_dp_stop(void*) {}
void vq_dp_network_changed(void*) {}

}  // extern "C"
