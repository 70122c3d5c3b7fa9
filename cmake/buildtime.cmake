# Compile time on two cores. At -O2 about half of a family file's compile goes to the
# standard and project headers every file of its target includes, the rest to code
# that runs once a process (building commands, test bodies).
#
# VESK_PCH: the large targets (the command families, the simulator, the end-to-end
# tests) compile those headers once. Off by default for now: ccache refuses to cache a
# file compiled against a precompiled header unless configured loosely (and a warm
# cache beats the header), and a whole tree built with it has yet to pass the suites.
option(VESK_PCH "precompile the headers the files of the large targets share" OFF)

# vesk_precompile(<target> <header>...): the target's files see those headers precompiled.
# Headers are <standard> names or paths below the source root.
function(vesk_precompile target)
  if(NOT VESK_PCH)
    return()
  endif()
  set(headers "")
  foreach(h IN LISTS ARGN)
    if(h MATCHES "^<")
      list(APPEND headers "${h}")
    else()
      list(APPEND headers "${CMAKE_SOURCE_DIR}/${h}")
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# vesk_light_optimise(<target>): -O1 instead of -O2 in optimised builds, for code that
# runs once a process (building commands, one handler), the simulator and the tests:
# their compile takes a third to a half longer at -O2 for no time a user waits on.
# The libraries that do the work (JSON, writers, query, transport) keep -O2.
function(vesk_light_optimise target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
endfunction()
