# Runs each program in PROGRAMS with --help, -h and options it does not take; WORK is a scratch
# folder that must stay empty (no program may start its work).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(expect program result pattern stream)
  execute_process(COMMAND ${program} ${ARGN} WORKING_DIRECTORY "${WORK}" TIMEOUT 60
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}")
  if(stream STREQUAL "stderr")
    set(text "${err}")
  endif()
  if(NOT code STREQUAL "${result}" OR NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${program} ${ARGN}: exit ${code}, expected ${result} and '${pattern}' on ${stream}\n"
      "stdout: ${out}\nstderr: ${err}")
  endif()
endfunction()

foreach(program IN LISTS PROGRAMS)
  get_filename_component(name "${program}" NAME)
  expect("${program}" 0 "^usage: ${name}" stdout --help)
  expect("${program}" 0 "^usage: ${name}" stdout -h)
  expect("${program}" 2 "^${name}: unknown option --no-such-option\nusage: " stderr --no-such-option)
  expect("${program}" 2 "^${name}: unknown option -x\nusage: " stderr "${WORK}/folder" -x)
  if(name STREQUAL "make-model-folder")
    expect("${program}" 2 "^${name}: --size needs a value" stderr "${WORK}/folder" --size)
    expect("${program}" 2 "^${name}: a group size of 128 does not divide the 960 columns" stderr
      --size lite --group-size 128 "${WORK}/folder")
    expect("${program}" 2 "^${name}: --group-size takes 32, 64 or 128" stderr --group-size 48 "${WORK}/folder")
  endif()
endforeach()

file(GLOB left "${WORK}/*")
if(left)
  message(FATAL_ERROR "left behind: ${left}")
endif()
