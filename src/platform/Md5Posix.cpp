/*
 * Backs Md5 with an OpenSSL EVP context created along with the object; a null context makes every
 * init fail.
 */
#include <openssl/evp.h>

#include "platform/Md5.h"

namespace veltrano {

struct Md5::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;

bool Md5::init() {
    ok_ = impl_->ctx != nullptr && EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr) == 1;
    return ok_;
}

bool Md5::update(const void* data, size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(impl_->ctx, data, size) == 1;
    return ok_;
}

bool Md5::finalBytes(unsigned char digest[16]) {
    unsigned int length = 0;
    const bool done = ok_ && EVP_DigestFinal_ex(impl_->ctx, digest, &length) == 1 && length == 16;
    // Cleared after every final, so a further update or final fails until init runs again.
    ok_ = false;
    return done;
}

}  // namespace veltrano
