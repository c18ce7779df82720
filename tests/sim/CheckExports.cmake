# cmake -DNM=nm -DLIBRARY=lib.so -DEXPECTED=lib.map -P CheckExports.cmake
# Fails unless the functions and data the library defines for others are exactly the global
# names of its version script.
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  # "name type value size"; a versioned name carries "@..."
  if(line MATCHES "^([A-Za-z0-9_.]+)[^ ]* ([A-Za-z]) ")
    # Absolute symbols (type A) are the version nodes the linker adds, not code or data.
    if(NOT CMAKE_MATCH_2 STREQUAL "A")
      list(APPEND exported ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()

file(STRINGS ${EXPECTED} maplines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*;")
set(wanted "")
foreach(line IN LISTS maplines)
  string(STRIP "${line}" line)
  string(REPLACE ";" "" line "${line}")
  list(APPEND wanted ${line})
endforeach()

list(SORT exported)
list(SORT wanted)
if(NOT exported STREQUAL wanted)
  message(FATAL_ERROR "${LIBRARY} exports\n  ${exported}\nexpected\n  ${wanted}")
endif()
message(STATUS "${LIBRARY}: ${exported}")
