# vesk_embed_texts(<target> <stem> NAME FILE [NAME FILE ...]): compiles each FILE into
# <target> (through <stem>.cpp in the build tree) as `extern const char NAME[]` in namespace
# veskcmd, exactly as it stands.
# CMake re-runs when a file changes, and the generated source is rewritten only when its
# content changed.
function(vesk_embed_texts target stem)
  set(body "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    string(FIND "${text}" ")vesk_text\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${file} holds the raw-string delimiter )vesk_text\"")
    endif()
    string(APPEND body "extern const char ${name}[] = R\"vesk_text(${text})vesk_text\";\n")
  endwhile()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}.cpp)
  set(content "// Generated from the files named in CMakeLists.txt; edit those.\nnamespace veskcmd {\n${body}}  // namespace veskcmd\n")
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${out} "${content}")
  endif()
  target_sources(${target} PRIVATE ${out})
endfunction()
