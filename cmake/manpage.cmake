# Writes a program's manual page from its own usage text, so the two cannot
# drift: OUT (gzip-compressed, as Debian ships them) gets the page of NAME in
# section 1, with SUMMARY, the words DESCRIPTION and a literal copy of what
# PROGRAM prints on standard output when run with ARGS (a ;-list; any exit
# status). SEE_ALSO names another page.
#   cmake -DPROGRAM=... -DARGS=... -DNAME=... -DSUMMARY=... -DDESCRIPTION=... \
#         -DSEE_ALSO=... -DOUT=... -P manpage.cmake
foreach(var PROGRAM NAME SUMMARY OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake needs -D${var}=...")
  endif()
endforeach()
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_VARIABLE usage RESULT_VARIABLE status ERROR_QUIET)
if(usage STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARGS} printed no usage (${status})")
endif()

# roff: a backslash is \e, a minus sign \-, and a line may not begin with a
# control character.
function(roff_text in out_var)
  string(REPLACE "\\" "\\e" text "${in}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

roff_text("${usage}" body)
roff_text("${SUMMARY}" summary)
string(TOUPPER "${NAME}" title)
set(page ".TH \"${title}\" 1 \"\" \"Glowdeck\" \"User Commands\"\n.SH NAME\n${NAME} \\- ${summary}\n")
if(DEFINED DESCRIPTION)
  roff_text("${DESCRIPTION}" description)
  string(APPEND page ".SH DESCRIPTION\n${description}\n")
endif()
string(APPEND page ".SH USAGE\n.nf\n${body}.fi\n")
if(DEFINED SEE_ALSO)
  string(APPEND page ".SH SEE ALSO\n.BR ${SEE_ALSO} (1)\n")
endif()

get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(WRITE "${plain}" "${page}")
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "gzip ${plain} failed")
endif()
