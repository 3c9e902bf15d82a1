# Writes a command's standard output to a file, for build steps that make a
# file that way:
#   cmake -DOUTPUT=<file> -P capture_output.cmake -- <program> [args...]
# A command that fails fails the step and leaves no OUTPUT behind, so the
# next build runs it again instead of installing half a file.
cmake_minimum_required(VERSION 3.25)

set(command)
set(past_separator OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(past_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(past_separator ON)
  endif()
endforeach()
list(LENGTH command words)
if(words EQUAL 0 OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DOUTPUT=<file> -P capture_output.cmake -- <program> [args...]")
endif()

# Not every generator makes an output's folder before its command runs.
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
execute_process(COMMAND ${command} OUTPUT_FILE ${OUTPUT}.part RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part ${OUTPUT})
  list(JOIN command " " shown)
  message(FATAL_ERROR "${shown}: ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
