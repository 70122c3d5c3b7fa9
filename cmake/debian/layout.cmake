# Run by cpack after the install step and before it packs: what a Debian package holds
# beyond what `cmake --install` puts in place.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${root}/bin/vesk")
  message(FATAL_ERROR "no vesk under ${root}: not the install tree cpack made")
endif()

# Debian's zsh looks for the completion functions of packages in vendor-completions;
# site-functions is for what is installed by hand under /usr/local.
file(MAKE_DIRECTORY "${root}/share/zsh/vendor-completions")
file(RENAME "${root}/share/zsh/site-functions/_vesk" "${root}/share/zsh/vendor-completions/_vesk")
file(REMOVE_RECURSE "${root}/share/zsh/site-functions")

# Debian's copyright file names the licence and points to the copy every Debian system
# has in common-licenses; a second full copy of a common licence is refused. The
# licence's full text stays where cmake --install puts it on other systems.
file(COPY_FILE "${CPACK_VESK_DEBIAN_DIR}/copyright" "${root}/share/doc/${CPACK_PACKAGE_NAME}/copyright")

# A native package's changelog, compressed as Debian wants it (-n: no name or time
# stamp, so the same release always gives the same bytes). Its date is the build's,
# or SOURCE_DATE_EPOCH's.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog "${root}/share/doc/${CPACK_PACKAGE_NAME}/changelog")
file(WRITE "${changelog}"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9nf "${changelog}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${changelog} failed (exit ${rc})")
endif()
