// Signed manifest files: layout rules, interoperability with openssl, bad input.
#include <sys/stat.h>

#include "ManifestKey.h"
#include "ManifestTestUtil.h"
#include "manifest/Crypt.h"
#include "manifest/mcSignedFile.h"

using namespace manifest_test;
using Status = mcSignedFile::meStatus;

namespace {

const std::string kDevPub = zr::crypt::kDevelopmentManifestPublicKey;
const std::string kDoc = "<?xml version=\"1.0\"?>\n<Manifest version=\"1.00.0001\"><Component name=\"a\"/></Manifest>\n";

class SignedFileTest : public ::testing::Test {
protected:
    std::string DevSignHex(const std::string& document, bool upper = false) {
        std::string hex = OpensslSignHex(dir, kDevKeyPath, document, upper);
        EXPECT_EQ(hex.size(), 128u) << "openssl could not sign";
        return hex;
    }
    mcSignedFile Load(const std::string& bytes, const std::string& key = kDevPub) {
        WriteFile(dir / "m.xml", bytes);
        return mcSignedFile(dir / "m.xml", key);
    }
    testsupport::ScratchMachine dir;
};

}  // namespace

TEST_F(SignedFileTest, OpensslSignatureVerifiesWithEveryLineEnd) {
    const std::string sig = DevSignHex(kDoc);
    for (const char* end : {"\n", "\r\n", "\r"}) {
        mcSignedFile file = Load(sig + end + kDoc);
        EXPECT_TRUE(file.IsVerified()) << "line end " << (end[0] == '\r' ? "CR..." : "LF");
        EXPECT_EQ(file.GetDocument(), kDoc);  // starts right after the line end
        EXPECT_EQ(file.GetSignature(), sig);
    }
}

TEST_F(SignedFileTest, UpperAndLowerCaseHexBothVerify) {
    EXPECT_TRUE(Load(DevSignHex(kDoc, true) + "\n" + kDoc).IsVerified());
    EXPECT_TRUE(Load(DevSignHex(kDoc, false) + "\n" + kDoc).IsVerified());
    // Mixed case too: the digits are only hex-decoded.
    std::string mixed = DevSignHex(kDoc);
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    EXPECT_TRUE(Load(mixed + "\n" + kDoc).IsVerified());
}

TEST_F(SignedFileTest, TrailingNulIsNotPartOfTheDocument) {
    const std::string sig = DevSignHex(kDoc);
    mcSignedFile file = Load(sig + "\n" + kDoc + std::string(1, '\0'));
    EXPECT_TRUE(file.IsVerified());
    EXPECT_EQ(file.GetDocument(), kDoc);
    // Only one NUL goes: with two, the document keeps one and no longer verifies.
    EXPECT_EQ(Load(sig + "\n" + kDoc + std::string(2, '\0')).GetStatus(), Status::kMismatch);
}

TEST_F(SignedFileTest, OnlyOneLfAfterCrIsDropped) {
    // CR LF LF: the document begins with the second LF, which the signature must cover.
    const std::string doc = "\n" + kDoc;
    EXPECT_TRUE(Load(DevSignHex(doc) + "\r\n" + doc).IsVerified());
    EXPECT_EQ(Load(DevSignHex(kDoc) + "\r\n" + doc).GetStatus(), Status::kMismatch);
}

TEST_F(SignedFileTest, ChangedDocumentOrSignatureFails) {
    const std::string sig = DevSignHex(kDoc);
    std::string doc = kDoc;
    doc[30] ^= 1;
    EXPECT_EQ(Load(sig + "\n" + doc).GetStatus(), Status::kMismatch);

    std::string badSig = sig;
    badSig[77] = badSig[77] == '0' ? '1' : '0';
    mcSignedFile file = Load(badSig + "\n" + kDoc);
    EXPECT_FALSE(file.IsVerified());
    EXPECT_EQ(file.GetStatus(), Status::kMismatch);
}

TEST_F(SignedFileTest, WrongKeyFails) {
    const zr::crypt::msKeyPair other = zr::crypt::RSAGenerateKey();
    ASSERT_NE(other.publicKeyHex, kDevPub);
    EXPECT_EQ(Load(DevSignHex(kDoc) + "\n" + kDoc, other.publicKeyHex).GetStatus(), Status::kMismatch);
    // A key of another size gives signatures of another length.
    ASSERT_EQ(RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                  ShellQuote(dir / "k1024.pem") + " 2>/dev/null"), 0);
    std::string der;
    ASSERT_EQ(RunShell("openssl pkey -in " + ShellQuote(dir / "k1024.pem") + " -pubout -outform DER", &der), 0);
    EXPECT_EQ(Load(DevSignHex(kDoc) + "\n" + kDoc, ToHex(der)).GetStatus(), Status::kWrongLength);
    // A key that is no key at all is absorbed by the reader.
    EXPECT_EQ(Load(DevSignHex(kDoc) + "\n" + kDoc, "3030").GetStatus(), Status::kBadKey);
}

TEST_F(SignedFileTest, MalformedSignatureLines) {
    const std::string sig = DevSignHex(kDoc);
    // 128 digits then a blank: no signature line; the whole file is the document.
    mcSignedFile blank = Load(sig + " " + kDoc);
    EXPECT_FALSE(blank.IsVerified());
    EXPECT_EQ(blank.GetStatus(), Status::kNoSignature);
    EXPECT_EQ(blank.GetDocument(), sig + " " + kDoc);
    EXPECT_TRUE(blank.GetSignature().empty());

    EXPECT_EQ(Load(sig.substr(0, 126) + "\n" + kDoc).GetStatus(), Status::kBadSignatureLength);
    EXPECT_EQ(Load(sig + "ab\n" + kDoc).GetStatus(), Status::kBadSignatureLength);
    std::string notHex = sig;
    notHex[5] = 'g';
    EXPECT_EQ(Load(notHex + "\n" + kDoc).GetStatus(), Status::kNoSignature);
}

TEST_F(SignedFileTest, PlainXmlIsReadButNeverVerified) {
    mcSignedFile file = Load(kDoc);
    EXPECT_FALSE(file.IsVerified());
    EXPECT_EQ(file.GetStatus(), Status::kNoSignature);
    EXPECT_EQ(file.GetDocument(), kDoc);
}

TEST_F(SignedFileTest, TruncatedFiles) {
    const std::string sig = DevSignHex(kDoc);
    const std::string full = sig + "\n" + kDoc;
    EXPECT_EQ(Load(full.substr(0, full.size() - 5)).GetStatus(), Status::kMismatch);
    EXPECT_EQ(Load(sig + "\n").GetStatus(), Status::kEmptyDocument);
    EXPECT_EQ(Load(sig + "\r\n").GetStatus(), Status::kEmptyDocument);
    EXPECT_EQ(Load(sig + "\n" + std::string(1, '\0')).GetStatus(), Status::kEmptyDocument);
    EXPECT_EQ(Load(sig).GetStatus(), Status::kNoSignature);       // shorter than a signature line
    EXPECT_EQ(Load(sig.substr(0, 40)).GetStatus(), Status::kNoSignature);
    EXPECT_EQ(Load("").GetStatus(), Status::kNoSignature);
}

TEST_F(SignedFileTest, UnreadableAndOversizedFilesAreRefused) {
    EXPECT_EQ(mcSignedFile(dir / "absent.xml", kDevPub).GetStatus(), Status::kUnreadable);
    EXPECT_EQ(mcSignedFile(dir.Path(), kDevPub).GetStatus(), Status::kUnreadable);

    // A FIFO in a manifest's place must neither block nor be read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(mcSignedFile(dir / "fifo", kDevPub).GetStatus(), Status::kUnreadable);

    // A sparse file of 3 GiB: refused from its size, nothing read.
    const std::string huge = dir / "huge.xml";
    WriteFile(huge, DevSignHex(kDoc) + "\n" + kDoc);
    ASSERT_EQ(RunShell("truncate -s 3G " + ShellQuote(huge)), 0);
    mcSignedFile big(huge, kDevPub);
    EXPECT_EQ(big.GetStatus(), Status::kTooLarge);
    EXPECT_TRUE(big.GetDocument().empty());
    // Exactly at the cap still counts as acceptable in size (it just does not verify).
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(mcSignedFile::kMaxFileSize) + " " + ShellQuote(huge)), 0);
    EXPECT_EQ(mcSignedFile(huge, kDevPub).GetStatus(), Status::kMismatch);
}

TEST(RSAVerify, BadInputAndLibraryFailuresThrow) {
    const std::string sig(128, 'a');
    try {
        zr::crypt::RSAVerify(kDevPub, "", sig);
        FAIL() << "no exception";
    } catch (const zr::crypt::Exception& e) {
        EXPECT_EQ(e.Description(), "Bad Input Parameters");
        EXPECT_EQ(e.Function(), "zr::crypt::RSAVerify");
        EXPECT_EQ(e.Line(), 208);
    }
    EXPECT_THROW(zr::crypt::RSAVerify("", "x", sig), zr::crypt::Exception);
    EXPECT_THROW(zr::crypt::RSAVerify(kDevPub, "x", ""), zr::crypt::Exception);
    try {
        zr::crypt::RSAVerify("00112233", "x", sig);
        FAIL() << "no exception";
    } catch (const mcExc& e) {
        EXPECT_EQ(e.Description(), "Third-party Exception");
        EXPECT_EQ(e.Function(), "zr::crypt::RSAVerify");
        EXPECT_EQ(e.Line(), 232);
        EXPECT_NE(dynamic_cast<const zr::crypt::Exception*>(&e), nullptr);
    }
    // Wrong decoded length is a plain "no".
    EXPECT_FALSE(zr::crypt::RSAVerify(kDevPub, "x", sig.substr(0, 126)));
}

TEST(RSASign, SignatureVerifiesWithOpenssl) {
    testsupport::ScratchMachine dir;
    const std::string pem = ReadFile(kDevKeyPath);
    const std::string sig = zr::crypt::RSASign(pem, kDoc);
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(zr::crypt::RSAVerify(kDevPub, kDoc, sig));

    std::string bytes;
    for (std::size_t i = 0; i < sig.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(sig.substr(i, 2), nullptr, 16));
    }
    WriteFile(dir / "sig.bin", bytes);
    WriteFile(dir / "doc.xml", kDoc);
    ASSERT_EQ(RunShell("openssl pkey -in " + ShellQuote(kDevKeyPath) + " -pubout -out " + ShellQuote(dir / "pub.pem")), 0);
    std::string out;
    EXPECT_EQ(RunShell("openssl dgst -sha1 -verify " + ShellQuote(dir / "pub.pem") + " -signature " +
                      ShellQuote(dir / "sig.bin") + " " + ShellQuote(dir / "doc.xml"), &out), 0) << out;
    WriteFile(dir / "doc.xml", kDoc + " ");
    EXPECT_NE(RunShell("openssl dgst -sha1 -verify " + ShellQuote(dir / "pub.pem") + " -signature " +
                      ShellQuote(dir / "sig.bin") + " " + ShellQuote(dir / "doc.xml") + " >/dev/null 2>&1"), 0);
}

TEST(RSAKeys, GeneratedKeyIsReadableByOpenssl) {
    testsupport::ScratchMachine dir;
    const zr::crypt::msKeyPair pair = zr::crypt::RSAGenerateKey();
    EXPECT_EQ(pair.publicKeyHex.size(), zr::crypt::kPublicKeyHexDigits);
    EXPECT_EQ(pair.privateKeyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    WriteFile(dir / "k.pem", pair.privateKeyPem);
    std::string der;
    ASSERT_EQ(RunShell("openssl pkey -in " + ShellQuote(dir / "k.pem") + " -pubout -outform DER", &der), 0);
    EXPECT_EQ(ToHex(der), pair.publicKeyHex);
    EXPECT_EQ(zr::crypt::RSAPublicKeyFromPrivatePem(pair.privateKeyPem), pair.publicKeyHex);
}

TEST(RSAKeys, DevelopmentKeyAndRefusedKeys) {
    testsupport::ScratchMachine dir;
    EXPECT_EQ(zr::crypt::RSAPublicKeyFromPrivatePem(ReadFile(kDevKeyPath)), kDevPub);
    EXPECT_EQ(std::string(zr::crypt::kManifestPublicKey).size(), zr::crypt::kPublicKeyHexDigits);

    ASSERT_EQ(RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                  ShellQuote(dir / "k1024.pem") + " 2>/dev/null"), 0);
    try {
        zr::crypt::RSASign(ReadFile(dir / "k1024.pem"), kDoc);
        FAIL() << "1024-bit key accepted";
    } catch (const zr::crypt::Exception& e) {
        EXPECT_NE(e.Description().find("1024 bits"), std::string::npos) << e.Description();
    }
    ASSERT_EQ(RunShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                  ShellQuote(dir / "ec.pem") + " 2>/dev/null"), 0);
    EXPECT_THROW(zr::crypt::RSASign(ReadFile(dir / "ec.pem"), kDoc), zr::crypt::Exception);
    ASSERT_EQ(RunShell("openssl pkey -in " + ShellQuote(kDevKeyPath) + " -traditional -out " +
                  ShellQuote(dir / "pkcs1.pem") + " 2>/dev/null"), 0);
    EXPECT_THROW(zr::crypt::RSASign(ReadFile(dir / "pkcs1.pem"), kDoc), zr::crypt::Exception);
    EXPECT_THROW(zr::crypt::RSASign("not a key", kDoc), zr::crypt::Exception);
    EXPECT_THROW(zr::crypt::RSASign(ReadFile(kDevKeyPath), ""), zr::crypt::Exception);
}
