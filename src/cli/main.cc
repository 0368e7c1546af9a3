#include "cli/dispatcher.h"

int main(int argc, char** argv) { return varnholt::cli::main(argc, argv); }
