/* userlib_abi.h is the user interface's side of the boundary: it must compile as C. */
#include "userlib_abi.h"

typedef TessarinUiStringCallback userlib_abi_header_compiles_as_c;
