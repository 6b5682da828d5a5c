/*
 * Reads the last part of a log file and turns its lines back into fields. ReadTail returns
 * complete lines only, and Parse splits one into time, service, viewer id and either a chat nick
 * with text or an event with a name. Fields are separated by single spaces, so NickField encodes
 * the blanks of a nick for writing and Parse decodes them again.
 */
#include "qxlogtail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zktime.h"

namespace qxlogtail {

namespace {

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The next part up to a single space; `at` moves past it and its space. False at the end.
bool Word(const std::string& line, size_t& at, std::string& out) {
    if (at >= line.size()) return false;
    const size_t space = line.find(' ', at);
    out = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? line.size() : space + 1;
    // Two spaces in a row give an empty word and so false, just as the end of the line does.
    return !out.empty();
}

uint32_t ViewerId(const std::string& text) {
    // At most ten digits are let through, so the conversion cannot overflow 64 bits. 4294967295 is
    // kept, while 4294967296 gives 0, the same as text that is no number.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return value > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(value);
}

// A chat line's nick word read back: "%20" a blank, "%25" a "%"; any other "%" as it is (a line
// written before blanks were marked).
std::string NickOfField(const std::string& field) {
    std::string nick;
    nick.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        const bool marked = field[i] == '%' && i + 2 < field.size() && field[i + 1] == '2';
        if (marked && (field[i + 2] == '0' || field[i + 2] == '5')) {
            nick += field[i + 2] == '0' ? ' ' : '%';
            // Skips the two digits just decoded. A "%" produced here is not looked at again, so
            // "%2520" becomes "%20" and not a blank.
            i += 2;
        } else {
            nick += field[i];
        }
    }
    return nick;
}

}  // namespace

// The "%" is encoded too, so that a nick that really contains "%20" is written as "%2520" and
// comes back unchanged.
std::string NickField(const std::string& nick) {
    std::string field;
    field.reserve(nick.size());
    for (const char c : nick) {
        if (c == ' ')
            field += "%20";
        else if (c == '%')
            field += "%25";
        else
            field += c;
    }
    return field;
}

bool ReadTail(const std::string& path, size_t bytes, std::vector<std::string>& lines) {
    lines.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    // For a file of 1000 bytes and a limit of 300, n is 300 and reading starts at offset 700.
    const size_t n = size < bytes ? size : bytes;
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, data.data() + got, n - got, static_cast<off_t>(size - n + got));
        if (r < 0) {
            close(fd);
            return false;
        }
        if (r == 0) break;  // the file shrank meanwhile
        got += static_cast<size_t>(r);
    }
    close(fd);
    // Cuts off the zero bytes left over when the file shrank during reading.
    data.resize(got);
    const size_t first = data.find('\n');
    if (first == std::string::npos) return true;
    // The window can begin in the middle of a line, so everything up to the first newline is
    // dropped.
    size_t at = first + 1;
    // A last line without its "\n" is still being written: it is left for the next time.
    for (size_t end; (end = data.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(data.substr(at, end - at));
    return true;
}

// After the time stamp, "QXLOG svc 42 Ann%20B hi there" gives service "svc", viewer 42, name "Ann
// B" and text "hi there". When the result is false, out may be partly filled.
bool Parse(const std::string& line, cLine& out) {
    out = cLine();
    // The %n is not counted among the seven conversions; used stays 0 when the closing bracket is
    // missing, which is why it is tested separately.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0, used = 0;
    if (std::sscanf(line.c_str(), "[%4d.%2d.%2d-%2d:%2d:%2d.%3d]%n", &year, &month, &day, &hour, &minute, &second, &ms,
                    &used) != 7 ||
        used == 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    char iso[64];
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
    const int64 ts = ZKTime::ParseIsoUtc(iso);  // UTC, whatever the local zone
    if (ts < 0) return false;
    out.mTs = static_cast<uint64_t>(ts);

    size_t at = static_cast<size_t>(used);
    if (at >= line.size() || line[at] != ' ') return false;
    ++at;
    std::string first, id;
    if (!Word(line, at, first) || !Word(line, at, out.mService) || !Word(line, at, id)) return false;
    out.mViewerId = ViewerId(id);
    const std::string rest = at < line.size() ? line.substr(at) : std::string();
    if (first == "QXLOG") {
        out.mChat = true;
        size_t nickEnd = rest.find(' ');
        out.mName = NickOfField(rest.substr(0, nickEnd));
        out.mText = nickEnd == std::string::npos ? std::string() : Trim(rest.substr(nickEnd + 1));
        return !out.mName.empty();
    }
    // For other lines the first word is the event, and the whole rest is the name, inner blanks
    // included.
    out.mEvent = first;
    out.mName = Trim(rest);
    return true;
}

}  // namespace qxlogtail
