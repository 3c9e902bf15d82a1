# Installed files: the program, and on Linux its shell completion, man page,
# systemd user unit and the documents a Debian package carries. Paths are
# relative to CMAKE_INSTALL_PREFIX (/usr/local unless configured otherwise);
# "cmake --install <dir> --strip" honours DESTDIR.
include(GNUInstallDirs)

install(TARGETS brenvo-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  return()
endif()

# Each generated file is written by a command whose standard output it is;
# see capture_output.cmake.
set(brenvo_capture ${CMAKE_CURRENT_LIST_DIR}/capture_output.cmake)

# Completion scripts come from the program itself, so the built binary writes
# them; a binary built for another system cannot run here.
if(NOT CMAKE_CROSSCOMPILING)
  set(completion_dir ${CMAKE_CURRENT_BINARY_DIR}/completions)
  # Ninja makes an output's folder by itself, the Makefile generator does not.
  file(MAKE_DIRECTORY ${completion_dir})
  set(completion_files)
  foreach(shell IN ITEMS bash zsh fish)
    set(file ${completion_dir}/brenvo-proxy.${shell})
    add_custom_command(OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -DOUTPUT=${file} -P ${brenvo_capture} --
              $<TARGET_FILE:brenvo-proxy> completion ${shell}
      DEPENDS brenvo-proxy ${brenvo_capture}
      COMMENT "Writing the ${shell} completion script"
      VERBATIM)
    list(APPEND completion_files ${file})
  endforeach()
  add_custom_target(completions ALL DEPENDS ${completion_files})

  # Debian's zsh reads packages' completions from /usr/share/zsh/vendor-completions
  # and has no /usr/share/zsh/site-functions in $fpath; below /usr/local (and
  # for a zsh built from source) site-functions is the place.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  else()
    set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  endif()
  set(BRENVO_ZSH_COMPLETION_DIR ${zsh_dir} CACHE STRING
      "Where the zsh completion function is installed, relative to the prefix")

  # Where each shell looks for a command's completion by default, so that
  # nothing has to be added to a start-up file. fish reads
  # /usr/local/share/fish/vendor_completions.d only when $XDG_DATA_DIRS names
  # /usr/local/share, as desktop sessions usually set it.
  install(FILES ${completion_dir}/brenvo-proxy.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME brenvo-proxy)
  install(FILES ${completion_dir}/brenvo-proxy.zsh
          DESTINATION ${BRENVO_ZSH_COMPLETION_DIR} RENAME _brenvo-proxy)
  install(FILES ${completion_dir}/brenvo-proxy.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()

# The man page, in mdoc(7), names the version, the hostname suffixes compiled
# in and the prefix. It and the changelog are installed compressed with
# gzip -9n: the best compression, and no name or time stamp, so every build
# gives the same bytes.
find_program(BRENVO_GZIP gzip REQUIRED)
set(docs_dir ${CMAKE_CURRENT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/brenvo-proxy.1.in ${docs_dir}/brenvo-proxy.1 @ONLY)
foreach(source IN ITEMS ${docs_dir}/brenvo-proxy.1 ${PROJECT_SOURCE_DIR}/packaging/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${docs_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${docs_dir}/${name}.gz -P ${brenvo_capture} --
            ${BRENVO_GZIP} -9 -n -c ${source}
    DEPENDS ${source} ${brenvo_capture}
    COMMENT "Compressing ${name}"
    VERBATIM)
endforeach()
add_custom_target(docs ALL DEPENDS ${docs_dir}/brenvo-proxy.1.gz ${docs_dir}/changelog.gz)

install(FILES ${docs_dir}/brenvo-proxy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${docs_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The daemon as a systemd user service: "systemctl --user enable --now
# brenvo-proxy" starts it now and at every login. systemd looks for user
# units in lib/systemd/user below /usr and /usr/local alike.
configure_file(${CMAKE_CURRENT_LIST_DIR}/brenvo-proxy.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/brenvo-proxy.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brenvo-proxy.service DESTINATION lib/systemd/user)

# Everything above that a build must make before "cmake --install", without
# the tests that the "all" target also builds.
add_custom_target(install-files)
add_dependencies(install-files brenvo-proxy docs)
if(TARGET completions)
  add_dependencies(install-files completions)
endif()
