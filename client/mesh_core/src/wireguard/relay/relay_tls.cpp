#include "wireguard/relay/relay_tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace vq::wg {

namespace {

// ALPN wire form: one length-prefixed entry.
constexpr unsigned char kAlpnWire[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::unexpected<Error> cert_failure(const std::string& what) {
    return fail("relay_tls: cert generation failed: " + tls::take_ssl_errors(what));
}

// Slot of a client context that keeps its verifier alive.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<const PinnedServerVerifier>*>(ptr);
}
int verifier_index() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
    return index;
}

int verify_callback(X509_STORE_CTX* store, void* arg) {
    const auto* verifier = static_cast<const PinnedServerVerifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    bool ok = false;
    if (leaf) {
        unsigned char* der = nullptr;
        int len = i2d_X509(leaf, &der);
        if (len > 0) {
            ok = verifier->verify_server_cert(std::span<const uint8_t>(der, size_t(len)))
                     .has_value();
            OPENSSL_free(der);
        }
    }
    if (!ok) {
        if (ssl) SSL_set_ex_data(ssl, tls::pin_refused_index(), reinterpret_cast<void*>(1));
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kAlpnWire, sizeof kAlpnWire, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

Result<SSL_CTX*> base_ctx(const SSL_METHOD* method) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) return fail(tls::take_ssl_errors("cannot create TLS context"));
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        SSL_CTX_free(ctx);
        return fail(tls::take_ssl_errors("cannot set TLS versions"));
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

}  // namespace

RelayCert::~RelayCert() {
    wipe_key();
}

void RelayCert::wipe_key() {
    if (!key_der.empty()) OPENSSL_cleanse(key_der.data(), key_der.size());
    key_der.clear();
}

Result<RelayCert> generate_relay_cert() {
    ERR_clear_error();
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return cert_failure("key generation failed");
    X509Ptr cert(X509_new());
    if (!cert) return cert_failure("out of memory");

    uint8_t serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return cert_failure("no random serial");
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("corvane relay"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1 &&
         X509_set_pubkey(cert.get(), key.get()) == 1;
    if (!ok) return cert_failure("certificate fields");
    ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost"));
    if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return cert_failure("subject name");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return cert_failure("signing");

    RelayCert out;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) return cert_failure("encoding");
    out.cert_der.assign(der, der + len);
    OPENSSL_free(der);

    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
    if (!p8) return cert_failure("key encoding");
    unsigned char* kder = nullptr;
    int klen = i2d_PKCS8_PRIV_KEY_INFO(p8, &kder);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (klen <= 0) return cert_failure("key encoding");
    out.key_der.assign(kder, kder + klen);
    OPENSSL_clear_free(kder, size_t(klen));
    out.pin = sha256(out.cert_der);
    return out;
}

Key32 sha256(std::span<const uint8_t> data) {
    Key32 out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

std::string pin_to_hex(const Key32& pin) {
    return vq::to_hex(pin);
}

std::shared_ptr<const PinnedServerVerifier> PinnedServerVerifier::create(const Key32& pin) {
    return std::shared_ptr<const PinnedServerVerifier>(new PinnedServerVerifier(
        pin, std::string("default provider of ") + OpenSSL_version(OPENSSL_VERSION)));
}

Result<void> PinnedServerVerifier::verify_server_cert(
    std::span<const uint8_t> end_entity_der) const {
    Key32 got = sha256(end_entity_der);
    if (CRYPTO_memcmp(got.data(), pin_.data(), got.size()) == 0) return {};
    return fail(tls::kPinMismatchText);
}

std::string PinnedServerVerifier::debug_text() const {
    return "PinnedServerVerifier { pin: " + pin_to_hex(pin_) + ", supported: " + supported_ + " }";
}

void PinnedServerVerifier::install(std::shared_ptr<const PinnedServerVerifier> verifier,
                                   SSL_CTX* ctx) {
    auto* keep = new std::shared_ptr<const PinnedServerVerifier>(std::move(verifier));
    SSL_CTX_set_ex_data(ctx, verifier_index(), keep);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_callback,
                                     const_cast<PinnedServerVerifier*>(keep->get()));
}

Result<tls::SslCtx> build_pinned_config(const Key32& pin) {
    auto ctx = base_ctx(TLS_client_method());
    if (!ctx) return std::unexpected(ctx.error());
    tls::SslCtx out = tls::wrap_ctx(*ctx);
    if (SSL_CTX_set_alpn_protos(out.get(), kAlpnWire, sizeof kAlpnWire) != 0)
        return fail(tls::take_ssl_errors("cannot set ALPN"));
    PinnedServerVerifier::install(PinnedServerVerifier::create(pin), out.get());
    return out;
}

Result<tls::SslCtx> build_server_config(RelayCert& cert) {
    auto ctx = base_ctx(TLS_server_method());
    if (!ctx) return std::unexpected(ctx.error());
    tls::SslCtx out = tls::wrap_ctx(*ctx);
    const unsigned char* kp = cert.key_der.data();
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, long(cert.key_der.size())));
    cert.wipe_key();
    if (!key) return fail(tls::take_ssl_errors("relay key does not load"));
    if (SSL_CTX_use_certificate_ASN1(out.get(), int(cert.cert_der.size()), cert.cert_der.data()) !=
            1 ||
        SSL_CTX_use_PrivateKey(out.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(out.get()) != 1)
        return fail(tls::take_ssl_errors("relay certificate does not load"));
    SSL_CTX_set_verify(out.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(out.get(), select_alpn, nullptr);
    return out;
}

}  // namespace vq::wg
