# cmake -DSOURCE=DIR -DBUILD=DIR -DCURRENT=ON|OFF -DSCRATCH=DIR -DGENERATOR=G -DCC=C -DCXX=C++
#       -P CheckWerrorOption.cmake
# VX_WERROR decides -Werror for every compile command: the build at BUILD (configured with
# VX_WERROR=CURRENT) has it in all or none of its commands, and a build configured without the
# option (a user's or a packager's) has it in none.

# Counts the commands of a compile_commands.json with and without -Werror (not -Werror=...).
function(count_werror file with_var without_var)
  file(READ ${file} json)
  string(JSON count LENGTH "${json}")
  set(with 0)
  set(without 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON command GET "${json}" ${i} command)
    if(command MATCHES "(^| )-Werror( |$)")
      math(EXPR with "${with} + 1")
    else()
      math(EXPR without "${without} + 1")
    endif()
  endforeach()
  set(${with_var} ${with} PARENT_SCOPE)
  set(${without_var} ${without} PARENT_SCOPE)
endfunction()

count_werror(${BUILD}/compile_commands.json with without)
if(CURRENT AND (without GREATER 0 OR with EQUAL 0))
  message(FATAL_ERROR "VX_WERROR=ON, yet ${without} of ${with}+${without} commands lack -Werror")
elseif(NOT CURRENT AND with GREATER 0)
  message(FATAL_ERROR "VX_WERROR=OFF, yet ${with} commands have -Werror")
endif()

file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC}
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF
          -DVX_BUILD_BENCH=OFF
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring without options failed:\n${output}")
endif()
count_werror(${SCRATCH}/compile_commands.json with without)
file(REMOVE_RECURSE ${SCRATCH})
if(with GREATER 0 OR without EQUAL 0)
  message(FATAL_ERROR "a build without options has -Werror in ${with} of its commands")
endif()
message(STATUS "VX_WERROR=${CURRENT}: -Werror as chosen; without the option: in none of ${without}")
