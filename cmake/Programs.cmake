# The five deliverables. Each is added once its folder has a main routine.
set(TESSARIN_PROGRAMS_BUILT "")
set(TESSARIN_PROGRAMS_MISSING "")
foreach(entry
    "client;TessarinClient.exe"
    "userlib;libTessarinUserLib.so"
    "launcher;TessarinApp.exe"
    "watchdog;TessarinWatchdog.exe"
    "installhelper;TessarinInstallHelper.exe")
  list(GET entry 0 folder)
  list(GET entry 1 file)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${folder}/CMakeLists.txt")
    add_subdirectory(${folder})
    list(APPEND TESSARIN_PROGRAMS_BUILT "${file}")
  else()
    list(APPEND TESSARIN_PROGRAMS_MISSING "${file}")
  endif()
endforeach()
file(WRITE "${CMAKE_BINARY_DIR}/programs-missing.txt" "${TESSARIN_PROGRAMS_MISSING}")
# What the build ships: the five deliverables, none with a test hook (platform/TestHooks.h), whatever
# TESSARIN_TESTS says. `cmake --build <tree> --target tessarin_shipped` builds exactly these.
add_custom_target(tessarin_shipped)
foreach(target tessarin_client_program tessarin_userlib_shared tessarin_launcher_program tessarin_watchdog_program
    tessarin_installhelper_program)
  if(TARGET ${target})
    add_dependencies(tessarin_shipped ${target})
  endif()
endforeach()
# The stand-in for the desktop user-interface program, which loads the user library (tests only).
if(TARGET tessarin_userlib_shared AND EXISTS "${CMAKE_SOURCE_DIR}/userhost/CMakeLists.txt")
  add_subdirectory(userhost)
endif()
