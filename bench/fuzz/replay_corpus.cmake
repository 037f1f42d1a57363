# One corpus replay of the test build: runs fuzz_replay over the corpus with a temporary folder of
# its own, and fails when the replay fails or leaves anything in that folder (a target's scratch
# folder goes when its process ends).
#   cmake -DREPLAY=<fuzz_replay> -DNAME=<target> -DCORPUS=<seed folder> -P replay_corpus.cmake
execute_process(COMMAND mktemp -d RESULT_VARIABLE made OUTPUT_VARIABLE tmp OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT made EQUAL 0 OR NOT IS_DIRECTORY "${tmp}")
  message(FATAL_ERROR "no temporary folder for the replay of ${NAME}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${tmp}" "${REPLAY}" "${NAME}" "${CORPUS}" RESULT_VARIABLE ran)
file(GLOB left LIST_DIRECTORIES true "${tmp}/*" "${tmp}/.*")
file(REMOVE_RECURSE "${tmp}")
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the replay of ${NAME} failed: ${ran}")
endif()
if(left)
  message(FATAL_ERROR "the replay of ${NAME} left behind: ${left}")
endif()
