#pragma once
// Page addresses as a browser reads them: what an <img src>, an <audio src> or `new URL(value,
// location.href)` turns a stored text into before it asks this server for it. The rules are the
// URL standard's for the web's schemes (http, https, ws, wss, ftp), so that the program knows
// which file a page shows for a text exactly as the page does, whatever the text's spelling.
#include <string>

namespace ZKWeb {

// An address after parsing, in the form a browser serialises it.
struct cWebAddress {
    std::string mScheme;  // lower case, without its ':'
    std::string mHost;    // a lower-case domain, a dotted IPv4 address or a bracketed IPv6 one
    std::string mPort;    // empty for the scheme's default port
    std::string mPath;    // "/" and the segments, dot segments removed, percent-encoded as sent
    std::string mQuery;   // without its '?', as written
    bool mHasQuery = false;
};

// Parses `input` against `base` (an address this function gave, or null for none) as a page's
// `new URL(input, base)` does: blanks and C0 controls around it and every tab and line break in it
// dropped, '\' read as '/', relative forms resolved against the base, "." and ".." segments
// (also spelt "%2e") removed, hosts lowered and IPv4 and IPv6 numbers written out. False when the
// browser would refuse it, and for every scheme but the web's (data:, javascript:, file:, mailto:
// ...): no page asks this server for those. A host outside ASCII is kept lowered as it is, not
// turned into its punycode form: either way it is no name of this machine.
bool ResolveAddress(const std::string& input, const cWebAddress* base, cWebAddress& out);

// True for a host the browser reaches on the machine it runs on: "localhost" and its
// subdomains, 127.0.0.0/8, 0.0.0.0 and [::1] (a host as ResolveAddress gives it).
bool IsLoopbackHost(const std::string& host);

}  // namespace ZKWeb
