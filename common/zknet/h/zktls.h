#pragma once
// TLS contexts of the TCP connections over OpenSSL 3 and the per-host trust entries.
//
// Clients verify the server's certificate and host name by default against the system store
// plus an optional added CA file (the setting NetTLSCAFile, or SetExtraCAFile). A LAN device
// with its own CA gets a trust entry for its host: a CA file and the name its certificate
// carries, or the SHA-256 pin of its certificate, given or learnt from the first connection. Servers share one counted context per
// certificate file, reloaded when the files change; a missing pair is created once, self-signed,
// with the key readable by the owner only.
//
// OpenSSL keeps its own allocator and is never cleaned up, so the network manager can stop and
// start again in one process.
#include <string>

#include "zktypes.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace ZKTls {

// Loads OpenSSL's error strings, ciphers and digests once; true when OpenSSL is usable.
bool Init();
// The OpenSSL version text.
const char* Version();

// Trust entries, keyed by host name or address text as the connection's remote host holds it.
// CA file and the name expected in the certificate (empty: the host itself).
bool AddHostTrust(const std::string& host, const std::string& caFile, const std::string& expectedName);
// SHA-256 of the server certificate (DER), as 64 hex digits; colons are allowed between bytes.
bool AddHostPin(const std::string& host, const std::string& sha256Hex);
// Trust on first use: the first certificate a connection to the host completes its handshake
// with becomes the host's pin; later connections must show the same one.
bool AddHostLearnPin(const std::string& host);
// The host's pin as 64 lower-case hex digits: given, or learnt; "" while none is known.
std::string GetHostPin(const std::string& host);
// A client handshake's certificate digest for a host whose entry was learning: true when it
// became the pin now, or equals the pin learnt meanwhile; false otherwise (entry gone or changed).
bool LearnHostPin(const std::string& host, const uint8 (&sha256)[32]);
bool RemoveHostTrust(const std::string& host);
void ClearHostTrust();

// A CA file trusted by every client besides the system store (empty: none). The configuration
// text NetTLSCAFile, when set, is used instead.
void SetExtraCAFile(const std::string& path);
std::string GetExtraCAFile();

// What a client connection to `host` uses. The context carries one reference for the caller
// (SSL_CTX_free); null when it cannot be made.
struct cClientTrust {
    SSL_CTX* mContext = nullptr;
    std::string mVerifyName;  // name or address the certificate must carry; empty with a pin
    uint8 mPin[32] = {};
    bool mPinned = false;
    bool mLearn = false;  // no pin known yet: the handshake's certificate is offered to LearnHostPin
};
bool AcquireClientContext(const std::string& host, cClientTrust& out);
// Whether a client connection to `host` would now be checked as `checked` says (the same context,
// name and pin; a pin the connection learnt counts as that pin): a kept connection made under a
// trust that has changed since is not used again.
bool SameClientTrust(const std::string& host, const cClientTrust& checked);

// The server context for the certificate and key files (PEM), with one reference for the
// caller; reloaded when a file changed since it was loaded. When neither file exists, a
// self-signed pair is made first. Null when the pair cannot be loaded or made (the OpenSSL error
// queue tells why).
SSL_CTX* AcquireServerContext(const std::string& certificatePath, const std::string& keyPath);
// Makes a self-signed certificate (CN and subjectAltName localhost and 127.0.0.1) and its key;
// the key file is created with mode 0600. False when a file cannot be written.
bool CreateSelfSignedPair(const std::string& certificatePath, const std::string& keyPath);

// SHA-256 of a certificate file's first certificate, as 64 lower-case hex digits; "" on error.
std::string CertificateFileSha256(const std::string& certificatePath);

// True when the text is an IPv4 or IPv6 address literal.
bool IsAddressLiteral(const std::string& host);

}  // namespace ZKTls
