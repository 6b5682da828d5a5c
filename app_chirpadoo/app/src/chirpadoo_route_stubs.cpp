// Least bodies for the route handlers and start-up steps whose own changes have not landed yet.
// A handler here answers "not handled", so its request falls through to the web server's later
// stages; each goes as soon as the real one arrives.
#include "chirpadoo_app.h"

uint32 cChirpadoo_App::OnHttpGet(cHttpTransaction*) { return 0; }
uint32 cChirpadoo_App::OnHTTPUpdate(cHttpTransaction*) { return 0; }
uint32 cChirpadoo_App::OnHTTPShutdown(cHttpTransaction*) { return 0; }
uint32 cChirpadoo_App::OnHTTPRestart(cHttpTransaction*) { return 0; }
uint32 cChirpadoo_App::OnHTTPTest(cHttpTransaction*) { return 0; }
uint32 cChirpadoo_App::OnHTTPSitemap(cHttpTransaction*) { return 0; }

void cChirpadoo_App::LogCPUInfo() {}
void cChirpadoo_App::RequestAppManifest(const cZKString&) {}
