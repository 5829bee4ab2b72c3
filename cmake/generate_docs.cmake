# Writes what the installed program ships besides itself, from the built binary, so the pages
# and scripts never drift from the command tree: the man pages (hidden `__man` command) and the
# bash, zsh and fish completion scripts.
#   cmake -DNORVO=<binary> -DOUTPUT_DIR=<dir> -P generate_docs.cmake
file(REMOVE_RECURSE ${OUTPUT_DIR}/man ${OUTPUT_DIR}/completions)
file(MAKE_DIRECTORY ${OUTPUT_DIR}/completions)
execute_process(COMMAND ${NORVO} __man --dir ${OUTPUT_DIR}/man RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "writing man pages failed: ${status}")
endif()
foreach(shell_file bash:norvo zsh:_norvo fish:norvo.fish)
  string(REPLACE ":" ";" parts ${shell_file})
  list(GET parts 0 shell)
  list(GET parts 1 file)
  execute_process(COMMAND ${NORVO} completion ${shell}
    OUTPUT_FILE ${OUTPUT_DIR}/completions/${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "writing the ${shell} completion script failed: ${status}")
  endif()
endforeach()
file(TOUCH ${OUTPUT_DIR}/docs.stamp)
