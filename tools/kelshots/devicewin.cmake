# The device windows' screenshots on their own, until they join the kelshots program.
add_executable(kelshots_devicewin
  ${CMAKE_SOURCE_DIR}/tools/kelshots/ShotsDeviceWin.cpp
  ${CMAKE_SOURCE_DIR}/tools/kelshots/main_devicewin.cpp
)
target_link_libraries(kelshots_devicewin PRIVATE kelcon_devicewin)
