// TessarinInstallHelper.exe: the install helper program. It takes no arguments.

#include "installhelper/InstallHelper.h"

int main() { return InstallHelper().run(); }
