/*
 * Backs Md5 with a CNG hash object that each init makes from one shared MD5 provider. The hash
 * object is destroyed by final or by the next init.
 */
#include <windows.h>

#include <bcrypt.h>

#include <cstdint>

#include "platform/Md5.h"

namespace veltrano {

namespace {

// One provider for the process: opening it is the expensive part, and it is safe from any thread.
BCRYPT_ALG_HANDLE md5Provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        // Failure leaves a null handle that stays cached, so every later init fails without a new
        // attempt. Negative status codes are failures.
        if (BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
        return h;
    }();
    return provider;
}

}  // namespace

struct Md5::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    void close() {
        if (hash != nullptr) BCryptDestroyHash(hash);
        hash = nullptr;
    }
    ~Impl() { close(); }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;

bool Md5::init() {
    // Destroys any hash left from an earlier init, so none leaks.
    impl_->close();
    BCRYPT_ALG_HANDLE provider = md5Provider();
    ok_ = provider != nullptr && BCryptCreateHash(provider, &impl_->hash, nullptr, 0, nullptr, 0, 0) >= 0;
    return ok_;
}

bool Md5::update(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (ok_ && size > 0) {
        // CNG takes 32-bit lengths.
        const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ok_ = BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), piece, 0) >= 0;
        p += piece;
        size -= piece;
    }
    return ok_;
}

bool Md5::finalBytes(unsigned char digest[16]) {
    const bool done = ok_ && BCryptFinishHash(impl_->hash, digest, 16, 0) >= 0;
    // The hash is destroyed whether or not finishing worked.
    impl_->close();
    ok_ = false;
    return done;
}

}  // namespace veltrano
