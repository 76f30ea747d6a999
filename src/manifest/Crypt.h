#pragma once
// Manifest signatures: RSASSA-PKCS1-v1_5 with SHA-1 over the document bytes, 512-bit
// RSA keys. Public keys travel as hex-encoded DER X.509 SubjectPublicKeyInfo (188
// hex digits for 512 bits), private keys as PEM PKCS#8 ("BEGIN PRIVATE KEY", what
// `openssl genpkey` writes), signatures as hex digits (128 for 512 bits).
//
// All functions are reentrant and may run on any thread; keys are decoded on every
// call. Failures of the cryptographic library surface as zr::crypt::Exception.
#include <cstddef>
#include <string>

#include "base/mcExc.h"

namespace zr::crypt {

KETTRIN_DECLARE_EXC(Exception, mcExc);

inline constexpr const char* kBadInputParameters = "Bad Input Parameters";
inline constexpr const char* kThirdPartyException = "Third-party Exception";

// The only key size manifests use, and the lengths that follow from it.
inline constexpr unsigned kManifestKeyBits = 512;
inline constexpr std::size_t kSignatureBytes = kManifestKeyBits / 8;
inline constexpr std::size_t kSignatureHexDigits = 2 * kSignatureBytes;
inline constexpr std::size_t kPublicKeyHexDigits = 188;

enum class meVerifyResult {
    kMatch,        // the signature holds
    kMismatch,     // right length, does not verify
    kWrongLength,  // the decoded signature is not as long as the key's signatures
};

// keyHex: hex DER public key; message: the signed bytes; signatureHex: text holding
// hex digits. Throws Exception "Bad Input Parameters" when keyHex, message or
// signatureHex is empty, and "Third-party Exception" when the key cannot be decoded
// or the library fails otherwise.
meVerifyResult RSAVerifyDetailed(const std::string& keyHex, const std::string& message,
                                 const std::string& signatureHex);

// True exactly when RSAVerifyDetailed gives kMatch; throws as it does.
bool RSAVerify(const std::string& keyHex, const std::string& message,
               const std::string& signatureHex);

// A key pair made by RSAGenerateKey.
struct msKeyPair {
    std::string privateKeyPem;  // PEM PKCS#8, "-----BEGIN PRIVATE KEY-----"
    std::string publicKeyHex;   // hex DER SubjectPublicKeyInfo, lower-case
};

// A new RSA key pair of kManifestKeyBits bits from the system's random source.
msKeyPair RSAGenerateKey();

// Decodes a PEM PKCS#8 RSA private key of kManifestKeyBits bits. Throws Exception
// with a description of what is wrong (not PEM, encrypted, not RSA, other size).
// Returns the key's public half as hex DER.
std::string RSAPublicKeyFromPrivatePem(const std::string& privateKeyPem);

// Signs message (must not be empty) with a PEM PKCS#8 RSA private key of
// kManifestKeyBits bits; returns kSignatureHexDigits upper-case hex digits.
// Throws Exception as RSAPublicKeyFromPrivatePem does, or "Bad Input Parameters".
std::string RSASign(const std::string& privateKeyPem, const std::string& message);

}  // namespace zr::crypt
