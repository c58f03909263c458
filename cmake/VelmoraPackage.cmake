# The Debian package (cpack -G DEB, or the "package" target): the velmora
# executable only, with its resources, desktop entry, icon, man page, polkit
# action and the deployment settings as a conffile; its maintainer scripts
# make (and on purge remove) the account the proxy engine runs under.
# Developer tools and tests have no install rules and stay out.
set(pkg ${PROJECT_SOURCE_DIR}/packaging/linux)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(app_id com.velmora.velmoradesktop)

# The deployment's own settings; a real deployment names its file here.
set(VELMORA_PACKAGE_DEPLOY_FILE ${pkg}/velmora.deploy.json CACHE FILEPATH
  "Deployment settings installed as /etc/velmora/velmora.deploy.json")
set(VELMORA_PACKAGE_MAINTAINER "Velmora developers <packages@velmora.example>" CACHE STRING
  "Maintainer field of the Debian package")

# The changelog's latest entry names the version being packaged.
file(STRINGS ${pkg}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^velmora \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog: the latest entry is not ${PROJECT_VERSION}: ${changelog_head}")
endif()

# Debian wants these gzipped at maximum compression without a time stamp.
file(MAKE_DIRECTORY ${pkg_out})
foreach(src IN ITEMS changelog velmora.1)
  execute_process(COMMAND gzip -9nc ${pkg}/${src} OUTPUT_FILE ${pkg_out}/${src}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(WRITE ${pkg_out}/conffiles "/etc/velmora/velmora.deploy.json\n")

install(TARGETS velmora RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/locales DESTINATION share/velmora/Resources
  FILES_MATCHING PATTERN "*.yaml")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/assets/icons DESTINATION share/velmora/Resources/assets
  FILES_MATCHING PATTERN "*.ico")
install(FILES ${pkg}/${app_id}.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/assets/logo.png DESTINATION share/icons/hicolor/256x256/apps
  RENAME ${app_id}.png)
install(FILES ${pkg}/${app_id}.policy DESTINATION share/polkit-1/actions)
install(FILES ${pkg_out}/velmora.1.gz DESTINATION share/man/man1)
install(FILES ${pkg}/copyright ${pkg_out}/changelog.gz DESTINATION share/doc/velmora)
install(FILES ${VELMORA_PACKAGE_DEPLOY_FILE} DESTINATION /etc/velmora RENAME velmora.deploy.json)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop VPN client")
set(CPACK_PACKAGE_DESCRIPTION "A signed-in user picks a server from the list the service's backend
supplies and connects with an AmneziaWG tunnel, a VLESS proxy engine fed all
IPv4 traffic through a TUN adapter, or the same engine as the system SOCKS
proxy. The client starts its privileged local service through pkexec.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_PACKAGE_MAINTAINER}")
# Libraries from what the executable links; what it loads or runs besides:
# the Qt SVG plugins draw the icons, pkexec starts the service. The engine,
# the mesh node, the WireGuard device and gsettings (the desktop's proxy)
# serve one feature each.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the engine's account when the package is configured.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, pkexec, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "v2ray, yggdrasil, wireguard-go, libglib2.0-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_out}/conffiles ${pkg}/postinst ${pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
