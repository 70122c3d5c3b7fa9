# The Debian package: `cpack -G DEB` in the build directory makes vesk_<version>_<arch>.deb
# from the install rules (cmake/install.cmake). Its version is what the built binary
# reports (`vesk version --client`), read when cpack runs (cmake/debian/project.cmake.in).
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "Vesk Cloud")
set(CPACK_PACKAGE_CONTACT "Vesk Cloud CLI team <cli@vesk.cloud>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for Vesk Cloud, for people and agents")
# Lines under 80 columns, as Debian's description field wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "vesk operates a project on Vesk Cloud: compute, volumes, networks, load"
       "balancers, Kubernetes clusters, databases, buckets, DNS, billing, organisation"
       "and credentials. People at a console and automated agents use the same binary"
       "and the same output contract: JSON, YAML or tables, JMESPath queries, dry runs"
       "and fixed exit codes."
       ""
       "The package also holds vesk-sim, a local simulator of the platform to try vesk"
       "against, manual pages for every command, a Markdown command reference and"
       "completion for bash, zsh and fish.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: what the programs link (found when cpack runs), and what vesk opens with
# dlopen, which no library scan sees. libcurl4 is the OpenSSL build of libcurl; 7.84.0
# is the first that reports its built-in CA locations (CURLINFO_CAINFO).
set(CPACK_VESK_DLOPEN_DEPENDS "libcurl4 (>= 7.84.0)" "libssl3")
set(CPACK_VESK_SCAN_DIR ${CMAKE_BINARY_DIR}/_CPack_Packages/shlibdeps)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)

set(CPACK_VESK_DEBIAN_DIR ${CMAKE_SOURCE_DIR}/cmake/debian)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake INPUT ${CPACK_VESK_DEBIAN_DIR}/project.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_VESK_DEBIAN_DIR}/layout.cmake)
include(CPack)
