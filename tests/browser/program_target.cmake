# The build graph: everything that building the program's own target makes (what scripts/run.sh
# builds) includes the browser helper and the extension.
# Usage: cmake -DNINJA=<ninja> -DBUILD=<build folder> -DPROGRAM=<program> -DHOST=<helper> -P program_target.cmake
file(RELATIVE_PATH program ${BUILD} ${PROGRAM})
execute_process(COMMAND ${NINJA} -C ${BUILD} -t inputs ${program} OUTPUT_VARIABLE inputs RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "ninja -t inputs ${program} failed: ${failed}")
endif()
# the helper by its file, the extension (unpacked and packed) by its target
file(RELATIVE_PATH host ${BUILD} ${HOST})
foreach(wanted ${host} browser/larkspan_browser_extension)
  string(FIND "${inputs}" "${wanted}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "building ${program} does not build ${wanted}")
  endif()
endforeach()
