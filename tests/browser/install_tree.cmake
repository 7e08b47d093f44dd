# cmake --install of the build into a fresh prefix: the program, the browser helper beside it and
# the extension (unpacked and packed) where the program looks for them.
# Usage: cmake -DBUILD=<build folder> -DPREFIX=<empty folder> -P install_tree.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed: ${failed}")
endif()
foreach(f bin/larkspan bin/larkspan-browser-host share/larkspan/larkspan-browser-extension.xpi
          share/larkspan/browser-extension/manifest.json share/larkspan/browser-extension/background.js
          share/larkspan/browser-extension/config.js)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "cmake --install put no ${f} in the prefix")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
