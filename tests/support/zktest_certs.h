#pragma once
// A certificate authority and a server certificate it signed for localhost and 127.0.0.1, made
// with the openssl program in a folder: for TLS peers on 127.0.0.1 in tests and benchmarks.
#include <cstdlib>
#include <fstream>
#include <string>

namespace zktest {

struct cTestCerts {
    std::string mCA, mCAKey, mCert, mKey;
    bool Make(const std::string& folder) {
        mCA = folder + "/ca.pem";
        mCAKey = folder + "/ca.key";
        mCert = folder + "/server.pem";
        mKey = folder + "/server.key";
        const std::string caKey = folder + "/ca.key", csr = folder + "/server.csr", ext = folder + "/server.ext";
        {
            std::ofstream f(ext);
            f << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        }
        const auto run = [](const std::string& command) {
            return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
        };
        return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Chirpadoo Test CA' -keyout '" + caKey +
                   "' -out '" + mCA + "'") &&
               run("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout '" + mKey + "' -out '" + csr + "'") &&
               run("openssl x509 -req -days 2 -in '" + csr + "' -CA '" + mCA + "' -CAkey '" + caKey +
                   "' -CAcreateserial -extfile '" + ext + "' -out '" + mCert + "'");
    }
};

}  // namespace zktest
