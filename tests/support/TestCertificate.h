#pragma once

#include <string>

namespace Kovra::Testing {

// A fresh self-signed certificate for 127.0.0.1 (P-256, valid for an hour either side of now)
// and its private key, both as PEM. It may sign for itself, so a client can be told to trust
// exactly it. Fails the test (fatally: wrap in ASSERT_NO_FATAL_FAILURE) when OpenSSL refuses.
void makeSelfSignedCertificate(std::string& certificatePem, std::string& keyPem);

}  // namespace Kovra::Testing
