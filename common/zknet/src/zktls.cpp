/*
 * Keeps per-host trust rules for outgoing TLS and hands out reference-counted SSL_CTX objects for
 * both ends of a connection. AcquireClientContext looks the host up in gTrust: a CA-file rule gets
 * a context that trusts that file alone, while pinned, learning and unlisted hosts share gClient
 * and differ in the fields of cClientTrust. AcquireServerContext keeps one context per pair of
 * certificate and key paths, and makes a self-signed pair when neither file exists. The caller
 * must free the reference it gets. gLock is not recursive, so code that holds it must not call a
 * function that takes it.
 */
#include "zktls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "assetkey.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkprocess.h"

namespace ZKTls {

namespace {

// One rule for a host, in one of three forms: a CA file with the name to verify, a fixed pin, or a
// pin still to be learned. mPin means something only while mPinned is set.
struct cTrustEntry {
    std::string mCAFile;
    std::string mName;
    uint8 mPin[32] = {};
    bool mPinned = false;
    bool mLearn = false;  // pinned by the first certificate seen
};

// What a file looked like when it was last loaded. A different time or size counts as a new file;
// the contents are not compared. Two missing files compare equal, since their other fields keep
// the defaults.
struct cFileStamp {
    bool mExists = false;
    std::filesystem::file_time_type mTime{};
    uintmax_t mSize = 0;
    bool operator==(const cFileStamp& o) const {
        return mExists == o.mExists && mTime == o.mTime && mSize == o.mSize;
    }
};

struct cServerEntry {
    // The table owns one reference here; it is null until a pair has loaded, and again after a
    // failed load.
    SSL_CTX* mContext = nullptr;
    cFileStamp mCert;
    cFileStamp mKey;
};

// Every table below is guarded by this one lock; it is never held across socket calls.
std::mutex gLock;
// Keyed by the host text exactly as given, so a lookup must use the same spelling as the call that
// added the rule.
std::map<std::string, cTrustEntry> gTrust;
std::string gExtraCA;
// The default client context and the CA file it was made with.
SSL_CTX* gClient = nullptr;
std::string gClientCA;
// Contexts of trust entries, by CA file, and the server contexts. Never destroyed: OpenSSL's own
// exit clean-up may already have run when static destructors would free them.
std::map<std::string, SSL_CTX*>& gCAContexts = *new std::map<std::string, SSL_CTX*>();
std::map<std::string, cServerEntry>& gServers = *new std::map<std::string, cServerEntry>();

cFileStamp Stamp(const std::string& path) {
    cFileStamp s;
    std::error_code ec;
    s.mExists = std::filesystem::is_regular_file(path, ec);
    if (!s.mExists) return s;
    s.mTime = std::filesystem::last_write_time(path, ec);
    s.mSize = std::filesystem::file_size(path, ec);
    return s;
}

void ClientDefaults(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_TLSEXT_PADDING | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Without auto-retry, a read that met only a non-application record, such as a session ticket,
    // returns to the caller instead of reading on.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // A connection waiting for bytes keeps no read or write buffer.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A new OpenSSL context does not verify the peer by default; with this set, a client handshake
    // fails when the server's chain does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

// Returns a context with one reference, owned by the caller, or null. With systemStore false,
// extraCA is the only source of trust.
SSL_CTX* MakeClientContext(const std::string& extraCA, bool systemStore) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    ClientDefaults(ctx);
    if (systemStore) SSL_CTX_set_default_verify_paths(ctx);
    // A CA file that cannot be loaded fails the whole context, so a wrong path shows up at once
    // and not as a later verification error.
    if (!extraCA.empty() && SSL_CTX_load_verify_locations(ctx, extraCA.c_str(), nullptr) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

std::string ConfiguredExtraCA() {
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* fw = com != nullptr ? com->Framework() : nullptr;
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    if (config != nullptr) {
        const cZKString& text = config->GetString(cAssetKey::FromText("NetTLSCAFile"));
        if (text.Length() > 0) return text.GetString();
    }
    return std::string();
}

// Reads 64 hex digits in either case into 32 bytes, skipping colons wherever they stand. `high`
// holds the first digit of a byte until the second comes: "0A" gives 0, then 0 << 4 | 10 = 10. On
// false the array may be partly filled.
bool ParsePin(const std::string& hex, uint8 (&pin)[32]) {
    size_t n = 0;
    int high = -1;
    for (char c : hex) {
        if (c == ':') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
            continue;
        }
        if (n >= 32) return false;
        pin[n++] = static_cast<uint8>(high << 4 | v);
        high = -1;
    }
    // Too few digits leave n below 32, and a 65th digit is left waiting in `high`; both are
    // refused here. A 66th digit already fails in the loop.
    return n == 32 && high < 0;
}

}  // namespace

bool Init() {
    // The static runs the set-up once, even with several threads calling, and keeps the result: a
    // failure is not tried again.
    static bool ok = [] {
        // Error strings, all ciphers and digests; OpenSSL registers its own exit clean-up.
        return OPENSSL_init_ssl(0, nullptr) == 1 &&
               OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
               OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
    }();
    return ok;
}

const char* Version() { return OpenSSL_version(OPENSSL_VERSION); }

bool AddHostTrust(const std::string& host, const std::string& caFile, const std::string& expectedName) {
    if (host.empty() || caFile.empty()) return false;
    std::lock_guard<std::mutex> lock(gLock);
    cTrustEntry& e = gTrust[host];
    // Clears what an earlier rule left, a pin or the learning flag included, because either would
    // steer AcquireClientContext away from the CA file.
    e = cTrustEntry();
    e.mCAFile = caFile;
    e.mName = expectedName.empty() ? host : expectedName;
    return true;
}

bool AddHostPin(const std::string& host, const std::string& sha256Hex) {
    cTrustEntry e;
    // The pin is parsed into a local entry before the lock is taken, so bad hex leaves the host's
    // present rule as it was.
    if (host.empty() || !ParsePin(sha256Hex, e.mPin)) return false;
    e.mPinned = true;
    std::lock_guard<std::mutex> lock(gLock);
    gTrust[host] = e;
    return true;
}

bool AddHostLearnPin(const std::string& host) {
    if (host.empty()) return false;
    cTrustEntry e;
    e.mLearn = true;
    std::lock_guard<std::mutex> lock(gLock);
    // Replaces the whole entry, so a second call for the same host forgets the pin learned so far.
    gTrust[host] = e;
    return true;
}

// Gives 64 lowercase digits, a form that AddHostPin takes back. The result is empty for a host
// with a CA-file rule and for a learning host that has not seen a certificate yet.
std::string GetHostPin(const std::string& host) {
    std::lock_guard<std::mutex> lock(gLock);
    auto trust = gTrust.find(host);
    if (trust == gTrust.end() || !trust->second.mPinned) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8 b : trust->second.mPin) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Stores the first digest for a learning host and compares later ones with it. Test and store
// happen under one lock, so of two first connections at once, one sets the pin and the other is
// measured against it.
bool LearnHostPin(const std::string& host, const uint8 (&sha256)[32]) {
    std::lock_guard<std::mutex> lock(gLock);
    auto trust = gTrust.find(host);
    // Hosts added by AddHostPin are refused here even if the digest matches, since only
    // AddHostLearnPin sets mLearn. That flag stays set after learning so that later calls reach
    // the comparison.
    if (trust == gTrust.end() || !trust->second.mLearn) return false;
    cTrustEntry& e = trust->second;
    if (!e.mPinned) {
        std::copy(std::begin(sha256), std::end(sha256), e.mPin);
        e.mPinned = true;
        return true;
    }
    return std::equal(std::begin(sha256), std::end(sha256), e.mPin);
}

bool RemoveHostTrust(const std::string& host) {
    std::lock_guard<std::mutex> lock(gLock);
    return gTrust.erase(host) != 0;
}

void ClearHostTrust() {
    std::lock_guard<std::mutex> lock(gLock);
    gTrust.clear();
}

// Counts only while the configuration names no CA file. The next AcquireClientContext for a host
// without a CA-file rule sees the changed path and builds a new default context.
void SetExtraCAFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(gLock);
    gExtraCA = path;
}

std::string GetExtraCAFile() {
    // Read before the lock is taken, so the calls into the framework run without gLock.
    std::string configured = ConfiguredExtraCA();
    if (!configured.empty()) return configured;
    std::lock_guard<std::mutex> lock(gLock);
    return gExtraCA;
}

bool AcquireClientContext(const std::string& host, cClientTrust& out) {
    Init();
    // Must come before the lock below: GetExtraCAFile locks gLock itself, and a second lock by the
    // same thread would hang.
    const std::string extraCA = GetExtraCAFile();
    std::lock_guard<std::mutex> lock(gLock);
    out = cClientTrust();
    auto trust = gTrust.find(host);
    if (trust != gTrust.end() && !trust->second.mPinned && !trust->second.mLearn) {
        // The reference points into the map, so the context made below is stored for later calls.
        // A failed build leaves a null there, and the next call tries again.
        SSL_CTX*& ctx = gCAContexts[trust->second.mCAFile];
        if (ctx == nullptr) ctx = MakeClientContext(trust->second.mCAFile, false);
        if (ctx == nullptr) return false;
        SSL_CTX_up_ref(ctx);
        out.mContext = ctx;
        out.mVerifyName = trust->second.mName;
        return true;
    }
    if (gClient == nullptr || gClientCA != extraCA) {
        // The new context is built before the old one is let go, so a bad CA path returns false
        // and leaves gClient and gClientCA as they were.
        SSL_CTX* made = MakeClientContext(extraCA, true);
        if (made == nullptr) return false;
        if (gClient != nullptr) SSL_CTX_free(gClient);  // connections hold their own references
        gClient = made;
        gClientCA = extraCA;
    }
    SSL_CTX_up_ref(gClient);
    out.mContext = gClient;
    // mPinned is tested first in effect: a learning host whose pin is already stored is handed out
    // as pinned, with mLearn left false.
    if (trust != gTrust.end() && !trust->second.mPinned) {
        out.mLearn = true;
    } else if (trust != gTrust.end()) {
        out.mPinned = true;
        std::copy(std::begin(trust->second.mPin), std::end(trust->second.mPin), out.mPin);
    } else {
        out.mVerifyName = host;
    }
    return true;
}

// Tells whether a connection made under `checked` would get the same trust today. A trust taken
// while learning no longer matches once the pin is stored, because mLearn has given way to
// mPinned.
bool SameClientTrust(const std::string& host, const cClientTrust& checked) {
    cClientTrust now;
    if (!AcquireClientContext(host, now)) return false;
    // The checked context is still held by its connection, so an equal address is the same context.
    const bool same = now.mContext == checked.mContext && now.mVerifyName == checked.mVerifyName &&
                      now.mPinned == checked.mPinned && now.mLearn == checked.mLearn &&
                      (!now.mPinned || std::equal(std::begin(now.mPin), std::end(now.mPin), checked.mPin));
    // Gives back the reference AcquireClientContext added for this comparison.
    SSL_CTX_free(now.mContext);
    return same;
}

SSL_CTX* AcquireServerContext(const std::string& certificatePath, const std::string& keyPath) {
    Init();
    std::lock_guard<std::mutex> lock(gLock);
    // The stamps are taken before the files are read, so a file replaced during loading differs
    // from its stamp on the next call and is loaded again.
    cFileStamp cert = Stamp(certificatePath);
    cFileStamp key = Stamp(keyPath);
    // A pair is made only when both files are missing. With one present, nothing is overwritten,
    // and loading fails below.
    if (!cert.mExists && !key.mExists) {
        if (!CreateSelfSignedPair(certificatePath, keyPath)) return nullptr;
        cert = Stamp(certificatePath);
        key = Stamp(keyPath);
    }
    // The line break keeps the two paths apart, so "a" + "bc" and "ab" + "c" do not share an
    // entry.
    cServerEntry& entry = gServers[certificatePath + "\n" + keyPath];
    if (entry.mContext == nullptr || !(entry.mCert == cert) || !(entry.mKey == key)) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr) return nullptr;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_TLSEXT_PADDING);
        SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
        // A connection waiting for bytes keeps no read or write buffer: thousands of idle or
        // stalled clients cost their TLS state only.
        SSL_CTX_set_mode(
            ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
        if (SSL_CTX_use_certificate_chain_file(ctx, certificatePath.c_str()) <= 0 ||
            SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) <= 0 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            SSL_CTX_free(ctx);
            // A broken reload keeps nothing: the old pair is gone from disk too.
            if (entry.mContext != nullptr) SSL_CTX_free(entry.mContext);
            entry = cServerEntry();
            return nullptr;
        }
        // Accepted connections hold their own references to the context they started with.
        if (entry.mContext != nullptr) SSL_CTX_free(entry.mContext);
        entry.mContext = ctx;
        entry.mCert = cert;
        entry.mKey = key;
    }
    // The table keeps its own reference; this one is the caller's to free.
    SSL_CTX_up_ref(entry.mContext);
    return entry.mContext;
}

// Writes a new P-256 key and a certificate signed with it, and overwrites files already at these
// paths. It runs under gLock when AcquireServerContext calls it, so it must not take that lock.
bool CreateSelfSignedPair(const std::string& certificatePath, const std::string& keyPath) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(certificatePath).parent_path(), ec);
    std::filesystem::create_directories(std::filesystem::path(keyPath).parent_path(), ec);
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    bool ok = pkey != nullptr && x != nullptr;
    if (ok) {
        // The version field counts from zero: 2 means X.509 v3, which the extension below needs.
        X509_set_version(x, 2);
        ASN1_INTEGER* serial = X509_get_serialNumber(x);
        BIGNUM* bn = BN_new();
        ok = bn != nullptr && BN_rand(bn, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
             BN_to_ASN1_INTEGER(bn, serial) != nullptr;
        BN_free(bn);
    }
    if (ok) {
        // Starting an hour back lets a peer whose clock is slightly slow accept the certificate at
        // once.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, as the certificate is signed with its own key.
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        ok = san != nullptr && X509_add_ext(x, san, -1) == 1;
        X509_EXTENSION_free(san);
        ok = ok && X509_sign(x, pkey, EVP_sha256()) > 0;
    }
    if (ok) {
        // The key file is made empty and owner-only before the key goes in.
        { std::ofstream create(keyPath, std::ios::binary | std::ios::trunc); ok = create.good(); }
        std::filesystem::permissions(keyPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
        ok = ok && !ec;
        BIO* kb = ok ? BIO_new_file(keyPath.c_str(), "wb") : nullptr;
        ok = kb != nullptr && PEM_write_bio_PrivateKey(kb, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        BIO_free(kb);
        BIO* cb = ok ? BIO_new_file(certificatePath.c_str(), "wb") : nullptr;
        ok = cb != nullptr && PEM_write_bio_X509(cb, x) == 1;
        BIO_free(cb);
    }
    if (!ok) {
        // Leaves no half pair behind: a lone file would keep AcquireServerContext from making a
        // new pair.
        std::filesystem::remove(keyPath, ec);
        std::filesystem::remove(certificatePath, ec);
    }
    X509_free(x);
    EVP_PKEY_free(pkey);
    return ok;
}

// Hashes the DER form of the first certificate in the PEM file, in the lowercase hex that
// AddHostPin accepts. The result is empty if the file cannot be opened or parsed.
std::string CertificateFileSha256(const std::string& certificatePath) {
    BIO* b = BIO_new_file(certificatePath.c_str(), "rb");
    X509* x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    std::string out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (x != nullptr && X509_digest(x, EVP_sha256(), md, &len) == 1) {
        static const char* kHex = "0123456789abcdef";
        for (unsigned int i = 0; i < len; ++i) {
            out += kHex[md[i] >> 4];
            out += kHex[md[i] & 15];
        }
    }
    X509_free(x);
    return out;
}

// True for IPv4 or IPv6 text as OpenSSL parses it; an IPv6 address in square brackets does not
// count.
bool IsAddressLiteral(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    const bool literal = ip != nullptr;
    ASN1_OCTET_STRING_free(ip);
    return literal;
}

}  // namespace ZKTls
