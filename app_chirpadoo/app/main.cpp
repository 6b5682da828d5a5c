// The chirpadoo program.
#include "chirpadoo_bootstrap.h"
#include "zkplatform_terminal.h"

int main(int argc, char** argv) {
    // Before anything can write: the terminal is the streamer's.
    ZKPlatform::HoldTerminal();
    return Chirpadoo::ProcessMain(argc, argv);
}
