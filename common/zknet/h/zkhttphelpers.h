#pragma once
// URL splitting, HTTP reason phrases, MIME/extension/data-type tables, the websocket accept value
// and the packet direction of a connection role. Stateless, no locks.
#include "zkhostdef.h"
#include "zkstring.h"
#include "zktypes.h"

namespace ZKNet {

// Data-type codes known only to the MIME and extension tables (the framing's codes run 0..16).
enum eExtraDataType : uint32 {
    kGifData = 17,
    kWavData = 18,
    kMp3Data = 19,
};

// Packet directions of a connection role.
enum ePacketDirection : int32 {
    kDirectionResponse = 0,
    kDirectionRequest = 1,
};

// Splits "scheme://host[:port][/path]" (schemes http, https, ws, wss, irc). Any out may be null.
// The scheme comes out in lower case with ws/wss mapped to http/https; the port goes into the
// host definition in network byte order. False for an empty URL, one without ':', an unknown
// scheme, one holding CR or LF, user information or an IPv6 literal.
bool ParseUrl(cZKString url, cZKString* scheme, cZKHostDef* host, cZKString* path);
cZKString GetHttpStatusText(uint32 code);
// The same text without a copy ("Not Implemented" for an unknown code).
const char* HttpStatusText(uint32 code);
const char* GetMimeType(uint32 code);
uint32 GetContentTypeCode(const cZKString& mimeText);
uint32 GetContentTypeForExtension(const cZKString& extension);
const char* GetExtensionForContentType(uint32 code);
// RFC 6455 Sec-WebSocket-Accept of a client key (28 characters).
bool MakeWebSocketAccept(cZKString& out, const cZKString& key);
// kDirectionRequest for role 0 (accepted connection), else kDirectionResponse.
int32 GetPacketDirection(int32 role);

// True when the text holds a CR or LF (such text never goes into a request line or header).
bool HasLineBreak(const cZKString& text);

// True when the comma-separated field value (as "Connection: keep-alive, Upgrade") holds the
// token: compared without case, blanks around each element ignored, empty elements skipped.
bool HasListToken(const cZKString& list, const char* token);

// True when the Transfer-Encoding value's final coding is exactly "chunked" (any case, blanks
// around it ignored): only then does chunked coding end the message.
bool IsChunkedFinal(const cZKString& codings);

}  // namespace ZKNet
