# Each library publishes only its own folder of headers. The folder is linked
# into a staging root of its own (build/include/<target>/<folder>), and that
# root is the library's public include directory, so "engine/X.h" resolves
# only in code that links qd_engine, and a layer cannot include a higher one
# by accident. tests/layers/check_layers.sh checks the direction by name too.
function(qd_publish_headers target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(link ${root}/${folder})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${link})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# Stricter warnings for the project's own code (not for generated or
# third-party sources such as the Qt resource code). QD_WERROR, set in the
# top-level file, turns every warning into an error.
function(qd_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wshadow -Wconversion -Wold-style-cast)
endfunction()
