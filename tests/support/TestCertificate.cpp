#include "tests/support/TestCertificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

namespace Kovra::Testing {

namespace {

std::string pemOf(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer without copying, so the string must be
    // built before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void fill(X509* cert, EVP_PKEY* key, std::string& certificatePem, std::string& keyPem) {
    // X.509 versions count from zero, so 2 means version 3, which the extensions added below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Using its own subject as issuer makes the certificate self-issued; together with CA:TRUE
    // below, a client can trust it as its own root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are both cert, so any extension that refers to the issuer resolves to
    // this certificate.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        ASSERT_TRUE(extension);
        X509_add_ext(cert, extension, -1);
        // X509_add_ext stores a copy, so the extension built here is freed right away.
        X509_EXTENSION_free(extension);
    }
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_TRUE(bio);
    PEM_write_bio_X509(bio, cert);
    certificatePem = pemOf(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    ASSERT_TRUE(bio);
    // No cipher and no passphrase, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    keyPem = pemOf(bio);
    BIO_free(bio);
}

}  // namespace

void makeSelfSignedCertificate(std::string& certificatePem, std::string& keyPem) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_TRUE(key);
    X509* cert = X509_new();
    // If an ASSERT in fill fails, fill returns early and execution continues here, so both objects
    // are still freed.
    fill(cert, key, certificatePem, keyPem);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace Kovra::Testing
