# Run by `cmake --install`: copies the model folders in resources/ (and resources/Models/), and a
# model placed straight in resources/, to share/glintra. A folder that holds the marker file
# make-model-folder writes is a stand-in with random weights and is left out.
set(marker "STAND-IN.txt")
set(own_files CMakeLists.txt glintra.desktop glintra.svg)

function(install_models source destination)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${source}" "${source}/*")
  foreach(entry IN LISTS entries)
    set(path "${source}/${entry}")
    list(FIND own_files "${entry}" own)
    if(own GREATER -1 OR entry MATCHES "^\\.")
      continue()
    elseif(IS_DIRECTORY "${path}" AND entry STREQUAL "Models")
      install_models("${path}" "${destination}/Models")
    elseif(IS_DIRECTORY "${path}" AND EXISTS "${path}/${marker}")
      message(STATUS "Not installing the stand-in model folder ${path}")
    else()
      file(INSTALL "${path}" DESTINATION "${destination}")
    endif()
  endforeach()
endfunction()

file(MAKE_DIRECTORY "$ENV{DESTDIR}${glintra_destination}")
install_models("${glintra_resources}" "${glintra_destination}")
