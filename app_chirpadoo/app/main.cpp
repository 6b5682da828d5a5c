// The chirpadoo program.
#include "chirpadoo_bootstrap.h"

int main(int argc, char** argv) { return Chirpadoo::ProcessMain(argc, argv); }
