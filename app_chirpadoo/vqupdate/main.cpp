// The vqupdate program.
#include "vqupdate_app.h"

int main(int argc, char** argv) { return VQUpdate::ProcessMain(argc, argv); }
