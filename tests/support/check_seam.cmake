# cmake -DSRC=<src folder> -P check_seam.cmake
# The library's code (src/ but the platform layer) reaches the platform through
# quelmorn/system.h, which gives it the Win32 names of the system it is built
# for, and quelmorn/quelmorn.h; a file that includes any other platform header
# (platform.h, win32.h, ...) would build on one side of the seam only; its
# own public decoder header (quelmorn/decoder.h) names nothing of either. Nor
# does a library file choose a system itself (_WIN32, __linux__, ...): the
# differences live in the two sides of the seam.
cmake_minimum_required(VERSION 3.25)
set(allowed system.h quelmorn.h decoder.h)
if(NOT SRC)
  message(FATAL_ERROR "check_seam: SRC is not set")
endif()
file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
set(bad "")
set(files 0)
foreach(file IN LISTS sources)
  if(file MATCHES "^platform/")
    continue()
  endif()
  math(EXPR files "${files} + 1")
  file(STRINGS ${SRC}/${file} choices
       REGEX "^[ \t]*#[ \t]*(if|elif).*(_WIN32|_WIN64|__linux__|__unix__|__MINGW|_MSC_VER)")
  foreach(line IN LISTS choices)
    list(APPEND bad "${file}: chooses the system itself: ${line}")
  endforeach()
  file(STRINGS ${SRC}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]quelmorn/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]quelmorn/([^>\"]*)[>\"].*" "\\1" header "${line}")
    if(NOT header IN_LIST allowed)
      list(APPEND bad "${file}: includes quelmorn/${header}")
    endif()
  endforeach()
endforeach()
if(files EQUAL 0)
  message(FATAL_ERROR "check_seam: no library sources under ${SRC}")
endif()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "the library steps past its seam:\n  ${text}")
endif()
message(STATUS "${files} library files include only ${allowed} from quelmorn/")
