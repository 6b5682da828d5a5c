// The vqupdate program.
#include "vqupdate_app.h"
#include "zkplatform_terminal.h"

int main(int argc, char** argv) {
    // Before anything can write: the terminal is the streamer's.
    ZKPlatform::HoldTerminal();
    return VQUpdate::ProcessMain(argc, argv);
}
