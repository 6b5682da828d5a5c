#pragma once
// The web server's upload record and the rules an uploaded file must pass before it is stored
// in the media library.
#include <map>
#include <string>

#include "vqhttptransaction.h"
#include "zkconnection.h"
#include "zkhttpupload.h"
#include "zkstring.h"

class cVQHttpd;

// One file upload: what the parser learnt about it and how far its asynchronous writes are.
// Registered with the network manager while a write of it is in flight.
class cVQHttpUpload : public cHttpUpload {
public:
    explicit cVQHttpUpload(const cHttpTransaction& post) : mTransaction(post) {}

    cHttpTransaction mTransaction;  // a copy of the POST; its request keeps path and login id
    cZKString mFilename;            // the cleaned file name
    cZKString mAssetName;           // the temporary file the data goes to
    cZKString mFieldName;           // the form field of the file part
    cZKString mContentType;         // the file part's declared type
    cZKString mFolder;              // the media folder the route registered
    std::map<std::string, std::string> mFields;  // the other form fields
    tAutoRefCount<cIZKConnection> mConnection;   // where the answer goes
    uint64 mWritten = 0;   // bytes handed to the writer
    uint32 mQueued = 0;    // writes queued
    uint32 mDone = 0;      // writes reported back
    bool mFailed = false;  // a write failed
    bool mBodyDone = false;  // the closing delimiter was read
    bool mAborted = false;   // refused or the client left: nothing is stored
    bool mFinished = false;  // the temp file was moved or removed
};

namespace ZKWeb {
// The stored name of an uploaded file: its base name (after the last '/' or '\'), leading dots
// removed, at most 200 bytes (the extension kept, never ending inside a character). Letters of
// any script, digits, '.', '_', ' ', '-', '(' and ')' stay; other ASCII, bytes that are no valid
// UTF-8, and control or format characters (such as U+202E) become '_'. Empty when nothing usable
// is left.
std::string CleanUploadName(const std::string& name);
// Audio, video and images other than SVG, by extension and declared type.
bool IsAcceptedMediaFile(const std::string& name, const std::string& contentType);
// A folder a route may register: relative, segments of the name characters, no "." or "..".
bool IsValidUploadFolder(const std::string& folder);
// The type of a stored media file whose client declared none (or the generic
// "application/octet-stream", as curl -F does): from its first bytes (`head`) where they are
// plain, else from its name's extension, as a browser names it ("audio/wav", "audio/mpeg",
// "image/png"...); empty when neither tells.
std::string MediaTypeOf(const std::string& name, const std::string& head);
// True when the declared type says nothing of the file: empty or "application/octet-stream".
bool IsGenericType(const std::string& contentType);
}  // namespace ZKWeb
