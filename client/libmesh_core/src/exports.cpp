// The library's C face: each export parses its text, calls into the core and returns
// a malloc'd JSON text. Nothing thrown inside ever crosses the boundary.
#include <cstdlib>
#include <cstring>
#include <string>

#include <QHostAddress>

#include <nlohmann/json.hpp>

#include "access.h"
#include "core_log.h"
#include "identity.h"
#include "registration.h"
#include "runtime.h"
#include "vq/mesh_core_api.h"

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vq::core::Core;

namespace {

char* dup(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

char* out(const ojson& j) {
    return dup(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

ojson refusal(const std::string& error) {
    return ojson{{"ok", false}, {"error", error}};
}

ojson ok() {
    return ojson{{"ok", true}};
}

template <typename F>
char* guarded(F&& body) {
    try {
        return out(body());
    } catch (const std::exception& e) {
        return out(refusal(std::string("internal error: ") + e.what()));
    } catch (...) {
        return out(refusal("internal error"));
    }
}

// The input as a JSON object; an error text when it is not one.
bool read_input(const char* in, json* j, std::string* error) {
    if (!in) {
        *error = "invalid request: no input";
        return false;
    }
    *j = json::parse(in, nullptr, false);
    if (j->is_discarded() || !j->is_object()) {
        *error = "invalid request: not a JSON object";
        return false;
    }
    return true;
}

std::string text_of(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool uint_of(const json& j, const char* key, uint64_t* out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (it->is_number_unsigned()) {
        *out = it->get<uint64_t>();
        return true;
    }
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        *out = uint64_t(it->get<int64_t>());
        return true;
    }
    return false;
}

ojson unsupported() {
    return refusal("unsupported");
}

ojson not_initialised() {
    return refusal("not initialised: call vq_talk_init first");
}

}  // namespace

extern "C" {

void vq_free_string(char* s) {
    std::free(s);
}

void vq_set_log_file(const char* path) {
    if (path) vq::core::set_log_file(path);
}

void vq_log(const char* line) {
    if (line) vq::core::log_line(line);
}

char* vq_talk_init(const char* app_dir) {
    return guarded([&] {
        if (!app_dir || !*app_dir) return refusal("app directory missing");
        auto r = Core::get().init(app_dir);
        return r ? ok() : refusal(r.error().text);
    });
}

void vq_core_stop(void) {
    Core::get().stop();
}

char* vq_talk_status(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (in && *in && !read_input(in, &j, &err)) return refusal(err);
        if (!Core::get().initialised()) return not_initialised();
        return Core::get().talk.status();
    });
}

char* vq_talk_register(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (!read_input(in, &j, &err)) return refusal(err);
        if (!Core::get().initialised()) return not_initialised();
        auto r = Core::get().talk.register_project(j);
        if (!r) return refusal(r.error().text);
        Core::get().rebind_talk();
        return ok();
    });
}

char* vq_talk_update_listen(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (!read_input(in, &j, &err)) return refusal(err);
        if (!Core::get().initialised()) return not_initialised();
        // The account's devices by overlay address: the names the room channel takes
        // from its peers. Absent: the names known before stay.
        // An entry without "own" is one of the account's own devices.
        if (auto d = j.find("devices"); d != j.end() && d->is_array()) {
            std::vector<vq::core::TalkState::DeviceEntry> devices;
            for (const auto& e : *d) {
                if (!e.is_object()) continue;
                QHostAddress addr;
                const std::string name = text_of(e, "name");
                if (name.empty() || !addr.setAddress(QString::fromStdString(text_of(e, "addr"))))
                    continue;
                auto own = e.find("own");
                auto account = e.find("account");
                devices.push_back(
                    {addr, name, own == e.end() || !own->is_boolean() || own->get<bool>(),
                     account != e.end() && account->is_number_integer() ? account->get<int64_t>()
                                                                        : 0});
            }
            Core::get().talk.set_devices(devices);
        }
        // The bots' devices of each room: {"<thread>": ["<overlay address>", ...]}.
        // Absent: the rooms known before stay.
        if (auto r = j.find("rooms"); r != j.end() && r->is_object()) {
            std::map<std::string, std::vector<QHostAddress>> bots;
            for (const auto& [thread, addrs] : r->items()) {
                auto& list = bots[thread];
                if (!addrs.is_array()) continue;
                for (const auto& a : addrs) {
                    QHostAddress addr;
                    if (a.is_string() &&
                        addr.setAddress(QString::fromStdString(a.get<std::string>())))
                        list.push_back(addr);
                }
            }
            Core::get().talk.set_room_bots(bots);
        }
        // What the app counts of other accounts and the allowance it gives each:
        // [{"account", "used", "allowance"}]. Absent: the allowances known before stay.
        if (auto a = j.find("allowances"); a != j.end() && a->is_array()) {
            std::map<int64_t, vq::core::TalkState::AccountAllowance> by_account;
            for (const auto& e : *a) {
                if (!e.is_object()) continue;
                auto account = e.find("account");
                uint64_t used = 0, allowance = 0;
                if (account == e.end() || !account->is_number_integer() ||
                    !uint_of(e, "used", &used) || !uint_of(e, "allowance", &allowance))
                    continue;
                by_account[account->get<int64_t>()] = {used, allowance};
            }
            Core::get().talk.set_allowances(by_account);
        }
        auto r = Core::get().talk.update_listen(text_of(j, "listen"));
        if (!r) return refusal(r.error().text);
        if (*r) Core::get().rebind_talk();
        // What the channel holds of each other account, for the app to count.
        ojson held = ojson::object();
        for (const auto& [account, bytes] : Core::get().talk.held_by_account())
            held[std::to_string(account)] = bytes;
        ojson answer = ok();
        answer["held"] = std::move(held);
        return answer;
    });
}

char* vq_talk_room_deleted(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (!read_input(in, &j, &err)) return refusal(err);
        if (!Core::get().initialised()) return not_initialised();
        int n = Core::get().talk.room_deleted(text_of(j, "thread"));
        return ojson{{"ok", true}, {"dropped", n}};
    });
}

char* vq_talk_pending(void) {
    return guarded([&] {
        if (!Core::get().initialised()) return not_initialised();
        return Core::get().talk.pending();
    });
}

char* vq_talk_submit_result(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (!read_input(in, &j, &err)) return refusal(err);
        if (!Core::get().initialised()) return not_initialised();
        auto r = Core::get().talk.submit_result(j);
        if (!r) return refusal(r.error().text);
        Core::get().kick_talk();
        return *r;
    });
}

char* vq_talk_publish(const char*) {
    return out(unsupported());
}
char* vq_talk_followup(const char*) {
    return out(unsupported());
}
char* vq_talk_close(const char*) {
    return out(unsupported());
}
char* vq_talk_unregister(const char*) {
    return out(unsupported());
}

char* vq_share_list(void) {
    return guarded([&] {
        if (!Core::get().initialised()) return not_initialised();
        return Core::get().shares.list_answer();
    });
}

char* vq_share_register(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (!read_input(in, &j, &err)) return refusal(err);
        if (!Core::get().initialised()) return not_initialised();
        auto s =
            Core::get().shares.add(text_of(j, "path"), text_of(j, "origin"), text_of(j, "peers"),
                                   text_of(j, "listen"), text_of(j, "user"), text_of(j, "pass"));
        if (!s) return refusal(s.error().text);
        vq::core::log_line("share: " + s->name + " -> " + s->path + " (origin " + s->origin + ")");
        Core::get().wake_counter();
        return ojson{{"ok", true}, {"name", s->name}, {"path", s->path}};
    });
}

char* vq_share_remove(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (!read_input(in, &j, &err)) return refusal(err);
        if (!Core::get().initialised()) return not_initialised();
        const std::string path = text_of(j, "path");
        auto r = Core::get().shares.remove(path);
        if (!r) return refusal(r.error().text);
        vq::core::log_line("share: removed " + path);
        return ok();
    });
}

char* vq_talk_set_folder_acl(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (!read_input(in, &j, &err)) return refusal(err);
        auto t = vq::core::AccessTables::from_message(j);
        if (!t) {
            vq::core::log_line("folder access refused: " + t.error().text);
            return refusal(t.error().text);
        }
        size_t files = 0;
        for (const auto& [a, keys] : t->files) files += keys.size();
        vq::core::log_line("folder access: " + std::to_string(t->guest_addrs.size()) +
                           " guest address(es), " + std::to_string(t->acl.size()) +
                           " share grant(s), " + std::to_string(t->rooms.size()) +
                           " room share(s), " + std::to_string(files) + " file grant(s), " +
                           std::to_string(t->limits.size()) + " folder limit(s)");
        Core::get().access.replace(std::move(*t));
        Core::get().folder_access_changed();
        return ok();
    });
}

char* vq_register_device(const char* in) {
    return guarded([&] {
        // Read with its member order: the signed body keeps the app's order.
        ojson j = in ? ojson::parse(in, nullptr, false) : ojson();
        if (j.is_discarded() || !j.is_object())
            return refusal("invalid request: not a JSON object");
        ojson answer = vq::core::register_device(j);
        vq::core::log_line(answer.value("ok", false)
                               ? "register: ok"
                               : "register: failed: " + answer.value("error", std::string("?")));
        return answer;
    });
}

char* vq_sign_relay_serving(const char* in) {
    return guarded([&] {
        json j;
        std::string err;
        if (!read_input(in, &j, &err)) return refusal(err);
        const std::string key = text_of(j, "identity_key_path");
        uint64_t account = 0, vid = 0, port = 0;
        if (key.empty()) return refusal("invalid request: identity_key_path missing");
        if (!uint_of(j, "account_id", &account) || !uint_of(j, "virtual_id", &vid) ||
            !uint_of(j, "external_port", &port) || port > 65535 || !j.contains("cert_fp") ||
            !j["cert_fp"].is_string())
            return refusal(
                "invalid request: account_id, virtual_id, cert_fp and "
                "external_port are required");
        const std::string fp = text_of(j, "cert_fp");
        if (fp.find('|') != std::string::npos) return refusal("invalid request: cert_fp");
        auto proof = vq::core::sign_relay_serving(key, account, vid, fp, port);
        if (!proof) return refusal(proof.error().text);
        return ojson{{"ok", true},
                     {"identity_public_key", proof->identity_public_key},
                     {"counter", proof->counter},
                     {"signature", proof->signature}};
    });
}

char* vq_resolve_identity(const char*) {
    return out(unsupported());
}
char* vq_submit_user_key_add(const char*) {
    return out(unsupported());
}
char* vq_oidc_login(const char*) {
    return out(unsupported());
}
char* vq_identity_export(const char*) {
    return out(unsupported());
}
char* vq_identity_import(const char*) {
    return out(unsupported());
}
char* vq_open_browser(const char*) {
    return out(unsupported());
}
char* vq_wg_generate_keypair(const char*) {
    return out(unsupported());
}
void* vq_dp_start_macos(const char*) {
    return nullptr;
}
bool vq_dp_set_peers(void*, const char*) {
    return false;
}
char* vq_dp_wg_info(void*) {
    return out(unsupported());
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
