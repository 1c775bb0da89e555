#pragma once
// Signing keys made on the spot, in minisign's file formats.

#include <string>

namespace veltrano::test {

struct SigningKeys {
    std::string publicKeyFile;  // comment line + base64 line
    std::string secretKeyFile;
};

// A fresh Ed25519 key pair. With a password the secret key is sealed with it at scrypt's lowest
// cost, so that tests stay fast; without one it carries a checksum unless zeroChecksum asks for the
// zero checksum minisign writes for keys without a password.
SigningKeys makeSigningKeys(const std::string& password = "", bool zeroChecksum = false);

}  // namespace veltrano::test
