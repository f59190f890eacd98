#include "registration.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "identity.h"
#include "vq/common/hex.h"

namespace vq::core {

using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxAnswer = 1 << 20;

ojson refusal(const std::string& error) {
    return ojson{{"ok", false}, {"error", error}};
}

void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    size_t len = size * n;
    if (out->size() + len > kMaxAnswer) return 0;  // ends the transfer with an error
    out->append(data, len);
    return len;
}

// Adds the PEM certificates of CORVANE_COORD_CA to the store that already holds the
// system's trust, so a development server's CA is trusted without replacing the rest.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* path_arg) {
    const char* path = static_cast<const char*>(path_arg);
    FILE* f = std::fopen(path, "r");
    if (!f) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    std::fclose(f);
    ERR_clear_error();
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

std::string registration_body(const ojson& request, const std::string& identity_public_key,
                              long long signed_at) {
    ojson body = ojson::object();
    for (const auto& [k, v] : request.items())
        if (k != "identity_key_path" && k != "endpoint") body[k] = v;
    body["identity_public_key"] = identity_public_key;
    body["signed_at"] = signed_at;
    return body.dump();
}

ojson register_device(const ojson& request, const RegistrationLimits& limits) {
    if (!request.is_object()) return refusal("invalid request: not an object");
    auto text = [&](const char* key) -> std::string {
        auto it = request.find(key);
        return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string key_path = text("identity_key_path");
    std::string endpoint = text("endpoint");
    if (key_path.empty()) return refusal("invalid request: identity_key_path missing");
    if (endpoint.empty()) return refusal("invalid request: endpoint missing");
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    if (endpoint.rfind("https://", 0) != 0)
        return refusal("invalid request: endpoint must be an https URL");

    auto id = Identity::load_or_create(key_path);
    if (!id) return refusal(id.error().text);
    const std::string body = registration_body(request, id->public_key_hex(), std::time(nullptr));
    auto sig = id->sign(body);
    const std::string sig_header = "X-Corvane-Signature: " + to_hex(std::span<const uint8_t>(sig));

    curl_global();
    CURL* curl = curl_easy_init();
    if (!curl) return refusal("registration: cannot create an HTTP client");
    std::string answer;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, sig_header.c_str());
    const std::string url = endpoint + "/v1/devices/register";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limits.total.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    std::string extra_ca;
    if (const char* ca = std::getenv("CORVANE_COORD_CA"); ca && *ca) {
        extra_ca = ca;
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, extra_ca.c_str());
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return refusal("registration request failed: " + why);
    }
    ojson parsed = ojson::parse(answer, nullptr, false);
    const bool object = !parsed.is_discarded() && parsed.is_object();
    if (status / 100 == 2) {
        if (!object) return refusal("registration: the server's answer is not a JSON object");
        return parsed;
    }
    // A refusal that explains itself is passed on as it came.
    if (object && parsed.contains("error") && parsed.value("ok", true) == false) return parsed;
    return refusal("registration refused: HTTP " + std::to_string(status));
}

}  // namespace vq::core
