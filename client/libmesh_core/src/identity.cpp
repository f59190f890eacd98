#include "identity.h"

#include <sodium.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>

#include "vq/common/files.h"
#include "vq/common/hex.h"

namespace vq::core {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSeedBytes = 32;

std::mutex& identity_mutex() {
    static std::mutex mu;  // serialises key creation and counter updates in this process
    return mu;
}

void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    (void)ok;
}

}  // namespace

Identity::Identity(Identity&& o) noexcept : pk_(o.pk_), sk_(o.sk_) {
    sodium_memzero(o.sk_.data(), o.sk_.size());
}

Identity& Identity::operator=(Identity&& o) noexcept {
    pk_ = o.pk_;
    sk_ = o.sk_;
    sodium_memzero(o.sk_.data(), o.sk_.size());
    return *this;
}

Identity::~Identity() {
    sodium_memzero(sk_.data(), sk_.size());
}

Result<Identity> Identity::load(const fs::path& path) {
    ensure_sodium();
    auto data = read_file(path);
    if (!data)
        return std::unexpected(
            Error{data.error().kind, "identity key " + path.string() + ": " + data.error().text});
    if (data->size() != kSeedBytes) {
        sodium_memzero(data->data(), data->size());
        return fail(ErrorKind::InvalidData, "identity key " + path.string() + " has " +
                                                std::to_string(data->size()) +
                                                " bytes, expected 32");
    }
    Identity id;
    crypto_sign_seed_keypair(id.pk_.data(), id.sk_.data(),
                             reinterpret_cast<const unsigned char*>(data->data()));
    sodium_memzero(data->data(), data->size());
    return id;
}

Result<Identity> Identity::load_or_create(const fs::path& path) {
    ensure_sodium();
    std::lock_guard lk(identity_mutex());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(error_from_errno(errno, path.string()));
        if (path.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(path.parent_path(), ec);
        }
        std::array<uint8_t, kSeedBytes> seed{};
        randombytes_buf(seed.data(), seed.size());
        auto made = write_new_secret_file(
            path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
        sodium_memzero(seed.data(), seed.size());
        if (!made)
            return std::unexpected(Error{
                made.error().kind, "identity key " + path.string() + ": " + made.error().text});
        // false: another process made it first; either way the file is read back.
    }
    return load(path);
}

std::string Identity::public_key_hex() const {
    return to_hex(std::span<const uint8_t>(pk_));
}

std::array<uint8_t, 64> Identity::sign(std::string_view message) const {
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_.data());
    return sig;
}

std::string relay_serving_text(uint64_t account_id, uint64_t virtual_id, std::string_view cert_fp,
                               uint64_t external_port, uint64_t counter) {
    return "relay-serving|" + std::to_string(account_id) + "|" + std::to_string(virtual_id) + "|" +
           std::string(cert_fp) + "|" + std::to_string(external_port) + "|" +
           std::to_string(counter);
}

fs::path relay_counter_path(const fs::path& key_path) {
    fs::path p = key_path;
    p += ".relay_counter";
    return p;
}

Result<RelayServingProof> sign_relay_serving(const fs::path& key_path, uint64_t account_id,
                                             uint64_t virtual_id, std::string_view cert_fp,
                                             uint64_t external_port) {
    auto id = Identity::load(key_path);
    if (!id) return std::unexpected(id.error());
    std::lock_guard lk(identity_mutex());
    const fs::path counter_file = relay_counter_path(key_path);
    uint64_t counter = 0;
    if (auto text = read_file(counter_file)) {
        std::string_view t = *text;
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), counter);
        if (ec != std::errc() || p != t.data() + t.size())
            return fail(ErrorKind::InvalidData,
                        "relay counter " + counter_file.string() + " is not a number");
    } else if (text.error().kind != ErrorKind::NotFound) {
        return std::unexpected(text.error());
    }
    ++counter;
    if (auto w = write_file_atomic(counter_file, std::to_string(counter) + "\n", 0600); !w)
        return std::unexpected(w.error());
    auto sig =
        id->sign(relay_serving_text(account_id, virtual_id, cert_fp, external_port, counter));
    return RelayServingProof{id->public_key_hex(), counter, to_hex(std::span<const uint8_t>(sig))};
}

}  // namespace vq::core
