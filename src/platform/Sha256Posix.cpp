/*
 * Backs Sha256 with OpenSSL's EVP digest calls: Impl owns one context, and ok_ carries any failure
 * forward, so a failed init or update makes final return false.
 */
#include <openssl/evp.h>

#include "platform/Sha256.h"

namespace veltrano {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

bool Sha256::init() {
    ok_ = impl_->ctx != nullptr && EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1;
    return ok_;
}

bool Sha256::update(const void* data, size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(impl_->ctx, data, size) == 1;
    return ok_;
}

bool Sha256::final(Sha256Digest* out) {
    unsigned int length = 0;
    const bool done =
        ok_ && EVP_DigestFinal_ex(impl_->ctx, out->data(), &length) == 1 && length == out->size();
    // Cleared even on success, so a second final without a new init fails.
    ok_ = false;
    return done;
}

}  // namespace veltrano
