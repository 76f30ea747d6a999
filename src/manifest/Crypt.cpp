#include "manifest/Crypt.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

namespace zr::crypt {

namespace {

constexpr const char* kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr const char* kPemEnd = "-----END PRIVATE KEY-----";
constexpr const char* kPemEncryptedBegin = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
constexpr const char* kPemRsaBegin = "-----BEGIN RSA PRIVATE KEY-----";

// Lines RSAVerify's exception records carry: fixed, they do not follow edits.
constexpr int kLineBadInput = 208;
constexpr int kLineThirdParty = 232;

std::string HexDecode(const std::string& text) {
    std::string bytes;
    CryptoPP::StringSource source(text, true,
                                  new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
    return bytes;
}

std::string PublicKeyHex(const CryptoPP::RSA::PublicKey& key) {
    std::string hex;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), false);
    key.Save(encoder);
    encoder.MessageEnd();
    return hex;
}

// The base64 body between the PKCS#8 PEM armour lines, decoded.
std::string PemToDer(const std::string& pem) {
    if (pem.find(kPemEncryptedBegin) != std::string::npos) {
        KTHROW(Exception, "zr::crypt::PemToDer",
               "encrypted private keys are not supported; decrypt it first");
    }
    if (pem.find(kPemRsaBegin) != std::string::npos) {
        KTHROW(Exception, "zr::crypt::PemToDer",
               "PKCS#1 \"RSA PRIVATE KEY\" given; convert it to PKCS#8 (openssl pkcs8 -topk8 -nocrypt)");
    }
    std::size_t begin = pem.find(kPemBegin);
    if (begin == std::string::npos) {
        KTHROW(Exception, "zr::crypt::PemToDer", "not a PEM PKCS#8 private key (no BEGIN PRIVATE KEY line)");
    }
    begin += std::char_traits<char>::length(kPemBegin);
    std::size_t end = pem.find(kPemEnd, begin);
    if (end == std::string::npos) {
        KTHROW(Exception, "zr::crypt::PemToDer", "PEM private key without END PRIVATE KEY line");
    }
    std::string der;
    CryptoPP::StringSource source(pem.substr(begin, end - begin), true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
    return der;
}

CryptoPP::RSA::PrivateKey LoadPrivateKey(const std::string& privateKeyPem) {
    std::string der = PemToDer(privateKeyPem);
    CryptoPP::RSA::PrivateKey key;
    try {
        CryptoPP::StringSource source(der, true);
        key.Load(source);
    } catch (const CryptoPP::Exception& e) {
        KTHROW(Exception, "zr::crypt::LoadPrivateKey",
               std::string("not an RSA PKCS#8 private key: ") + e.what());
    }
    const unsigned bits = key.GetModulus().BitCount();
    if (bits != kManifestKeyBits) {
        KTHROW(Exception, "zr::crypt::LoadPrivateKey",
               "RSA key of " + std::to_string(bits) + " bits; manifests use " +
                   std::to_string(kManifestKeyBits) + "-bit keys");
    }
    return key;
}

}  // namespace

meVerifyResult RSAVerifyDetailed(const std::string& keyHex, const std::string& message,
                                 const std::string& signatureHex) {
    if (keyHex.empty() || message.empty() || signatureHex.empty()) {
        KTHROW_AT(Exception, "zr::crypt::RSAVerify", kLineBadInput, kBadInputParameters);
    }
    try {
        CryptoPP::StringSource keySource(keyHex, true, new CryptoPP::HexDecoder);
        CryptoPP::RSASSA_PKCS1v15_SHA_Verifier verifier(keySource);

        const std::string signature = HexDecode(signatureHex);
        if (signature.size() != verifier.SignatureLength()) return meVerifyResult::kWrongLength;

        bool bVerified = false;
        CryptoPP::SignatureVerificationFilter filter(
            verifier,
            new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte*>(&bVerified), sizeof(bVerified)),
            CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_BEGIN |
                CryptoPP::SignatureVerificationFilter::PUT_RESULT);
        filter.Put(reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
        filter.Put(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size());
        filter.MessageEnd();
        return bVerified ? meVerifyResult::kMatch : meVerifyResult::kMismatch;
    } catch (const CryptoPP::Exception&) {
        KTHROW_AT(Exception, "zr::crypt::RSAVerify", kLineThirdParty, kThirdPartyException);
    }
}

bool RSAVerify(const std::string& keyHex, const std::string& message,
               const std::string& signatureHex) {
    return RSAVerifyDetailed(keyHex, message, signatureHex) == meVerifyResult::kMatch;
}

msKeyPair RSAGenerateKey() {
    try {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSA::PrivateKey key;
        // Public exponent 65537 as openssl uses; the DER key is then 188 hex digits.
        key.Initialize(rng, kManifestKeyBits, CryptoPP::Integer(65537));

        // PKCS#8 DER, base64 in lines of 64 characters between the armour lines.
        std::string body;
        CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(body), true, 64);
        key.Save(encoder);
        encoder.MessageEnd();

        msKeyPair pair;
        pair.privateKeyPem = std::string(kPemBegin) + "\n" + body;
        if (!body.empty() && body.back() != '\n') pair.privateKeyPem += '\n';
        pair.privateKeyPem += std::string(kPemEnd) + "\n";
        pair.publicKeyHex = PublicKeyHex(CryptoPP::RSA::PublicKey(key));
        return pair;
    } catch (const CryptoPP::Exception& e) {
        KTHROW(Exception, "zr::crypt::RSAGenerateKey", std::string(kThirdPartyException) + ": " + e.what());
    }
}

std::string RSAPublicKeyFromPrivatePem(const std::string& privateKeyPem) {
    CryptoPP::RSA::PrivateKey key = LoadPrivateKey(privateKeyPem);
    return PublicKeyHex(CryptoPP::RSA::PublicKey(key));
}

std::string RSASign(const std::string& privateKeyPem, const std::string& message) {
    if (message.empty()) KTHROW(Exception, "zr::crypt::RSASign", kBadInputParameters);
    CryptoPP::RSA::PrivateKey key = LoadPrivateKey(privateKeyPem);
    try {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSASSA_PKCS1v15_SHA_Signer signer(key);
        std::string hex;
        CryptoPP::StringSource source(
            message, true,
            new CryptoPP::SignerFilter(rng, signer,
                                       new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true)));
        return hex;
    } catch (const CryptoPP::Exception& e) {
        KTHROW(Exception, "zr::crypt::RSASign", std::string(kThirdPartyException) + ": " + e.what());
    }
}

}  // namespace zr::crypt
