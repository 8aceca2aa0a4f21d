# cmake --install with DESTDIR stages the backend where Debian's libsane
# looks for it: the library in BACKEND_DIR, dll.d/quelmorn and quelmorn.conf
# in CONFIG_DIR, all below DESTDIR and nothing outside it.
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD} --component sane
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${out}${err}")
endif()
foreach(path ${BACKEND_DIR}/libsane-quelmorn.so.1 ${CONFIG_DIR}/dll.d/quelmorn ${CONFIG_DIR}/quelmorn.conf)
  if(NOT EXISTS ${STAGE}${path})
    message(FATAL_ERROR "not staged: ${STAGE}${path}\n${out}")
  endif()
endforeach()
file(READ ${STAGE}${CONFIG_DIR}/dll.d/quelmorn entry)
if(NOT entry STREQUAL "quelmorn\n")
  message(FATAL_ERROR "dll.d/quelmorn holds '${entry}'")
endif()
if(EXISTS ${STAGE}${BACKEND_DIR}/libsane-quelmorn.so)
  message(FATAL_ERROR "the development link libsane-quelmorn.so was installed; backends have none")
endif()
file(GLOB_RECURSE staged RELATIVE ${STAGE} ${STAGE}/*)
message(STATUS "staged: ${staged}")
file(REMOVE_RECURSE ${STAGE})
