# Makes a program's manual page: the page's text from TEMPLATE, with the
# program's own --help (escaped for roff, shown as it prints) for @HELP@ and
# the version for @VERSION@; written gzip'd (-9n: smallest, and the same bytes
# from the same input) to OUT.
#   cmake -DPROGRAM=... -DVERSION=... -DTEMPLATE=... -DOUT=....1.gz -P manpage.cmake
foreach(v PROGRAM VERSION TEMPLATE OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "manpage.cmake: ${v} not set")
  endif()
endforeach()
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE HELP RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR HELP STREQUAL "")
  message(FATAL_ERROR "manpage.cmake: ${PROGRAM} --help failed (${rc})")
endif()
# roff: a backslash is \e, a minus is \- (an option, not a hyphenation point),
# and a line that starts with . or ' would be read as a request.
string(REPLACE "\\" "\\e" HELP "${HELP}")
string(REPLACE "-" "\\-" HELP "${HELP}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" HELP "${HELP}")
string(REGEX REPLACE "\n+$" "" HELP "${HELP}")
file(READ ${TEMPLATE} page)
string(CONFIGURE "${page}" page @ONLY)
get_filename_component(dir ${OUT} DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" plain ${OUT})
file(MAKE_DIRECTORY ${dir})
file(WRITE ${plain} "${page}")
execute_process(COMMAND gzip -9nf ${plain} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "manpage.cmake: gzip ${plain} failed")
endif()
