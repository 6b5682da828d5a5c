// The chirpadoo program.
#include "chirpadoo_bootstrap.h"
#include "zkplatform_process.h"
#include "zkplatform_terminal.h"

int main(int argc, char** argv) {
    // The stop handler first: a Ctrl+C that came during the hand-over to this process is pending.
    // Then, before anything can write, the terminal is held: it is the streamer's.
    ZKPlatform::CatchStopSignalsFirst();
    ZKPlatform::HoldTerminal();
    return Chirpadoo::ProcessMain(argc, argv);
}
