# Reads the #include lines of every source outside src/ and tests/ under ROOT
# (the host layer, the tool, the eSCL server, the SANE backend, the TWAIN data source, the emulator, the benchmarks,
# the fuzz targets) and fails on one that names a header of the library's
# internals: a quoted path that is a file under SRC. Those programs stand on
# the public headers (include/) and the host layer's (host/include/).
#   cmake -DROOT=<tree> -DSRC=<src folder> -P check_src_includes.cmake
#
# Still reaching inside, each for its reason:
#  - fuzz/fuzz_env.cpp: puts the library's string table on the library's own
#    connection, which the stream and replies targets below need without an
#    OpenPort;
#  - fuzz/replies_fuzzer.cpp: calls the reply decoder for every command code;
#    through OpenPort and SendCommand it needs a device answering each command
#    on the port thread, not written yet;
#  - fuzz/stream_fuzzer.cpp: sets the connection's transfer state (waiting,
#    file mode, preview, cancel, open mode) and cuts the reads itself, which a
#    device behind the port thread reaches only through command sequences;
#  - fuzz/differential/element_oracle.cpp: the oracle is test code built on the
#    library's own code recognition and pixel writer, held against its engine.
cmake_minimum_required(VERSION 3.25)
set(pending
  fuzz/fuzz_env.cpp fuzz/replies_fuzzer.cpp fuzz/stream_fuzzer.cpp
  fuzz/differential/element_oracle.cpp)
if(NOT ROOT OR NOT SRC)
  message(FATAL_ERROR "check_src_includes: ROOT and SRC must be set")
endif()
set(sources "")
foreach(folder host tools serve sane twain emulator bench fuzz)
  if(IS_DIRECTORY ${ROOT}/${folder})
    file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hh ${ROOT}/${folder}/*.c
         ${ROOT}/${folder}/*.cc ${ROOT}/${folder}/*.cpp)
    list(APPEND sources ${found})
  endif()
endforeach()
if(NOT sources)
  message(FATAL_ERROR "check_src_includes: no sources under ${ROOT}")
endif()
set(bad "")
foreach(file IN LISTS sources)
  if(file IN_LIST pending)
    continue()
  endif()
  file(STRINGS ${ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(header MATCHES "/" AND EXISTS ${SRC}/${header})
      list(APPEND bad "${file}: includes \"${header}\" from src/")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "a program beside the library reaches into its internals:\n  ${text}")
endif()
