# Every library comes from a Debian package (scripts/setup.sh installs them).
# Boost.JSON is linked statically: the vesk binary must start as fast as a bare
# C++ program, so it loads no shared library beyond the C++ runtime at start.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS json)
find_package(PkgConfig REQUIRED)
if(VESK_TESTS)
  find_package(GTest REQUIRED)
  find_package(yaml-cpp REQUIRED)
endif()
