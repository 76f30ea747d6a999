#include "manifest/StrongCrypt.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

namespace zr::crypt {

namespace {

using RsaSha256Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier;
using RsaSha256Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer;

constexpr const char* kPublicLabel = "PUBLIC KEY";
constexpr const char* kPrivateLabel = "PRIVATE KEY";

// Base64 body between "-----BEGIN <label>-----" and "-----END <label>-----", decoded.
std::string PemBody(const std::string& pem, const std::string& label, const char* function) {
    const std::string strBegin = "-----BEGIN " + label + "-----";
    const std::string strEnd = "-----END " + label + "-----";
    std::size_t begin = pem.find(strBegin);
    if (begin == std::string::npos) {
        KTHROW(Exception, function, "not PEM (no \"" + strBegin + "\" line)");
    }
    begin += strBegin.size();
    const std::size_t end = pem.find(strEnd, begin);
    if (end == std::string::npos) KTHROW(Exception, function, "PEM without \"" + strEnd + "\" line");
    std::string der;
    CryptoPP::StringSource source(pem.substr(begin, end - begin), true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
    if (der.empty()) KTHROW(Exception, function, "empty PEM body");
    return der;
}

std::string ToPem(const std::string& der, const std::string& label) {
    std::string body;
    CryptoPP::StringSource source(der, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), true, 64));
    std::string pem = "-----BEGIN " + label + "-----\n" + body;
    if (!body.empty() && body.back() != '\n') pem += '\n';
    return pem + "-----END " + label + "-----\n";
}

template <class Key>
std::string SaveDer(const Key& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    key.Save(sink);
    return der;
}

// Loads DER into key; false when the library refuses it or bytes are left over.
template <class Key>
bool TryLoad(Key& key, const std::string& der) {
    try {
        CryptoPP::StringSource source(der, true);
        key.Load(source);
        return source.MaxRetrievable() == 0;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

msPublicKey FromRsa(const CryptoPP::RSA::PublicKey& rsa, const char* function) {
    msPublicKey key;
    key.eType = meKeyType::kRsaSha256;
    key.nBits = rsa.GetModulus().BitCount();
    if (key.nBits < kMinStrongRsaBits) {
        KTHROW(Exception, function,
               "RSA key of " + std::to_string(key.nBits) + " bits; at least " +
                   std::to_string(kMinStrongRsaBits) + " are required");
    }
    key.strDer = SaveDer(rsa);
    key.strKeyId = KeyIdOf(key.strDer);
    return key;
}

msPublicKey FromEd25519(const CryptoPP::ed25519PublicKey& ed) {
    msPublicKey key;
    key.eType = meKeyType::kEd25519;
    key.nBits = 256;
    key.strDer = SaveDer(ed);
    key.strKeyId = KeyIdOf(key.strDer);
    return key;
}

bool HexToBytes(const std::string& hex, std::string& out) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    for (char c : hex) {
        const bool bHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!bHex) return false;
    }
    CryptoPP::StringSource source(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
    return true;
}

std::string BytesToHex(const std::string& bytes) {
    std::string hex;
    CryptoPP::StringSource source(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false));
    return hex;
}

}  // namespace

const char* AlgorithmName(meKeyType eType) {
    return eType == meKeyType::kEd25519 ? "ed25519" : "rsa-sha256";
}

std::optional<meKeyType> AlgorithmFromName(std::string_view name) {
    if (name == "ed25519") return meKeyType::kEd25519;
    if (name == "rsa-sha256") return meKeyType::kRsaSha256;
    return std::nullopt;
}

std::string KeyIdOf(const std::string& der) {
    std::string digest;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource source(der, true, new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
    return BytesToHex(digest).substr(0, kKeyIdHexDigits);
}

msPublicKey PublicKeyFromPem(const std::string& pem) {
    constexpr const char* kFunction = "zr::crypt::PublicKeyFromPem";
    const std::string der = PemBody(pem, kPublicLabel, kFunction);
    CryptoPP::ed25519PublicKey ed;
    if (TryLoad(ed, der)) return FromEd25519(ed);
    CryptoPP::RSA::PublicKey rsa;
    if (TryLoad(rsa, der)) return FromRsa(rsa, kFunction);
    KTHROW(Exception, kFunction, "not an Ed25519 or RSA SubjectPublicKeyInfo");
}

std::string PublicKeyToPem(const msPublicKey& key) { return ToPem(key.strDer, kPublicLabel); }

std::optional<meKeyType> StrongTypeOfPrivateKey(const std::string& privateKeyPem) {
    constexpr const char* kFunction = "zr::crypt::StrongTypeOfPrivateKey";
    if (privateKeyPem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
        KTHROW(Exception, kFunction, "encrypted private keys are not supported; decrypt it first");
    }
    const std::string der = PemBody(privateKeyPem, kPrivateLabel, kFunction);
    CryptoPP::ed25519PrivateKey ed;
    if (TryLoad(ed, der)) return meKeyType::kEd25519;
    CryptoPP::RSA::PrivateKey rsa;
    if (TryLoad(rsa, der)) {
        const unsigned bits = rsa.GetModulus().BitCount();
        if (bits == kManifestKeyBits) return std::nullopt;
        if (bits >= kMinStrongRsaBits) return meKeyType::kRsaSha256;
        KTHROW(Exception, kFunction,
               "RSA key of " + std::to_string(bits) + " bits; use " + std::to_string(kManifestKeyBits) +
                   " bits (legacy form) or at least " + std::to_string(kMinStrongRsaBits));
    }
    KTHROW(Exception, kFunction, "not an Ed25519 or RSA PKCS#8 private key");
}

bool StrongVerify(const msPublicKey& key, const std::string& message, const std::string& signatureHex) {
    if (message.empty()) KTHROW(Exception, "zr::crypt::StrongVerify", kBadInputParameters);
    std::string signature;
    if (!HexToBytes(signatureHex, signature)) return false;
    try {
        if (key.eType == meKeyType::kEd25519) {
            CryptoPP::ed25519PublicKey ed;
            if (!TryLoad(ed, key.strDer)) return false;
            CryptoPP::ed25519Verifier verifier(ed);
            if (signature.size() != verifier.SignatureLength()) return false;
            return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                          reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                          signature.size());
        }
        CryptoPP::RSA::PublicKey rsa;
        if (!TryLoad(rsa, key.strDer) || rsa.GetModulus().BitCount() < kMinStrongRsaBits) return false;
        RsaSha256Verifier verifier(rsa);
        if (signature.size() != verifier.SignatureLength()) return false;
        return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                      reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

msPublicKey StrongPublicKeyFromPrivatePem(const std::string& privateKeyPem) {
    constexpr const char* kFunction = "zr::crypt::StrongPublicKeyFromPrivatePem";
    const std::optional<meKeyType> eType = StrongTypeOfPrivateKey(privateKeyPem);
    if (!eType) KTHROW(Exception, kFunction, "a 512-bit RSA key makes legacy signatures only");
    const std::string der = PemBody(privateKeyPem, kPrivateLabel, kFunction);
    if (*eType == meKeyType::kEd25519) {
        CryptoPP::ed25519PrivateKey ed;
        TryLoad(ed, der);
        CryptoPP::ed25519PublicKey pub;
        ed.MakePublicKey(pub);
        return FromEd25519(pub);
    }
    CryptoPP::RSA::PrivateKey rsa;
    TryLoad(rsa, der);
    return FromRsa(CryptoPP::RSA::PublicKey(rsa), kFunction);
}

msStrongSignature StrongSign(const std::string& privateKeyPem, const std::string& message) {
    constexpr const char* kFunction = "zr::crypt::StrongSign";
    if (message.empty()) KTHROW(Exception, kFunction, kBadInputParameters);
    const msPublicKey pub = StrongPublicKeyFromPrivatePem(privateKeyPem);
    const std::string der = PemBody(privateKeyPem, kPrivateLabel, kFunction);
    msStrongSignature result;
    result.eType = pub.eType;
    result.strKeyId = pub.strKeyId;
    try {
        CryptoPP::AutoSeededRandomPool rng;
        std::string signature;
        if (pub.eType == meKeyType::kEd25519) {
            CryptoPP::ed25519PrivateKey ed;
            TryLoad(ed, der);
            CryptoPP::ed25519Signer signer(ed);
            CryptoPP::StringSource source(message, true,
                                          new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
        } else {
            CryptoPP::RSA::PrivateKey rsa;
            TryLoad(rsa, der);
            RsaSha256Signer signer(rsa);
            CryptoPP::StringSource source(message, true,
                                          new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
        }
        result.strSignatureHex = BytesToHex(signature);
    } catch (const CryptoPP::Exception& e) {
        KTHROW(Exception, kFunction, std::string(kThirdPartyException) + ": " + e.what());
    }
    return result;
}

msStrongKeyPair StrongGenerateKey(meKeyType eType) {
    try {
        CryptoPP::AutoSeededRandomPool rng;
        msStrongKeyPair pair;
        msPublicKey pub;
        if (eType == meKeyType::kEd25519) {
            CryptoPP::ed25519PrivateKey ed;
            ed.GenerateRandom(rng, CryptoPP::g_nullNameValuePairs);
            CryptoPP::ed25519PublicKey edPub;
            ed.MakePublicKey(edPub);
            // Version 0 (no public key inside), the form openssl writes.
            std::string der;
            CryptoPP::StringSink sink(der);
            ed.DEREncode(sink, 0);
            pair.privateKeyPem = ToPem(der, kPrivateLabel);
            pub = FromEd25519(edPub);
        } else {
            CryptoPP::RSA::PrivateKey rsa;
            rsa.Initialize(rng, kDefaultStrongRsaBits, CryptoPP::Integer(65537));
            pair.privateKeyPem = ToPem(SaveDer(rsa), kPrivateLabel);
            pub = FromRsa(CryptoPP::RSA::PublicKey(rsa), "zr::crypt::StrongGenerateKey");
        }
        pair.publicKeyPem = PublicKeyToPem(pub);
        pair.keyId = pub.strKeyId;
        return pair;
    } catch (const CryptoPP::Exception& e) {
        KTHROW(Exception, "zr::crypt::StrongGenerateKey", std::string(kThirdPartyException) + ": " + e.what());
    }
}

}  // namespace zr::crypt
