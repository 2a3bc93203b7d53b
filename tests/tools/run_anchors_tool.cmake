# Runs oakhollow-anchors once under Wine and checks its exit status and output.
#   WINE_RUN, TOOL: the Wine wrapper and the tool.
#   ARGS: the tool's arguments, separated by "|" (signatures hold spaces).
#   EXIT: the expected exit status.
#   STDOUT, STDERR: regular expressions the output must match (optional).
#   NOT_STDOUT: a regular expression the standard output must not match (optional).
string(REPLACE "|" ";" arguments "${ARGS}")
execute_process(COMMAND ${WINE_RUN} ${TOOL} ${arguments}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# Windows programs end their lines in CR LF.
string(REPLACE "\r" "" out "${out}")
string(REPLACE "\r" "" err "${err}")
set(shown "exit status ${status}\n--- standard output:\n${out}--- standard error:\n${err}")
if(NOT status STREQUAL EXIT)
    message(FATAL_ERROR "expected exit status ${EXIT}, got ${shown}")
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
    message(FATAL_ERROR "standard output does not match \"${STDOUT}\"; ${shown}")
endif()
if(DEFINED NOT_STDOUT AND out MATCHES "${NOT_STDOUT}")
    message(FATAL_ERROR "standard output matches \"${NOT_STDOUT}\"; ${shown}")
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
    message(FATAL_ERROR "standard error does not match \"${STDERR}\"; ${shown}")
endif()
message(STATUS "${shown}")
