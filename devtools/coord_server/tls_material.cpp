#include "tls_material.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdio>
#include <functional>
#include <memory>

namespace coord {

namespace {

struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* c) const { X509_free(c); }
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

Key newKey() {
    return Key(EVP_EC_gen("P-256"));
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long days) {
    Cert c(X509_new());
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 86400L);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    return c;
}

bool writePem(const QString& path, const std::function<int(BIO*)>& w, bool secret) {
    Bio b(BIO_new(BIO_s_mem()));
    if (w(b.get()) != 1) return false;
    char* data;
    long n = BIO_get_mem_data(b.get(), &data);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    if (secret) f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return f.write(data, n) == n;
}

template <typename T, typename R>
T readPem(const QString& path, R reader) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return T();
    QByteArray pem = f.readAll();
    Bio b(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return T(reader(b.get(), nullptr, nullptr, nullptr));
}

}  // namespace

bool prepareTls(const QString& dir, const QList<QHostAddress>& addresses, QSslConfiguration* out,
                QString* error) {
    const QString caPem = dir + "/ca.pem", caKeyPem = dir + "/ca.key";
    Key caKey = readPem<Key>(caKeyPem, PEM_read_bio_PrivateKey);
    Cert ca = readPem<Cert>(caPem, PEM_read_bio_X509);
    if (!caKey || !ca) {
        caKey = newKey();
        ca = makeCert(caKey.get(), "corvane development CA", nullptr, nullptr, 3650);
        addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0 ||
            !writePem(
                caKeyPem,
                [&](BIO* b) {
                    return PEM_write_bio_PrivateKey(b, caKey.get(), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
                },
                true) ||
            !writePem(
                caPem, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }, false)) {
            *error = "cannot write the CA to " + dir;
            return false;
        }
    }
    Key leafKey = newKey();
    Cert leaf = makeCert(leafKey.get(), "corvane development server", ca.get(), caKey.get(), 30);
    QString san = "DNS:localhost,IP:127.0.0.1";
    for (const auto& a : addresses)
        if (a != QHostAddress(QHostAddress::LocalHost)) san += ",IP:" + a.toString();
    addExt(leaf.get(), ca.get(), NID_subject_alt_name, san.toLatin1().constData());
    addExt(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExt(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
    if (X509_sign(leaf.get(), caKey.get(), EVP_sha256()) == 0 ||
        !writePem(
            dir + "/leaf.key",
            [&](BIO* b) {
                return PEM_write_bio_PrivateKey(b, leafKey.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
            },
            true) ||
        !writePem(
            dir + "/leaf.pem", [&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); }, false)) {
        *error = "cannot write the server certificate to " + dir;
        return false;
    }
    QFile lk(dir + "/leaf.key"), lc(dir + "/leaf.pem"), cc(caPem);
    if (!lk.open(QIODevice::ReadOnly) || !lc.open(QIODevice::ReadOnly) ||
        !cc.open(QIODevice::ReadOnly)) {
        *error = "cannot read the certificates back";
        return false;
    }
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificateChain({QSslCertificate(lc.readAll()), QSslCertificate(cc.readAll())});
    c.setPrivateKey(QSslKey(lk.readAll(), QSsl::Ec));
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    *out = c;
    return true;
}

}  // namespace coord
