# The embedded script engine that runs proxy auto-configuration scripts, built from the source that the
# duktape-dev package ships, with the engine's own execution time-out check switched on: the packaged
# library is built without it, and a script that never returns must not hold proxy detection for ever.
# Two options of the package's duk_config.h change, nothing else:
#   DUK_USE_INTERRUPT_COUNTER     the interpreter calls its interrupt handler every so many instructions;
#   DUK_USE_EXEC_TIMEOUT_CHECK    the handler asks tessarin_duk_exec_timeout(heap udata) (ProxyScript.cpp)
#                                 and throws a RangeError "execution timeout" while it answers non-zero.
# The result is the target Duktape::Duktape, with the generated headers first on its include path.
find_path(DUKTAPE_SOURCE_DIR duktape.c PATHS /usr/share/duktape NO_DEFAULT_PATH REQUIRED)

set(duktape_dir "${CMAKE_BINARY_DIR}/duktape")
file(READ "${DUKTAPE_SOURCE_DIR}/duk_config.h" duk_config)
foreach(option INTERRUPT_COUNTER EXEC_TIMEOUT_CHECK)
  string(FIND "${duk_config}" "#undef DUK_USE_${option}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "duk_config.h of ${DUKTAPE_SOURCE_DIR} has no '#undef DUK_USE_${option}' to switch on")
  endif()
endforeach()
string(REPLACE "#undef DUK_USE_INTERRUPT_COUNTER\n" "#define DUK_USE_INTERRUPT_COUNTER\n" duk_config "${duk_config}")
string(REPLACE "#undef DUK_USE_EXEC_TIMEOUT_CHECK\n"
  "#if defined(__cplusplus)\nextern \"C\" int tessarin_duk_exec_timeout(void *udata);\n#else\nextern int tessarin_duk_exec_timeout(void *udata);\n#endif\n#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) tessarin_duk_exec_timeout(udata)\n"
  duk_config "${duk_config}")
# Written through a copy step, which leaves the file (and so the engine's object) alone when unchanged.
file(WRITE "${duktape_dir}/duk_config.h.generated" "${duk_config}")
configure_file("${duktape_dir}/duk_config.h.generated" "${duktape_dir}/duk_config.h" COPYONLY)
# Copied beside the generated configuration, so that their quoted includes find it.
configure_file("${DUKTAPE_SOURCE_DIR}/duktape.h" "${duktape_dir}/duktape.h" COPYONLY)
configure_file("${DUKTAPE_SOURCE_DIR}/duktape.c" "${duktape_dir}/duktape.c" COPYONLY)

add_library(tessarin_duktape STATIC "${duktape_dir}/duktape.c")
target_include_directories(tessarin_duktape BEFORE PUBLIC "${duktape_dir}")
# A script interpreter: optimised in every build (scripts run against a time limit), not our warnings.
# The engine adds a zero offset to null pointers in many places (harmless, and flagged only by clang's
# pointer-overflow check); the other checks of the sanitizer builds stay on.
target_compile_options(tessarin_duktape PRIVATE -O2 -w -fno-sanitize=pointer-overflow)
target_link_libraries(tessarin_duktape PUBLIC m)
add_library(Duktape::Duktape ALIAS tessarin_duktape)
