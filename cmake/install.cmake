# What `cmake --install` puts where. The manual pages, the Markdown command reference
# and the completion scripts are made at build time from the command tree itself
# (cli/docgen/CMakeLists.txt).
include(GNUInstallDirs)

install(TARGETS vesk vesk-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${VESK_GENERATED}/man1/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${VESK_GENERATED}/completions/vesk DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${VESK_GENERATED}/completions/_vesk DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${VESK_GENERATED}/completions/vesk.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(DIRECTORY ${VESK_GENERATED}/reference/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference)
