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
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kelvo/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvo
  FILES_MATCHING PATTERN "*.h")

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

configure_file(${PROJECT_SOURCE_DIR}/cmake/QelOpenGLEffectMgr.pc.in
  ${PROJECT_BINARY_DIR}/QelOpenGLEffectMgr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/QelOpenGLEffectMgr.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
