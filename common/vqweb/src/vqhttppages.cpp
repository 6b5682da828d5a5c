// The built-in pages of the HTTP server: home, memory report, settings and the error frame.
#include <cstring>

#include "assetkey.h"
#include "config.h"
#include "vqhttpd.h"
#include "vqwebsettings.h"
#include "zkframework.h"
#include "zkmempool.h"
#include "zkprocess.h"
#include "zkrecord.h"
#include "zksecret.h"
#include "zktime.h"

namespace {

using ZKWeb::FrameworkConfig;
using ZKWeb::Setting;

// True when the request's query holds "full" whose value, trimmed of spaces, is exactly "1".
bool WantsDetail(const cZKHttpRequest& request) {
    cConfig& query = const_cast<cConfig&>(request.mQuery);
    static const cAssetKey kFull = cAssetKey::FromText("full");
    if (query.GetSint8(kFull) == nullptr) return false;
    cZKString value = query.GetString(kFull);
    value.Trim(' ');
    return value == cZKString("1");
}

// One link per pool with its bytes in use; `detail` links to the detailed reports.
void AppendPoolLinks(cZKString& out, bool detail) {
    for (cZKMemPool* pool = ZKMem::FirstPool(); pool != nullptr; pool = pool->GetNext()) {
        const int32 used = static_cast<int32>(pool->GetTotalUsed());
        if (detail)
            out.AppendFormat(" | <a href=\"/memory/%s?full=1\">%s : %d</a>", pool->GetName(), pool->GetName(), used);
        else
            out.AppendFormat(" | <a href=\"/memory/%s\">%s : %d</a>", pool->GetName(), pool->GetName(), used);
    }
}

}  // namespace

namespace ZKNet {

cZKString HtmlEscape(const cZKString& text) {
    cZKString out;
    const char* s = text.GetString();
    for (size_t i = 0, n = text.Length(); i < n; ++i) {
        switch (s[i]) {
            case '&': out.Append("&amp;"); break;
            case '<': out.Append("&lt;"); break;
            case '>': out.Append("&gt;"); break;
            case '"': out.Append("&quot;"); break;
            case '\'': out.Append("&#39;"); break;
            default: out.AppendChar(s[i]); break;
        }
    }
    return out;
}

void WriteErrorPage(const cZKHttpRequest&, cZKString& out, const char* title, const char* message) {
    out.Append("<html>");
    out.Append("<head><title>");
    out.Append(title);
    out.Append("</title></head>");
    out.Append("<body>\n");
    out.Append("<!-- force IE to display this page ");
    for (int i = 0; i < 8; ++i) out.Append(" force IE to display this page ");
    out.Append(" force IE to display this page -->\n");
    out.Append("<a href=\"/\">Home</a><br>");
    out.Append("<h1>");
    out.Append(title);
    out.Append("</h1>");
    out.Append(message);
    out.Append("\n</body></html>");
}

void Write404Page(const cZKHttpRequest& request, cZKString& out) {
    WriteErrorPage(request, out, "404 - Not Found", "what you want isn't here.");
}

void WriteIndexPage(const cZKHttpRequest&, cZKString& out) {
    cIConfig* config = FrameworkConfig();
    const uint64 start = config != nullptr ? config->GetUint64(cAssetKey::FromText("AppUptime")) : 0;
    out.Append("<html>");
    out.Append("<head><title>Chirpadoo - Twitch Chatbot - Embedded HTTPD</title></head>");
    out.Append("<body>");
    out.Append("<a href=\"/\">Home</a><br>");
    out.Append("<h1>Chirpadoo - Twitch Chatbot - Embedded HTTPD</h1>");
    cDateTime started(static_cast<int64>(start));
    out.AppendFormat("Start time: %s<br>", started.FormatLocalDate().GetString());
    out.AppendFormat("Up time: %s<br>", ZKTime::FormatDurationSince(static_cast<int64>(start)).GetString());
    out.Append("<a href=\"/memory\">Memory dump</a> ");
    out.Append("<br>");
    out.Append("<a href=\"/config\">Application Config</a> ");
    out.Append("</body></html>");
}

void WriteMemoryPage(const cZKHttpRequest& request, cZKString& out) {
    out.Append("<html>");
    out.Append("<head><title>Vornquil - Memory Dump</title></head>");
    out.Append("<body>");
    out.Append("<a href=\"/\">Home</a><br>");
    out.Append("<h1>Memory Dump</h1>");
    out.Append("<a href=\"/memory\">All</a> ");
    AppendPoolLinks(out, false);
    out.Append("<br>");
    out.Append("<a href=\"/memory?full=1\">All</a> ");
    AppendPoolLinks(out, true);
    out.Append("<br><pre>");
    const bool detail = WantsDetail(request);
    tAutoRefCount<cZKRecord> record(new ZK_NEW(kMemMisc, "cZKRecord") cZKRecord());
    if (record.Get() != nullptr) {
        record->GrowToHoldAdditional(65535);
        const cZKString& path = request.mUrl;
        const int64 at = path.FindString(cZKString("/memory/"));
        const size_t nameAt = at >= 0 ? static_cast<size_t>(at) + 8 : 0;
        if (at >= 0 && path.Length() > nameAt) {
            const cZKString name = path.Mid(nameAt);
            ZKMem::ReportPool(record->GetOStream(), HashString(name.GetString(), name.Length()), detail);
        } else {
            ZKMem::ReportPoolsTo(record->GetOStream(), detail);
        }
        // The report is text, but it may name blocks by their labels: escaped like any text.
        const cZKString report(reinterpret_cast<const char*>(record->GetData()), static_cast<size_t>(record->GetSize()));
        out += HtmlEscape(report);
    }
    out.Append("</pre>");
    out.Append("</body></html>");
}

void WriteConfigPage(const cZKHttpRequest&, cZKString& out) {
    out.Append("<html>");
    out.Append("<head><title>Vornquil - Config</title></head>");
    out.Append("<body>");
    out.Append("<a href=\"/\">Home</a><br>");
    out.Append("<h1>Config</h1>");
    out.Append("<br>");
    out.Append("<ul>");
    if (cIConfig* config = FrameworkConfig()) {
        config->ForEach(cIConfig::tConstVisitor([&out](const cIAssetKey& key, const cConfigData& data) {
            const char* name = key.GetKeyName();
            out.Append("<li style=\"list-style:none;\"><label style=\"float:left; width:200px; color:blue;\">");
            out += HtmlEscape(cZKString(name));
            out.Append("</label>");
            if (ZKIsSecretKeyName(name))
                out.Append(kZKHiddenValue);
            else
                out += HtmlEscape(data.GetText());
        }));
    }
    out.Append("</ul>");
    out.Append("</body></html>");
}

}  // namespace ZKNet
