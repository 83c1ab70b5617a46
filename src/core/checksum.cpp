/*
 * Computes SHA-256 through an OpenSSL digest context, for bytes in memory and for files. Sha256
 * owns the context from constructor to destructor; update may be called repeatedly, and hex_digest
 * ends the sequence. The path overload opens the file and hands it to the open-file overload,
 * which feeds it piece by piece into one Sha256.
 */
#include "core/checksum.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "platform/fs.h"

namespace merovane {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
        // A throwing constructor gets no destructor call, so the context is released here. Freeing
        // null does nothing.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

void Sha256::copy_from(const Sha256& other) {
    // Whatever this object had hashed before is replaced, not combined.
    if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(context_),
                           static_cast<const EVP_MD_CTX*>(other.context_)) != 1) {
        throw std::runtime_error("SHA-256 copy failed");
    }
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1) {
        throw std::runtime_error("SHA-256 final failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, keeping leading zeros: byte 0x0a becomes "0a", and the 32-byte digest
        // becomes 64 characters.
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 0x0f]);
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.hex_digest();
}

std::string checksum(const std::filesystem::path& path, const CancelEvent* cancel_event) {
    check_cancelled(cancel_event);
    auto file = platform::File::open_read(path);
    return checksum(file, cancel_event);
}

std::string checksum(platform::File& file, const CancelEvent* cancel_event) {
    check_cancelled(cancel_event);
    // Pieces small enough to stay in the CPU caches between the read and the hash: an 8 MiB piece would be
    // evicted while it is copied in and then fetched again from memory. The cancel event is still tested once
    // per HASH_CHUNK_SIZE of data.
    std::unique_ptr<unsigned char[]> piece(new unsigned char[HASH_READ_SIZE]);
    Sha256 hash;
    std::size_t since_cancel_test = 0;
    for (;;) {
        // With full 256 KiB pieces this is reached after 32 reads.
        if (since_cancel_test >= HASH_CHUNK_SIZE) {
            check_cancelled(cancel_event);
            since_cancel_test = 0;
        }
        std::size_t got = file.read(piece.get(), HASH_READ_SIZE);
        if (got == 0) break;
        hash.update(piece.get(), got);
        since_cancel_test += got;
        // A short piece counts as the end, sparing one more read. A file whose size is an exact
        // multiple of the piece ends on the empty read above.
        if (got < HASH_READ_SIZE) break;
    }
    return hash.hex_digest();
}

}  // namespace merovane
