/*
 * Turns the text of a web address, absolute or relative to a base, into scheme, host, port, path
 * and query, with hosts lower-cased and numeric ones rewritten in one form. ResolveAddress drives
 * it: it strips blanks, reads the scheme, decides whether the text names a host or the base
 * supplies it, then folds dot segments while building the path. Host text goes through ParseHost,
 * which hands on to ParseIpv6 for brackets and to ParseIpv4 when the last label is a number. A
 * false result from ResolveAddress leaves its out argument untouched. IsLoopbackHost works on a
 * finished host string.
 */
#include "vqwebaddress.h"

#include <cstdint>
#include <vector>

namespace ZKWeb {

namespace address_rules {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int HexDigit(char c) {
    if (IsDigit(c)) return c - '0';
    c = Lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Only these are the web's own schemes: ws and wss are read as http and https would be.
int DefaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    // ResolveAddress refuses a scheme that gets -1, such as mailto.
    return -1;
}

// The word must be lower case, since only text is folded. Both must end together, so a mere prefix
// does not match.
bool EqualsNoCase(const std::string& text, const char* word) {
    size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i)
        if (Lower(text[i]) != word[i]) return false;
    return i == text.size() && word[i] == '\0';
}
bool IsSingleDot(const std::string& s) { return s == "." || EqualsNoCase(s, "%2e"); }
// An escaped dot counts as a dot, so "/a/%2e%2e/b" folds just like "/a/../b".
bool IsDoubleDot(const std::string& s) {
    return s == ".." || EqualsNoCase(s, ".%2e") || EqualsNoCase(s, "%2e.") || EqualsNoCase(s, "%2e%2e");
}

// The path percent-encode set (as browsers apply it: '^' stays).
void AppendPathByte(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    // '%' itself passes through, so an escape already in the text is not encoded twice.
    if (c <= 0x20 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
        c == '}') {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

std::string PercentDecode(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        int hi, lo;
        // Two characters must follow the '%'; a broken escape such as "%4" or "%zz" is copied as
        // it stands. There is one pass only, so "%2541" gives "%41".
        if (in[i] == '%' && i + 2 < in.size() + 0 && (hi = HexDigit(in[i + 1])) >= 0 && (lo = HexDigit(in[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// One label of an IPv4 host: decimal, 0x hexadecimal or 0 octal; false when it is none.
bool Ipv4Number(std::string s, uint64_t& value) {
    if (s.empty()) return false;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s = s.substr(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s = s.substr(1);
        radix = 8;
    }
    // A bare "0x" has no digits left and counts as 0. "010" is octal and gives 8, while "08" fails
    // because 8 is no octal digit.
    value = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0 || d >= radix) return false;
        // Held at a value beyond any label's range: the host is refused either way.
        value = value > (uint64_t(1) << 40) ? value : value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    }
    return true;
}

std::vector<std::string> SplitDots(const std::string& s) {
    std::vector<std::string> labels;
    size_t start = 0;
    for (;;) {
        const size_t dot = s.find('.', start);
        // Empty labels are kept, so there is at least one entry, and "a." gives "a" and "".
        labels.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return labels;
        start = dot + 1;
    }
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool EndsInNumber(const std::string& host) {
    std::vector<std::string> labels = SplitDots(host);
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        // One trailing dot is ignored: "127.1." is judged by its "1".
        labels.pop_back();
    }
    const std::string& last = labels.back();
    bool digits = !last.empty();
    for (char c : last) digits = digits && IsDigit(c);
    uint64_t ignored;
    return digits || Ipv4Number(last, ignored);
}

bool ParseIpv4(const std::string& host, std::string& out) {
    std::vector<std::string> labels = SplitDots(host);
    if (labels.back().empty() && labels.size() > 1) labels.pop_back();
    // This also keeps the shift in the range test below between 8 and 32 bits.
    if (labels.size() > 4) return false;
    std::vector<uint64_t> numbers;
    for (const std::string& p : labels) {
        uint64_t n;
        if (!Ipv4Number(p, n)) return false;
        numbers.push_back(n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
    // last must stay below 2^24, and 127 << 24 plus 1 is written as 127.0.0.1.
    if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size())))) return false;
    uint64_t ip = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
    out = std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) + "." +
          std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
    return true;
}

// The input comes without its brackets, and the output gets them back. index is the next group to
// fill; compress is the position just after "::", or -1 while none has been seen.
bool ParseIpv6(const std::string& in, std::string& out) {
    uint16_t groups[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int index = 0, compress = -1;
    size_t p = 0;
    const size_t n = in.size();
    if (p < n && in[p] == ':') {
        if (p + 1 >= n || in[p + 1] != ':') return false;
        p += 2;
        // "::" takes up one group of its own, so index steps past it.
        compress = ++index;
    }
    while (p < n) {
        if (index == 8) return false;
        if (in[p] == ':') {
            if (compress != -1) return false;
            ++p;
            compress = ++index;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && p < n && HexDigit(in[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(HexDigit(in[p]));
            ++p;
            ++length;
        }
        if (p < n && in[p] == '.') {
            // An IPv4 address in the last two groups.
            if (length == 0) return false;
            // These digits were read as hexadecimal before the dot showed up, so p goes back to
            // read them again as decimal.
            p -= length;
            if (index > 6) return false;
            int seen = 0;
            while (p < n) {
                int ipv4 = -1;
                if (seen > 0) {
                    if (in[p] == '.' && seen < 4)
                        ++p;
                    else
                        return false;
                }
                if (p >= n || !IsDigit(in[p])) return false;
                while (p < n && IsDigit(in[p])) {
                    const int d = in[p] - '0';
                    // ipv4 is -1 until a digit arrives. A 0 here is thus a leading zero: "0"
                    // passes and "01" is refused.
                    if (ipv4 == -1)
                        ipv4 = d;
                    else if (ipv4 == 0)
                        return false;
                    else
                        ipv4 = ipv4 * 10 + d;
                    if (ipv4 > 255) return false;
                    ++p;
                }
                // Two decimal numbers share a group: 1.2 gives 1 * 0x100 + 2 = 0x0102.
                groups[index] = static_cast<uint16_t>(groups[index] * 0x100 + ipv4);
                ++seen;
                if (seen == 2 || seen == 4) ++index;
            }
            if (seen != 4) return false;
            break;
        }
        if (p < n && in[p] == ':') {
            ++p;
            // A single ':' at the end promises a group that does not follow, so "1:" fails while
            // "1::" is fine.
            if (p >= n) return false;
        } else if (p < n) {
            return false;
        }
        groups[index++] = static_cast<uint16_t>(value);
    }
    if (compress != -1) {
        // Groups read after "::" move to the end, and the zeros they trade places with fill the
        // gap. For "::1" compress is 1 and index is 2, so one swap takes the 1 from groups[1] to
        // groups[7].
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            const uint16_t t = groups[index];
            groups[index] = groups[compress + swaps - 1];
            groups[compress + swaps - 1] = t;
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return false;
    }
    // The longest run of two or more zero groups is written "::".
    int best = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The comparison is strict and starts from 1, so a lone zero group is not shortened, and
        // of two equal runs the first is kept.
        if (j - i > bestLength) {
            best = i;
            bestLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static const char kHex[] = "0123456789abcdef";
    out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The group before has already written one ':', so only a run at the very start needs
            // both.
            out += i == 0 ? "::" : ":";
            i += bestLength - 1;
            continue;
        }
        std::string group;
        // Leading zeros are left out, but the empty() test makes a zero group print as "0".
        for (unsigned v = groups[i]; v != 0 || group.empty(); v /= 16) {
            group.insert(group.begin(), kHex[v % 16]);
            if (v < 16) break;
        }
        out += group;
        if (i != 7) out += ':';
    }
    out += "]";
    return true;
}

bool ParseHost(const std::string& input, std::string& out) {
    if (!input.empty() && input[0] == '[') {
        if (input.size() < 2 || input.back() != ']') return false;
        return ParseIpv6(input.substr(1, input.size() - 2), out);
    }
    // Decoding comes before the checks, so "%3127.1" is seen as 127.1 and an escaped '/' is
    // refused like a plain one. A '%' still there afterwards is refused too.
    const std::string decoded = PercentDecode(input);
    std::string domain;
    for (char c : decoded) {
        const unsigned char u = static_cast<unsigned char>(c);
        // What may not stand in a domain at all.
        if (u <= 0x20 || u == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
            c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
            return false;
        domain += Lower(c);
    }
    if (domain.empty()) return false;
    if (EndsInNumber(domain)) return ParseIpv4(domain, out);
    out = domain;
    return true;
}

void ShortenPath(std::vector<std::string>& path) {
    if (!path.empty()) path.pop_back();
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> segments;
    if (path.empty()) return segments;
    // The path is taken to start with '/', which is skipped: "/a/b" gives "a" and "b", and "/"
    // gives one empty segment.
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return segments;
        start = slash + 1;
    }
}

}  // namespace address_rules

bool ResolveAddress(const std::string& raw, const cWebAddress* base, cWebAddress& out) {
    using namespace address_rules;
    // Blanks and controls around the text, and tabs and line breaks anywhere in it, are dropped.
    size_t first = 0, last = raw.size();
    while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
    std::string in;
    for (size_t i = first; i < last; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

    const size_t n = in.size();
    size_t p = 0;
    cWebAddress url;
    std::vector<std::string> path;
    auto slash = [&in, n](size_t at) { return at < n && (in[at] == '/' || in[at] == '\\'); };

    // The scheme, when the text starts with one.
    std::string scheme;
    if (n > 0 && IsAlpha(in[0])) {
        size_t i = 0;
        while (i < n && (IsAlpha(in[i]) || IsDigit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
        // Without a ':' right after these characters there is no scheme, so "img/a.png" stays
        // relative.
        if (i < n && in[i] == ':') {
            for (size_t k = 0; k < i; ++k) scheme += Lower(in[k]);
            p = i + 1;
        }
    }
    bool authority = false, queryOnly = false;
    if (!scheme.empty()) {
        if (DefaultPort(scheme) < 0) return false;
        url.mScheme = scheme;
        // With a different scheme or no base, the text names a host even without slashes:
        // "https:host/x" on an http page goes to host.
        if (base != nullptr && base->mScheme == scheme && !(p + 1 < n && in[p] == '/' && in[p + 1] == '/')) {
            // "http:x" on an http page is relative to that page.
        } else {
            authority = true;
        }
    } else {
        if (base == nullptr) return false;
        url.mScheme = base->mScheme;
    }
    if (!authority) {
        // Relative to the base: "//host", "/path", "?query", "#fragment" or a path beside the base's.
        if (base == nullptr) return false;
        if (slash(p) && slash(p + 1)) {
            authority = true;
        } else {
            url.mHost = base->mHost;
            url.mPort = base->mPort;
            if (slash(p)) {
                ++p;
            } else {
                path = SplitPath(base->mPath);
                url.mQuery = base->mQuery;
                url.mHasQuery = base->mHasQuery;
                if (p < n && in[p] == '?') {
                    queryOnly = true;
                } else if (p >= n || in[p] == '#') {
                    // Empty or fragment-only text gives the base again, query included. Its path
                    // is copied whole, without passing through the segment loop.
                    out = url;
                    out.mPath = base->mPath;
                    return true;
                } else {
                    url.mHasQuery = false;
                    url.mQuery.clear();
                    // The new text replaces the base's last segment: "c" on "/a/b" gives "/a/c".
                    ShortenPath(path);
                }
            }
        }
    }
    if (authority) {
        while (slash(p)) ++p;
        size_t end = p;
        while (end < n && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
        // Whatever comes before the last '@' is a user name and password.
        size_t hostStart = p;
        // The search goes backwards from the last character of the authority, so an '@' in the
        // path or query is not taken for the end of a password.
        const size_t at = in.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= p && at < end) {
            hostStart = at + 1;
            if (hostStart == end) return false;
        }
        // The port follows the last ':' outside brackets.
        size_t colon = std::string::npos;
        bool inside = false;
        for (size_t i = hostStart; i < end; ++i) {
            if (in[i] == '[') inside = true;
            if (in[i] == ']') inside = false;
            // The scan stops at the first ':' outside brackets. A second one lands in the port
            // text and is refused there as a non-digit. Colons inside an IPv6 address are passed
            // over.
            if (in[i] == ':' && !inside) {
                colon = i;
                break;
            }
        }
        const std::string hostText = in.substr(hostStart, (colon == std::string::npos ? end : colon) - hostStart);
        if (hostText.empty() || !ParseHost(hostText, url.mHost)) return false;
        if (colon != std::string::npos) {
            const std::string port = in.substr(colon + 1, end - colon - 1);
            unsigned long value = 0;
            for (char c : port) {
                if (!IsDigit(c)) return false;
                value = value * 10 + static_cast<unsigned long>(c - '0');
                // Tested after each digit, so a long run of digits cannot overflow value.
                if (value > 65535) return false;
            }
            if (!port.empty() && static_cast<int>(value) != DefaultPort(url.mScheme)) url.mPort = std::to_string(value);
        }
        p = end;
        if (slash(p)) ++p;
    }
    // The path, up to the query or the fragment.
    std::string segment;
    for (; !queryOnly; ++p) {
        const bool ends = p >= n || in[p] == '?' || in[p] == '#';
        if (ends || in[p] == '/' || in[p] == '\\') {
            if (IsDoubleDot(segment)) {
                ShortenPath(path);
                // A dot segment at the end leaves a trailing slash: "/a/b/.." gives "/a/".
                if (ends) path.push_back(std::string());
            } else if (IsSingleDot(segment)) {
                if (ends) path.push_back(std::string());
            } else {
                path.push_back(segment);
            }
            segment.clear();
            if (ends) break;
        } else {
            AppendPathByte(segment, static_cast<unsigned char>(in[p]));
        }
    }
    url.mPath.clear();
    for (const std::string& s : path) url.mPath += "/" + s;
    if (p < n && in[p] == '?') {
        // The query is copied as written, with no encoding, and the fragment is cut off and not
        // stored.
        const size_t hash = in.find('#', p);
        url.mHasQuery = true;
        url.mQuery = in.substr(p + 1, hash == std::string::npos ? std::string::npos : hash - p - 1);
    }
    out = url;
    return true;
}

// Letters are compared as they stand, so the host should be lower case, as ParseHost writes it.
// One trailing dot is ignored, so "localhost." matches too.
bool IsLoopbackHost(const std::string& host) {
    std::string h = host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    const std::string suffix = ".localhost";
    // The size test asks for something before the suffix: "a.localhost" matches, ".localhost"
    // alone does not.
    if (h == "localhost" || (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0))
        return true;
    // "[::1]" is the spelling ParseIpv6 produces, so a longer form such as "[0:0:0:0:0:0:0:1]"
    // matches once it has been through there.
    if (h == "[::1]" || h == "0.0.0.0") return true;
    return h.compare(0, 4, "127.") == 0 && !h.empty() && address_rules::IsDigit(h.back());
}

}  // namespace ZKWeb
