execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" entries "${symbols}")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${entry}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected sane_quelmorn_cancel sane_quelmorn_close sane_quelmorn_control_option sane_quelmorn_exit
    sane_quelmorn_get_devices sane_quelmorn_get_option_descriptor sane_quelmorn_get_parameters
    sane_quelmorn_get_select_fd sane_quelmorn_init sane_quelmorn_open sane_quelmorn_read
    sane_quelmorn_set_io_mode sane_quelmorn_start)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${names}")
