// The launcher's entry on Linux. The arguments are read where Windows keeps them, from the
// process's own command line, so main needs none.
#include "launcher/main.h"

int main() { return launcherMain(); }
