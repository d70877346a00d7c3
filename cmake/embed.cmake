# Turns files listed in src/encoder/embedded.txt into byte arrays compiled into
# the target, so the control page ships inside the executable, byte for byte.
function(embed_files target)
  set(list_file "${CMAKE_SOURCE_DIR}/src/encoder/embedded.txt")
  if(NOT EXISTS "${list_file}")
    return()
  endif()
  file(STRINGS "${list_file}" entries)
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "")
      continue()
    endif()
    set(input "${CMAKE_SOURCE_DIR}/src/encoder/${entry}")
    string(MAKE_C_IDENTIFIER "${entry}" ident)
    set(output "${CMAKE_BINARY_DIR}/embedded/${ident}.cpp")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DIDENT=${ident}
              -P "${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake"
      DEPENDS "${input}" "${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake"
      VERBATIM)
    target_sources(${target} PRIVATE "${output}")
  endforeach()
endfunction()
