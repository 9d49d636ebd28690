# A resources folder with a real-looking model folder, stand-ins written by make-model-folder (one
# in Models/), a model placed straight in it and the project's own files; the install script must
# copy the models and nothing else.
file(REMOVE_RECURSE "${WORK}")
set(resources "${WORK}/resources")
set(prefix "${WORK}/prefix/share/glintra")
file(MAKE_DIRECTORY "${resources}/smol-2.2b-4bit-instruct" "${resources}/Models")
file(WRITE "${resources}/smol-2.2b-4bit-instruct/config.json" "{}")
file(WRITE "${resources}/tokenizer.json" "{}")
foreach(file CMakeLists.txt glintra.desktop glintra.svg .gitignore)
  file(WRITE "${resources}/${file}" "")
endforeach()
foreach(folder smol-500m-4bit Models/smol-500m-4bit)
  execute_process(COMMAND "${MAKE_MODEL_FOLDER}" --size tiny "${resources}/${folder}"
    RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "make-model-folder failed: ${result}")
  endif()
endforeach()

set(glintra_resources "${resources}")
set(glintra_destination "${prefix}")
include("${SCRIPT}")

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
set(expected "smol-2.2b-4bit-instruct/config.json;tokenizer.json")
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
