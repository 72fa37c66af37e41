# Runs tq-vivuro with a fixed command line in an empty directory (so no
# config.toml is found) and checks its exit status and standard streams.
# -DPROGRAM=<path> -DCASE=help|extra|devzero [-DEMULATOR=<runner of a cross build>]
set(dir "${CMAKE_CURRENT_BINARY_DIR}/tq_vivuro_cli_${CASE}")
file(REMOVE_RECURSE "${dir}")
file(MAKE_DIRECTORY "${dir}")
if(CASE STREQUAL "help")
  set(words -h)
elseif(CASE STREQUAL "extra")
  set(words foo)
elseif(CASE STREQUAL "devzero")
  set(words -config /dev/zero)
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
# Clear the variables the program reads, so the machine's environment
# cannot change the outcome.
set(clear_env)
foreach(v TQ_CONFIG TQ_SERVER TQ_BOOTSTRAP_ADDR TQ_RELAY_ADDR TQ_PSK TQ_TAP_NAME TQ_TAP_CIDR TQ_TAP_MTU
          TQ_PORTS TQ_ROOM TQ_LOCAL_ID TQ_PEER_ID TQ_ROLE TQ_STATIC_KEY TQ_PEER_STATIC)
  list(APPEND clear_env --unset=${v})
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${clear_env} ${EMULATOR} "${PROGRAM}" ${words}
  WORKING_DIRECTORY "${dir}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(EMULATOR)
  # The Windows C runtime ends each line of a text stream with CR LF.
  string(REPLACE "\r\n" "\n" out "${out}")
  string(REPLACE "\r\n" "\n" err "${err}")
endif()

if(NOT out STREQUAL "")
  message(FATAL_ERROR "standard output must stay empty, got: ${out}")
endif()
if(CASE STREQUAL "help")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "-h must exit 0, got ${status}; stderr: ${err}")
  endif()
  if(NOT err MATCHES "^Usage: qiv-tunnel \\[flags\\]\n")
    message(FATAL_ERROR "-h must print the usage text first, got: ${err}")
  endif()
  # Nothing but usage: no log line (they start with a date) and no fatal line.
  if(err MATCHES "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] " OR err MATCHES "tq-tunnel: ")
    message(FATAL_ERROR "-h must print only the usage text, got: ${err}")
  endif()
elseif(CASE STREQUAL "devzero")
  # An endless file is read only up to the limit and refused.
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "-config /dev/zero must exit 1, got ${status}; stderr: ${err}")
  endif()
  if(NOT err STREQUAL "tq-tunnel: config: read /dev/zero: read /dev/zero: more than 1048576 bytes\n")
    message(FATAL_ERROR "unexpected stderr for -config /dev/zero: ${err}")
  endif()
else()
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "an extra word must exit 1, got ${status}; stderr: ${err}")
  endif()
  if(NOT err STREQUAL "tq-tunnel: config: unexpected arguments: foo\n")
    message(FATAL_ERROR "unexpected stderr for an extra word: ${err}")
  endif()
endif()
