# Installed documents and the two Debian packages: quirepage-cli (the command line,
# no Qt) and quirepage (the window, which needs the first).

find_program(QP_GZIP gzip REQUIRED)

# Installs a man page gzip-compressed (-n: no name or time inside, so the package is
# reproducible) into section 1 of the given install component.
function(qp_install_man_page page component)
  get_filename_component(name ${page} NAME)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${QP_GZIP} -9nc ${page} > ${gz}
    DEPENDS ${page}
    COMMENT "Compressing ${name}")
  add_custom_target(qp_man_${name} ALL DEPENDS ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# Debian's per-package documents: copyright and the changelog, compressed.
function(qp_install_debian_docs package component)
  set(QP_DEB_SOURCE quirepage)
  set(QP_DEB_VERSION ${PROJECT_VERSION})
  set(dir ${CMAKE_BINARY_DIR}/debian-docs/${package})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.gz
    COMMAND ${QP_GZIP} -9nc ${dir}/changelog > ${dir}/changelog.gz
    DEPENDS ${dir}/changelog)
  add_custom_target(qp_changelog_${package} ALL DEPENDS ${dir}/changelog.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

macro(qp_configure_packages)
  qp_install_debian_docs(quirepage-cli cli)
  set(CPACK_PACKAGE_NAME quirepage)
  set(CPACK_PACKAGE_VENDOR "Quirepage")
  set(CPACK_PACKAGE_CONTACT "Quirepage maintainers <maintainers@quirepage.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "merge and split the pages of TIFF, JPEG and PNG files")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quirepage.invalid/")
  # Depends come from the libraries the programs link; dpkg-shlibdeps (dpkg-dev,
  # installed by scripts/deps.sh) must be there, or the packages would claim less
  # than they need.
  find_program(QP_DPKG_SHLIBDEPS dpkg-shlibdeps)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_CLI_PACKAGE_NAME quirepage-cli)
  set(CPACK_DEBIAN_CLI_PACKAGE_SECTION graphics)
  set(CPACK_COMPONENT_CLI_DESCRIPTION "merge and split the pages of TIFF, JPEG and PNG files (command line)
quirepage-batch merges every page of TIFF, JPEG and PNG files into one
multi-page TIFF, or extracts every page into its own TIFF, JPEG or PNG file,
with downsizing, resolution and copyright stamping and six TIFF compressions.
It keeps each page's coding and resolution unless asked otherwise, writes a
JSON log for programs, and needs no desktop toolkit.")
  set(components cli)
  if(QP_GUI)
    qp_install_debian_docs(quirepage gui)
    list(APPEND components gui)
    set(CPACK_DEBIAN_GUI_PACKAGE_NAME quirepage)
    set(CPACK_DEBIAN_GUI_PACKAGE_SECTION graphics)
    # The platform plugin is loaded, not linked, so dpkg-shlibdeps cannot see it.
    set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "quirepage-cli (= ${PROJECT_VERSION}), qt6-qpa-plugins")
    set(CPACK_COMPONENT_GUI_DESCRIPTION "merge and split the pages of TIFF, JPEG and PNG files (window)
Quirepage is a desktop window for building a list of TIFF, JPEG and PNG files
and merging their pages into one multi-page TIFF, or extracting every page
into its own file, with downsizing, resolution and copyright stamping and six
TIFF compressions. The command line comes in quirepage-cli.")
  endif()
  set(CPACK_COMPONENTS_ALL ${components})
  set(CPACK_GENERATOR DEB)
  include(CPack)
endmacro()
