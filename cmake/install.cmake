include(CMakePackageConfigHelpers)

install(TARGETS QelOpenGLEffectMgr varnic QX_Log EXPORT QelOpenGLEffectMgrTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Host interfaces and platform headers under QelOpenGLEffectMgr/, the effect
# library as <kelvo/...>.
file(GLOB QELFX_PUBLIC_HOST_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/host/*.h)
install(FILES ${QELFX_PUBLIC_HOST_HEADERS}
  ${PROJECT_SOURCE_DIR}/platform/varnic/varnic.h
  ${PROJECT_SOURCE_DIR}/platform/qxlog/QX_Log.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QelOpenGLEffectMgr)
# A unit's internal header is shared by its own sources only.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kelvo/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvo
  FILES_MATCHING PATTERN "*.h" PATTERN "*_internal.h" EXCLUDE)

install(EXPORT QelOpenGLEffectMgrTargets NAMESPACE QelOpenGLEffectMgr::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QelOpenGLEffectMgr)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QelOpenGLEffectMgrConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QelOpenGLEffectMgrConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QelOpenGLEffectMgr)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QelOpenGLEffectMgrConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QelOpenGLEffectMgrConfig.cmake
  ${PROJECT_BINARY_DIR}/QelOpenGLEffectMgrConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QelOpenGLEffectMgr)

# Two pkg-config modules: the host interface, needing nothing, and the effect
# library's face, needing epoxy and Eigen. Their prefix is found from where
# they lie, so an installed tree may be moved (and packaged) as a whole.
file(RELATIVE_PATH QELFX_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
foreach(module QelOpenGLEffectMgr QelOpenGLEffectMgr-kelvo)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${module}.pc.in ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The example snippets (qelfx finds them by name) and the small host, which
# builds against the installed files alone.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/shaders
  DESTINATION ${CMAKE_INSTALL_DATADIR}/QelOpenGLEffectMgr/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/host
  DESTINATION ${CMAKE_INSTALL_DATADIR}/QelOpenGLEffectMgr/examples)

# make package: one Debian package of everything installed above.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelopengleffectmgr)
set(CPACK_PACKAGE_VENDOR "QelOpenGLEffectMgr developers")
set(CPACK_PACKAGE_CONTACT "QelOpenGLEffectMgr developers <noreply@invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPU image effects through OpenGL for video-editing hosts")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The effect library's headers need these to compile; the host interface not.
# The GL driver that libvarnic's EGL context comes from on a machine without
# a GPU vendor library of its own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libegl-mesa0, libgl1-mesa-dri")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libeigen3-dev, libepoxy-dev, pkg-config")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
