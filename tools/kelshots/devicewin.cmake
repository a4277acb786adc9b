# The device windows' screenshots: part of kelshots, and on their own as kelshots_devicewin.
add_library(kelshots_deviceshots STATIC ${CMAKE_SOURCE_DIR}/tools/kelshots/ShotsDeviceWin.cpp)
target_link_libraries(kelshots_deviceshots PUBLIC kelcon_devicewin)
# A screenshot sets the remote-mode flags the way the tests do.
target_link_libraries(kelshots_deviceshots PRIVATE kelcon_test_support)

add_executable(kelshots_devicewin ${CMAKE_SOURCE_DIR}/tools/kelshots/main_devicewin.cpp)
target_link_libraries(kelshots_devicewin PRIVATE kelshots_deviceshots)
