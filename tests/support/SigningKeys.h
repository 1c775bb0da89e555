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

// The base64 line of the public key, as a launcher's "update_public_key" holds it.
std::string publicKeyLine(const SigningKeys& keys);
// The .minisig text of bytes signed with a key made above without a password.
std::string signedBy(const SigningKeys& keys, const std::string& bytes,
                     const std::string& trustedComment = "timestamp:1797000000\tfile:version.json");

}  // namespace veltrano::test
